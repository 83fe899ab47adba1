// Queries over the decoder's record of an instruction, and the texts built
// straight from it.
#include <string>

#include "ins_vuq_za32.h"
#include "ins_za32.h"
#include "message.h"

namespace LEVEL_CORE {

namespace {

// Every query in this file reads the decoder's record, which sits at the start of the
// instruction's decoded stripe element.
const VUQ_DECODED_INST_T* Record(INS ins) { return &INS_Decoded(ins)->decoded; }

uint32_t Category(INS ins) { return VuqRecordCategory(Record(ins)); }

uint32_t IClass(INS ins) { return VuqRecordIClass(Record(ins)); }

// Only these four categories count as flow; the interrupt and syscall categories, tested by
// INS_TrapKind, are not among them.
bool IsFlowCategory(uint32_t category) {
    return category == VUQ_CATEGORY_CALL || category == VUQ_CATEGORY_COND_BR || category == VUQ_CATEGORY_RET ||
           category == VUQ_CATEGORY_UNCOND_BR;
}

// Joins the short names with commas and skips REG_INVALID entries without leaving an empty slot,
// so three entries with the middle one invalid give two names and one comma; a count of zero gives
// an empty string.
std::string RegList(const uint16_t* regs, uint32_t count) {
    std::string s;
    bool first = true;
    for (uint32_t i = 0; i < count; i++) {
        if (regs[i] == REG_INVALID) continue;
        if (!first) s += ",";
        s += REG_StringShort(static_cast<REG>(regs[i]));
        first = false;
    }
    return s;
}

}  // namespace

// Within the interrupt category only INT, INT1 and INT3 count as software interrupts; any other
// class there, and any category other than syscall, gives TRAP_KIND_NONE.
uint32_t INS_TrapKind(INS ins) {
    const uint32_t category = Category(ins);
    if (category == VUQ_CATEGORY_INTERRUPT) {
        const uint32_t iclass = IClass(ins);
        if (iclass == VUQ_ICLASS_INT || iclass == VUQ_ICLASS_INT1 || iclass == VUQ_ICLASS_INT3) {
            return TRAP_KIND_SOFTWARE_INTERRUPT;
        }
        return TRAP_KIND_NONE;
    }
    if (category == VUQ_CATEGORY_SYSCALL) return TRAP_KIND_SYSCALL;
    return TRAP_KIND_NONE;
}

bool INS_IsNop(INS ins) { return VuqRecordIsNop(Record(ins)); }

bool INS_IsControlFlow(INS ins) { return INS_TrapKind(ins) == TRAP_KIND_NONE && IsFlowCategory(Category(ins)); }

// Far jumps and far calls are excluded even when the record carries a displacement; for the rest,
// "direct" means that the record has a branch displacement.
bool INS_IsDirectBranchOrCall(INS ins) {
    if (INS_TrapKind(ins) != TRAP_KIND_NONE || !IsFlowCategory(Category(ins))) return false;
    const uint32_t iclass = IClass(ins);
    if (iclass == VUQ_ICLASS_JMP_FAR || iclass == VUQ_ICLASS_CALL_FAR) return false;
    return VuqRecordHasBranchDisplacement(Record(ins));
}

bool INS_IsCall(INS ins) { return Category(ins) == VUQ_CATEGORY_CALL; }

bool INS_IsUnconditionalBranch(INS ins) { return Category(ins) == VUQ_CATEGORY_UNCOND_BR; }

bool INS_IsRet(INS ins) { return Category(ins) == VUQ_CATEGORY_RET; }

uint32_t INS_NumRegsRead(INS ins) { return INS_Decoded(ins)->nregs_read; }

uint32_t INS_NumRegsWritten(INS ins) { return INS_Decoded(ins)->nregs_written; }

REG INS_RegRead(INS ins, uint32_t i) { return static_cast<REG>(INS_Decoded(ins)->regs_read[i]); }

REG INS_RegWritten(INS ins, uint32_t i) { return static_cast<REG>(INS_Decoded(ins)->regs_written[i]); }

std::string INS_Mnemonic(INS ins) { return vuq_iclass_to_string(static_cast<VUQ_ICLASS_ENUM_T>(IClass(ins))); }

// Precondition: the record has a branch displacement, which holds whenever
// INS_IsDirectBranchOrCall is true.
int64_t INS_GetBranchDisplacement(INS ins) {
    const VUQ_DECODED_INST_T* vuqv = Record(ins);
    ASSERT(VuqRecordHasBranchDisplacement(vuqv),
           "assertion failed: vuq_operand_values_has_branch_displacement(vuqv)\n");
    return static_cast<int64_t>(VuqRecordBranchDisplacement(vuqv));
}

uint32_t INS_DecodedLength(INS ins) { return INS_Decoded(ins)->ins_length; }

// The stored count is clamped to the list's capacity of 11, so a larger count never reads past
// regs_read; the written list below is clamped to 9 in the same way.
std::string INS_StringRegsRead(INS ins) {
    const INS_STRIPE_DECODED* d = INS_Decoded(ins);
    return RegList(d->regs_read, d->nregs_read < OPCODE_TABLE_NREADS ? d->nregs_read : OPCODE_TABLE_NREADS);
}

std::string INS_StringRegsWritten(INS ins) {
    const INS_STRIPE_DECODED* d = INS_Decoded(ins);
    return RegList(d->regs_written,
                   d->nregs_written < OPCODE_TABLE_NWRITES ? d->nregs_written : OPCODE_TABLE_NWRITES);
}

}  // namespace LEVEL_CORE
