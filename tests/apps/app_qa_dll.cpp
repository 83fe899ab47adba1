// Loads its plug-in qa_plugin.dll, uses it (it leaks 128 bytes), unloads it,
// leaks a block of its own and then leaves through exit(5) from a nested
// routine, so main never returns:
//   plugin_leak (qa_plugin.dll)   1 x 128 bytes (malloc)
//   leak_before_exit              1 x 72 bytes (malloc), line marked "LEAK"
// With "noplugin" it skips the plug-in (then prints "no plugin").
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define NOINLINE __attribute__((noinline))

void* volatile g_sink = nullptr;

NOINLINE void drop(void* volatile p) { g_sink = p; g_sink = nullptr; p = nullptr; }

NOINLINE void* leak_before_exit() { return malloc(72); }  // LEAK

NOINLINE void scrub_stack() {
  volatile char buf[4096];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = 0;
}

NOINLINE void finish(int code) {
  drop(leak_before_exit());
  scrub_stack();
  std::printf("leaving with %d\n", code);
  std::fflush(stdout);
  exit(code);
}

NOINLINE void nested(int depth, int code) {
  if (depth > 0) nested(depth - 1, code);
  finish(code);
}

NOINLINE int use_plugin() {
  HMODULE m = LoadLibraryA("qa_plugin.dll");
  if (!m) {
    std::printf("cannot load qa_plugin.dll (%lu)\n", GetLastError());
    return -1;
  }
  typedef void* (*leak_fn)();
  typedef int (*work_fn)(int);
  leak_fn leak = reinterpret_cast<leak_fn>(GetProcAddress(m, "plugin_leak"));
  work_fn work = reinterpret_cast<work_fn>(GetProcAddress(m, "plugin_work"));
  if (!leak || !work) {
    std::printf("qa_plugin.dll lacks its exports\n");
    return -1;
  }
  int s = work(100);
  drop(leak());
  if (!FreeLibrary(m)) {
    std::printf("FreeLibrary failed (%lu)\n", GetLastError());
    return -1;
  }
  return s;
}

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "noplugin") == 0) {
    std::printf("no plugin\n");
  } else {
    int s = use_plugin();
    std::printf("plugin says %d\n", s);
  }
  nested(3, 5);
  std::printf("not reached\n");
  return 0;
}
