// The instruction questions of the image API and the probe check, answered
// by the instruction layer. Without it no instruction is ever decoded, so
// the answers below are never asked for a real instruction.
#include "client_messages.h"
#include "core_records.h"
#include "zov_image.h"
#include "zov_image_client.h"
#ifdef ZOV_CLIENT_WITH_INSLAYER
#include "ins_za32.h"
#endif

namespace LEVEL_ZOVCLIENT {

namespace {
const char *const kFile = "Source\\zov\\zov\\image";

bool IsOriginal(INS ins) { return LEVEL_CORE::BitGet(LEVEL_CORE::InsRec(ins).flags, 1); }
}  // namespace

#ifdef ZOV_CLIENT_WITH_INSLAYER

void *InstructionDecoderService() { return reinterpret_cast<void *>(&LEVEL_CORE::INS_InitOriginalIns); }
BOOL INS_IsCall(INS ins) { return LEVEL_CORE::INS_IsCall(ins) ? TRUE : FALSE; }
BOOL INS_IsUnconditionalBranch(INS ins) { return LEVEL_CORE::INS_IsUnconditionalBranch(ins) ? TRUE : FALSE; }
BOOL INS_IsControlFlow(INS ins) { return LEVEL_CORE::INS_IsControlFlow(ins) ? TRUE : FALSE; }
BOOL INS_IsDirectBranchOrCall(INS ins) { return LEVEL_CORE::INS_IsDirectBranchOrCall(ins) ? TRUE : FALSE; }
BOOL INS_IsNop(INS ins) { return LEVEL_CORE::INS_IsNop(ins) ? TRUE : FALSE; }
IADDR INS_NextAddress(INS ins) { return LEVEL_CORE::INS_NextAddress(ins); }
IADDR INS_DirectBranchOrCallTarget(INS ins) { return LEVEL_CORE::INS_DirectBranchOrCallTarget(ins); }

#else

void *InstructionDecoderService() { return nullptr; }
BOOL INS_IsCall(INS) { return FALSE; }
BOOL INS_IsUnconditionalBranch(INS) { return FALSE; }
BOOL INS_IsControlFlow(INS) { return FALSE; }
BOOL INS_IsDirectBranchOrCall(INS) { return FALSE; }
BOOL INS_IsNop(INS) { return FALSE; }
IADDR INS_NextAddress(INS ins) { return INS_Address(ins); }
IADDR INS_DirectBranchOrCallTarget(INS ins) { return INS_Address(ins); }

#endif

uint64_t INS_Size(INS ins) {
    if (AssertEnabled() && !IsOriginal(ins)) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::INS_Size", __LINE__, "Only use INS_Size on original instructions");
    }
    return INS_NextAddress(ins) - INS_Address(ins);
}

IADDR INS_DirectBranchOrCallTargetAddress(INS ins) {
    if (AssertEnabled() && !INS_IsDirectBranchOrCall(ins)) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::INS_DirectBranchOrCallTargetAddress", __LINE__,
                      "assertion failed: INS_IsDirectBranchOrCall(ins)\n");
    }
    if (IsOriginal(ins) || INS_IsCall(ins)) return INS_DirectBranchOrCallTarget(ins);
    if (AssertEnabled() && !INS_IsDirectBranchOrCall(ins)) {
        AssertMessage(kFile, "LEVEL_ZOVCLIENT::INS_DirectBranchOrCallTargetAddress", __LINE__,
                      "assertion failed: INS_IsDirectBranchOrCall(ins)\n");
    }
    return INS_NextAddress(ins);
}

}  // namespace LEVEL_ZOVCLIENT
