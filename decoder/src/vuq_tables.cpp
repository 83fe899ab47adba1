// Run-time tables, their one-time initialisation and the small lookups over them.
#include "vuq_internal.h"

// first_time makes vuq_tables_init do its work once. The two pending flags record which table
// groups are still unbuilt.
int32_t vuq_tables_first_time = 1;
int32_t vuq_decoder_tables_pending = 1;
int32_t vuq_encoder_tables_pending = 1;
// Optional; while it is null, the encoder step only clears its pending flag.
void (*vuq_encoder_tables_init_hook)(void) = nullptr;

// One row per width code, filled by set_width in the order b8, b16, b32, b64. Codes not set below
// stay zero as static storage.
uint16_t vuq_operand_width_bits[VUQ_OPERAND_WIDTH_LAST + 1][4];
int32_t vuq_register_bits_table[VUQ_REG_LAST];
int32_t vuq_register_kind_table[VUQ_REG_LAST];
int32_t vuq_register_gpr_size_table[VUQ_REG_LAST];
uint64_t vuq_chip_masks[VUQ_CHIP_COUNT];

static void vuq_init_step_nothing(void) {}

// Clears the pending flag before building, so the second check in vuq_tables_init does not build
// the tables again. The step named nothing is an empty function.
static void decoder_tables(void) {
  vuq_decoder_tables_pending = 0;
  vuq_init_operand_widths();
  vuq_init_register_tables();
  vuq_init_lookup_tables();
  vuq_init_size_names();
  vuq_init_operand_ctypes();
  vuq_init_print_tables();
  vuq_init_flags_tables();
  vuq_init_step_nothing();
  vuq_init_chip_masks();
  vuq_init_compiled_subgraphs();
}

// The first call builds the decoder tables and then runs the encoder hook, if one is set. Every
// later call returns at once, so a hook installed after the first call never runs.
void vuq_tables_init(void) {
  if (vuq_tables_first_time == 0) return;
  vuq_tables_first_time = 0;
  if (vuq_decoder_tables_pending) decoder_tables();
  if (vuq_encoder_tables_pending) {
    vuq_encoder_tables_pending = 0;
    if (vuq_decoder_tables_pending) decoder_tables();
    if (vuq_encoder_tables_init_hook) vuq_encoder_tables_init_hook();
  }
}

static void set_width(int w, unsigned b8, unsigned b16, unsigned b32, unsigned b64) {
  vuq_operand_width_bits[w][0] = (uint16_t)b8;
  vuq_operand_width_bits[w][1] = (uint16_t)b16;
  vuq_operand_width_bits[w][2] = (uint16_t)b32;
  vuq_operand_width_bits[w][3] = (uint16_t)b64;
}

// Fixed widths give the same bit count in all four columns. The scalable ones below differ per
// column and leave the 8-bit column at 0. For example, Z gives 16, 32, 32, so its last column
// stays at 32, and SPW8 gives 0 in its last column.
void vuq_init_operand_widths(void) {
  struct Fixed { int w; unsigned bits; };
  static const Fixed fixed[] = {
      {VUQ_OPERAND_WIDTH_I1, 1}, {VUQ_OPERAND_WIDTH_I2, 2}, {VUQ_OPERAND_WIDTH_I3, 3},
      {VUQ_OPERAND_WIDTH_I4, 4}, {VUQ_OPERAND_WIDTH_I5, 5}, {VUQ_OPERAND_WIDTH_I6, 6},
      {VUQ_OPERAND_WIDTH_I7, 7}, {VUQ_OPERAND_WIDTH_I8, 8}, {VUQ_OPERAND_WIDTH_B, 8},
      {VUQ_OPERAND_WIDTH_W, 16}, {VUQ_OPERAND_WIDTH_MEM16, 16}, {VUQ_OPERAND_WIDTH_MEM16INT, 16},
      {VUQ_OPERAND_WIDTH_D, 32}, {VUQ_OPERAND_WIDTH_A16, 32}, {VUQ_OPERAND_WIDTH_MEM32INT, 32},
      {VUQ_OPERAND_WIDTH_MEM32REAL, 32}, {VUQ_OPERAND_WIDTH_SI, 32}, {VUQ_OPERAND_WIDTH_SS, 32},
      {VUQ_OPERAND_WIDTH_A32, 64}, {VUQ_OPERAND_WIDTH_MB, 64}, {VUQ_OPERAND_WIDTH_MW, 64},
      {VUQ_OPERAND_WIDTH_MD, 64}, {VUQ_OPERAND_WIDTH_MQ, 64}, {VUQ_OPERAND_WIDTH_M64INT, 64},
      {VUQ_OPERAND_WIDTH_M64REAL, 64}, {VUQ_OPERAND_WIDTH_PI, 64}, {VUQ_OPERAND_WIDTH_Q, 64},
      {VUQ_OPERAND_WIDTH_SD, 64}, {VUQ_OPERAND_WIDTH_F80, 80}, {VUQ_OPERAND_WIDTH_MEM80DEC, 80},
      {VUQ_OPERAND_WIDTH_MEM80REAL, 80}, {VUQ_OPERAND_WIDTH_S64, 80}, {VUQ_OPERAND_WIDTH_MEM14, 112},
      {VUQ_OPERAND_WIDTH_DQ, 128}, {VUQ_OPERAND_WIDTH_PD, 128}, {VUQ_OPERAND_WIDTH_PS, 128},
      {VUQ_OPERAND_WIDTH_X128, 128}, {VUQ_OPERAND_WIDTH_XB, 128}, {VUQ_OPERAND_WIDTH_XD, 128},
      {VUQ_OPERAND_WIDTH_XQ, 128}, {VUQ_OPERAND_WIDTH_XW, 128}, {VUQ_OPERAND_WIDTH_XUB, 128},
      {VUQ_OPERAND_WIDTH_XUD, 128}, {VUQ_OPERAND_WIDTH_XUQ, 128}, {VUQ_OPERAND_WIDTH_XUW, 128},
      {VUQ_OPERAND_WIDTH_MEM28, 224}, {VUQ_OPERAND_WIDTH_QQ, 256}, {VUQ_OPERAND_WIDTH_Y128, 256},
      {VUQ_OPERAND_WIDTH_YB, 256}, {VUQ_OPERAND_WIDTH_YD, 256}, {VUQ_OPERAND_WIDTH_YQ, 256},
      {VUQ_OPERAND_WIDTH_YW, 256}, {VUQ_OPERAND_WIDTH_YPD, 256}, {VUQ_OPERAND_WIDTH_YPS, 256},
      {VUQ_OPERAND_WIDTH_YUB, 256}, {VUQ_OPERAND_WIDTH_YUD, 256}, {VUQ_OPERAND_WIDTH_YUQ, 256},
      {VUQ_OPERAND_WIDTH_YUW, 256}, {VUQ_OPERAND_WIDTH_MPREFETCH, 512}, {VUQ_OPERAND_WIDTH_MEM94, 752},
      {VUQ_OPERAND_WIDTH_MEM108, 864}, {VUQ_OPERAND_WIDTH_MFPXENV, 4096}, {VUQ_OPERAND_WIDTH_MXSAVE, 4608},
  };
  for (const Fixed& f : fixed) set_width(f.w, f.bits, f.bits, f.bits, f.bits);
  set_width(VUQ_OPERAND_WIDTH_ASZ, 0, 16, 32, 64);
  set_width(VUQ_OPERAND_WIDTH_SSZ, 0, 16, 32, 64);
  set_width(VUQ_OPERAND_WIDTH_V, 0, 16, 32, 64);
  set_width(VUQ_OPERAND_WIDTH_SPW, 0, 16, 32, 64);
  set_width(VUQ_OPERAND_WIDTH_Y, 0, 32, 32, 64);
  set_width(VUQ_OPERAND_WIDTH_Z, 0, 16, 32, 32);
  set_width(VUQ_OPERAND_WIDTH_P, 0, 32, 48, 48);
  set_width(VUQ_OPERAND_WIDTH_P2, 0, 32, 48, 80);
  set_width(VUQ_OPERAND_WIDTH_S, 0, 48, 80, 80);
  set_width(VUQ_OPERAND_WIDTH_SPW8, 0, 128, 256, 0);
  set_width(VUQ_OPERAND_WIDTH_SPW3, 0, 48, 96, 192);
  set_width(VUQ_OPERAND_WIDTH_SPW2, 0, 32, 64, 96);
}

// Inclusive range; it relies on the register enumeration being contiguous from first to last.
static void reg_range(int first, int last, int bits, int kind, int gpr) {
  for (int r = first; r <= last; r++) {
    vuq_register_bits_table[r] = bits;
    vuq_register_kind_table[r] = kind;
    vuq_register_gpr_size_table[r] = gpr;
  }
}

// Kind codes 1 and 2 feed the length override for control and debug registers. GPR classes are 5
// for 16-bit, 6 for 32-bit, 7 for 64-bit and 8 for byte registers, with AH..BH sharing class 8.
// Registers not listed keep zero in all three tables.
void vuq_init_register_tables(void) {
  reg_range(VUQ_REG_CR0, VUQ_REG_CR15, 32, 1, 0);
  reg_range(VUQ_REG_DR0, VUQ_REG_DR15, 32, 2, 0);
  reg_range(VUQ_REG_FLAGS, VUQ_REG_FLAGS, 16, 3, 0);
  reg_range(VUQ_REG_EFLAGS, VUQ_REG_EFLAGS, 32, 3, 0);
  reg_range(VUQ_REG_RFLAGS, VUQ_REG_RFLAGS, 64, 3, 0);
  reg_range(VUQ_REG_AX, VUQ_REG_R15W, 16, 4, 5);
  reg_range(VUQ_REG_EAX, VUQ_REG_R15D, 32, 4, 6);
  reg_range(VUQ_REG_RAX, VUQ_REG_R15, 64, 4, 7);
  reg_range(VUQ_REG_AL, VUQ_REG_R15B, 8, 4, 8);
  reg_range(VUQ_REG_AH, VUQ_REG_BH, 8, 4, 8);
  reg_range(VUQ_REG_RIP, VUQ_REG_RIP, 64, 9, 0);
  reg_range(VUQ_REG_EIP, VUQ_REG_EIP, 32, 9, 0);
  reg_range(VUQ_REG_IP, VUQ_REG_IP, 16, 9, 0);
  reg_range(VUQ_REG_MMX0, VUQ_REG_MMX7, 64, 10, 0);
  reg_range(VUQ_REG_MXCSR, VUQ_REG_MXCSR, 0, 11, 0);
  reg_range(VUQ_REG_STACKPUSH, VUQ_REG_X87POP2, 0, 12, 0);
  reg_range(VUQ_REG_CS, VUQ_REG_GS, 16, 13, 0);
  reg_range(VUQ_REG_TMP0, VUQ_REG_TMP15, 0, 14, 0);
  reg_range(VUQ_REG_ST0, VUQ_REG_ST7, 80, 15, 0);
  reg_range(VUQ_REG_XMM0, VUQ_REG_XMM15, 128, 16, 0);
  reg_range(VUQ_REG_YMM0, VUQ_REG_YMM15, 256, 17, 0);
}

// Negative or too-large register numbers give 0 rather than indexing the table.
int vuq_register_kind(int reg) { return reg >= 0 && reg < VUQ_REG_LAST ? vuq_register_kind_table[reg] : 0; }
int vuq_register_gpr_size_class(int reg) {
  return reg >= 0 && reg < VUQ_REG_LAST ? vuq_register_gpr_size_table[reg] : 0;
}
int vuq_register_bits(int reg) { return reg >= 0 && reg < VUQ_REG_LAST ? vuq_register_bits_table[reg] : 0; }

// The loop starts at 1, so entry 0 keeps the zero from static storage.
void vuq_init_chip_masks(void) {
  static const uint64_t masks[VUQ_CHIP_COUNT] = {
      0,
      0x6000ull, 0x8000006000ull, 0x6040ull, 0x8000006040ull, 0x8000006140ull,
      0x80000061C0ull, 0x80000061C0ull, 0x8000006540ull, 0x80000067C0ull, 0x80000067C0ull,
      0x8000007540ull, 0x8000007FC0ull, 0x8000807540ull, 0x8000887FC0ull, 0x8004807540ull,
      0x8004C97FC0ull, 0x8004807540ull, 0x8006887FC0ull, 0x8006D97FC0ull, 0x8026D97FC0ull,
      0x8066F97FC0ull, 0x80E6F9FFC0ull, 0x80E6F9FFC0ull, 0xC0E6F9FFC0ull, 0xD0F6F9FFC0ull,
      0xD0E6FBFFC0ull, 0xD1F6F9FFC0ull, 0x1D1F6F9FFC0ull, 0xD3FFF9FFC0ull, 0xD3FFFDFFC4ull,
      0x2C0000000Aull, 0x1D3FFFDFFD4ull, 0x1D3FFFDFFF4ull, 0x1FFFFFFFFFEull,
  };
  for (int i = 1; i < VUQ_CHIP_COUNT; i++) vuq_chip_masks[i] = masks[i];
}

// Returns null for any iform outside 0..vuq_iform_count-1. The two getters below turn that null
// into 0.
const VUQ_IFORM_INFO_T* vuq_iform_get_info(int iform) {
  if (iform < 0 || (unsigned)iform >= vuq_iform_count) return nullptr;
  return &vuq_iform_info_table[iform];
}
uint32_t vuq_iform_get_category(int iform) {
  const VUQ_IFORM_INFO_T* i = vuq_iform_get_info(iform);
  return i ? i->category : 0;
}
uint32_t vuq_iform_get_isa_set(int iform) {
  const VUQ_IFORM_INFO_T* i = vuq_iform_get_info(iform);
  return i ? i->isa_set : 0;
}

// Indexed by the action's low three bits, so 9 reads as 1. Both tables are 1 for indices 1, 4 and
// 6. Index 2 and 7 only read, 3 and 5 only write, and 0 does neither.
static const uint8_t action_reads[8] = {0, 1, 1, 0, 1, 0, 1, 1};
static const uint8_t action_writes[8] = {0, 1, 0, 1, 1, 1, 1, 0};
int vuq_operand_action_reads(unsigned action) { return action_reads[action & 7]; }
int vuq_operand_action_writes(unsigned action) { return action_writes[action & 7]; }
