// A child of tree.exe: leaks a block of 222 bytes, prints its id and
// arguments, exit status 22.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

static void* g_leak;

int main(int argc, char** argv) {
  g_leak = std::malloc(222);
  g_leak = nullptr;
  std::printf("treeother %lu argc %d %s\n", GetCurrentProcessId(), argc, argc > 1 ? argv[1] : "-");
  return 22;
}
