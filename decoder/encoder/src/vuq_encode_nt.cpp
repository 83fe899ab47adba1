// Encoder nonterminals: register binders and tests, size and segment binders, the memory
// operand with its tail, and the immediate and displacement binders and emitters.
#include "vuq_encode_internal.h"

// Register binders ------------------------------------------------------------------------------
namespace {

// True for the count registers starting at first, assuming the register enum numbers each run
// consecutively.
inline bool in_run(int reg, int first, int count) { return reg >= first && reg < first + count; }

// Stores number mod 8 into the 3-bit field and number / 8 into the extension bit.
inline void put_reg(VUQ_ENCODE_REQUEST_T* r, int n) {
  // For example, n=13 stores REG 5 and REXR 1.
  OV(REG) = (uint16_t)(n & 7);
  OV(REXR) = (uint16_t)(n >> 3);
}
inline void put_rm(VUQ_ENCODE_REQUEST_T* r, int n) {
  OV(RM) = (uint16_t)(n & 7);
  OV(REXB) = (uint16_t)(n >> 3);
}

// 8-bit registers: AL..BL, SPL..DIL (REX only), R8B..R15B, AH..BH (no REX).
inline int gpr8(VUQ_ENCODE_REQUEST_T* r, int reg, bool rm) {
  // OUTREG records the register under test before the range check, so it is set even when the bind
  // fails.
  OV(OUTREG) = (uint16_t)reg;
  uint16_t* field = rm ? &OV(RM) : &OV(REG);
  if (in_run(reg, VUQ_REG_AL, 4)) {
    *field = (uint16_t)(reg - VUQ_REG_AL);
  } else if (in_run(reg, VUQ_REG_SPL, 4)) {
    *field = (uint16_t)(reg - VUQ_REG_AL);
    // SPL..DIL take field numbers 4..7 and need a REX prefix. rex_bind reports an error if an
    // AH..BH operand has also set NOREX.
    OV(NEEDREX) = 1;
  } else if (in_run(reg, VUQ_REG_R8B, 8)) {
    *field = (uint16_t)(reg - VUQ_REG_R8B);
    if (rm) OV(REXB) = 1;
    else OV(REXR) = 1;
  } else if (in_run(reg, VUQ_REG_AH, 4)) {
    *field = (uint16_t)(reg - VUQ_REG_AH + 4);
    // AH..BH also use numbers 4..7, which select SPL..DIL once a REX is present. NOREX therefore
    // makes rex_bind refuse any REX.
    OV(NOREX) = 1;
  } else {
    return 0;
  }
  return 1;
}

// Binds one of 16 consecutive registers to REG or RM, with its extension bit in REXR or REXB.
inline int run16(VUQ_ENCODE_REQUEST_T* r, int reg, int first, bool rm) {
  OV(OUTREG) = (uint16_t)reg;
  if (!in_run(reg, first, 16)) return 0;
  if (rm) put_rm(r, reg - first);
  else put_reg(r, reg - first);
  return 1;
}

// Runs of eight registers, as for x87 and MMX here, have no extension bit; numbers 0..7 go
// straight into the field.
inline int run8(VUQ_ENCODE_REQUEST_T* r, int reg, int first, bool rm) {
  OV(OUTREG) = (uint16_t)reg;
  if (!in_run(reg, first, 8)) return 0;
  if (rm) OV(RM) = (uint16_t)(reg - first);
  else OV(REG) = (uint16_t)(reg - first);
  return 1;
}

inline int vvvv(VUQ_ENCODE_REQUEST_T* r, int reg, int first) {
  OV(OUTREG) = (uint16_t)reg;
  if (!in_run(reg, first, 16)) return 0;
  int n = reg - first;
  // VEX vvvv holds the register number inverted. For n=10, VEXDEST3 is 1-1=0 and VEXDEST210 is
  // 7-2=5, giving 0101, the complement of 1010.
  OV(VEXDEST3) = (uint16_t)(1 - n / 8);
  OV(VEXDEST210) = (uint16_t)(7 - n % 8);
  return 1;
}

inline int esrc(VUQ_ENCODE_REQUEST_T* r, int reg, int first, bool any_mode) {
  OV(OUTREG) = (uint16_t)reg;
  if (!in_run(reg, first, 16)) return 0;
  int n = reg - first;
  // Registers 8..15 are refused outside 64-bit mode unless the caller allows any mode. ESRC later
  // becomes the high nibble of the SE_IMM8 byte.
  if (n >= 8 && !any_mode && OV(MODE) != 2) return 0;
  OV(ESRC) = (uint16_t)n;
  return 1;
}

// Sized binders: the binder that knows the register must be the one for EOSZ.
inline int sized(VUQ_ENCODE_REQUEST_T* r, int reg, int w16, int w32, int w64, bool rm) {
  const int firsts[3] = {VUQ_REG_AX, VUQ_REG_EAX, VUQ_REG_RAX};
  const int want[3] = {w16, w32, w64};
  unsigned eosz = OV(EOSZ);
  OV(OUTREG) = (uint16_t)reg;
  if (eosz < 1 || eosz > 3) return 0;
  // want[] picks which run, AX, EAX or RAX, each EOSZ uses. For GPRZ with EOSZ 3, ECX binds as
  // number 1, because the 64-bit size still selects the EAX run; RCX fails.
  int first = firsts[want[eosz - 1]];
  return run16(r, reg, first, rm);
}

// Tests that reg is register n of the address size. With EASZ 2 and n 1, only ECX matches.
inline int addr_reg(VUQ_ENCODE_REQUEST_T* r, int reg, int n) {
  OV(OUTREG) = (uint16_t)reg;
  switch (OV(EASZ)) {
    case 1: return reg == VUQ_REG_AX + n;
    case 2: return reg == VUQ_REG_EAX + n;
    case 3: return reg == VUQ_REG_RAX + n;
    default: return 0;
  }
}

}  // namespace

int vuq_encode_nt_GPR8_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return gpr8(r, reg, false); }
int vuq_encode_nt_GPR8_B_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return gpr8(r, reg, true); }
int vuq_encode_nt_GPR16_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_AX, false); }
int vuq_encode_nt_GPR16_B_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_AX, true); }
int vuq_encode_nt_GPR32_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_EAX, false); }
int vuq_encode_nt_GPR32_B_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_EAX, true); }
int vuq_encode_nt_GPR64_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_RAX, false); }
int vuq_encode_nt_GPR64_B_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_RAX, true); }
int vuq_encode_nt_GPRV_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return sized(r, reg, 0, 1, 2, false); }
int vuq_encode_nt_GPRV_B_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return sized(r, reg, 0, 1, 2, true); }
int vuq_encode_nt_GPRZ_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return sized(r, reg, 0, 1, 1, false); }
int vuq_encode_nt_GPRZ_B_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return sized(r, reg, 0, 1, 1, true); }
int vuq_encode_nt_GPRY_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return sized(r, reg, 1, 1, 2, false); }
int vuq_encode_nt_GPRY_B_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return sized(r, reg, 1, 1, 2, true); }

// CR8 is number 8: field 0 with REXR set. Registers other than CR0, CR2, CR3, CR4 and CR8 are
// refused.
int vuq_encode_nt_CR_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) {
  OV(OUTREG) = (uint16_t)reg;
  switch (reg) {
    case VUQ_REG_CR0: case VUQ_REG_CR2: case VUQ_REG_CR3: case VUQ_REG_CR4:
      OV(REG) = (uint16_t)(reg - VUQ_REG_CR0);
      OV(REXR) = 0;
      return 1;
    case VUQ_REG_CR8:
      OV(REG) = 0;
      OV(REXR) = 1;
      return 1;
    default:
      return 0;
  }
}
int vuq_encode_nt_DR_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_DR0, false); }

// Stores the segment register's number in REG, with ES..GS as 0..5.
int vuq_encode_nt_SEG_bind(VUQ_ENCODE_REQUEST_T* r, int reg) {
  OV(OUTREG) = (uint16_t)reg;
  switch (reg) {
    case VUQ_REG_ES: OV(REG) = 0; return 1;
    case VUQ_REG_CS: OV(REG) = 1; return 1;
    case VUQ_REG_SS: OV(REG) = 2; return 1;
    case VUQ_REG_DS: OV(REG) = 3; return 1;
    case VUQ_REG_FS: OV(REG) = 4; return 1;
    case VUQ_REG_GS: OV(REG) = 5; return 1;
    default: return 0;
  }
}

int vuq_encode_nt_X87_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run8(r, reg, VUQ_REG_ST0, true); }
int vuq_encode_nt_MMX_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run8(r, reg, VUQ_REG_MMX0, false); }
int vuq_encode_nt_MMX_B_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run8(r, reg, VUQ_REG_MMX0, true); }
int vuq_encode_nt_XMM_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_XMM0, false); }
int vuq_encode_nt_XMM_B_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_XMM0, true); }
int vuq_encode_nt_XMM_N_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return vvvv(r, reg, VUQ_REG_XMM0); }
// The SE64 forms accept registers 8..15 in any mode; the plain SE forms accept them only in 64-bit
// mode.
int vuq_encode_nt_XMM_SE64_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return esrc(r, reg, VUQ_REG_XMM0, true); }
int vuq_encode_nt_XMM_SE_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return esrc(r, reg, VUQ_REG_XMM0, false); }
int vuq_encode_nt_YMM_R_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_YMM0, false); }
int vuq_encode_nt_YMM_B_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return run16(r, reg, VUQ_REG_YMM0, true); }
int vuq_encode_nt_YMM_N_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return vvvv(r, reg, VUQ_REG_YMM0); }
int vuq_encode_nt_YMM_SE64_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return esrc(r, reg, VUQ_REG_YMM0, true); }
int vuq_encode_nt_YMM_SE_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return esrc(r, reg, VUQ_REG_YMM0, false); }

// Register tests --------------------------------------------------------------------------------
int vuq_encode_nt_OEAX_bind(VUQ_ENCODE_REQUEST_T* r, int reg) {
  OV(OUTREG) = (uint16_t)reg;
  unsigned eosz = OV(EOSZ);
  // EOSZ 1 names AX, while EOSZ 2 and 3 both name EAX.
  return (eosz == 1 && reg == VUQ_REG_AX) || ((eosz == 2 || eosz == 3) && reg == VUQ_REG_EAX);
}
int vuq_encode_nt_ORAX_bind(VUQ_ENCODE_REQUEST_T* r, int reg) {
  OV(OUTREG) = (uint16_t)reg;
  unsigned eosz = OV(EOSZ);
  return (eosz == 1 && reg == VUQ_REG_AX) || (eosz == 2 && reg == VUQ_REG_EAX) || (eosz == 3 && reg == VUQ_REG_RAX);
}
#define AR_TEST(NAME, N) \
  int vuq_encode_nt_##NAME##_bind(VUQ_ENCODE_REQUEST_T* r, int reg) { return addr_reg(r, reg, N); }
AR_TEST(ARAX, 0)
AR_TEST(ARCX, 1)
AR_TEST(ARDX, 2)
AR_TEST(ARBX, 3)
AR_TEST(ARSP, 4)
AR_TEST(ARBP, 5)
AR_TEST(ARSI, 6)
AR_TEST(ARDI, 7)
AR_TEST(AR8, 8)
AR_TEST(AR9, 9)
AR_TEST(AR10, 10)
AR_TEST(AR11, 11)
AR_TEST(AR12, 12)
AR_TEST(AR13, 13)
AR_TEST(AR14, 14)
AR_TEST(AR15, 15)
#undef AR_TEST

// Size and segment binders ---------------------------------------------------------------------------
int vuq_encode_nt_CR_WIDTH_bind(VUQ_ENCODE_REQUEST_T* r) {
  // Fixes the operand size to the mode's width and marks it as the default. The operand-size step
  // then adds nothing: mode 0 with EOSZ 2 and DF32 gets no 66, and mode 2 with EOSZ 3 and DF64
  // gets no REX.W.
  switch (OV(MODE)) {
    case 0: OV(DF32) = 1; OV(EOSZ) = 2; return 1;
    case 1: return 1;
    case 2: OV(DF64) = 1; OV(EOSZ) = 3; return 1;
    default: return 0;
  }
}

// In mode 2, DF64 makes the operand-size step refuse EOSZ 2 with an error and omit REX.W for EOSZ
// 3.
int vuq_encode_nt_DF64_bind(VUQ_ENCODE_REQUEST_T* r) {
  switch (OV(MODE)) {
    case 0: case 1: return 1;
    case 2: OV(DF64) = 1; return 1;
    default: return 0;
  }
}

int vuq_encode_nt_FORCE64_bind(VUQ_ENCODE_REQUEST_T* r) {
  // EOSZ 3 is set in every mode. Outside mode 2 the operand-size step matches no case for EOSZ 3
  // and fails.
  OV(DF64) = 1;
  OV(EOSZ) = 3;
  return 1;
}

// Turns a segment register into the SEG_OVD code read by the prefix step. No segment, or DS, gives
// 0, meaning no prefix. Any other register fails.
static int override_seg(VUQ_ENCODE_REQUEST_T* r, unsigned seg) {
  switch (seg) {
    case 0: case VUQ_REG_DS: OV(SEG_OVD) = 0; return 1;
    case VUQ_REG_CS: OV(SEG_OVD) = 1; return 1;
    case VUQ_REG_ES: OV(SEG_OVD) = 3; return 1;
    case VUQ_REG_FS: OV(SEG_OVD) = 4; return 1;
    case VUQ_REG_GS: OV(SEG_OVD) = 5; return 1;
    case VUQ_REG_SS: OV(SEG_OVD) = 6; return 1;
    default: return 0;
  }
}
int vuq_encode_nt_OVERRIDE_SEG0_bind(VUQ_ENCODE_REQUEST_T* r) { return override_seg(r, OV(SEG0)); }
int vuq_encode_nt_OVERRIDE_SEG1_bind(VUQ_ENCODE_REQUEST_T* r) { return override_seg(r, OV(SEG1)); }

int vuq_encode_agen_no_segment_bind(VUQ_ENCODE_REQUEST_T* r) {
  // AGEN 0 passes. With AGEN 1 a segment on SEG0 is an error, and any other AGEN value fails
  // without one.
  if (OV(AGEN) == 0) return 1;
  if (OV(AGEN) != 1) return 0;
  if (OV(SEG0) == 0) return 1;
  OV(ERROR) = VUQ_ERROR_GENERAL_ERROR;
  return 0;
}

int vuq_encode_nt_empty(VUQ_ENCODE_REQUEST_T*) { return 1; }

// Memory operand ------------------------------------------------------------------------------
namespace {

// The number (0..15) of a general register of the address size, or -1.
inline int addr_number(VUQ_ENCODE_REQUEST_T* r, int reg) {
  // Returns -1 for a register outside the address-size run, or for an EASZ not in 1..3. With EASZ
  // 3, R12 gives 12.
  int first;
  switch (OV(EASZ)) {
    case 1: first = VUQ_REG_AX; break;
    case 2: first = VUQ_REG_EAX; break;
    case 3: first = VUQ_REG_RAX; break;
    default: return -1;
  }
  OV(OUTREG) = (uint16_t)reg;
  return in_run(reg, first, 16) ? reg - first : -1;
}

inline void set_error(VUQ_ENCODE_REQUEST_T* r) { OV(ERROR) = VUQ_ERROR_GENERAL_ERROR; }

}  // namespace

int vuq_encode_sib_index_bind(VUQ_ENCODE_REQUEST_T* r) {
  if (OV(SIB) != 1) return 1;
  // No index is stored as SIBINDEX 4 with REXX 0. Number 4 itself can't be an index and is an
  // error; number 12 is accepted, since REX.X tells it apart.
  if (OV(INDEX) == 0) {
    OV(SIBINDEX) = 4;
    OV(REXX) = 0;
    return 1;
  }
  int n = addr_number(r, OV(INDEX));
  if (n < 0 || n == 4) {
    set_error(r);
    return 0;
  }
  OV(SIBINDEX) = (uint16_t)(n & 7);
  OV(REXX) = (uint16_t)(n >> 3);
  return 1;
}

int vuq_encode_nt_SIB_BASE0_bind(VUQ_ENCODE_REQUEST_T* r) {
  if (OV(SIB) != 1) return 1;
  unsigned dw = OV(DISP_WIDTH);
  // A SIB with no base must carry a 32-bit displacement, which SIBBASE 5 with mod 0 denotes.
  if (OV(BASE0) == 0) {
    if (dw == 32) {
      OV(SIBBASE) = 5;
      OV(REXB) = 0;
      return 1;
    }
    set_error(r);
    return 0;
  }
  int n = addr_number(r, OV(BASE0));
  // A base whose low three bits are 5 (numbers 5 and 13) needs a displacement of 0, 8 or 32 bits.
  // A zero one is turned into a disp8 of 0 by the mod binder that runs later.
  if (n < 0 || ((n & 7) == 5 && dw != 0 && dw != 8 && dw != 32)) {
    set_error(r);
    return 0;
  }
  OV(SIBBASE) = (uint16_t)(n & 7);
  OV(REXB) = (uint16_t)(n >> 3);
  return 1;
}

int vuq_encode_modrm_rm_bind(VUQ_ENCODE_REQUEST_T* r) {
  unsigned easz = OV(EASZ), dw = OV(DISP_WIDTH), base = OV(BASE0), index = OV(INDEX);
  // Outside 16-bit addressing, a SIB byte is selected by RM 4.
  if (easz != 1 && OV(SIB) == 1) {
    OV(RM) = 4;
    return 1;
  }
  // Outside 64-bit mode, RM 5 with mod 0 is a bare 32-bit address. In 64-bit mode that pattern
  // means RIP-relative, so modrm_bind moves a bare disp32 into a SIB.
  if (easz == 2 && OV(MODE) != 2 && OV(SIB) == 0 && base == 0 && dw == 32) {
    OV(RM) = 5;
    return 1;
  }
  if (OV(MODE) == 2 && OV(SIB) == 0 && base == VUQ_REG_RIP) {
    OV(RM) = 5;
    return 1;
  }
  if (easz == 1) {
    int rm = -1;
    // Follows the fixed 16-bit addressing table. Base 0 with disp16 and BP with no index both take
    // RM 6; the mod binder then gives mod 0 for the absolute form and mod 1 or 2 for BP.
    if (base == VUQ_REG_BX && index == VUQ_REG_SI) rm = 0;
    else if (base == VUQ_REG_BX && index == VUQ_REG_DI) rm = 1;
    else if (base == VUQ_REG_BP && index == VUQ_REG_SI) rm = 2;
    else if (base == VUQ_REG_BP && index == VUQ_REG_DI) rm = 3;
    else if (base == VUQ_REG_SI && index == 0) rm = 4;
    else if (base == VUQ_REG_DI && index == 0) rm = 5;
    else if (base == 0 && index == 0 && dw == 16) rm = 6;
    else if (base == VUQ_REG_BP && index == 0 && (dw == 0 || dw == 8 || dw == 16)) rm = 6;
    else if (base == VUQ_REG_BX && index == 0) rm = 7;
    if (rm < 0) {
      set_error(r);
      return 0;
    }
    OV(RM) = (uint16_t)rm;
    return 1;
  }
  if ((easz == 2 || easz == 3) && OV(SIB) == 0 && base != 0) {
    int n = addr_number(r, base);
    // Numbers with low bits 4 (SP and R12) never reach here without SIB, because modrm_bind forces
    // one. For EAX+disp8, RM is 0 and REXB is 0.
    if (n >= 0 && (n & 7) != 4 && ((n & 7) != 5 || dw == 0 || dw == 8 || dw == 32)) {
      OV(RM) = (uint16_t)(n & 7);
      OV(REXB) = (uint16_t)(n >> 3);
      return 1;
    }
  }
  set_error(r);
  return 0;
}

int vuq_encode_modrm_mod_bind(VUQ_ENCODE_REQUEST_T* r) {
  unsigned easz = OV(EASZ), dw = OV(DISP_WIDTH), base = OV(BASE0);
  // RIP-relative addressing needs mode 2 and a disp32, which vuq_encode_fix_rip_displacement has
  // arranged; it then uses mod 0.
  if (base == VUQ_REG_RIP) {
    if (OV(MODE) == 2 && dw == 32) {
      OV(MOD) = 0;
      return 1;
    }
    set_error(r);
    return 0;
  }
  if (easz == 1) {
    // [BP] with no displacement is written as mod 1 plus a disp8 of 0, since mod 0 with RM 6 is
    // the absolute form.
    if (dw == 0 && base == VUQ_REG_BP && OV(INDEX) == 0) {
      OV(MOD) = 1;
      vuq_operand_values_set_displacement(&r->operand_values, 0, 8);
      return 1;
    }
    if (dw == 0 && base != 0) { OV(MOD) = 0; return 1; }
    if (dw == 8) { OV(MOD) = 1; return 1; }
    // A disp16 with no base is the absolute form, mod 0. With a base it is mod 2.
    if (dw == 16) { OV(MOD) = base == 0 ? 0 : 2; return 1; }
    set_error(r);
    return 0;
  }
  if (easz == 2 || easz == 3) {
    int n = base ? addr_number(r, base) : -1;
    // A base with low bits 5 and no displacement gets a zero disp8 and mod 1. For example, [EBP]
    // becomes mod 1 disp 0, and [R13] does the same.
    if (dw == 0 && n >= 0) {
      if ((n & 7) == 5) {
        OV(MOD) = 1;
        vuq_operand_values_set_displacement(&r->operand_values, 0, 8);
      } else {
        OV(MOD) = 0;
      }
      return 1;
    }
    if (dw == 8) { OV(MOD) = 1; return 1; }
    // Base 0 with disp32 takes mod 0, either with RM 5 or with SIB base 5.
    if (dw == 32 && base == 0) { OV(MOD) = 0; return 1; }
    if (dw == 32 && n >= 0) { OV(MOD) = 2; return 1; }
  }
  set_error(r);
  return 0;
}

int vuq_encode_default_segment_bind(VUQ_ENCODE_REQUEST_T* r) {
  unsigned base = OV(BASE0);
  if (base == VUQ_REG_RIP) return 1;
  if (base == 0) {
    OV(DEFAULT_SEG) = 0;
    return 1;
  }
  int n = addr_number(r, base);
  if (n < 0) return 0;
  // Register numbers 4 and 5 (SP and BP of the address size) default to SS, marked 1; other bases
  // default to DS, marked 0. RIP leaves DEFAULT_SEG as it was.
  OV(DEFAULT_SEG) = (n == 4 || n == 5) ? 1 : 0;
  return 1;
}

int vuq_encode_segment_override_bind(VUQ_ENCODE_REQUEST_T* r) {
  unsigned def = OV(DEFAULT_SEG), ovd = 0;
  switch (OV(SEG0)) {
    case VUQ_REG_CS: ovd = 1; break;
    // An override equal to the default segment is dropped. DS becomes code 2 only when the default
    // is SS, and SS becomes code 6 only when the default is DS.
    case VUQ_REG_DS: ovd = def == 1 ? 2 : 0; break;
    case VUQ_REG_ES: ovd = 3; break;
    case VUQ_REG_FS: ovd = 4; break;
    case VUQ_REG_GS: ovd = 5; break;
    case VUQ_REG_SS: ovd = def == 0 ? 6 : 0; break;
    default: ovd = 0; break;
  }
  // A DEFAULT_SEG above 1 clears any override.
  if (def > 1) ovd = 0;
  OV(SEG_OVD) = (uint16_t)ovd;
  return 1;
}

int vuq_encode_nt_SIB_bind(VUQ_ENCODE_REQUEST_T* r) {
  if (OV(SIB) == 1) {
    // Records the SIB byte in the encoder variables so modrm_emit writes it. SIB values other than
    // 0 and 1 fail.
    vuq_encode_vars(r)->sib = 1;
    return 1;
  }
  return OV(SIB) == 0;
}

int vuq_encode_nt_MEMDISP_bind(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  // The displacement width maps to 1..4 for 8, 16, 32 and 64 bits. Width 0 leaves memdisp 0, so
  // nothing is emitted.
  switch (OV(DISP_WIDTH)) {
    case 8: v->memdisp = 1; break;
    case 16: v->memdisp = 2; break;
    case 32: v->memdisp = 3; break;
    case 64: v->memdisp = 4; break;
    default: break;
  }
  return 1;
}

int vuq_encode_modrm_bind(VUQ_ENCODE_REQUEST_T* r) {
  unsigned easz = OV(EASZ), base = OV(BASE0);
  if (easz != 1) {
    bool need = OV(INDEX) != 0;
    // A SIB is required for any index, for a bare disp32 in 64-bit mode (where RM 5 would mean
    // RIP), and for base numbers 4 and 12, whose RM encoding 4 is the SIB escape.
    if (OV(MODE) == 2 && base == 0 && OV(DISP_WIDTH) == 32) need = true;
    if (base != 0) {
      int n = addr_number(r, base);
      if (n == 4 || n == 12) need = true;
    }
    if (need) OV(SIB) = 1;
  }
  if (OV(SIB) == 1) {
    // Scale 0 or 1 encodes as 0, and 2, 4, 8 as 1, 2, 3; any other scale is an error.
    switch (OV(SCALE)) {
      case 0: case 1: OV(SIBSCALE) = 0; break;
      case 2: OV(SIBSCALE) = 1; break;
      case 4: OV(SIBSCALE) = 2; break;
      case 8: OV(SIBSCALE) = 3; break;
      default: set_error(r); return 0;
    }
  } else if (OV(SIB) != 0) {
    return 0;
  }
  // Order matters. The mod binder may add a zero disp8 that SIB_BASE0 already allowed for.
  // DEFAULT_SEG must be set before the override binder reads it. MEMDISP runs last so it sees the
  // final displacement width.
  return vuq_encode_sib_index_bind(r) && vuq_encode_nt_SIB_BASE0_bind(r) && vuq_encode_modrm_rm_bind(r) &&
         vuq_encode_modrm_mod_bind(r) && vuq_encode_default_segment_bind(r) &&
         vuq_encode_segment_override_bind(r) && vuq_encode_nt_SIB_bind(r) && vuq_encode_nt_MEMDISP_bind(r);
}

int vuq_encode_modrm_emit(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  if (v->sib == 1) {
    // Writes the SIB byte as scale·64 + index·8 + base. Scale 2, index 1 and base 5 give 0x8D.
    vuq_encode_emit_bits(r, 8, (OV(SIBSCALE) & 3) * 64u + (OV(SIBINDEX) & 7) * 8u + (OV(SIBBASE) & 7));
    if (OV(ERROR)) return 0;
  }
  switch (v->memdisp) {
    // The displacement follows in 16-bit chunks starting with DISP0, each written low byte first.
    // An 8-bit displacement writes only the low byte of DISP0.
    case 1: vuq_encode_emit_bits(r, 8, OV(DISP0) & 0xFF); break;
    case 2: vuq_encode_emit_bits(r, 16, OV(DISP0)); break;
    case 3: vuq_encode_emit_bits(r, 16, OV(DISP0)); vuq_encode_emit_bits(r, 16, OV(DISP1)); break;
    case 4:
      vuq_encode_emit_bits(r, 16, OV(DISP0));
      vuq_encode_emit_bits(r, 16, OV(DISP1));
      vuq_encode_emit_bits(r, 16, OV(DISP2));
      vuq_encode_emit_bits(r, 16, OV(DISP3));
      break;
    default: break;
  }
  return OV(ERROR) ? 0 : 1;
}

int vuq_encode_check_memory_width(VUQ_ENCODE_REQUEST_T* r, int width_code) {
  if (width_code < 0 || width_code > VUQ_OPERAND_WIDTH_LAST) return 0;
  // Looks up the operand width in bits for the current EOSZ. Widths under 8 bits accept any memory
  // width; otherwise a 32-bit width needs MEM_WIDTH 4.
  unsigned bits = vuq_operand_width_bits[width_code][OV(EOSZ) & 3];
  return bits < 8 || bits / 8 == OV(MEM_WIDTH);
}

// Immediates and displacements -------------------------------------------------------------------
int vuq_encode_nt_SIMM8_bind(VUQ_ENCODE_REQUEST_T* r) {
  if (OV(IMM_WIDTH) != 8) return 0;
  // Marks the immediate as signed and flags it for SIMM8_emit. Any width other than 8 fails the
  // bind.
  OV(IMM0SIGNED) = 1;
  vuq_encode_vars(r)->simm8 = 1;
  return 1;
}
int vuq_encode_nt_UIMM8_bind(VUQ_ENCODE_REQUEST_T* r) {
  if (OV(IMM_WIDTH) != 8) return 0;
  vuq_encode_vars(r)->uimm8 = 1;
  return 1;
}
int vuq_encode_nt_UIMM16_bind(VUQ_ENCODE_REQUEST_T* r) {
  if (OV(IMM_WIDTH) != 16) return 0;
  vuq_encode_vars(r)->uimm16 = 1;
  return 1;
}
int vuq_encode_nt_SIMMZ_bind(VUQ_ENCODE_REQUEST_T* r) {
  unsigned w = OV(IMM_WIDTH), eosz = OV(EOSZ), c = 0;
  // The immediate must match the operand size, except that a 64-bit operand size takes a 32-bit
  // signed immediate. Codes 2 and 3 both emit two 16-bit chunks.
  if (w == 16 && eosz == 1) c = 1;
  else if (w == 32 && eosz == 2) c = 2;
  else if (w == 32 && eosz == 3) c = 3;
  else return 0;
  vuq_encode_vars(r)->simmz = (uint16_t)c;
  OV(IMM0SIGNED) = 1;
  return 1;
}
int vuq_encode_nt_UIMMV_bind(VUQ_ENCODE_REQUEST_T* r) {
  unsigned w = OV(IMM_WIDTH), eosz = OV(EOSZ), c = 0;
  // Unlike SIMMZ, a 64-bit operand size needs a full 64-bit immediate. Code 3 emits four 16-bit
  // chunks, UIMM00 through UIMM03.
  if (w == 16 && eosz == 1) c = 1;
  else if (w == 32 && eosz == 2) c = 2;
  else if (w == 64 && eosz == 3) c = 3;
  else return 0;
  vuq_encode_vars(r)->uimmv = (uint16_t)c;
  return 1;
}
int vuq_encode_nt_UIMM8_1_bind(VUQ_ENCODE_REQUEST_T* r) {
  // Flags the second 8-bit immediate, which UIMM8_1_emit takes from UIMM1 with no width check.
  vuq_encode_vars(r)->uimm8_1 = 1;
  return 1;
}
int vuq_encode_nt_SE_IMM8_bind(VUQ_ENCODE_REQUEST_T* r) {
  vuq_encode_vars(r)->se_imm8 = 1;
  return 1;
}
// Only an 8-bit immediate equal to 1 matches. No flag is set, so nothing is emitted for it.
int vuq_encode_nt_ONE_bind(VUQ_ENCODE_REQUEST_T* r) { return OV(IMM_WIDTH) == 8 && (OV(UIMM00) & 0xFF) == 1; }
int vuq_encode_nt_MEMDISPV_bind(VUQ_ENCODE_REQUEST_T* r) {
  // The displacement width must equal the address size: 16, 32 or 64 bits for EASZ 1, 2 or 3.
  unsigned w = OV(DISP_WIDTH), easz = OV(EASZ), c = 0;
  if (w == 16 && easz == 1) c = 1;
  else if (w == 32 && easz == 2) c = 2;
  else if (w == 64 && easz == 3) c = 3;
  else return 0;
  vuq_encode_vars(r)->memdispv = (uint16_t)c;
  return 1;
}
int vuq_encode_nt_BRDISP8_bind(VUQ_ENCODE_REQUEST_T* r) {
  if (OV(BRDISP_WIDTH) != 8) return 0;
  vuq_encode_vars(r)->brdisp8 = 1;
  return 1;
}
int vuq_encode_nt_BRDISP32_bind(VUQ_ENCODE_REQUEST_T* r) {
  if (OV(BRDISP_WIDTH) != 32) return 0;
  vuq_encode_vars(r)->brdisp32 = 1;
  return 1;
}
int vuq_encode_nt_BRDISPZ_bind(VUQ_ENCODE_REQUEST_T* r) {
  // A 64-bit operand size uses a 32-bit branch displacement, so codes 2 and 3 both emit BRDISP0
  // and then BRDISP1.
  unsigned w = OV(BRDISP_WIDTH), eosz = OV(EOSZ), c = 0;
  if (w == 16 && eosz == 1) c = 1;
  else if (w == 32 && eosz == 2) c = 2;
  else if (w == 32 && eosz == 3) c = 3;
  else return 0;
  vuq_encode_vars(r)->brdispz = (uint16_t)c;
  return 1;
}

// Each emitter writes only what its binder flagged. It reports failure through OV(ERROR), which
// emit_bits sets when the buffer runs out.
#define EMIT_DONE return OV(ERROR) ? 0 : 1
int vuq_encode_nt_SIMM8_emit(VUQ_ENCODE_REQUEST_T* r) {
  if (vuq_encode_vars(r)->simm8 == 1) vuq_encode_emit_bits(r, 8, OV(UIMM00) & 0xFF);
  EMIT_DONE;
}
int vuq_encode_nt_UIMM8_emit(VUQ_ENCODE_REQUEST_T* r) {
  if (vuq_encode_vars(r)->uimm8 == 1) vuq_encode_emit_bits(r, 8, OV(UIMM00) & 0xFF);
  EMIT_DONE;
}
int vuq_encode_nt_UIMM16_emit(VUQ_ENCODE_REQUEST_T* r) {
  if (vuq_encode_vars(r)->uimm16 == 1) vuq_encode_emit_bits(r, 16, OV(UIMM00));
  EMIT_DONE;
}
int vuq_encode_nt_SIMMZ_emit(VUQ_ENCODE_REQUEST_T* r) {
  unsigned c = vuq_encode_vars(r)->simmz;
  if (c >= 1) vuq_encode_emit_bits(r, 16, OV(UIMM00));
  if (c >= 2) vuq_encode_emit_bits(r, 16, OV(UIMM01));
  EMIT_DONE;
}
int vuq_encode_nt_UIMMV_emit(VUQ_ENCODE_REQUEST_T* r) {
  unsigned c = vuq_encode_vars(r)->uimmv;
  if (c >= 1) vuq_encode_emit_bits(r, 16, OV(UIMM00));
  if (c >= 2) vuq_encode_emit_bits(r, 16, OV(UIMM01));
  if (c >= 3) {
    vuq_encode_emit_bits(r, 16, OV(UIMM02));
    vuq_encode_emit_bits(r, 16, OV(UIMM03));
  }
  EMIT_DONE;
}
int vuq_encode_nt_UIMM8_1_emit(VUQ_ENCODE_REQUEST_T* r) {
  if (vuq_encode_vars(r)->uimm8_1 == 1) vuq_encode_emit_bits(r, 8, OV(UIMM1) & 0xFF);
  EMIT_DONE;
}
int vuq_encode_nt_SE_IMM8_emit(VUQ_ENCODE_REQUEST_T* r) {
  // Unlike the other emitters, this one fails if its binder did not run.
  if (vuq_encode_vars(r)->se_imm8 != 1) return 0;
  // ESRC fills the high nibble and the low four bits of UIMM00 fill the low nibble. ESRC 11 with
  // UIMM00 3 gives 0xB3.
  vuq_encode_emit_bits(r, 8, ((OV(ESRC) & 15u) << 4) + (OV(UIMM00) & 15u));
  EMIT_DONE;
}
int vuq_encode_nt_MEMDISPV_emit(VUQ_ENCODE_REQUEST_T* r) {
  unsigned c = vuq_encode_vars(r)->memdispv;
  if (c >= 1) vuq_encode_emit_bits(r, 16, OV(DISP0));
  if (c >= 2) vuq_encode_emit_bits(r, 16, OV(DISP1));
  if (c >= 3) {
    vuq_encode_emit_bits(r, 16, OV(DISP2));
    vuq_encode_emit_bits(r, 16, OV(DISP3));
  }
  EMIT_DONE;
}
int vuq_encode_nt_BRDISP8_emit(VUQ_ENCODE_REQUEST_T* r) {
  if (vuq_encode_vars(r)->brdisp8 == 1) vuq_encode_emit_bits(r, 8, OV(BRDISP0) & 0xFF);
  EMIT_DONE;
}
int vuq_encode_nt_BRDISP32_emit(VUQ_ENCODE_REQUEST_T* r) {
  if (vuq_encode_vars(r)->brdisp32 == 1) {
    vuq_encode_emit_bits(r, 16, OV(BRDISP0));
    vuq_encode_emit_bits(r, 16, OV(BRDISP1));
  }
  EMIT_DONE;
}
int vuq_encode_nt_BRDISPZ_emit(VUQ_ENCODE_REQUEST_T* r) {
  unsigned c = vuq_encode_vars(r)->brdispz;
  if (c >= 1) vuq_encode_emit_bits(r, 16, OV(BRDISP0));
  if (c >= 2) vuq_encode_emit_bits(r, 16, OV(BRDISP1));
  EMIT_DONE;
}
#undef EMIT_DONE
