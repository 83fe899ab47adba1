// The client lock: one complex lock keyed by the VM's thread id. Beside it
// the system thread that holds it, so that the exit road can tell an owner
// that the process's end has killed from one that is still working.
#include <windows.h>

#include "client_base.h"
#include "complexlock.h"
#include "thread_block.h"

namespace LEVEL_ZOVCLIENT {

namespace {
LEVEL_BASE::COMPLEX_LOCK<unsigned int, 1, 0> g_clientLock;

// The system id of the thread holding the lock; 0 while it is free or while
// an owner is between taking the lock and noting itself here.
volatile DWORD g_ownerSystemThread = 0;

// This thread's system id, read from its thread block instead of through a
// call into kernel32: the lock notes it on every first-level take.
inline DWORD OwnSystemThreadId() { return static_cast<DWORD>(LEVEL_BASE::TebRead64(LEVEL_BASE::TEB_THREAD_ID)); }

bool SystemThreadAlive(DWORD id) {
    HANDLE h = OpenThread(SYNCHRONIZE, FALSE, id);
    if (h == nullptr) return false;
    bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive;
}
}  // namespace

namespace {

// Work queued by threads that could not wait for the lock, and who does it.
volatile long *g_queuePending = nullptr;
bool (*g_queueDrain)() = nullptr;

// A plain read: the release before it is fenced, and a thread that counts
// work does so with a locked operation.
bool QueueNonEmpty() {
    volatile long *pending = g_queuePending;
    return pending != nullptr && *pending != 0;
}

// From depth 1 to free: a plain store. The read of the queue's count that
// follows it may be done before other processors see the store, so a thread
// that queues work just then can find the lock still held and this thread
// the count still 0; the queuing thread covers that window itself (see
// TryDrainClientLockQueue).
void ReleaseLast() {
    g_ownerSystemThread = 0;
    g_clientLock.Unlock();
}

// With the lock held at depth 1: drains while work is queued and the drain
// does it.
void DrainHeld() {
    while (QueueNonEmpty() && g_queueDrain != nullptr && g_queueDrain()) {
    }
}

// The lock was just released by this thread: while work is queued, takes it
// again without waiting and does the work. A busy lock has an owner that
// drains when it releases it.
void DrainAfterRelease(uint32_t tid) {
    while (QueueNonEmpty()) {
        if (!g_clientLock.Try(tid)) return;
        g_ownerSystemThread = OwnSystemThreadId();
        bool done = g_queueDrain != nullptr && g_queueDrain();
        ReleaseLast();
        if (!done) return;
    }
}

}  // namespace

void SetClientLockQueue(volatile long *pending, bool (*drain)()) {
    g_queueDrain = drain;
    g_queuePending = pending;
}

namespace {
// Pause steps a queuing thread watches a busy lock word: far longer than a
// store takes to reach the other processors, far shorter than any hold of
// the lock worth waiting for (the queuing thread may hold the loader lock).
const int kQueueWatchSteps = 1024;
}  // namespace

bool TryDrainClientLockQueue(uint32_t tid) {
    // The count was raised with a locked operation before this point. An
    // owner whose release store is not yet seen here may have read the
    // count before that: while the lock word stays as it is, the release
    // may still be on its way, so watch it for a moment. Any change means
    // either a free lock or an acquisition made after the count was raised,
    // whose release reads the raised count and drains.
    bool taken = g_clientLock.Try(tid);
    if (!taken) {
        uint64_t seen = g_clientLock.Word();
        for (int i = 0; i < kQueueWatchSteps && g_clientLock.Word() == seen; ++i) LEVEL_BASE::SpinDelay(1);
        taken = g_clientLock.Word() != seen && g_clientLock.Try(tid);
    }
    if (!taken) return false;
    if (g_clientLock.Count() == 1) g_ownerSystemThread = OwnSystemThreadId();
    UnlockClientLock();
    return true;
}

void LockClientLock(uint32_t tid) {
    if (g_clientLock.LockUnlessRecursive(tid))
        g_ownerSystemThread = OwnSystemThreadId();
    else
        g_clientLock.AddToCount(1);
}

void UnlockClientLock() {
    if (g_clientLock.Count() != 1) {
        g_clientLock.Unlock();
        return;
    }
    uint32_t tid = g_clientLock.Owner();
    ReleaseLast();
    if (QueueNonEmpty()) DrainAfterRelease(tid);
}

LOCK_BOUNDED_RESULT LockClientLockBounded(uint32_t tid, uint32_t timeoutMs) {
    ULONGLONG start = GetTickCount64();
    for (;;) {
        if (g_clientLock.Try(tid)) {
            if (g_clientLock.Count() == 1) {
                g_ownerSystemThread = OwnSystemThreadId();
                DrainHeld();
            }
            return LOCK_BOUNDED_TAKEN;
        }
        DWORD owner = g_ownerSystemThread;
        if (owner != 0 && owner != GetCurrentThreadId() && !SystemThreadAlive(owner) &&
            g_ownerSystemThread == owner) {
            // The owner ended without releasing the lock: it is ours now.
            g_clientLock.Reset();
            if (g_clientLock.Try(tid)) {
                g_ownerSystemThread = OwnSystemThreadId();
                DrainHeld();
                return LOCK_BOUNDED_TAKEN_OVER;
            }
        }
        if (GetTickCount64() - start >= timeoutMs) return LOCK_BOUNDED_TIMED_OUT;
        Sleep(1);
    }
}

uint32_t ClientLockOwnerOf() { return g_clientLock.Owner(); }
uint32_t ClientLockCountOf() { return g_clientLock.Count(); }
void ResetClientLockOf() {
    g_ownerSystemThread = 0;
    g_clientLock.Reset();
}

}  // namespace LEVEL_ZOVCLIENT
