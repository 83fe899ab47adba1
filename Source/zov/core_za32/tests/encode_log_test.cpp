// The encode trace in the framework's log (knob log_vuq_encode), and the trace of a failed
// encode, which is written whatever the switch. This program sets the knobs before the
// start-up, as a command line would, so it has its own main.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "ins_vuq_za32.h"
#include "ins_za32.h"
#include "inslayer_test_support.h"
#include "knob.h"
#include "message.h"
#include "os_services.h"

namespace LEVEL_CORE {

namespace {

std::string LogName() { return "inslayer_enclog_" + std::to_string(LEVEL_BASE::GetPid()) + ".log"; }

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(EncodeLog, TracesOfSuccessfulAndFailedEncodes) {
    INSLAYER_TEST::PrepareInstructionStorage();
    INS_InitDecoder();
    INSLAYER_TEST::CODE_BUFFER code;
    const INSLAYER_TEST::DECODED d = code.Decode({0x48, 0x01, 0xd1});
    ASSERT_EQ(d.ok, 1);
    const uint64_t first = VUQ_EncodeTraceNumber();
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "4801d1");
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "4801d1");
    EXPECT_EQ(VUQ_EncodeTraceNumber(), first + 2);

    // A request no rule accepts: ADD with a 64-bit and an 8-bit register.
    INS_STRIPE_DECODED* s = INS_Decoded(d.ins);
    for (uint32_t i = 0; i < s->nregs_read; i++)
        if (s->roles_read[i] == VUQ_OPERAND_REG1) s->regs_read[i] = REG_AL;
    EXPECT_EQ(INS_StringEncodedBytes(d.ins), "");
    EXPECT_EQ(VUQ_EncodeTraceNumber(), first + 2);

    const std::string log = ReadFile(LogName());
    EXPECT_NE(log.find("ENC REQ: @"), std::string::npos) << log;
    EXPECT_NE(log.find("ADD EASZ:3, EOSZ:3, "), std::string::npos) << log;
    EXPECT_NE(log.find("\nOPERAND ORDER: REG0 REG1 \n / ilen= 15\n"), std::string::npos) << log;
    EXPECT_NE(log.find("ENC RES " + std::to_string(first) + ": error=NONE length: 3 bytes: 48 01 d1 \n\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ENC RES " + std::to_string(first + 1) + ": "), std::string::npos) << log;
    EXPECT_NE(log.find("ENCODE ERROR"), std::string::npos) << log;
    EXPECT_NE(log.find("ENC RES: error=GENERAL_ERROR length: 0 bytes: \n"), std::string::npos) << log;
}

}  // namespace LEVEL_CORE

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    LEVEL_BASE::MESSAGE_TYPE::RegisterLogFile(LEVEL_CORE::LogName(), false);
    LEVEL_BASE::KNOB_BASE::FindKnob("log_vuq_encode")->AddValue("1");
    const int rc = RUN_ALL_TESTS();
    std::remove(LEVEL_CORE::LogName().c_str());
    return rc;
}
