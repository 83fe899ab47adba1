// Start-up of the VM in the application's process: the launcher's loader
// stub calls ZovVmStart on the main thread before the application's entry
// point. It loads the tool, fills the service slots and calls the tool's
// main; the tool's start of the application (slot 3) comes back here, and
// returning lets the application start.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vm_internal.h"
#include "zovvm/engine.h"
#include "zovvm/launch.h"

namespace zovvm {

namespace {

// ------------------------------------------------------------ thread ids

// Each small id in use keeps a handle of its thread, so that the id of a
// thread that ended without a detach notification (TerminateThread) is
// found and reused when the ids run out. The handles are made and checked
// with ntdll's services: kernel32's handle functions may be the tool's.
const uint32_t kMaxSmallIds = 2048;
const uint32_t kNoId = 0xFFFFFFFF;
DWORD g_idTls = TLS_OUT_OF_INDEXES;
SRWLOCK g_idLock = SRWLOCK_INIT;
uint8_t g_idUsed[kMaxSmallIds];
HANDLE g_idThread[kMaxSmallIds];

typedef LONG(NTAPI* DuplicateObjectFn)(HANDLE, HANDLE, HANDLE, HANDLE*, ACCESS_MASK, ULONG, ULONG);
typedef LONG(NTAPI* WaitFn)(HANDLE, BOOLEAN, LARGE_INTEGER*);
typedef LONG(NTAPI* CloseFn)(HANDLE);
DuplicateObjectFn g_ntDuplicate = nullptr;
WaitFn g_ntWait = nullptr;
CloseFn g_ntClose = nullptr;

void FindNtServices() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return;
  g_ntDuplicate = reinterpret_cast<DuplicateObjectFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtDuplicateObject")));
  g_ntWait = reinterpret_cast<WaitFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtWaitForSingleObject")));
  g_ntClose = reinterpret_cast<CloseFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtClose")));
}

HANDLE OwnThreadHandle() {
  HANDLE h = nullptr;
  if (g_ntDuplicate == nullptr ||
      g_ntDuplicate(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h, SYNCHRONIZE, 0, 0) < 0) {
    return nullptr;
  }
  return h;
}

bool ThreadGone(HANDLE h) {
  if (h == nullptr || g_ntWait == nullptr) return false;
  LARGE_INTEGER now;
  now.QuadPart = 0;
  return g_ntWait(h, FALSE, &now) == 0;  // signalled: the thread has ended
}

void CloseThreadHandle(HANDLE h) {
  if (h != nullptr && g_ntClose != nullptr) g_ntClose(h);
}

// A free id, under g_idLock; the ids of ended threads are taken back first
// when none is free.
uint32_t TakeId() {
  for (int pass = 0; pass < 2; ++pass) {
    for (uint32_t i = 0; i < kMaxSmallIds; ++i) {
      if (!g_idUsed[i]) return i;
    }
    for (uint32_t i = 0; i < kMaxSmallIds; ++i) {
      if (ThreadGone(g_idThread[i])) {
        CloseThreadHandle(g_idThread[i]);
        g_idThread[i] = nullptr;
        g_idUsed[i] = 0;
      }
    }
  }
  return kNoId;
}

// ------------------------------------------------------------ log

HANDLE g_log = INVALID_HANDLE_VALUE;
SRWLOCK g_logLock = SRWLOCK_INIT;

// ------------------------------------------------------------ start

typedef void** (*ClientIntFn)();
typedef int (*MainFn)(int, char**);

void** g_table = nullptr;
void* g_startJump[5];
bool g_started = false;

void CallThreadSlot(int slot, uint32_t tid) {
  if (g_table == nullptr || !g_started) return;
  typedef void (*Fn)(uint32_t);
  Fn f = reinterpret_cast<Fn>(g_table[slot]);
  if (f != nullptr) f(tid);
}

// Slot 3: runs the client's application-start dispatcher and returns to
// ZovVmStart, leaving the tool's main behind.
//
// The way back is __builtin_longjmp, which only reloads the stack, frame
// pointer and instruction pointer saved by __builtin_setjmp in ZovVmStart.
// It unwinds nothing: no destructor of main's objects runs (not now, not at
// exit), no exception handler is called, and nothing on x64 keeps a list of
// frames that could point into the abandoned part of the stack (SEH and C++
// exceptions use tables). ZovVmStart's own callee-saved registers come back
// from its frame, since a function with __builtin_setjmp saves them all.
// What the tool must know: main never returns, and the stack its frame lay
// on is the application's from now on, so the tool keeps what it needs
// after slot 3 in globals or on its heap, never in main's locals.
// msvcrt's longjmp would not do: on x64 it unwinds, running the destructors
// of the frames it passes.
void __cdecl StartApplication(BOOL probeMode) {
  g_started = true;
  CallThreadSlot(ZOV_CONTRACT::SLOT_THREAD_TLS_INIT, SmallThreadId());
  typedef void (*Fn)();
  Fn appStart = reinterpret_cast<Fn>(g_table[ZOV_CONTRACT::SLOT_APPLICATION_START_DISPATCHER]);
  if (appStart != nullptr) appStart();
  VmLog("START", std::string("application starts in ") + (probeMode ? "probe" : "jit") +
                     " mode\n");
  __builtin_longjmp(g_startJump, 1);
}

std::string Utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
  return s;
}

[[noreturn]] void Fail(const std::string& text) {
  VmComplain(text);
  ExitProcess(kVmStartFailure);
}

// The core object services live in zovvm_core.dll beside this library;
// without it the stand-ins answer.
void LoadCoreServices() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&LoadCoreServices), &self);
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH * 4);
  std::wstring file(path, n);
  size_t slash = file.find_last_of(L"\\/");
  file = (slash == std::wstring::npos ? L"" : file.substr(0, slash + 1)) + L"zovvm_core.dll";
  // Without it no tool built on the client library can start: the VM
  // does not start either, and says which file is missing.
  if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
    Fail("a part of the VM is missing: " + Utf8(file.c_str()));
  }
  HMODULE core = LoadLibraryW(file.c_str());
  if (core == nullptr) {
    Fail("cannot load the VM part " + Utf8(file.c_str()) + " (error " + std::to_string(GetLastError()) + ")");
  }
  typedef void (*ServicesFn)(CoreServices*);
  ServicesFn services = reinterpret_cast<ServicesFn>(GetProcAddress(core, "ZovVmCoreServices"));
  if (services == nullptr) Fail("the VM part " + Utf8(file.c_str()) + " exports no ZovVmCoreServices");
  services(&Core());
}


// This thread's value of the id slot. The first 64 slots live in the thread
// block itself (gs:[0x1480 + 8 * index]) and are read from there directly:
// the id is asked for on every take of the client lock, and a call into
// kernel32 for it cost more than the rest of the take.
inline uintptr_t IdSlotValue() {
  DWORD index = g_idTls;
  if (index < 64) {
    uintptr_t v;
    __asm__ __volatile__("movq %%gs:(%1), %0" : "=r"(v) : "r"(uintptr_t(0x1480) + 8 * uintptr_t(index)));
    return v;
  }
  return reinterpret_cast<uintptr_t>(TlsGetValue(index));
}

}  // namespace

uint32_t SmallThreadId() {
  if (g_idTls == TLS_OUT_OF_INDEXES) return kNoId;
  uintptr_t v = IdSlotValue();
  if (v != 0) return static_cast<uint32_t>(v - 1);
  HANDLE self = OwnThreadHandle();
  AcquireSRWLockExclusive(&g_idLock);
  uint32_t id = TakeId();
  if (id != kNoId) {
    g_idUsed[id] = 1;
    g_idThread[id] = self;
  }
  ReleaseSRWLockExclusive(&g_idLock);
  if (id == kNoId) {
    // Two threads with one id would share the client lock's ownership:
    // the process cannot go on correctly.
    CloseThreadHandle(self);
    VmComplain("more than " + std::to_string(kMaxSmallIds) +
               " threads are alive at once; the VM gives each a thread id and has no more: the process ends");
    typedef LONG(NTAPI * TerminateFn)(HANDLE, LONG);
    TerminateFn terminate = reinterpret_cast<TerminateFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtTerminateProcess")));
    if (terminate != nullptr) terminate(GetCurrentProcess(), kVmStartFailure);
    TerminateProcess(GetCurrentProcess(), kVmStartFailure);
  }
  TlsSetValue(g_idTls, reinterpret_cast<void*>(static_cast<uintptr_t>(id) + 1));
  return id;
}

// The thread id slot, called on every take of the client lock: the known id
// is read here without a further call.
uint32_t __cdecl VmThreadId() {
  if (g_idTls != TLS_OUT_OF_INDEXES) {
    uintptr_t v = IdSlotValue();
    if (v != 0) return static_cast<uint32_t>(v);
  }
  uint32_t id = SmallThreadId();
  return id == kNoId ? kNoId : id + 1;
}

void ReleaseSmallThreadId() {
  if (g_idTls == TLS_OUT_OF_INDEXES) return;
  uintptr_t v = reinterpret_cast<uintptr_t>(TlsGetValue(g_idTls));
  if (v == 0) return;
  AcquireSRWLockExclusive(&g_idLock);
  g_idUsed[v - 1] = 0;
  HANDLE h = g_idThread[v - 1];
  g_idThread[v - 1] = nullptr;
  ReleaseSRWLockExclusive(&g_idLock);
  CloseThreadHandle(h);
  TlsSetValue(g_idTls, nullptr);
}

void OpenVmLog(const char* path) {
  if (path == nullptr || *path == 0) return;
  std::wstring w(MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path, -1, &w[0], static_cast<int>(w.size()));
  g_log = CreateFileW(w.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (g_log == INVALID_HANDLE_VALUE) VmComplain(std::string("cannot open the VM log ") + path);
}

void VmLog(const std::string& category, const std::string& text) {
  if (g_log == INVALID_HANDLE_VALUE) return;
  std::string line = category + ": " + text;
  if (line.empty() || line.back() != '\n') line += '\n';
  AcquireSRWLockExclusive(&g_logLock);
  DWORD written;
  WriteFile(g_log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  ReleaseSRWLockExclusive(&g_logLock);
}

void VmComplain(const std::string& text) {
  std::string line = "zov: " + text + "\n";
  DWORD written;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  VmLog("VM", text);
}

}  // namespace zovvm

using namespace zovvm;

extern "C" {

// Called by the launcher's loader stub with the launch block.
void ZovVmStart(const LaunchBlock* block) {
  const char* base = reinterpret_cast<const char*>(block);
  if (block == nullptr || block->magic != kLaunchMagic) Fail("bad launch block");
  if (block->vmLogOffset != 0) OpenVmLog(base + block->vmLogOffset);
  SmallThreadId();  // this thread is thread 0
  TrackThreads();

  // The tool may keep its arguments: they live as long as the process.
  char** argv = static_cast<char**>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, (block->argc + 1) * sizeof(char*)));
  if (argv == nullptr) Fail("out of memory");
  const char* p = base + block->argvOffset;
  for (uint32_t i = 0; i < block->argc; ++i) {
    argv[i] = const_cast<char*>(p);
    p += strlen(p) + 1;
  }

  const wchar_t* toolPath = reinterpret_cast<const wchar_t*>(base + block->toolOffset);
  HMODULE tool = LoadLibraryW(toolPath);
  if (tool == nullptr) {
    Fail("cannot load the tool " + Utf8(toolPath) + " (error " +
         std::to_string(GetLastError()) + ")");
  }
  ClientIntFn clientInt = reinterpret_cast<ClientIntFn>(GetProcAddress(tool, "ClientIntC"));
  MainFn toolMain = reinterpret_cast<MainFn>(GetProcAddress(tool, "main"));
  if (toolMain == nullptr) Fail("the tool " + Utf8(toolPath) + " exports no main");
  if (clientInt == nullptr) Fail("the tool " + Utf8(toolPath) + " exports no ClientIntC");
  g_table = clientInt();
  if (g_table == nullptr ||
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_table[ZOV_CONTRACT::SLOT_MAGIC])) != kSlotMagic) {
    Fail("the tool " + Utf8(toolPath) + " has no valid slot table");
  }
  LoadCoreServices();
  FillServiceSlots(g_table);
  InitFollowChild(g_table, static_cast<int>(block->argc), argv);
  g_table[ZOV_CONTRACT::SLOT_START_PROGRAM] = reinterpret_cast<void*>(&StartApplication);

  if (__builtin_setjmp(g_startJump) == 0) {
    int status = toolMain(static_cast<int>(block->argc), argv);
    // The tool ended without starting the application.
    fflush(nullptr);
    ExitProcess(static_cast<UINT>(status));
  }
  // The application starts when the loader's APC delivery returns.
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      FindNtServices();
      g_idTls = TlsAlloc();
      break;
    case DLL_THREAD_ATTACH:
    case DLL_THREAD_DETACH: {
      RegisteredModule mods[kMaxModules];
      int n = SnapshotModules(mods);
      for (int i = 0; i < n; ++i) {
        ThreadFn fn = reason == DLL_THREAD_ATTACH ? mods[i].attach : mods[i].detach;
        if (fn != nullptr) fn();
      }
      if (reason == DLL_THREAD_ATTACH) {
        ThreadStarted(GetCurrentThreadId());
        CallThreadSlot(ZOV_CONTRACT::SLOT_THREAD_TLS_INIT, SmallThreadId());
      } else {
        CallThreadSlot(ZOV_CONTRACT::SLOT_THREAD_TLS_FINI, SmallThreadId());
        ReleaseSmallThreadId();
        ThreadEnded(GetCurrentThreadId());
      }
      break;
    }
  }
  return TRUE;
}

}  // extern "C"
