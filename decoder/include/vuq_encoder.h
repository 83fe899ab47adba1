// Public interface of the x86 instruction encoder: a decoded instruction record, converted
// into a request, is turned back into machine code by per-class encoding rules.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vuq_decoder.h"

// Working variables of one vuq_encode call; reached from the request through `scratch`.
// Each choice field is 0 until the nonterminal's bind makes a choice; its emit switches on it.
typedef struct {
  // The choice fields hold the choices of the rule being tried. vuq_encode_snapshot_restore copies
  // this whole struct back after a failed attempt, so a field added here is rolled back with the
  // rest without further code.
  uint16_t memdispv;
  uint16_t vex_map;
  uint16_t sib;
  uint16_t uimm8_1;
  uint16_t vex_l_pp;
  uint16_t prefixes;
  uint16_t encoding;
  uint16_t rule;
  uint16_t vex_xb;
  uint16_t vex_vvvv;
  uint16_t simm8;
  uint16_t uimm8;
  uint16_t brdisp8;
  uint16_t rex;
  uint16_t uimm16;
  uint16_t vex_c4;
  uint16_t vex_r;
  uint16_t brdisp32;
  uint16_t se_imm8;
  uint16_t simmz;
  uint16_t uimmv;
  uint16_t memdisp;
  uint16_t brdispz;
  // buffer_length and bit_position are inside the same snapshot, so a failed rule attempt also
  // returns them to the values they had before that attempt.
  uint32_t buffer_length;
  uint32_t bit_position;
} VUQ_ENCODER_VARS_T;

// Both halves of a class entry and every bind or emit below that takes only the request share this
// signature. The register nonterminals take an extra reg argument, so they do not fit it.
typedef int (*VUQ_ENCODE_FUNCTION_T)(VUQ_ENCODE_REQUEST_T*);

// One entry per instruction class. Bind chooses a rule, and emit writes it by switching on the
// choices that bind left in the working variables.
typedef struct {
  VUQ_ENCODE_FUNCTION_T bind;
  VUQ_ENCODE_FUNCTION_T emit;
} VUQ_ENCODE_ICLASS_ENTRY_T;

// Four slots per pattern. Each slot is a uint8_t, so each stored name value must fit in 0..255.
typedef struct {
  uint8_t names[4];
} VUQ_OPERAND_ORDER_PATTERN_T;

// Size of vuq_encode_operand_order_patterns. It is an enum constant so that it can size the array
// declaration in C.
enum { VUQ_ENCODE_OPERAND_ORDER_PATTERN_COUNT = 28 };

// Indexed by iclass value 0 through VUQ_ICLASS_LAST - 1. VUQ_ICLASS_LAST itself has no entry.
extern VUQ_ENCODE_ICLASS_ENTRY_T vuq_encode_iclass_table[VUQ_ICLASS_LAST];
extern VUQ_OPERAND_ORDER_PATTERN_T vuq_encode_operand_order_patterns[VUQ_ENCODE_OPERAND_ORDER_PATTERN_COUNT];

// Entry ---------------------------------------------------------------------------------
void vuq_encode_request_init_from_decode(VUQ_ENCODE_REQUEST_T* r);
VUQ_ERROR_ENUM_T vuq_encode(VUQ_ENCODE_REQUEST_T* r, uint8_t* buffer, uint32_t length, uint32_t* out_length);
uint32_t vuq_encode_request_get_iclass(const VUQ_ENCODE_REQUEST_T* r);
int32_t vuq_encode_request_print(const VUQ_ENCODE_REQUEST_T* r, char* buffer, uint32_t length);
void vuq_encode_emit_bits(VUQ_ENCODE_REQUEST_T* r, unsigned n, uint64_t value);
void vuq_encode_fix_rip_displacement(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_iclass_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_iclass_emit(VUQ_ENCODE_REQUEST_T* r);
void vuq_encode_init_iclass_table(void);
void vuq_encode_init_operand_order_patterns(void);
// Fills the encoder's tables when the decoder's start-up has not done it (idempotent).
void vuq_encode_tables_init(void);

// Pipeline --------------------------------------------------------------------------------
int vuq_encode_bind_emit(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_ASZ_NONTERM_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_rep_check_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_OSZ_NONTERM_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_PREFIXES_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_PREFIXES_emit(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_rex_vex_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_rex_vex_emit(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_rex_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_vex_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_vex_emit(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_XB_INVERT_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_XB_INVERT_emit(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_vex_vvvv_emit(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_vex_l_pp_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_vex_l_pp_emit(VUQ_ENCODE_REQUEST_T* r);

// Memory operands, displacements and immediates ------------------------------------------------
int vuq_encode_modrm_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_modrm_emit(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_check_memory_width(VUQ_ENCODE_REQUEST_T* r, int width_code);
int vuq_encode_sib_index_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_SIB_BASE0_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_modrm_rm_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_modrm_mod_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_default_segment_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_segment_override_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_SIB_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_MEMDISP_bind(VUQ_ENCODE_REQUEST_T* r);

// Declares a bind and emit pair by token pasting. For example, VUQ_ENCODE_IMM_NT(SIMM8) yields
// vuq_encode_nt_SIMM8_bind and vuq_encode_nt_SIMM8_emit, both of the VUQ_ENCODE_FUNCTION_T shape.
// The macro is undefined right after its uses.
#define VUQ_ENCODE_IMM_NT(X)                          \
  int vuq_encode_nt_##X##_bind(VUQ_ENCODE_REQUEST_T* r); \
  int vuq_encode_nt_##X##_emit(VUQ_ENCODE_REQUEST_T* r);
// Each of these eleven names has a lower-case choice field of the same name in VUQ_ENCODER_VARS_T,
// for example SIMM8 and simm8, or UIMM8_1 and uimm8_1.
VUQ_ENCODE_IMM_NT(SIMM8)
VUQ_ENCODE_IMM_NT(UIMM8)
VUQ_ENCODE_IMM_NT(UIMM16)
VUQ_ENCODE_IMM_NT(SIMMZ)
VUQ_ENCODE_IMM_NT(UIMMV)
VUQ_ENCODE_IMM_NT(UIMM8_1)
VUQ_ENCODE_IMM_NT(SE_IMM8)
VUQ_ENCODE_IMM_NT(MEMDISPV)
VUQ_ENCODE_IMM_NT(BRDISP8)
VUQ_ENCODE_IMM_NT(BRDISP32)
VUQ_ENCODE_IMM_NT(BRDISPZ)
#undef VUQ_ENCODE_IMM_NT
int vuq_encode_nt_ONE_bind(VUQ_ENCODE_REQUEST_T* r);

// Nonterminal helpers --------------------------------------------------------------------------
#define VUQ_ENCODE_REG_NT(X) int vuq_encode_nt_##X##_bind(VUQ_ENCODE_REQUEST_T* r, int reg);
// These declare a bind only, with the register to encode passed as reg. No emit is declared for
// them, and the extra parameter keeps them out of VUQ_ENCODE_FUNCTION_T slots.
VUQ_ENCODE_REG_NT(GPR8_R)
VUQ_ENCODE_REG_NT(GPR8_B)
VUQ_ENCODE_REG_NT(GPR16_R)
VUQ_ENCODE_REG_NT(GPR16_B)
VUQ_ENCODE_REG_NT(GPR32_R)
VUQ_ENCODE_REG_NT(GPR32_B)
VUQ_ENCODE_REG_NT(GPR64_R)
VUQ_ENCODE_REG_NT(GPR64_B)
VUQ_ENCODE_REG_NT(GPRV_R)
VUQ_ENCODE_REG_NT(GPRV_B)
VUQ_ENCODE_REG_NT(GPRZ_R)
VUQ_ENCODE_REG_NT(GPRZ_B)
VUQ_ENCODE_REG_NT(GPRY_R)
VUQ_ENCODE_REG_NT(GPRY_B)
VUQ_ENCODE_REG_NT(CR_R)
VUQ_ENCODE_REG_NT(DR_R)
VUQ_ENCODE_REG_NT(SEG)
VUQ_ENCODE_REG_NT(X87)
VUQ_ENCODE_REG_NT(MMX_R)
VUQ_ENCODE_REG_NT(MMX_B)
VUQ_ENCODE_REG_NT(XMM_R)
VUQ_ENCODE_REG_NT(XMM_B)
VUQ_ENCODE_REG_NT(XMM_N)
VUQ_ENCODE_REG_NT(XMM_SE64)
VUQ_ENCODE_REG_NT(XMM_SE)
VUQ_ENCODE_REG_NT(YMM_R)
VUQ_ENCODE_REG_NT(YMM_B)
VUQ_ENCODE_REG_NT(YMM_N)
VUQ_ENCODE_REG_NT(YMM_SE64)
VUQ_ENCODE_REG_NT(YMM_SE)
VUQ_ENCODE_REG_NT(OEAX)
VUQ_ENCODE_REG_NT(ORAX)
VUQ_ENCODE_REG_NT(ARAX)
VUQ_ENCODE_REG_NT(ARCX)
VUQ_ENCODE_REG_NT(ARDX)
VUQ_ENCODE_REG_NT(ARBX)
VUQ_ENCODE_REG_NT(ARSP)
VUQ_ENCODE_REG_NT(ARBP)
VUQ_ENCODE_REG_NT(ARSI)
VUQ_ENCODE_REG_NT(ARDI)
VUQ_ENCODE_REG_NT(AR8)
VUQ_ENCODE_REG_NT(AR9)
VUQ_ENCODE_REG_NT(AR10)
VUQ_ENCODE_REG_NT(AR11)
VUQ_ENCODE_REG_NT(AR12)
VUQ_ENCODE_REG_NT(AR13)
VUQ_ENCODE_REG_NT(AR14)
VUQ_ENCODE_REG_NT(AR15)
#undef VUQ_ENCODE_REG_NT

int vuq_encode_nt_CR_WIDTH_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_DF64_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_FORCE64_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_OVERRIDE_SEG0_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_OVERRIDE_SEG1_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_agen_no_segment_bind(VUQ_ENCODE_REQUEST_T* r);
int vuq_encode_nt_empty(VUQ_ENCODE_REQUEST_T* r);

// The working variables of the call in progress.
static inline VUQ_ENCODER_VARS_T* vuq_encode_vars(VUQ_ENCODE_REQUEST_T* r) {
  // scratch must point at the VUQ_ENCODER_VARS_T of the running vuq_encode call. The snapshot
  // helpers read and write the same object through this pointer.
  return (VUQ_ENCODER_VARS_T*)r->scratch;
}
