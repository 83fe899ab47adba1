// Eight worker threads allocate and free with malloc, new, HeapAlloc and
// realloc; each also leaks four blocks, one per routine, on the line marked
// "LEAK", so each routine's entries hold 8 blocks in all:
//   thread_malloc_leak   8 x 96 bytes (malloc)
//   thread_new_leak      8 x 48 bytes (new Item)
//   thread_heap_leak     8 x 160 bytes (HeapAlloc on the process heap)
//   thread_realloc_leak  8 x 320 bytes (malloc 32, then realloc to 320)
// The workers run side by side; their reallocations take turns (one thread
// at a time while the others wait without allocating), unless the argument
// "race" is given: then every worker also reallocates while the others
// allocate. Prints the sum the workers computed and returns 4.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#define NOINLINE __attribute__((noinline))

struct Item {
  long long a, b, c, d, e, f;
};
static_assert(sizeof(Item) == 48, "Item is 48 bytes");

void* volatile g_sink = nullptr;
std::atomic<long long> g_sum{0};

NOINLINE void drop(void* volatile p) { g_sink = p; g_sink = nullptr; p = nullptr; }

NOINLINE void* thread_malloc_leak() { return malloc(96); }  // LEAK
NOINLINE void* thread_new_leak() { return new Item(); }  // LEAK
NOINLINE void* thread_heap_leak() { return HeapAlloc(GetProcessHeap(), 0, 160); }  // LEAK
NOINLINE void* thread_realloc_leak() {
  void* p = malloc(32);
  std::memset(p, 1, 32);
  return realloc(p, 320);  // LEAK
}

NOINLINE void scrub_stack() {
  volatile char buf[4096];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = 0;
}

NOINLINE void churn(int id, bool withRealloc) {
  long long sum = 0;
  for (int i = 0; i < 300; ++i) {
    char* m = static_cast<char*>(malloc(16 + (i % 50) * 8));
    m[0] = static_cast<char>(i);
    Item* it = new Item();
    it->a = i;
    void* h = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 64 + i % 16);
    if (withRealloc) m = static_cast<char*>(realloc(m, 400 + i));
    sum += m[0] + it->a;
    std::vector<int> v(i % 20 + 1, id);
    sum += v.back();
    free(m);
    delete it;
    HeapFree(GetProcessHeap(), 0, h);
  }
  g_sum += sum;
}

NOINLINE long long realloc_churn() {
  long long sum = 0;
  char* m = static_cast<char*>(malloc(8));
  for (int i = 0; i < 200; ++i) {
    m = static_cast<char*>(realloc(m, 8 + (i * 37) % 900));
    m[0] = static_cast<char>(i);
    sum += m[0];
  }
  free(m);
  return sum;
}

bool g_race = false;
std::atomic<int> g_started{0};
std::atomic<int> g_turn{0};

NOINLINE void wait_until(std::atomic<int>& v, int value) {
  while (v.load() < value) std::this_thread::yield();
}

NOINLINE void worker(int id) {
  churn(id, g_race);
  drop(thread_malloc_leak());
  drop(thread_new_leak());
  drop(thread_heap_leak());
  if (g_race) {
    g_sum += realloc_churn();
    drop(thread_realloc_leak());
  } else {
    // Everyone gets here first, then one at a time.
    g_started++;
    wait_until(g_started, 8);
    wait_until(g_turn, id);
    g_sum += realloc_churn();
    drop(thread_realloc_leak());
    g_turn++;
    wait_until(g_turn, 8);
  }
  scrub_stack();
}

int main(int argc, char** argv) {
  g_race = argc > 1 && std::strcmp(argv[1], "race") == 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  threads.clear();
  std::printf("sum %lld\n", g_sum.load());
  std::fflush(stdout);
  return 4;
}
