// A child of tree.exe: leaks a block of 111 bytes, prints its id and
// arguments, exit status 11.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

static void* g_leak;

int main(int argc, char** argv) {
  g_leak = std::malloc(111);
  g_leak = nullptr;
  std::printf("treekid %lu argc %d %s\n", GetCurrentProcessId(), argc, argc > 1 ? argv[1] : "-");
  return 11;
}
