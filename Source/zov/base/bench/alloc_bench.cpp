// The private allocator against the system's heaps, side by side in one run:
// on Windows (under Wine) msvcrt's malloc and HeapAlloc on the process heap,
// on the host glibc's malloc. Two workloads, each on 1 and 4 threads:
// - pairs: malloc/free of mixed small sizes with 8 blocks alive per thread;
// - bursts: 512 blocks of mixed sizes (up to 8 KiB) allocated, then freed in
//   a shuffled order, so blocks move through pages and free lists;
// - handoff: each thread allocates 512 blocks and the next thread frees them
//   (on 1 thread, the thread itself), so blocks move between threads.
// Prints nanoseconds per malloc/free pair and the ratio private / system
// (below 1 is faster; the aim is at most 1 against each).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "sc_allocator.h"

using LEVEL_BASE::SIZE_CLASS_ALLOCATOR;

namespace {
const size_t kSizes[] = {16, 40, 64, 100, 256, 512, 1000, 4096};
const int kPairs = 400000;
const int kBurst = 512;
const int kBursts = 800;

struct PRIVATE_HEAP {
    static const char* Name() { return "private"; }
    static void* Alloc(size_t n) { return SIZE_CLASS_ALLOCATOR::Instance()->Allocate(n); }
    static void Free(void* p) { SIZE_CLASS_ALLOCATOR::Instance()->Free(p); }
};
struct RUNTIME_HEAP {
#ifdef _WIN32
    static const char* Name() { return "msvcrt malloc"; }
#else
    static const char* Name() { return "glibc malloc"; }
#endif
    static void* Alloc(size_t n) { return malloc(n); }
    static void Free(void* p) { free(p); }
};
#ifdef _WIN32
struct PROCESS_HEAP {
    static const char* Name() { return "HeapAlloc"; }
    static void* Alloc(size_t n) { return HeapAlloc(GetProcessHeap(), 0, n); }
    static void Free(void* p) { HeapFree(GetProcessHeap(), 0, p); }
};
#endif

template <typename HEAP>
void Pairs(int seed) {
    void* window[8] = {};
    for (int i = 0; i < kPairs; ++i) {
        size_t n = kSizes[(i + seed) & 7];
        void* p = HEAP::Alloc(n);
        static_cast<volatile char*>(p)[0] = char(i);
        // Keep a few blocks alive so pairs do not always reuse one block.
        int slot = i & 7;
        if (window[slot] != nullptr) HEAP::Free(window[slot]);
        window[slot] = p;
    }
    for (void* p : window)
        if (p != nullptr) HEAP::Free(p);
}

template <typename HEAP>
void Bursts(int seed) {
    std::vector<void*> live(kBurst);
    uint32_t x = 2463534242u + uint32_t(seed);
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kBurst; ++i) {
            size_t n = 8 + next() % (next() % 8 == 0 ? 8192 : 512);
            live[i] = HEAP::Alloc(n);
            static_cast<volatile char*>(live[i])[0] = char(i);
        }
        for (int i = kBurst - 1; i > 0; --i) std::swap(live[i], live[next() % (i + 1)]);
        for (void* p : live) HEAP::Free(p);
    }
}

// Handoff rounds: a barrier between allocating and freeing, and the blocks of
// thread t freed by thread t + 1.
const int kHandoffRounds = 400;
struct HANDOFF {
    std::vector<std::vector<void*>> blocks;
    std::atomic<int> arrived{0};
    int threads = 1;
    void Reset(int n) {
        threads = n;
        blocks.assign(n, std::vector<void*>(kBurst));
        arrived = 0;
    }
    void Barrier(int& generation) {
        ++generation;
        arrived.fetch_add(1);
        while (arrived.load() < generation * threads) std::this_thread::yield();
    }
};
HANDOFF g_handoff;

template <typename HEAP>
void Handoff(int seed) {
    int me = seed / 3;
    int generation = 0;
    for (int r = 0; r < kHandoffRounds; ++r) {
        std::vector<void*>& mine = g_handoff.blocks[me];
        for (int i = 0; i < kBurst; ++i) {
            mine[i] = HEAP::Alloc(kSizes[(i + r) & 7]);
            static_cast<volatile char*>(mine[i])[0] = char(i);
        }
        g_handoff.Barrier(generation);
        for (void* p : g_handoff.blocks[(me + 1) % g_handoff.threads]) HEAP::Free(p);
        g_handoff.Barrier(generation);
    }
}

template <typename HEAP>
double NsPerPair(void (*work)(int), int threads, long pairs) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        g_handoff.Reset(threads);
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(work, t * 3);
        for (auto& t : pool) t.join();
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        double per = ns / (double(pairs) * threads);
        if (per < best) best = per;
    }
    return best;
}

template <typename HEAP>
void Compare(const char* workload, void (*ours)(int), void (*theirs)(int), long pairs) {
    for (int threads : {1, 4}) {
        double a = NsPerPair<PRIVATE_HEAP>(ours, threads, pairs);
        double b = NsPerPair<HEAP>(theirs, threads, pairs);
        printf("%-7s %-14s %7d %12.1f %12.1f %7.2f%s\n", workload, HEAP::Name(), threads, a, b, a / b,
               a / b > 1 ? "  BELOW AIM" : "");
        fflush(stdout);
    }
}

template <typename HEAP>
void CompareAll() {
    Compare<HEAP>("pairs", Pairs<PRIVATE_HEAP>, Pairs<HEAP>, kPairs);
    Compare<HEAP>("bursts", Bursts<PRIVATE_HEAP>, Bursts<HEAP>, long(kBurst) * kBursts);
    Compare<HEAP>("handoff", Handoff<PRIVATE_HEAP>, Handoff<HEAP>, long(kBurst) * kHandoffRounds);
}
}  // namespace

int main() {
    SIZE_CLASS_ALLOCATOR::Instance();
    printf("malloc/free pairs: ns per pair (best of 3) and ratio private / system (aim: at most 1)\n");
    printf("%-7s %-14s %7s %12s %12s %7s\n", "load", "system", "threads", "private ns", "system ns", "ratio");
    CompareAll<RUNTIME_HEAP>();
#ifdef _WIN32
    CompareAll<PROCESS_HEAP>();
#endif
    return 0;
}
