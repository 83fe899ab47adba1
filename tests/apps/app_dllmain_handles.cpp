// Handles made in a library's DllMain, with the loader's lock held, while
// another thread of the program keeps the checker's bookkeeping busy.
//
//   dllmain_handles.exe [loads]
//
// The main thread loads and unloads dllmainhandles.dll <loads> times (each
// load leaks one event and one critical section in its DllMain). Before
// each load it sets the event "loading"; the busy thread works only while
// that event is set (handles, blocks and a thread per round, each made and
// released), so the two overlap at every load. Prints
// "dllmain_handles: done <loads>" at its end.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

HANDLE g_loading;          // manual reset: set while the main thread loads
HANDLE g_working;          // auto reset: the busy thread started a round
volatile LONG g_stop = 0;

DWORD WINAPI quietThread(void*) { return 0; }

__attribute__((noinline)) void busyRound() {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  void* block = std::malloc(24);
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  DeleteCriticalSection(&section);
  std::free(block);
  CloseHandle(event);
  HANDLE thread = CreateThread(nullptr, 0, quietThread, nullptr, 0, nullptr);
  if (thread != nullptr) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}

DWORD WINAPI busy(void*) {
  while (!g_stop) {
    WaitForSingleObject(g_loading, INFINITE);
    if (g_stop) break;
    SetEvent(g_working);
    busyRound();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int loads = argc > 1 ? std::atoi(argv[1]) : 20;
  if (loads < 1 || loads > 1000) {
    std::fprintf(stderr, "usage: dllmain_handles [loads 1-1000]\n");
    return 2;
  }
  g_loading = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_working = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE worker = CreateThread(nullptr, 0, busy, nullptr, 0, nullptr);
  for (int i = 0; i < loads; ++i) {
    // The busy thread is at work before the load starts.
    SetEvent(g_loading);
    WaitForSingleObject(g_working, INFINITE);
    HMODULE lib = LoadLibraryA("dllmainhandles.dll");
    ResetEvent(g_loading);
    if (lib == nullptr) {
      std::printf("dllmain_handles: load %d failed (%lu)\n", i, GetLastError());
      return 3;
    }
    typedef LONG (*LoadedFn)();
    LoadedFn loaded = reinterpret_cast<LoadedFn>(GetProcAddress(lib, "dllmainhandles_loaded"));
    if (loaded == nullptr || loaded() != 1) {
      std::printf("dllmain_handles: DllMain of load %d did not run through\n", i);
      return 4;
    }
    FreeLibrary(lib);
  }
  g_stop = 1;
  SetEvent(g_loading);
  WaitForSingleObject(worker, INFINITE);
  CloseHandle(worker);
  CloseHandle(g_loading);
  CloseHandle(g_working);
  std::printf("dllmain_handles: done %d\n", loads);
  return 0;
}
