// The recursive spin lock of the client library: one 64-bit word holding the
// owner's thread id (low half, 0 = free) and the recursion count (high half),
// changed only by compare-and-swap. A waiting thread spins briefly, then gives
// up its time slice between attempts; it never sleeps on a kernel object.
// Every lock of this kind shares one set of statistics.
#ifndef ZOV_BASE_COMPLEXLOCK_H
#define ZOV_BASE_COMPLEXLOCK_H

#include <cstdint>

#include "atomic.h"
#include "base_types.h"
#include "message.h"
#include "os_services.h"
#include "stat.h"

namespace LEVEL_BASE {

const THREADID InvalidThread = 0;

// The statistics shared by every complex lock. "attempts" is the sum of one
// part per lock, counted by the lock's holder (see LockUnlessRecursive).
extern STAT_SHARES ComplexLockAttemptShares;
extern STAT_COUNTER StatComplexLockAttempts;   // "attempts"
extern STAT_COUNTER StatComplexLockSpinsTotal; // "spins_total"
extern STAT_COUNTER StatComplexLockSpinsMax;   // "spins_max"
extern STAT_NORM StatComplexLockWait;          // "complexlock_wait" (ticks)
extern BACKOFF_STATS ComplexLockBackoff;       // "zov"/"complexlock"

// A waiter: notified when the lock is released, then given up. No operation
// of the library queues one; the list stays empty.
class COMPLEX_LOCK_WAITER {
  public:
    virtual void Notify() = 0;
    virtual void Release() = 0;

  protected:
    ~COMPLEX_LOCK_WAITER() {}
};

template <typename T, int A, int B>
class COMPLEX_LOCK {
  public:
    union WORD {
        uint64_t _word;
        struct {
            uint32_t _owner;
            uint32_t _count;
        } _fields;
    };

    COMPLEX_LOCK() {
        ComplexLockAttemptShares.Link(&_attempts);
        Reset();
    }
    COMPLEX_LOCK(const COMPLEX_LOCK&) = delete;
    COMPLEX_LOCK& operator=(const COMPLEX_LOCK&) = delete;
    ~COMPLEX_LOCK() {
        ComplexLockAttemptShares.Unlink(&_attempts);
        while (NODE* n = PopNode(_waiters)) {
            PushNode(_freeNodes, n);
            if (n->waiter != nullptr) n->waiter->Release();
        }
    }

    // TRUE when this call took the free lock (count 1); FALSE when tid owns
    // it already (nothing changed: the caller adds 1 to the count).
    // Every call ends with tid holding the lock, so the call is counted in
    // "attempts" by then, in this lock's own part, without a locked
    // instruction: only the holder writes the part, and the release and the
    // next acquisition order one holder's count before the next one's.
    BOOL LockUnlessRecursive(T tid) {
        ASSERTX(tid != InvalidThread);
        WORD w;
        w._word = LoadU64(&_lock._word);
        if (w._fields._owner == tid) {
            _attempts.Bump();
            return FALSE;
        }
        if (w._word == 0 && CasU64(&_lock._word, 0, Make(tid, 1))) {
            _attempts.Bump();
            return TRUE;
        }
        BOOL taken = LockContended(tid);
        _attempts.Bump();
        return taken;
    }
    void Lock(T tid) {
        if (!LockUnlessRecursive(tid)) AddToCount(1);
    }

    BOOL Try(T tid) {
        ASSERTX(tid != InvalidThread);
        WORD w;
        w._word = LoadU64(&_lock._word);
        if (w._fields._owner == tid) {
            AddToCount(1);
            return TRUE;
        }
        return CasU64(&_lock._word, 0, Make(tid, 1)) ? TRUE : FALSE;
    }

    // Adds n to the count modulo 2^32 (0xFFFFFFFF takes 1 away).
    void AddToCount(uint32_t n) {
        LIST_BACKOFF b;
        for (;;) {
            b.Wait();
            WORD w;
            w._word = LoadU64(&_lock._word);
            WORD v = w;
            v._fields._count = w._fields._count + n;
            if (CasU64(&_lock._word, w._word, v._word)) break;
        }
        b.Record(&ComplexLockBackoff);
    }

    // The last level is released with a plain store.
    void Unlock() { Release(); }

    // Back to the constructed state, with plain stores.
    void Reset() {
        _lock._word = 0;
        _node.next = nullptr;
        _node.waiter = nullptr;
        _waiters.head = 0;
        _waiters.nodes = &_node;
        _waiters.unused = 0;
        _freeNodes.head = 1;
        _freeNodes.nodes = &_node;
        _freeNodes.unused = 0;
    }

    T Owner() const { return T(const_cast<WORD&>(_lock)._fields._owner); }
    uint32_t Count() const { return const_cast<WORD&>(_lock)._fields._count; }
    uint64_t Word() const { return LoadU64(&_lock._word); }

  private:
    struct NODE {
        NODE* next;
        COMPLEX_LOCK_WAITER* waiter;
    };
    // Tagged head: bit 0 = position of the top node + 1 (one node), bits 1-32
    // a modification counter.
    struct LIST {
        volatile uint64_t head;
        NODE* nodes;
        uint64_t unused;
    };

    void Release() {
        WORD val;
        val._word = LoadU64(&_lock._word);
        ASSERTX(val._fields._count != 0);
        if (val._fields._count >= 2) {
            AddToCount(0xFFFFFFFFu);
            return;
        }
        // No waiter queued (the usual case): the release alone, inline.
        if (LoadU64(&_waiters.head) == 0) {
            FreeWord();
            if (LoadU64(&_waiters.head) == 0 || !Try(val._fields._owner)) return;
        }
        ReleaseWithWaiters(val._fields._owner);
    }

    void FreeWord() { StoreReleaseU64(&_lock._word, 0); }

    // The last level held by owner with waiters queued: notifies them,
    // releases, and takes the lock back to notify again while a waiter came
    // meanwhile.
    __attribute__((noinline)) void ReleaseWithWaiters(T owner) {
        for (;;) {
            NotifyWaiters();
            FreeWord();
            if (LoadU64(&_waiters.head) == 0 || !Try(owner)) return;
        }
    }

    // A contended acquisition spins for SpinChecks x SpinStep pause steps
    // before it starts to give up its time slice (most holds of the lock are
    // shorter than a trip through the scheduler), and looks at the word
    // every SpinStep steps of it: a lock set free is taken within a few
    // steps, not left free while every waiter sits out a long round.
    static const uint32_t SpinChecks = 128;
    static const uint32_t SpinStep = 4;

    // The lock was held by another thread (or the exchange lost a race):
    // spin briefly, then yield between attempts. "spins_total"/"spins_max"
    // count the yields; "complexlock_wait" the whole wait.
    BOOL LockContended(T tid) {
        const bool timed = KnobStatistic.Value();
        uint64_t t0 = timed ? ReadTsc() : 0;
        bool acquired = false, done = false;
        WORD w;
        for (uint32_t check = 0; check < SpinChecks && !done; ++check) {
            SpinDelay(SpinStep);
            w._word = LoadU64(&_lock._word);
            if (w._fields._owner == tid) {
                done = true;
            } else if (w._word == 0 && CasU64(&_lock._word, 0, Make(tid, 1))) {
                done = acquired = true;
            }
        }
        uint64_t spins = 0;
        while (!done) {
            ++spins;
            YieldThread();
            w._word = LoadU64(&_lock._word);
            if (w._fields._owner == tid) break;
            if (CasU64(&_lock._word, 0, Make(tid, 1))) acquired = true, done = true;
        }
        if (timed) AtomicAddU64(reinterpret_cast<volatile uint64_t*>(&StatComplexLockWait._value), ReadTsc() - t0);
        if (spins != 0) {
            FetchAddU64(&StatComplexLockSpinsTotal._value, spins);
            StatMax(StatComplexLockSpinsMax, spins);
        }
        return acquired ? TRUE : FALSE;
    }

    static uint64_t Make(T tid, uint32_t count) { return uint64_t(uint32_t(tid)) | (uint64_t(count) << 32); }
    static uint64_t NextHead(uint64_t h, uint64_t top_bit) {
        uint64_t counter = ((h & ~uint64_t(1)) + 2) & 0x1FFFFFFFEull;
        return counter | (top_bit & 1);
    }

    NODE* PopNode(LIST& list) {
        LIST_BACKOFF b;
        for (;;) {
            b.Wait();
            uint64_t h = LoadU64(&list.head);
            if ((h & 1) == 0) return nullptr;
            NODE* top = list.nodes + ((h & 1) - 1);
            uint64_t bit = top->next != nullptr ? uint64_t(top->next - list.nodes) + 1 : 0;
            if (CasU64(&list.head, h, NextHead(h, bit))) return top;
        }
    }

    void PushNode(LIST& list, NODE* x) {
        LIST_BACKOFF b;
        for (;;) {
            b.Wait();
            uint64_t h = LoadU64(&list.head);
            x->next = (h & 1) ? list.nodes + ((h & 1) - 1) : nullptr;
            if (CasU64(&list.head, h, NextHead(h, uint64_t(x - list.nodes) + 1))) return;
        }
    }

    void NotifyWaiters() {
        if (LoadU64(&_waiters.head) == 0) return;
        while (NODE* n = PopNode(_waiters)) {
            PushNode(_freeNodes, n);
            if (n->waiter != nullptr) {
                n->waiter->Notify();
                n->waiter->Release();
            }
        }
    }

    WORD _lock;
    STAT_SHARE _attempts;  // this lock's part of "attempts"
    NODE _node;
    LIST _waiters;
    LIST _freeNodes;
};

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_COMPLEXLOCK_H
