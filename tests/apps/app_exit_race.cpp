// Ends the process from a side thread while other threads allocate without
// pause: main leaks one block of 31 bytes, starts N workers (argument 1,
// default 8) that loop malloc(32)/free, and one more thread that waits until
// every worker has gone round its loop many times, then calls
// ExitProcess(42). The process must end with 42 and the checker must write
// its report of the moment, whatever a worker was doing when it was killed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const LONG kRoundsBeforeExit = 2000;

volatile LONG g_ready = 0;  // workers that went round kRoundsBeforeExit times
int g_workers = 8;

DWORD WINAPI churn(void*) {
  for (LONG i = 0;; ++i) {
    void* p = std::malloc(32);
    if (p != nullptr) std::memset(p, 0x5a, 32);
    std::free(p);
    if (i == kRoundsBeforeExit) InterlockedIncrement(&g_ready);
  }
}

DWORD WINAPI ender(void*) {
  while (g_ready < g_workers) SwitchToThread();
  ExitProcess(42);
}


}  // namespace

// Outside the unnamed namespace: its name is looked for in the report.
__attribute__((noinline)) void leakOne() {
  void* volatile lost = std::malloc(31);
  if (lost != nullptr) std::memset(lost, 1, 31);
  lost = nullptr;
}

int main(int argc, char** argv) {
  if (argc > 1) g_workers = std::atoi(argv[1]);
  leakOne();
  for (int i = 0; i < g_workers; ++i) {
    HANDLE t = CreateThread(nullptr, 0, churn, nullptr, 0, nullptr);
    if (t == nullptr) {
      std::printf("no thread %d\n", i);
      return 1;
    }
    CloseHandle(t);
  }
  HANDLE e = CreateThread(nullptr, 0, ender, nullptr, 0, nullptr);
  if (e == nullptr) return 1;
  WaitForSingleObject(e, INFINITE);
  std::puts("exit_race: ExitProcess did not end the process");
  return 2;
}
