// The framework's operations over one decoded instruction (INS): decoding
// the original instruction at an address, the queries the probe-safety check
// asks, and the instruction texts.
#ifndef ZOV_CORE_ZA32_INS_ZA32_H
#define ZOV_CORE_ZA32_INS_ZA32_H

#include <cstdint>
#include <string>

#include "base_types.h"
#include "reg_za32.h"
#include "types_core.h"

namespace LEVEL_BASE {
class EXCEPTION_INFO;
}

namespace LEVEL_CORE {

// System-transfer kinds of INS_TrapKind.
enum TRAP_KIND : uint32_t {
    TRAP_KIND_NONE = 0,
    TRAP_KIND_SYSCALL = 7,
    TRAP_KIND_SOFTWARE_INTERRUPT = 10,
};

// Decodes the original instruction at *address into `ins` (15 bytes offered,
// read in place). On success sets the original address of `ins`, advances
// *address past the instruction and returns TRUE; on failure returns FALSE and, when
// `exception` is not null, describes an illegal instruction at the address.
// This is the decoding service of slot 94 of the slot table.
LEVEL_BASE::BOOL INS_InitOriginalIns(INS ins, uint64_t* address, LEVEL_BASE::EXCEPTION_INFO* exception);
typedef LEVEL_BASE::BOOL (*INS_INIT_ORIGINAL_INS_FN)(INS, uint64_t*, LEVEL_BASE::EXCEPTION_INFO*);

// Fills `info` for a failed decode of an instruction of `size` bytes at `address`.
void SetDecoderExceptionInfo(LEVEL_BASE::EXCEPTION_INFO* info, int32_t except_code, IADDR address, uint32_t size);

// The decoder's one-time start-up; called at the end of the client start-up.
void INS_InitDecoder();

// Queries over a decoded instruction.
bool INS_IsNop(INS ins);
bool INS_IsControlFlow(INS ins);
bool INS_IsDirectBranchOrCall(INS ins);
bool INS_IsCall(INS ins);
bool INS_IsUnconditionalBranch(INS ins);
bool INS_IsRet(INS ins);
uint32_t INS_TrapKind(INS ins);
uint32_t INS_NumRegsRead(INS ins);
uint32_t INS_NumRegsWritten(INS ins);
REG INS_RegRead(INS ins, uint32_t i);
REG INS_RegWritten(INS ins, uint32_t i);
std::string INS_Mnemonic(INS ins);
int64_t INS_GetBranchDisplacement(INS ins);
uint32_t INS_DecodedLength(INS ins);
IADDR INS_NextAddress(INS ins);
IADDR INS_DirectBranchOrCallTargetIaddr(INS ins, IADDR iaddr);
IADDR INS_DirectBranchOrCallTarget(INS ins);

// The original address the instruction was decoded from (all ones when unknown).
IADDR INS_OriginalAddress(INS ins);

// Instruction texts.
std::string INS_Disassemble(INS ins, IADDR address);
std::string INS_StringId(INS ins);
std::string INS_StringEncodedBytes(INS ins);
std::string INS_StringRegsRead(INS ins);
std::string INS_StringRegsWritten(INS ins);
std::string INS_StringLong(INS ins);
std::string INS_StringListing(INS ins);

}  // namespace LEVEL_CORE

#endif
