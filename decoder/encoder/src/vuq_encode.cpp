// Encoder entry, request conversion, bit emitter, class dispatch and the bind and emit
// pipeline with the legacy prefixes, REX and VEX.
#include <string.h>

#include "vuq_encode_internal.h"
#include "vuq_print.h"

// Indexed by iclass. Each entry holds the class's bind and emit handlers, which
// vuq_encode_iclass_bind and vuq_encode_iclass_emit call; a null handler makes that dispatch
// return 0.
VUQ_ENCODE_ICLASS_ENTRY_T vuq_encode_iclass_table[VUQ_ICLASS_LAST];
VUQ_OPERAND_ORDER_PATTERN_T vuq_encode_operand_order_patterns[VUQ_ENCODE_OPERAND_ORDER_PATTERN_COUNT];

// This flag is set before the two fill calls. A second call to vuq_encode_tables_init, whether
// from the decoder's hook or from vuq_encode, then returns at once, so each table is filled only
// once.
static int encoder_tables_ready = 0;

void vuq_encode_tables_init(void) {
  if (encoder_tables_ready) return;
  encoder_tables_ready = 1;
  vuq_encode_init_iclass_table();
  vuq_encode_init_operand_order_patterns();
}

namespace {
// The decoder's start-up fills the encoder's tables through this hook.
struct InstallHook {
  // Runs during static initialisation and only stores the function pointer. The tables are filled
  // later, when the hook is called or on the first vuq_encode.
  InstallHook() { vuq_encoder_tables_init_hook = vuq_encode_tables_init; }
} install_hook;
}  // namespace

// Request conversion ----------------------------------------------------------------------------
void vuq_encode_request_init_from_decode(VUQ_ENCODE_REQUEST_T* r) {
  // Rebuilds the request from its decoded row: the order of visible operands, the iclass, and
  // cleared REX and 66 state that binding will derive again.
  const VUQ_INST_T* row = r->inst_row;
  unsigned n = 0;
  memset(r->operand_order, 0, sizeof r->operand_order);
  if (row) {
    // Suppressed operands are skipped. Visible ones past the fourth are counted but not stored, so
    // five visible operands give noperand_order 4, with the first four names in operand-table
    // order.
    for (unsigned i = 0; i < row->noperands; i++) {
      const VUQ_OPERAND_T* op = &vuq_operand_table[row->first_operand + i];
      if (op->visibility == VUQ_OPERAND_VISIBILITY_SUPPRESSED) continue;
      if (n < 4) r->operand_order[n] = (uint8_t)op->name;
      n++;
    }
  }
  r->noperand_order = (uint8_t)(n > 4 ? 4 : n);
  // A missing row or missing iform info leaves ICLASS 0, which vuq_encode rejects before doing any
  // work.
  const VUQ_IFORM_INFO_T* info = row ? vuq_iform_get_info((int)row->iform) : nullptr;
  OV(ICLASS) = (uint16_t)(info ? info->iclass : 0);
  // When the form has a refining prefix, only REFINING sets the F2/F3 bit in the prefix step. A
  // leftover REP of the other kind would set both bits, for example REFINING 2 with REP 3.
  if (OV(REFINING) != 0) OV(REP) = 0;
  // Register binders such as put_reg and gpr8, and the operand-size step, set these again while
  // binding. Decoded values left here would reach rex_bind and could add or forbid a REX that the
  // new operands don't call for.
  OV(REX) = OV(REXB) = OV(REXR) = OV(REXW) = OV(REXX) = OV(NOREX) = OV(NEEDREX) = 0;
  // The 66 prefix is derived afresh as well: from EOSZ by the operand-size step, or stored by
  // the rule of a form that needs it. A 66 that the decoder saw but REX.W overrode (66 48 50,
  // PUSH RAX) would otherwise be written again without its REX.W and name another instruction.
  OV(OSZ) = 0;
}

uint32_t vuq_encode_request_get_iclass(const VUQ_ENCODE_REQUEST_T* r) { return OV(ICLASS); }

// Bit emitter ---------------------------------------------------------------------------------
void vuq_encode_emit_bits(VUQ_ENCODE_REQUEST_T* r, unsigned n, uint64_t value) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  // Fails before writing any bit if the field would run past buffer_length bytes. bit_position
  // stays put, and callers see the failure only through OV(ERROR).
  uint64_t pos = v->bit_position;
  if (pos + n > 8ull * v->buffer_length) {
    OV(ERROR) = VUQ_ERROR_BUFFER_TOO_SHORT;
    return;
  }
  uint8_t* out = r->inst_bytes ? const_cast<uint8_t*>(r->inst_bytes) : nullptr;
  // Byte-aligned fields of whole bytes are written low byte first: n=16 with value 0x1234 writes
  // 34 12.
  if ((pos & 7) == 0 && (n == 8 || n == 16 || n == 32 || n == 64)) {
    uint8_t* p = out + pos / 8;
    for (unsigned i = 0; i < n / 8; i++) p[i] = (uint8_t)(value >> (8 * i));
  } else {
    // Most significant bits first, filling the free low part of each byte.
    unsigned left = n;
    while (left) {
      // Odd-sized or unaligned fields are packed from the high bits of each byte downwards. For
      // REX, 4 bits of 4 at an aligned position put 0x40 into a fresh byte; then 4 bits of 8 fill
      // the low half, giving 0x48.
      unsigned used = (unsigned)(pos & 7);
      unsigned room = 8 - used;
      unsigned take = left < room ? left : room;
      uint8_t bits = (uint8_t)((value >> (left - take)) & ((1u << take) - 1));
      uint8_t* p = out + pos / 8;
      // The byte is cleared on first touch, so the ORs below build it from emitted fields alone
      // and never from what the buffer held before.
      if (used == 0) *p = 0;
      *p = (uint8_t)(*p | (bits << (room - take)));
      pos += take;
      left -= take;
    }
  }
  v->bit_position += n;
}

// RIP displacement fix --------------------------------------------------------------------------
void vuq_encode_fix_rip_displacement(VUQ_ENCODE_REQUEST_T* r) {
  // The mod binder accepts a RIP base only with a 32-bit displacement. A missing displacement
  // becomes a zero disp32, and an 8-bit one is sign-extended: 0xF0 becomes -16 stored with width
  // 32.
  if (OV(BASE0) != VUQ_REG_RIP) return;
  if (OV(DISP_WIDTH) == 0) {
    OV(DISP_WIDTH) = 32;
    OV(DISP0) = OV(DISP1) = OV(DISP2) = OV(DISP3) = 0;
  } else if (OV(DISP_WIDTH) == 8) {
    vuq_operand_values_set_displacement(&r->operand_values, (int8_t)(OV(DISP0) & 0xFF), 32);
  }
}

// Class dispatch ------------------------------------------------------------------------------
int vuq_encode_iclass_bind(VUQ_ENCODE_REQUEST_T* r) {
  unsigned c = OV(ICLASS);
  // Class 0, a class past the table, or a class with no handler fails without setting an error
  // code.
  if (c == 0 || c >= VUQ_ICLASS_LAST || !vuq_encode_iclass_table[c].bind) return 0;
  return vuq_encode_iclass_table[c].bind(r);
}

int vuq_encode_iclass_emit(VUQ_ENCODE_REQUEST_T* r) {
  unsigned c = OV(ICLASS);
  if (c == 0 || c >= VUQ_ICLASS_LAST || !vuq_encode_iclass_table[c].emit) return 0;
  return vuq_encode_iclass_table[c].emit(r);
}

// Entry -------------------------------------------------------------------------------------------
VUQ_ERROR_ENUM_T vuq_encode(VUQ_ENCODE_REQUEST_T* r, uint8_t* buffer, uint32_t length, uint32_t* out_length) {
  // Requests with no iclass, an out-of-range iclass, or no buffer space are refused before any
  // state is touched.
  if (!r || OV(ICLASS) == 0 || OV(ICLASS) >= VUQ_ICLASS_LAST || length == 0 || !buffer)
    return VUQ_ERROR_GENERAL_ERROR;
  if (!encoder_tables_ready) vuq_encode_tables_init();
  r->inst_bytes = buffer;
  // The encoder variables live on this stack frame for one call. r->scratch points at them only
  // while binding and emitting run, and is reset to null before return.
  VUQ_ENCODER_VARS_T vars;
  memset(&vars, 0, sizeof vars);
  vars.buffer_length = length;
  r->scratch = &vars;
  // Must run before binding, so the ModRM and SIB binders see the widened RIP displacement.
  vuq_encode_fix_rip_displacement(r);
  int ok = vuq_encode_bind_emit(r);
  r->scratch = nullptr;
  if (ok) {
    // out_length is bit_position / 8. It is written only on success; bytes emitted before a
    // failure stay in the buffer but are not reported.
    if (out_length) *out_length = vars.bit_position / 8;
    return VUQ_ERROR_NONE;
  }
  // A failure that stored no error code, such as a binder returning 0 on an unmatched case, is
  // reported as GENERAL_ERROR.
  return OV(ERROR) ? (VUQ_ERROR_ENUM_T)OV(ERROR) : VUQ_ERROR_GENERAL_ERROR;
}

// Request print -------------------------------------------------------------------------------------
int32_t vuq_encode_request_print(const VUQ_ENCODE_REQUEST_T* r, char* buffer, uint32_t length) {
  if (!buffer || length == 0) return 0;
  // Nothing else is written unless at least 1000 bytes are offered; smaller buffers receive only
  // this message.
  if (length < 1000)
    return vuq_strncpy(buffer, "Buffer passed to vuq_encode_request_print is to short. Try 1000 bytes",
                       (int32_t)length);
  vuq_strncpy(buffer, vuq_iclass_to_string(OV(ICLASS)), (int32_t)length);
  vuq_strncat(buffer, " ", (int32_t)(length - vuq_strlen(buffer)));
  uint32_t used = vuq_strlen(buffer);
  vuq_decoded_inst_print_operands(r, buffer + used, length - used);
  int32_t space = (int32_t)(length - vuq_strlen(buffer));
  // space is carried through the return value of each vuq_strncat, so later appends are bounded by
  // what earlier ones left. At most four operand names are printed.
  if (r->noperand_order) {
    space = vuq_strncat(buffer, "\nOPERAND ORDER: ", space);
    for (unsigned i = 0; i < r->noperand_order && i < 4; i++) {
      space = vuq_strncat(buffer, vuq_operand_to_string(r->operand_order[i]), space);
      space = vuq_strncat(buffer, " ", space);
    }
  }
  return vuq_strncat(buffer, "\n", space);
}

// Pipeline ---------------------------------------------------------------------------------------
int vuq_encode_bind_emit(VUQ_ENCODE_REQUEST_T* r) {
  // Every binder finishes before any byte is written. Then come legacy prefixes, REX or VEX, and
  // last the class's own emitter. The first failure stops the chain.
  return vuq_encode_bind(r) && vuq_encode_nt_PREFIXES_emit(r) && vuq_encode_rex_vex_emit(r) &&
         vuq_encode_iclass_emit(r);
}

int vuq_encode_bind(VUQ_ENCODE_REQUEST_T* r) {
  // Unset sizes take the codes that need no 67 or 66 prefix in the steps below. EOSZ is 1 in mode
  // 0 and 2 otherwise; EASZ is 1, 2 or 3 for modes 0, 1 and 2.
  if (OV(EOSZ) == 0) OV(EOSZ) = OV(MODE) == 0 ? 1 : 2;
  if (OV(EASZ) == 0) OV(EASZ) = OV(MODE) == 0 ? 1 : OV(MODE) == 1 ? 2 : 3;
  if (!vuq_encode_nt_ASZ_NONTERM_bind(r)) return 0;
  // The class binder runs after ASZ but before OSZ, because class nonterminals such as CR_WIDTH
  // and FORCE64 change EOSZ, DF32 and DF64. The prefix step reads the resulting OSZ, and REX/VEX
  // binding comes last because register binders fill the REX bits.
  if (!vuq_encode_iclass_bind(r)) return 0;
  if (OV(LOCK) == 1 && OV(LOCKABLE) == 0) {
    OV(ERROR) = VUQ_ERROR_GENERAL_ERROR;
    return 0;
  }
  if (!vuq_encode_rep_check_bind(r)) return 0;
  if (!vuq_encode_nt_OSZ_NONTERM_bind(r)) return 0;
  if (!vuq_encode_nt_PREFIXES_bind(r)) return 0;
  return vuq_encode_rex_vex_bind(r);
}

// ASZ becomes 1, meaning a 67 prefix, exactly when EASZ differs from the mode's default address
// size. EASZ 1 in mode 2, or EASZ 3 outside it, matches no case and fails without an error code.
int vuq_encode_nt_ASZ_NONTERM_bind(VUQ_ENCODE_REQUEST_T* r) {
  unsigned easz = OV(EASZ), mode = OV(MODE);
  if (mode == 0 && easz == 1) OV(ASZ) = 0;
  else if (mode == 0 && easz == 2) OV(ASZ) = 1;
  else if (mode == 1 && easz == 2) OV(ASZ) = 0;
  else if (mode == 1 && easz == 1) OV(ASZ) = 1;
  else if (mode == 2 && easz == 3) OV(ASZ) = 0;
  else if (mode == 2 && easz == 2) OV(ASZ) = 1;
  else return 0;
  return 1;
}

int vuq_encode_rep_check_bind(VUQ_ENCODE_REQUEST_T* r) {
  // REP 2 and 3 are the requests that the prefix step turns into F2 and F3. They are refused only
  // when the form is neither rep-able nor refined by such a prefix.
  if (OV(REP_ABLE) == 0 && OV(REFINING) == 0 && (OV(REP) == 2 || OV(REP) == 3)) {
    OV(ERROR) = VUQ_ERROR_GENERAL_ERROR;
    return 0;
  }
  return 1;
}

int vuq_encode_nt_OSZ_NONTERM_bind(VUQ_ENCODE_REQUEST_T* r) {
  unsigned mode = OV(MODE), eosz = OV(EOSZ);
  // Derives the operand-size prefixes from mode and EOSZ. For example, mode 2 with EOSZ 3 and no
  // DF64 sets REX.W; mode 1 with EOSZ 1 sets the 66 prefix. Mode 2 with EOSZ 2 under DF64 is
  // refused with an error, and any pair not listed fails without one.
  if (mode == 0 && eosz == 2 && OV(DF32) == 0) OV(OSZ) = 1;
  else if (mode == 1 && eosz == 1) OV(OSZ) = 1;
  else if (mode == 2 && eosz == 1) OV(OSZ) = 1;
  else if (mode == 2 && eosz == 3 && OV(DF64) == 0) OV(REXW) = 1;
  else if (mode == 0 && eosz == 1) {
  } else if (mode == 0 && eosz == 2 && OV(DF32) == 1) {
  } else if (mode == 1 && eosz == 2) {
  } else if (mode == 2 && eosz == 2 && OV(DF64) == 0) {
  } else if (mode == 2 && eosz == 3 && OV(DF64) == 1) {
  } else if (mode == 2 && eosz == 2 && OV(DF64) == 1) {
    OV(ERROR) = VUQ_ERROR_GENERAL_ERROR;
    return 0;
  } else {
    return 0;
  }
  return 1;
}

// Legacy prefixes, in emit order.
static const uint8_t prefix_bytes[14] = {0, 0xF2, 0xF3, 0x66, 0x67, 0xF0, 0x64, 0x65,
                                         0x2E, 0x3E, 0x2E, 0x3E, 0x26, 0x36};

int vuq_encode_nt_PREFIXES_bind(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  unsigned p = 0;
  unsigned long64 = OV(MODE) == 2, seg = OV(SEG_OVD), hint = OV(HINT);
  if (OV(REFINING) == 2 || OV(REP) == 2) p |= 0x0002;
  if (OV(REFINING) == 3 || OV(REP) == 3) p |= 0x0004;
  if (OV(OSZ) == 1) p |= 0x0008;
  if (OV(ASZ) == 1) p |= 0x0010;
  if (OV(LOCKABLE) == 1 && OV(LOCK) == 1) p |= 0x0020;
  if (seg == 4) p |= 0x0040;
  if (seg == 5) p |= 0x0080;
  // In 64-bit mode the CS, DS, ES and SS overrides (codes 1, 2, 3, 6) set no bit; only hints 3 and
  // 4 produce 2E and 3E. FS and GS are set above in every mode.
  if (long64) {
    if (hint == 3) p |= 0x0100;
    if (hint == 4) p |= 0x0200;
  } else {
    if (seg == 1 || hint == 3) p |= 0x0400;
    if (seg == 2 || hint == 4) p |= 0x0800;
    if (seg == 3) p |= 0x1000;
    if (seg == 6) p |= 0x2000;
  }
  v->prefixes = (uint16_t)p;
  return 1;
}

int vuq_encode_nt_PREFIXES_emit(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  unsigned p = v->prefixes;
  // Bits are written in ascending order. With REP 3 and OSZ 1, p is 0x000C and the output is F3
  // 66. An empty set skips the loop.
  for (unsigned bit = 1; bit < 14 && p; bit++)
    if (p & (1u << bit)) vuq_encode_emit_bits(r, 8, prefix_bytes[bit]);
  return OV(ERROR) ? 0 : 1;
}

int vuq_encode_rex_vex_bind(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  // VEXVALID 0 chooses legacy or REX encoding (1) and 1 chooses VEX (2). Any other value fails,
  // and the emit step then writes nothing for it.
  if (OV(VEXVALID) == 0) {
    v->encoding = 1;
    return vuq_encode_rex_bind(r);
  }
  if (OV(VEXVALID) == 1) {
    v->encoding = 2;
    return vuq_encode_vex_bind(r);
  }
  return 0;
}

int vuq_encode_rex_bind(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  unsigned any = OV(REX) | OV(REXW) | OV(REXB) | OV(REXX) | OV(REXR);
  if (OV(MODE) == 2) {
    // In 64-bit mode a REX byte is needed for any REX bit or for SPL..DIL. It is refused when an
    // AH..BH operand has set NOREX.
    if (!(any | OV(NEEDREX))) return 1;
    if (OV(NOREX) == 0) {
      v->rex = 1;
      return 1;
    }
  } else if (!any) {
    return 1;
  }
  // Outside 64-bit mode any REX bit is an error. NEEDREX alone is not checked there.
  OV(ERROR) = VUQ_ERROR_GENERAL_ERROR;
  return 0;
}

int vuq_encode_vex_bind(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  // The two-byte C5 form can carry only R, vvvv, L and pp. X, B, W, or a map other than 1 forces
  // the three-byte C4 form.
  if (OV(REXX) == 1 || OV(REXB) == 1 || OV(MAP) == 2 || OV(MAP) == 3 || OV(REXW) == 1) {
    OV(VEX_C4) = 1;
    v->vex_c4 = 1;
  } else {
    OV(VEX_C4) = 0;
    v->vex_c4 = 2;
  }
  if (OV(MODE) == 2) {
    // vex_r notes the R bit for the emitter: 1 writes an inverted R of 0. Outside mode 2, R must
    // be 0 (vex_r 3, written as 1); R of 1 there is an error.
    if (OV(REXR) == 1) v->vex_r = 1;
    else if (OV(REXR) == 0) v->vex_r = 2;
    else return 0;
  } else {
    if (OV(REXR) == 0) v->vex_r = 3;
    else if (OV(REXR) == 1) {
      OV(ERROR) = VUQ_ERROR_GENERAL_ERROR;
      return 0;
    } else {
      return 0;
    }
  }
  if (!vuq_encode_nt_XB_INVERT_bind(r)) return 0;
  // vex_map is set only for C4. A C5 request keeps it 0, so the emitter skips the map and W
  // fields.
  if (v->vex_c4 == 1) {
    if (OV(MAP) >= 1 && OV(MAP) <= 3) v->vex_map = OV(MAP);
  }
  // Outside 64-bit mode VEXDEST3 must be 1. The vvvv binder stores it inverted, so only the first
  // eight registers of the run can be named there.
  if (OV(MODE) == 2) {
    v->vex_vvvv = 1;
  } else if (OV(VEXDEST3) == 1) {
    v->vex_vvvv = 2;
  } else if (OV(VEXDEST3) == 0) {
    OV(ERROR) = VUQ_ERROR_GENERAL_ERROR;
    return 0;
  } else {
    return 0;
  }
  return vuq_encode_vex_l_pp_bind(r);
}

int vuq_encode_nt_XB_INVERT_bind(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  if (OV(VEX_C4) != 1) return 1;
  unsigned x = OV(REXX), b = OV(REXB);
  if (x > 1 || b > 1) return 1;
  if (OV(MODE) == 2) {
    v->vex_xb = (uint16_t)(1 + x + 2 * b);
    return 1;
  }
  if (x == 0 && b == 0) {
    v->vex_xb = 5;
    return 1;
  }
  OV(ERROR) = VUQ_ERROR_GENERAL_ERROR;
  return 0;
}

int vuq_encode_vex_l_pp_bind(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  // Maps VEX_PREFIX 0..3 to pp values 0, 1, 3, 2.
  static const uint8_t pp_of_prefix[4] = {0, 1, 3, 2};
  if (OV(VL) > 1 || OV(VEX_PREFIX) > 3) return 0;
  // vex_l_pp is stored plus one, so 0 means unbound. VL=1 with VEX_PREFIX 2 gives 1+4+3 = 8, which
  // is later emitted as 111.
  v->vex_l_pp = (uint16_t)(1 + 4 * OV(VL) + pp_of_prefix[OV(VEX_PREFIX)]);
  return 1;
}

int vuq_encode_rex_vex_emit(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  if (v->encoding == 1) {
    if (v->rex == 1) {
      vuq_encode_emit_bits(r, 4, 4);
      // The REX byte is written as two 4-bit fields: 0100, then W R X B. REX.W alone gives 0x48.
      vuq_encode_emit_bits(r, 4, (OV(REXW) & 1) << 3 | (OV(REXR) & 1) << 2 | (OV(REXX) & 1) << 1 | (OV(REXB) & 1));
    }
    return OV(ERROR) ? 0 : 1;
  }
  if (v->encoding == 2) return vuq_encode_vex_emit(r);
  return 0;
}

int vuq_encode_nt_XB_INVERT_emit(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  switch (v->vex_xb) {
    // Writes the inverted X and B bits, X first. Code 1 (x=0, b=0) writes 11; code 2 (x=1) writes
    // 01; code 3 (b=1) writes 10; code 4 writes 00; code 5, outside mode 2, writes 11.
    case 1: case 5: vuq_encode_emit_bits(r, 2, 3); break;
    case 2: vuq_encode_emit_bits(r, 2, 1); break;
    case 3: vuq_encode_emit_bits(r, 2, 2); break;
    case 4: vuq_encode_emit_bits(r, 2, 0); break;
    default: break;
  }
  return OV(ERROR) ? 0 : 1;
}

int vuq_encode_vex_vvvv_emit(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  if (v->vex_vvvv != 1 && v->vex_vvvv != 2) return 0;
  // The vvvv binder already stored the register number inverted. For register 3, VEXDEST3=1 and
  // VEXDEST210=4, which writes 1100.
  vuq_encode_emit_bits(r, 4, (OV(VEXDEST3) & 1) << 3 | (OV(VEXDEST210) & 7));
  return OV(ERROR) ? 0 : 1;
}

int vuq_encode_vex_l_pp_emit(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  if (v->vex_l_pp < 1 || v->vex_l_pp > 8) return 0;
  vuq_encode_emit_bits(r, 3, v->vex_l_pp - 1u);
  return OV(ERROR) ? 0 : 1;
}

int vuq_encode_vex_emit(VUQ_ENCODE_REQUEST_T* r) {
  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);
  // C4 is written as byte, then R̄ X̄ B̄ and the 5-bit map, then W, vvvv and L:pp, which makes
  // three bytes. C5 is written as byte, then R̄, vvvv and L:pp, which makes two bytes. Each form
  // ends byte-aligned.
  vuq_encode_emit_bits(r, 8, v->vex_c4 == 1 ? 0xC4 : 0xC5);
  vuq_encode_emit_bits(r, 1, v->vex_r == 1 ? 0 : 1);
  if (!vuq_encode_nt_XB_INVERT_emit(r)) return 0;
  if (v->vex_map >= 1 && v->vex_map <= 3) {
    vuq_encode_emit_bits(r, 5, v->vex_map);
    vuq_encode_emit_bits(r, 1, OV(REXW) & 1);
  }
  if (!vuq_encode_vex_vvvv_emit(r)) return 0;
  if (!vuq_encode_vex_l_pp_emit(r)) return 0;
  return OV(ERROR) ? 0 : 1;
}
