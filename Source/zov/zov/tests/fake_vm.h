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
// The slots the client fills in ZOV_Init (the image tracker's three excepted: it clears them).
extern const std::vector<unsigned> kClientSlots;

// Value left in SLOT_DECODE_INS by the fake VM, which the client must not touch.
void *DecodeSentinel();

struct Answers {
    int probeMode = 1;           // SLOT_PROBE_MODE_ACTIVE
    int finiWanted = 0;          // SLOT_FINI_WANTED
    int endAfterFini = 0;        // SLOT_END_AFTER_FINI
    uint32_t numBuffers = 0;     // SLOT_NUM_BUFFERS
    int32_t newThreadId = 7;     // SLOT_REGISTER_NEW_THREAD
    int32_t fragmentRtn = 0;     // SLOT_FRAGMENT_RTN
    uint64_t registerValue = 0;  // SLOT_READ_CONTEXT_REGISTER
    int64_t tlsId = -1;          // SLOT_TLS_THREAD_ID answers this unless it is -1
    void *hook = nullptr;        // handed out by SLOT_MASTER_TABLES
    void *masterArrays = nullptr;
    void *masterAttributes = nullptr;
    std::vector<uint32_t> argListKinds;  // SLOT_ARGLIST_HAS_KIND answers TRUE for these
    uint32_t arg40Default = 0;           // SLOT_ARG40_DEFAULT
    int32_t bridgeIns = 0;               // SLOT_INS_IS_INSIDE_FUN_REPLACE_BRIDGE answers TRUE for this instruction
    int followChild = 0;                 // SLOT_FOLLOW_CHILD_WANTED
    uint64_t osVersion = uint64_t(6) << 32;  // SLOT_OS_VERSION: major in the high half
};
Answers &answers();

// Fills every service slot of the table; clears the record. SLOT_DECODE_INS, the
// instruction decoder, gets the decoder given, else a value no one may call.
void Install(LEVEL_VM::ZOVCLIENTINT *table, void *decoder = nullptr);
// The record of a call of the slot with the arguments given (comma
// separated), as Calls() holds it: "<slot>(<args>)".
std::string Call(unsigned slot, const std::string &args = std::string());
// Copies of what the fakes recorded, in order.
std::vector<std::string> Calls();
void ClearCalls();
// The VM's id of the calling thread (SLOT_VM_THREAD_ID): non-zero, 5000 and up.
uint32_t VmThreadId();
// The calling thread's client-TLS id (SLOT_TLS_THREAD_ID): below 2048.
uint32_t TlsThreadId();

}  // namespace fakevm

#endif
