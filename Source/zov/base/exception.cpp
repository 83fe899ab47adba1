/*
 * Maps each exception code to a printable name and an exception class through one 32-row table
 * indexed by the code. It also fills EXCEPTION_INFO records from a code and addresses.
 * GetExceptClass serves both initializers: Init accepts most codes and clears the access details
 * of access faults, while InitAccessFault accepts only access-fault codes and records the access
 * address as known.
 */
#include "exception.h"

#include "message.h"

namespace LEVEL_BASE {

namespace {
// One table row: the code's name, or null when the code has none, and the class the code belongs
// to.
struct CODE_ROW {
    const char* text;
    EXCEPTION_CLASS cls;
};
// Row i describes code i, so the rows must stay in the order of EXCEPTION_CODE; for example
// kCodes[29] gives "RECEIVED_ACCESS_FAULT" and the access-fault class.
const CODE_ROW kCodes[32] = {
    {"NONE", EXCEPTCLASS_NONE},
    {"ACCESS_INVALID_ADDRESS", EXCEPTCLASS_ACCESS_FAULT},
    {"ACCESS_DENIED", EXCEPTCLASS_ACCESS_FAULT},
    {"ACCESS_INVALID_PAGE", EXCEPTCLASS_ACCESS_FAULT},
    {"ACCESS_MISALIGNED", EXCEPTCLASS_ACCESS_FAULT},
    {"ILLEGAL_INS", EXCEPTCLASS_INVALID_INS},
    {"PRIVILEGED_INS", EXCEPTCLASS_INVALID_INS},
    {"INT_DIVIDE_BY_ZERO", EXCEPTCLASS_INT_ERROR},
    {"INT_OVERFLOW_TRAP", EXCEPTCLASS_INT_ERROR},
    {"BOUNDS_EXCEEDED", EXCEPTCLASS_INT_ERROR},
    {"X87_DIVIDE_BY_ZERO", EXCEPTCLASS_FP_ERROR},
    {"X87_OVERFLOW", EXCEPTCLASS_FP_ERROR},
    {"X87_UNDERFLOW", EXCEPTCLASS_FP_ERROR},
    {"X87_INEXACT_RESULT", EXCEPTCLASS_FP_ERROR},
    {"X87_INVALID_OPERATION", EXCEPTCLASS_FP_ERROR},
    {"X87_DENORMAL_OPERAND", EXCEPTCLASS_FP_ERROR},
    {nullptr, EXCEPTCLASS_FP_ERROR},  // code 16 has no text
    {"SIMD_DIVIDE_BY_ZERO", EXCEPTCLASS_FP_ERROR},
    {"SIMD_OVERFLOW", EXCEPTCLASS_FP_ERROR},
    {"SIMD_UNDERFLOW", EXCEPTCLASS_FP_ERROR},
    {"SIMD_INEXACT_RESULT", EXCEPTCLASS_FP_ERROR},
    {"SIMD_INVALID_OPERATION", EXCEPTCLASS_FP_ERROR},
    {"SIMD_DENORMAL_OPERAND", EXCEPTCLASS_FP_ERROR},
    {"BREAKPOINT_TRAP", EXCEPTCLASS_DEBUG},
    {"SINGLE_STEP_TRAP", EXCEPTCLASS_DEBUG},
    {"ACCESS_WINDOWS_GUARD_PAGE", EXCEPTCLASS_ACCESS_FAULT},
    {"ACCESS_WINDOWS_STACK_OVERFLOW", EXCEPTCLASS_ACCESS_FAULT},
    {"WINDOWS", EXCEPTCLASS_OS},
    {"RECEIVED_UNKNOWN", EXCEPTCLASS_UNKNOWN},
    {"RECEIVED_ACCESS_FAULT", EXCEPTCLASS_ACCESS_FAULT},
    {"RECEIVED_AMBIGUOUS_X87", EXCEPTCLASS_MULTIPLE_FP_ERROR},
    {"RECEIVED_AMBIGUOUS_SIMD", EXCEPTCLASS_MULTIPLE_FP_ERROR},
};
bool Valid(int32_t code) { return code >= 0 && code < 32; }
}  // namespace

std::string ExceptCodeToString(int32_t code) {
    // Code 16 passes the range test but has a null name, so it is reported here as well; if the
    // failed assertion returns, the caller gets an empty string.
    if (!Valid(code) || kCodes[code].text == nullptr) {
        ASSERT_FAIL("Invalid exception code");
        return std::string();
    }
    return kCodes[code].text;
}

// Out-of-range codes report a failed assertion and yield the none class, which matches no branch
// in Init.
EXCEPTION_CLASS EXCEPTION_INFO::GetExceptClass(int32_t code) {
    if (!Valid(code)) {
        ASSERT_FAIL("Invalid exception code");
        return EXCEPTCLASS_NONE;
    }
    return kCodes[code].cls;
}

EXCEPTION_INFO& EXCEPTION_INFO::Init(int32_t code, ADDRINT exception_address) {
    ASSERT(code != EXCEPTCODE_NONE, "assertion failed: exceptCode != EXCEPTCODE_NONE\n");
    _exceptCode = code;
    _exceptAddress = exception_address;
    // For codes 1-4, 25, 26 and 29 the access type becomes 0 and the address is marked unknown,
    // leaving any earlier _accessAddress in place; other classes leave the access fields as they
    // were.
    EXCEPTION_CLASS cls = GetExceptClass(code);
    if (cls == EXCEPTCLASS_ACCESS_FAULT) {
        _accessType = 0;
        _accessAddressKnown = FALSE;
    } else if (cls == EXCEPTCLASS_MULTIPLE_FP_ERROR || cls == EXCEPTCLASS_OS) {
        // Codes 27, 30 and 31 report a failed assertion naming the code, for example
        // "RECEIVED_AMBIGUOUS_X87" for 30; the code and address are already stored by then.
        ASSERT_FAIL("Inapropriate constructor for an " + ExceptCodeToString(code) + " exception");
    }
    return *this;
}

EXCEPTION_INFO& EXCEPTION_INFO::InitAccessFault(int32_t code, ADDRINT exception_address, ADDRINT access_address,
                                                int32_t access_type) {
    // Unlike Init, this always marks the access address as known.
    ASSERT(GetExceptClass(code) == EXCEPTCLASS_ACCESS_FAULT,
           "assertion failed: GetExceptClass(exceptCode) == EXCEPTCLASS_ACCESS_FAULT\n");
    _exceptCode = code;
    _exceptAddress = exception_address;
    _accessAddressKnown = TRUE;
    _accessAddress = access_address;
    _accessType = access_type;
    return *this;
}

}  // namespace LEVEL_BASE
