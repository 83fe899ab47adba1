// Exception information: one processor or system exception as an exception
// code of a fixed list, the exception address and, for memory access faults,
// the access type and address.
#ifndef ZOV_BASE_EXCEPTION_H
#define ZOV_BASE_EXCEPTION_H

#include <cstdint>
#include <string>

#include "base_types.h"

namespace LEVEL_BASE {

// Values 0 to 31 index the name-and-class table in exception.cpp row by row, and the range check
// there accepts only 0 to 31, so a code's position in this list is also its table row.
enum EXCEPTION_CODE {
    EXCEPTCODE_NONE = 0,
    EXCEPTCODE_ACCESS_INVALID_ADDRESS = 1,
    EXCEPTCODE_ACCESS_DENIED = 2,
    EXCEPTCODE_ACCESS_INVALID_PAGE = 3,
    EXCEPTCODE_ACCESS_MISALIGNED = 4,
    EXCEPTCODE_ILLEGAL_INS = 5,
    EXCEPTCODE_PRIVILEGED_INS = 6,
    EXCEPTCODE_INT_DIVIDE_BY_ZERO = 7,
    EXCEPTCODE_INT_OVERFLOW_TRAP = 8,
    EXCEPTCODE_INT_BOUNDS_EXCEEDED = 9,
    EXCEPTCODE_X87_DIVIDE_BY_ZERO = 10,
    EXCEPTCODE_X87_OVERFLOW = 11,
    EXCEPTCODE_X87_UNDERFLOW = 12,
    EXCEPTCODE_X87_INEXACT_RESULT = 13,
    EXCEPTCODE_X87_INVALID_OPERATION = 14,
    EXCEPTCODE_X87_DENORMAL_OPERAND = 15,
    EXCEPTCODE_X87_STACK_ERROR = 16,
    EXCEPTCODE_SIMD_DIVIDE_BY_ZERO = 17,
    EXCEPTCODE_SIMD_OVERFLOW = 18,
    EXCEPTCODE_SIMD_UNDERFLOW = 19,
    EXCEPTCODE_SIMD_INEXACT_RESULT = 20,
    EXCEPTCODE_SIMD_INVALID_OPERATION = 21,
    EXCEPTCODE_SIMD_DENORMAL_OPERAND = 22,
    EXCEPTCODE_DBG_BREAKPOINT_TRAP = 23,
    EXCEPTCODE_DBG_SINGLE_STEP_TRAP = 24,
    EXCEPTCODE_ACCESS_WINDOWS_GUARD_PAGE = 25,
    EXCEPTCODE_ACCESS_WINDOWS_STACK_OVERFLOW = 26,
    EXCEPTCODE_WINDOWS = 27,
    EXCEPTCODE_RECEIVED_UNKNOWN = 28,
    EXCEPTCODE_RECEIVED_ACCESS_FAULT = 29,
    EXCEPTCODE_RECEIVED_AMBIGUOUS_X87 = 30,
    EXCEPTCODE_RECEIVED_AMBIGUOUS_SIMD = 31
};

// Each code maps to exactly one class; Init and InitAccessFault use the class to decide which
// fields a code may set.
enum EXCEPTION_CLASS {
    EXCEPTCLASS_NONE = 0,
    EXCEPTCLASS_UNKNOWN = 1,
    EXCEPTCLASS_ACCESS_FAULT = 2,
    EXCEPTCLASS_INVALID_INS = 3,
    EXCEPTCLASS_INT_ERROR = 4,
    EXCEPTCLASS_FP_ERROR = 5,
    EXCEPTCLASS_MULTIPLE_FP_ERROR = 6,
    EXCEPTCLASS_DEBUG = 7,
    EXCEPTCLASS_OS = 8
};

// Returns the code's name from the table, for example "SIMD_OVERFLOW" for 18.
std::string ExceptCodeToString(int32_t code);

// The default constructor zeroes every field, leaving code 0 (none), which Init refuses.
class EXCEPTION_INFO {
  public:
    EXCEPTION_INFO() : _exceptCode(0), _exceptAddress(0), _accessType(0), _accessAddressKnown(FALSE), _accessAddress(0) {}
    static EXCEPTION_CLASS GetExceptClass(int32_t code);
    EXCEPTION_INFO& Init(int32_t code, ADDRINT exception_address);
    EXCEPTION_INFO& InitAccessFault(int32_t code, ADDRINT exception_address, ADDRINT access_address,
                                    int32_t access_type);

    int32_t _exceptCode;
    ADDRINT _exceptAddress;
    // The three access fields are set only for access-fault codes; _accessAddress carries meaning
    // only while _accessAddressKnown is TRUE, and only InitAccessFault sets it to TRUE.
    int32_t _accessType;
    uint8_t _accessAddressKnown;
    ADDRINT _accessAddress;
};

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_EXCEPTION_H
