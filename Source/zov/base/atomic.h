// Atomic primitives and the back-off schedules of every compare-and-swap loop
// of the library. Each primitive is one locked instruction (a full barrier).
#ifndef ZOV_BASE_ATOMIC_H
#define ZOV_BASE_ATOMIC_H

#include <cstdint>

namespace LEVEL_BASE {

class BACKOFF_STATS;

// Compare-and-swap: 1 when *addr equalled *expected and was replaced by
// *newval, else 0. A failure does not write the value found into *expected.
int64_t AtomicCompareAndSwap8(volatile void* addr, const void* expected, const void* newval);
int64_t AtomicCompareAndSwap16(volatile void* addr, const void* expected, const void* newval);
int64_t AtomicCompareAndSwap32(volatile void* addr, const void* expected, const void* newval);
int64_t AtomicCompareAndSwap64(volatile void* addr, const void* expected, const void* newval);

// Exchange: stores *newval and writes the old value through *oldval.
void AtomicSwap8(volatile void* addr, void* oldval, const void* newval);
void AtomicSwap16(volatile void* addr, void* oldval, const void* newval);
void AtomicSwap32(volatile void* addr, void* oldval, const void* newval);
void AtomicSwap64(volatile void* addr, void* oldval, const void* newval);

// Executes the processor's pause instruction n times.
void SpinDelay(uint64_t n);

// Typed shorthands over the primitives above: the same single locked
// instruction, written inline so that the hot paths make no call for it.
inline bool CasU32(volatile uint32_t* addr, uint32_t expected, uint32_t newval) {
    return __atomic_compare_exchange_n(addr, &expected, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
inline bool CasU64(volatile uint64_t* addr, uint64_t expected, uint64_t newval) {
    return __atomic_compare_exchange_n(addr, &expected, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
// One locked add (a full barrier); for counters that need no retry loop.
inline void FetchAddU64(volatile uint64_t* addr, uint64_t n) { __atomic_fetch_add(addr, n, __ATOMIC_SEQ_CST); }
inline uint64_t LoadU64(const volatile uint64_t* addr) { return __atomic_load_n(addr, __ATOMIC_ACQUIRE); }
inline uint32_t LoadU32(const volatile uint32_t* addr) { return __atomic_load_n(addr, __ATOMIC_ACQUIRE); }
inline void StoreReleaseU64(volatile uint64_t* addr, uint64_t v) { __atomic_store_n(addr, v, __ATOMIC_RELEASE); }
inline void StoreReleaseU32(volatile uint32_t* addr, uint32_t v) { __atomic_store_n(addr, v, __ATOMIC_RELEASE); }

// The per-thread jitter J: the address of a variable on the calling thread's
// own stack shifted right by 4 bits.
uint64_t BackoffJitter();

// The largest exponent of a back-off wait: a loop that keeps failing waits at
// most 2^11 - 1 pause steps between attempts instead of growing without end.
const uint32_t BackoffMaxShift = 10;

// Number of pause steps of a wait with wait count w (w >= 1):
// 2^s + (J mod 2^s) with s = min(w, BackoffMaxShift).
uint64_t BackoffSteps(uint32_t w, uint64_t jitter);

// The wait count of one compare-and-swap loop: each wait with count w >= 1
// spins BackoffSteps(w) pause steps, then the count grows by one. The two
// schedules differ only in where the loop waits:
// - list back-off: Wait() before every attempt, the first included (attempt 0
//   at once, attempt k after BackoffSteps(k)); Record(stats) then adds the
//   failed attempts to the pair when there were any;
// - counter back-off: Failed() after each failed attempt (attempts 0 and 1 at
//   once, attempt k >= 2 after BackoffSteps(k-1)).
class BACKOFF {
  public:
    BACKOFF() : _w(0), _jitter(0) {}
    void Wait() {
        if (_w != 0) {
            if (_w == 1) _jitter = BackoffJitter();
            SpinDelay(BackoffSteps(_w, _jitter));
        }
        ++_w;
    }
    void Failed() { Wait(); }
    uint32_t Attempts() const { return _w; }
    uint32_t Failures() const { return _w; }
    void Record(BACKOFF_STATS* stats) const;

  private:
    uint32_t _w;
    uint64_t _jitter;
};
typedef BACKOFF LIST_BACKOFF;
typedef BACKOFF COUNTER_BACKOFF;

// Atomic additions on shared counters with counter back-off.
void AtomicAddU64(volatile uint64_t* addr, uint64_t n);
void AtomicSubU64(volatile uint64_t* addr, uint64_t n);

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_ATOMIC_H
