// A small tool for the launcher and VM tests. It speaks to the VM through
// its own slot table, without the client library:
//   -count-malloc   replace msvcrt's malloc and count the program's calls
//   -return <n>     return n from main without starting the application
//   -threads        check the VM's thread ids on a second thread
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

__attribute__((section(".zovclie"), aligned(8))) void* g_table[218] = {
    reinterpret_cast<void*>(0xDEADBEEFull)};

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
  void* list = Slot<void* (*)()>(46)();
  uint64_t seq[] = {37, 0, 36, 32, 0, 35, 67, 0, 68, 1, 69};
  Slot<void (*)(void*, const uint64_t*, uint64_t, uint64_t)>(48)(
      list, seq, 0, reinterpret_cast<uint64_t>(malloc));
  uint64_t original = 0;
  Slot<void (*)(int32_t, void*, uint64_t*, void*, BOOL)>(98)(
      1, reinterpret_cast<void*>(&CountingMalloc), &original, list, FALSE);
  Slot<void (*)(void*)>(47)(list);
  return original != 0;
}

DWORD WINAPI ThreadIds(void* out) {
  uint32_t* ids = static_cast<uint32_t*>(out);
  ids[0] = Slot<uint32_t (*)()>(4)();
  ids[1] = Slot<uint32_t (*)()>(6)();
  return 0;
}

}  // namespace

extern "C" __declspec(dllexport) void** ClientIntC() { return g_table; }

extern "C" __declspec(dllexport) int main(int argc, char** argv) {
  std::string line = "main argc=" + std::to_string(argc);
  for (int i = 0; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
  Say(line);
  uint32_t vmId = Slot<uint32_t (*)()>(4)();
  uint32_t tlsId = Slot<uint32_t (*)()>(6)();
  if (vmId == 0 || tlsId != 0 || vmId != Slot<uint32_t (*)()>(4)()) {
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
    if (strcmp(argv[i], "-count-malloc") == 0) {
      g_program = GetModuleHandleW(nullptr);
      Slot<void (*)(BOOL)>(142)(TRUE);
      if (!Slot<BOOL (*)()>(138)()) Say("probe mode not active");
      g_counting = ReplaceMalloc();
      Say(g_counting ? "malloc replaced" : "malloc not replaced");
    }
  }
  Slot<void (*)(BOOL)>(3)(TRUE);
  Say("slot 3 returned");
  return 3;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH && g_counting) {
    Say("malloc calls from the program: " + std::to_string(g_mallocCount));
  }
  return TRUE;
}
