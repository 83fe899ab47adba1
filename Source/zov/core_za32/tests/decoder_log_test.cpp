// The decoder start-up with its log settings, and the decode trace. The knobs
// are given before the start-up, as the command line would give them, so this
// program has its own main.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ins_vuq_za32.h"
#include "core_records.h"
#include "ins_za32.h"
#include "inslayer_test_support.h"
#include "knob.h"
#include "message.h"
#include "os_services.h"
#include "util.h"

namespace LEVEL_CORE {

namespace {

// The framework log that main registers; it is named by process id so that concurrent runs of this
// program do not share a file, and main removes it after the tests.
std::string LogName() { return "inslayer_log_" + std::to_string(LEVEL_BASE::GetPid()) + ".log"; }
// Where the test expects the decoder's own log: the vuqlogfile prefix set in main, followed by the
// process id.
std::string DecoderLogName() { return "vuqtest_" + std::to_string(LEVEL_BASE::GetPid()); }

// A file that cannot be opened reads as the empty string.
std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// Restarts one character after each hit, so overlapping hits all count: aa occurs twice in aaa.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

}  // namespace

// Each listed knob must exist with the given type and default text, in the supported family and in
// WRITEONCE mode; orvaneprint is only looked up, and virtual_segments must be in OVERWRITE mode.
TEST(DecoderKnobs, RegisteredWithTheirDefaults) {
    const struct {
        const char* name;
        const char* type;
        const char* def;
    } knobs[] = {
        {"rawinst", "BOOL", "0"},          {"printzovreg", "BOOL", "0"},  {"printbr", "BOOL", "0"},
        {"vuqvalidateencoding", "BOOL", "0"}, {"vuqreencodetest", "BOOL", "0"}, {"vuqreencodecache", "BOOL", "1"},
        {"vuqenc", "BOOL", "0"},           {"vuqlog", "INT32", "0"},     {"vuqlogfile", "string", "vuq.log"},
        {"log_vuq_decode", "BOOL", "0"},   {"log_vuq_encode", "BOOL", "0"},
        {"allow_AVX_support", "BOOL", "1"}, {"nocmov", "BOOL", "0"},
    };
    for (const auto& k : knobs) {
        LEVEL_BASE::KNOB_BASE* knob = LEVEL_BASE::KNOB_BASE::FindKnob(k.name);
        ASSERT_NE(knob, nullptr) << k.name;
        EXPECT_EQ(knob->Family(), "supported") << k.name;
        EXPECT_EQ(knob->Type(), k.type) << k.name;
        EXPECT_EQ(knob->DefaultText(), k.def) << k.name;
        EXPECT_EQ(knob->Mode(), LEVEL_BASE::KNOB_MODE_WRITEONCE) << k.name;
    }
    EXPECT_NE(LEVEL_BASE::KNOB_BASE::FindKnob("orvaneprint"), nullptr);
    EXPECT_EQ(LEVEL_BASE::KNOB_BASE::FindKnob("virtual_segments")->Mode(), LEVEL_BASE::KNOB_MODE_OVERWRITE);
}

TEST(DecoderStartUp, OpensAnEmptyLogFileOnce) {
    // Instruction storage is prepared before the first start-up.
    INSLAYER_TEST::PrepareInstructionStorage();
    INS_InitDecoder();
    ASSERT_TRUE(Exists(DecoderLogName()));
    EXPECT_EQ(ReadFile(DecoderLogName()), "");
    // A second start-up does nothing: the file is not opened (truncated)
    // again and no second progress line is written.
    std::FILE* f = std::fopen(DecoderLogName().c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("marker", f);
    std::fclose(f);
    INS_InitDecoder();
    // Calling VUQ_init directly must follow the same rule as INS_InitDecoder.
    VUQ_init();
    EXPECT_EQ(ReadFile(DecoderLogName()), "marker");
    EXPECT_EQ(Count(ReadFile(LogName()), "decode: initializing VUQ tables...\n"), 1u);
}

TEST(DecoderStartUp, DecodeTrace) {
    INS_InitDecoder();
    const std::vector<uint8_t> bytes = {0x48, 0x89, 0xe5};
    VUQ_DECODED_INST_T record;
    const VUQ_STATE_T state = {1, 8};
    // Each logged decode raises the trace number by one, so two decodes that start at first end at
    // first plus 2.
    const uint64_t first = VUQ_DecodeTraceNumber();
    vuq_decoded_inst_init(&record, &state);
    EXPECT_EQ(VUQ_DecodeLogged(&record, bytes.data(), 3), VUQ_ERROR_NONE);
    // The record is reset so the second decode starts from the same state as the first.
    vuq_decoded_inst_init(&record, &state);
    EXPECT_EQ(VUQ_DecodeLogged(&record, bytes.data(), 3), VUQ_ERROR_NONE);
    EXPECT_EQ(VUQ_DecodeTraceNumber(), first + 2);

    char address[32];
    // The log writes the input address in lower-case hex with no prefix, so the buffer address is
    // formatted the same way here.
    std::snprintf(address, sizeof address, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bytes.data())));
    const std::string log = ReadFile(LogName());
    // Both input lines must match exactly: byte count, address, and each byte followed by a blank.
    // The output line must be followed at once by the VDIS line of the first trace number.
    EXPECT_EQ(Count(log, std::string("DEC IN: 3B @ ") + address + ": 48 89 e5 \n"), 2u) << log;
    EXPECT_NE(log.find("DEC OUT: error=NONE  BYTES=3\nVDIS " + std::to_string(first) + ": "), std::string::npos)
        << log;
    EXPECT_NE(log.find("VDIS " + std::to_string(first + 1) + ": "), std::string::npos) << log;
}

// Depends on rawinst, printzovreg and printbr from main. The raw bytes take the first 19 columns
// for one byte and for six bytes, and 17 columns for seven bytes.
TEST(InstructionText, LongTextPieces) {
    INSLAYER_TEST::CODE_BUFFER code;
    const INSLAYER_TEST::DECODED one = code.Decode({0x90});
    const INSLAYER_TEST::DECODED six = code.Decode({0x0f, 0x85, 0, 1, 0, 0});  // jnz rel32
    const INSLAYER_TEST::DECODED seven = code.Decode({0x48, 0x81, 0xc4, 0x00, 0x01, 0x00, 0x00});  // add rsp, 256
    ASSERT_TRUE(one.ok && six.ok && seven.ok);

    // rawinst: the bytes, then blanks up to 16 columns while they are short.
    const std::string nop = INS_StringLong(one.ins);
    EXPECT_EQ(nop.substr(0, 19), "[90] " + std::string(14, ' '));
    const std::string jnz = INS_StringLong(six.ins);
    EXPECT_EQ(jnz.substr(0, 19), "[0f8500010000]     ");
    const std::string add = INS_StringLong(seven.ins);  // seven bytes: no padding
    EXPECT_EQ(add.substr(0, 17), "[4881c400010000] ");

    // printzovreg: class, written and read registers.
    EXPECT_EQ(add.substr(17, 34), "   ADD [rsp,rflags] = [rsp]       ");
    EXPECT_EQ(nop.substr(19), "   NOP [] = []       " + INS_Disassemble(one.ins, 0));

    // printbr: the branch annotations of the sparse record.
    InsSparseRec(one.ins).branch_ins = 5;
    InsSparseRec(one.ins).branch_w = 2;
    EXPECT_EQ(INS_StringLong(one.ins), nop + " -->ins[5]W2");
    // Cleared again so the listing lines below carry no annotation.
    InsSparseRec(one.ins).branch_ins = 0;
    InsSparseRec(one.ins).branch_w = 0;

    // The listing line: index in six columns, the original address when known.
    auto index = [](INS ins) {
        const std::string n = std::to_string(ins);
        return std::string(n.size() < 6 ? 6 - n.size() : 0, ' ') + n + " ";
    };
    EXPECT_EQ(INS_StringListing(one.ins),
              index(one.ins) + LEVEL_BASE::StringFromAddrint(one.address) + " " + INS_StringLong(one.ins));
    // A new INS has neither the original-address flag nor a placed address, so its listing shows
    // only blanks between the index and the long text.
    const INS fresh = INSLAYER_TEST::NewIns();
    EXPECT_EQ(INS_StringListing(fresh), index(fresh) + std::string(11, ' ') + INS_StringLong(fresh));
}

// attprint 1 with orvaneprint 0 (given in main) selects the AT&T syntax.
TEST(InstructionText, AttSyntaxWhenOrvaneIsOff) {
    INSLAYER_TEST::CODE_BUFFER code;
    const INSLAYER_TEST::DECODED mov = code.Decode({0x48, 0x89, 0xe5});
    char att[100];
    ASSERT_EQ(VuqFormat(VUQ_ZA32_SYNTAX_ATT, &INS_Decoded(mov.ins)->decoded, att, sizeof att, 0), 1);
    // INS_Disassemble must match the formatter's own AT&T output; this holds because the syntax is
    // fixed on its first use, after main has set the knobs.
    EXPECT_EQ(INS_Disassemble(mov.ins, 0), att);
    EXPECT_NE(INS_Disassemble(mov.ins, 0).find("%rsp"), std::string::npos);
}

}  // namespace LEVEL_CORE

// Knobs are given after gtest has taken its flags and before any test runs, so INS_InitDecoder and
// the first INS_Disassemble see them; both log files are removed after the run.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    LEVEL_BASE::MESSAGE_TYPE::RegisterLogFile(LEVEL_CORE::LogName(), false);
    // Enables the log_vuq messages, among them the start-up progress line that the start-up test
    // counts.
    LEVEL_BASE::MESSAGE_TYPE::EnableByName("log_vuq");
    LEVEL_BASE::KNOB_BASE::FindKnob("vuqlog")->AddValue("3");
    LEVEL_BASE::KNOB_BASE::FindKnob("vuqlogfile")->AddValue("vuqtest_");
    LEVEL_BASE::KNOB_BASE::FindKnob("log_vuq_decode")->AddValue("1");
    LEVEL_BASE::KNOB_BASE::FindKnob("rawinst")->AddValue("1");
    LEVEL_BASE::KNOB_BASE::FindKnob("printzovreg")->AddValue("1");
    LEVEL_BASE::KNOB_BASE::FindKnob("printbr")->AddValue("1");
    LEVEL_BASE::KNOB_BASE::FindKnob("orvaneprint")->AddValue("0");
    LEVEL_BASE::KNOB_BASE::FindKnob("attprint")->AddValue("1");
    const int rc = RUN_ALL_TESTS();
    std::remove(LEVEL_CORE::DecoderLogName().c_str());
    std::remove(LEVEL_CORE::LogName().c_str());
    return rc;
}
