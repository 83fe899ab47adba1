// Ends busy threads with TerminateThread, again and again: each worker
// allocates and frees in a loop on a heap of its own that takes no lock, so
// that whatever state the worker dies in, only that heap is left behind.
// The main thread allocates after every end; a checker that lets a thread
// die while it holds its own lock hangs there. Prints "terminate done".
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

volatile LONG g_running = 0;

DWORD WINAPI churn(void* heap) {
  InterlockedExchange(&g_running, 1);
  for (;;) {
    void* p = HeapAlloc(static_cast<HANDLE>(heap), HEAP_NO_SERIALIZE, 48);
    if (p != nullptr) HeapFree(static_cast<HANDLE>(heap), HEAP_NO_SERIALIZE, p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
  for (int i = 0; i < rounds; ++i) {
    // The heap is left as the worker's death leaves it, never used again.
    HANDLE heap = HeapCreate(HEAP_NO_SERIALIZE, 0, 0);
    InterlockedExchange(&g_running, 0);
    HANDLE t = CreateThread(nullptr, 0, churn, heap, 0, nullptr);
    if (t == nullptr || heap == nullptr) {
      std::printf("round %d: no thread or heap\n", i);
      return 1;
    }
    while (g_running == 0) SwitchToThread();
    for (volatile int k = 0; k < (i % 13) * 500; ++k) {
    }
    if (!TerminateThread(t, 7)) {
      std::printf("round %d: TerminateThread failed\n", i);
      return 1;
    }
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    if (code != 7) {
      std::printf("round %d: exit code %lu\n", i, code);
      return 1;
    }
    std::free(std::malloc(32));
  }
  std::puts("terminate done");
  return 0;
}
