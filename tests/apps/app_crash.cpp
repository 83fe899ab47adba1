// Leaks one block of 21 bytes, then writes to address 0: the process ends
// with the access violation's code. With argument "thread" the write is done
// on a second thread while the main thread waits for it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {


__attribute__((noinline)) void writeToNull() {
  int* volatile null = nullptr;
  *null = 1;
}

DWORD WINAPI crashThread(void*) {
  writeToNull();
  return 0;
}

}  // namespace

// Outside the unnamed namespace: its name is looked for in the report.
__attribute__((noinline)) void leakOne() {
  void* volatile lost = std::malloc(21);
  if (lost != nullptr) std::memset(lost, 7, 21);
  lost = nullptr;
}

int main(int argc, char** argv) {
  leakOne();
  std::puts("crash: writing to address 0");
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "thread") == 0) {
    HANDLE t = CreateThread(nullptr, 0, crashThread, nullptr, 0, nullptr);
    if (t == nullptr) return 1;
    WaitForSingleObject(t, INFINITE);
  } else {
    writeToNull();
  }
  std::puts("crash: still running");
  return 0;
}
