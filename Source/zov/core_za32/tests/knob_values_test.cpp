// Knobs given before start-up, as a command line gives them: slow_asserts,
// allow_AVX_support and vuqprint.
#include <gtest/gtest.h>

#include "cpu_info_za32.h"

#include "ins_vuq_za32.h"
#include "ins_za32.h"
#include "inslayer_test_support.h"
#include "knob.h"

namespace LEVEL_CORE {

// With slow_asserts set a decode leaves the encoded record dirty; the bytes of the
// texts are encoded afresh from the record.
TEST(SlowAsserts, DecodeLeavesTheBytesDirty) {
    INSLAYER_TEST::PrepareInstructionStorage();
    INS_InitDecoder();
    INSLAYER_TEST::CODE_BUFFER code;
    const INSLAYER_TEST::DECODED d = code.Decode({0x48, 0x89, 0xe5});
    ASSERT_EQ(d.ok, TRUE);
    EXPECT_EQ(INS_Encoded(d.ins)->length, 3u);
    EXPECT_EQ(INS_Encoded(d.ins)->dirty, 1);
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "4889e5");
}

// allow_AVX_support 0 rules AVX out on every machine: an xmm register is then
// a register of its own, not part of a ymm register.
TEST(AllowAvxSupport, ZeroRulesAvxOut) {
    EXPECT_FALSE(LEVEL_BASE::CPU_AvxInUse());
    EXPECT_FALSE(REG_IsPartialReg(REG_XMM0));
    EXPECT_TRUE(REG_IsPartialReg(REG_EAX));
}

// vuqprint 1 gives the brief form whatever the other syntax knobs say.
TEST(VuqPrint, BriefFormWins) {
    INSLAYER_TEST::PrepareInstructionStorage();
    INS_InitDecoder();
    INSLAYER_TEST::CODE_BUFFER code;
    const INSLAYER_TEST::DECODED mov = code.Decode({0x48, 0x89, 0xe5});
    EXPECT_EQ(INS_Disassemble(mov.ins, 0).compare(0, 4, "MOV "), 0) << INS_Disassemble(mov.ins, 0);
}

}  // namespace LEVEL_CORE

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    LEVEL_BASE::KNOB_BASE::FindKnob("slow_asserts")->AddValue("1");
    LEVEL_BASE::KNOB_BASE::FindKnob("allow_AVX_support")->AddValue("0");
    LEVEL_BASE::KNOB_BASE::FindKnob("vuqprint")->AddValue("1");
    LEVEL_BASE::KNOB_BASE::FindKnob("attprint")->AddValue("1");
    return RUN_ALL_TESTS();
}
