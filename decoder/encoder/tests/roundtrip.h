// Decode -> request -> encode -> decode, and the comparison of the two decodes, shared by
// the round-trip tool, the fuzz target and the unit tests.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "vuq_decoder.h"
#include "vuq_encoder.h"

namespace roundtrip {

// Mode 64 gives machine mode 1 with an 8-byte stack and mode 32 gives machine mode 2 with a 4-byte
// stack; any other number, not only 16, gives machine mode 3 with a 2-byte stack.
inline VUQ_STATE_T state_of(int mode) {
  VUQ_STATE_T st = {mode == 64 ? 1u : mode == 32 ? 2u : 3u, mode == 64 ? 8u : mode == 32 ? 4u : 2u};
  return st;
}

// Bytes of a hex text such as "48 01 D1" (pairs of digits, spaces between
// them ignored; a lone digit at the end is dropped).
inline std::vector<uint8_t> unhex(const char* s) {
  std::vector<uint8_t> out;
  // The loop runs only while at least two characters remain, so a single digit left at the end is
  // never read; for example "48 01 D1" yields 0x48, 0x01 and 0xD1.
  for (const char* p = s; p[0] && p[1];) {
    if (*p == ' ') {
      p++;
      continue;
    }
    // The two characters are copied into a string of their own so that strtoul reads no further
    // than the pair.
    out.push_back((uint8_t)strtoul(std::string(p, 2).c_str(), nullptr, 16));
    p += 2;
  }
  return out;
}

// Register value 0 prints as "-", so an absent base or index shows as a fixed placeholder in both
// decodes.
inline const char* reg(int r) { return r ? vuq_reg_to_string(r) : "-"; }

// Class and operands of a decoded record as text: what the second decode must reproduce.
inline std::string describe(const VUQ_DECODED_INST_T& d) {
  const uint16_t* v = d.operand_values.value;
  std::string out = vuq_iclass_to_string(v[VUQ_OPERAND_ICLASS]);
  char buf[200];
  // Operands are visited in the row's order, starting at first_operand in the operand table; the
  // record must come from a successful decode, or inst_row is not set.
  for (unsigned i = 0; i < d.inst_row->noperands; i++) {
    const VUQ_OPERAND_T* op = &vuq_operand_table[d.inst_row->first_operand + i];
    switch (op->name) {
      case VUQ_OPERAND_MEM0:
      case VUQ_OPERAND_MEM1: {
        // The second memory operand carries only a segment and a base, so its index, scale,
        // displacement and length print as fixed placeholders, and the scale of the first prints
        // as 0 when there is no index, so a leftover scale cannot make two decodes differ.
        int one = op->name == VUQ_OPERAND_MEM1;
        snprintf(buf, sizeof buf, " m:%s:%s:%s:%u:%lld:%u", reg(v[one ? VUQ_OPERAND_SEG1 : VUQ_OPERAND_SEG0]),
                 reg(v[one ? VUQ_OPERAND_BASE1 : VUQ_OPERAND_BASE0]), one ? "-" : reg(v[VUQ_OPERAND_INDEX]),
                 one ? 0u : (v[VUQ_OPERAND_INDEX] ? v[VUQ_OPERAND_SCALE] : 0u),
                 one ? 0ll : (long long)vuq_operand_values_get_memory_displacement(&d.operand_values),
                 one ? 0u : vuq_decoded_inst_get_memory_operand_length(&d, 0));
        break;
      }
      case VUQ_OPERAND_AGEN:
        snprintf(buf, sizeof buf, " a:%s:%s:%u:%lld", reg(v[VUQ_OPERAND_BASE0]), reg(v[VUQ_OPERAND_INDEX]),
                 v[VUQ_OPERAND_INDEX] ? v[VUQ_OPERAND_SCALE] : 0u,
                 (long long)vuq_operand_values_get_memory_displacement(&d.operand_values));
        break;
      case VUQ_OPERAND_IMM0:
        // The width is printed with the value, so the same number encoded at another immediate
        // width counts as a difference.
        snprintf(buf, sizeof buf, " i:%llu/%u", (unsigned long long)vuq_operand_values_get_immediate_uint64(&d.operand_values),
                 v[VUQ_OPERAND_IMM_WIDTH]);
        break;
      case VUQ_OPERAND_IMM1:
        snprintf(buf, sizeof buf, " i1:%u", v[VUQ_OPERAND_UIMM1]);
        break;
      case VUQ_OPERAND_RELBR:
        snprintf(buf, sizeof buf, " b:%d", vuq_operand_values_get_branch_displacement(&d.operand_values));
        break;
      case VUQ_OPERAND_PTR:
        snprintf(buf, sizeof buf, " p:%d", vuq_operand_values_get_branch_displacement(&d.operand_values));
        break;
      // Register operands print their register; every other operand prints only its name, so its
      // value takes no part in the comparison.
      default:
        if (op->name >= VUQ_OPERAND_REG0 && op->name <= VUQ_OPERAND_REG15)
          snprintf(buf, sizeof buf, " r:%s", reg(v[op->name]));
        else
          snprintf(buf, sizeof buf, " %s", vuq_operand_to_string((int)op->name));
    }
    out += buf;
  }
  return out;
}

// kind starts as INVALID and every other field starts empty, so a failed first decode returns this
// default unchanged; out has one byte to spare over the 15 the encoder may write.
struct Result {
  enum Kind { INVALID, SAME, DIFFERENT, ENCODE_FAILED } kind = INVALID;
  unsigned in_length = 0, out_length = 0;
  uint8_t out[16] = {};
  VUQ_ERROR_ENUM_T error = VUQ_ERROR_NONE;
  std::string before, after;
  unsigned iclass = 0;
};

// The encoder works on the first decoded record in place, so d is turned into a request only after
// its description and class have been saved.
inline Result run(int mode, const uint8_t* bytes, unsigned n) {
  Result res;
  VUQ_STATE_T st = state_of(mode);
  VUQ_DECODED_INST_T d;
  vuq_decoded_inst_init(&d, &st);
  if (vuq_decode(&d, bytes, n) != VUQ_ERROR_NONE) return res;
  res.in_length = d.decoded_length;
  res.before = describe(d);
  res.iclass = d.operand_values.value[VUQ_OPERAND_ICLASS];
  vuq_encode_request_init_from_decode(&d);
  uint32_t len = 0;
  res.error = vuq_encode(&d, res.out, 15, &len);
  // On a refusal, out_length stays 0 and after stays empty.
  if (res.error != VUQ_ERROR_NONE) {
    res.kind = Result::ENCODE_FAILED;
    return res;
  }
  res.out_length = len;
  VUQ_DECODED_INST_T d2;
  vuq_decoded_inst_init(&d2, &st);
  // The second decode must also use up exactly the bytes that were written; trailing bytes it
  // leaves unread also count as a difference.
  if (vuq_decode(&d2, res.out, len) != VUQ_ERROR_NONE || d2.decoded_length != len) {
    res.kind = Result::DIFFERENT;
    res.after = "(invalid)";
    return res;
  }
  res.after = describe(d2);
  res.kind = res.after == res.before ? Result::SAME : Result::DIFFERENT;
  return res;
}

// Lowercase digit pairs with no separator, for example {0x48, 0x01} gives "4801".
inline std::string hex(const uint8_t* b, unsigned n) {
  std::string s;
  char t[4];
  for (unsigned i = 0; i < n; i++) {
    snprintf(t, sizeof t, "%02x", b[i]);
    s += t;
  }
  return s;
}

}  // namespace roundtrip
