// Storage for instruction objects in tests: a master set plays the VM's
// pools, and the client's pools are bound to it.
#ifndef ZOV_CORE_ZA32_TESTS_INSLAYER_TEST_SUPPORT_H
#define ZOV_CORE_ZA32_TESTS_INSLAYER_TEST_SUPPORT_H

#include <cstdint>
#include <vector>

#include "types_core.h"

namespace INSLAYER_TEST {

// Binds the client's pools to a master set (once per process).
void PrepareInstructionStorage();

// Failed checks also write their text to standard error, where death tests
// look for it (the process still ends through the "assert" type).
void RouteChecksToStderr();

// A fresh instruction object.
LEVEL_CORE::INS NewIns();

// Decodes `bytes` (padded with int3 so that 15 bytes can always be read)
// into a fresh INS as the original instruction at the buffer; the buffer
// stays alive with the test fixture that owns it.
struct DECODED {
    LEVEL_CORE::INS ins = 0;
    int ok = 0;
    uint64_t address = 0;  // where the instruction was decoded
    uint64_t next = 0;     // the address variable after the decode
};

class CODE_BUFFER {
  public:
    DECODED Decode(const std::vector<uint8_t>& bytes);

  private:
    std::vector<std::vector<uint8_t> > _buffers;
};

}  // namespace INSLAYER_TEST

#endif
