// The processor's time-stamp counter.
#include "cpuinfo.h"

#include <x86intrin.h>

void readTimeStampCounter(uint64_t* out) { *out = __rdtsc(); }
