// The load of the checker's allocation benchmark: each of N threads makes
// M malloc/free operations of mixed sizes, keeping a window of live blocks
// so that frees come in another order than the mallocs. Prints the time of
// the work alone, without process start and end: "seconds <s>".
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long g_ops = 1000000;
volatile uintptr_t g_sum;

// Sizes from 8 bytes to a few KiB, most of them small.
size_t sizeOf(uint32_t r) {
  switch (r & 7) {
    case 0: return 8 + (r >> 8) % 8;
    case 1: case 2: case 3: return 16 + (r >> 8) % 112;
    case 4: case 5: return 128 + (r >> 8) % 896;
    case 6: return 1024 + (r >> 8) % 3072;
    default: return 24;
  }
}

// Called through a few frames, as application code is, so that the stacks
// the checker captures have some depth.
__attribute__((noinline)) void* allocateDeep(size_t n, int depth) {
  if (depth == 0) return std::malloc(n);
  void* p = allocateDeep(n, depth - 1);
  g_sum = g_sum + reinterpret_cast<uintptr_t>(p);
  return p;
}

DWORD WINAPI work(void* arg) {
  const int kWindow = 256;
  void* live[kWindow] = {};
  uint32_t r = 2463534242u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  // Every operation is a malloc or a free: ops/2 of each.
  for (long i = 0; i < g_ops / 2; ++i) {
    r ^= r << 13;
    r ^= r >> 17;
    r ^= r << 5;
    int slot = static_cast<int>(r % kWindow);
    if (live[slot] != nullptr) std::free(live[slot]);
    live[slot] = allocateDeep(sizeOf(r), static_cast<int>((r >> 4) % 6));
    static_cast<char*>(live[slot])[0] = 1;
  }
  for (void* p : live) std::free(p);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  if (argc > 2) g_ops = std::atol(argv[2]);
  if (threads < 1 || threads > 64 || g_ops < 2) {
    std::fprintf(stderr, "usage: hnx_alloc_load <threads 1-64> [operations per thread]\n");
    return 2;
  }
  HANDLE handles[64];
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) {
    handles[i] = CreateThread(nullptr, 0, work, reinterpret_cast<void*>(static_cast<uintptr_t>(i + 1)), 0, nullptr);
  }
  WaitForMultipleObjects(threads, handles, TRUE, INFINITE);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (int i = 0; i < threads; ++i) CloseHandle(handles[i]);
  std::printf("seconds %.6f\n", s);
  return 0;
}
