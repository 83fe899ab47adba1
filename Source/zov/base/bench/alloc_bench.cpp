// The private allocator against the C runtime's heap (msvcrt's under Wine,
// the host's in the host build): malloc/free pairs of mixed small sizes on 1
// and 4 threads, side by side in one run; prints nanoseconds per pair and the
// ratio (private / runtime, below 1 is faster).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sc_allocator.h"

using LEVEL_BASE::SIZE_CLASS_ALLOCATOR;

namespace {
const size_t kSizes[] = {16, 40, 64, 100, 256, 512, 1000, 4096};
const int kPairs = 400000;

struct PRIVATE_HEAP {
    static void* Alloc(size_t n) { return SIZE_CLASS_ALLOCATOR::Instance()->Allocate(n); }
    static void Free(void* p) { SIZE_CLASS_ALLOCATOR::Instance()->Free(p); }
};
struct RUNTIME_HEAP {
    static void* Alloc(size_t n) { return malloc(n); }
    static void Free(void* p) { free(p); }
};

template <typename HEAP>
void Worker(int seed) {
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
double NsPerPair(int threads) {
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) pool.emplace_back(Worker<HEAP>, t * 3);
        for (auto& t : pool) t.join();
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        double per = ns / (double(kPairs) * threads);
        if (per < best) best = per;
    }
    return best;
}
}  // namespace

int main() {
    SIZE_CLASS_ALLOCATOR::Instance();
    printf("malloc/free pairs, sizes 16..4096, %d pairs per thread, best of 3\n", kPairs);
    printf("%-8s %14s %14s %8s\n", "threads", "private ns", "runtime ns", "ratio");
    for (int threads : {1, 4}) {
        double ours = NsPerPair<PRIVATE_HEAP>(threads);
        double base = NsPerPair<RUNTIME_HEAP>(threads);
        printf("%-8d %14.1f %14.1f %8.2f\n", threads, ours, base, ours / base);
    }
    return 0;
}
