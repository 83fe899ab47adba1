// The statistics of the big arrays ("stripe", "alloc", "free"), kept where
// the pools are built so that they are constructed in the pools' order.
#ifndef ZOV_INCLUDE_CORE_STATS_H
#define ZOV_INCLUDE_CORE_STATS_H

#include <cstdint>

namespace CORE_STATS {
void ArrayStripe(int64_t delta);
void ArrayAlloc();
void ArrayFree();
}  // namespace CORE_STATS

#endif
