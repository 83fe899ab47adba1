// Loads and frees spinelib.dll, prints what it did, then ends the way its
// first argument says: "return" (from main), "exit" (the C runtime's exit),
// "exitprocess" (ExitProcess), "thread-exit" (exit(-1) from another thread
// while main waits, as the controller's "stop" does) or "wait" (sleeps until
// ended from outside, at most a minute). The exit status is 7 except for
// thread-exit (-1).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static DWORD WINAPI ExitFromThread(LPVOID) {
  std::printf("spine: exit from thread\n");
  std::fflush(stdout);
  std::exit(-1);
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "return";
  HMODULE lib = LoadLibraryA("spinelib.dll");
  typedef int (*AnswerFn)();
  AnswerFn answer = lib ? reinterpret_cast<AnswerFn>(GetProcAddress(lib, "SpineLibAnswer")) : nullptr;
  std::printf("spine: answer %d\n", answer ? answer() : -1);
  if (lib) FreeLibrary(lib);
  void* p = std::malloc(64);
  std::free(p);
  std::printf("spine: mode %s\n", mode);
  std::fflush(stdout);
  if (std::strcmp(mode, "exit") == 0) std::exit(7);
  if (std::strcmp(mode, "exitprocess") == 0) ExitProcess(7);
  if (std::strcmp(mode, "thread-exit") == 0) {
    CreateThread(nullptr, 0, ExitFromThread, nullptr, 0, nullptr);
    Sleep(60000);
    std::printf("spine: not ended\n");
  }
  if (std::strcmp(mode, "wait") == 0) Sleep(60000);
  return 7;
}
