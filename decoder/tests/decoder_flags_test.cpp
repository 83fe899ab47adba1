// Decoder flags tables: the flag sets of decoded instructions, the choices made by shift
// counts and repeat prefixes, and the bit sets derived from the entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vuq_flags.h"

namespace {

struct Decoded {
  VUQ_DECODED_INST_T d;
  VUQ_ERROR_ENUM_T err;
};

Decoded decode(const std::vector<uint8_t>& bytes) {
  vuq_tables_init();
  Decoded r;
  VUQ_STATE_T st = {1, 8};
  vuq_decoded_inst_init(&r.d, &st);
  r.err = vuq_decode(&r.d, bytes.data(), (uint32_t)bytes.size());
  return r;
}

// "[must] of-mod sf-mod ..." as the table holds it; "none" without a flag set.
std::string describe(const VUQ_FLAG_SET_T* s) {
  if (!s) return "none";
  static const char* kinds[] = {"[neither]", "[may]", "[must]", "[may must]"};
  std::string out = kinds[s->write_kind & 3];
  for (unsigned i = 0; i < vuq_flag_set_count(s); i++) {
    char buf[32] = "";
    vuq_flag_entry_print(vuq_flag_set_entry(s, i), buf, sizeof buf);
    out += std::string(" ") + buf;
  }
  return out;
}

std::string flags_of(const std::vector<uint8_t>& bytes) {
  Decoded r = decode(bytes);
  EXPECT_EQ(VUQ_ERROR_NONE, r.err);
  return describe(vuq_decoded_inst_get_flag_set(&r.d));
}

TEST(Flags, FlagSetsOfDecodedInstructions) {
  const std::string arith = " of-mod sf-mod zf-mod af-mod pf-mod";
  struct { std::vector<uint8_t> bytes; std::string set; } cases[] = {
      {{0x01, 0xc8}, "[must]" + arith + " cf-mod"},                 // add eax, ecx
      {{0x11, 0xc8}, "[must]" + arith + " cf-tst cf-mod"},          // adc eax, ecx
      {{0xff, 0xc0}, "[must]" + arith},                             // inc eax
      {{0x0f, 0xa3, 0xc8}, "[must] of-u sf-u zf-u af-u pf-u cf-mod"},  // bt eax, ecx
      {{0x74, 0x00}, "[neither] zf-tst"},
      {{0x0f, 0x44, 0xc1}, "[neither] zf-tst"},                     // cmovz
      {{0x0f, 0x94, 0xc0}, "[neither] zf-tst"},                     // setz
      {{0xf9}, "[must] cf-1"},
      {{0xfc}, "[must] df-0"},
      {{0xfa}, "[must] vif-mod iopl-tst if-mod"},
      {{0x9f}, "[must] sf-tst zf-tst af-tst pf-tst cf-tst"},
      {{0x9e}, "[must] sf-ah zf-ah af-ah pf-ah cf-ah"},
      {{0x0f, 0x2f, 0xc1}, "[must] of-0 sf-0 zf-mod af-0 pf-mod cf-mod"},  // comiss
      {{0xdb, 0xf1}, "[must] zf-mod pf-mod cf-mod fc1-mod"},        // fcomi
      {{0xd1, 0xe0}, "[must] of-mod sf-mod zf-mod af-u pf-mod cf-mod"},  // shl eax, 1
      {{0xd3, 0xe0}, "[may] of-u sf-mod zf-mod af-u pf-mod cf-mod"},     // shl eax, cl
      {{0x89, 0xc8}, "none"},                                       // mov eax, ecx
  };
  for (auto& c : cases) EXPECT_EQ(c.set, flags_of(c.bytes)) << std::hex << (int)c.bytes[0];
}

TEST(Flags, ShiftCountAndRepeatPrefixChooseTheSet) {
  EXPECT_EQ("none", flags_of({0xc1, 0xe0, 0x00}));  // shl eax, 0
  EXPECT_EQ("[must] of-mod sf-mod zf-mod af-u pf-mod cf-mod", flags_of({0xc1, 0xe0, 0x01}));
  EXPECT_EQ("[must] of-u sf-mod zf-mod af-u pf-mod cf-mod", flags_of({0xc1, 0xe0, 0x05}));
  // A count of 32 masks to 0 with a 32-bit operand and stays 32 with a 64-bit one.
  EXPECT_EQ("none", flags_of({0xc1, 0xe0, 0x20}));
  EXPECT_EQ("[must] of-u sf-mod zf-mod af-u pf-mod cf-mod", flags_of({0x48, 0xc1, 0xe0, 0x20}));
  EXPECT_EQ("[must] of-mod cf-tst cf-mod", flags_of({0xc1, 0xd0, 0x01}));  // rcl eax, 1 by immediate
  const std::string cmps = " of-mod df-tst sf-mod zf-mod af-mod pf-mod cf-mod";
  EXPECT_EQ("[must]" + cmps, flags_of({0xa6}));
  EXPECT_EQ("[may]" + cmps + " zf-tst", flags_of({0xf3, 0xa6}));
}

TEST(Flags, BitSetsAndEntries) {
  VUQ_FLAG_SET_T s = {};
  vuq_flag_set_add(&s, VUQ_FLAG_of, VUQ_FLAG_ACTION_u);
  vuq_flag_set_add(&s, VUQ_FLAG_cf, VUQ_FLAG_ACTION_tst);
  vuq_flag_set_add(&s, VUQ_FLAG_fc3, VUQ_FLAG_ACTION_mod);
  vuq_flag_set_add(&s, VUQ_FLAG_zf, 0);
  EXPECT_EQ(4u, vuq_flag_set_count(&s));
  EXPECT_EQ(1u << VUQ_FLAG_BIT_CF, s.read_flags);
  EXPECT_EQ((1u << VUQ_FLAG_BIT_OF) | (1u << VUQ_FLAG_BIT_FC3), s.written_flags);
  EXPECT_EQ(1u << VUQ_FLAG_BIT_OF, s.undefined_flags);
  char buf[16] = "";
  vuq_flag_entry_print(vuq_flag_set_entry(&s, 3), buf, sizeof buf);
  EXPECT_STREQ("zf", buf);
  uint32_t bits = 0;
  vuq_flag_bits_add(&bits, VUQ_FLAG_INVALID);
  vuq_flag_bits_add(&bits, VUQ_FLAG_LAST);
  EXPECT_EQ(0u, bits);

  Decoded popf = decode({0x9d});
  const VUQ_FLAG_SET_T* p = vuq_decoded_inst_get_flag_set(&popf.d);
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(p->read_flags & (1u << VUQ_FLAG_BIT_IOPL));
  EXPECT_TRUE(p->written_flags & (1u << VUQ_FLAG_BIT_IOPL));
  EXPECT_TRUE(vuq_decoded_inst_uses_flags(&popf.d));
}

// Every row's flags index names a filled entry of its table.
TEST(Flags, EveryIndexNamesAFilledEntry) {
  vuq_tables_init();
  for (unsigned i = 1; i < vuq_inst_count; i++) {
    const VUQ_INST_T& row = vuq_inst_table[i];
    if (!row.flags_index) continue;
    if (row.complex_flags) {
      ASSERT_LT(row.flags_index, vuq_complex_flags_count_used);
      const VUQ_COMPLEX_FLAGS_T& c = vuq_complex_flags[row.flags_index];
      ASSERT_NE(0u, c.kind);
      for (uint16_t k : {c.count_zero, c.count_one, c.count_more, c.with_rep, c.without_rep})
        if (k) {
          ASSERT_NE(0u, vuq_flag_sets[k].count);
        }
    } else {
      ASSERT_LT(row.flags_index, vuq_flag_set_count_used);
      ASSERT_NE(0u, vuq_flag_sets[row.flags_index].count);
    }
  }
}

}  // namespace
