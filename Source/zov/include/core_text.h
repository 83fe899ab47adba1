// The text conversions of numbers and addresses that the object model uses.
#ifndef ZOV_INCLUDE_CORE_TEXT_H
#define ZOV_INCLUDE_CORE_TEXT_H

#include <cstdint>
#include <string>

#include "util.h"

#endif
