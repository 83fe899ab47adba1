// The private allocator: size classes, page layout, large runs, reuse of
// freed blocks and pages, reallocation, and a multi-thread stress with
// content checks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "sc_allocator.h"

using namespace LEVEL_BASE;

namespace {
SIZE_CLASS_ALLOCATOR* A() { return SIZE_CLASS_ALLOCATOR::Instance(); }
uint64_t Offset(void* p) { return reinterpret_cast<uint64_t>(p) & 0xFFFF; }
uint64_t Page(void* p) { return reinterpret_cast<uint64_t>(p) & ~uint64_t(0xFFFF); }
}  // namespace

TEST(Allocator, SizeClasses) {
    SIZE_CLASS_ALLOCATOR* a = A();
    EXPECT_EQ(a->ClassSize(0), 8u);
    EXPECT_EQ(a->ClassSize(31), 256u);
    EXPECT_EQ(a->ClassSize(32), 272u);
    EXPECT_EQ(a->ClassSize(47), 512u);
    EXPECT_EQ(a->ClassSize(128), 17408u);
    EXPECT_EQ(a->ClassSize(143), 32768u);
    // Every request gets the smallest class that holds it.
    for (uint64_t n = 1; n <= 32768; ++n) {
        uint32_t k = a->ClassOf(n);
        ASSERT_GE(a->ClassSize(k), n) << n;
        if (k > 0) {
            ASSERT_LT(a->ClassSize(k - 1), n) << n;
        }
    }
    EXPECT_EQ(a->ClassOf(0), 0u);
    EXPECT_NE(a->ReuseKnob(), nullptr);
    EXPECT_EQ(KNOB_BASE::FindKnob("malloc_reuse_pages"), a->ReuseKnob());
}

TEST(Allocator, BlocksAndRuns) {
    SIZE_CLASS_ALLOCATOR* a = A();
    struct {
        uint64_t n, size;
    } cases[] = {{0, 8}, {1, 8}, {8, 8}, {257, 272}, {32768, 32768}, {32769, 65528}, {65529, 131064}};
    for (auto& c : cases) {
        void* p = a->Allocate(c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uint64_t>(p) % 8, 0u);
        EXPECT_EQ(a->BlockSize(p), c.size) << c.n;
        EXPECT_TRUE(SIZE_CLASS_ALLOCATOR::Owns(p));
        memset(p, 0xAB, size_t(c.size));
        a->Free(p);
    }
    void* big = a->Allocate(32769);
    EXPECT_EQ(Offset(big), 8u);
    a->Free(big);
    // Block offsets within a page end the last block exactly at the page end.
    for (uint64_t s : {24u, 30720u, 32768u, 272u}) {
        void* p = a->Allocate(s);
        EXPECT_EQ((Offset(p) - (65536 % s == 0 ? s : 65536 % s)) % s, 0u) << s;
        a->Free(p);
    }
    void* x = a->Allocate(30720);
    void* y = a->Allocate(30720);
    // A page of class 30720 holds two blocks, at offsets 4096 and 34816.
    if (Page(x) == Page(y)) {
        EXPECT_EQ(Offset(x) + Offset(y), 4096u + 34816u);
    }
    a->Free(x);
    a->Free(y);
}

TEST(Allocator, ClientBytesAndReuse) {
    SIZE_CLASS_ALLOCATOR* a = A();
    uint64_t before = a->ClientBytes();
    void* p = a->Allocate(100);
    EXPECT_EQ(a->ClientBytes(), before + 104);
    a->Free(p);
    EXPECT_EQ(a->ClientBytes(), before);
    void* r = a->Allocate(100000);
    EXPECT_EQ(a->ClientBytes(), before + 131072);
    a->Free(r);
    EXPECT_EQ(a->ClientBytes(), before);

    // A page of class 32768 holds one block: freed blocks come back last
    // freed first, before a new page is made.
    void* p1 = a->Allocate(32768);
    void* p2 = a->Allocate(32768);
    a->Free(p1);
    a->Free(p2);
    EXPECT_EQ(a->Allocate(32768), p2);
    EXPECT_EQ(a->Allocate(32768), p1);
    a->Free(p1);
    a->Free(p2);
}

TEST(Allocator, PageOfEightByteBlocksIsUsedUp) {
    SIZE_CLASS_ALLOCATOR* a = A();
    std::vector<void*> blocks;
    // Use up the current page of class 0, its shared lists and this thread's
    // cache of it.
    do {
        blocks.push_back(a->Allocate(8));
    } while (a->BumpPointer(0) != nullptr || a->_classFree[0].Head() != 0 || a->CachedBlocks(0) != 0);
    // The next request makes a new page of 8191 blocks, the first behind the
    // header; a batch goes to this thread's cache, the rest behind the bump
    // pointer.
    void* first = a->Allocate(8);
    EXPECT_EQ(Offset(first), 8u);
    EXPECT_EQ(a->CachedBlocks(0), a->BatchSize(0) - 1);
    EXPECT_EQ(a->BumpPointer(0), static_cast<char*>(first) + 8 * a->BatchSize(0));
    blocks.push_back(first);
    std::vector<bool> seen(8192);
    seen[Offset(first) / 8] = true;
    for (int i = 1; i < 8191; ++i) {
        void* p = a->Allocate(8);
        ASSERT_EQ(Page(p), Page(first));
        ASSERT_FALSE(seen[Offset(p) / 8]) << "handed out twice: " << p;
        seen[Offset(p) / 8] = true;
        blocks.push_back(p);
    }
    EXPECT_EQ(a->BumpPointer(0), nullptr);
    EXPECT_EQ(a->CachedBlocks(0), 0u);
    void* next = a->Allocate(8);
    EXPECT_NE(Page(next), Page(first));
    blocks.push_back(next);
    for (void* p : blocks) a->Free(p);
}

// Blocks move between threads a batch at a time: a thread that frees more
// than two batches of a class gives one to the shared lists, and a flushed
// cache gives back all it holds; other threads are served from there.
TEST(Allocator, ThreadCachesGiveBlocksBack) {
    SIZE_CLASS_ALLOCATOR* a = A();
    const uint32_t k = a->ClassOf(200);
    const uint32_t batch = a->BatchSize(k);
    EXPECT_EQ(batch, 32u);
    EXPECT_EQ(a->BatchSize(143), 2u);
    a->FlushThreadCache();
    uint64_t client = a->ClientBytes();
    std::vector<void*> mine;
    for (uint32_t i = 0; i < 3 * batch; ++i) mine.push_back(a->Allocate(200));
    EXPECT_EQ(a->ClientBytes(), client + 3 * batch * 200);
    std::set<void*> freed(mine.begin(), mine.end());
    std::thread other([&] {
        for (void* p : mine) a->Free(p);
        // More than two batches: one went to the shared list of batches.
        EXPECT_EQ(a->CachedBlocks(k), 2u * batch);
        EXPECT_NE(a->_classBatches[k].Head(), 0u);
        // A thread's end does the same (on Windows when a later thread takes
        // over the cache).
        a->FlushThreadCache();
    });
    other.join();
    EXPECT_EQ(a->ClientBytes(), client);
    // Once the current page of the class and this thread's cache of it are
    // used up, what the other thread gave back is served before a new page.
    std::vector<void*> drained;
    while (a->BumpPointer(k) != nullptr || a->CachedBlocks(k) != 0) drained.push_back(a->Allocate(200));
    uint64_t mapped = a->MappedBytes();
    void* bump = a->BumpPointer(k);
    for (uint32_t i = 0; i < 3 * batch; ++i) {
        void* p = a->Allocate(200);
        EXPECT_EQ(freed.count(p), 1u) << i;
        freed.erase(p);
    }
    EXPECT_EQ(a->BumpPointer(k), bump);
    EXPECT_EQ(a->MappedBytes(), mapped);
    EXPECT_TRUE(freed.empty());
    for (void* p : drained) a->Free(p);
    for (void* p : mine) a->Free(p);
}

// Threads that start one after another use the cache of the one that ended:
// no cache and no cached block is lost with a thread.
TEST(Allocator, CacheOfAnEndedThreadIsReused) {
    SIZE_CLASS_ALLOCATOR* a = A();
    uint64_t client = a->ClientBytes();
    std::thread([&] { a->Free(a->Allocate(40)); }).join();
    uint32_t caches = a->ThreadCaches();
    std::vector<void*> kept;
    for (int i = 0; i < 20; ++i) {
        std::thread([&] {
            for (int j = 0; j < 100; ++j) a->Free(a->Allocate(40 + j));
            kept.push_back(a->Allocate(24));
        }).join();
    }
    EXPECT_EQ(a->ThreadCaches(), caches);
    EXPECT_EQ(a->ClientBytes(), client + 20 * 24);
    for (void* p : kept) a->Free(p);
    EXPECT_EQ(a->ClientBytes(), client);
}

TEST(Allocator, ReallocateAndZeroed) {
    SIZE_CLASS_ALLOCATOR* a = A();
    char* p = static_cast<char*>(a->Allocate(64));
    for (int i = 0; i < 64; ++i) p[i] = char(i);
    char* q = static_cast<char*>(a->Reallocate(p, 16));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);  // the block always moves
    for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], char(i));
    char* r = static_cast<char*>(a->Reallocate(q, 100000));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i], char(i));
    EXPECT_EQ(a->Reallocate(r, 0), nullptr);
    void* n = a->Reallocate(nullptr, 10);
    EXPECT_EQ(a->BlockSize(n), 16u);
    a->Free(n);

    unsigned char* z = static_cast<unsigned char*>(a->AllocateZeroed(3, 5));
    EXPECT_EQ(a->BlockSize(z), 16u);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(z[i], 0);
    a->Free(z);
}

TEST(Allocator, RefusesOversizedRequests) {
    SIZE_CLASS_ALLOCATOR* a = A();
    uint64_t mapped = a->MappedBytes();
    EXPECT_EQ(a->AllocateZeroed(uint64_t(1) << 33, uint64_t(1) << 33), nullptr);  // count x size overflows
    EXPECT_EQ(a->AllocateZeroed(~uint64_t(0), 2), nullptr);
    EXPECT_EQ(a->Allocate((uint64_t(1) << 32) - 65543), nullptr);  // the run would not fit in 32 bits
    EXPECT_EQ(a->Allocate(~uint64_t(0)), nullptr);
    EXPECT_EQ(a->MappedBytes(), mapped);
}

TEST(Allocator, ReusePagesKnob) {
    SIZE_CLASS_ALLOCATOR* a = A();
    a->ReuseKnob()->AddValue("1");
    void* r = a->Allocate(100000);
    a->Free(r);
    EXPECT_EQ(a->FreePageBytes(), 131072u);
    a->UpdateMallocStatistics();
    EXPECT_EQ(StatMallocFreeList._value, 131072);
    void* other = a->Allocate(200000);  // another run size: a new run
    EXPECT_NE(other, r);
    EXPECT_EQ(a->Allocate(100000), r);  // the same run comes back
    EXPECT_EQ(a->FreePageBytes(), 0u);
    a->Free(r);
    a->Free(other);
    EXPECT_EQ(a->FreePageBytes(), 131072u + 262144u);
    a->ReuseKnob()->AddValue("0");
    a->UpdateMallocStatistics();
    EXPECT_EQ(StatMallocOverhead._value, int64_t(a->MappedBytes() - a->ClientBytes()));
}

TEST(Allocator, MultiThreadStressWithContentChecks) {
    SIZE_CLASS_ALLOCATOR* a = A();
    uint64_t client_before = a->ClientBytes();
    std::atomic<int> errors{0};
    auto worker = [&](int id) {
        std::mt19937 rng(1234 + id);
        struct LIVE {
            unsigned char* p;
            size_t n;
            unsigned char tag;
        };
        std::vector<LIVE> live;
        auto fill = [](LIVE& l) { memset(l.p, l.tag, l.n); };
        auto ok = [](const LIVE& l) {
            for (size_t i = 0; i < l.n; ++i)
                if (l.p[i] != l.tag) return false;
            return true;
        };
        for (int it = 0; it < 20000; ++it) {
            uint32_t op = rng() % 10;
            if (op < 5 || live.empty()) {
                size_t n = (rng() % 50 == 0) ? 32769 + rng() % 100000 : rng() % 2048;
                LIVE l{static_cast<unsigned char*>(a->Allocate(n)), n, static_cast<unsigned char>(rng())};
                if (l.p == nullptr) {
                    ++errors;
                    continue;
                }
                fill(l);
                live.push_back(l);
            } else if (op < 8) {
                size_t i = rng() % live.size();
                if (!ok(live[i])) ++errors;
                a->Free(live[i].p);
                live[i] = live.back();
                live.pop_back();
            } else {
                size_t i = rng() % live.size();
                if (!ok(live[i])) ++errors;
                size_t n = rng() % 4096;
                unsigned char* q = static_cast<unsigned char*>(a->Reallocate(live[i].p, n));
                size_t kept = n < live[i].n ? n : live[i].n;
                for (size_t k = 0; k < kept; ++k)
                    if (q[k] != live[i].tag) {
                        ++errors;
                        break;
                    }
                live[i].p = q;
                live[i].n = n;
                if (q == nullptr) {
                    live[i] = live.back();
                    live.pop_back();
                } else {
                    fill(live[i]);
                }
            }
            if (live.size() > 400) {
                if (!ok(live.front())) ++errors;
                a->Free(live.front().p);
                live.erase(live.begin());
            }
        }
        for (auto& l : live) {
            if (!ok(l)) ++errors;
            a->Free(l.p);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(a->ClientBytes(), client_before);
}
