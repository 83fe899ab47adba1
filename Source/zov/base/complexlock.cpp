#include "complexlock.h"

namespace LEVEL_BASE {

// Constant-initialized: locks built before the statistic link into it safely.
STAT_SHARES ComplexLockAttemptShares = {};
STAT_COUNTER StatComplexLockAttempts("zov", "complexlock", "attempts", "", &ComplexLockAttemptShares);
STAT_COUNTER StatComplexLockSpinsTotal("zov", "complexlock", "spins_total", "");
STAT_COUNTER StatComplexLockSpinsMax("zov", "complexlock", "spins_max", "");
STAT_NORM StatComplexLockWait("zov", "time", "complexlock_wait", "", &StatTotalTime);
BACKOFF_STATS ComplexLockBackoff("zov", "complexlock");

template class COMPLEX_LOCK<unsigned int, 1, 0>;

}  // namespace LEVEL_BASE
