// The encode half of the instruction layer: re-encoding an INS from its decoded record
// and register lists, the logged encode and the re-encode test. The knobs are given
// before the start-up, as a command line gives them, so this program has its own main.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ins_vuq_za32.h"
#include "ins_za32.h"
#include "inslayer_test_support.h"
#include "knob.h"
#include "stat.h"

namespace LEVEL_CORE {

extern LEVEL_BASE::STAT_COUNTER StatEncodedInstsByVuq;

namespace {

class Encode : public ::testing::Test {
  protected:
    void SetUp() override {
        INSLAYER_TEST::PrepareInstructionStorage();
        INS_InitDecoder();
    }
    INSLAYER_TEST::CODE_BUFFER _code;
};

// Index of the entry of a register list that holds `role`, or -1.
int EntryOf(const uint8_t* roles, uint32_t n, VUQ_OPERAND_ENUM_T role) {
    for (uint32_t i = 0; i < n; i++)
        if (roles[i] == role) return static_cast<int>(i);
    return -1;
}

}  // namespace

// The record is shared with the VM: encoding works on a copy of it.
TEST_F(Encode, EncodeInsLeavesTheSharedRecordAlone) {
    const INSLAYER_TEST::DECODED d = _code.Decode({0x66, 0x48, 0x50});  // push rax, with a 66 that REX.W overrides
    ASSERT_EQ(d.ok, 1);
    VUQ_DECODED_INST_T before;
    std::memcpy(&before, &INS_Decoded(d.ins)->decoded, sizeof before);
    uint8_t out[MAX_INSTRUCTION_SIZE];
    EXPECT_EQ(VUQ_EncodeIns(d.ins, out), 1u);
    EXPECT_EQ(out[0], 0x50);
    EXPECT_EQ(std::memcmp(&before, &INS_Decoded(d.ins)->decoded, sizeof before), 0);
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "50");
    EXPECT_EQ(std::memcmp(&before, &INS_Decoded(d.ins)->decoded, sizeof before), 0);
}

// A register changed through the lists reaches the encoding.
TEST_F(Encode, RegisterListsReachTheEncoding) {
    const INSLAYER_TEST::DECODED d = _code.Decode({0x48, 0x01, 0xd1});  // add rcx, rdx
    ASSERT_EQ(d.ok, 1);
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "4801d1");
    INS_STRIPE_DECODED* s = INS_Decoded(d.ins);
    const int r = EntryOf(s->roles_read, s->nregs_read, VUQ_OPERAND_REG1);
    ASSERT_GE(r, 0);
    s->regs_read[r] = REG_R9;
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "4c01c9");  // add rcx, r9
    EXPECT_EQ(s->decoded.operand_values.value[VUQ_OPERAND_REG1], VUQ_REG_RDX);
}

// The flag registers of the lists are given to the decoder as RFLAGS.
TEST_F(Encode, FlagRegistersBecomeRflags) {
    const INSLAYER_TEST::DECODED d = _code.Decode({0x48, 0x11, 0xd1});  // adc rcx, rdx
    ASSERT_EQ(d.ok, 1);
    INS_STRIPE_DECODED* s = INS_Decoded(d.ins);
    int r = -1;
    for (uint32_t i = 0; i < s->nregs_read; i++)
        if (s->regs_read[i] == REG_GFLAGS) r = static_cast<int>(i);
    ASSERT_GE(r, 0);
    s->regs_read[r] = REG_DF_FLAG;
    VUQ_DECODED_INST_T copy = s->decoded;
    copy.operand_values.value[s->roles_read[r]] = 0;
    VUQ_OperandsFromRegRolePos(d.ins, &copy);
    EXPECT_EQ(copy.operand_values.value[s->roles_read[r]], VUQ_REG_RFLAGS);
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "4811d1");
}

// An instruction the encoder refuses gives length 0 and an empty text, never a crash.
TEST_F(Encode, RefusedEncodingGivesNothing) {
    const INSLAYER_TEST::DECODED d = _code.Decode({0x48, 0x01, 0xd1});  // add rcx, rdx
    ASSERT_EQ(d.ok, 1);
    INS_STRIPE_DECODED* s = INS_Decoded(d.ins);
    const int r = EntryOf(s->roles_read, s->nregs_read, VUQ_OPERAND_REG1);
    ASSERT_GE(r, 0);
    s->regs_read[r] = REG_AL;  // no ADD form takes a 64-bit and an 8-bit register
    uint8_t out[MAX_INSTRUCTION_SIZE];
    const int64_t before = StatEncodedInstsByVuq._value;
    EXPECT_EQ(VUQ_EncodeIns(d.ins, out), 0u);
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "");
    EXPECT_EQ(StatEncodedInstsByVuq._value, before + 2);
}

// A fresh decode that cannot be encoded again is reported on the assertion path with the
// instruction's listing line and its own bytes.
TEST_F(Encode, ReencodeTestReportsAFailure) {
    EXPECT_DEATH(
        {
            INSLAYER_TEST::RouteChecksToStderr();
            _code.Decode({0x67, 0x8b, 0x05, 0x10, 0x00, 0x00, 0x00});  // mov eax, [eip+16]: not encoded
        },
        "Could not reencode ins .* original bytes: \\[67 8b 05 10 00 00 00 \\]");
}

// With vuqreencodetest set, every fresh decode is encoded again (on a copy): a call
// through an indirect branch, a string move and an SSE form all pass, and the record is
// the decoder's.
TEST_F(Encode, ReencodeTestRunsOnEveryDecode) {
    const int64_t before = StatEncodedInstsByVuq._value;
    for (const std::vector<uint8_t>& b : std::vector<std::vector<uint8_t> >{
             {0xff, 0x15, 0x10, 0x00, 0x00, 0x00}, {0xf3, 0x48, 0xa5}, {0xf3, 0x0f, 0x10, 0xc1}, {0x66, 0x48, 0x50}}) {
        const INSLAYER_TEST::DECODED d = _code.Decode(b);
        ASSERT_EQ(d.ok, 1);
        VUQ_DECODED_INST_T fresh;
        VUQ_STATE_T state = {1, 8};
        vuq_decoded_inst_init(&fresh, &state);
        ASSERT_EQ(vuq_decode(&fresh, b.data(), static_cast<uint32_t>(b.size())), VUQ_ERROR_NONE);
        EXPECT_EQ(std::memcmp(fresh.operand_values.value, INS_Decoded(d.ins)->decoded.operand_values.value,
                              sizeof fresh.operand_values),
                  0);
    }
    EXPECT_EQ(StatEncodedInstsByVuq._value, before + 4);
}

}  // namespace LEVEL_CORE

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    LEVEL_BASE::KNOB_BASE::FindKnob("vuqreencodetest")->AddValue("1");
    return RUN_ALL_TESTS();
}
