// The processor's time-stamp counter.
#ifndef HNX_CPUINFO_H
#define HNX_CPUINFO_H

#include <cstdint>

void readTimeStampCounter(uint64_t* out);

#endif
