// Register-allocation hints carried by typed values.
#ifndef ZOV_BASE_ZA32_REG_H
#define ZOV_BASE_ZA32_REG_H

#include <cstdint>
#include <string>

namespace LEVEL_BASE {

enum REGALLOCHINT : int32_t {
    REGALLOCHINT_INVALID = 0,
    REGALLOCHINT_FREE_BEFORE = 1,
    REGALLOCHINT_FREE_AFTER = 2,
    REGALLOCHINT_IN_PREG_AFTER = 3,
    REGALLOCHINT_IN_MEM_AFTER = 4
};

// The hint's name; a value outside the enumeration fails a check and gives "".
std::string REGALLOCHINT_String(int32_t hint);

}  // namespace LEVEL_BASE

#endif
