// Atomics and back-off, the lock-free LIFO list (with an ABA stress) and the
// complex lock (mutual exclusion and recursion counts under contention).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "atomic.h"
#include "complexlock.h"
#include "lifo_ptr.h"
#include "util.h"

using namespace LEVEL_BASE;

// CAS returns 1 and stores nv only when v equals expected; otherwise it returns 0 and changes
// nothing. AtomicSwap32 returns the previous value through old.
TEST(Atomic, CompareAndSwapAndBackoff) {
    volatile uint64_t v = 5;
    uint64_t expected = 4, nv = 9;
    EXPECT_EQ(AtomicCompareAndSwap64(&v, &expected, &nv), 0);
    EXPECT_EQ(v, 5u);
    EXPECT_EQ(expected, 4u);  // a failure does not write back what it found
    expected = 5;
    EXPECT_EQ(AtomicCompareAndSwap64(&v, &expected, &nv), 1);
    EXPECT_EQ(v, 9u);
    volatile uint32_t w = 1;
    uint32_t old = 0, n32 = 7;
    AtomicSwap32(&w, &old, &n32);
    EXPECT_EQ(old, 1u);
    EXPECT_EQ(w, 7u);
    volatile uint8_t b = 3;
    uint8_t e8 = 3, n8 = 4;
    EXPECT_EQ(AtomicCompareAndSwap8(&b, &e8, &n8), 1);
    SpinDelay(0);
    // For every j tried, BackoffSteps(w, j) lies in [2^w, 2^(w+1)): 2 to 3 for w = 1 and 4 to 7
    // for w = 2.
    for (uint64_t j : {0ull, 1ull, 0xFFFFull}) {
        EXPECT_GE(BackoffSteps(1, j), 2u);
        EXPECT_LE(BackoffSteps(1, j), 3u);
        EXPECT_GE(BackoffSteps(2, j), 4u);
        EXPECT_LE(BackoffSteps(2, j), 7u);
    }
    // A loop that keeps failing waits a bounded time between attempts, not
    // 2^31 pause steps.
    for (uint32_t w : {BackoffMaxShift, BackoffMaxShift + 1, 31u, 32u, 40u, 0xFFFFFFFFu}) {
        // Every shift from BackoffMaxShift up to 0xFFFFFFFF gives the range of BackoffMaxShift
        // itself. j = 0 stays at the low end and all-ones j stays below the top.
        EXPECT_GE(BackoffSteps(w, 0), uint64_t(1) << BackoffMaxShift) << w;
        EXPECT_LT(BackoffSteps(w, ~0ull), uint64_t(2) << BackoffMaxShift) << w;
    }
}

namespace {
// link holds the next node's address as an integer, as the chain test sets it. owner records which
// worker holds the node at the moment.
struct alignas(8) NODE {
    uint64_t link;
    std::atomic<int> owner;
    uint32_t size_slot;
};
}  // namespace

TEST(Lifo, PushPopOrderAndEmpty) {
    static LifoPtr<3> list;
    // The bitmap is recorded after Init and must be the same after popping an empty list and after
    // emptying a filled one.
    list.Init(nullptr, nullptr);
    uint32_t bitmap = list.Bitmap();
    EXPECT_EQ(bitmap, 0xFFFFFF80u);
    EXPECT_EQ(list.Pop(), nullptr);
    EXPECT_EQ(list.Bitmap(), bitmap);
    NODE a, b, c;
    list.Push(&a);
    list.Push(&b);
    list.Push(&c);
    EXPECT_EQ(list.Pop(), &c);
    EXPECT_EQ(list.Pop(), &b);
    EXPECT_EQ(list.Pop(), &a);
    EXPECT_EQ(list.Pop(), nullptr);
    EXPECT_EQ(list.Bitmap(), bitmap);

    // A chain x -> y -> z pushed in one step.
    NODE x, y, z, old;
    list.Push(&old);
    x.link = reinterpret_cast<uint64_t>(&y);
    y.link = reinterpret_cast<uint64_t>(&z);
    z.link = 0;
    // PushList puts a ready chain in front, writing the old head into the last node's link. Pops
    // then give x, y, z and then old.
    list.PushList(&x, &z);
    EXPECT_EQ(z.link, reinterpret_cast<uint64_t>(&old));
    EXPECT_EQ(list.Pop(), &x);
    EXPECT_EQ(list.Pop(), &y);
    EXPECT_EQ(list.Pop(), &z);
    EXPECT_EQ(list.Pop(), &old);
}

TEST(Lifo, TakeWithSize) {
    static LifoPtr<6> pages;
    static volatile uint64_t bytes = 0;
    // The third argument is a byte counter: PushWithSize adds to it and TakeWithSize subtracts.
    // TakeWithSize returns the first node from the top with the asked size, so r2 before r3. A
    // size that no node has gives null and leaves the counter as it was.
    pages.Init(nullptr, nullptr, &bytes);
    struct alignas(64) RUN {
        uint64_t words[8];
    };
    static RUN r1, r2, r3;
    pages.PushWithSize(&r3, 131072);  // pushed first: last in the list
    pages.PushWithSize(&r2, 131072);
    pages.PushWithSize(&r1, 65536);
    EXPECT_EQ(bytes, 65536u + 2 * 131072u);
    EXPECT_EQ(pages.TakeWithSize(131072), &r2);
    EXPECT_EQ(bytes, 65536u + 131072u);
    EXPECT_EQ(pages.TakeWithSize(4096), nullptr);
    EXPECT_EQ(pages.TakeWithSize(65536), &r1);
    EXPECT_EQ(pages.TakeWithSize(131072), &r3);
    EXPECT_EQ(pages.TakeWithSize(131072), nullptr);
    EXPECT_EQ(bytes, 0u);
}

// Nine threads each hold up to 3 nodes, 27 at most against 16 nodes, so pops sometimes find the
// list empty and stop early. Taking owner by CAS from 0 counts an error whenever two threads hold
// one node at once. After the join, the bitmap must be back to its initial value and exactly 16
// nodes must remain.
TEST(Lifo, AbaStressWithMoreThreadsThanTags) {
    static LifoPtr<3> list;
    static BACKOFF_STATS bitmap_stats("zov", "TestLifoBitmap"), head_stats("zov", "TestLifoHead");
    list.Init(&bitmap_stats, &head_stats);
    const int kNodes = 16;
    static NODE nodes[kNodes];
    for (auto& n : nodes) {
        n.owner = 0;
        list.Push(&n);
    }
    std::atomic<int> errors{0};
    auto worker = [&](int id) {
        for (int i = 0; i < 30000; ++i) {
            NODE* held[3];
            int count = 0;
            for (int k = 0; k < 1 + (i + id) % 3; ++k) {
                NODE* n = static_cast<NODE*>(list.Pop());
                if (n == nullptr) break;
                int expected = 0;
                if (!n->owner.compare_exchange_strong(expected, id + 1)) ++errors;  // handed out twice
                held[count++] = n;
            }
            while (count > 0) {
                NODE* n = held[--count];
                n->owner = 0;
                list.Push(n);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 9; ++t) threads.emplace_back(worker, t);
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(list.Bitmap(), 0xFFFFFF80u);
    int count = 0;
    while (list.Pop() != nullptr) ++count;
    EXPECT_EQ(count, kNodes);
}

TEST(ComplexLock, RecursionAndTry) {
    static COMPLEX_LOCK<unsigned int, 1, 0> lock;
    lock.Reset();
    uint64_t attempts = StatComplexLockAttempts.Value();
    uint64_t spins = StatComplexLockSpinsTotal._value;
    // On a free lock LockUnlessRecursive takes it and counts one attempt with no spin. Called
    // again by the owner, it returns false and leaves the word unchanged.
    EXPECT_TRUE(lock.LockUnlessRecursive(7));
    EXPECT_EQ(StatComplexLockAttempts.Value(), attempts + 1);
    EXPECT_EQ(StatComplexLockSpinsTotal._value, spins);
    uint64_t word = lock.Word();
    EXPECT_FALSE(lock.LockUnlessRecursive(7));
    EXPECT_EQ(lock.Word(), word);
    // Lock by the owner raises the count to 2 and Try by the owner to 3, while Try by another
    // owner fails. AddToCount(0xFFFFFFFF) wraps in 32 bits, taking 3 to 2.
    lock.Lock(7);
    EXPECT_EQ(lock.Count(), 2u);
    EXPECT_EQ(lock.Owner(), 7u);
    EXPECT_TRUE(lock.Try(7));
    EXPECT_EQ(lock.Count(), 3u);
    EXPECT_FALSE(lock.Try(8));
    lock.AddToCount(0xFFFFFFFFu);
    EXPECT_EQ(lock.Count(), 2u);
    lock.Unlock();
    EXPECT_EQ(lock.Count(), 1u);
    EXPECT_EQ(lock.Owner(), 7u);
    lock.Unlock();
    EXPECT_EQ(lock.Word(), 0u);
    // Reset drops a held lock, so a new owner can take it at once.
    lock.Lock(9);
    lock.Reset();
    EXPECT_TRUE(lock.LockUnlessRecursive(10));
    lock.Unlock();
}

TEST(ComplexLock, MutualExclusionUnderContention) {
    static COMPLEX_LOCK<unsigned int, 1, 0> lock;
    lock.Reset();
    uint64_t counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> errors{0};
    uint64_t spins_before = StatComplexLockSpinsTotal._value;
    uint64_t attempts_before = StatComplexLockAttempts.Value();
    const int kThreads = 4, kIterations = 20000;
    // Each thread takes the lock 1 to 3 times in turn. inside catches a second thread entering,
    // and the unguarded counter must reach 4 × 20000 = 80000 only if entries never overlap.
    auto worker = [&](unsigned int tid) {
        for (int i = 0; i < kIterations; ++i) {
            int depth = 1 + i % 3;
            for (int d = 0; d < depth; ++d) lock.Lock(tid);
            if (inside.fetch_add(1) != 0) ++errors;
            if (lock.Owner() != tid || lock.Count() != uint32_t(depth)) ++errors;
            ++counter;
            inside.fetch_sub(1);
            for (int d = 0; d < depth; ++d) lock.Unlock();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, 100 + t);
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(counter, uint64_t(kThreads) * kIterations);
    EXPECT_EQ(lock.Word(), 0u);
    EXPECT_GE(StatComplexLockSpinsTotal._value, spins_before);
    // Every Lock is one call of LockUnlessRecursive, contended or recursive:
    // depths 1, 2, 3 in turn make 2 calls per iteration on average.
    uint64_t calls = 0;
    // 20000 iterations are 6666 full cycles of 1 + 2 + 3 plus the two last depths 1 and 2, so
    // 39999 calls per thread and 159996 in all.
    for (int i = 0; i < kIterations; ++i) calls += 1 + i % 3;
    EXPECT_EQ(StatComplexLockAttempts.Value() - attempts_before, calls * kThreads);
}

// A lock's count of attempts stays in the statistic after the lock is gone,
// and the rendered table shows the summed value.
TEST(ComplexLock, AttemptsOfALockOutliveIt) {
    // The lock is scoped so that the count can be read after it is destroyed. ValueString puts "n:
    // " before the value, formatted with width 12.
    uint64_t before = StatComplexLockAttempts.Value();
    {
        COMPLEX_LOCK<unsigned int, 1, 0> lock;
        for (int i = 0; i < 5; ++i) {
            lock.Lock(3);
            lock.Unlock();
        }
        EXPECT_EQ(StatComplexLockAttempts.Value(), before + 5);
    }
    EXPECT_EQ(StatComplexLockAttempts.Value(), before + 5);
    EXPECT_EQ(StatComplexLockAttempts.ValueString(), "n:  " + StringFromDouble(double(before + 5), 0, 12));
    // More locks than the statistic keeps parts for: every call still counts.
    {
        std::vector<std::unique_ptr<COMPLEX_LOCK<unsigned int, 1, 0>>> many;
        // Each lock makes two Lock calls, so the count grows by 2 per lock even past
        // STAT_SHARES::Slots locks.
        for (uint32_t i = 0; i < STAT_SHARES::Slots + 6; ++i) many.emplace_back(new COMPLEX_LOCK<unsigned int, 1, 0>());
        for (auto& l : many) {
            l->Lock(4);
            l->Lock(4);
            l->Unlock();
            l->Unlock();
        }
        EXPECT_EQ(StatComplexLockAttempts.Value(), before + 5 + 2 * many.size());
    }
    EXPECT_EQ(StatComplexLockAttempts.Value(), before + 5 + 2 * (STAT_SHARES::Slots + 6));
}

TEST(ComplexLock, ContendedAcquisitionYieldsAndCounts) {
    static COMPLEX_LOCK<unsigned int, 1, 0> lock;
    lock.Reset();
    uint64_t spins_before = StatComplexLockSpinsTotal._value;
    std::atomic<bool> waiting{false};
    // Thread 1 holds the lock, and the other thread sets waiting just before its Lock(2). The 50
    // ms sleep lets it reach the contended Lock, so the spin totals rise by at least 1.
    lock.Lock(1);
    std::thread other([&] {
        waiting = true;
        lock.Lock(2);
        lock.Unlock();
    });
    while (!waiting) std::this_thread::yield();
    SleepMilliseconds(50);
    lock.Unlock();
    other.join();
    uint64_t spins = StatComplexLockSpinsTotal._value - spins_before;
    EXPECT_GE(spins, 1u);
    EXPECT_GE(StatComplexLockSpinsMax._value, 1u);
    EXPECT_EQ(lock.Word(), 0u);
}
