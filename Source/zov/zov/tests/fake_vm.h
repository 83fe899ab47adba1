// A recording stand-in for the VM's side of the slot table: every service
// slot is filled with a fake that records its call ("<slot>(<args>)") and
// answers from a few settable values.
#ifndef ZOV_TESTS_FAKE_VM_H
#define ZOV_TESTS_FAKE_VM_H

#include <cstdint>
#include <string>
#include <vector>

#include "zov_clientint.h"

namespace fakevm {

// The slots the VM fills.
extern const std::vector<unsigned> kServiceSlots;
// The slots the client fills in ZOV_Init (82 to 84 excepted: it clears them).
extern const std::vector<unsigned> kClientSlots;

// Value left in slot 94 by the fake VM, which the client must not touch.
void *DecodeSentinel();

struct Answers {
    int probeMode = 1;           // slot 138
    int finiWanted = 0;          // slot 32
    int endAfterFini = 0;        // slot 214
    uint32_t numBuffers = 0;     // slot 203
    int32_t newThreadId = 7;     // slot 15
    int32_t fragmentRtn = 0;     // slot 119
    uint64_t registerValue = 0;  // slot 182
    int64_t tlsId = -1;          // slot 6 answers this unless it is -1
    void *hook = nullptr;        // handed out by slot 16
    void *masterArrays = nullptr;
    void *masterAttributes = nullptr;
    std::vector<uint32_t> argListKinds;  // slot 49 answers TRUE for these
    uint32_t arg40Default = 0;           // slot 97
    int32_t bridgeIns = 0;               // slot 27 answers TRUE for this instruction
    int followChild = 0;                 // slot 139
    uint64_t osVersion = uint64_t(6) << 32;  // slot 109: major in the high half
};
Answers &answers();

// Fills every service slot of the table; clears the record. Slot 94, the
// instruction decoder, gets the decoder given, else a value no one may call.
void Install(LEVEL_VM::ZOVCLIENTINT *table, void *decoder = nullptr);
// Copies of what the fakes recorded, in order.
std::vector<std::string> Calls();
void ClearCalls();
// The VM's id of the calling thread (slot 4): non-zero, 5000 and up.
uint32_t VmThreadId();
// The calling thread's client-TLS id (slot 6): below 2048.
uint32_t TlsThreadId();

}  // namespace fakevm

#endif
