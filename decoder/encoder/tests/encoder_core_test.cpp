// The encoder's entry and pipeline: buffer lengths, argument checks, the request print,
// the bit emitter and what a failed rule attempt leaves in the request.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "roundtrip.h"

// The number of classes of the rule files (generated with the class table).
extern const unsigned vuq_encode_rule_class_count;

namespace {

using roundtrip::unhex;

// Builds an encode request from real bytes. It initialises the tables, decodes `hex` in the given
// mode and turns the decoded instruction into a request in place. A decode failure is only an
// EXPECT, so the test goes on with whatever `d` then holds. The struct is returned by value, so
// callers can copy it and compare the copies later.
VUQ_DECODED_INST_T request(int mode, const char* hex) {
  vuq_tables_init();
  std::vector<uint8_t> b = unhex(hex);
  VUQ_STATE_T st = roundtrip::state_of(mode);
  VUQ_DECODED_INST_T d;
  vuq_decoded_inst_init(&d, &st);
  EXPECT_EQ(vuq_decode(&d, b.data(), (uint32_t)b.size()), VUQ_ERROR_NONE) << hex;
  vuq_encode_request_init_from_decode(&d);
  return d;
}

// A buffer of exactly the encoded length succeeds; one byte shorter fails with
// BUFFER_TOO_SHORT, leaves out_length alone and writes nothing past its end.
TEST(EncoderCore, BufferOfExactLengthAndOneShorter) {
  // The inputs run from 3 bytes up to 15 bytes. The 15-byte one is the longest, so `out[n]` always
  // falls inside the 32-byte buffer.
  const char* inputs[] = {"48 01 D1", "F0 01 4D 00", "66 64 42 C7 44 A3 10 34 12",
                          "67 F0 64 48 81 84 D8 11 22 33 44 55 66 77 88", "C4 E2 71 00 C2",
                          "48 B8 88 77 66 55 44 33 22 11", "0F 0F C1 1C", "F3 48 A5", "81 C1 05 00 00 00"};
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    std::vector<uint8_t> want = unhex(in);
    const uint32_t n = (uint32_t)want.size();
    VUQ_DECODED_INST_T d = request(64, in);
    // The copy is taken before the first encode. The successful call changes `d` (its `inst_bytes`
    // then points at `out`), so the short-buffer attempt needs its own untouched request.
    VUQ_DECODED_INST_T copy = d;
    uint8_t out[32];
    // 0xA5 marks every byte the encoder has not written.
    memset(out, 0xA5, sizeof out);
    uint32_t len = 0;
    ASSERT_EQ(vuq_encode(&d, out, n, &len), VUQ_ERROR_NONE);
    EXPECT_EQ(len, n);
    EXPECT_EQ(memcmp(out, want.data(), n), 0);
    // The byte just past the encoded length must still hold the marker, which proves nothing is
    // written beyond `n`.
    EXPECT_EQ(out[n], 0xA5);
    // After success the request points at the caller's buffer, and `scratch` is back to null.
    EXPECT_EQ(d.inst_bytes, out);
    EXPECT_EQ(d.scratch, nullptr);

    memset(out, 0xA5, sizeof out);
    // 77 is a sentinel: a failed encode must leave `out_length` as it was.
    len = 77;
    EXPECT_EQ(vuq_encode(&copy, out, n - 1, &len), VUQ_ERROR_BUFFER_TOO_SHORT);
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(copy.operand_values.value[VUQ_OPERAND_ERROR], VUQ_ERROR_BUFFER_TOO_SHORT);
    // Only bytes from the buffer's own end onward are checked, because the first `n - 1` bytes may
    // hold partial output. With `n = 3` the buffer length is 2, and `out[2]` through `out[31]`
    // must still be 0xA5.
    for (unsigned i = n - 1; i < sizeof out; i++) EXPECT_EQ(out[i], 0xA5) << i;
    EXPECT_EQ(copy.scratch, nullptr);
  }
}

// Four refusals are checked: a zero length, a null buffer, iclass 0 and `VUQ_ICLASS_LAST`.
// `before` gets the same iclass edits as `d`, so the final `memcmp` catches only changes made by
// `vuq_encode` itself.
TEST(EncoderCore, RefusedArgumentsLeaveTheRequestAlone) {
  VUQ_DECODED_INST_T d = request(64, "48 01 D1");
  VUQ_DECODED_INST_T before = d;
  uint8_t out[16];
  uint32_t len = 5;
  EXPECT_EQ(vuq_encode(&d, out, 0, &len), VUQ_ERROR_GENERAL_ERROR);
  EXPECT_EQ(vuq_encode(&d, nullptr, 15, &len), VUQ_ERROR_GENERAL_ERROR);
  d.operand_values.value[VUQ_OPERAND_ICLASS] = 0;
  before.operand_values.value[VUQ_OPERAND_ICLASS] = 0;
  EXPECT_EQ(vuq_encode(&d, out, 15, &len), VUQ_ERROR_GENERAL_ERROR);
  d.operand_values.value[VUQ_OPERAND_ICLASS] = VUQ_ICLASS_LAST;
  before.operand_values.value[VUQ_OPERAND_ICLASS] = VUQ_ICLASS_LAST;
  EXPECT_EQ(vuq_encode(&d, out, 15, &len), VUQ_ERROR_GENERAL_ERROR);
  EXPECT_EQ(memcmp(&d, &before, sizeof d), 0);
  // None of the refused calls touched the output length.
  EXPECT_EQ(len, 5u);
}

// An error already stored in the request is returned unchanged, and not even the first output byte
// is written.
TEST(EncoderCore, ErrorAlreadySetWritesNothing) {
  VUQ_DECODED_INST_T d = request(64, "01 D1");
  d.operand_values.value[VUQ_OPERAND_ERROR] = VUQ_ERROR_BAD_REGISTER;
  uint8_t out[16];
  memset(out, 0xA5, sizeof out);
  uint32_t len = 5;
  EXPECT_EQ(vuq_encode(&d, out, 15, &len), VUQ_ERROR_BAD_REGISTER);
  EXPECT_EQ(out[0], 0xA5);
}

// After the request is built from the decode, the first byte shows up as REFINING 3 with REP 0.
// Encoding twice must give identical bytes, so the first call may not change any field that alters
// the second.
TEST(EncoderCore, EncodingTwiceGivesTheSameBytes) {
  VUQ_DECODED_INST_T d = request(64, "F3 0F 10 C1");
  EXPECT_EQ(d.operand_values.value[VUQ_OPERAND_REP], 0);
  EXPECT_EQ(d.operand_values.value[VUQ_OPERAND_REFINING], 3);
  uint8_t a[16], b[16];
  uint32_t la = 0, lb = 0;
  ASSERT_EQ(vuq_encode(&d, a, 15, &la), VUQ_ERROR_NONE);
  ASSERT_EQ(vuq_encode(&d, b, 15, &lb), VUQ_ERROR_NONE);
  EXPECT_EQ(roundtrip::hex(a, la), "f30f10c1");
  EXPECT_EQ(roundtrip::hex(b, lb), "f30f10c1");
}

TEST(EncoderCore, RequestPrint) {
  VUQ_DECODED_INST_T d = request(64, "48 01 D1");
  char buf[1024];
  // The return value and the exact text are both pinned. The operand order line follows the field
  // list.
  EXPECT_EQ(vuq_encode_request_print(&d, buf, sizeof buf), 890);
  EXPECT_STREQ(buf,
               "ADD EASZ:3, EOSZ:3, MOD:3, MODE:2, OUTREG:RFLAGS, P4, REG:2, REG0:RCX, REG1:RDX, REG2:RFLAGS, RM:1, "
               "SMODE:2\nOPERAND ORDER: REG0 REG1 \n");
  char small[999];
  // A 999-byte buffer is too small, so the function returns a different value and writes a message
  // naming the size it wants.
  EXPECT_EQ(vuq_encode_request_print(&d, small, sizeof small), 930);
  EXPECT_STREQ(small, "Buffer passed to vuq_encode_request_print is to short. Try 1000 bytes");
  char tiny[10];
  // With 10 bytes the message is cut to its first 9 characters plus the terminator.
  vuq_encode_request_print(&d, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "Buffer pa");
}

// Bits are written most significant first; aligned 8/16/32/64-bit writes are little-endian.
TEST(EncoderCore, BitEmitter) {
  // Sets the emitter up by hand, without `vuq_encode`: zeroed working variables, a 4-byte limit,
  // and `inst_bytes` aimed at a buffer filled with 0xFF. Without this, nothing would have set up
  // `scratch` and the output pointer.
  VUQ_DECODED_INST_T d = request(64, "90");
  uint8_t out[8];
  memset(out, 0xFF, sizeof out);
  VUQ_ENCODER_VARS_T vars;
  memset(&vars, 0, sizeof vars);
  vars.buffer_length = 4;
  d.scratch = &vars;
  d.inst_bytes = out;
  vuq_encode_emit_bits(&d, 2, 3);
  vuq_encode_emit_bits(&d, 3, 2);
  vuq_encode_emit_bits(&d, 3, 1);   // C0 | 2 << 3 | 1 = D1
  // This starts on a byte boundary, so the 16 bits go out low byte first: `0x1234` becomes 34 12.
  vuq_encode_emit_bits(&d, 16, 0x1234);
  vuq_encode_emit_bits(&d, 4, 0xA);
  vuq_encode_emit_bits(&d, 1, 1);
  vuq_encode_emit_bits(&d, 3, 5);   // 1010 1 101 = AD
  EXPECT_EQ(roundtrip::hex(out, 4), "d13412ad");
  // 8 + 16 + 8 bits fill the 4-byte limit exactly.
  EXPECT_EQ(vars.bit_position, 32u);
  EXPECT_EQ(d.operand_values.value[VUQ_OPERAND_ERROR], 0);
  // One more bit would pass `buffer_length`. It is refused with `BUFFER_TOO_SHORT`, the position
  // stays at 32, and `out[4]` keeps its 0xFF.
  vuq_encode_emit_bits(&d, 1, 1);
  EXPECT_EQ(d.operand_values.value[VUQ_OPERAND_ERROR], VUQ_ERROR_BUFFER_TOO_SHORT);
  EXPECT_EQ(vars.bit_position, 32u);
  EXPECT_EQ(out[4], 0xFF);
  // Clears the pointer to the stack-local `vars`, which is the state `vuq_encode` leaves on
  // return.
  d.scratch = nullptr;
}

// A rule attempt that fails leaves the request as it was: MOV R9B with a 16-bit immediate
// binds R9B (RM 1, REXB 1) in rules 5 and 13 before the 8-bit immediate binder refuses.
TEST(EncoderCore, FailedRuleAttemptLeavesNoFields) {
  // RM and REXB are zeroed so that any binding left behind by a failed rule would show up as 1.
  VUQ_DECODED_INST_T d = request(64, "41 B1 05");  // MOV R9B, 5
  d.operand_values.value[VUQ_OPERAND_IMM_WIDTH] = 16;
  d.operand_values.value[VUQ_OPERAND_RM] = 0;
  d.operand_values.value[VUQ_OPERAND_REXB] = 0;
  VUQ_DECODED_INST_T before = d;
  uint8_t out[16];
  uint32_t len = 0;
  EXPECT_EQ(vuq_encode(&d, out, 15, &len), VUQ_ERROR_GENERAL_ERROR);
  EXPECT_EQ(d.operand_values.value[VUQ_OPERAND_RM], 0);
  EXPECT_EQ(d.operand_values.value[VUQ_OPERAND_REXB], 0);
  // OUTREG must also match the copy taken before the attempt.
  EXPECT_EQ(d.operand_values.value[VUQ_OPERAND_OUTREG], before.operand_values.value[VUQ_OPERAND_OUTREG]);
  // The refusal of a memory operand is still reported when no rule fits.
  VUQ_DECODED_INST_T m = request(64, "8B 04 08");
  // RSP as an index register gets the encode refused. The check after it shows the request's ERROR
  // field then holds `GENERAL_ERROR` too.
  m.operand_values.value[VUQ_OPERAND_INDEX] = VUQ_REG_RSP;
  EXPECT_EQ(vuq_encode(&m, out, 15, &len), VUQ_ERROR_GENERAL_ERROR);
  EXPECT_EQ(m.operand_values.value[VUQ_OPERAND_ERROR], VUQ_ERROR_GENERAL_ERROR);
}

// For classes 1 to `LAST - 1`, bind and emit must be both set or both null. Slot 0 has no bind
// function. The number of classes with both must equal the count exported by the rule files.
TEST(EncoderCore, EveryClassWithRulesHasBothFunctions) {
  vuq_tables_init();
  unsigned both = 0;
  for (unsigned c = 1; c < VUQ_ICLASS_LAST; c++) {
    bool b = vuq_encode_iclass_table[c].bind != nullptr, e = vuq_encode_iclass_table[c].emit != nullptr;
    EXPECT_EQ(b, e) << vuq_iclass_to_string((int)c);
    both += b && e;
  }
  EXPECT_EQ(vuq_encode_iclass_table[0].bind, nullptr);
  // As many classes as the rule files give: none of them is left out of the table.
  EXPECT_EQ(both, vuq_encode_rule_class_count);
}

}  // namespace

namespace {

// Nonterminal helpers called on their own, with the request's working variables set up.
struct Bench {
  VUQ_DECODED_INST_T d;
  VUQ_ENCODER_VARS_T vars;
  // Decodes a one-byte "90" request and zeroes the working variables. It then points `scratch` at
  // them so the helpers can be called without going through `vuq_encode`. Each test clears
  // `scratch` again before the bench goes out of scope.
  explicit Bench(int mode) {
    d = request(mode, "90");
    memset(&vars, 0, sizeof vars);
    d.scratch = &vars;
  }
  // Returns a reference to one request field, so tests can read it or set it before a binder runs.
  uint16_t& f(int op) { return d.operand_values.value[op]; }
};

TEST(EncoderNonterminals, RegisterBindersAndTests) {
  Bench b(64);
  b.f(VUQ_OPERAND_EOSZ) = 3;
  // EOSZ is 3 here. SPL binds with REG 4 and also sets NEEDREX.
  EXPECT_EQ(vuq_encode_nt_GPR8_R_bind(&b.d, VUQ_REG_SPL), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_REG), 4);
  EXPECT_EQ(b.f(VUQ_OPERAND_NEEDREX), 1);
  b.f(VUQ_OPERAND_REXB) = 1;
  EXPECT_EQ(vuq_encode_nt_GPR8_B_bind(&b.d, VUQ_REG_AL), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_REXB), 1);
  // BH binds with RM 7 and sets NOREX, the opposite flag from the SPL case.
  EXPECT_EQ(vuq_encode_nt_GPR8_B_bind(&b.d, VUQ_REG_BH), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_RM), 7);
  EXPECT_EQ(b.f(VUQ_OPERAND_NOREX), 1);
  b.f(VUQ_OPERAND_RM) = 5;
  b.f(VUQ_OPERAND_REXB) = 1;
  // EAX is refused at EOSZ 3, but OUTREG still records the register asked for. RAX is then
  // accepted.
  EXPECT_EQ(vuq_encode_nt_GPRV_B_bind(&b.d, VUQ_REG_EAX), 0);
  EXPECT_EQ(b.f(VUQ_OPERAND_OUTREG), VUQ_REG_EAX);
  EXPECT_EQ(vuq_encode_nt_GPRV_B_bind(&b.d, VUQ_REG_RAX), 1);
  EXPECT_EQ(vuq_encode_nt_GPRZ_R_bind(&b.d, VUQ_REG_ECX), 1);
  b.f(VUQ_OPERAND_EOSZ) = 1;
  EXPECT_EQ(vuq_encode_nt_GPRY_B_bind(&b.d, VUQ_REG_EAX), 1);
  EXPECT_EQ(vuq_encode_nt_GPRV_B_bind(&b.d, VUQ_REG_R9W), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_RM), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_REXB), 1);
  // The expected 0 and 6 are the bits of 9 (1001) inverted, which gives 0110: the top bit goes to
  // VEXDEST3 and the low three bits to VEXDEST210.
  EXPECT_EQ(vuq_encode_nt_XMM_N_bind(&b.d, VUQ_REG_XMM9), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_VEXDEST3), 0);
  EXPECT_EQ(b.f(VUQ_OPERAND_VEXDEST210), 6);
  EXPECT_EQ(vuq_encode_nt_XMM_SE_bind(&b.d, VUQ_REG_XMM8), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_ESRC), 8);
  // CR1 is refused. CR8 binds as REG 0 with REXR 1.
  EXPECT_EQ(vuq_encode_nt_CR_R_bind(&b.d, VUQ_REG_CR1), 0);
  EXPECT_EQ(vuq_encode_nt_CR_R_bind(&b.d, VUQ_REG_CR8), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_REG), 0);
  EXPECT_EQ(b.f(VUQ_OPERAND_REXR), 1);
  b.f(VUQ_OPERAND_EASZ) = 3;
  // With EASZ 3 only RSP is accepted, not ESP.
  EXPECT_EQ(vuq_encode_nt_ARSP_bind(&b.d, VUQ_REG_ESP), 0);
  EXPECT_EQ(vuq_encode_nt_ARSP_bind(&b.d, VUQ_REG_RSP), 1);
  b.f(VUQ_OPERAND_EOSZ) = 3;
  EXPECT_EQ(vuq_encode_nt_OEAX_bind(&b.d, VUQ_REG_EAX), 1);
  EXPECT_EQ(vuq_encode_nt_ORAX_bind(&b.d, VUQ_REG_EAX), 0);
  b.d.scratch = nullptr;

  Bench c(32);
  // In 32-bit mode XMM8 is refused, and the register is still left in OUTREG.
  EXPECT_EQ(vuq_encode_nt_XMM_SE_bind(&c.d, VUQ_REG_XMM8), 0);
  EXPECT_EQ(c.f(VUQ_OPERAND_OUTREG), VUQ_REG_XMM8);
  c.d.scratch = nullptr;
}

TEST(EncoderNonterminals, SizeAndSegmentBinders) {
  Bench b(32);
  b.f(VUQ_OPERAND_SEG0) = VUQ_REG_DS;
  // In this 32-bit bench, DS leaves SEG_OVD at 0 and SS gives 6. A non-segment register is
  // refused.
  EXPECT_EQ(vuq_encode_nt_OVERRIDE_SEG0_bind(&b.d), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_SEG_OVD), 0);
  b.f(VUQ_OPERAND_SEG0) = VUQ_REG_SS;
  EXPECT_EQ(vuq_encode_nt_OVERRIDE_SEG0_bind(&b.d), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_SEG_OVD), 6);
  b.f(VUQ_OPERAND_SEG0) = VUQ_REG_XMM0;
  EXPECT_EQ(vuq_encode_nt_OVERRIDE_SEG0_bind(&b.d), 0);
  b.f(VUQ_OPERAND_MODE) = 0;
  // At MODE 0 this binder sets DF32 and EOSZ 2. At MODE 3 it refuses, as does DF64, which
  // succeeded at MODE 2.
  EXPECT_EQ(vuq_encode_nt_CR_WIDTH_bind(&b.d), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_DF32), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_EOSZ), 2);
  b.f(VUQ_OPERAND_MODE) = 2;
  EXPECT_EQ(vuq_encode_nt_DF64_bind(&b.d), 1);
  EXPECT_EQ(b.f(VUQ_OPERAND_DF64), 1);
  b.f(VUQ_OPERAND_MODE) = 3;
  EXPECT_EQ(vuq_encode_nt_DF64_bind(&b.d), 0);
  EXPECT_EQ(vuq_encode_nt_CR_WIDTH_bind(&b.d), 0);
  b.f(VUQ_OPERAND_AGEN) = 1;
  b.f(VUQ_OPERAND_SEG0) = VUQ_REG_FS;
  // With AGEN set, an FS segment is refused, and the refusal is also written to the request's
  // ERROR field.
  EXPECT_EQ(vuq_encode_agen_no_segment_bind(&b.d), 0);
  EXPECT_EQ(b.f(VUQ_OPERAND_ERROR), VUQ_ERROR_GENERAL_ERROR);
  b.d.scratch = nullptr;
}

}  // namespace
