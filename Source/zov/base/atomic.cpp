/*
 * Implements the out-of-line atomics as width-templated wrappers over the GCC __atomic builtins,
 * along with the back-off arithmetic and the counter add loop. The exported 8/16/32/64 functions
 * only choose the width that the void pointers are read at. AtomicAddU64 loops over LoadU64 and
 * CasU64 and waits on a COUNTER_BACKOFF after each lost exchange.
 */
#include "atomic.h"

#include "stat.h"

namespace LEVEL_BASE {

namespace {
template <typename T>
int64_t Cas(volatile void* addr, const void* expected, const void* newval) {
    // The local copy takes the value found on a failed exchange, so the caller's *expected stays
    // unchanged.
    T exp = *static_cast<const T*>(expected);
    T nv = *static_cast<const T*>(newval);
    return __atomic_compare_exchange_n(static_cast<volatile T*>(addr), &exp, nv, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST)
               ? 1
               : 0;
}
template <typename T>
void Swap(volatile void* addr, void* oldval, const void* newval) {
    *static_cast<T*>(oldval) =
        __atomic_exchange_n(static_cast<volatile T*>(addr), *static_cast<const T*>(newval), __ATOMIC_SEQ_CST);
}
}  // namespace

int64_t AtomicCompareAndSwap8(volatile void* a, const void* e, const void* n) { return Cas<uint8_t>(a, e, n); }
int64_t AtomicCompareAndSwap16(volatile void* a, const void* e, const void* n) { return Cas<uint16_t>(a, e, n); }
int64_t AtomicCompareAndSwap32(volatile void* a, const void* e, const void* n) { return Cas<uint32_t>(a, e, n); }
int64_t AtomicCompareAndSwap64(volatile void* a, const void* e, const void* n) { return Cas<uint64_t>(a, e, n); }
void AtomicSwap8(volatile void* a, void* o, const void* n) { Swap<uint8_t>(a, o, n); }
void AtomicSwap16(volatile void* a, void* o, const void* n) { Swap<uint16_t>(a, o, n); }
void AtomicSwap32(volatile void* a, void* o, const void* n) { Swap<uint32_t>(a, o, n); }
void AtomicSwap64(volatile void* a, void* o, const void* n) { Swap<uint64_t>(a, o, n); }

void SpinDelay(uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) __builtin_ia32_pause();
}

uint64_t BackoffJitter() {
    volatile char here = 0;
    // Each thread has its own stack, so the address and therefore the jitter differ from thread to
    // thread.
    return reinterpret_cast<uint64_t>(&here) >> 4;
}

uint64_t BackoffSteps(uint32_t w, uint64_t jitter) {
    uint32_t s = w < BackoffMaxShift ? w : BackoffMaxShift;
    uint32_t pow = uint32_t(1) << s;
    // Example: w = 3, J = 13 gives s = 3, pow = 8 and 8 + (13 & 7) = 13 steps; from w = 10 on, the
    // wait is at most 1024 + 1023.
    return uint64_t(pow) + (jitter & (uint64_t(pow) - 1));
}

void BACKOFF::Record(BACKOFF_STATS* stats) const {
    // With list back-off _w counts Wait calls, one per attempt, so _w - 1 attempts failed; a
    // first-try success (_w = 1) records nothing.
    if (stats != nullptr && _w > 1) stats->Add(_w - 1);
}

void AtomicAddU64(volatile uint64_t* addr, uint64_t n) {
    COUNTER_BACKOFF b;
    for (;;) {
        uint64_t v = LoadU64(addr);
        if (CasU64(addr, v, v + n)) return;
        b.Failed();
    }
}

// Unsigned wrap: adding 2^64 - n subtracts n modulo 2^64, so n = 5 adds 0xFFFFFFFFFFFFFFFB.
void AtomicSubU64(volatile uint64_t* addr, uint64_t n) { AtomicAddU64(addr, uint64_t(0) - n); }

}  // namespace LEVEL_BASE
