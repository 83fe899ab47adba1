// A library whose DllMain makes handles while the loader's lock is held:
// at each load it leaks one event and one critical section (initialised in
// a block of the process heap, never deleted), both in leakedByDllMain, and
// it creates a second event, a critical section and a thread whose handle
// it closes again. dllmainhandles_loaded tells the program DllMain ran.
#include <windows.h>

static LONG g_loaded = 0;
static HANDLE g_leakedEvent;

__attribute__((noinline)) void leakedByDllMain() {
  g_leakedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(CRITICAL_SECTION));
  if (block != nullptr) InitializeCriticalSectionAndSpinCount(static_cast<CRITICAL_SECTION*>(block), 100);
}

__attribute__((noinline)) void closedByDllMain() {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  CloseHandle(event);
  CRITICAL_SECTION section;
  InitializeCriticalSectionAndSpinCount(&section, 100);
  DeleteCriticalSection(&section);
  // The thread starts after DllMain, maybe after the library is gone: its
  // start routine is the system's.
  HANDLE thread = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(&ExitThread), nullptr, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

extern "C" __declspec(dllexport) LONG dllmainhandles_loaded() { return g_loaded; }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    leakedByDllMain();
    closedByDllMain();
    g_loaded = g_leakedEvent != nullptr;
  }
  return TRUE;
}
