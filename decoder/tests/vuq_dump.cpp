// Decodes instructions given as hex text and prints what the decoder made of them, one
// line per input line, for the differential harness.
//   input:  MODE HEXBYTES      (MODE 16, 32 or 64)
//   output: ok LENGTH ICLASS IFORM OPERAND...   or   err ERRORNAME
// Operands (explicit and implicit, in row order): r:REG:ACCESS (r, w or rw), m:SEG:BASE:INDEX:SCALE:DISP:BYTES,
// a:BASE:INDEX:SCALE:DISP (address only), i:VALUE (immediate, sign-extended when the decoder
// marks it so), i1:VALUE (second immediate), b:DISP (branch displacement), p:OFFSET:SELECTOR.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vuq_decoder.h"

// One hex digit's value, in either case; -1 for any other character, which main uses to skip
// separators between pairs or to end the byte list.
static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Register 0 prints as "-", so an absent segment, base or index still fills its colon-separated
// field.
static const char* reg(int r) { return r ? vuq_reg_to_string(r) : "-"; }

int main() {
  vuq_tables_init();
  char line[4096];
  // A line longer than the 4096-byte buffer is read by fgets in pieces, and each piece is decoded
  // as a line of its own.
  while (fgets(line, sizeof line, stdin)) {
    int mode = atoi(line);
    const char* p = strchr(line, ' ');
    uint8_t bytes[64];
    unsigned n = 0;
    if (p) {
      // Reads pairs of hex digits after the first space and stops at 64 bytes. A non-hex character
      // before a pair is skipped, and a lone digit ends the list. For example, "64 48 89 e5" gives
      // the bytes 48 89 e5, so n is 3.
      for (p++; *p && n < sizeof bytes; p++) {
        int h = hexval(p[0]);
        if (h < 0) continue;
        int l = hexval(p[1]);
        if (l < 0) break;
        bytes[n++] = (uint8_t)(h * 16 + l);
        p++;
      }
    }
    // Any mode other than 64 or 32 takes the third pair. That includes 0, which atoi returns when
    // the line starts with no number.
    VUQ_STATE_T st = {mode == 64 ? 1u : mode == 32 ? 2u : 3u, mode == 64 ? 8u : mode == 32 ? 4u : 2u};
    VUQ_DECODED_INST_T d;
    vuq_decoded_inst_init(&d, &st);
    VUQ_ERROR_ENUM_T e = vuq_decode(&d, bytes, n);
    // Each input line yields exactly one output line: the error case prints its name and moves on.
    if (e != VUQ_ERROR_NONE) {
      printf("err %s\n", vuq_error_to_string(e));
      continue;
    }
    const uint16_t* v = d.operand_values.value;
    std::string out;
    char buf[256];
    snprintf(buf, sizeof buf, "ok %u %s %s", d.decoded_length, vuq_iclass_to_string(v[VUQ_OPERAND_ICLASS]),
             vuq_iform_to_string((int)d.inst_row->iform));
    out += buf;
    // Operands come from the table slice that starts at the row's first_operand, in row order;
    // suppressed operands print nothing.
    for (unsigned i = 0; i < d.inst_row->noperands; i++) {
      const VUQ_OPERAND_T* op = &vuq_operand_table[d.inst_row->first_operand + i];
      if (op->visibility == VUQ_OPERAND_VISIBILITY_SUPPRESSED) continue;
      switch (op->name) {
        case VUQ_OPERAND_MEM0:
        case VUQ_OPERAND_MEM1: {
          // For MEM1 only segment and base are real; index, scale, displacement and length print
          // as "-", 0, 0, 0, so both memory forms keep seven fields.
          int one = op->name == VUQ_OPERAND_MEM1;
          snprintf(buf, sizeof buf, " m:%s:%s:%s:%u:%lld:%u", reg(v[one ? VUQ_OPERAND_SEG1 : VUQ_OPERAND_SEG0]),
                   reg(v[one ? VUQ_OPERAND_BASE1 : VUQ_OPERAND_BASE0]), one ? "-" : reg(v[VUQ_OPERAND_INDEX]),
                   one ? 0u : v[VUQ_OPERAND_SCALE],
                   one ? 0ll : (long long)vuq_operand_values_get_memory_displacement(&d.operand_values),
                   one ? 0u : vuq_decoded_inst_get_memory_operand_length(&d, 0));
          break;
        }
        case VUQ_OPERAND_AGEN:
          snprintf(buf, sizeof buf, " a:%s:%s:%u:%lld", reg(v[VUQ_OPERAND_BASE0]), reg(v[VUQ_OPERAND_INDEX]),
                   v[VUQ_OPERAND_SCALE], (long long)vuq_operand_values_get_memory_displacement(&d.operand_values));
          break;
        case VUQ_OPERAND_IMM0:
          // The decoder's signed flag picks the printer: int64 with %lld, or uint64 with %llu.
          if (v[VUQ_OPERAND_IMM0SIGNED])
            snprintf(buf, sizeof buf, " i:%lld", (long long)vuq_operand_values_get_immediate_int64(&d.operand_values));
          else
            snprintf(buf, sizeof buf, " i:%llu",
                     (unsigned long long)vuq_operand_values_get_immediate_uint64(&d.operand_values));
          break;
        case VUQ_OPERAND_IMM1:
          snprintf(buf, sizeof buf, " i1:%u", v[VUQ_OPERAND_UIMM1]);
          break;
        case VUQ_OPERAND_RELBR:
          snprintf(buf, sizeof buf, " b:%d", vuq_operand_values_get_branch_displacement(&d.operand_values));
          break;
        case VUQ_OPERAND_PTR:
          // Masks the displacement to the branch width. For example, -2 at width 16 prints 65534,
          // and at width 32 prints 4294967294.
          snprintf(buf, sizeof buf, " p:%u",
                   (unsigned)((uint32_t)vuq_operand_values_get_branch_displacement(&d.operand_values) &
                              (v[VUQ_OPERAND_BRDISP_WIDTH] == 16 ? 0xFFFFu : 0xFFFFFFFFu)));
          break;
        default:
          // value is indexed by the operand's name. Access prints as "r", "w", "rw", or nothing
          // when the action neither reads nor writes.
          if (op->name >= VUQ_OPERAND_REG0 && op->name <= VUQ_OPERAND_REG15)
            snprintf(buf, sizeof buf, " r:%s:%s%s", reg(v[op->name]), vuq_operand_action_reads(op->action) ? "r" : "",
                     vuq_operand_action_writes(op->action) ? "w" : "");
          else
            snprintf(buf, sizeof buf, " ?:%s", vuq_operand_to_string((int)op->name));
      }
      out += buf;
    }
    puts(out.c_str());
  }
  return 0;
}
