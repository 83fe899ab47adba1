// A plug-in the program qa_dll.exe loads, uses and unloads. plugin_leak
// leaks one block of 128 bytes (malloc) on the line marked "LEAK"; plugin_work
// allocates and frees.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#define NOINLINE __attribute__((noinline))

extern "C" __declspec(dllexport) NOINLINE void* plugin_leak() {
  void* p = malloc(128);  // LEAK
  std::memset(p, 7, 128);
  return p;
}

extern "C" __declspec(dllexport) NOINLINE int plugin_work(int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) {
    int* p = static_cast<int*>(malloc(sizeof(int) * (i + 1)));
    p[i] = i;
    s += p[i];
    free(p);
  }
  return s;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
