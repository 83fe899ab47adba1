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

// Writes a text into a text object of the caller's runtime without
// allocating: only when it fits the object's present capacity.
bool WriteForeignText(void* p, const std::string& text) {
  ForeignText* s = static_cast<ForeignText*>(p);
  char* local = reinterpret_cast<char*>(p) + 16;
  uint64_t capacity = s->data == local ? 15 : *reinterpret_cast<const uint64_t*>(local);
  if (s->data == nullptr || text.size() > capacity) return false;
  memcpy(const_cast<char*>(s->data), text.data(), text.size());
  const_cast<char*>(s->data)[text.size()] = '\0';
  s->length = text.size();
  return true;
}

namespace {

// The caller's shared handle: holder {record*, count}, record {handle, owned}
// after the three texts.
struct ForeignHandleRecord {
  HANDLE handle;
  bool owned;
};
struct ForeignHandleHolder {
  ForeignHandleRecord* record;
  uint32_t count;
};

ForeignHandleRecord* ForeignHandle(const char* p) {
  const ForeignHandleHolder* holder = *reinterpret_cast<ForeignHandleHolder* const*>(p + 96);
  return holder != nullptr ? holder->record : nullptr;
}

}  // namespace

HANDLE ForeignServerHandle(const char* p) {
  ForeignHandleRecord* r = ForeignHandle(p);
  return r != nullptr ? r->handle : nullptr;
}

bool SetForeignServerHandle(char* p, HANDLE handle) {
  ForeignHandleRecord* r = ForeignHandle(p);
  if (r == nullptr || r->handle != nullptr) return false;
  r->handle = handle;
  r->owned = true;
  return true;
}

// symserver.exe in this library's folder, or empty.
std::string SymbolServerPath() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&SymbolServerPath), &self))
    return std::string();
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  std::string s(path, n);
  size_t at = s.find_last_of("\\/");
  s = (at == std::string::npos ? std::string() : s.substr(0, at + 1)) + "symserver.exe";
  return GetFileAttributesA(s.c_str()) == INVALID_FILE_ATTRIBUTES ? std::string() : s;
}

namespace {

// The running servers of this session, one record per slot in a named
// mapping: {magic, server process id, connect id}.
struct PublishedServer {
  uint32_t magic;
  uint32_t pid;
  char connectId[248];
};
const uint32_t kPublishedMagic = 0x5a0c5e77;
HANDLE g_published[2] = {nullptr, nullptr};

PublishedServer* OpenPublished(int slot) {
  std::string name = "Local\\ZOV_IpcServer_" + std::to_string(slot);
  if (g_published[slot] == nullptr) {
    g_published[slot] = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           sizeof(PublishedServer), name.c_str());
    if (g_published[slot] == nullptr) return nullptr;
  }
  return static_cast<PublishedServer*>(
      MapViewOfFile(g_published[slot], FILE_MAP_WRITE, 0, 0, sizeof(PublishedServer)));
}

}  // namespace

void PublishIpcServer(int slot, const std::string& connectId, HANDLE server) {
  if (server == nullptr || connectId.empty() || connectId.size() >= sizeof(PublishedServer::connectId)) return;
  DWORD pid = GetProcessId(server);
  if (pid == 0) return;
  AcquireSRWLockExclusive(&g_ipcLock);
  PublishedServer* p = OpenPublished(slot);
  if (p != nullptr) {
    p->magic = 0;
    MemoryBarrier();
    memset(p->connectId, 0, sizeof p->connectId);
    memcpy(p->connectId, connectId.data(), connectId.size());
    p->pid = pid;
    MemoryBarrier();
    p->magic = kPublishedMagic;
    UnmapViewOfFile(p);
  }
  ReleaseSRWLockExclusive(&g_ipcLock);
}

HANDLE FindIpcServer(int slot, std::string* connectId) {
  AcquireSRWLockExclusive(&g_ipcLock);
  PublishedServer* p = OpenPublished(slot);
  PublishedServer copy;
  bool found = false;
  if (p != nullptr) {
    memcpy(&copy, p, sizeof copy);
    UnmapViewOfFile(p);
    found = copy.magic == kPublishedMagic && copy.pid != 0 &&
            memchr(copy.connectId, 0, sizeof copy.connectId) != nullptr && copy.connectId[0] != 0;
  }
  ReleaseSRWLockExclusive(&g_ipcLock);
  if (!found) return nullptr;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, copy.pid);
  if (h == nullptr) return nullptr;
  if (WaitForSingleObject(h, 0) != WAIT_TIMEOUT) {  // the server has ended
    CloseHandle(h);
    return nullptr;
  }
  *connectId = copy.connectId;
  return h;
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
  PublishIpcServer(slot, copy.serverConnectId, ForeignServerHandle(p));
}

// Fills the caller's record with what a client needs to find a server of
// the slot's bitness: the symbol server program beside this library and,
// when one runs for any process of this session, its connect id and a
// handle to it. Texts are written only within the room the caller's text
// objects already have (they belong to the caller's heap); the handle goes
// into the caller's handle record when that is still empty.
void vm_GetIpcClientData(int slot, void* record) {
  if (slot < 0 || slot > 1 || record == nullptr) return;
  char* p = static_cast<char*>(record);
  if (slot == 1 && CopyForeignText(p).empty()) {
    std::string server = SymbolServerPath();
    if (!server.empty()) WriteForeignText(p, server);
  }
  std::string connectId;
  HANDLE server = FindIpcServer(slot, &connectId);
  if (server == nullptr) return;
  if (!WriteForeignText(p + 64, connectId) || !SetForeignServerHandle(p, server)) {
    WriteForeignText(p + 64, std::string());
    CloseHandle(server);
  }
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
