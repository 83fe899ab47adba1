// A small tool for the launcher and VM tests. It speaks to the VM through
// its own slot table, without the client library:
//   -count-malloc   replace msvcrt's malloc and count the program's calls
//   -return <n>     return n from main without starting the application
//   -threads        check the VM's thread ids on a second thread
//   -terminated-threads <n>  n threads one after the other, each ended by
//                   TerminateThread, each must get a thread id
//   -live-threads <n>  n threads alive at once, each taking a thread id
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "zov_contract.h"

using namespace ZOV_CONTRACT;

namespace {

__attribute__((section(".zovclie"), aligned(8))) void* g_table[NUM_SLOTS] = {
    reinterpret_cast<void*>(uint64_t(SLOT_TABLE_MAGIC))};

template <typename F>
F Slot(int n) {
  return reinterpret_cast<F>(g_table[n]);
}

void Say(const std::string& text) {
  DWORD written;
  std::string line = "tool: " + text + "\n";
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
            &written, nullptr);
}

typedef void* (*MallocFn)(size_t);
volatile long g_mallocCount = 0;
bool g_counting = false;
HMODULE g_program = nullptr;

bool FromProgram(void* returnAddress) {
  HMODULE m = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(returnAddress), &m);
  return m == g_program;
}

void* CountingMalloc(MallocFn original, size_t size, void* returnAddress) {
  if (FromProgram(returnAddress)) InterlockedIncrement(&g_mallocCount);
  return original(size);
}

bool ReplaceMalloc() {
  void* malloc = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "malloc"));
  if (malloc == nullptr) return false;
  void* list = Slot<void* (*)()>(SLOT_ARGLIST_CREATE)();
  uint64_t seq[] = {ARG_KIND_PROTO,         0, ARG_KIND_ORIGINAL_FUNCTION, ARG_KIND_ARG_VALUE, 0,
                    ARG_KIND_RETURN_ADDRESS, ARG_KIND_SOURCE_FILE, 0, ARG_KIND_SOURCE_LINE, 1,
                    ARG_KIND_END};
  Slot<void (*)(void*, const uint64_t*, uint64_t, uint64_t)>(SLOT_ARGLIST_APPEND)(
      list, seq, 0, reinterpret_cast<uint64_t>(malloc));
  uint64_t original = 0;
  Slot<void (*)(int32_t, void*, uint64_t*, void*, BOOL)>(SLOT_REPLACE_PROBED)(
      1, reinterpret_cast<void*>(&CountingMalloc), &original, list, FALSE);
  Slot<void (*)(void*)>(SLOT_ARGLIST_FREE)(list);
  return original != 0;
}

DWORD WINAPI ThreadIds(void* out) {
  uint32_t* ids = static_cast<uint32_t*>(out);
  ids[0] = Slot<uint32_t (*)()>(SLOT_VM_THREAD_ID)();
  ids[1] = Slot<uint32_t (*)()>(SLOT_TLS_THREAD_ID)();
  return 0;
}

// Threads that each take a VM thread id and then wait; ended by
// TerminateThread one after the other (no detach notification), or all
// kept alive at once.
struct IdThread {
  HANDLE ready;
  volatile uint32_t id;
};

DWORD WINAPI TakeIdAndWait(void* p) {
  IdThread* t = static_cast<IdThread*>(p);
  t->id = Slot<uint32_t (*)()>(SLOT_VM_THREAD_ID)();
  SetEvent(t->ready);
  Sleep(INFINITE);
  return 0;
}

HANDLE StartIdThread(IdThread* t) {
  t->id = 0;
  HANDLE h = CreateThread(nullptr, 64 * 1024, TakeIdAndWait, t, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h != nullptr) WaitForSingleObject(t->ready, INFINITE);
  return h;
}

void TerminatedThreads(int n) {
  IdThread t = {CreateEventW(nullptr, FALSE, FALSE, nullptr), 0};
  int bad = 0;
  for (int i = 0; i < n; ++i) {
    HANDLE h = StartIdThread(&t);
    if (h == nullptr || t.id == 0 || t.id == 0xFFFFFFFF) ++bad;
    if (h != nullptr) {
      TerminateThread(h, 0);
      WaitForSingleObject(h, INFINITE);
      CloseHandle(h);
    }
  }
  Say("terminated threads: " + std::to_string(n) + ", without an id: " + std::to_string(bad));
}

void LiveThreads(int n) {
  IdThread* ts = new IdThread[n];
  for (int i = 0; i < n; ++i) {
    ts[i].ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (StartIdThread(&ts[i]) == nullptr) {
      Say("thread " + std::to_string(i) + " not started");
      return;
    }
  }
  Say("live threads: " + std::to_string(n) + " started");
}

// An object main holds while it starts the application: main never
// returns, and its destructor must not run.
struct HeldByMain {
  std::string text = std::string(100, 'x');  // owns a heap block
  ~HeldByMain() { Say("destructor of main's object ran"); }
};

}  // namespace

extern "C" __declspec(dllexport) void** ClientIntC() { return g_table; }

extern "C" __declspec(dllexport) int main(int argc, char** argv) {
  std::string line = "main argc=" + std::to_string(argc);
  for (int i = 0; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
  Say(line);
  uint32_t vmId = Slot<uint32_t (*)()>(SLOT_VM_THREAD_ID)();
  uint32_t tlsId = Slot<uint32_t (*)()>(SLOT_TLS_THREAD_ID)();
  if (vmId == 0 || tlsId != 0 || vmId != Slot<uint32_t (*)()>(SLOT_VM_THREAD_ID)()) {
    Say("bad thread ids " + std::to_string(vmId) + " " + std::to_string(tlsId));
    return 4;
  }
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) break;
    if (strcmp(argv[i], "-return") == 0 && i + 1 < argc) return atoi(argv[i + 1]);
    if (strcmp(argv[i], "-threads") == 0) {
      uint32_t ids[2] = {0, 0};
      HANDLE t = CreateThread(nullptr, 0, ThreadIds, ids, 0, nullptr);
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
      bool ok = ids[0] != 0 && ids[0] != vmId && ids[1] != 0 && ids[1] < 2048 &&
                ids[0] == ids[1] + 1;
      Say(std::string("thread ids ") + (ok ? "ok" : "bad"));
    }
    if (strcmp(argv[i], "-terminated-threads") == 0 && i + 1 < argc) TerminatedThreads(atoi(argv[i + 1]));
    if (strcmp(argv[i], "-live-threads") == 0 && i + 1 < argc) LiveThreads(atoi(argv[i + 1]));
    if (strcmp(argv[i], "-count-malloc") == 0) {
      g_program = GetModuleHandleW(nullptr);
      Slot<void (*)(BOOL)>(SLOT_CHOOSE_PROBE_MODE)(TRUE);
      if (!Slot<BOOL (*)()>(SLOT_PROBE_MODE_ACTIVE)()) Say("probe mode not active");
      g_counting = ReplaceMalloc();
      Say(g_counting ? "malloc replaced" : "malloc not replaced");
    }
  }
  HeldByMain held;
  Say("main holds an object of " + std::to_string(held.text.size()) + " bytes");
  Slot<void (*)(BOOL)>(SLOT_START_PROGRAM)(TRUE);
  Say("slot 3 returned");
  return 3;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH && g_counting) {
    Say("malloc calls from the program: " + std::to_string(g_mallocCount));
  }
  return TRUE;
}
