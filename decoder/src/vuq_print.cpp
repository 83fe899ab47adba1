// Instruction printers: brief form, AT&T and Orvane syntax, field listing and dump.
// No allocation and no formatted-output library: every piece goes through the bounded
// append helpers below, which never write past the space they are given.
#include "vuq_print.h"

#include "vuq_internal.h"

namespace {

const char* size_names_orvane[33];
const char* size_names_att[33];

inline uint16_t field(const VUQ_DECODED_INST_T* d, int op) { return d->operand_values.value[op]; }

inline int32_t clamp_capacity(uint32_t capacity) {
  return capacity > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)capacity;
}

char* end_of(char* s) { return s + vuq_strlen(s); }

uint64_t low_bits(uint64_t v, uint32_t bits) { return bits >= 64 ? v : (v & ((1ull << bits) - 1)); }

const VUQ_OPERAND_T* row_operand(const VUQ_DECODED_INST_T* d, unsigned i) {
  return &vuq_operand_table[d->inst_row->first_operand + i];
}

uint32_t row_iclass(const VUQ_DECODED_INST_T* d) {
  const VUQ_IFORM_INFO_T* info = vuq_iform_get_info((int)d->inst_row->iform);
  return info ? info->iclass : 0;
}

bool is_memory_name(uint32_t name) {
  return name == VUQ_OPERAND_AGEN || name == VUQ_OPERAND_MEM0 || name == VUQ_OPERAND_MEM1;
}

// A row is shown unless suppressed; a string instruction's memory operands always show.
bool shown(const VUQ_DECODED_INST_T* d, const VUQ_OPERAND_T* op) {
  if (op->visibility != VUQ_OPERAND_VISIBILITY_SUPPRESSED) return true;
  return (op->name == VUQ_OPERAND_MEM0 || op->name == VUQ_OPERAND_MEM1) &&
         vuq_iform_get_category((int)d->inst_row->iform) == VUQ_CATEGORY_STRINGOP;
}

int32_t append_reg_lower(char* buffer, int reg, int32_t space) {
  return vuq_strncat_lower(buffer, vuq_reg_to_string(reg), space);
}

// Appends "0x" and value at `bits` bits.
int32_t append_hex(char* buffer, uint64_t value, uint32_t bits, int32_t space) {
  space = vuq_strncat(buffer, "0x", space);
  return vuq_format_hex(buffer, value, bits, space);
}

unsigned mode_width(const VUQ_DECODED_INST_T* d) {
  uint16_t mode = field(d, VUQ_OPERAND_MODE);
  return mode == 2 ? 64 : mode == 1 ? 32 : 16;
}

const char* mnemonic(const VUQ_DECODED_INST_T* d, bool att) {
  switch (row_iclass(d)) {
    case VUQ_ICLASS_CALL_FAR: return att ? "lcall" : "call far";
    case VUQ_ICLASS_CALL_NEAR: return "call";
    case VUQ_ICLASS_JMP_FAR: return att ? "ljmp" : "jmp far";
    case VUQ_ICLASS_JRCXZ:
      switch (vuq_operand_values_get_effective_address_width(&d->operand_values)) {
        case 16: return "jcxz";
        case 32: return "jecxz";
        case 64: return "jrcxz";
        default: return "j?cxz";
      }
    case VUQ_ICLASS_MOVSD_XMM: return "movsd";
    case VUQ_ICLASS_CMPSD_XMM: return "cmpsd";
    case VUQ_ICLASS_MOV_CR:
    case VUQ_ICLASS_MOV_DR: return "mov";
    case VUQ_ICLASS_RET_FAR: return att ? "lret" : "ret far";
    case VUQ_ICLASS_RET_NEAR: return "ret";
    case VUQ_ICLASS_SYSCALL_AMD: return "syscall";
    case VUQ_ICLASS_SYSRET_AMD: return "sysret";
    default: return vuq_iclass_to_string((int)row_iclass(d));
  }
}

// The value of IMM0 as both assembly forms print it, with its width in bits.
void immediate_for_assembly(const VUQ_DECODED_INST_T* d, uint64_t* value, uint32_t* bits) {
  const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
  if (!field(d, VUQ_OPERAND_IMM0SIGNED)) {
    *value = vuq_operand_values_get_immediate_uint64(ov);
    *bits = field(d, VUQ_OPERAND_IMM_WIDTH);
    return;
  }
  *value = (uint64_t)(int64_t)(int32_t)vuq_operand_values_get_immediate_int64(ov);
  *bits = ((d->inst_row->attributes >> 4) & 1) ? 8 : vuq_operand_values_get_effective_operand_width(ov);
}

uint64_t branch_target(const VUQ_DECODED_INST_T* d, uint64_t runtime_address) {
  uint64_t target = (uint64_t)(int64_t)vuq_operand_values_get_branch_displacement(&d->operand_values);
  if (runtime_address != 0) target += d->decoded_length + runtime_address;
  return target;
}

uint32_t address_bits(const VUQ_DECODED_INST_T* d) { return field(d, VUQ_OPERAND_MODE) == 2 ? 64 : 32; }

// Operand forms shared by the Orvane and AT&T printers for the names that are not
// memory, immediates or branches: by the field's value type.
int32_t print_plain_field(const VUQ_DECODED_INST_T* d, uint32_t name, bool att, char* buffer, int32_t space) {
  uint16_t v = field(d, (int)name);
  switch (vuq_operand_ctype((int)name)) {
    case VUQ_OPERAND_CTYPE_VUQ_BITS_T: return vuq_format_decimal_u32(buffer, v, space);
    case VUQ_OPERAND_CTYPE_VUQ_UINT8_T: return vuq_format_decimal_u32(buffer, v & 0xFF, space);
    case VUQ_OPERAND_CTYPE_VUQ_ICLASS_ENUM_T: return vuq_strncat_lower(buffer, vuq_iclass_to_string(v), space);
    case VUQ_OPERAND_CTYPE_VUQ_REG_ENUM_T:
      if (att) space = vuq_strncat(buffer, "%", space);
      return append_reg_lower(buffer, v, space);
    case VUQ_OPERAND_CTYPE_VUQ_ERROR_ENUM_T: return vuq_strncat(buffer, "NDY", space);
    default:
      space = vuq_strncat(buffer, "NOT HANDLING CTYPE ", space);
      return vuq_strncat(buffer, vuq_operand_ctype_to_string((int)vuq_operand_ctype((int)name)), space);
  }
}

// --- Orvane syntax ------------------------------------------------------------------

int32_t orvane_memory(const VUQ_DECODED_INST_T* d, unsigned i, uint32_t name, char* buffer, int32_t space) {
  const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
  if (name == VUQ_OPERAND_MEM1) {
    space = vuq_strncat(buffer, vuq_size_name_orvane(vuq_decoded_inst_get_operand_length_bits(d, i) / 8), space);
    space = vuq_strncat(buffer, "ptr ", space);
    if (field(d, VUQ_OPERAND_SEG1) && !field(d, VUQ_OPERAND_USING_DEFAULT_SEGMENT1)) {
      space = append_reg_lower(buffer, field(d, VUQ_OPERAND_SEG1), space);
      space = vuq_strncat(buffer, ":", space);
    }
    space = vuq_strncat(buffer, "[", space);
    if (field(d, VUQ_OPERAND_BASE1)) space = append_reg_lower(buffer, field(d, VUQ_OPERAND_BASE1), space);
    return vuq_strncat(buffer, "]", space);
  }
  if (name == VUQ_OPERAND_MEM0)
    space = vuq_strncat(buffer, vuq_size_name_orvane(vuq_decoded_inst_get_operand_length_bits(d, i) / 8), space);
  space = vuq_strncat(buffer, "ptr ", space);
  if (name == VUQ_OPERAND_MEM0 && field(d, VUQ_OPERAND_SEG0) && !field(d, VUQ_OPERAND_USING_DEFAULT_SEGMENT0)) {
    space = append_reg_lower(buffer, field(d, VUQ_OPERAND_SEG0), space);
    space = vuq_strncat(buffer, ":", space);
  }
  space = vuq_strncat(buffer, "[", space);
  uint16_t base = field(d, VUQ_OPERAND_BASE0), index = field(d, VUQ_OPERAND_INDEX);
  if (base) space = append_reg_lower(buffer, base, space);
  if (index) {
    if (base) space = vuq_strncat(buffer, "+", space);
    space = append_reg_lower(buffer, index, space);
    space = vuq_strncat(buffer, "*", space);
    space = vuq_format_decimal_u32(buffer, field(d, VUQ_OPERAND_SCALE), space);
  }
  uint32_t width = vuq_operand_values_get_memory_displacement_width(ov);
  int64_t disp = vuq_operand_values_get_memory_displacement(ov);
  if (width != 0 && (disp != 0 || (!base && !index))) {
    uint64_t magnitude = (uint64_t)disp;
    if (base || index) {
      if (disp < 0) {
        space = vuq_strncat(buffer, "-", space);
        magnitude = 0 - magnitude;
      } else {
        space = vuq_strncat(buffer, "+", space);
      }
    }
    space = append_hex(buffer, magnitude, width, space);
  }
  return vuq_strncat(buffer, "]", space);
}

int32_t orvane_operand(const VUQ_DECODED_INST_T* d, unsigned i, uint32_t name, uint64_t address, char* buffer,
                       int32_t space) {
  switch (name) {
    case VUQ_OPERAND_AGEN:
    case VUQ_OPERAND_MEM0:
    case VUQ_OPERAND_MEM1: return orvane_memory(d, i, name, buffer, space);
    case VUQ_OPERAND_IMM0: {
      uint64_t value;
      uint32_t bits;
      immediate_for_assembly(d, &value, &bits);
      return append_hex(buffer, value, bits, space);
    }
    case VUQ_OPERAND_IMM1: return append_hex(buffer, field(d, VUQ_OPERAND_UIMM1), 8, space);
    case VUQ_OPERAND_PTR:
      return append_hex(buffer, (uint32_t)vuq_operand_values_get_branch_displacement(&d->operand_values),
                        address_bits(d), space);
    case VUQ_OPERAND_RELBR: return append_hex(buffer, branch_target(d, address), address_bits(d), space);
    default: return print_plain_field(d, name, false, buffer, space);
  }
}

// --- AT&T syntax --------------------------------------------------------------------

int32_t att_memory(const VUQ_DECODED_INST_T* d, uint32_t name, char* buffer, int32_t space) {
  const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
  if (name == VUQ_OPERAND_MEM1) {
    if (field(d, VUQ_OPERAND_SEG1) && !field(d, VUQ_OPERAND_USING_DEFAULT_SEGMENT1)) {
      space = vuq_strncat(buffer, "%", space);
      space = append_reg_lower(buffer, field(d, VUQ_OPERAND_SEG1), space);
      space = vuq_strncat(buffer, ":", space);
    }
    if (field(d, VUQ_OPERAND_BASE1)) {
      space = vuq_strncat(buffer, "(%", space);
      space = append_reg_lower(buffer, field(d, VUQ_OPERAND_BASE1), space);
      space = vuq_strncat(buffer, ")", space);
    }
    return space;
  }
  if (name == VUQ_OPERAND_MEM0 && field(d, VUQ_OPERAND_SEG0) && !field(d, VUQ_OPERAND_USING_DEFAULT_SEGMENT0)) {
    space = vuq_strncat(buffer, "%", space);
    space = append_reg_lower(buffer, field(d, VUQ_OPERAND_SEG0), space);
    space = vuq_strncat(buffer, ":", space);
  }
  uint16_t base = field(d, VUQ_OPERAND_BASE0), index = field(d, VUQ_OPERAND_INDEX);
  uint32_t width = vuq_operand_values_get_memory_displacement_width(ov);
  int64_t disp = vuq_operand_values_get_memory_displacement(ov);
  if (width != 0 && (disp != 0 || (!base && !index))) {
    uint64_t magnitude = (uint64_t)disp;
    if (disp < 0) {
      space = vuq_strncat(buffer, "-", space);
      magnitude = 0 - magnitude;
    }
    space = append_hex(buffer, magnitude, width, space);
  }
  if (base || index) {
    space = vuq_strncat(buffer, "(", space);
    if (base) {
      space = vuq_strncat(buffer, "%", space);
      space = append_reg_lower(buffer, base, space);
    }
    if (index) {
      space = vuq_strncat(buffer, ",%", space);
      space = append_reg_lower(buffer, index, space);
      space = vuq_strncat(buffer, ",", space);
      space = vuq_format_decimal_u32(buffer, field(d, VUQ_OPERAND_SCALE), space);
    }
    space = vuq_strncat(buffer, ")", space);
  }
  return space;
}

int32_t att_operand(const VUQ_DECODED_INST_T* d, uint32_t name, uint64_t address, char* buffer, int32_t space) {
  switch (name) {
    case VUQ_OPERAND_AGEN:
    case VUQ_OPERAND_MEM0:
    case VUQ_OPERAND_MEM1: return att_memory(d, name, buffer, space);
    case VUQ_OPERAND_IMM0: {
      uint64_t value;
      uint32_t bits;
      immediate_for_assembly(d, &value, &bits);
      space = vuq_strncat(buffer, "$", space);
      return append_hex(buffer, value, bits, space);
    }
    case VUQ_OPERAND_IMM1:
      space = vuq_strncat(buffer, "$", space);
      return append_hex(buffer, field(d, VUQ_OPERAND_UIMM1), 8, space);
    case VUQ_OPERAND_PTR:
      space = vuq_strncat(buffer, "$", space);
      return append_hex(buffer, (uint32_t)vuq_operand_values_get_branch_displacement(&d->operand_values),
                        address_bits(d), space);
    case VUQ_OPERAND_RELBR: return append_hex(buffer, branch_target(d, address), address_bits(d), space);
    default: return print_plain_field(d, name, true, buffer, space);
  }
}

// --- Field listing ------------------------------------------------------------------

bool never_listed(int op) {
  switch (op) {
    case VUQ_OPERAND_BASE0: case VUQ_OPERAND_BASE1: case VUQ_OPERAND_BRDISP0: case VUQ_OPERAND_BRDISP1:
    case VUQ_OPERAND_DISP0: case VUQ_OPERAND_DISP1: case VUQ_OPERAND_DISP2: case VUQ_OPERAND_DISP3:
    case VUQ_OPERAND_ICLASS: case VUQ_OPERAND_INDEX: case VUQ_OPERAND_SCALE: case VUQ_OPERAND_SEG0:
    case VUQ_OPERAND_SEG1: case VUQ_OPERAND_UIMM00: case VUQ_OPERAND_UIMM01: case VUQ_OPERAND_UIMM02:
    case VUQ_OPERAND_UIMM03: case VUQ_OPERAND_UIMM1: return true;
    default: return false;
  }
}

int32_t listing_memory(const VUQ_DECODED_INST_T* d, int op, char* buffer, int32_t space) {
  const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
  if (op == VUQ_OPERAND_MEM1) {
    if (field(d, VUQ_OPERAND_SEG1)) space = vuq_strncat(buffer, vuq_reg_to_string(field(d, VUQ_OPERAND_SEG1)), space);
    space = vuq_strncat(buffer, "[", space);
    if (field(d, VUQ_OPERAND_BASE1))
      space = vuq_strncat(buffer, vuq_reg_to_string(field(d, VUQ_OPERAND_BASE1)), space);
    return vuq_strncat(buffer, "]", space);
  }
  space = vuq_strncat(buffer, vuq_size_name_orvane(field(d, VUQ_OPERAND_MEM_WIDTH)), space);
  space = vuq_strncat(buffer, "ptr ", space);
  if (op == VUQ_OPERAND_MEM0 && field(d, VUQ_OPERAND_SEG0))
    space = vuq_strncat(buffer, vuq_reg_to_string(field(d, VUQ_OPERAND_SEG0)), space);
  space = vuq_strncat(buffer, "[", space);
  uint16_t base = field(d, VUQ_OPERAND_BASE0), index = field(d, VUQ_OPERAND_INDEX);
  if (base) space = vuq_strncat(buffer, vuq_reg_to_string(base), space);
  if (index) {
    if (base) space = vuq_strncat(buffer, "+", space);
    space = vuq_strncat(buffer, vuq_reg_to_string(index), space);
    space = vuq_strncat(buffer, "*", space);
    space = vuq_format_decimal_u32(buffer, field(d, VUQ_OPERAND_SCALE), space);
  }
  int64_t disp = vuq_operand_values_get_memory_displacement(ov);
  if (disp != 0) {
    uint64_t magnitude = (uint64_t)disp;
    if (disp < 0) {
      space = vuq_strncat(buffer, "-", space);
      magnitude = 0 - magnitude;
    } else if (base || index) {
      space = vuq_strncat(buffer, "+", space);
    }
    space = append_hex(buffer, magnitude, vuq_operand_values_get_memory_displacement_width(ov), space);
  }
  return vuq_strncat(buffer, "]", space);
}

int32_t listing_item(const VUQ_DECODED_INST_T* d, int op, char* buffer, int32_t space) {
  const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
  const char* name = vuq_operand_to_string(op);
  switch (op) {
    case VUQ_OPERAND_AGEN:
    case VUQ_OPERAND_MEM0:
    case VUQ_OPERAND_MEM1:
      space = vuq_strncat(buffer, name, space);
      space = vuq_strncat(buffer, ":", space);
      return listing_memory(d, op, buffer, space);
    case VUQ_OPERAND_IMM0: {
      space = vuq_strncat(buffer, name, space);
      space = vuq_strncat(buffer, ":", space);
      uint64_t v = field(d, VUQ_OPERAND_IMM0SIGNED) ? (uint64_t)vuq_operand_values_get_immediate_int64(ov)
                                                     : vuq_operand_values_get_immediate_uint64(ov);
      return append_hex(buffer, v, field(d, VUQ_OPERAND_IMM_WIDTH), space);
    }
    case VUQ_OPERAND_IMM1:
      space = vuq_strncat(buffer, name, space);
      space = vuq_strncat(buffer, ":", space);
      return append_hex(buffer, field(d, VUQ_OPERAND_UIMM1), 8, space);
    case VUQ_OPERAND_PTR:
    case VUQ_OPERAND_RELBR:
      space = vuq_strncat(buffer, name, space);
      space = vuq_strncat(buffer, ":", space);
      return append_hex(buffer, (uint64_t)(int64_t)vuq_operand_values_get_branch_displacement(ov), address_bits(d),
                        space);
    default: break;
  }
  space = vuq_strncat(buffer, name, space);
  if (vuq_operand_bits(op) <= 1) return space;
  space = vuq_strncat(buffer, ":", space);
  uint16_t v = field(d, op);
  uint32_t ctype = vuq_operand_ctype(op);
  switch (ctype) {
    case VUQ_OPERAND_CTYPE_VUQ_BITS_T: return vuq_format_decimal_u32(buffer, v, space);
    case VUQ_OPERAND_CTYPE_VUQ_UINT8_T: return vuq_format_decimal_u32(buffer, v & 0xFF, space);
    case VUQ_OPERAND_CTYPE_VUQ_UINT16_T: return vuq_format_decimal_s64(buffer, (int16_t)v, space);
    case VUQ_OPERAND_CTYPE_VUQ_ERROR_ENUM_T: return vuq_strncat(buffer, vuq_error_to_string(v), space);
    case VUQ_OPERAND_CTYPE_VUQ_ICLASS_ENUM_T: return vuq_strncat(buffer, vuq_iclass_to_string(v), space);
    case VUQ_OPERAND_CTYPE_VUQ_REG_ENUM_T: return vuq_strncat(buffer, vuq_reg_to_string(v), space);
    default:
      space = vuq_strncat(buffer, "NOT HANDLING CTYPE ", space);
      return vuq_strncat(buffer, vuq_operand_ctype_to_string((int)ctype), space);
  }
}

// Digits of value, most significant first, into text (at least 21 bytes).
void decimal_digits(uint64_t value, char* text) {
  char reversed[24];
  int n = 0;
  do {
    reversed[n++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < n; i++) text[i] = reversed[n - 1 - i];
  text[n] = 0;
}

}  // namespace

// --- Size names ---------------------------------------------------------------------

void vuq_init_size_names(void) {
  for (int i = 0; i < 33; i++) size_names_orvane[i] = size_names_att[i] = nullptr;
  static const struct { unsigned bytes; const char* orvane; const char* att; } names[] = {
      {1, "byte ", "b "}, {2, "word ", "w "}, {4, "dword ", "l "},
      {8, "qword ", "q "}, {16, "xmmword ", "x "}, {32, "ymmword ", "y "}};
  for (const auto& n : names) {
    size_names_orvane[n.bytes] = n.orvane;
    size_names_att[n.bytes] = n.att;
  }
}

extern "C" {

const char* vuq_size_name_orvane(unsigned bytes) {
  return bytes <= 32 && size_names_orvane[bytes] ? size_names_orvane[bytes] : "";
}
const char* vuq_size_name_att(unsigned bytes) {
  return bytes <= 32 && size_names_att[bytes] ? size_names_att[bytes] : "";
}

// --- Bounded text helpers -----------------------------------------------------------

uint32_t vuq_strlen(const char* s) {
  uint32_t n = 0;
  while (s[n]) n++;
  return n;
}

int32_t vuq_strncpy(char* dst, const char* src, int32_t capacity) {
  if (capacity < 1) return 0;
  int32_t n = 0;
  while (n < capacity - 1 && src[n]) {
    dst[n] = src[n];
    n++;
  }
  dst[n] = 0;
  return capacity - n;
}

int32_t vuq_strncat(char* dst, const char* src, int32_t space) {
  if (space <= 0) return 0;
  uint32_t len = vuq_strlen(src);
  if ((int64_t)len + 1 > space) return 0;
  char* end = end_of(dst);
  for (uint32_t i = 0; i <= len; i++) end[i] = src[i];
  return space - (int32_t)len;
}

int32_t vuq_strncat_lower(char* dst, const char* src, int32_t space) {
  if (space < 1) return 0;
  char* end = end_of(dst);
  int32_t n = 0;
  while (n < space - 1 && src[n]) {
    char c = src[n];
    end[n] = (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
    n++;
  }
  end[n] = 0;
  return space - n;
}

int32_t vuq_format_decimal_u64(char* dst, uint64_t value, int32_t space) {
  if (space < 1) return 0;
  char text[24];
  decimal_digits(value, text);
  return vuq_strncpy(end_of(dst), text, space);
}

int32_t vuq_format_decimal_s64(char* dst, int64_t value, int32_t space) {
  if (space < 1) return 0;
  uint64_t magnitude = (uint64_t)value;
  if (value < 0) {
    space = vuq_strncat(dst, "-", space);
    magnitude = 0 - magnitude;
  }
  return vuq_format_decimal_u64(dst, magnitude, space);
}

int32_t vuq_format_decimal_u32(char* dst, uint32_t value, int32_t space) {
  return vuq_format_decimal_u64(dst, value, space);
}

int32_t vuq_format_hex(char* dst, uint64_t value, uint32_t bits, int32_t space) {
  if (space < 1) return 0;
  value = low_bits(value, bits);
  char reversed[17], text[17];
  int n = 0;
  do {
    reversed[n++] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  for (int i = 0; i < n; i++) text[i] = reversed[n - 1 - i];
  text[n] = 0;
  return vuq_strncpy(end_of(dst), text, space);
}

// --- Prefix words -------------------------------------------------------------------

int32_t vuq_print_prefixes(const VUQ_DECODED_INST_T* d, char* buffer, int32_t space) {
  const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
  bool any = false;
  auto word = [&](const char* w) {
    if (any) space = vuq_strncat(buffer, " ", space);
    space = vuq_strncat(buffer, w, space);
    any = true;
  };
  if (field(d, VUQ_OPERAND_LOCK)) word("lock");
  if (vuq_operand_values_has_rep_prefix_any(ov)) {
    word(field(d, VUQ_OPERAND_REP) == 3 ? "rep" : "repne");
  } else if (field(d, VUQ_OPERAND_HINT) == 3) {
    word("hint-not-taken");
  } else if (field(d, VUQ_OPERAND_HINT) == 4) {
    word("hint-taken");
  }
  bool memory_shown = false, operand_shown = false;
  if (d->inst_row) {
    for (unsigned i = 0; i < d->inst_row->noperands; i++) {
      const VUQ_OPERAND_T* op = row_operand(d, i);
      if (!shown(d, op)) continue;
      operand_shown = true;
      if (is_memory_name(op->name)) memory_shown = true;
    }
  }
  if (field(d, VUQ_OPERAND_ASZ) && !memory_shown) word(mode_width(d) == 32 ? "addr16" : "addr32");
  if (field(d, VUQ_OPERAND_OSZ) && !operand_shown) word(mode_width(d) == 16 ? "data32" : "data16");
  if (any) space = vuq_strncat(buffer, " ", space);
  return space;
}

// --- Formatters ---------------------------------------------------------------------

int vuq_format(VUQ_SYNTAX_ENUM_T syntax, const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity,
               uint64_t runtime_address) {
  switch (syntax) {
    case VUQ_SYNTAX_VUQ: return vuq_format_brief(d, buffer, capacity);
    case VUQ_SYNTAX_ATT: return vuq_format_att(d, buffer, capacity, runtime_address);
    case VUQ_SYNTAX_ORVANE: return vuq_format_orvane(d, buffer, capacity, runtime_address);
    default: return 0;
  }
}

int vuq_format_brief(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity) {
  if (!d->inst_row || capacity < 16) return 0;
  int32_t space = vuq_strncpy(buffer, vuq_iclass_to_string((int)row_iclass(d)), clamp_capacity(capacity));
  space = vuq_strncat(buffer, " ", space);
  if (space > 0) vuq_operand_values_print(d, end_of(buffer), (uint32_t)space);
  return 1;
}

int vuq_format_orvane(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity, uint64_t runtime_address) {
  if (!d->inst_row || capacity < 16) return 0;
  buffer[0] = 0;
  int32_t space = vuq_print_prefixes(d, buffer, clamp_capacity(capacity));
  space = vuq_strncat_lower(buffer, mnemonic(d, false), space);
  space = vuq_strncat(buffer, " ", space);
  bool any = false;
  for (unsigned i = 0; i < d->inst_row->noperands; i++) {
    const VUQ_OPERAND_T* op = row_operand(d, i);
    if (!shown(d, op)) {
      int which = op->name == VUQ_OPERAND_MEM0 ? 0 : op->name == VUQ_OPERAND_MEM1 ? 1 : -1;
      if (which < 0) continue;
      uint16_t seg = field(d, which ? VUQ_OPERAND_SEG1 : VUQ_OPERAND_SEG0);
      if (!seg || vuq_operand_values_using_default_segment(&d->operand_values, (unsigned)which)) continue;
      if (any) space = vuq_strncat(buffer, ", ", space);
      space = append_reg_lower(buffer, seg, space);
      any = true;
      continue;
    }
    if (any) space = vuq_strncat(buffer, ", ", space);
    space = orvane_operand(d, i, op->name, runtime_address, buffer, space);
    any = true;
  }
  return 1;
}

int vuq_format_att(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity, uint64_t runtime_address) {
  if (!d->inst_row || capacity < 16) return 0;
  buffer[0] = 0;
  int32_t space = vuq_print_prefixes(d, buffer, clamp_capacity(capacity));
  space = vuq_strncat_lower(buffer, mnemonic(d, true), space);
  if (field(d, VUQ_OPERAND_MEM0) || field(d, VUQ_OPERAND_MEM1) || field(d, VUQ_OPERAND_AGEN))
    space = vuq_strncat(buffer, vuq_size_name_att(field(d, VUQ_OPERAND_MEM_WIDTH)), space);
  space = vuq_strncat(buffer, " ", space);
  const unsigned n = d->inst_row->noperands;
  const bool keep_order = (d->inst_row->attributes >> 2) & 1;
  bool any = false;
  for (unsigned k = 0; k < n; k++) {
    unsigned i = keep_order ? k : n - 1 - k;
    const VUQ_OPERAND_T* op = row_operand(d, i);
    if (!shown(d, op)) {
      int which = op->name == VUQ_OPERAND_MEM0 ? 0 : op->name == VUQ_OPERAND_MEM1 ? 1 : -1;
      if (which < 0) continue;
      uint16_t seg = field(d, which ? VUQ_OPERAND_SEG1 : VUQ_OPERAND_SEG0);
      if (!seg || vuq_operand_values_using_default_segment(&d->operand_values, (unsigned)which)) continue;
      space = append_reg_lower(buffer, seg, space);
      space = vuq_strncat(buffer, ":", space);
      any = true;
      continue;
    }
    if (any) space = vuq_strncat(buffer, ", ", space);
    space = att_operand(d, op->name, runtime_address, buffer, space);
    any = true;
  }
  return 1;
}

// --- Field listing, operand rows and dump -------------------------------------------

void vuq_decoded_inst_print_operands(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity) {
  vuq_operand_values_print(d, buffer, capacity);
}

void vuq_operand_values_print(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity) {
  if (capacity < 1) return;
  buffer[0] = 0;
  int32_t space = clamp_capacity(capacity);
  bool any = false;
  for (int op = 1; op < VUQ_OPERAND_LAST; op++) {
    if (field(d, op) == 0 || never_listed(op)) continue;
    if (any) space = vuq_strncat(buffer, ", ", space);
    space = listing_item(d, op, buffer, space);
    any = true;
  }
}

int32_t vuq_operand_record_print(const VUQ_OPERAND_T* op, char* buffer, int32_t space) {
  space = vuq_strncat(buffer, vuq_operand_to_string((int)op->name), space);
  space = vuq_strncat(buffer, "/", space);
  space = vuq_strncat(buffer, vuq_operand_action_to_string((int)op->action), space);
  space = vuq_strncat(buffer, "/", space);
  space = vuq_strncat(buffer, vuq_operand_width_to_string((int)op->width), space);
  space = vuq_strncat(buffer, "/", space);
  space = vuq_strncat(buffer, vuq_operand_visibility_to_string((int)op->visibility), space);
  space = vuq_strncat(buffer, "/", space);
  space = vuq_strncat(buffer, vuq_operand_type_to_string((int)op->type), space);
  switch (op->type) {
    case VUQ_OPERAND_TYPE_REG:
      space = vuq_strncat(buffer, "/", space);
      return vuq_strncat(buffer, vuq_reg_to_string((int)op->value), space);
    case VUQ_OPERAND_TYPE_IMM_CONST:
      space = vuq_strncat(buffer, "/", space);
      return vuq_format_hex(buffer, op->value, 64, space);
    case VUQ_OPERAND_TYPE_NT_LOOKUP_FN:
      space = vuq_strncat(buffer, "/", space);
      return vuq_strncat(buffer, vuq_nonterminal_to_string((int)op->value), space);
    default: return space;
  }
}

void vuq_decoded_inst_dump(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity) {
  const int32_t cap = clamp_capacity(capacity);
  if (!d->inst_row) {
    vuq_strncpy(buffer, "NOT DECODED YET", cap);
    return;
  }
  int32_t space = vuq_strncpy(buffer, vuq_iclass_to_string((int)row_iclass(d)), cap);
  space = vuq_strncat(buffer, " ", space);
  space = vuq_strncat(buffer, vuq_iform_to_string((int)d->inst_row->iform), space);
  space = vuq_strncat(buffer, " ", space);
  if (space > 0) vuq_operand_values_print(d, end_of(buffer), (uint32_t)space);
  if (cap < 1) return;
  space = cap - (int32_t)vuq_strlen(buffer);
  space = vuq_strncat(buffer, "\n", space);
  for (unsigned k = 0; k < d->inst_row->noperands; k++) {
    space = vuq_format_decimal_u32(buffer, k, space);
    space = vuq_strncat(buffer, "\t\t", space);
    space = vuq_operand_record_print(row_operand(d, k), buffer, space);
    space = cap - (int32_t)vuq_strlen(buffer);
    space = vuq_strncat(buffer, "\n", space);
  }
  char text[200];
  if (vuq_format_orvane(d, text, sizeof text, 0)) {
    space = vuq_strncat(buffer, "YDIS: ", space);
    vuq_strncat(buffer, text, space);
  }
}

}  // extern "C"
