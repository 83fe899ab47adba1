/*
 * Test helpers for the instruction layer. PrepareInstructionStorage binds the client's pools to
 * one static master set once per process, and NewIns allocates from them. CODE_BUFFER decodes
 * int3-padded copies it keeps alive. RouteChecksToStderr adds a message hook that copies check
 * text to standard error.
 */
#include "inslayer_test_support.h"

#include "bigarray.h"
#include "core.h"
#include "ins_za32.h"
#include "message.h"

#include <cstdio>

namespace INSLAYER_TEST {

namespace {

// The numeric arguments are ignored. Flushing makes sure the text is out before a failed check
// ends the process.
LEVEL_BASE::BOOL CopyToStderr(const char* text, int32_t, int32_t, int32_t, int32_t, const uint64_t*) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    return TRUE;
}

}  // namespace

void RouteChecksToStderr() { LEVEL_BASE::MESSAGE_TYPE::RegisterMessageHook(CopyToStderr); }

void PrepareInstructionStorage() {
    // The static flag makes later calls return at once; the master set is also static and lives
    // until the process ends.
    static bool bound = false;
    if (bound) return;
    LEVEL_BASE::MessageTypeInfo.disable();  // the client's start-up silences it too
    static LEVEL_CORE::MASTER_SET master = LEVEL_CORE::MasterSetCreate();
    // Binds the client's pools to the master set's pools.
    LEVEL_BASE::ARRAYBASE::MirrorFromMaster(master.pools);
    bound = true;
}

LEVEL_CORE::INS NewIns() {
    PrepareInstructionStorage();
    return LEVEL_CORE::INS_Alloc();
}

// Each copy lives in _buffers with 16 int3 bytes after it. next starts at address and is advanced
// only by a successful decode, and ok holds the TRUE or FALSE result.
DECODED CODE_BUFFER::Decode(const std::vector<uint8_t>& bytes) {
    _buffers.emplace_back(bytes);
    _buffers.back().resize(bytes.size() + 16, 0xcc);
    DECODED d;
    d.ins = NewIns();
    d.address = reinterpret_cast<uintptr_t>(_buffers.back().data());
    d.next = d.address;
    d.ok = LEVEL_CORE::INS_InitOriginalIns(d.ins, &d.next, nullptr);
    return d;
}

}  // namespace INSLAYER_TEST
