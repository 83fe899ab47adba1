/*
 * Returns the printable name of a register-allocation hint by switching over the five enumerators.
 * Any other value falls out of the switch into a failing check and an empty string.
 */
#include "reg.h"

#include "core_check.h"

namespace LEVEL_BASE {

std::string REGALLOCHINT_String(int32_t hint) {
    switch (hint) {
        case REGALLOCHINT_INVALID: return "invalid";
        case REGALLOCHINT_FREE_BEFORE: return "free-before";
        case REGALLOCHINT_FREE_AFTER: return "free-after";
        case REGALLOCHINT_IN_PREG_AFTER: return "in-preg-after";
        case REGALLOCHINT_IN_MEM_AFTER: return "in-mem-after";
        default: break;
    }
    ZOV_CHECK_TEXT(false, "FALSE");
    return "";
}

}  // namespace LEVEL_BASE
