// The named exports of zovvm.dll: module registration, the Windows-named
// functions that libraries loaded by the VM import from it in place of the
// system's, and the shared IPC init records.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "vm_internal.h"

namespace zovvm {

namespace {

RegisteredModule g_modules[kMaxModules];
int g_moduleCount = 0;
SRWLOCK g_modulesLock = SRWLOCK_INIT;

}  // namespace

// Copies of the modules' thread routines, taken under the lock, so that a
// routine may itself load or register a module.
int SnapshotModules(RegisteredModule* out) {
  AcquireSRWLockShared(&g_modulesLock);
  int n = g_moduleCount;
  for (int i = 0; i < n; ++i) out[i] = g_modules[i];
  ReleaseSRWLockShared(&g_modulesLock);
  return n;
}

namespace {

// The shared IPC init records: slot 0 for 32-bit servers, 1 for 64-bit ones.
// Only the texts are kept; the records handed in belong to
// the caller's runtime and are never written by the VM.
struct IpcRecordCopy {
  bool set = false;
  std::string serverPathName;
  std::string serverCommandLine;
  std::string serverConnectId;
};
IpcRecordCopy g_ipcRecords[2];
SRWLOCK g_ipcLock = SRWLOCK_INIT;

}  // namespace

// The layout of a text object of the caller's C++ runtime: data pointer and
// length first.
struct ForeignText {
  const char* data;
  uint64_t length;
  char rest[16];
};
static_assert(sizeof(ForeignText) == 32, "text objects are 32 bytes");
static_assert(sizeof(std::string) == 32, "VM and tool share the text layout");

std::string CopyForeignText(const void* p) {
  const ForeignText* s = static_cast<const ForeignText*>(p);
  if (s == nullptr || s->data == nullptr || s->length > (1u << 24)) return std::string();
  return std::string(s->data, static_cast<size_t>(s->length));
}

}  // namespace zovvm

using namespace zovvm;

extern "C" {

// Called by the runtime glue of every library loaded into the VM: the VM
// takes over its thread notifications at once.
BOOL vm_RegisterModule(HMODULE module, EnableFn enable, ThreadFn attach,
                                             ThreadFn detach, unsigned char isVm) {
  AcquireSRWLockExclusive(&g_modulesLock);
  int slot = -1;
  for (int i = 0; i < g_moduleCount; ++i) {
    if (g_modules[i].module == module) slot = i;
  }
  if (slot < 0 && g_moduleCount < kMaxModules) slot = g_moduleCount++;
  if (slot >= 0) g_modules[slot] = RegisteredModule{module, attach, detach};
  ReleaseSRWLockExclusive(&g_modulesLock);
  if (slot < 0) return FALSE;
  if (enable != nullptr) enable();
  return TRUE;
}

BOOL vm_UnRegisterModule(HMODULE module) {
  BOOL found = FALSE;
  AcquireSRWLockExclusive(&g_modulesLock);
  for (int i = 0; i < g_moduleCount; ++i) {
    if (g_modules[i].module == module) {
      g_modules[i] = g_modules[--g_moduleCount];
      found = TRUE;
      break;
    }
  }
  ReleaseSRWLockExclusive(&g_modulesLock);
  return found;
}

void vm_SetIpcClientData(int slot, const void* record) {
  if (slot < 0 || slot > 1 || record == nullptr) return;
  const char* p = static_cast<const char*>(record);
  IpcRecordCopy copy;
  copy.set = true;
  copy.serverPathName = CopyForeignText(p);
  copy.serverCommandLine = CopyForeignText(p + 32);
  copy.serverConnectId = CopyForeignText(p + 64);
  AcquireSRWLockExclusive(&g_ipcLock);
  g_ipcRecords[slot] = copy;
  ReleaseSRWLockExclusive(&g_ipcLock);
}

// Leaves the caller's record as it is: its defaults are what a first client
// of the process finds.
void vm_GetIpcClientData(int slot, void* record) {
  (void)slot;
  (void)record;
}

HMODULE vm_GetModuleHandleA(LPCSTR name) { return GetModuleHandleA(name); }
HMODULE vm_GetModuleHandleW(LPCWSTR name) { return GetModuleHandleW(name); }
FARPROC vm_GetProcAddress(HMODULE module, LPCSTR name) {
  return GetProcAddress(module, name);
}

DWORD vm_TlsAlloc() { return TlsAlloc(); }
BOOL vm_TlsFree(DWORD index) { return TlsFree(index); }
LPVOID vm_TlsGetValue(DWORD index) { return TlsGetValue(index); }
BOOL vm_TlsSetValue(DWORD index, LPVOID value) {
  return TlsSetValue(index, value);
}

DWORD vm_FlsAlloc(PFLS_CALLBACK_FUNCTION callback) {
  return FlsAlloc(callback);
}
BOOL vm_FlsFree(DWORD index) { return FlsFree(index); }
PVOID vm_FlsGetValue(DWORD index) { return FlsGetValue(index); }
BOOL vm_FlsSetValue(DWORD index, PVOID value) {
  return FlsSetValue(index, value);
}

void vm_InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  InitializeCriticalSection(cs);
}
BOOL vm_InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs,
                                                                    DWORD spin) {
  return InitializeCriticalSectionAndSpinCount(cs, spin);
}
void vm_EnterCriticalSection(LPCRITICAL_SECTION cs) {
  EnterCriticalSection(cs);
}
void vm_LeaveCriticalSection(LPCRITICAL_SECTION cs) {
  LeaveCriticalSection(cs);
}
void vm_DeleteCriticalSection(LPCRITICAL_SECTION cs) {
  DeleteCriticalSection(cs);
}

}  // extern "C"
