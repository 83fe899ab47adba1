// Prints the address ranges of some of its modules, loads and frees
// spinelib.dll, prints what it did, then ends the way its
// first argument says: "return" (from main), "exit" (the C runtime's exit),
// "exitprocess" (ExitProcess), "thread-exit" (exit(-1) from another thread
// while main waits, as the controller's "stop" does) or "wait" (sleeps until
// ended from outside, at most a minute). The exit status is 7 except for
// thread-exit (-1).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// "spine: module <file> <first address> <last address>" from the PE header.
static void PrintModule(HMODULE m) {
  if (m == nullptr) return;
  const unsigned char* base = reinterpret_cast<const unsigned char*>(m);
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const IMAGE_NT_HEADERS64* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(m, path, MAX_PATH);
  path[n < MAX_PATH ? n : MAX_PATH - 1] = 0;
  const char* file = std::strrchr(path, '\\');
  unsigned long long low = reinterpret_cast<unsigned long long>(base);
  std::printf("spine: module %s 0x%016llx 0x%016llx\n", file ? file + 1 : path, low,
              low + nt->OptionalHeader.SizeOfImage - 1);
}

static DWORD WINAPI ExitFromThread(LPVOID) {
  std::printf("spine: exit from thread\n");
  std::fflush(stdout);
  std::exit(-1);
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "return";
  for (const char* name : {static_cast<const char*>(nullptr), "ntdll.dll", "kernel32.dll", "msvcrt.dll"})
    PrintModule(GetModuleHandleA(name));
  HMODULE lib = LoadLibraryA("spinelib.dll");
  PrintModule(lib);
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
