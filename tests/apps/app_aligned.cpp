// Blocks from _aligned_malloc, allocated three calls deep, two of them
// leaked: alignedLeak (48 bytes, alignment 64) and alignedOffsetLeak
// (40 bytes, alignment 32, offset 8); a third is freed with _aligned_free.
// Then alignedinit.dll is loaded, whose initialisation leaks one more
// (56 bytes, alignment 64, in initAligned). Prints the blocks and
// "aligned: done".
#include <windows.h>
#include <malloc.h>

#include <cstdio>

#define NOINLINE __attribute__((noinline))

void* volatile g_kept[2];

NOINLINE void* alignedLeak() { return _aligned_malloc(48, 64); }
NOINLINE void* alignedOffsetLeak() { return _aligned_offset_malloc(40, 32, 8); }

NOINLINE void middle() {
  g_kept[0] = alignedLeak();
  g_kept[1] = alignedOffsetLeak();
  void* freed = _aligned_malloc(100, 16);
  _aligned_free(freed);
}

NOINLINE void outer() { middle(); }

int main() {
  outer();
  HMODULE init = LoadLibraryA("alignedinit.dll");
  if (init == nullptr) {
    std::printf("aligned: no library (%lu)\n", GetLastError());
    return 2;
  }
  std::printf("aligned: %p %p\naligned: done\n", g_kept[0], g_kept[1]);
  return 0;
}
