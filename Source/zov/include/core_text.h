// The text conversions of numbers and addresses that the object model uses.
#ifndef ZOV_INCLUDE_CORE_TEXT_H
#define ZOV_INCLUDE_CORE_TEXT_H

#include <cstdint>
#include <string>

#ifdef ZOV_CORE_WITH_BASE
#include "util.h"
#else
namespace LEVEL_BASE {
std::string StringFromUint64(uint64_t value, uint32_t width, char pad);
std::string StringFromInt64(int64_t value, uint32_t width, char pad);
std::string HexStringFromUint32(uint32_t value, uint32_t width, bool prefix);
std::string HexStringFromUint64(uint64_t value, uint32_t width);
std::string HexStringFromUint64NoPad(uint64_t value);
std::string StringFromAddrint(uint64_t address);
std::string StringFromDouble(double value, uint32_t precision, uint32_t width);
}  // namespace LEVEL_BASE
#endif

#endif
