/*
 * Gives registers their short printed names and says whether a register is partial. The static
 * asserts tie the REG numbers of the general, segment, flags and instruction-pointer registers to
 * the saved-context numbering, so a REG can index a saved context directly and renumbering either
 * enum fails to compile. REG_StringShort looks names up in a table indexed by REG value.
 * RegisterName installs it as the object model's name function during static initialization.
 * REG_IsPartialReg classifies registers by inclusive ranges of the enum, so both the table and the
 * ranges depend on the enum's order.
 */
#include "reg_za32.h"

#include "../contract/zov_contract.h"
#include "core.h"
#include "cpu_info_za32.h"

namespace LEVEL_CORE {

// A saved context is read with these numbers: registers 12 to 35 are the
// context's, one for one.
#define ZOV_SAME_REG(name) \
    static_assert(static_cast<uint32_t>(REG_##name) == static_cast<uint32_t>(ZOV_CONTRACT::CONTEXT_REG_##name), #name)
ZOV_SAME_REG(RDI); ZOV_SAME_REG(RSI); ZOV_SAME_REG(RBP); ZOV_SAME_REG(RSP);
ZOV_SAME_REG(RBX); ZOV_SAME_REG(RDX); ZOV_SAME_REG(RCX); ZOV_SAME_REG(RAX);
ZOV_SAME_REG(R8);  ZOV_SAME_REG(R9);  ZOV_SAME_REG(R10); ZOV_SAME_REG(R11);
ZOV_SAME_REG(R12); ZOV_SAME_REG(R13); ZOV_SAME_REG(R14); ZOV_SAME_REG(R15);
ZOV_SAME_REG(CS);  ZOV_SAME_REG(SS);  ZOV_SAME_REG(DS);  ZOV_SAME_REG(ES);
ZOV_SAME_REG(FS);  ZOV_SAME_REG(GS);  ZOV_SAME_REG(RFLAGS); ZOV_SAME_REG(RIP);
#undef ZOV_SAME_REG

namespace {

// Entry i is the name of REG value i, so entries must follow the enum order exactly; the repeated
// *mem* and *off* texts belong to distinct REG values that share a name.
const char* const kShortNames[REG_LAST] = {
    "*invalid*", "*none*", "*imm8*", "*imm*", "*imm32*", "*mem*",
    "*mem*", "*mem*", "*off*", "*off*", "*off*", "*modx*",
    "rdi", "rsi", "rbp", "rsp", "rbx", "rdx",
    "rcx", "rax", "r8", "r9", "r10", "r11",
    "r12", "r13", "r14", "r15", "cs", "ss",
    "ds", "es", "fs", "gs", "rflags", "rip",
    "al", "ah", "ax", "cl", "ch", "cx",
    "dl", "dh", "dx", "bl", "bh", "bx",
    "bp", "si", "di", "sp", "flags", "ip",
    "edi", "dil", "esi", "sil", "ebp", "bpl",
    "esp", "spl", "ebx", "edx", "ecx", "eax",
    "eflags", "eip", "r8b", "r8w", "r8d", "r9b",
    "r9w", "r9d", "r10b", "r10w", "r10d", "r11b",
    "r11w", "r11d", "r12b", "r12w", "r12d", "r13b",
    "r13w", "r13d", "r14b", "r14w", "r14d", "r15b",
    "r15w", "r15d", "mm0", "mm1", "mm2", "mm3",
    "mm4", "mm5", "mm6", "mm7", "emm0", "emm1",
    "emm2", "emm3", "emm4", "emm5", "emm6", "emm7",
    "mxt", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
    "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
    "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "ymm0",
    "ymm1", "ymm2", "ymm3", "ymm4", "ymm5", "ymm6",
    "ymm7", "ymm8", "ymm9", "ymm10", "ymm11", "ymm12",
    "ymm13", "ymm14", "ymm15", "mxcsr", "dr0", "dr1",
    "dr2", "dr3", "dr4", "dr5", "dr6", "dr7",
    "cr0", "cr1", "cr2", "cr3", "cr4", "tssr",
    "ldtr", "tr0", "tr1", "tr2", "tr3", "tr4",
    "tr5", "fpcw", "fpsw", "fptag", "fpip_off", "fpip_sel",
    "fpopcode", "fpdp_off", "fpdp_sel", "st0", "st1", "st2",
    "st3", "st4", "st5", "st6", "st7", "r_status_flags",
    "rdf", "fpst_all", "zov_edi", "zov_esi", "zov_ebp", "zov_esp",
    "zov_ebx", "zov_edx", "zov_ecx", "zov_eax", "zov_al", "zov_ah",
    "zov_ax", "zov_cl", "zov_ch", "zov_cx", "zov_dl", "zov_dh",
    "zov_dx", "zov_bl", "zov_bh", "zov_bx", "zov_bp", "zov_si",
    "zov_di", "zov_sp", "zov_rdi", "zov_rsi", "zov_rbp", "zov_stack_ptr",
    "zov_rbx", "zov_rdx", "zov_rcx", "zov_rax", "zov_r8", "zov_r9",
    "zov_r10", "zov_r11", "zov_r12", "zov_r13", "zov_r14", "zov_r15",
    "zov_dil", "zov_sil", "zov_bpl", "zov_spl", "zov_r8b", "zov_r8w",
    "zov_r8d", "zov_r9b", "zov_r9w", "zov_r9d", "zov_r10b", "zov_r10w",
    "zov_r10d", "zov_r11b", "zov_r11w", "zov_r11d", "zov_r12b", "zov_r12w",
    "zov_r12d", "zov_r13b", "zov_r13w", "zov_r13d", "zov_r14b", "zov_r14w",
    "zov_r14d", "zov_r15b", "zov_r15w", "zov_r15d", "zov_threadid", "GS emulated value",
    "FS emulated value", "zov_indirreg", "zov_ipreladdr", "zov_sysenter_resumeaddr", "zov_t0", "zov_t1",
    "zov_t2", "zov_t3", "zov_t0l", "zov_t1l", "zov_t2l", "zov_t3l",
    "zov_t0w", "zov_t1w", "zov_t2w", "zov_t3w", "zov_t0d", "zov_t1d",
    "zov_t2d", "zov_t3d", "GS virtual base", "FS virtual base", "inst_g0", "inst_g1",
    "inst_g2", "inst_g3", "inst_g4", "inst_g5", "inst_g6", "inst_g7",
    "inst_g8", "inst_g9", "buf_base0", "buf_base1", "buf_base2", "buf_base3",
    "buf_base4", "buf_base5", "buf_base6", "buf_base7", "buf_base8", "buf_base9",
    "buf_end0", "buf_end1", "buf_end2", "buf_end3", "buf_end4", "buf_end5",
    "buf_end6", "buf_end7", "buf_end8", "buf_end9", "inst_cond", "inst_t0",
    "inst_t0l", "inst_t0w", "inst_t0d", "inst_t1", "inst_t2", "inst_t3",
    "preserved_predicate", "flags_before_ac_clearing", "zov_bridge_orig_sp", "zov_bridge_app_ip", "zov_bridge_sp_before_align", "zov_bridge_marshalling_frame",
    "zov_bridge_context_frame", "zov_bridge_context_orig_sp", "zov_spillptr", "zov_status_flags", "zov_df", "zov_flags",
    "zov_xmm0", "zov_xmm1", "zov_xmm2", "zov_xmm3", "zov_xmm4", "zov_xmm5",
    "zov_xmm6", "zov_xmm7", "zov_xmm8", "zov_xmm9", "zov_xmm10", "zov_xmm11",
    "zov_xmm12", "zov_xmm13", "zov_xmm14", "zov_xmm15", "zov_ymm0", "zov_ymm1",
    "zov_ymm2", "zov_ymm3", "zov_ymm4", "zov_ymm5", "zov_ymm6", "zov_ymm7",
    "zov_ymm8", "zov_ymm9", "zov_ymm10", "zov_ymm11", "zov_ymm12", "zov_ymm13",
    "zov_ymm14", "zov_ymm15",
};

// Both bounds are included, so a range names its first and its last register.
bool InRange(uint32_t r, uint32_t lo, uint32_t hi) { return r >= lo && r <= hi; }

// Adapts REG_StringShort to the plain-number signature that SetRegisterNameFunction takes; numbers
// past the table get the UNKNOWN text.
std::string RegisterName(uint32_t reg) { return REG_StringShort(static_cast<REG>(reg)); }

// The object model prints registers (next-use values, special actions) by
// these names from the moment the library is loaded.
[[maybe_unused]] const bool kRegisterNamesInstalled = (SetRegisterNameFunction(RegisterName), true);

}  // namespace

// Values at or past REG_LAST print their number as a signed 32-bit value, so a REG holding
// 0xFFFFFFFF gives *UNKNOWN REG -1* rather than a large unsigned number.
std::string REG_StringShort(REG reg) {
    if (static_cast<uint32_t>(reg) >= REG_LAST) {
        return "*UNKNOWN REG " + std::to_string(static_cast<int64_t>(static_cast<int32_t>(reg))) + "*";
    }
    return kShortNames[reg];
}

// True for every sub-register between AL and R15D and for the matching framework ranges, so EAX
// and AX are partial while RAX and the YMM registers are not.
bool REG_IsPartialReg(REG reg) {
    const uint32_t r = reg;
    if (InRange(r, REG_AL, REG_R15D) || InRange(r, REG_ZOV_EDI, REG_ZOV_SP) ||
        InRange(r, REG_ZOV_DIL, REG_ZOV_R15D) || InRange(r, REG_ZOV_T0L, REG_ZOV_T3D) ||
        InRange(r, REG_INST_T0L, REG_INST_T0D)) {
        return true;
    }
    // XMM registers, the framework's included, count as partial only while CPU_AvxInUse reports
    // AVX in use; otherwise they are whole registers.
    if (InRange(r, REG_XMM0, REG_XMM15) || InRange(r, REG_ZOV_XMM0, REG_ZOV_XMM15)) {
        return LEVEL_BASE::CPU_AvxInUse();
    }
    return false;
}

}  // namespace LEVEL_CORE
