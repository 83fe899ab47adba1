// Many threads allocating and releasing at once through every C and C++
// entry (malloc, calloc, realloc, free, new, delete, new[], delete[],
// HeapAlloc/HeapFree on the process heap), while short-lived threads are
// started and end beside them. Each worker leaves one block of 4242 bytes
// allocated on purpose, so the checker sees exactly <threads> leaks of that
// size. Prints "done <threads> <checksum>" at the end.
//
//   perf_stress.exe [threads (1-64)] [operations per thread]
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

long g_ops = 20000;
volatile LONG g_stop = 0;
volatile LONG64 g_sum = 0;

__attribute__((noinline)) void* leakOne() { return std::malloc(4242); }

uint32_t next(uint32_t& r) {
  r ^= r << 13;
  r ^= r >> 17;
  r ^= r << 5;
  return r;
}

size_t sizeOf(uint32_t r) {
  switch (r & 3) {
    case 0: return 1 + (r >> 8) % 24;
    case 1: return 24 + (r >> 8) % 200;
    case 2: return 256 + (r >> 8) % 2000;
    default: return 8;
  }
}

// A block with the way it was made, so that it is released the same way.
struct Slot {
  void* p;
  int kind;
};

void release(Slot& s) {
  if (s.p == nullptr) return;
  switch (s.kind) {
    case 0: case 1: case 2: std::free(s.p); break;
    case 3: delete static_cast<char*>(s.p); break;
    case 4: delete[] static_cast<char*>(s.p); break;
    default: HeapFree(GetProcessHeap(), 0, s.p); break;
  }
  s.p = nullptr;
}

__attribute__((noinline)) void make(Slot& s, uint32_t r) {
  size_t n = sizeOf(r);
  s.kind = static_cast<int>((r >> 3) % 6);
  switch (s.kind) {
    case 0: s.p = std::malloc(n); break;
    case 1: s.p = std::calloc(n, 2); break;
    case 2: {
      void* p = std::malloc(n);
      void* q = std::realloc(p, n * 3);
      s.p = q != nullptr ? q : p;
      break;
    }
    case 3: s.p = new char; break;
    case 4: s.p = new char[n]; break;
    default: s.p = HeapAlloc(GetProcessHeap(), 0, n); break;
  }
  if (s.p != nullptr) static_cast<char*>(s.p)[0] = 1;
}

DWORD WINAPI worker(void* arg) {
  const int kWindow = 64;
  Slot live[kWindow] = {};
  int index = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
  uint32_t r = 0x9E3779B9u * static_cast<uint32_t>(index + 1);
  for (long i = 0; i < g_ops; ++i) {
    uint32_t v = next(r);
    Slot& s = live[v % kWindow];
    release(s);
    make(s, v >> 6);
    InterlockedAdd64(&g_sum, 1);
  }
  for (Slot& s : live) release(s);
  // The only pointer to it goes away: a leak.
  void* volatile leaked = leakOne();
  leaked = nullptr;
  (void)leaked;
  return 0;
}

// Threads that live a few allocations long: their start and end overlap the
// workers' calls into the checker.
DWORD WINAPI shortLived(void*) {
  void* p = std::malloc(100);
  std::free(p);
  char* q = new char[32];
  delete[] q;
  return 0;
}

DWORD WINAPI spawner(void*) {
  while (InterlockedCompareExchange(&g_stop, 0, 0) == 0) {
    HANDLE h = CreateThread(nullptr, 0, shortLived, nullptr, 0, nullptr);
    if (h == nullptr) break;
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 8;
  if (argc > 2) g_ops = std::atol(argv[2]);
  if (threads < 1 || threads > 64 || g_ops < 1) {
    std::fprintf(stderr, "usage: perf_stress <threads 1-64> [operations per thread]\n");
    return 2;
  }
  HANDLE spawn = CreateThread(nullptr, 0, spawner, nullptr, 0, nullptr);
  HANDLE handles[64];
  for (int i = 0; i < threads; ++i) {
    handles[i] = CreateThread(nullptr, 0, worker, reinterpret_cast<void*>(static_cast<uintptr_t>(i)), 0, nullptr);
    if (handles[i] == nullptr) return 3;
  }
  WaitForMultipleObjects(threads, handles, TRUE, INFINITE);
  InterlockedExchange(&g_stop, 1);
  if (spawn != nullptr) {
    WaitForSingleObject(spawn, INFINITE);
    CloseHandle(spawn);
  }
  for (int i = 0; i < threads; ++i) CloseHandle(handles[i]);
  std::printf("done %d %lld\n", threads, static_cast<long long>(g_sum));
  std::fflush(stdout);
  return 0;
}
