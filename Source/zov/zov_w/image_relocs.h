// The relocation walk of the probe check, on its own so that tests can hand
// it a directory of their making.
#pragma once

#include <cstdint>

#include "zov_image.h"

namespace LEVEL_ZOVCLIENT {

// Whether a base relocation of the image mapped at `low` (mapSize bytes
// readable there) falls on the first n bytes of the routine r, or its
// directory (dirRva, dirSize) cannot be walked within the mapping. Reads
// nothing outside [low, low + mapSize).
BOOL RelocationsTouch(uint64_t low, uint64_t mapSize, uint32_t dirRva, uint32_t dirSize, uint64_t r, uint32_t n);

}  // namespace LEVEL_ZOVCLIENT
