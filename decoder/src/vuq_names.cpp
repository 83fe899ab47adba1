// Enumeration names, the value types and widths of the record's fields, the chip test
// and the library settings.
#include "vuq_internal.h"

// Values that are negative or above last fall back to entry last. For example,
// vuq_iclass_to_string(-1) returns the name stored at VUQ_ICLASS_LAST.
static const char* name_of(const VUQ_ENUM_NAME_T* table, int last, int v) {
  if (v < 0 || v > last) v = last;
  return table[v].name;
}

const char* vuq_iclass_to_string(int v) { return name_of(vuq_iclass_names, VUQ_ICLASS_LAST, v); }
const char* vuq_iform_to_string(int v) { return name_of(vuq_iform_names, VUQ_IFORM_LAST, v); }
const char* vuq_reg_to_string(int v) { return name_of(vuq_reg_names, VUQ_REG_LAST, v); }
const char* vuq_operand_to_string(int v) { return name_of(vuq_operand_names, VUQ_OPERAND_LAST, v); }
const char* vuq_error_to_string(int v) { return name_of(vuq_error_names, VUQ_ERROR_LAST, v); }
const char* vuq_operand_action_to_string(int v) {
  return name_of(vuq_operand_action_names, VUQ_OPERAND_ACTION_LAST, v);
}
const char* vuq_operand_ctype_to_string(int v) {
  return name_of(vuq_operand_ctype_names, VUQ_OPERAND_CTYPE_LAST, v);
}
const char* vuq_nonterminal_to_string(int v) { return name_of(vuq_nonterminal_names, VUQ_NONTERMINAL_LAST, v); }
const char* vuq_operand_type_to_string(int v) { return name_of(vuq_operand_type_names, VUQ_OPERAND_TYPE_LAST, v); }
const char* vuq_operand_visibility_to_string(int v) {
  return name_of(vuq_operand_visibility_names, VUQ_OPERAND_VISIBILITY_LAST, v);
}
const char* vuq_operand_width_to_string(int v) {
  return name_of(vuq_operand_width_names, VUQ_OPERAND_WIDTH_LAST, v);
}
const char* vuq_flag_action_to_string(int v) { return name_of(vuq_flag_action_names, VUQ_FLAG_ACTION_LAST, v); }
const char* vuq_flag_to_string(int v) { return name_of(vuq_flag_names, VUQ_FLAG_LAST, v); }
const char* vuq_category_to_string(int v) { return name_of(vuq_category_names, VUQ_CATEGORY_LAST, v); }
const char* vuq_extension_to_string(int v) { return name_of(vuq_extension_names, VUQ_EXTENSION_LAST, v); }

// Both tables are indexed by operand enum value, LAST included. Static storage starts them at
// zero, so vuq_operand_ctype and vuq_operand_bits return 0 until vuq_init_operand_ctypes runs.
static uint32_t operand_ctype_table[VUQ_OPERAND_LAST + 1];
static uint32_t operand_bits_table[VUQ_OPERAND_LAST + 1];

// Must run before vuq_operand_ctype or vuq_operand_bits is used. The default loop skips index 0
// and VUQ_OPERAND_LAST, which keep ctype 0.
void vuq_init_operand_ctypes(void) {
  // Every field is an unsigned bit field unless listed below.
  for (int i = 1; i < VUQ_OPERAND_LAST; i++) operand_ctype_table[i] = VUQ_OPERAND_CTYPE_VUQ_BITS_T;
  // A ctype of 0 in an entry keeps the bit-field default and sets only the width in bits.
  struct Field { int op; uint32_t ctype; uint32_t bits; };
  static const Field fields[] = {
      {VUQ_OPERAND_AGEN, 0, 1}, {VUQ_OPERAND_ASZ, 0, 1}, {VUQ_OPERAND_DEFAULT_SEG, 0, 2},
      {VUQ_OPERAND_DF32, 0, 1}, {VUQ_OPERAND_DF64, 0, 1}, {VUQ_OPERAND_EASZ, 0, 2},
      {VUQ_OPERAND_ELEMENT_SIZE, 0, 4}, {VUQ_OPERAND_ENCODER_PREFERRED, 0, 1}, {VUQ_OPERAND_EOSZ, 0, 2},
      {VUQ_OPERAND_ESRC, 0, 4}, {VUQ_OPERAND_HINT, 0, 2}, {VUQ_OPERAND_IMM0SIGNED, 0, 1},
      {VUQ_OPERAND_IMM0, 0, 1}, {VUQ_OPERAND_IMM1, 0, 1}, {VUQ_OPERAND_LOCK, 0, 1},
      {VUQ_OPERAND_LOCKABLE, 0, 1}, {VUQ_OPERAND_MAP, 0, 2}, {VUQ_OPERAND_MEM0, 0, 1},
      {VUQ_OPERAND_MEM1, 0, 1}, {VUQ_OPERAND_MOD, 0, 2}, {VUQ_OPERAND_MODE_FIRST_PREFIX, 0, 1},
      {VUQ_OPERAND_MODE, 0, 2}, {VUQ_OPERAND_MODEP5, 0, 1}, {VUQ_OPERAND_MODEP55C, 0, 1},
      {VUQ_OPERAND_MODRM, 0, 1}, {VUQ_OPERAND_NEED_MEMDISP, 0, 1}, {VUQ_OPERAND_NEEDREX, 0, 1},
      {VUQ_OPERAND_NELEM, 0, 4}, {VUQ_OPERAND_NOREX, 0, 1}, {VUQ_OPERAND_OSZ, 0, 1},
      {VUQ_OPERAND_P4, 0, 1}, {VUQ_OPERAND_PREFIX66, 0, 1}, {VUQ_OPERAND_PTR, 0, 1},
      {VUQ_OPERAND_REALMODE, 0, 1}, {VUQ_OPERAND_REFINING, 0, 2}, {VUQ_OPERAND_REG, 0, 3},
      {VUQ_OPERAND_RELBR, 0, 1}, {VUQ_OPERAND_REP, 0, 2}, {VUQ_OPERAND_REP_ABLE, 0, 2},
      {VUQ_OPERAND_REX, 0, 1}, {VUQ_OPERAND_REXB, 0, 1}, {VUQ_OPERAND_REXR, 0, 1},
      {VUQ_OPERAND_REXW, 0, 1}, {VUQ_OPERAND_REXX, 0, 1}, {VUQ_OPERAND_RM, 0, 3},
      {VUQ_OPERAND_SCALE, 0, 4}, {VUQ_OPERAND_SEG_OVD, 0, 3}, {VUQ_OPERAND_SIB, 0, 1},
      {VUQ_OPERAND_SIBBASE, 0, 3}, {VUQ_OPERAND_SIBINDEX, 0, 3}, {VUQ_OPERAND_SIBSCALE, 0, 2},
      {VUQ_OPERAND_SMODE, 0, 2}, {VUQ_OPERAND_USING_DEFAULT_SEGMENT0, 0, 1},
      {VUQ_OPERAND_USING_DEFAULT_SEGMENT1, 0, 1}, {VUQ_OPERAND_VEX_C4, 0, 1},
      {VUQ_OPERAND_VEX_PREFIX, 0, 2}, {VUQ_OPERAND_VEXDEST3, 0, 1}, {VUQ_OPERAND_VEXDEST210, 0, 3},
      {VUQ_OPERAND_VEXVALID, 0, 1}, {VUQ_OPERAND_VL, 0, 2}, {VUQ_OPERAND_XSRC, 0, 1},
      {VUQ_OPERAND_BRDISP_WIDTH, VUQ_OPERAND_CTYPE_VUQ_UINT8_T, 8},
      {VUQ_OPERAND_BRDISP0, VUQ_OPERAND_CTYPE_VUQ_INT16_T, 16},
      {VUQ_OPERAND_BRDISP1, VUQ_OPERAND_CTYPE_VUQ_INT16_T, 16},
      {VUQ_OPERAND_CHIP, VUQ_OPERAND_CTYPE_VUQ_CHIP_ENUM_T, 16},
      {VUQ_OPERAND_DISP_WIDTH, VUQ_OPERAND_CTYPE_VUQ_UINT8_T, 8},
      {VUQ_OPERAND_DISP0, VUQ_OPERAND_CTYPE_VUQ_INT16_T, 16},
      {VUQ_OPERAND_DISP1, VUQ_OPERAND_CTYPE_VUQ_INT16_T, 16},
      {VUQ_OPERAND_DISP2, VUQ_OPERAND_CTYPE_VUQ_INT16_T, 16},
      {VUQ_OPERAND_DISP3, VUQ_OPERAND_CTYPE_VUQ_INT16_T, 16},
      {VUQ_OPERAND_ERROR, VUQ_OPERAND_CTYPE_VUQ_ERROR_ENUM_T, 8},
      {VUQ_OPERAND_ICLASS, VUQ_OPERAND_CTYPE_VUQ_ICLASS_ENUM_T, 16},
      {VUQ_OPERAND_IMM_WIDTH, VUQ_OPERAND_CTYPE_VUQ_UINT8_T, 8},
      {VUQ_OPERAND_MEM_WIDTH, VUQ_OPERAND_CTYPE_VUQ_UINT16_T, 16},
      {VUQ_OPERAND_TYPE, VUQ_OPERAND_CTYPE_VUQ_OPERAND_ELEMENT_TYPE_ENUM_T, 4},
      {VUQ_OPERAND_UIMM00, VUQ_OPERAND_CTYPE_VUQ_UINT16_T, 16},
      {VUQ_OPERAND_UIMM1, VUQ_OPERAND_CTYPE_VUQ_UINT8_T, 8},
      {VUQ_OPERAND_UIMM01, VUQ_OPERAND_CTYPE_VUQ_UINT16_T, 16},
      {VUQ_OPERAND_UIMM02, VUQ_OPERAND_CTYPE_VUQ_UINT16_T, 16},
      {VUQ_OPERAND_UIMM03, VUQ_OPERAND_CTYPE_VUQ_UINT16_T, 16},
  };
  // Assignments run in order: this list, then the register list, then REG0..REG15. An operand
  // named in more than one place takes the values of the last one.
  for (const Field& f : fields) {
    if (f.ctype) operand_ctype_table[f.op] = f.ctype;
    operand_bits_table[f.op] = f.bits;
  }
  // Register-valued fields get the register-enum ctype and a width of 16 bits.
  static const int regs[] = {VUQ_OPERAND_BASE0, VUQ_OPERAND_BASE1, VUQ_OPERAND_INDEX, VUQ_OPERAND_OUTREG,
                             VUQ_OPERAND_SEG0, VUQ_OPERAND_SEG1};
  for (int op : regs) {
    operand_ctype_table[op] = VUQ_OPERAND_CTYPE_VUQ_REG_ENUM_T;
    operand_bits_table[op] = 16;
  }
  // Covers every enum value from REG0 through REG15 inclusive, whatever lies between them.
  for (int op = VUQ_OPERAND_REG0; op <= VUQ_OPERAND_REG15; op++) {
    operand_ctype_table[op] = VUQ_OPERAND_CTYPE_VUQ_REG_ENUM_T;
    operand_bits_table[op] = 16;
  }
}

// There is no range check, so operand must be within 0..VUQ_OPERAND_LAST.
uint32_t vuq_operand_ctype(int operand) { return operand_ctype_table[operand]; }
uint32_t vuq_operand_bits(int operand) { return operand_bits_table[operand]; }

// vuq_decode calls this only for a nonzero chip after a successful match, and a 0 result becomes
// VUQ_ERROR_INVALID_FOR_CHIP. A record with no matched row, or a chip at or past VUQ_CHIP_COUNT,
// reports 0. The isa set is reduced modulo 64 to a bit index; for example, isa 70 tests bit 6 of
// vuq_chip_masks[chip].
int vuq_chip_supports_isa_set(const VUQ_DECODED_INST_T* d, uint32_t chip) {
  if (!d->inst_row || chip >= VUQ_CHIP_COUNT) return 0;
  uint32_t isa = vuq_iform_get_isa_set((int)d->inst_row->iform);
  return (int)((vuq_chip_masks[chip] >> (isa % 64)) & 1);
}

// These are file-level settings shared by every caller in the process. The verbosity level starts
// at 2.
static int32_t vuq_verbosity = 2;
static VUQ_ABORT_CALLBACK_T vuq_abort_callback = nullptr;
static void* vuq_abort_user = nullptr;

void vuq_set_verbosity(int32_t level) { vuq_verbosity = level; }
// The callback and its user pointer are stored together as a pair. Passing a null callback
// restores the initial empty state.
void vuq_register_abort_callback(VUQ_ABORT_CALLBACK_T callback, void* user) {
  vuq_abort_callback = callback;
  vuq_abort_user = user;
}
