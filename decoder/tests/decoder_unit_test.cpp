// Decoder: record accessors, tables, register lookups, the decode walk and its shared
// subgraphs, on the worked examples and error cases of the decoder's design.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "vuq_decoder.h"

// Signature of the generated subgraph functions. The parity test at the end swaps them in and out
// of vuq_decode_graph_compiled, one entry per graph node up to vuq_decode_graph_count.
typedef int (*CompiledSubgraph)(VUQ_DECODED_INST_T*, uint32_t*, uint32_t, uint32_t*, int*);
// When an entry is null, the walk interprets that subgraph's nodes instead of calling a function.
// The parity test relies on this to compare the two paths.
extern CompiledSubgraph vuq_decode_graph_compiled[];

extern "C++" {
// Lookups are declared here so they can be called directly on a hand-filled record. As the Lookups
// tests show, each one reads operand values and writes OUTREG, and some also write ERROR or
// USING_DEFAULT_SEGMENT0.
void vuq_lookup_GPR8_R(VUQ_DECODED_INST_T*);
void vuq_lookup_GPR8_B(VUQ_DECODED_INST_T*);
void vuq_lookup_CR_R(VUQ_DECODED_INST_T*);
void vuq_lookup_XMM_N(VUQ_DECODED_INST_T*);
void vuq_lookup_FINAL_DSEG(VUQ_DECODED_INST_T*);
void vuq_lookup_FINAL_SSEG(VUQ_DECODED_INST_T*);
void vuq_lookup_ARSI(VUQ_DECODED_INST_T*);
void vuq_lookup_OEAX(VUQ_DECODED_INST_T*);
void vuq_lookup_ORAX(VUQ_DECODED_INST_T*);
void vuq_lookup_RFLAGS(VUQ_DECODED_INST_T*);
void vuq_lookup_XMM_SE(VUQ_DECODED_INST_T*);
}

namespace {

// Pairs the record with the error code returned by vuq_decode. v reads one operand value by its
// enum index.
struct Decoded {
  VUQ_DECODED_INST_T d;
  VUQ_ERROR_ENUM_T err;
  uint16_t v(int op) const { return d.operand_values.value[op]; }
};

// The tables are initialised on every call, which is harmless because init runs only once (see
// InitOnceRegistersWidthsChips). CHIP is written after vuq_decoded_inst_init and before vuq_decode
// so the walk sees it. For an empty vector, data() may be null, but the length passed is 0.
Decoded decode(std::vector<uint8_t> bytes, unsigned machine_mode = 1, unsigned chip = 0) {
  vuq_tables_init();
  Decoded r;
  // The second state field is 8, 4 or 2 for machine mode 1, 2 or anything else. For example, mode
  // 3 gets 2.
  VUQ_STATE_T st = {machine_mode, machine_mode == 1 ? 8u : machine_mode == 2 ? 4u : 2u};
  vuq_decoded_inst_init(&r.d, &st);
  r.d.operand_values.value[VUQ_OPERAND_CHIP] = (uint16_t)chip;
  r.err = vuq_decode(&r.d, bytes.data(), (uint32_t)bytes.size());
  return r;
}

// Gives an initialised record with no decode, for calling accessors and lookups directly. Unlike
// decode, the second state field is always 8 whatever the mode.
VUQ_DECODED_INST_T blank(unsigned machine_mode = 1) {
  vuq_tables_init();
  VUQ_DECODED_INST_T d;
  VUQ_STATE_T st = {machine_mode, 8};
  vuq_decoded_inst_init(&d, &st);
  return d;
}

#define V(op) VUQ_OPERAND_##op

// --- record and accessors ---------------------------------------------------------------

TEST(Record, SetModeByMachineMode) {
  // Each row gives a machine mode, a width and the expected MODE, SMODE and REALMODE. For example,
  // mode 7 with width 4 yields 0, 1, 0, and only mode 6 sets REALMODE.
  struct { unsigned mode, width; uint16_t MODE, SMODE, REALMODE; } cases[] = {
      {1, 8, 2, 2, 0}, {2, 4, 1, 1, 0}, {3, 8, 0, 0, 0}, {6, 2, 0, 0, 1}, {7, 4, 0, 1, 0}};
  for (auto& c : cases) {
    VUQ_OPERAND_VALUES_T ov;
    // The 0xAB fill makes untouched fields read 0xABAB. So the EOSZ check proves set_mode actively
    // clears it to 0.
    memset(&ov, 0xAB, sizeof ov);
    VUQ_STATE_T st = {c.mode, c.width};
    vuq_operand_values_set_mode(&ov, &st);
    EXPECT_EQ(ov.value[V(MODE)], c.MODE) << c.mode;
    EXPECT_EQ(ov.value[V(SMODE)], c.SMODE) << c.mode;
    EXPECT_EQ(ov.value[V(REALMODE)], c.REALMODE) << c.mode;
    EXPECT_EQ(ov.value[V(EOSZ)], 0);
  }
}

// Init must leave operand_order, noperand_order and inst_bytes exactly as they were (the 0x5A fill
// survives) while clearing inst_row, scratch and decoded_length. Callers that need those preserved
// fields to be deterministic must set them themselves.
TEST(Record, InitKeepsEncoderFields) {
  VUQ_DECODED_INST_T d;
  memset(&d, 0x5A, sizeof d);
  VUQ_STATE_T st = {1, 8};
  vuq_decoded_inst_init(&d, &st);
  EXPECT_EQ(d.operand_order[0], 0x5A);
  EXPECT_EQ(d.noperand_order, 0x5A);
  // The eight 0x5A bytes fill a 64-bit pointer.
  EXPECT_EQ((uintptr_t)d.inst_bytes, (uintptr_t)0x5A5A5A5A5A5A5A5Aull);
  EXPECT_EQ(d.inst_row, nullptr);
  EXPECT_EQ(d.scratch, nullptr);
  EXPECT_EQ(d.decoded_length, 0);
}

TEST(Record, PrefixAndDisplacementQueries) {
  VUQ_DECODED_INST_T d = blank();
  VUQ_OPERAND_VALUES_T* ov = &d.operand_values;
  // With REFINING and REP both 3, has_rep_prefix reports 1 while has_rep_prefix_any reports 0, so
  // the two queries are not interchangeable.
  ov->value[V(REFINING)] = 3;
  ov->value[V(REP)] = 3;
  EXPECT_EQ(vuq_operand_values_has_rep_prefix(ov), 1u);
  EXPECT_EQ(vuq_operand_values_has_rep_prefix_any(ov), 0u);

  // At width 8 only BRDISP0's low byte is used and it is sign-extended, so 0xFE gives -2.
  ov->value[V(BRDISP_WIDTH)] = 8;
  ov->value[V(BRDISP0)] = 0xFE;
  EXPECT_EQ(vuq_operand_values_get_branch_displacement(ov), -2);
  // At width 32, BRDISP1 is the high half and BRDISP0 the low half: 0xFFFFFFF0 reads as -16.
  ov->value[V(BRDISP_WIDTH)] = 32;
  ov->value[V(BRDISP1)] = 0xFFFF;
  ov->value[V(BRDISP0)] = 0xFFF0;
  EXPECT_EQ(vuq_operand_values_get_branch_displacement(ov), -16);

  // UIMM00 = 0x80 at width 8 reads as 128 unsigned and as -128 signed, because bit 7 is
  // sign-extended.
  ov->value[V(IMM0)] = 1;
  ov->value[V(UIMM00)] = 0x80;
  ov->value[V(IMM_WIDTH)] = 8;
  EXPECT_EQ(vuq_operand_values_get_immediate_uint64(ov), 128u);
  EXPECT_EQ(vuq_operand_values_get_immediate_int64(ov), -128);
  // With width 0 the unsigned read still returns the raw word, but the signed read returns 0.
  ov->value[V(IMM_WIDTH)] = 0;
  EXPECT_EQ(vuq_operand_values_get_immediate_uint64(ov), 0x80u);
  EXPECT_EQ(vuq_operand_values_get_immediate_int64(ov), 0);
  // A width beyond 64 makes both reads return 0.
  ov->value[V(IMM_WIDTH)] = 72;
  EXPECT_EQ(vuq_operand_values_get_immediate_uint64(ov), 0u);
  EXPECT_EQ(vuq_operand_values_get_immediate_int64(ov), 0);

  // -1 at width 8 fills all four 16-bit DISP words with 0xFFFF, so the stored value covers 64
  // bits.
  vuq_operand_values_set_displacement(ov, -1, 8);
  for (int p = V(DISP0); p <= V(DISP3); p++) EXPECT_EQ(ov->value[p], 0xFFFF);
  vuq_operand_values_set_displacement(ov, 0x80, 8);
  EXPECT_EQ(ov->value[V(DISP0)], 0xFF80);
  EXPECT_EQ(ov->value[V(DISP1)], 0);
  // Width 12 is recorded in DISP_WIDTH, but the DISP words keep what the previous call wrote.
  vuq_operand_values_set_displacement(ov, 5, 12);
  EXPECT_EQ(ov->value[V(DISP_WIDTH)], 12);
  EXPECT_EQ(ov->value[V(DISP0)], 0xFF80);
}

// Sub-byte reads count bits from the most significant bit of the first byte. Offset 6, length 5
// takes the low two bits of 0xAB (11) and the top three of 0xCD (110), giving 0x1E. Offset 4,
// length 12 gives 0xBCD. The aligned 16-bit read, however, returns 0xCDAB.
TEST(Record, ReadBits) {
  VUQ_DECODED_INST_T d = blank();
  const uint8_t b[] = {0xAB, 0xCD, 0xEF};
  d.inst_bytes = b;
  EXPECT_EQ(vuq_decode_read_bits(&d, 0, 16), 0xCDABu);
  EXPECT_EQ(vuq_decode_read_bits(&d, 4, 12), 0xBCDu);
  EXPECT_EQ(vuq_decode_read_bits(&d, 6, 5), 0x1Eu);  // 11 110
}

TEST(Record, XchgOfARegisterWithItselfIsANopExceptEaxIn64BitMode) {
  // The same bytes give different results by mode. Mode 2 says nop, mode 1 says not, and mode 1
  // with 0x48 in front says nop again.
  Decoded a = decode({0x87, 0xC0}, 2);  // xchg eax, eax in 32-bit mode
  ASSERT_EQ(a.err, VUQ_ERROR_NONE);
  EXPECT_EQ(vuq_operand_values_is_nop(&a.d.operand_values), 1u);
  Decoded b = decode({0x87, 0xC0});
  ASSERT_EQ(b.err, VUQ_ERROR_NONE);
  EXPECT_EQ(vuq_operand_values_is_nop(&b.d.operand_values), 0u);
  Decoded c = decode({0x48, 0x87, 0xC0});
  EXPECT_EQ(vuq_operand_values_is_nop(&c.d.operand_values), 1u);
  Decoded n = decode({0x0F, 0x1F, 0x00});
  EXPECT_EQ(vuq_operand_values_is_nop(&n.d.operand_values), 1u);
}

// --- static and run-time tables ---------------------------------------------------------

TEST(Tables, EnumerationNumbersAndNames) {
  // These enum values are pinned, so regenerating the tables with a different order fails here.
  EXPECT_EQ(VUQ_ICLASS_ADD, 6);
  EXPECT_EQ(VUQ_ICLASS_NOP, 349);
  EXPECT_EQ(VUQ_ICLASS_XCHG, 900);
  EXPECT_EQ(VUQ_ICLASS_XSETBV, 908);
  EXPECT_EQ(VUQ_REG_LAST, 195);
  EXPECT_EQ(VUQ_OPERAND_LAST, 103);
  EXPECT_EQ(VUQ_NONTERMINAL_LAST, 146);
  // Negative indices and indices at or past the end map to "LAST" instead of reading outside the
  // name table.
  EXPECT_STREQ(vuq_iclass_to_string(-1), "LAST");
  EXPECT_STREQ(vuq_iclass_to_string(910), "LAST");
  EXPECT_STREQ(vuq_iclass_to_string(909), "LAST");
  EXPECT_STREQ(vuq_iclass_to_string(0), "INVALID");
  EXPECT_STREQ(vuq_iclass_to_string(1), "AAA");
  EXPECT_STREQ(vuq_reg_to_string(196), "LAST");
  EXPECT_STREQ(vuq_error_to_string(12), "LAST");
  EXPECT_STREQ(vuq_operand_to_string(104), "LAST");
  EXPECT_STREQ(vuq_operand_to_string(VUQ_OPERAND_REXW), "REXW");
  EXPECT_STREQ(vuq_flag_to_string(VUQ_FLAG_if), "if");
  // The name table ends with a sentinel entry one past LAST: its name is null and its value is
  // LAST.
  EXPECT_EQ(vuq_iclass_names[VUQ_ICLASS_LAST + 1].name, nullptr);
  EXPECT_EQ(vuq_iclass_names[VUQ_ICLASS_LAST + 1].value, (uint64_t)VUQ_ICLASS_LAST);
}

TEST(Tables, FormRows) {
  vuq_tables_init();
  // An index equal to vuq_iform_count returns null, while row 0 exists and is all zero.
  EXPECT_EQ(vuq_iform_get_info((int)vuq_iform_count), nullptr);
  const VUQ_IFORM_INFO_T* z = vuq_iform_get_info(0);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->iclass | z->category | z->extension | z->isa_set, 0u);
  const VUQ_IFORM_INFO_T* add = vuq_iform_get_info(29);
  ASSERT_NE(add, nullptr);
  EXPECT_STREQ(vuq_iform_to_string(29), "ADD_GPRv_GPRv_01");
  EXPECT_EQ(add->iclass, (uint32_t)VUQ_ICLASS_ADD);
  EXPECT_EQ(add->category, (uint32_t)VUQ_CATEGORY_BINARY);
  EXPECT_EQ(add->extension, (uint32_t)VUQ_EXTENSION_BASE);
  EXPECT_EQ(add->isa_set, 13u);
  uint32_t prev = 0;
  // Every form name is its class name or starts with it plus an underscore. iclass never
  // decreases, so forms are grouped by class in class order.
  for (unsigned f = 1; f < vuq_iform_count; f++) {
    const VUQ_IFORM_INFO_T* i = vuq_iform_get_info((int)f);
    std::string form = vuq_iform_to_string((int)f), cls = vuq_iclass_to_string((int)i->iclass);
    EXPECT_TRUE(form == cls || form.rfind(cls + "_", 0) == 0) << form;
    EXPECT_GE(i->iclass, prev) << form;
    prev = i->iclass;
  }
  // CW is never a read and CR is never a write. RCW and CRW are both a read and a write.
  EXPECT_EQ(vuq_operand_action_reads(VUQ_OPERAND_ACTION_CW), 0);
  EXPECT_EQ(vuq_operand_action_writes(VUQ_OPERAND_ACTION_CR), 0);
  EXPECT_EQ(vuq_operand_action_reads(VUQ_OPERAND_ACTION_RCW) & vuq_operand_action_writes(VUQ_OPERAND_ACTION_RCW), 1);
  EXPECT_EQ(vuq_operand_action_reads(VUQ_OPERAND_ACTION_CRW) & vuq_operand_action_writes(VUQ_OPERAND_ACTION_CRW), 1);
}

TEST(Tables, InitOnceRegistersWidthsChips) {
  vuq_tables_init();
  uint64_t mask = vuq_chip_masks[5];
  // Zeroing a mask and then calling init again shows init does not reload the tables. The mask is
  // put back because the chip tables are global and later decodes use them.
  vuq_chip_masks[5] = 0;
  vuq_tables_init();  // a second call changes nothing
  EXPECT_EQ(vuq_chip_masks[5], 0u);
  vuq_chip_masks[5] = mask;
  // TMP0 and index 195 (VUQ_REG_LAST) both report width 0.
  EXPECT_EQ(vuq_register_bits(VUQ_REG_AH), 8);
  EXPECT_EQ(vuq_register_bits(VUQ_REG_CR3), 32);
  EXPECT_EQ(vuq_register_bits(VUQ_REG_ST0), 80);
  EXPECT_EQ(vuq_register_bits(VUQ_REG_TMP0), 0);
  EXPECT_EQ(vuq_register_bits(195), 0);
  EXPECT_EQ(vuq_register_kind(VUQ_REG_AH), 4);
  EXPECT_EQ(vuq_register_gpr_size_class(VUQ_REG_AH), 8);
  EXPECT_EQ(vuq_register_gpr_size_class(VUQ_REG_XMM0), 0);
  // Rows are widths. The second index selects a column, for example column 2 of MXSAVE is 4608
  // bits.
  EXPECT_EQ(vuq_operand_width_bits[VUQ_OPERAND_WIDTH_Z][3], 32);
  EXPECT_EQ(vuq_operand_width_bits[VUQ_OPERAND_WIDTH_Y][1], 32);
  EXPECT_EQ(vuq_operand_width_bits[VUQ_OPERAND_WIDTH_P2][3], 80);
  EXPECT_EQ(vuq_operand_width_bits[VUQ_OPERAND_WIDTH_V][0], 0);
  EXPECT_EQ(vuq_operand_width_bits[VUQ_OPERAND_WIDTH_MXSAVE][2], 4608);
  // Bit widths of operand fields: LOCK 1, MODE 2, SCALE 4, REG0 16.
  EXPECT_EQ(vuq_operand_bits(VUQ_OPERAND_LOCK), 1u);
  EXPECT_EQ(vuq_operand_bits(VUQ_OPERAND_MODE), 2u);
  EXPECT_EQ(vuq_operand_bits(VUQ_OPERAND_SCALE), 4u);
  EXPECT_EQ(vuq_operand_bits(VUQ_OPERAND_REG0), 16u);
  EXPECT_EQ(vuq_operand_ctype(VUQ_OPERAND_ICLASS), (uint32_t)VUQ_OPERAND_CTYPE_VUQ_ICLASS_ENUM_T);
  EXPECT_EQ(vuq_operand_ctype(VUQ_OPERAND_TYPE), (uint32_t)VUQ_OPERAND_CTYPE_VUQ_OPERAND_ELEMENT_TYPE_ENUM_T);
  // 0x80 becomes -128, while 0x7fff stays positive because its bit 15 is clear.
  EXPECT_EQ(vuq_sign_extend8(0x80), -128);
  EXPECT_EQ(vuq_sign_extend16(0x7fff), 32767);
}

TEST(Tables, ChipRestrictions) {
  // 0F BE C0: MOVSX (the 32-bit additions), refused by chip 1 and accepted by chip 9.
  Decoded a = decode({0x0F, 0xBE, 0xC0}, 2, 1);
  // A chip refusal reports its error only in the return value. decoded_length stays 0 and the
  // ERROR operand stays 0, unlike the lock and buffer errors below.
  EXPECT_EQ(a.err, VUQ_ERROR_INVALID_FOR_CHIP);
  EXPECT_EQ(a.d.decoded_length, 0);
  EXPECT_EQ(a.v(V(ERROR)), 0);
  EXPECT_EQ(decode({0x0F, 0xBE, 0xC0}, 2, 9).err, VUQ_ERROR_NONE);
  EXPECT_EQ(decode({0x01, 0xC0}, 2, 31).err, VUQ_ERROR_INVALID_FOR_CHIP);
  EXPECT_EQ(decode({0x0F, 0xA2}, 2, 34).err, VUQ_ERROR_NONE);
}

TEST(Tables, GraphInvariants) {
  vuq_tables_init();
  ASSERT_GT(vuq_decode_graph_count, 0u);
  // The walk starts at node 0, which is a CALL, and vuq_decode_graph_next[0] is 0. Every other
  // next entry is nonnegative.
  EXPECT_EQ(vuq_decode_graph[0].kind, VUQ_DECODE_NODE_KIND_CALL);
  EXPECT_EQ(vuq_decode_graph_next[0], 0);
  for (unsigned i = 1; i < vuq_decode_graph_next_count; i++) EXPECT_GE(vuq_decode_graph_next[i], 0);
  std::set<uint32_t> rows;
  for (unsigned n = 0; n < vuq_decode_graph_count; n++) {
    const VUQ_DECODE_NODE_T& node = vuq_decode_graph[n];
    // CALL nodes always have a nonzero next and a target inside the graph.
    if (node.kind == VUQ_DECODE_NODE_KIND_CALL) {
      EXPECT_NE(node.next, 0u);
      EXPECT_LT(node.value, vuq_decode_graph_count);
    }
    // Each FOUND node names a distinct instruction row, and that row's form has a real class
    // (nonzero iclass).
    if (node.kind == VUQ_DECODE_NODE_KIND_FOUND) {
      EXPECT_TRUE(rows.insert(node.value).second) << "row named twice: " << node.value;
      ASSERT_LT(node.value, vuq_inst_count);
      EXPECT_NE(vuq_iform_get_info((int)vuq_inst_table[node.value].iform)->iclass, 0u);
    }
    // No node consumes more than 64 bits or reads more than 32.
    EXPECT_LE(node.consume, 64);
    EXPECT_LE(node.width, 32);
  }
  // Every instruction row except row 0 is reached by exactly one FOUND node, since rows.size() + 1
  // equals vuq_inst_count and row 0 is never named.
  EXPECT_EQ(rows.size() + 1, (size_t)vuq_inst_count);
  EXPECT_EQ(rows.count(0), 0u);
  // The operand table ends with an all-zero entry.
  const VUQ_OPERAND_T& last = vuq_operand_table[vuq_operand_count - 1];
  EXPECT_EQ(last.name | last.visibility | last.action | last.width | last.type | last.value, 0u);
}

// --- register lookups -------------------------------------------------------------------

TEST(Lookups, Tables) {
  VUQ_DECODED_INST_T d = blank();
  uint16_t* v = d.operand_values.value;
  // GPR8_R with REG 4 gives AH without REX and SPL with REX. Adding REXR gives 4 + 8, R12B.
  v[V(REG)] = 4;
  vuq_lookup_GPR8_R(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_AH);
  v[V(REX)] = 1;
  vuq_lookup_GPR8_R(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_SPL);
  v[V(REXR)] = 1;
  vuq_lookup_GPR8_R(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_R12B);
  // GPR8_B ignores REXR. REXR is still 1 here, yet RM 4 without REX gives AH.
  v[V(RM)] = 4;
  v[V(REX)] = 0;
  vuq_lookup_GPR8_B(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_AH);
  v[V(REX)] = 1;
  vuq_lookup_GPR8_B(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_SPL);

  // A fresh record keeps REX and REXR from leaking into the control-register cases.
  d = blank();
  v = d.operand_values.value;
  v[V(REG)] = 1;
  // An unusable register yields OUTREG ERROR and sets the ERROR operand to BAD_REGISTER. ERROR is
  // cleared before the next call so the good case starts clean.
  vuq_lookup_CR_R(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_ERROR);
  EXPECT_EQ(v[V(ERROR)], VUQ_ERROR_BAD_REGISTER);
  v[V(ERROR)] = 0;
  v[V(REG)] = 0;
  v[V(REXR)] = 1;
  vuq_lookup_CR_R(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_CR8);

  // XMM_N inverts the VEX destination bits: 15 - (VEXDEST3*8 + VEXDEST210). So 1 and 7 give XMM0,
  // and 0 and 0 give XMM15.
  v[V(VEXDEST3)] = 1;
  v[V(VEXDEST210)] = 7;
  vuq_lookup_XMM_N(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_XMM0);
  v[V(VEXDEST3)] = 0;
  v[V(VEXDEST210)] = 0;
  vuq_lookup_XMM_N(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_XMM15);
}

TEST(Lookups, SegmentsAndSizes) {
  VUQ_DECODED_INST_T d = blank(1);
  uint16_t* v = d.operand_values.value;
  // In mode 1, SEG_OVD 2 yields no segment register and sets the default flag. FS (4) is kept as
  // an override and clears the flag.
  v[V(SEG_OVD)] = 2;  // DS in 64-bit mode
  vuq_lookup_FINAL_DSEG(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_INVALID);
  EXPECT_EQ(v[V(USING_DEFAULT_SEGMENT0)], 1);
  v[V(SEG_OVD)] = 4;  // FS
  vuq_lookup_FINAL_DSEG(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_FS);
  EXPECT_EQ(v[V(USING_DEFAULT_SEGMENT0)], 0);

  d = blank(2);
  v = d.operand_values.value;
  // In mode 2 both lookups return SS for SEG_OVD 6. Only FINAL_SSEG treats it as the default
  // segment, so the flag depends on which lookup runs.
  v[V(SEG_OVD)] = 6;  // SS in 32-bit mode
  vuq_lookup_FINAL_DSEG(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_SS);
  EXPECT_EQ(v[V(USING_DEFAULT_SEGMENT0)], 0);
  vuq_lookup_FINAL_SSEG(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_SS);
  EXPECT_EQ(v[V(USING_DEFAULT_SEGMENT0)], 1);

  // EASZ 2 picks ESI. With EOSZ 3, OEAX still gives EAX while ORAX gives RAX.
  v[V(EASZ)] = 2;
  vuq_lookup_ARSI(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_ESI);
  v[V(EOSZ)] = 3;
  vuq_lookup_OEAX(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_EAX);
  vuq_lookup_ORAX(&d);
  EXPECT_EQ(v[V(OUTREG)], VUQ_REG_RAX);
  d = blank(3);
  vuq_lookup_RFLAGS(&d);
  EXPECT_EQ(d.operand_values.value[V(OUTREG)], VUQ_REG_FLAGS);
  // Outside mode 1, XMM_SE keeps only the low three bits of ESRC, so ESRC 9 gives XMM1.
  for (uint16_t e = 0; e < 16; e++) {
    d.operand_values.value[V(ESRC)] = e;
    vuq_lookup_XMM_SE(&d);  // outside 64-bit mode only XMM0 to XMM7
    EXPECT_EQ(d.operand_values.value[V(OUTREG)], VUQ_REG_XMM0 + (e & 7));
  }
}

// --- the decode walk --------------------------------------------------------------------

TEST(Decode, WorkedPaths) {
  // 0x48 sets REX and REXW, so EOSZ is 3. ModRM 0xD1 = 11 010 001 gives MOD 3, REG 2 and RM 1, so
  // REG0 = RCX from RM and REG1 = RDX from REG. OUTREG keeps the last lookup's result, RFLAGS, and
  // scratch is null once decode returns.
  Decoded a = decode({0x48, 0x01, 0xD1});
  ASSERT_EQ(a.err, VUQ_ERROR_NONE);
  EXPECT_EQ(a.d.decoded_length, 3);
  EXPECT_EQ(a.v(V(REX)), 1);
  EXPECT_EQ(a.v(V(REXW)), 1);
  EXPECT_EQ(a.v(V(EOSZ)), 3);
  EXPECT_EQ(a.v(V(EASZ)), 3);
  EXPECT_EQ(a.v(V(MOD)), 3);
  EXPECT_EQ(a.v(V(REG)), 2);
  EXPECT_EQ(a.v(V(RM)), 1);
  EXPECT_EQ(a.v(V(REG0)), VUQ_REG_RCX);
  EXPECT_EQ(a.v(V(REG1)), VUQ_REG_RDX);
  EXPECT_EQ(a.v(V(REG2)), VUQ_REG_RFLAGS);
  EXPECT_EQ(a.v(V(OUTREG)), VUQ_REG_RFLAGS);
  EXPECT_EQ(a.v(V(ICLASS)), VUQ_ICLASS_ADD);
  EXPECT_STREQ(vuq_iform_to_string((int)a.d.inst_row->iform), "ADD_GPRv_GPRv_01");
  EXPECT_EQ(a.d.scratch, nullptr);

  // ModRM 0x4D = 01 001 101 gives RBP plus an 8-bit displacement, which makes the length 4: lock,
  // opcode, ModRM and disp8. Without REX.W the register is ECX. SEG0 stays 0 and the
  // default-segment flag is set.
  Decoded b = decode({0xF0, 0x01, 0x4D, 0x00});
  ASSERT_EQ(b.err, VUQ_ERROR_NONE);
  EXPECT_EQ(b.d.decoded_length, 4);
  EXPECT_EQ(b.v(V(LOCK)), 1);
  EXPECT_EQ(b.v(V(LOCKABLE)), 1);
  EXPECT_EQ(b.v(V(MEM0)), 1);
  EXPECT_EQ(b.v(V(BASE0)), VUQ_REG_RBP);
  EXPECT_EQ(b.v(V(NEED_MEMDISP)), 8);
  EXPECT_EQ(b.v(V(DISP_WIDTH)), 8);
  EXPECT_EQ(b.v(V(SEG0)), 0);
  EXPECT_EQ(b.v(V(USING_DEFAULT_SEGMENT0)), 1);
  EXPECT_EQ(b.v(V(MODRM)), 1);
  EXPECT_EQ(b.v(V(REG0)), VUQ_REG_ECX);
  EXPECT_EQ(b.v(V(REG1)), VUQ_REG_RFLAGS);
  EXPECT_EQ(b.v(V(MEM_WIDTH)), 4);
  EXPECT_STREQ(vuq_iform_to_string((int)b.d.inst_row->iform), "ADD_MEMv_GPRv");

  // A 64-bit immediate is kept as four little-endian 16-bit words, UIMM00 first.
  Decoded c = decode({0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(c.err, VUQ_ERROR_NONE);
  EXPECT_EQ(c.v(V(UIMM00)), 0x0201);
  EXPECT_EQ(c.v(V(UIMM01)), 0x0403);
  EXPECT_EQ(c.v(V(UIMM02)), 0x0605);
  EXPECT_EQ(c.v(V(UIMM03)), 0x0807);
  EXPECT_EQ(c.v(V(IMM_WIDTH)), 64);

  // ModRM 0x45 = 01 000 101 gives [RBP + 8] with disp8.
  Decoded e = decode({0x8B, 0x45, 0x08});
  EXPECT_EQ(e.v(V(DISP0)), 8);
  EXPECT_EQ(e.v(V(DISP_WIDTH)), 8);
  EXPECT_EQ(e.v(V(BASE0)), VUQ_REG_RBP);
}

TEST(Decode, Addressing) {
  // ModRM 0x04 requests a SIB byte. SIB 0x24 = 00 100 100 has base RSP and index 4, which means no
  // index, so INDEX is 0 and SCALE is 1.
  Decoded a = decode({0x8B, 0x04, 0x24});
  ASSERT_EQ(a.err, VUQ_ERROR_NONE);
  EXPECT_EQ(a.v(V(BASE0)), VUQ_REG_RSP);
  EXPECT_EQ(a.v(V(INDEX)), 0);
  EXPECT_EQ(a.v(V(SCALE)), 1);
  EXPECT_EQ(a.v(V(ENCODER_PREFERRED)), 1);
  EXPECT_EQ(a.v(V(SEG0)), 0);
  EXPECT_EQ(a.v(V(USING_DEFAULT_SEGMENT0)), 1);

  // In mode 1, ModRM 0x05 = 00 000 101 is RIP-relative with a 32-bit displacement, making the
  // length 6.
  Decoded r = decode({0x8B, 0x05, 0, 0, 0, 0});
  ASSERT_EQ(r.err, VUQ_ERROR_NONE);
  EXPECT_EQ(r.v(V(BASE0)), VUQ_REG_RIP);
  EXPECT_EQ(r.v(V(NEED_MEMDISP)), 32);
  EXPECT_EQ(r.v(V(DISP_WIDTH)), 32);
  EXPECT_EQ(r.v(V(ENCODER_PREFERRED)), 1);
  EXPECT_EQ(r.d.decoded_length, 6);

  // [r12 + r13*4 - 0x10] and a 16-bit form [bp + di + 0x1234] with its stack segment
  Decoded s = decode({0x43, 0x8B, 0x44, 0xAC, 0xF0});
  ASSERT_EQ(s.err, VUQ_ERROR_NONE);
  EXPECT_EQ(s.v(V(BASE0)), VUQ_REG_R12);
  EXPECT_EQ(s.v(V(INDEX)), VUQ_REG_R13);
  EXPECT_EQ(s.v(V(SCALE)), 4);
  EXPECT_EQ(vuq_operand_values_get_memory_displacement(&s.d.operand_values), -16);
  // Mode 3 uses 16-bit addressing. ModRM 0x83 = 10 000 011 gives BP+DI with a 16-bit displacement,
  // BP makes SS the segment, and the length is 4.
  Decoded t = decode({0x8B, 0x83, 0x34, 0x12}, 3);
  ASSERT_EQ(t.err, VUQ_ERROR_NONE);
  EXPECT_EQ(t.v(V(BASE0)), VUQ_REG_BP);
  EXPECT_EQ(t.v(V(INDEX)), VUQ_REG_DI);
  EXPECT_EQ(t.v(V(SEG0)), VUQ_REG_SS);
  EXPECT_EQ(t.v(V(REG0)), VUQ_REG_AX);
  EXPECT_EQ(t.d.decoded_length, 4);

  // LEA computes an address without accessing memory, so SEG0 stays 0.
  Decoded l = decode({0x8D, 0x4C, 0x24, 0x08});
  EXPECT_EQ(l.v(V(ICLASS)), VUQ_ICLASS_LEA);
  EXPECT_EQ(l.v(V(SEG0)), 0);
  EXPECT_EQ(l.v(V(REG0)), VUQ_REG_ECX);
}

TEST(Decode, Branches) {
  // Each case gives the bytes, class, signed displacement and length. For example, E8 FB FF FF FF
  // has rel32 0xFFFFFFFB = -5 and length 5. With 0x66 in front, E9 in mode 1 still takes 4
  // displacement bytes.
  struct { std::vector<uint8_t> b; int cls; int32_t disp; unsigned len; } cases[] = {
      {{0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, VUQ_ICLASS_CALL_NEAR, -5, 5},
      {{0x74, 0x80}, VUQ_ICLASS_JZ, -128, 2},
      {{0x0F, 0x85, 0x10, 0, 0, 0}, VUQ_ICLASS_JNZ, 16, 6},
      {{0xEB, 0x00}, VUQ_ICLASS_JMP, 0, 2},
      {{0x66, 0xE9, 1, 0, 0, 0}, VUQ_ICLASS_JMP, 1, 6},
      {{0xE3, 0x02}, VUQ_ICLASS_JRCXZ, 2, 2},
  };
  for (auto& c : cases) {
    Decoded d = decode(c.b);
    ASSERT_EQ(d.err, VUQ_ERROR_NONE);
    EXPECT_EQ(d.v(V(ICLASS)), c.cls);
    EXPECT_EQ(vuq_operand_values_get_branch_displacement(&d.d.operand_values), c.disp);
    EXPECT_EQ(d.d.decoded_length, c.len);
    EXPECT_EQ(d.v(V(RELBR)), 1);
  }
  // A 0x3E prefix on a conditional jump yields HINT 4, read back as a taken hint.
  Decoded h = decode({0x3E, 0x74, 0x00});
  EXPECT_EQ(h.v(V(HINT)), 4);
  EXPECT_EQ(vuq_operand_values_branch_taken_hint(&h.d.operand_values), 1u);
  // A jump through memory carries no branch displacement. Its target is an 8-byte memory operand
  // at RIP.
  Decoded r = decode({0xFF, 0x25, 0, 0, 0, 0});
  EXPECT_EQ(r.v(V(ICLASS)), VUQ_ICLASS_JMP);
  EXPECT_EQ(r.v(V(BASE0)), VUQ_REG_RIP);
  EXPECT_EQ(r.v(V(MEM_WIDTH)), 8);
  EXPECT_EQ(vuq_operand_values_has_branch_displacement(&r.d.operand_values), 0u);
  EXPECT_EQ(decode({0xC3}).v(V(ICLASS)), VUQ_ICLASS_RET_NEAR);
}

TEST(Decode, ErrorTable) {
  // Running out of bytes is reported both in the return value and in the ERROR operand.
  Decoded e = decode({});
  EXPECT_EQ(e.err, VUQ_ERROR_BUFFER_TOO_SHORT);
  EXPECT_EQ(e.v(V(ERROR)), VUQ_ERROR_BUFFER_TOO_SHORT);
  EXPECT_EQ(decode({0xB8, 1, 2, 3}).err, VUQ_ERROR_BUFFER_TOO_SHORT);

  // 22 bytes with the whole instruction present fail with GENERAL_ERROR. That is longer than the
  // 15 bytes the p14 case shows decoding.
  std::vector<uint8_t> longer = {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                 0x66, 0x48, 0xB8, 1,    2,    3,    4,    5,    6,    7,    8};
  Decoded l = decode(longer);
  EXPECT_EQ(l.err, VUQ_ERROR_GENERAL_ERROR);
  EXPECT_EQ(l.v(V(ERROR)), VUQ_ERROR_GENERAL_ERROR);

  std::vector<uint8_t> p15(15, 0x66);
  p15.push_back(0x90);
  // 16 bytes made of 15 prefixes and 0x90 report BUFFER_TOO_SHORT rather than GENERAL_ERROR.
  EXPECT_EQ(decode(p15).err, VUQ_ERROR_BUFFER_TOO_SHORT);
  std::vector<uint8_t> p14(14, 0x66);
  p14.push_back(0x90);
  Decoded n = decode(p14);
  EXPECT_EQ(n.err, VUQ_ERROR_NONE);
  EXPECT_EQ(n.v(V(ICLASS)), VUQ_ICLASS_NOP);
  EXPECT_EQ(n.d.decoded_length, 15);

  // Here the failure is only in the return value, and ERROR stays 0.
  Decoded g = decode({0x82, 0xC1, 0x01});
  EXPECT_EQ(g.err, VUQ_ERROR_GENERAL_ERROR);
  EXPECT_EQ(g.v(V(ERROR)), 0);

  // A row is matched (NOP, non-null inst_row) and then rejected. The error is stored in ERROR but
  // decoded_length stays 0.
  Decoded lk = decode({0xF0, 0x90});
  EXPECT_EQ(lk.err, VUQ_ERROR_BAD_LOCK_PREFIX);
  EXPECT_EQ(lk.v(V(ERROR)), VUQ_ERROR_BAD_LOCK_PREFIX);
  EXPECT_EQ(lk.v(V(ICLASS)), VUQ_ICLASS_NOP);
  ASSERT_NE(lk.d.inst_row, nullptr);
  EXPECT_EQ(lk.d.decoded_length, 0);

  Decoded sr = decode({0x8E, 0xF0});  // segment register 6
  EXPECT_EQ(sr.err, VUQ_ERROR_BAD_REGISTER);
  EXPECT_EQ(decode({0x0F, 0x20, 0xC8}).err, VUQ_ERROR_BAD_REGISTER);  // CR1
}

TEST(Decode, PrefixCases) {
  // F3 on 0x90 selects PAUSE and sets P4, REP and REFINING.
  Decoded p = decode({0xF3, 0x90});
  ASSERT_EQ(p.err, VUQ_ERROR_NONE);
  EXPECT_EQ(p.v(V(ICLASS)), VUQ_ICLASS_PAUSE);
  EXPECT_EQ(p.v(V(P4)), 1);
  EXPECT_EQ(p.v(V(REP)), 3);
  EXPECT_EQ(p.v(V(REFINING)), 3);

  // The result for conflicting F3/F2 prefixes depends on the chip. With F3 F2 A4, chip 0 keeps REP
  // 2 and chip 1 keeps REP 3.
  Decoded m0 = decode({0xF3, 0xF2, 0xA4}, 2, 0);
  EXPECT_EQ(m0.v(V(ICLASS)), VUQ_ICLASS_MOVSB);
  EXPECT_EQ(m0.v(V(REP)), 2);
  Decoded m1 = decode({0xF3, 0xF2, 0xA4}, 2, 1);
  EXPECT_EQ(m1.err, VUQ_ERROR_NONE);
  EXPECT_EQ(m1.v(V(REP)), 3);

  // The reverse order, F2 F3 A5, yields REP 3 on chip 0 but is refused on chip 1, with REP 2 and
  // length 0.
  Decoded s0 = decode({0xF2, 0xF3, 0xA5}, 2, 0);
  ASSERT_EQ(s0.err, VUQ_ERROR_NONE);
  EXPECT_EQ(s0.v(V(ICLASS)), VUQ_ICLASS_MOVSD);
  EXPECT_EQ(s0.v(V(REP)), 3);
  EXPECT_EQ(s0.v(V(REFINING)), 0);
  Decoded s1 = decode({0xF2, 0xF3, 0xA5}, 2, 1);
  EXPECT_EQ(s1.err, VUQ_ERROR_INVALID_FOR_CHIP);
  EXPECT_EQ(s1.v(V(REP)), 2);
  EXPECT_EQ(s1.d.decoded_length, 0);

  // A REX byte followed by 0x66 is dropped, while one placed after 0x66 is kept. Of two REX bytes
  // only the last (0x41) counts, so REXB turns 0x90 into XCHG of R8D and EAX.
  EXPECT_EQ(decode({0x40, 0x66, 0x90}).v(V(REX)), 0);
  EXPECT_EQ(decode({0x66, 0x40, 0x90}).v(V(REX)), 1);
  Decoded x = decode({0x40, 0x41, 0x90});
  ASSERT_EQ(x.err, VUQ_ERROR_NONE);
  EXPECT_EQ(x.v(V(REXB)), 1);
  EXPECT_EQ(x.v(V(ICLASS)), VUQ_ICLASS_XCHG);
  EXPECT_EQ(x.v(V(REG0)), VUQ_REG_R8D);
  EXPECT_EQ(x.v(V(REG1)), VUQ_REG_EAX);

  // In mode 1, 0x26 leaves SEG_OVD at 0, while 0x64 records 4 and yields FS.
  EXPECT_EQ(decode({0x26, 0x8B, 0x00}).v(V(SEG_OVD)), 0);
  EXPECT_EQ(decode({0x64, 0x8B, 0x00}).v(V(SEG_OVD)), 4);
  EXPECT_EQ(decode({0x64, 0x8B, 0x00}).v(V(SEG0)), VUQ_REG_FS);

  // 48 66 loses the REX, giving CX, while 66 48 keeps REX.W, giving RCX. A push is 64-bit by
  // default and 16-bit with 0x66.
  Decoded a16 = decode({0x48, 0x66, 0x01, 0xD1});
  EXPECT_EQ(a16.v(V(REG0)), VUQ_REG_CX);
  Decoded a64 = decode({0x66, 0x48, 0x01, 0xD1});
  EXPECT_EQ(a64.v(V(REG0)), VUQ_REG_RCX);
  Decoded push = decode({0x66, 0x50});
  EXPECT_EQ(push.v(V(REG0)), VUQ_REG_AX);
  EXPECT_EQ(decode({0x50}).v(V(REG0)), VUQ_REG_RAX);
  EXPECT_EQ(decode({0x41, 0x57}).v(V(REG0)), VUQ_REG_R15);
}

TEST(Decode, VexPrefixFields) {
  // The VEX prefix is taken apart before the opcode; the SIMD opcodes themselves are
  // not in these tables, so the decode ends without a match but keeps the fields.
  Decoded v = decode({0xC4, 0xE1, 0x7C, 0x58, 0xC2});
  // 0xE1 = 111 00001: the inverted R, X and B bits clear REXR, REXX and REXB, and map is 1. 0x7C =
  // 0 1111 1 00 gives W 0, VEXDEST3 1, VEXDEST210 7, VL 1 and VEX_PREFIX 0.
  EXPECT_EQ(v.v(V(VEXVALID)), 1);
  EXPECT_EQ(v.v(V(REXX)), 0);
  EXPECT_EQ(v.v(V(REXB)), 0);
  EXPECT_EQ(v.v(V(MAP)), 1);
  EXPECT_EQ(v.v(V(REXW)), 0);
  EXPECT_EQ(v.v(V(VEXDEST3)), 1);
  EXPECT_EQ(v.v(V(VEXDEST210)), 7);
  EXPECT_EQ(v.v(V(VL)), 1);
  EXPECT_EQ(v.v(V(VEX_PREFIX)), 0);

  // With 0xE0 the map field is 0, which the walk rejects and records in ERROR.
  Decoded bad = decode({0xC4, 0xE0, 0x7C, 0x58, 0xC2});
  EXPECT_EQ(bad.err, VUQ_ERROR_GENERAL_ERROR);
  EXPECT_EQ(bad.v(V(ERROR)), VUQ_ERROR_GENERAL_ERROR);

  // 0xE8 = 1 1101 0 00 clears REXR and sets VEXDEST3 1 and VEXDEST210 5. The two-byte form implies
  // map 1.
  Decoded c5 = decode({0xC5, 0xE8, 0x59, 0xCB});
  EXPECT_EQ(c5.v(V(VEXDEST3)), 1);
  EXPECT_EQ(c5.v(V(VEXDEST210)), 5);
  EXPECT_EQ(c5.v(V(MAP)), 1);
  EXPECT_EQ(c5.v(V(REXR)), 0);

  // A 0x66 before C5 makes the VEX prefix invalid: VEXVALID stays 0 and the decode fails.
  Decoded o = decode({0x66, 0xC5, 0xE8, 0x59, 0xCB});
  EXPECT_EQ(o.err, VUQ_ERROR_GENERAL_ERROR);
  EXPECT_EQ(o.v(V(VEXVALID)), 0);

  // Outside 64-bit mode C5 with a memory ModRM is LDS.
  Decoded lds = decode({0xC5, 0x06, 0x34, 0x12}, 3);
  ASSERT_EQ(lds.err, VUQ_ERROR_NONE);
  EXPECT_EQ(lds.v(V(ICLASS)), VUQ_ICLASS_LDS);
}

TEST(Decode, ModesAndClasses) {
  // Each case gives the bytes, machine mode, expected class and length. The same bytes change
  // meaning with mode: 98, 0F 05 and 63 C8 each decode differently in modes 1, 2 and 3. A1 in mode
  // 1 takes an 8-byte address, making the length 9.
  struct { std::vector<uint8_t> b; unsigned mode; int cls; unsigned len; } cases[] = {
      {{0x40}, 2, VUQ_ICLASS_INC, 1},
      {{0x98}, 3, VUQ_ICLASS_CBW, 1},
      {{0x98}, 2, VUQ_ICLASS_CWDE, 1},
      {{0x48, 0x98}, 1, VUQ_ICLASS_CDQE, 2},
      {{0x9C}, 1, VUQ_ICLASS_PUSHFQ, 1},
      {{0x9C}, 2, VUQ_ICLASS_PUSHFD, 1},
      {{0x66, 0x9C}, 1, VUQ_ICLASS_PUSHF, 2},
      {{0x48, 0xA5}, 1, VUQ_ICLASS_MOVSQ, 2},
      {{0x0F, 0x05}, 1, VUQ_ICLASS_SYSCALL, 2},
      {{0x0F, 0x05}, 2, VUQ_ICLASS_SYSCALL_AMD, 2},
      {{0xCD, 0x2E}, 1, VUQ_ICLASS_INT, 2},
      {{0xD9, 0xEE}, 1, VUQ_ICLASS_FLDZ, 2},
      {{0xDD, 0x45, 0xF8}, 2, VUQ_ICLASS_FLD, 3},
      {{0x0F, 0x01, 0xD0}, 1, VUQ_ICLASS_XGETBV, 3},
      {{0x0F, 0xAE, 0x20}, 1, VUQ_ICLASS_XSAVE, 3},
      {{0x0F, 0x01, 0xC1}, 1, VUQ_ICLASS_VMCALL, 3},
      {{0x48, 0x0F, 0xC7, 0x08}, 1, VUQ_ICLASS_CMPXCHG16B, 4},
      {{0x63, 0xC8}, 1, VUQ_ICLASS_MOVSXD, 2},
      {{0x63, 0xC8}, 2, VUQ_ICLASS_ARPL, 2},
      {{0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 1, VUQ_ICLASS_MOV, 9},
      {{0xC8, 0x10, 0x00, 0x01}, 1, VUQ_ICLASS_ENTER, 4},
  };
  for (auto& c : cases) {
    Decoded d = decode(c.b, c.mode);
    ASSERT_EQ(d.err, VUQ_ERROR_NONE) << vuq_iclass_to_string(c.cls);
    EXPECT_EQ(d.v(V(ICLASS)), c.cls) << vuq_iclass_to_string(d.v(V(ICLASS)));
    EXPECT_EQ(d.d.decoded_length, c.len) << vuq_iclass_to_string(c.cls);
  }
  EXPECT_EQ(decode({0x27}, 1).err, VUQ_ERROR_GENERAL_ERROR);  // DAA does not exist in 64-bit mode
}

TEST(Decode, GeneratedSubgraphFunctionsMatchTheGraphWalk) {
  // The walk runs some subgraphs as generated functions; walking their nodes instead
  // must leave every record byte for byte the same, for valid and invalid inputs alike.
  vuq_tables_init();
  // The generated pointers are saved so each iteration can restore them, and the rest of the suite
  // keeps the generated path.
  std::vector<CompiledSubgraph> saved(vuq_decode_graph_count);
  for (unsigned i = 0; i < vuq_decode_graph_count; i++) saved[i] = vuq_decode_graph_compiled[i];
  // A fixed-seed linear congruential generator makes any reported difference reproducible.
  uint32_t seed = 12345;
  auto next = [&seed]() { return seed = seed * 1103515245u + 12345u; };
  // Bytes are biased toward prefixes, escape bytes and common ModRM and SIB values, so many inputs
  // reach deep paths.
  static const uint8_t likely[] = {0x0F, 0x48, 0x4C, 0x66, 0x67, 0xF2, 0xF3, 0xF0, 0x8B, 0x89, 0xFF, 0xE8, 0xC4, 0xC5,
                                   0x24, 0x05, 0x44, 0x84, 0x64, 0x2E, 0xD9, 0xDD, 0x01, 0x00};
  unsigned differences = 0, decoded = 0;
  // The loop stops after five differences to keep the failure output short.
  for (int i = 0; i < 30000 && differences < 5; i++) {
    uint8_t bytes[16];
    // Each byte uses one draw to choose between a biased byte and a uniform one, then another draw
    // for the byte itself.
    for (uint8_t& b : bytes) b = (next() >> 24) & 1 ? likely[(next() >> 16) % sizeof likely] : (uint8_t)(next() >> 16);
    unsigned mode = 1 + (next() >> 16) % 3;
    // Lengths run from 0 to 16, so short buffers and every error path are exercised too.
    uint32_t len = (next() >> 16) % 17;
    VUQ_DECODED_INST_T a, b;
    VUQ_STATE_T st = {mode, mode == 1 ? 8u : mode == 2 ? 4u : 2u};
    vuq_decoded_inst_init(&a, &st);
    vuq_decoded_inst_init(&b, &st);
    // Init leaves noperand_order, operand_order and pad as they were, so they are zeroed in both
    // records; otherwise memcmp would compare stack garbage.
    a.noperand_order = b.noperand_order = 0;
    memset(a.operand_order, 0, 4);
    memset(b.operand_order, 0, 4);
    memset(a.pad, 0, 4);
    memset(b.pad, 0, 4);
    VUQ_ERROR_ENUM_T ea = vuq_decode(&a, bytes, len);
    // With every entry null, the second decode interprets nodes only.
    for (unsigned k = 0; k < vuq_decode_graph_count; k++) vuq_decode_graph_compiled[k] = nullptr;
    VUQ_ERROR_ENUM_T eb = vuq_decode(&b, bytes, len);
    for (unsigned k = 0; k < vuq_decode_graph_count; k++) vuq_decode_graph_compiled[k] = saved[k];
    decoded += ea == VUQ_ERROR_NONE;
    // The whole record is compared byte for byte, including pointers such as inst_row.
    if (ea != eb || memcmp(&a, &b, sizeof a) != 0) {
      differences++;
      ADD_FAILURE() << "mode " << mode << " length " << len << ": " << vuq_error_to_string(ea) << " vs "
                    << vuq_error_to_string(eb);
    }
  }
  // Requiring more than 10000 successful decodes makes sure the comparison covers valid paths and
  // not only errors.
  EXPECT_GT(decoded, 10000u);
}

}  // namespace
