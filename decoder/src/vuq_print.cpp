// Instruction printers: brief form, AT&T and Orvane syntax, field listing and dump.
// No allocation and no formatted-output library. The formatters write through a cursor
// that keeps the end of the text and the space left, so that no append measures the
// text again; each append keeps the rule of the bounded helpers below that it stands
// for (whole or nothing for words and punctuation, cut to fit for names and numbers),
// so the text, also when cut short, is the text those helpers would give.
#include "vuq_print.h"

#include <string.h>

#include "vuq_internal.h"

namespace {

// Indexed by byte count 0 to 32; vuq_init_size_names fills six entries and leaves the rest null,
// which vuq_size_name_orvane turns into an empty string.
const char* size_names_orvane[33];
const char* size_names_att[33];

// A name ready to print: lower case (or as the tables give it), padded with zeros to its
// slot, with its length, so that it is copied as one block.
struct Name16 {
  // Fifteen characters plus the length byte make the 16-byte slot the static_assert demands; the
  // zero padding lets Out copy the whole slot in one block when the space allows, since the bytes
  // past len are zeros that later appends or finish() overwrite.
  char text[15];
  uint8_t len;
};
struct Name32 {
  char text[31];
  uint8_t len;
};

// How the assembly forms print a field named by an operand row.
enum : uint8_t {
  K_OTHER, K_REG, K_BITS, K_UINT8, K_ICLASS, K_ERROR, K_AGEN, K_MEM0, K_MEM1, K_IMM0, K_IMM1, K_PTR, K_RELBR
};
// The print kind of each field, indexed by field name; it holds K_OTHER (zero) for every entry
// until vuq_init_print_tables runs.
uint8_t operand_kind[VUQ_OPERAND_LAST + 1];

static_assert(VUQ_REG_NAME_MAX <= sizeof(Name16::text), "a register name does not fit its printing slot");
static_assert(VUQ_ICLASS_NAME_MAX <= sizeof(Name32::text), "a class name does not fit its printing slot");
static_assert(sizeof(Name16) == 16 && sizeof(Name32) == 32, "printing slots are copied whole");

// Filled by vuq_init_print_tables. The lower-case register names serve the assembly forms, the
// upper-case ones the field listing. The two size tables copy vuq_size_name_orvane and
// vuq_size_name_att, so vuq_init_size_names has to run first.
Name16 reg_lower[VUQ_REG_LAST + 1];
Name16 reg_upper[VUQ_REG_LAST + 1];
Name32 iclass_lower[VUQ_ICLASS_LAST + 1];
Name16 size_orvane[33];
Name16 size_att[33];

template <typename NAME>
void set_name(NAME* n, const char* text, bool lower) {
  // The memset gives the zero padding. Text longer than the slot is cut at sizeof text characters.
  // For example, "XMM0" with lower set becomes "xmm0" with len 4.
  memset(n, 0, sizeof *n);
  size_t len = 0;
  while (text[len] && len < sizeof n->text) {
    char c = text[len];
    n->text[len] = lower && c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
    len++;
  }
  n->len = (uint8_t)len;
}

inline uint16_t field(const VUQ_DECODED_INST_T* d, int op) { return d->operand_values.value[op]; }

// Keeps the space within int32_t. A capacity of 0x80000000 becomes 0x7FFFFFFF, so space never
// starts out negative.
inline int32_t clamp_capacity(uint32_t capacity) {
  return capacity > 0x7FFFFFFFu ? 0x7FFFFFFF : (int32_t)capacity;
}

// dst must already hold a terminated text; appends go at its terminator.
char* end_of(char* s) { return s + vuq_strlen(s); }

// Shifting by 64 or more is undefined, so full width returns v unchanged. For example,
// low_bits(0x1ff, 8) gives 0xff, and 0 bits gives 0.
uint64_t low_bits(uint64_t v, uint32_t bits) { return bits >= 64 ? v : (v & ((1ull << bits) - 1)); }

inline const Name16& reg_name(const Name16* table, unsigned reg) {
  // A register number past the table is clamped to the last entry instead of reading beyond it.
  return table[reg <= (unsigned)VUQ_REG_LAST ? reg : (unsigned)VUQ_REG_LAST];
}

// The end of a text under construction and the space left after it (capacity minus
// length, or 0 once an append was refused). Every append mirrors one bounded helper:
// word() is vuq_strncat, cut() is vuq_strncat_lower over a prepared name, hex() and
// decimal() are vuq_format_hex and vuq_format_decimal_u64. The terminator is written by
// finish().
struct Out {
  char* p;
  // The room left counts the byte the terminator needs. Once an append is refused, space is 0 and
  // every later append does nothing, which matches the bounded helpers returning 0.
  int32_t space;

  // Whole or nothing.
  inline void word(const char* s, uint32_t len) {
    if (space <= 0) return;
    // The text must fit with one byte to spare for the terminator. With space 5, a 4-character
    // word is written and leaves 1; a 5-character word is refused.
    if ((int64_t)len + 1 > space) {
      space = 0;
      return;
    }
    memcpy(p, s, len);
    p += len;
    space -= (int32_t)len;
  }
  template <size_t N>
  inline void lit(const char (&s)[N]) {
    if (space <= 0) return;
    // N counts the literal's terminator, so N > space is the same test as len + 1 > space in
    // word().
    if ((int64_t)N > space) {
      space = 0;
      return;
    }
    memcpy(p, s, N - 1);
    p += N - 1;
    space -= (int32_t)(N - 1);
  }
  inline void word(const Name16& n) {
    if (space <= 0) return;
    if ((int32_t)n.len + 1 > space) {
      space = 0;
      return;
    }
    // The whole 16-byte slot may only be written when the buffer has 16 bytes left; otherwise only
    // the name's own characters are copied.
    if (space >= (int32_t)sizeof n) memcpy(p, &n, sizeof n);
    else memcpy(p, n.text, n.len);
    p += n.len;
    space -= n.len;
  }
  // Cut to what fits.
  template <typename NAME>
  inline void cut(const NAME& n) {
    if (space < 1) return;
    // The name fits whole when len < space. Otherwise k = space - 1 characters are written,
    // leaving space at 1, as vuq_strncat_lower returns. After that, only the terminator fits.
    if ((int32_t)n.len < space) {
      if (space >= (int32_t)sizeof n) memcpy(p, &n, sizeof n);
      else memcpy(p, n.text, n.len);
      p += n.len;
      space -= n.len;
      return;
    }
    int32_t k = space - 1;
    memcpy(p, n.text, (size_t)k);
    p += k;
    space -= k;
  }
  // Digits given most significant first at digits[0..n), cut to what fits.
  inline void digits(const char* digits, int32_t n) {
    // Every caller reaches this with space at least 1 (hex and decimal check it, and the brief
    // form needs a capacity of 16), so n is cut to at most space - 1 and the most significant
    // digits are kept.
    if (n >= space) n = space - 1;
    memcpy(p, digits, (size_t)n);
    p += n;
    space -= n;
  }
  inline void hex(uint64_t value, uint32_t bits) {
    if (space < 1) return;
    value = low_bits(value, bits);
    // This is the count of hex digits. For 0x1ff, clz is 55, so (67 - 55) >> 2 gives 3. For 1 it
    // gives 1, and 0 is given one digit, "0". At most 16 digits result.
    int32_t n = value ? (67 - __builtin_clzll(value)) >> 2 : 1;
    if (n < space) {
      for (int32_t i = n - 1; i >= 0; i--) {
        p[i] = "0123456789abcdef"[value & 15];
        value >>= 4;
      }
      p += n;
      space -= n;
      return;
    }
    // When the digits do not all fit, they are built whole in text and cut from the right by
    // digits(), giving the leading digits as vuq_format_hex would.
    char text[16];
    for (int32_t i = n - 1; i >= 0; i--) {
      text[i] = "0123456789abcdef"[value & 15];
      value >>= 4;
    }
    digits(text, n);
  }
  inline void hex0x(uint64_t value, uint32_t bits) {
    lit("0x");
    hex(value, bits);
  }
  inline void decimal(uint64_t value) {
    if (space < 1) return;
    // With space 1, even a single digit leaves no room for the terminator, so nothing is written.
    if (value < 10) {
      if (space > 1) {
        *p++ = (char)('0' + value);
        space--;
      }
      return;
    }
    // Twenty-four bytes hold the 20 digits of the largest uint64_t. The digits are built from the
    // end backward.
    char text[24];
    int32_t n = 24;
    do {
      text[--n] = (char)('0' + value % 10);
      value /= 10;
    } while (value != 0);
    digits(text + n, 24 - n);
  }
  // p always has a byte for this: each append either leaves space of at least 1 or is refused
  // before p moves.
  inline void finish() { *p = 0; }
};

const VUQ_OPERAND_T* row_operand(const VUQ_DECODED_INST_T* d, unsigned i) {
  // An instruction's operand rows lie one after another in vuq_operand_table from first_operand; i
  // must be below the row's noperands.
  return &vuq_operand_table[d->inst_row->first_operand + i];
}

uint32_t row_iclass(const VUQ_DECODED_INST_T* d) {
  uint32_t iform = d->inst_row->iform;
  // An iform number past the info table gives class 0.
  return iform < vuq_iform_count ? vuq_iform_info_table[iform].iclass : 0;
}

bool is_memory_name(uint32_t name) {
  return name == VUQ_OPERAND_AGEN || name == VUQ_OPERAND_MEM0 || name == VUQ_OPERAND_MEM1;
}

bool is_stringop(const VUQ_DECODED_INST_T* d) {
  uint32_t iform = d->inst_row->iform;
  return iform < vuq_iform_count && vuq_iform_info_table[iform].category == VUQ_CATEGORY_STRINGOP;
}

// A row is shown unless suppressed; a string instruction's memory operands always show.
bool shown(const VUQ_DECODED_INST_T* d, const VUQ_OPERAND_T* op) {
  if (op->visibility != VUQ_OPERAND_VISIBILITY_SUPPRESSED) return true;
  // Hidden rows print only in one case: MEM0 or MEM1 of an instruction whose category is string
  // operation.
  return (op->name == VUQ_OPERAND_MEM0 || op->name == VUQ_OPERAND_MEM1) && is_stringop(d);
}

unsigned mode_width(const VUQ_DECODED_INST_T* d) {
  uint16_t mode = field(d, VUQ_OPERAND_MODE);
  // The MODE field value 2 means 64 bits and 1 means 32; every other value is taken as 16.
  return mode == 2 ? 64 : mode == 1 ? 32 : 16;
}

// The length comes from the literal's size less its terminator, for example 8 for "call far".
#define VUQ_NAME32(s) {s, (uint8_t)(sizeof s - 1)}
constexpr Name32 kCallFar = VUQ_NAME32("call far"), kLcall = VUQ_NAME32("lcall"), kCall = VUQ_NAME32("call"),
                 kJmpFar = VUQ_NAME32("jmp far"), kLjmp = VUQ_NAME32("ljmp"), kJcxz = VUQ_NAME32("jcxz"),
                 kJecxz = VUQ_NAME32("jecxz"), kJrcxz = VUQ_NAME32("jrcxz"), kJqcxz = VUQ_NAME32("j?cxz"),
                 kMovsd = VUQ_NAME32("movsd"), kCmpsd = VUQ_NAME32("cmpsd"), kMov = VUQ_NAME32("mov"),
                 kRetFar = VUQ_NAME32("ret far"), kLret = VUQ_NAME32("lret"), kRet = VUQ_NAME32("ret"),
                 kSyscall = VUQ_NAME32("syscall"), kSysret = VUQ_NAME32("sysret");
#undef VUQ_NAME32

// The mnemonic of a class in each assembly form; null where it depends on the record.
const Name32* mnemonic_orvane[VUQ_ICLASS_LAST + 1];
// Filled from class_mnemonic by vuq_init_print_tables; only the rCX jump class is left null, in
// both forms.
const Name32* mnemonic_att[VUQ_ICLASS_LAST + 1];

const Name32* class_mnemonic(uint32_t c, bool att) {
  switch (c) {
    case VUQ_ICLASS_CALL_FAR: return att ? &kLcall : &kCallFar;
    case VUQ_ICLASS_CALL_NEAR: return &kCall;
    case VUQ_ICLASS_JMP_FAR: return att ? &kLjmp : &kJmpFar;
    case VUQ_ICLASS_JRCXZ: return nullptr;
    case VUQ_ICLASS_MOVSD_XMM: return &kMovsd;
    case VUQ_ICLASS_CMPSD_XMM: return &kCmpsd;
    case VUQ_ICLASS_MOV_CR:
    case VUQ_ICLASS_MOV_DR: return &kMov;
    case VUQ_ICLASS_RET_FAR: return att ? &kLret : &kRetFar;
    case VUQ_ICLASS_RET_NEAR: return &kRet;
    case VUQ_ICLASS_SYSCALL_AMD: return &kSyscall;
    case VUQ_ICLASS_SYSRET_AMD: return &kSysret;
    // c must be at most VUQ_ICLASS_LAST here, since this indexes iclass_lower directly.
    default: return &iclass_lower[c];
  }
}

const Name32& mnemonic(const VUQ_DECODED_INST_T* d, bool att) {
  uint32_t c = row_iclass(d);
  // A class past the table is clamped so both mnemonic tables stay in bounds.
  if (c > VUQ_ICLASS_LAST) c = VUQ_ICLASS_LAST;
  if (const Name32* m = att ? mnemonic_att[c] : mnemonic_orvane[c]) return *m;
  // The jump on rCX is named by the effective address width.
  switch (vuq_operand_values_get_effective_address_width(&d->operand_values)) {
    case 16: return kJcxz;
    case 32: return kJecxz;
    case 64: return kJrcxz;
    // Any width other than 16, 32 or 64 gets the placeholder name.
    default: return kJqcxz;
  }
}

// The value of IMM0 as both assembly forms print it, with its width in bits.
void immediate_for_assembly(const VUQ_DECODED_INST_T* d, uint64_t* value, uint32_t* bits) {
  const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
  // An unsigned immediate prints with its own width in IMM_WIDTH.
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
  // With no runtime address, the bare displacement prints. Otherwise the target is address +
  // length + displacement in wrapping 64-bit arithmetic: 0x1000 + 2 + (-5) gives 0xffd.
  if (runtime_address != 0) target += d->decoded_length + runtime_address;
  return target;
}

// PTR and branch values are masked to 64 bits in MODE 2 and to 32 bits in every other mode.
uint32_t address_bits(const VUQ_DECODED_INST_T* d) { return field(d, VUQ_OPERAND_MODE) == 2 ? 64 : 32; }

// The text of a field by its value type, as the table names give it.
void put_enum_name(Out& o, const char* name) { o.word(name, vuq_strlen(name)); }

// Operand forms shared by the Orvane and AT&T printers for the names that are not
// memory, immediates or branches: by the field's value type.
void print_plain_field(const VUQ_DECODED_INST_T* d, uint32_t name, uint8_t kind, bool att, Out& o) {
  uint16_t v = field(d, (int)name);
  switch (kind) {
    case K_REG:
      // AT&T marks each register with %.
      if (att) o.lit("%");
      o.cut(reg_name(reg_lower, v));
      return;
    case K_BITS: o.decimal(v); return;
    // A UINT8 field prints only its low byte.
    case K_UINT8: o.decimal(v & 0xFF); return;
    // A class value past the table is clamped to the last class name.
    case K_ICLASS: o.cut(iclass_lower[v <= (unsigned)VUQ_ICLASS_LAST ? v : (unsigned)VUQ_ICLASS_LAST]); return;
    case K_ERROR: o.lit("NDY"); return;
    default:
      // A field type with no printer here prints this text with the type's name, instead of a
      // value.
      o.lit("NOT HANDLING CTYPE ");
      put_enum_name(o, vuq_operand_ctype_to_string((int)vuq_operand_ctype((int)name)));
      return;
  }
}

// The kind of an operand row's name (a name beyond the fields prints as a field of no
// known type).
inline uint8_t kind_of(uint32_t name) { return name <= (unsigned)VUQ_OPERAND_LAST ? operand_kind[name] : (uint8_t)K_OTHER; }

// The displacement of a memory operand, when it prints: its value and width.
bool displacement_shown(const VUQ_DECODED_INST_T* d, bool base_or_index, int64_t* disp, uint32_t* width) {
  *width = vuq_operand_values_get_memory_displacement_width(&d->operand_values);
  // A width of 0 means the operand has no displacement, and nothing prints.
  if (*width == 0) return false;
  *disp = vuq_operand_values_get_memory_displacement(&d->operand_values);
  // A zero displacement is left out when a base or index prints, giving "[rax]". With neither, it
  // prints as the whole address, for example "[0x0]".
  return *disp != 0 || !base_or_index;
}

// --- Orvane syntax ------------------------------------------------------------------

void orvane_memory(const VUQ_DECODED_INST_T* d, unsigned i, uint32_t name, Out& o) {
  if (name == VUQ_OPERAND_MEM1) {
    // The size comes from the operand's length in bits, so 64 bits gives 8 bytes and the "qword "
    // entry. That entry already ends with a blank before "ptr ".
    unsigned bytes = vuq_decoded_inst_get_operand_length_bits(d, i) / 8;
    if (bytes <= 32) o.word(size_orvane[bytes]);
    o.lit("ptr ");
    // A segment prints only when it differs from the default for this operand.
    if (field(d, VUQ_OPERAND_SEG1) && !field(d, VUQ_OPERAND_USING_DEFAULT_SEGMENT1)) {
      o.cut(reg_name(reg_lower, field(d, VUQ_OPERAND_SEG1)));
      o.lit(":");
    }
    o.lit("[");
    // The second memory operand prints only its base register, with no index or displacement.
    if (field(d, VUQ_OPERAND_BASE1)) o.cut(reg_name(reg_lower, field(d, VUQ_OPERAND_BASE1)));
    o.lit("]");
    return;
  }
  // AGEN gets no size word, only "ptr [".
  if (name == VUQ_OPERAND_MEM0) {
    unsigned bytes = vuq_decoded_inst_get_operand_length_bits(d, i) / 8;
    if (bytes <= 32) o.word(size_orvane[bytes]);
  }
  o.lit("ptr ");
  if (name == VUQ_OPERAND_MEM0 && field(d, VUQ_OPERAND_SEG0) && !field(d, VUQ_OPERAND_USING_DEFAULT_SEGMENT0)) {
    o.cut(reg_name(reg_lower, field(d, VUQ_OPERAND_SEG0)));
    o.lit(":");
  }
  o.lit("[");
  uint16_t base = field(d, VUQ_OPERAND_BASE0), index = field(d, VUQ_OPERAND_INDEX);
  if (base) o.cut(reg_name(reg_lower, base));
  if (index) {
    if (base) o.lit("+");
    o.cut(reg_name(reg_lower, index));
    o.lit("*");
    o.decimal(field(d, VUQ_OPERAND_SCALE));
  }
  int64_t disp;
  uint32_t width;
  if (displacement_shown(d, base || index, &disp, &width)) {
    // Beside a register, the displacement prints as sign and magnitude. Base rax, index rbx, scale
    // 4 and displacement -16 give "[rax+rbx*4-0x10]". With neither register, the value is masked
    // to its width, so -1 over 32 bits prints "0xffffffff".
    uint64_t magnitude = (uint64_t)disp;
    if (base || index) {
      if (disp < 0) {
        o.lit("-");
        magnitude = 0 - magnitude;
      } else {
        o.lit("+");
      }
    }
    o.hex0x(magnitude, width);
  }
  o.lit("]");
}

void orvane_operand(const VUQ_DECODED_INST_T* d, unsigned i, uint32_t name, uint64_t address, Out& o) {
  uint8_t kind = kind_of(name);
  // Register fields skip the switch and print their lower-case name only.
  if (kind == K_REG) {
    o.cut(reg_name(reg_lower, field(d, (int)name)));
    return;
  }
  switch (kind) {
    case K_AGEN:
    case K_MEM0:
    case K_MEM1: orvane_memory(d, i, name, o); return;
    case K_IMM0: {
      uint64_t value;
      uint32_t bits;
      immediate_for_assembly(d, &value, &bits);
      o.hex0x(value, bits);
      return;
    }
    case K_IMM1: o.hex0x(field(d, VUQ_OPERAND_UIMM1), 8); return;
    case K_PTR:
      // A far pointer's value is cut to 32 bits and then masked by address_bits.
      o.hex0x((uint32_t)vuq_operand_values_get_branch_displacement(&d->operand_values), address_bits(d));
      return;
    case K_RELBR: o.hex0x(branch_target(d, address), address_bits(d)); return;
    default: print_plain_field(d, name, kind, false, o); return;
  }
}

// --- AT&T syntax --------------------------------------------------------------------

void att_memory(const VUQ_DECODED_INST_T* d, uint32_t name, Out& o) {
  // AT&T order is segment:displacement(base,index,scale). The second memory operand shows only its
  // segment and "(%base)".
  if (name == VUQ_OPERAND_MEM1) {
    if (field(d, VUQ_OPERAND_SEG1) && !field(d, VUQ_OPERAND_USING_DEFAULT_SEGMENT1)) {
      o.lit("%");
      o.cut(reg_name(reg_lower, field(d, VUQ_OPERAND_SEG1)));
      o.lit(":");
    }
    if (field(d, VUQ_OPERAND_BASE1)) {
      o.lit("(%");
      o.cut(reg_name(reg_lower, field(d, VUQ_OPERAND_BASE1)));
      o.lit(")");
    }
    return;
  }
  if (name == VUQ_OPERAND_MEM0 && field(d, VUQ_OPERAND_SEG0) && !field(d, VUQ_OPERAND_USING_DEFAULT_SEGMENT0)) {
    o.lit("%");
    o.cut(reg_name(reg_lower, field(d, VUQ_OPERAND_SEG0)));
    o.lit(":");
  }
  uint16_t base = field(d, VUQ_OPERAND_BASE0), index = field(d, VUQ_OPERAND_INDEX);
  int64_t disp;
  uint32_t width;
  if (displacement_shown(d, base || index, &disp, &width)) {
    uint64_t magnitude = (uint64_t)disp;
    // Here a negative displacement always prints as "-" and a magnitude, even with no register.
    // -16 with base rax gives "-0x10(%rax)".
    if (disp < 0) {
      o.lit("-");
      magnitude = 0 - magnitude;
    }
    o.hex0x(magnitude, width);
  }
  // The parentheses appear only when a base or index exists.
  if (base || index) {
    o.lit("(");
    if (base) {
      o.lit("%");
      o.cut(reg_name(reg_lower, base));
    }
    if (index) {
      o.lit(",%");
      o.cut(reg_name(reg_lower, index));
      o.lit(",");
      o.decimal(field(d, VUQ_OPERAND_SCALE));
    }
    o.lit(")");
  }
}

// No size word is written for memory here; vuq_format_att puts it on the mnemonic instead.
void att_operand(const VUQ_DECODED_INST_T* d, uint32_t name, uint64_t address, Out& o) {
  uint8_t kind = kind_of(name);
  switch (kind) {
    case K_AGEN:
    case K_MEM0:
    case K_MEM1: att_memory(d, name, o); return;
    case K_IMM0: {
      uint64_t value;
      uint32_t bits;
      immediate_for_assembly(d, &value, &bits);
      o.lit("$");
      o.hex0x(value, bits);
      return;
    }
    case K_IMM1:
      o.lit("$");
      o.hex0x(field(d, VUQ_OPERAND_UIMM1), 8);
      return;
    // Immediates and far pointers take "$"; a relative branch target does not.
    case K_PTR:
      o.lit("$");
      o.hex0x((uint32_t)vuq_operand_values_get_branch_displacement(&d->operand_values), address_bits(d));
      return;
    case K_RELBR: o.hex0x(branch_target(d, address), address_bits(d)); return;
    default: print_plain_field(d, name, kind, true, o); return;
  }
}

// --- Prefix words -------------------------------------------------------------------

void prefixes(const VUQ_DECODED_INST_T* d, Out& o) {
  const uint16_t* ov = d->operand_values.value;
  bool any = false;
  // Writes one blank before each word after the first; any also decides the blank written after
  // the last word.
  auto word = [&](const char* w, uint32_t len) {
    if (any) o.lit(" ");
    o.word(w, len);
    any = true;
  };
  if (ov[VUQ_OPERAND_LOCK]) word("lock", 4);
  uint16_t rep = ov[VUQ_OPERAND_REP], hint = ov[VUQ_OPERAND_HINT];
  // REP values 3 and 2 print as "rep" and "repne" only when REFINING is 0. Otherwise HINT values 3
  // and 4 may print a branch hint. Lock and rep can both print, as in "lock rep".
  if (ov[VUQ_OPERAND_REFINING] == 0 && (rep == 2 || rep == 3)) {
    if (rep == 3) word("rep", 3);
    else word("repne", 5);
  } else if (hint == 3) {
    word("hint-not-taken", 14);
  } else if (hint == 4) {
    word("hint-taken", 10);
  }
  // A size override is named as a word only when no shown operand reveals it. ASZ needs no shown
  // memory operand, and OSZ needs no shown operand at all.
  if (ov[VUQ_OPERAND_ASZ] || ov[VUQ_OPERAND_OSZ]) {
    bool memory_shown = false, operand_shown = false;
    if (d->inst_row) {
      for (unsigned i = 0; i < d->inst_row->noperands; i++) {
        const VUQ_OPERAND_T* op = row_operand(d, i);
        if (!shown(d, op)) continue;
        operand_shown = true;
        if (is_memory_name(op->name)) memory_shown = true;
      }
    }
    if (ov[VUQ_OPERAND_ASZ] && !memory_shown) {
      // The word names the width switched to: "addr16" in a 32-bit mode and "addr32" in 16- and
      // 64-bit modes. The same holds for data32 and data16 below.
      if (mode_width(d) == 32) word("addr16", 6);
      else word("addr32", 6);
    }
    if (ov[VUQ_OPERAND_OSZ] && !operand_shown) {
      if (mode_width(d) == 16) word("data32", 6);
      else word("data16", 6);
    }
  }
  // The trailing blank lets the mnemonic follow directly.
  if (any) o.lit(" ");
}

// A suppressed MEM0 or MEM1 with a segment that is not the default: the segment.
uint16_t suppressed_segment(const VUQ_DECODED_INST_T* d, uint32_t name) {
  // Only MEM0 and MEM1 carry a segment; any other name gives 0, as does a zero or default segment.
  int which = name == VUQ_OPERAND_MEM0 ? 0 : name == VUQ_OPERAND_MEM1 ? 1 : -1;
  if (which < 0) return 0;
  uint16_t seg = field(d, which ? VUQ_OPERAND_SEG1 : VUQ_OPERAND_SEG0);
  if (!seg || vuq_operand_values_using_default_segment(&d->operand_values, (unsigned)which)) return 0;
  return seg;
}

// --- Field listing ------------------------------------------------------------------

bool never_listed(int op) {
  // The base, index, scale, segment and UIMM1 values appear inside the memory and IMM1 items that
  // read them, so they do not also list as fields of their own.
  switch (op) {
    case VUQ_OPERAND_BASE0: case VUQ_OPERAND_BASE1: case VUQ_OPERAND_BRDISP0: case VUQ_OPERAND_BRDISP1:
    case VUQ_OPERAND_DISP0: case VUQ_OPERAND_DISP1: case VUQ_OPERAND_DISP2: case VUQ_OPERAND_DISP3:
    case VUQ_OPERAND_ICLASS: case VUQ_OPERAND_INDEX: case VUQ_OPERAND_SCALE: case VUQ_OPERAND_SEG0:
    case VUQ_OPERAND_SEG1: case VUQ_OPERAND_UIMM00: case VUQ_OPERAND_UIMM01: case VUQ_OPERAND_UIMM02:
    case VUQ_OPERAND_UIMM03: case VUQ_OPERAND_UIMM1: return true;
    default: return false;
  }
}

void listing_memory(const VUQ_DECODED_INST_T* d, int op, Out& o) {
  const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
  if (op == VUQ_OPERAND_MEM1) {
    // The listing prints upper-case names whole or not at all, and writes a segment whenever it is
    // nonzero, default or not, with no colon.
    if (field(d, VUQ_OPERAND_SEG1)) o.word(reg_name(reg_upper, field(d, VUQ_OPERAND_SEG1)));
    o.lit("[");
    if (field(d, VUQ_OPERAND_BASE1)) o.word(reg_name(reg_upper, field(d, VUQ_OPERAND_BASE1)));
    o.lit("]");
    return;
  }
  // The size comes from the MEM_WIDTH field, not from the operand row's length.
  unsigned bytes = field(d, VUQ_OPERAND_MEM_WIDTH);
  if (bytes <= 32) o.word(size_orvane[bytes]);
  o.lit("ptr ");
  if (op == VUQ_OPERAND_MEM0 && field(d, VUQ_OPERAND_SEG0)) o.word(reg_name(reg_upper, field(d, VUQ_OPERAND_SEG0)));
  o.lit("[");
  uint16_t base = field(d, VUQ_OPERAND_BASE0), index = field(d, VUQ_OPERAND_INDEX);
  if (base) o.word(reg_name(reg_upper, base));
  if (index) {
    if (base) o.lit("+");
    o.word(reg_name(reg_upper, index));
    o.lit("*");
    o.decimal(field(d, VUQ_OPERAND_SCALE));
  }
  int64_t disp = vuq_operand_values_get_memory_displacement(ov);
  // Only a nonzero displacement prints; "+" is written only after a base or index.
  if (disp != 0) {
    uint64_t magnitude = (uint64_t)disp;
    if (disp < 0) {
      o.lit("-");
      magnitude = 0 - magnitude;
    } else if (base || index) {
      o.lit("+");
    }
    o.hex0x(magnitude, vuq_operand_values_get_memory_displacement_width(ov));
  }
  o.lit("]");
}

void listing_item(const VUQ_DECODED_INST_T* d, int op, Out& o) {
  const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
  put_enum_name(o, vuq_operand_to_string(op));
  switch (op) {
    case VUQ_OPERAND_AGEN:
    case VUQ_OPERAND_MEM0:
    case VUQ_OPERAND_MEM1:
      o.lit(":");
      listing_memory(d, op, o);
      return;
    case VUQ_OPERAND_IMM0: {
      o.lit(":");
      // A signed immediate is taken whole here, not cut to 32 bits, and is masked only by
      // IMM_WIDTH.
      uint64_t v = field(d, VUQ_OPERAND_IMM0SIGNED) ? (uint64_t)vuq_operand_values_get_immediate_int64(ov)
                                                     : vuq_operand_values_get_immediate_uint64(ov);
      o.hex0x(v, field(d, VUQ_OPERAND_IMM_WIDTH));
      return;
    }
    case VUQ_OPERAND_IMM1:
      o.lit(":");
      o.hex0x(field(d, VUQ_OPERAND_UIMM1), 8);
      return;
    case VUQ_OPERAND_PTR:
    case VUQ_OPERAND_RELBR:
      o.lit(":");
      // PTR and RELBR list the raw displacement and never a target address.
      o.hex0x((uint64_t)(int64_t)vuq_operand_values_get_branch_displacement(ov), address_bits(d));
      return;
    default: break;
  }
  // listing skips zero values, so a one-bit field that reaches here is set, and its name alone
  // says so.
  if (vuq_operand_bits(op) <= 1) return;
  o.lit(":");
  uint16_t v = field(d, op);
  uint32_t ctype = vuq_operand_ctype(op);
  switch (ctype) {
    case VUQ_OPERAND_CTYPE_VUQ_BITS_T: o.decimal(v); return;
    case VUQ_OPERAND_CTYPE_VUQ_UINT8_T: o.decimal(v & 0xFF); return;
    case VUQ_OPERAND_CTYPE_VUQ_UINT16_T: {
      // UINT16 fields print as signed 16-bit values: 0xFFF0 prints "-16".
      int16_t s = (int16_t)v;
      if (s < 0) {
        if (o.space < 1) return;
        o.lit("-");
        o.decimal((uint64_t)(0 - (int64_t)s));
      } else {
        o.decimal((uint64_t)s);
      }
      return;
    }
    case VUQ_OPERAND_CTYPE_VUQ_ERROR_ENUM_T: put_enum_name(o, vuq_error_to_string(v)); return;
    case VUQ_OPERAND_CTYPE_VUQ_ICLASS_ENUM_T: put_enum_name(o, vuq_iclass_to_string(v)); return;
    case VUQ_OPERAND_CTYPE_VUQ_REG_ENUM_T: o.word(reg_name(reg_upper, v)); return;
    default:
      o.lit("NOT HANDLING CTYPE ");
      put_enum_name(o, vuq_operand_ctype_to_string((int)ctype));
      return;
  }
}

void listing(const VUQ_DECODED_INST_T* d, Out& o) {
  bool any = false;
  // This walks field names 1 to VUQ_OPERAND_LAST - 1, listing each nonzero field not excluded,
  // joined by ", ".
  for (int op = 1; op < VUQ_OPERAND_LAST; op++) {
    if (field(d, op) == 0 || never_listed(op)) continue;
    if (any) o.lit(", ");
    listing_item(d, op, o);
    any = true;
  }
}

// Digits of value, most significant first, into text (at least 21 bytes).
void decimal_digits(uint64_t value, char* text) {
  // Up to 20 digits plus the terminator fill 21 bytes of text.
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
  // Sizes with no name stay null; the names end with a blank so "ptr " or the operand list can
  // follow directly.
  for (int i = 0; i < 33; i++) size_names_orvane[i] = size_names_att[i] = nullptr;
  static const struct { unsigned bytes; const char* orvane; const char* att; } names[] = {
      {1, "byte ", "b "}, {2, "word ", "w "}, {4, "dword ", "l "},
      {8, "qword ", "q "}, {16, "xmmword ", "x "}, {32, "ymmword ", "y "}};
  for (const auto& n : names) {
    size_names_orvane[n.bytes] = n.orvane;
    size_names_att[n.bytes] = n.att;
  }
}

// The printers' own tables, made once after the size names and the field types: the
// names sized, padded and in lower case where the assembly forms want them, the mnemonic
// of each class and the print kind of each field.
void vuq_init_print_tables(void) {
  // A size with no name becomes an empty slot of len 0, so word() of it writes nothing.
  for (int i = 0; i < 33; i++) {
    set_name(&size_orvane[i], vuq_size_name_orvane((unsigned)i), false);
    set_name(&size_att[i], vuq_size_name_att((unsigned)i), false);
  }
  for (int r = 0; r <= VUQ_REG_LAST; r++) {
    set_name(&reg_lower[r], vuq_reg_to_string(r), true);
    set_name(&reg_upper[r], vuq_reg_to_string(r), false);
  }
  for (int c = 0; c <= VUQ_ICLASS_LAST; c++) set_name(&iclass_lower[c], vuq_iclass_to_string(c), true);
  for (uint32_t c = 0; c <= VUQ_ICLASS_LAST; c++) {
    mnemonic_orvane[c] = class_mnemonic(c, false);
    mnemonic_att[c] = class_mnemonic(c, true);
  }
  // Memory, immediate and branch names get their own kind first. Other fields are sorted by value
  // type, and any type not named here stays K_OTHER.
  for (int op = 0; op <= VUQ_OPERAND_LAST; op++) {
    uint8_t kind = K_OTHER;
    switch (op) {
      case VUQ_OPERAND_AGEN: kind = K_AGEN; break;
      case VUQ_OPERAND_MEM0: kind = K_MEM0; break;
      case VUQ_OPERAND_MEM1: kind = K_MEM1; break;
      case VUQ_OPERAND_IMM0: kind = K_IMM0; break;
      case VUQ_OPERAND_IMM1: kind = K_IMM1; break;
      case VUQ_OPERAND_PTR: kind = K_PTR; break;
      case VUQ_OPERAND_RELBR: kind = K_RELBR; break;
      default:
        switch (vuq_operand_ctype(op)) {
          case VUQ_OPERAND_CTYPE_VUQ_REG_ENUM_T: kind = K_REG; break;
          case VUQ_OPERAND_CTYPE_VUQ_BITS_T: kind = K_BITS; break;
          case VUQ_OPERAND_CTYPE_VUQ_UINT8_T: kind = K_UINT8; break;
          case VUQ_OPERAND_CTYPE_VUQ_ICLASS_ENUM_T: kind = K_ICLASS; break;
          case VUQ_OPERAND_CTYPE_VUQ_ERROR_ENUM_T: kind = K_ERROR; break;
          default: break;
        }
    }
    operand_kind[op] = kind;
  }
}

extern "C" {

const char* vuq_size_name_orvane(unsigned bytes) {
  // A byte count above 32, or one with no name, gives an empty string instead of null.
  return bytes <= 32 && size_names_orvane[bytes] ? size_names_orvane[bytes] : "";
}
const char* vuq_size_name_att(unsigned bytes) {
  return bytes <= 32 && size_names_att[bytes] ? size_names_att[bytes] : "";
}

// --- Bounded text helpers -----------------------------------------------------------

uint32_t vuq_strlen(const char* s) {
  // Unbounded: s must be terminated.
  uint32_t n = 0;
  while (s[n]) n++;
  return n;
}

int32_t vuq_strncpy(char* dst, const char* src, int32_t capacity) {
  if (capacity < 1) return 0;
  int32_t n = 0;
  // Copies at most capacity - 1 characters and always terminates. It returns the space left:
  // capacity 10 and "abc" give 7.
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
  // Whole or nothing. With space 5, "abcd" is appended and leaves 1; "abcde" leaves dst as it was
  // and returns 0.
  if ((int64_t)len + 1 > space) return 0;
  char* end = end_of(dst);
  for (uint32_t i = 0; i <= len; i++) end[i] = src[i];
  return space - (int32_t)len;
}

int32_t vuq_strncat_lower(char* dst, const char* src, int32_t space) {
  if (space < 1) return 0;
  char* end = end_of(dst);
  int32_t n = 0;
  // Cut to fit: with space 4, only three characters go in, and 1 is returned.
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
  // The digits are built whole and then cut from the right by vuq_strncpy, at the end of dst's
  // text.
  return vuq_strncpy(end_of(dst), text, space);
}

int32_t vuq_format_decimal_s64(char* dst, int64_t value, int32_t space) {
  if (space < 1) return 0;
  uint64_t magnitude = (uint64_t)value;
  if (value < 0) {
    space = vuq_strncat(dst, "-", space);
    // Unsigned negation gives the right magnitude even for the most negative value. If the "-" is
    // refused, space is 0 and no digits follow.
    magnitude = 0 - magnitude;
  }
  return vuq_format_decimal_u64(dst, magnitude, space);
}

int32_t vuq_format_decimal_u32(char* dst, uint32_t value, int32_t space) {
  return vuq_format_decimal_u64(dst, value, space);
}

int32_t vuq_format_hex(char* dst, uint64_t value, uint32_t bits, int32_t space) {
  if (space < 1) return 0;
  // The digits are masked to bits, with no "0x" and at least one digit.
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
  // Appends after the text already in buffer; space must be the room left after that text. The
  // space remaining is returned.
  Out o{end_of(buffer), space};
  prefixes(d, o);
  o.finish();
  return o.space;
}

// --- Formatters ---------------------------------------------------------------------

int vuq_format(VUQ_SYNTAX_ENUM_T syntax, const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity,
               uint64_t runtime_address) {
  switch (syntax) {
    case VUQ_SYNTAX_VUQ: return vuq_format_brief(d, buffer, capacity);
    case VUQ_SYNTAX_ATT: return vuq_format_att(d, buffer, capacity, runtime_address);
    case VUQ_SYNTAX_ORVANE: return vuq_format_orvane(d, buffer, capacity, runtime_address);
    // An unknown syntax writes nothing and returns 0. The brief form takes no runtime address.
    default: return 0;
  }
}

int vuq_format_brief(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity) {
  // Without an instruction row, or with a capacity under 16, nothing is written and 0 is returned.
  // Otherwise 1 is returned, even when the text was cut.
  if (!d->inst_row || capacity < 16) return 0;
  // The class name as the tables give it (a buffer of at least 16 bytes takes the first
  // 15 characters of the longest), then the field listing after one blank.
  const char* name = vuq_iclass_to_string((int)row_iclass(d));
  Out o{buffer, clamp_capacity(capacity)};
  uint32_t len = vuq_strlen(name);
  o.digits(name, (int32_t)len);
  o.lit(" ");
  listing(d, o);
  o.finish();
  return 1;
}

int vuq_format_orvane(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity, uint64_t runtime_address) {
  if (!d->inst_row || capacity < 16) return 0;
  Out o{buffer, clamp_capacity(capacity)};
  // Prefix words, the mnemonic, a blank, then the operand rows in order joined by ", ".
  prefixes(d, o);
  o.cut(mnemonic(d, false));
  o.lit(" ");
  bool any = false;
  const unsigned n = d->inst_row->noperands;
  for (unsigned i = 0; i < n; i++) {
    const VUQ_OPERAND_T* op = row_operand(d, i);
    // A hidden row prints nothing, unless it is a memory operand with a segment that is not the
    // default; then that segment stands as an operand of its own.
    if (!shown(d, op)) {
      uint16_t seg = suppressed_segment(d, op->name);
      if (!seg) continue;
      if (any) o.lit(", ");
      o.cut(reg_name(reg_lower, seg));
      any = true;
      continue;
    }
    if (any) o.lit(", ");
    orvane_operand(d, i, op->name, runtime_address, o);
    any = true;
  }
  o.finish();
  return 1;
}

int vuq_format_att(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity, uint64_t runtime_address) {
  if (!d->inst_row || capacity < 16) return 0;
  Out o{buffer, clamp_capacity(capacity)};
  prefixes(d, o);
  o.cut(mnemonic(d, true));
  // When any memory field is set, the AT&T size entry for MEM_WIDTH bytes, for example "l " for 4,
  // is appended to the mnemonic.
  if (field(d, VUQ_OPERAND_MEM0) || field(d, VUQ_OPERAND_MEM1) || field(d, VUQ_OPERAND_AGEN)) {
    unsigned bytes = field(d, VUQ_OPERAND_MEM_WIDTH);
    if (bytes <= 32) o.word(size_att[bytes]);
  }
  o.lit(" ");
  const unsigned n = d->inst_row->noperands;
  // Operand rows print last to first unless bit 2 of the row's attributes asks to keep their
  // order.
  const bool keep_order = (d->inst_row->attributes >> 2) & 1;
  bool any = false;
  for (unsigned k = 0; k < n; k++) {
    unsigned i = keep_order ? k : n - 1 - k;
    const VUQ_OPERAND_T* op = row_operand(d, i);
    // A hidden memory row's non-default segment prints as its name and a colon, with no separator
    // before it; it sets any, so the next operand is preceded by ", ".
    if (!shown(d, op)) {
      uint16_t seg = suppressed_segment(d, op->name);
      if (!seg) continue;
      o.cut(reg_name(reg_lower, seg));
      o.lit(":");
      any = true;
      continue;
    }
    if (any) o.lit(", ");
    att_operand(d, op->name, runtime_address, o);
    any = true;
  }
  o.finish();
  return 1;
}

// --- Field listing, operand rows and dump -------------------------------------------

void vuq_decoded_inst_print_operands(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity) {
  vuq_operand_values_print(d, buffer, capacity);
}

void vuq_operand_values_print(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity) {
  // A capacity of 0 writes nothing. Otherwise the listing replaces whatever the buffer held.
  if (capacity < 1) return;
  Out o{buffer, clamp_capacity(capacity)};
  listing(d, o);
  o.finish();
}

int32_t vuq_operand_record_print(const VUQ_OPERAND_T* op, char* buffer, int32_t space) {
  // Five parts are joined by "/", each whole or nothing. Register, constant immediate and lookup
  // rows add a sixth. The space left is returned.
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
    // Without a row, the dump is only this text.
    vuq_strncpy(buffer, "NOT DECODED YET", cap);
    return;
  }
  int32_t space = vuq_strncpy(buffer, vuq_iclass_to_string((int)row_iclass(d)), cap);
  space = vuq_strncat(buffer, " ", space);
  space = vuq_strncat(buffer, vuq_iform_to_string((int)d->inst_row->iform), space);
  space = vuq_strncat(buffer, " ", space);
  // The listing writes into the rest of the buffer and does not report its length.
  if (space > 0) vuq_operand_values_print(d, end_of(buffer), (uint32_t)space);
  // With a capacity of 0 nothing was written, and the recount below would go wrong.
  if (cap < 1) return;
  // The space is counted again from the text, since the listing's use of it is not known.
  space = cap - (int32_t)vuq_strlen(buffer);
  space = vuq_strncat(buffer, "\n", space);
  for (unsigned k = 0; k < d->inst_row->noperands; k++) {
    space = vuq_format_decimal_u32(buffer, k, space);
    space = vuq_strncat(buffer, "\t\t", space);
    space = vuq_operand_record_print(row_operand(d, k), buffer, space);
    // Recounting after each record lets the newline go in even when a part of the record was
    // refused.
    space = cap - (int32_t)vuq_strlen(buffer);
    space = vuq_strncat(buffer, "\n", space);
  }
  char text[200];
  // The last line shows the instruction in Orvane form with runtime address 0, so relative
  // branches show their displacement; a form that does not fit 200 bytes is cut there.
  if (vuq_format_orvane(d, text, sizeof text, 0)) {
    space = vuq_strncat(buffer, "YDIS: ", space);
    vuq_strncat(buffer, text, space);
  }
}

}  // extern "C"
