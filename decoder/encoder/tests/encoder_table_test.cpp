// The encoder's worked examples as one table: a request made from decoded bytes, with some
// fields changed, and the bytes (or the error) it must encode to.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "roundtrip.h"

namespace {

// Linear scan of the operand names. Returns the first index whose name matches exactly, or -1,
// which `tweak`'s `ASSERT_GE` turns into a failure.
int operand_by_name(const std::string& s) {
  for (int i = 0; i < VUQ_OPERAND_LAST; i++)
    if (s == vuq_operand_to_string(i)) return i;
  return -1;
}

// Starts at 1, so register index 0 is never returned. An unknown name gives -1.
int reg_by_name(const std::string& s) {
  for (int i = 1; i < VUQ_REG_LAST; i++)
    if (s == vuq_reg_to_string(i)) return i;
  return -1;
}

// Parses two hex digits per byte and skips spaces, so every byte must be written as exactly two
// digits. For example, "48 01" gives {0x48, 0x01}.
std::vector<uint8_t> unhex(const char* s) {
  std::vector<uint8_t> out;
  for (const char* p = s; *p;) {
    if (*p == ' ') {
      p++;
      continue;
    }
    // Copies two characters so that `strtoul` stops at the end of this byte and does not run into
    // the next.
    out.push_back((uint8_t)strtoul(std::string(p, 2).c_str(), nullptr, 16));
    p += 2;
  }
  return out;
}

// Splits `value` into 16-bit pieces stored in consecutive operand slots, low piece first. For
// example, 0x12345678 with 2 pieces gives 0x5678 in `first` and 0x1234 in `first + 1`. A negative
// value is cut as two's complement, so -2 gives 0xFFFE then 0xFFFF.
void put_pieces(VUQ_ENCODE_REQUEST_T* r, int first, long long value, int pieces) {
  for (int i = 0; i < pieces; i++) r->operand_values.value[first + i] = (uint16_t)((unsigned long long)value >> (16 * i));
}

// Applies "FIELD=VALUE ..." (VALUE a number or a register name) and the shorthands
// order=A,B (operand order), disp=W:V, imm=W:V, brdisp=W:V.
void tweak(VUQ_ENCODE_REQUEST_T* r, const char* text) {
  // A null tweak string means no changes.
  std::string all = text ? text : "";
  size_t pos = 0;
  while (pos < all.size()) {
    // Items are split on single spaces. A doubled space yields an empty item, which is skipped
    // below.
    size_t end = all.find(' ', pos);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // An ASSERT inside this void helper returns only from `tweak`. The case then goes on with the
    // tweaks applied so far, but the test is already marked as failed.
    ASSERT_NE(eq, std::string::npos) << item;
    std::string key = item.substr(0, eq), val = item.substr(eq + 1);
    if (key == "order") {
      // "order=" replaces the whole operand order. The count is reset and the first four slots are
      // zeroed before the list is read.
      r->noperand_order = 0;
      memset(r->operand_order, 0, 4);
      size_t p = 0;
      // `p <= size` lets the entry after the last comma be read. Stepping `p` past the end then
      // stops the loop. For "REG0,REG1": the comma is at 4, so `p` becomes 5; then `c` is 9 and
      // `p` is 10, which ends the loop. An empty value leaves zero operands, as the "order=" row
      // relies on.
      while (!val.empty() && p <= val.size()) {
        size_t c = val.find(',', p);
        if (c == std::string::npos) c = val.size();
        int op = operand_by_name(val.substr(p, c - p));
        ASSERT_GE(op, 0) << item;
        r->operand_order[r->noperand_order++] = (uint8_t)op;
        p = c + 1;
      }
      continue;
    }
    if (key == "disp" || key == "imm" || key == "brdisp") {
      // The W:V form: `atoi` reads the width and stops at the colon. The value after the colon is
      // read with base 0, so "0x100" is hex. For example, "brdisp=16:0x100" gives width 16 and
      // value 256.
      int w = atoi(val.c_str());
      long long v = strtoll(val.substr(val.find(':') + 1).c_str(), nullptr, 0);
      if (key == "disp") {
        // Displacements go through the library setter, which takes the value and the width
        // together.
        vuq_operand_values_set_displacement(&r->operand_values, v, (unsigned)w);
      } else if (key == "imm") {
        // The immediate's width goes in IMM_WIDTH and the value is split across UIMM00 to UIMM03
        // as four 16-bit pieces. For example, "imm=32:0x11223344" gives 0x3344, then 0x1122, then
        // 0 and 0.
        r->operand_values.value[VUQ_OPERAND_IMM_WIDTH] = (uint16_t)w;
        put_pieces(r, VUQ_OPERAND_UIMM00, v, 1);
        r->operand_values.value[VUQ_OPERAND_UIMM01] = (uint16_t)((unsigned long long)v >> 16);
        r->operand_values.value[VUQ_OPERAND_UIMM02] = (uint16_t)((unsigned long long)v >> 32);
        r->operand_values.value[VUQ_OPERAND_UIMM03] = (uint16_t)((unsigned long long)v >> 48);
      } else {
        // A branch displacement is stored as two 16-bit pieces starting at BRDISP0, so only its
        // low 32 bits are kept.
        r->operand_values.value[VUQ_OPERAND_BRDISP_WIDTH] = (uint16_t)w;
        put_pieces(r, VUQ_OPERAND_BRDISP0, v, 2);
      }
      continue;
    }
    // Any other key must be an operand name. Its value is read as a number if it starts with a
    // digit or '-', with base 0 so "0xFE" works; otherwise it is looked up as a register name.
    int op = operand_by_name(key);
    ASSERT_GE(op, 0) << item;
    int v = (val[0] >= '0' && val[0] <= '9') || val[0] == '-' ? (int)strtol(val.c_str(), nullptr, 0) : reg_by_name(val);
    ASSERT_GE(v, 0) << item;
    // The value is stored as 16 bits, the width of every operand field.
    r->operand_values.value[op] = (uint16_t)v;
  }
}

struct Case {
  // The mode passed to `roundtrip::state_of`, used both for the decode and for the encode.
  int mode;
  const char* in;      // decoded to make the request
  const char* tweaks;  // then these fields changed
  const char* out;     // the bytes expected, or null for a failure
  // Expected only when `out` is null. Success rows carry 0 here and are never compared against it.
  int error;           // vuq_encode's result when out is null
  // Rows with 0 here require the ERROR field to stay 0 even though the encode fails. Rows with
  // `GE` require the refusal to be written into the request.
  int error_field;     // the request's ERROR afterwards (-1: not checked)
};

// Shorthand that keeps the failure rows of the table short.
constexpr int GE = VUQ_ERROR_GENERAL_ERROR;

// Each row is decoded, tweaked, encoded into a 15-byte limit and compared. The expected bytes need
// not equal the input. The row "80 C0 05" in 64-bit mode expects "04 05", and "DC D1" expects "D8
// D1". So these rows pin which encoding the encoder chooses, not just a round trip. Rows whose
// decode does not use up every input byte are skipped by the loop below, so each input must be one
// whole instruction.
const Case kCases[] = {
    // Entry, pipeline, prefixes, REX and VEX
    {64, "48 01 D1", "", "48 01 D1", 0, 0},
    {64, "F0 01 4D 00", "", "F0 01 4D 00", 0, 0},
    {64, "F0 64 67 48 81 84 D8 11 22 33 44 55 66 77 88", "", "67 F0 64 48 81 84 D8 11 22 33 44 55 66 77 88", 0, 0},
    {64, "F3 0F 10 C1", "", "F3 0F 10 C1", 0, 0},
    {64, "8B 05 00 00 00 00", "DISP_WIDTH=8 DISP0=0xFE", "8B 05 FE FF FF FF", 0, 0},
    {64, "8B 05 11 22 33 44", "DISP_WIDTH=0", "8B 05 00 00 00 00", 0, 0},
    {64, "48 01 D1", "EOSZ=1 REG0=CX REG1=DX", "66 01 D1", 0, 0},
    {64, "48 01 D1", "EASZ=1", nullptr, GE, 0},
    {64, "8B 00", "LOCK=1", nullptr, GE, GE},
    {64, "8B 00", "REP=3", nullptr, GE, GE},
    {64, "8B 00", "REP=3 REFINING=2", "F2 F3 8B 00", 0, 0},
    {64, "F3 48 A5", "", "F3 48 A5", 0, 0},
    {64, "F3 90", "", "F3 90", 0, 0},
    {64, "50", "", "50", 0, 0},
    {64, "50", "EOSZ=2 REG0=EAX", nullptr, GE, GE},
    {64, "8B 00", "NEEDREX=1", "40 8B 00", 0, 0},
    {64, "8B 00", "NEEDREX=1 NOREX=1", nullptr, GE, GE},
    {32, "8B 00", "NEEDREX=1", "8B 00", 0, 0},
    {32, "8B 00", "REXW=1", nullptr, GE, GE},
    {64, "C4 E2 71 00 C2", "", "C4 E2 71 00 C2", 0, 0},
    // VEX forms (VADDPS in place of VMULPS, whose rules come with the SIMD classes)
    {64, "C5 E8 58 CB", "", "C5 E8 58 CB", 0, 0},
    {64, "C5 E8 58 CB", "REXW=1", "C4 E1 E8 58 CB", 0, 0},
    {64, "C4 41 70 58 C3", "", "C4 41 70 58 C3", 0, 0},
    {32, "C5 E8 58 CB", "REXX=1", nullptr, GE, GE},
    {64, "36 8B 00", "", "8B 00", 0, 0},
    {64, "3E 8B 00", "", "8B 00", 0, 0},
    {64, "64 8B 00", "", "64 8B 00", 0, 0},
    {32, "2E 8B 00", "", "2E 8B 00", 0, 0},
    {32, "36 8B 00", "", "36 8B 00", 0, 0},
    {32, "3E 8B 04 24", "", "3E 8B 04 24", 0, 0},
    {64, "74 00", "HINT=3", "2E 74 00", 0, 0},
    {32, "74 00", "HINT=4", "3E 74 00", 0, 0},
    // Memory operands, displacements, immediates
    {64, "8B 04 24", "", "8B 04 24", 0, 0},
    {64, "8B 44 24 00", "", "8B 44 24 00", 0, 0},
    {64, "42 8B 04 A5 00 00 00 00", "", "42 8B 04 A5 00 00 00 00", 0, 0},
    {64, "42 8B 04 20", "", "42 8B 04 20", 0, 0},
    {64, "8B 45 00", "DISP_WIDTH=0", "8B 45 00", 0, 0},
    {64, "41 8B 45 00", "DISP_WIDTH=0", "41 8B 45 00", 0, 0},
    {64, "8B 45 00", "disp=16:0", nullptr, GE, GE},
    {64, "03 04 25 78 56 34 12", "", "03 04 25 78 56 34 12", 0, 0},
    {64, "67 03 04 25 78 56 34 12", "", "67 03 04 25 78 56 34 12", 0, 0},
    {32, "03 05 78 56 34 12", "", "03 05 78 56 34 12", 0, 0},
    {64, "8B 04 08", "INDEX=RSP", nullptr, GE, GE},
    {64, "8B 04 48", "SCALE=3", nullptr, GE, GE},
    {16, "8B 00", "", "8B 00", 0, 0},
    {16, "8B 46 00", "DISP_WIDTH=0", "8B 46 00", 0, 0},
    {16, "03 06 34 12", "", "03 06 34 12", 0, 0},
    {16, "8B 06 34 12", "", "A1 34 12", 0, 0},
    {16, "8B 00", "BASE0=SI INDEX=BX", nullptr, GE, GE},
    {64, "8B 80 00 00 00 00", "disp=64:0x100", nullptr, GE, GE},
    {64, "48 A1 88 77 66 55 44 33 22 11", "", "48 A1 88 77 66 55 44 33 22 11", 0, 0},
    {32, "36 8B 45 00", "", "8B 45 00", 0, 0},
    {32, "3E 8B 45 00", "", "3E 8B 45 00", 0, 0},
    {32, "C8 10 00 01", "", "C8 10 00 01", 0, 0},
    // Register binders
    {64, "40 88 E7", "", "40 88 E7", 0, 0},
    {64, "88 C7", "", "88 C7", 0, 0},
    {64, "88 C7", "REG1=SPL", nullptr, GE, GE},
    {64, "8D 00", "SEG0=FS", nullptr, GE, GE},
    // ADD and the 18-rule family
    {64, "80 C0 05", "", "04 05", 0, 0},
    {32, "83 C1 05", "", "83 C1 05", 0, 0},
    {32, "81 C1 05 00 00 00", "", "81 C1 05 00 00 00", 0, 0},
    {32, "03 CA", "", "01 D1", 0, 0},
    {32, "82 C0 05", "", "04 05", 0, 0},
    {32, "82 00 05", "", "80 00 05", 0, 0},
    {64, "01 D1", "LOCK=1", nullptr, GE, GE},
    {64, "01 D1", "order=REG0,REG1,REG2", nullptr, GE, -1},
    {64, "01 D1", "order=IMM0,REG0", nullptr, GE, -1},
    {32, "2C 01", "", "2C 01", 0, 0},
    {32, "0C 80", "", "0C 80", 0, 0},
    {64, "F0 11 10", "", "F0 11 10", 0, 0},
    // Part of the general-purpose, control, system and x87 members
    {32, "D1 C8", "", "C1 C8 01", 0, 0},
    {32, "49", "", "49", 0, 0},
    {64, "FF C9", "", "FF C9", 0, 0},
    {16, "EB 05", "", "EB 05", 0, 0},
    {32, "EB 05", "", "EB 05", 0, 0},
    {64, "EB 05", "", "EB 05", 0, 0},
    {64, "E9 00 01 00 00", "", "E9 00 01 00 00", 0, 0},
    {64, "E9 00 01 00 00", "brdisp=16:0x100", nullptr, GE, -1},
    {64, "FF E1", "", "FF E1", 0, 0},
    {64, "FF 10", "", "FF 10", 0, 0},
    {64, "0F 21 F9", "", "0F 21 F9", 0, 0},
    {64, "FF E1", "EOSZ=2 REG0=ECX", nullptr, GE, GE},
    {64, "0F 21 F9", "EOSZ=2", nullptr, GE, GE},
    {64, "E8 05 00 00 00", "brdisp=8:5", nullptr, GE, -1},
    {32, "E8 05 00 00 00", "brdisp=8:5", nullptr, GE, -1},
    {16, "E8 34 12", "", "E8 34 12", 0, 0},
    {64, "E8 78 56 34 12", "", "E8 78 56 34 12", 0, 0},
    {32, "0F AE F0", "", "0F AE F0", 0, 0},
    {32, "6E", "REP=3", "F3 6E", 0, 0},
    {64, "41 0F C9", "", "41 0F C9", 0, 0},
    {64, "48 CF", "", "48 CF", 0, 0},
    {32, "DB EB", "", "DB EB", 0, 0},
    {32, "66 9D", "", "66 9D", 0, 0},
    {32, "66 9D", "EOSZ=2", nullptr, GE, -1},
    {32, "62 00", "MODE=2 EASZ=3", nullptr, GE, -1},
    {32, "63 C8", "MODE=2", nullptr, GE, -1},
    {32, "C4 00", "MODE=2 EASZ=3", nullptr, GE, -1},
    {32, "27", "MODE=2", nullptr, GE, -1},
    {32, "2F", "MODE=2", nullptr, GE, -1},
    {32, "D6", "MODE=2", nullptr, GE, -1},
    {32, "61", "EOSZ=1 MODE=2", nullptr, GE, -1},
    {32, "0F 05", "MODE=2", nullptr, GE, -1},
    {64, "48 CF", "MODE=1", nullptr, GE, -1},
    {64, "0F 07", "MODE=1 EASZ=2", nullptr, GE, -1},
    {32, "66 0F 38 80 00", "MODE=0 EASZ=1 BASE0=BX", nullptr, GE, -1},
    {32, "66 D9 30", "", "66 D9 30", 0, 0},
    {32, "D9 30", "", "D9 30", 0, 0},
    {32, "D9 30", "EOSZ=1", nullptr, GE, -1},
    {32, "0F 96 C0", "", "0F 96 C0", 0, 0},
    {32, "0F 96 C0", "REG=5", "0F 96 E8", 0, 0},
    {64, "0F 21 F9", "MOD=0", "0F 21 39", 0, 0},
    // MOV in full
    {64, "48 8B 45 08", "", "48 8B 45 08", 0, 0},
    {16, "66 67 8B 4D 00", "DISP_WIDTH=0", "66 67 8B 4D 00", 0, 0},
    {64, "66 64 42 C7 44 A3 10 34 12", "", "66 64 42 C7 44 A3 10 34 12", 0, 0},
    {32, "C6 03 05", "", "C6 03 05", 0, 0},
    {32, "A1 00 10 00 00", "", "A1 00 10 00 00", 0, 0},
    {32, "64 A1 00 10 00 00", "", "64 A1 00 10 00 00", 0, 0},
    {64, "8A 04 25 00 10 00 00", "", "8A 04 25 00 10 00 00", 0, 0},
    {64, "A0 00 10 00 00 00 00 00 00", "", "A0 00 10 00 00 00 00 00 00", 0, 0},
    {64, "48 B8 88 77 66 55 44 33 22 11", "", "48 B8 88 77 66 55 44 33 22 11", 0, 0},
    {64, "48 C7 C0 44 33 22 11", "", "48 C7 C0 44 33 22 11", 0, 0},
    {64, "48 B8 88 77 66 55 44 33 22 11", "imm=32:0x11223344", "48 C7 C0 44 33 22 11", 0, 0},
    {32, "66 8C D8", "", "66 8C D8", 0, 0},
    {32, "8E D8", "", "8E D8", 0, 0},
    {32, "8E D8", "EOSZ=1", "66 8E D8", 0, 0},
    {32, "8E D8", "REG1=EAX", nullptr, GE, -1},
    {64, "41 88 C1", "REG1=AH", nullptr, GE, GE},
    {64, "40 88 F0", "", "40 88 F0", 0, 0},
    {64, "C5 E9 E8 CB", "", "C5 E9 E8 CB", 0, 0},
    {32, "72 FE", "", "72 FE", 0, 0},
    {64, "72 FE", "", "72 FE", 0, 0},
    {64, "0F 82 00 01 00 00", "", "0F 82 00 01 00 00", 0, 0},
    {32, "66 0F 82 20 00", "", "66 0F 82 20 00", 0, 0},
    {64, "0F 82 00 01 00 00", "brdisp=16:0x20", nullptr, GE, -1},
    {32, "89 03", "LOCK=1", nullptr, GE, GE},
    // General-purpose data, arithmetic and bit classes
    {32, "24 0F", "", "24 0F", 0, 0},
    {32, "25 E8 03 00 00", "", "25 E8 03 00 00", 0, 0},
    {32, "83 E0 12", "", "83 E0 12", 0, 0},
    {32, "F0 80 20 01", "", "F0 80 20 01", 0, 0},
    {32, "21 C8", "LOCK=1", nullptr, GE, GE},
    {64, "49 21 C0", "", "49 21 C0", 0, 0},
    {32, "91", "", "91", 0, 0},
    {32, "87 C8", "", "87 C8", 0, 0},
    {64, "49 90", "", "49 90", 0, 0},
    {32, "C0 D0 01", "", "C0 D0 01", 0, 0},
    {32, "D3 03", "", "D3 03", 0, 0},
    {32, "6B C1 05", "", "6B C1 05", 0, 0},
    {32, "0F AF C1", "", "0F AF C1", 0, 0},
    {16, "F6 30", "", "F6 30", 0, 0},
    {32, "F7 30", "MEM_WIDTH=2", nullptr, GE, -1},
    {32, "F3 0F BD C1", "", "F3 0F BD C1", 0, 0},
    {64, "F3 66 41 0F BD C1", "", "F3 66 41 0F BD C1", 0, 0},
    {64, "F3 48 0F BD 01", "", "F3 48 0F BD 01", 0, 0},
    {64, "48 0F 44 03", "", "48 0F 44 03", 0, 0},
    {64, "48 99", "", "48 99", 0, 0},
    {64, "48 99", "MODE=1 EASZ=2", nullptr, GE, -1},
    {32, "99", "", "99", 0, 0},
    {16, "66 98", "", "66 98", 0, 0},
    {32, "0F A5 D8", "", "0F A5 D8", 0, 0},
    {32, "0F BA 20 03", "", "0F BA 20 03", 0, 0},
    {64, "0F 38 F0 06", "", "0F 38 F0 06", 0, 0},
    {64, "F0 48 0F C7 0F", "", "F0 48 0F C7 0F", 0, 0},
    {64, "F0 48 0F C7 0F", "MODE=1 EASZ=2 EOSZ=2 BASE0=EDI", nullptr, GE, -1},
    {64, "48 0F C7 0F", "MEM_WIDTH=8", nullptr, GE, -1},
    {32, "C5 03", "", "C5 03", 0, 0},
    {32, "C5 03", "MODE=2 EASZ=3 BASE0=RBX", nullptr, GE, -1},
    {32, "26 D7", "", "26 D7", 0, 0},
    {32, "3E D7", "", "D7", 0, 0},
    // Control flow, stack, string and I/O
    {64, "0F 8E 00 01 00 00", "", "0F 8E 00 01 00 00", 0, 0},
    {64, "E3 05", "EOSZ=2", "E3 05", 0, 0},
    {64, "67 E3 05", "EOSZ=2", "67 E3 05", 0, 0},
    {32, "CA 08 00", "", "CA 08 00", 0, 0},
    {64, "48 CB", "", "48 CB", 0, 0},
    {64, "C8 10 00 00", "", "C8 10 00 00", 0, 0},
    {64, "C8 10 00 00", "EOSZ=2", nullptr, GE, GE},
    {64, "5B", "", "5B", 0, 0},
    {64, "41 5C", "", "41 5C", 0, 0},
    {64, "66 58", "", "66 58", 0, 0},
    {64, "8F 00", "", "8F 00", 0, 0},
    {32, "1F", "MODE=2", nullptr, GE, -1},
    {64, "0F A1", "", "0F A1", 0, 0},
    {32, "60", "", "60", 0, 0},
    {16, "66 60", "", "66 60", 0, 0},
    {64, "9D", "", "9D", 0, 0},
    {32, "F3 66 AB", "", "F3 66 AB", 0, 0},
    {64, "48 AB", "", "48 AB", 0, 0},
    {32, "F2 AE", "", "F2 AE", 0, 0},
    {64, "48 6D", "", "48 6D", 0, 0},
    {32, "66 26 6F", "", "66 26 6F", 0, 0},
    {32, "EC", "", "EC", 0, 0},
    {32, "E5 60", "", "E5 60", 0, 0},
    {32, "66 ED", "", "66 ED", 0, 0},
    {32, "E4 60", "IMM_WIDTH=16", nullptr, GE, -1},
    {64, "66 90", "", "66 90", 0, 0},
    // System
    {32, "0F 01 18", "", "0F 01 18", 0, 0},
    {64, "0F 01 18", "", "0F 01 18", 0, 0},
    {16, "67 0F 01 0B", "", "67 0F 01 0B", 0, 0},
    {32, "0F 01 E0", "", "0F 01 E0", 0, 0},
    {32, "0F 01 23", "", "0F 01 23", 0, 0},
    {32, "0F 01 23", "MEM_WIDTH=4", nullptr, GE, -1},
    {32, "0F 01 38", "", "0F 01 38", 0, 0},
    {32, "0F AE 38", "", "0F AE 38", 0, 0},
    {32, "0F AE 38", "OSZ=1", "0F AE 38", 0, 0},
    {64, "0F AE 23", "", "0F AE 23", 0, 0},
    {64, "0F AE 2B", "", "0F AE 2B", 0, 0},
    {32, "0F A2", "", "0F A2", 0, 0},
    {32, "0F 07", "", "0F 07", 0, 0},
    {32, "0F 01 DC", "", "0F 01 DC", 0, 0},
    {32, "0F 01 D8", "", "0F 01 D8", 0, 0},
    {32, "67 0F 01 D8", "", "67 0F 01 D8", 0, 0},
    {64, "0F 79 C1", "", "0F 79 C1", 0, 0},
    {64, "44 0F 79 C8", "", "44 0F 79 C8", 0, 0},
    {32, "0F 79 C1", "", "0F 79 C1", 0, 0},
    {32, "0F 79 C1", "MODE=2 EASZ=3", nullptr, GE, -1},
    {64, "0F 05", "EOSZ=1", "0F 05", 0, 0},
    {64, "48 0F 35", "", "48 0F 35", 0, 0},
    {32, "0F 02 C1", "", "0F 02 C1", 0, 0},
    {64, "48 0F 02 C1", "", "48 0F 02 C1", 0, 0},
    {64, "48 0F 02 C1", "REG1=RCX", nullptr, GE, -1},
    {64, "48 0F 03 C1", "", "48 0F 03 C1", 0, 0},
    {64, "49 0F 00 C9", "", "49 0F 00 C9", 0, 0},
    {64, "F3 0F C7 30", "", "F3 0F C7 30", 0, 0},
    {64, "66 0F C7 30", "", "66 0F C7 30", 0, 0},
    {64, "41 0F C7 30", "", "41 0F C7 30", 0, 0},
    {64, "0F C7 38", "", "0F C7 38", 0, 0},
    {64, "0F 78 C8", "", "0F 78 C8", 0, 0},
    {64, "66 0F 38 81 01", "", "66 0F 38 81 01", 0, 0},
    {64, "0F 01 DA", "", "0F 01 DA", 0, 0},
    {64, "67 0F 01 DA", "", "67 0F 01 DA", 0, 0},
    {32, "0F 20 00", "", "0F 20 00", 0, 0},
    {64, "44 0F 20 C0", "", "44 0F 20 C0", 0, 0},
    {16, "0F 22 C0", "", "0F 22 C0", 0, 0},
    // x87
    {32, "D9 C3", "", "D9 C3", 0, 0},
    {32, "DB 28", "", "DB 28", 0, 0},
    {32, "DD D2", "", "DD D2", 0, 0},
    {32, "D9 C9", "", "D9 C9", 0, 0},
    {32, "DC FB", "", "DC FB", 0, 0},
    {32, "DE 38", "", "DE 38", 0, 0},
    {32, "DE F9", "", "DE F9", 0, 0},
    {32, "DB D2", "", "DB D2", 0, 0},
    {32, "D9 FA", "", "D9 FA", 0, 0},
    {32, "D9 FA", "order=", nullptr, GE, -1},
    {32, "66 D9 20", "", "66 D9 20", 0, 0},
    {32, "DB E2", "", "DB E2", 0, 0},
    {32, "9B", "", "9B", 0, 0},
    {32, "DC D1", "", "D8 D1", 0, 0},
    {32, "DF C2", "", "DF C2", 0, 0},
    {32, "DA 00", "MEM_WIDTH=8", nullptr, GE, -1},
    {32, "66 DD 30", "", "66 DD 30", 0, 0},
    {32, "DF E0", "", "DF E0", 0, 0},
    {32, "D9 EE", "", "D9 EE", 0, 0},
    {32, "D9 F1", "REG1=ST2", nullptr, GE, -1},
    {64, "41 DC 01", "", "41 DC 01", 0, 0},
    // Arithmetic, control transfer, data movement and strings
    {64, "48 83 F8 FF", "", "48 83 F8 FF", 0, 0},
    {64, "66 3D 05 00", "", "66 3D 05 00", 0, 0},
    {64, "41 80 F8 01", "", "41 80 F8 01", 0, 0},
    {64, "83 3B 05", "", "83 3B 05", 0, 0},
    {64, "F0 80 5B 08 03", "", "F0 80 5B 08 03", 0, 0},
    {64, "3B 0B", "LOCK=1", nullptr, GE, GE},
    {32, "3A C1", "", "38 C8", 0, 0},
    {32, "F6 C8 05", "", "A8 05", 0, 0},
    {32, "85 D1", "", "85 D1", 0, 0},
    {32, "D1 E0", "", "C1 E0 01", 0, 0},
    {64, "C0 28 01", "", "C0 28 01", 0, 0},
    {32, "66 D3 38", "", "66 D3 38", 0, 0},
    {32, "40", "", "40", 0, 0},
    {64, "41 FF C1", "", "41 FF C1", 0, 0},
    {32, "F6 7D 00", "DISP_WIDTH=0", "F6 7D 00", 0, 0},
    {64, "F0 0F BA 2E 05", "", "F0 0F BA 2E 05", 0, 0},
    {64, "40 0F 94 C6", "", "40 0F 94 C6", 0, 0},
    {32, "D4 0A", "", "D4 0A", 0, 0},
    {32, "D4 0A", "MODE=2 EASZ=3", nullptr, GE, -1},
    {64, "70 05", "EOSZ=1", "70 05", 0, 0},
    {64, "E2 FE", "EOSZ=2", nullptr, GE, GE},
    {64, "67 E2 FE", "", "67 E2 FE", 0, 0},
    {32, "9A 20 00 00 00 08 00", "", "9A 20 00 00 00 08 00", 0, 0},
    {16, "9A 20 00 08 00", "", "9A 20 00 08 00", 0, 0},
    {64, "48 FF 18", "", "48 FF 18", 0, 0},
    {64, "66 C3", "EOSZ=1", "66 C3", 0, 0},
    {16, "66 CF", "", "66 CF", 0, 0},
    {64, "4C 0F 46 D0", "", "4C 0F 46 D0", 0, 0},
    {64, "0F BF 0A", "", "0F BF 0A", 0, 0},
    {64, "48 63 C1", "", "48 63 C1", 0, 0},
    {64, "FF F0", "", "50", 0, 0},
    {32, "6A 12", "", "6A 12", 0, 0},
    {64, "0F A0", "", "0F A0", 0, 0},
    {64, "9C", "", "9C", 0, 0},
    {16, "66 9D", "", "66 9D", 0, 0},
    {64, "F3 A5", "", "F3 A5", 0, 0},
    {32, "64 AC", "", "64 AC", 0, 0},
    {64, "26 AC", "", "AC", 0, 0},
    {32, "65 A4", "", "65 A4", 0, 0},
    {32, "67 AA", "", "67 AA", 0, 0},
    {32, "3E AC", "", "AC", 0, 0},
    {64, "48 A7", "MODE=1 EASZ=2", nullptr, GE, -1},
    {32, "66 EF", "", "66 EF", 0, 0},
    {32, "E6 80", "", "E6 80", 0, 0},
    {64, "48 6F", "", "48 6F", 0, 0},
    {32, "0F 1F 44 00 00", "", "0F 1F 44 00 00", 0, 0},
    {32, "66 0F 1F 84 00 00 00 00 00", "", "66 0F 1F 84 00 00 00 00 00", 0, 0},
    {32, "E1 05", "MODEP5=0 REP=0", "E1 05", 0, 0},
    {32, "E1 05", "MODEP5=0 REP=3", nullptr, GE, GE},
    {32, "E1 05", "MODEP5=1 REP=3 REP_ABLE=1", "F3 E1 05", 0, 0},
    {32, "E1 05", "MODEP5=1 REP=3 REFINING=3", "F3 E1 05", 0, 0},
    {32, "E1 05", "MODEP5=1 REP=3", nullptr, GE, GE},
    {32, "E1 05", "MODEP5=1 REP=2", nullptr, GE, -1},
    {32, "E0 05", "MODEP5=1 REP=0", "E0 05", 0, 0},
    {64, "44 0F 20 C0", "MOD=0", "44 0F 20 00", 0, 0},
    {32, "0F 22 C0", "EOSZ=1", "66 0F 22 C0", 0, 0},
    {32, "0F 22 C0", "REG0=CR1", nullptr, GE, -1},
    {32, "AA", "REP=3 SEG0=FS", "F3 AA", 0, 0},
    {32, "AA", "SEG_OVD=4", "64 AA", 0, 0},
    {32, "AC", "SEG_OVD=4 SEG0=0", "AC", 0, 0},
    {32, "26 AA", "", "26 AA", 0, 0},
    {32, "A6", "REP=2", "F2 A6", 0, 0},
    {32, "A4", "SEG0=GS SEG1=0", "A4", 0, 0},
    {32, "66 AD", "EOSZ=2", nullptr, GE, -1},
    {64, "0F 01 F8", "", "0F 01 F8", 0, 0},
    {64, "0F 01 F8", "MODE=1 EASZ=2", nullptr, GE, -1},
    // Mended rules: the bytes name the instruction asked for.
    {32, "0F 01 D8", "EASZ=1 REG0=AX", "67 0F 01 D8", 0, 0},
    {32, "0F 01 D8", "EOSZ=1 REG0=AX", nullptr, GE, -1},
    {64, "0F 01 DF", "", "0F 01 DF", 0, 0},
    {64, "48 FF 28", "", "48 FF 28", 0, 0},
    {64, "FF 28", "", "FF 28", 0, 0},
    {64, "87 C0", "", "87 C0", 0, 0},
    {32, "87 C0", "", "87 C0", 0, 0},
    {64, "66 48 50", "", "50", 0, 0},
    {64, "0F 1F 00", "", "0F 1F 00", 0, 0},
    {32, "0F 1F C8", "", "0F 1F C8", 0, 0},
    {32, "0F 1F C0", "", "0F 1F C0", 0, 0},
    {64, "0F 01 DA", "", "0F 01 DA", 0, 0},
    {64, "0F 01 DA", "EASZ=2 REG0=EAX", "67 0F 01 DA", 0, 0},
    {64, "0F 01 DA", "EOSZ=3", "48 0F 01 DA", 0, 0},
    {64, "0F 0F C1 1C", "", "0F 0F C1 1C", 0, 0},
    {64, "0F 0F C1 1D", "", "0F 0F C1 1D", 0, 0},
    {64, "66 41 0F 78 C0 05 06", "", "66 41 0F 78 C0 05 06", 0, 0},
    {64, "C4 E1 F9 6E C0", "", "C4 E1 F9 6E C0", 0, 0},
    {64, "C4 E1 F9 6E C0", "MODE=1 EASZ=2", nullptr, GE, -1},
    {32, "C5 F9 D6 03", "", "C5 F9 D6 03", 0, 0},
    {64, "C4 E1 F9 7E 03", "", "C4 E1 F9 D6 03", 0, 0},
};

// Runs every row of `kCases`. The trace names the mode, the input and the tweaks, so a failure
// points to its row.
TEST(EncoderTable, WorkedExamples) {
  vuq_tables_init();
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.mode << "-bit " << c.in << " [" << c.tweaks << "]");
    std::vector<uint8_t> in = unhex(c.in);
    VUQ_STATE_T st = roundtrip::state_of(c.mode);
    VUQ_DECODED_INST_T d;
    vuq_decoded_inst_init(&d, &st);
    EXPECT_EQ(vuq_decode(&d, in.data(), (uint32_t)in.size()), VUQ_ERROR_NONE);
    // The decode must use up all the input bytes. Otherwise the request would describe a different
    // instruction from the one the row means, so the row is skipped.
    EXPECT_EQ(d.decoded_length, in.size());
    if (d.decoded_length != in.size()) continue;
    vuq_encode_request_init_from_decode(&d);
    tweak(&d, c.tweaks);
    uint8_t out[16];
    // 0xCC fills the output, and 99 is the length sentinel that failure rows check is left alone.
    memset(out, 0xCC, sizeof out);
    uint32_t len = 99;
    // Only 15 bytes are offered even though `out` has 16.
    VUQ_ERROR_ENUM_T e = vuq_encode(&d, out, 15, &len);
    if (c.out) {
      EXPECT_EQ(e, VUQ_ERROR_NONE) << vuq_error_to_string(e);
      // A failed encode leaves no bytes worth comparing, so the comparison is skipped and the row
      // is not counted.
      if (e != VUQ_ERROR_NONE) continue;
      std::vector<uint8_t> want = unhex(c.out);
      // Bytes are compared as hex strings, so a mismatch prints both sides readably.
      EXPECT_EQ(roundtrip::hex(out, len), roundtrip::hex(want.data(), (unsigned)want.size()));
    } else {
      // On an unexpected result the output bytes are printed to help show what was written.
      EXPECT_EQ(e, c.error) << roundtrip::hex(out, 15);
      EXPECT_EQ(len, 99u);
      if (c.error_field >= 0) {
        EXPECT_EQ(d.operand_values.value[VUQ_OPERAND_ERROR], c.error_field);
      }
    }
    // Every encode, whether it succeeds or fails, must leave `scratch` null again.
    EXPECT_EQ(d.scratch, nullptr);
    n++;
  }
  // `n` counts only rows that got through decoding. This floor catches rows that were silently
  // skipped because their input did not decode to its full length.
  EXPECT_GT(n, 250);
}

}  // namespace
