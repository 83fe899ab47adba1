// The instruction record and its operand accessors.
#include <string.h>

#include "vuq_internal.h"

// Names one slot of the operand-value array by its suffix, so VUQ_OPERAND_REP becomes OV(REP); it
// expects a local named ov to be in scope and works for both reading and writing.
#define OV(op) (ov->value[VUQ_OPERAND_##op])

// Does nothing, so a bad machine mode leaves every slot zero after the memset, apart from any
// SMODE value set afterwards from the stack width.
static void vuq_error_hook(const char*) {}

// Clears every slot, then sets MODE from the machine mode, where 2 is the value is_64bit_mode
// tests for. Mode 1 also fixes SMODE at 2. Other modes take SMODE from stack_address_width: 2
// gives 0 and 4 gives 1. For example, mode 2 with width 4 gives MODE 1 and SMODE 1, so the stack
// width reads as 32.
void vuq_operand_values_set_mode(VUQ_OPERAND_VALUES_T* ov, const VUQ_STATE_T* state) {
  // The accessors below treat zero as absent, for example DISP_WIDTH 0 yields displacement 0, so
  // leftovers from an earlier decode must go.
  memset(ov, 0, sizeof(*ov));
  switch (state->machine_mode) {
    case 1: OV(MODE) = 2; OV(SMODE) = 2; break;
    case 2: case 4: OV(MODE) = 1; break;
    case 3: case 5: OV(MODE) = 0; break;
    case 6: OV(REALMODE) = 1; OV(MODE) = 0; break;
    default: vuq_error_hook("Bad machine mode in vuq_operand_values_set_mode() call"); break;
  }
  // Mode 1 has already set SMODE, and any other stack width leaves the zero from the memset.
  if (state->machine_mode != 1) {
    if (state->stack_address_width == 2) OV(SMODE) = 0;
    else if (state->stack_address_width == 4) OV(SMODE) = 1;
  }
}

// Leaves inst_row null, so the length getters below, which read inst_row, can only be used after a
// decode has filled it.
void vuq_decoded_inst_init(VUQ_DECODED_INST_T* d, const VUQ_STATE_T* state) {
  vuq_operand_values_set_mode(&d->operand_values, state);
  d->inst_row = nullptr;
  d->scratch = nullptr;
  d->decoded_length = 0;
}

unsigned vuq_operand_values_is_64bit_mode(const VUQ_OPERAND_VALUES_T* ov) { return OV(MODE) == 2; }

unsigned vuq_operand_values_get_stack_address_width(const VUQ_OPERAND_VALUES_T* ov) {
  // SMODE codes 0, 1 and 2 map to 16, 32 and 64. Any other code gives 0.
  switch (OV(SMODE)) { case 0: return 16; case 1: return 32; case 2: return 64; default: return 0; }
}

unsigned vuq_operand_values_get_effective_address_width(const VUQ_OPERAND_VALUES_T* ov) {
  // EASZ starts at 1, so the zero left by the reset gives width 0.
  switch (OV(EASZ)) { case 1: return 16; case 2: return 32; case 3: return 64; default: return 0; }
}

unsigned vuq_operand_values_get_effective_operand_width(const VUQ_OPERAND_VALUES_T* ov) {
  // Unlike EASZ, an EOSZ of 0 is a real width of 8 bits.
  switch (OV(EOSZ)) { case 0: return 8; case 1: return 16; case 2: return 32; case 3: return 64; default: return 0; }
}

unsigned vuq_operand_values_has_rep_prefix_any(const VUQ_OPERAND_VALUES_T* ov) {
  // Only this test is suppressed by a nonzero REFINING. The single REP and REPNE tests below read
  // REP alone.
  return OV(REFINING) == 0 && (OV(REP) == 2 || OV(REP) == 3);
}
unsigned vuq_operand_values_has_rep_prefix(const VUQ_OPERAND_VALUES_T* ov) { return OV(REP) == 3; }
unsigned vuq_operand_values_has_repne_prefix(const VUQ_OPERAND_VALUES_T* ov) { return OV(REP) == 2; }
unsigned vuq_operand_values_has_lock_prefix(const VUQ_OPERAND_VALUES_T* ov) { return OV(LOCK) != 0; }
unsigned vuq_operand_values_has_address_size_prefix(const VUQ_OPERAND_VALUES_T* ov) { return OV(ASZ) != 0; }
unsigned vuq_operand_values_has_operand_size_prefix(const VUQ_OPERAND_VALUES_T* ov) { return OV(OSZ) != 0; }
unsigned vuq_operand_values_branch_not_taken_hint(const VUQ_OPERAND_VALUES_T* ov) { return OV(HINT) == 3; }
unsigned vuq_operand_values_branch_taken_hint(const VUQ_OPERAND_VALUES_T* ov) { return OV(HINT) == 4; }

// i is added to the first slot index without a check, so it must name an existing per-operand
// slot.
unsigned vuq_operand_values_using_default_segment(const VUQ_OPERAND_VALUES_T* ov, unsigned i) {
  return ov->value[VUQ_OPERAND_USING_DEFAULT_SEGMENT0 + i];
}

unsigned vuq_operand_values_has_branch_displacement(const VUQ_OPERAND_VALUES_T* ov) {
  return OV(BRDISP_WIDTH) != 0;
}

// A 32-bit displacement is kept as two 16-bit halves, BRDISP0 low and BRDISP1 high. For example,
// halves 0xFFFF and 0xFFFE give -2. Width 8 sign-extends the low byte, so 0x80 gives -128.
int32_t vuq_operand_values_get_branch_displacement(const VUQ_OPERAND_VALUES_T* ov) {
  switch (OV(BRDISP_WIDTH)) {
    case 8: return (int8_t)(OV(BRDISP0) & 0xFF);
    case 16: return (int16_t)OV(BRDISP0);
    case 32: return (int32_t)(((uint32_t)OV(BRDISP1) << 16) | OV(BRDISP0));
    default: return 0;
  }
}

// Widths up to 16 return UIMM00 unmasked, while wider immediates join 16-bit slots, lowest first.
// Widths above 64 give 0.
uint64_t vuq_operand_values_get_immediate_uint64(const VUQ_OPERAND_VALUES_T* ov) {
  unsigned w = OV(IMM_WIDTH);
  if (w <= 16) return OV(UIMM00);
  if (w <= 32) return ((uint64_t)OV(UIMM01) << 16) | OV(UIMM00);
  if (w <= 64)
    return ((uint64_t)OV(UIMM03) << 48) | ((uint64_t)OV(UIMM02) << 32) | ((uint64_t)OV(UIMM01) << 16) |
           OV(UIMM00);
  return 0;
}

// Up to 16 bits, the value is masked to w bits and sign-extended by XOR and subtract. For w=8 and
// 0xFF: (0xFF^0x80)-0x80 = -1. Widths 17–32 take the sign from bit 31 of the joined halves, and
// widths 33–64 reuse the unsigned value.
int64_t vuq_operand_values_get_immediate_int64(const VUQ_OPERAND_VALUES_T* ov) {
  unsigned w = OV(IMM_WIDTH);
  if (w == 0) return 0;
  if (w <= 16) {
    uint64_t v = OV(UIMM00) & ((1u << w) - 1u);
    uint64_t sign = 1ull << (w - 1);
    return (int64_t)((v ^ sign) - sign);
  }
  if (w <= 32) return (int32_t)(((uint32_t)OV(UIMM01) << 16) | OV(UIMM00));
  if (w <= 64) return (int64_t)vuq_operand_values_get_immediate_uint64(ov);
  return 0;
}

// Returns byte i, counted from the least significant byte, of the unsigned immediate. For
// immediate 0x1234 and i=1 it returns 0x12. It gives 0 when IMM0 is clear or i is 8 or more.
uint8_t vuq_operand_values_get_immediate_byte(const VUQ_OPERAND_VALUES_T* ov, unsigned i) {
  if (OV(IMM0) == 0 || i >= 8) return 0;
  return (uint8_t)(vuq_operand_values_get_immediate_uint64(ov) >> (8 * i));
}

// Splits the value into four 16-bit slots and fills those above the width with s, which is 0xFFFF
// for negative values. For -8 at width 8: DISP0=0xFFF8 and DISP1–3=0xFFFF. Other widths still
// store DISP_WIDTH but leave the DISP slots unchanged.
void vuq_operand_values_set_displacement(VUQ_OPERAND_VALUES_T* ov, int64_t value, unsigned width) {
  uint16_t s = value < 0 ? 0xFFFF : 0;
  uint64_t u = (uint64_t)value;
  OV(DISP_WIDTH) = (uint16_t)width;
  switch (width) {
    case 0: OV(DISP0) = OV(DISP1) = OV(DISP2) = OV(DISP3) = 0; break;
    case 8: OV(DISP0) = (uint16_t)(int16_t)(int8_t)(u & 0xFF); OV(DISP1) = OV(DISP2) = OV(DISP3) = s; break;
    case 16: OV(DISP0) = (uint16_t)u; OV(DISP1) = OV(DISP2) = OV(DISP3) = s; break;
    case 32: OV(DISP0) = (uint16_t)u; OV(DISP1) = (uint16_t)(u >> 16); OV(DISP2) = OV(DISP3) = s; break;
    case 64:
      OV(DISP0) = (uint16_t)u; OV(DISP1) = (uint16_t)(u >> 16);
      OV(DISP2) = (uint16_t)(u >> 32); OV(DISP3) = (uint16_t)(u >> 48);
      break;
    default: break;
  }
}

unsigned vuq_operand_values_get_memory_displacement_width(const VUQ_OPERAND_VALUES_T* ov) {
  return OV(DISP_WIDTH);
}

// Reverses set_displacement. Width 8 sign-extends only the low byte of DISP0, so 0xFFF8 reads back
// as -8.
int64_t vuq_operand_values_get_memory_displacement(const VUQ_OPERAND_VALUES_T* ov) {
  switch (OV(DISP_WIDTH)) {
    case 8: return (int8_t)(OV(DISP0) & 0xFF);
    case 16: return (int16_t)OV(DISP0);
    case 32: return (int32_t)(((uint32_t)OV(DISP1) << 16) | OV(DISP0));
    case 64:
      return (int64_t)(((uint64_t)OV(DISP3) << 48) | ((uint64_t)OV(DISP2) << 32) |
                       ((uint64_t)OV(DISP1) << 16) | OV(DISP0));
    default: return 0;
  }
}

// Raw write by slot index, with no range check.
void vuq_operand_values_set_field(VUQ_OPERAND_VALUES_T* ov, int operand, uint16_t value) {
  ov->value[operand] = value;
}

// The first test relies on NOP..NOP9 being contiguous in the iclass enumeration. The 64-bit
// exception covers gpr size class 6, which the register tables give to EAX..R15D.
unsigned vuq_operand_values_is_nop(const VUQ_OPERAND_VALUES_T* ov) {
  unsigned c = OV(ICLASS);
  if (c >= VUQ_ICLASS_NOP && c <= VUQ_ICLASS_NOP9) return 1;
  if (c == VUQ_ICLASS_XCHG && OV(REG0) == OV(REG1)) {
    if (OV(MODE) == 2 && vuq_register_gpr_size_class(OV(REG0)) == 6) return 0;
    return 1;
  }
  return 0;
}

// The general path reads bits most significant first, across bytes, while the aligned 16-bit path
// joins two bytes low byte first. Because left comes from unsigned subtraction, nbits must be at
// least 8 - r.
uint32_t vuq_decode_read_bits(const VUQ_DECODED_INST_T* d, unsigned bit_offset, unsigned nbits) {
  const uint8_t* b = d->inst_bytes;
  unsigned byte = bit_offset / 8, r = bit_offset % 8;
  if (r == 0 && nbits == 16) return (uint32_t)b[byte] | ((uint32_t)b[byte + 1] << 8);
  if (r == 0 && nbits == 8) return b[byte];
  uint32_t v = b[byte] & vuq_bit_masks[8 - r];
  unsigned left = nbits - (8 - r);
  byte++;
  while (left >= 8) {
    v = (v << 8) | b[byte++];
    left -= 8;
  }
  if (left) v = (v << left) | (b[byte] >> (8 - left));
  return v;
}

static unsigned width_bits(const VUQ_DECODED_INST_T* d, uint32_t w) { return vuq_operand_width_in_bits(d, w); }

unsigned vuq_decoded_inst_get_memory_operand_length(const VUQ_DECODED_INST_T* d, unsigned which) {
  return vuq_memory_operand_bytes(d, which);
}

// An explicit width in the operand row wins. Otherwise the register comes from the slot named by
// op->name, or 0 when that name is past the value slots. Kinds 1 and 2, the control and debug
// registers, report 64 when MODE is 2, overriding their table size of 32.
unsigned vuq_decoded_inst_get_register_operand_length_bits(const VUQ_DECODED_INST_T* d, unsigned i) {
  const VUQ_OPERAND_T* op = &vuq_operand_table[d->inst_row->first_operand + i];
  if (op->width) return width_bits(d, op->width);
  int reg = op->name < VUQ_OPERAND_VALUE_COUNT ? d->operand_values.value[op->name] : 0;
  int kind = vuq_register_kind(reg);
  if (kind == 1 || kind == 2) return d->operand_values.value[VUQ_OPERAND_MODE] == 2 ? 64 : 32;
  return (unsigned)vuq_register_bits(reg);
}

// Indexes past noperands give 0. A zero result from the width table falls back to NELEM times
// ELEMENT_SIZE.
unsigned vuq_decoded_inst_get_operand_length_bits(const VUQ_DECODED_INST_T* d, unsigned i) {
  const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
  if (i >= d->inst_row->noperands) return 0;
  const VUQ_OPERAND_T* op = &vuq_operand_table[d->inst_row->first_operand + i];
  if (op->type == VUQ_OPERAND_TYPE_NT_LOOKUP_FN || op->type == VUQ_OPERAND_TYPE_REG)
    return vuq_decoded_inst_get_register_operand_length_bits(d, i);
  if (op->name == VUQ_OPERAND_AGEN) return vuq_operand_values_get_effective_address_width(ov);
  unsigned bits = width_bits(d, op->width);
  if (bits) return bits;
  return (unsigned)OV(NELEM) * OV(ELEMENT_SIZE);
}

int64_t vuq_sign_extend16(uint16_t v) { return (int16_t)v; }
int64_t vuq_sign_extend8(uint8_t v) { return (int8_t)v; }
