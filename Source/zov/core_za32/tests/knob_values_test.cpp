// With knob slow_asserts set a decode leaves the encoded record dirty, so its
// stored bytes are not taken for the instruction's encoding.
#include <gtest/gtest.h>

#include "ins_vuq_za32.h"
#include "ins_za32.h"
#include "inslayer_test_support.h"
#include "knob.h"

namespace LEVEL_CORE {

TEST(SlowAsserts, DecodeLeavesTheBytesDirty) {
    INSLAYER_TEST::PrepareInstructionStorage();
    INS_InitDecoder();
    INSLAYER_TEST::CODE_BUFFER code;
    const INSLAYER_TEST::DECODED d = code.Decode({0x48, 0x89, 0xe5});
    ASSERT_EQ(d.ok, TRUE);
    EXPECT_EQ(INS_Encoded(d.ins)->length, 3u);
    EXPECT_EQ(INS_Encoded(d.ins)->dirty, 1);
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "");
}

}  // namespace LEVEL_CORE

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    LEVEL_BASE::KNOB_BASE::FindKnob("slow_asserts")->AddValue("1");
    return RUN_ALL_TESTS();
}
