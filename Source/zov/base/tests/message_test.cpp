// Message output in-process: console lines, log file, hook, enable/disable.
// The terminating paths run in child processes (base_child_test.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "message.h"
#include "os_services.h"
#include "version.h"

using namespace LEVEL_BASE;

namespace {
// Output printed to stdout during one Message call with the second argument true is captured and
// returned.
std::string Console(MESSAGE_TYPE& t, const std::string& text, MESSAGE_ERROR_CODE code = 0) {
    testing::internal::CaptureStdout();
    t.Message(text, true, code);
    return testing::internal::GetCapturedStdout();
}

int g_hook_calls = 0;
// The hook counts its calls and returns FALSE for every message.
BOOL HookSaysNo(const char* text, int32_t code, int32_t, int32_t, int32_t argc, const uint64_t* args) {
    ++g_hook_calls;
    return FALSE;
}
}  // namespace

TEST(Message, ConsoleLinesCarryThePrefix) {
    // Every line gets "C:", a final line without a newline included, and empty text prints
    // nothing. Phase lines add elapsed milliseconds and megabytes.
    EXPECT_EQ(Console(MessageTypeConsole, "one\ntwo\n"), "C:one\nC:two\n");
    EXPECT_EQ(Console(MessageTypeConsole, "one\ntwo"), "C:one\nC:two");
    EXPECT_EQ(Console(MessageTypeConsole, ""), "");
    EXPECT_EQ(Console(MessageTypeConsoleNoPrefix, "plain\n"), "plain\n");
    EXPECT_EQ(Console(MessageTypeDebug, "off\n"), "");  // disabled at load
    std::string phase = Console(MessageTypePhase, "a\nb\n");
    EXPECT_TRUE(std::regex_match(phase, std::regex(R"(P:\[ *\d+ms, *\d+MB\] a\nP:\[ *\d+ms, *\d+MB\] b\n)"))) << phase;
}

TEST(Message, EnableAndDisableByName) {
    // Three types are named "error". Disabling by that name turns off ErrorContinue but leaves
    // Error and NonFatalError on, and an unknown name gives false.
    EXPECT_TRUE(MESSAGE_TYPE::DisableByName("error"));
    EXPECT_FALSE(MessageTypeErrorContinue.on());
    EXPECT_TRUE(MessageTypeError.on());
    EXPECT_TRUE(MessageTypeNonFatalError.on());
    EXPECT_TRUE(MESSAGE_TYPE::EnableByName("error"));
    EXPECT_TRUE(MessageTypeErrorContinue.on());
    EXPECT_TRUE(MESSAGE_TYPE::EnableByName("error"));  // already enabled: a warning, still true
    EXPECT_FALSE(MESSAGE_TYPE::EnableByName("no_such_type"));
}

TEST(Message, TypesAreListedNewestFirst) {
    std::vector<std::string> names;
    // "assert" must come before "console" in List's order.
    for (MESSAGE_TYPE* t = MESSAGE_TYPE::List(); t != nullptr; t = t->next()) names.push_back(t->name());
    auto assert_pos = std::find(names.begin(), names.end(), "assert");
    auto console_pos = std::find(names.begin(), names.end(), "console");
    ASSERT_NE(assert_pos, names.end());
    EXPECT_LT(assert_pos, console_pos);
    EXPECT_EQ(std::count(names.begin(), names.end(), "error"), 3);
}

TEST(Message, HookAnsweringFalseSuppressesConsole) {
    MESSAGE_TYPE::RegisterMessageHook(HookSaysNo);
    g_hook_calls = 0;
    EXPECT_EQ(Console(MessageTypeConsole, "no code\n"), "C:no code\n");  // code 0: hook not asked
    EXPECT_EQ(g_hook_calls, 0);
    // Only a nonzero code makes the hook be asked, and its FALSE suppresses the console line.
    EXPECT_EQ(Console(MessageTypeConsole, "coded\n", 7), "");
    EXPECT_EQ(g_hook_calls, 1);
    MESSAGE_TYPE::RegisterMessageHook(nullptr);
}

TEST(Message, LogFileOpensOnFirstMessageWithVersionLine) {
    // The process id in the name keeps concurrent runs apart. The message sent before registration
    // does not reach the file, which opens on the next one.
    std::string name = "base_message_test_" + std::to_string(GetPid()) + ".log";
    std::remove(name.c_str());
    MessageTypeLog.Message("before registration\n", true, 0);
    MESSAGE_TYPE::RegisterLogFile(name, false);
    EXPECT_EQ(MESSAGE_TYPE::LogFileName(), name);
    MessageTypeLog.Message("log line\n", true, 0);
    MessageTypeLog.Message("raw\n", false, 0);
    testing::internal::CaptureStdout();
    MessageTypeErrorContinue.Message("both\n", true, 0);
    MessageTypeWarning.Message("", true, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "E: both\n");
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // The file starts with VersionKitLine, and prefixed entries carry one more space than on the
    // console. "raw" has no prefix, and the empty warning goes to the log only, as "W: ".
    EXPECT_EQ(ss.str(), VersionKitLine() + " log line\nraw\nE:  both\nW: ");
    in.close();
    std::remove(name.c_str());
}

TEST(Message, AssertionTextParts) {
    // SourcePath keeps the text from "Source" on, with backslashes and no extension. QualifiedName
    // drops the return type, "static", the parameters and the "[with ...]" part.
    EXPECT_EQ(SourcePath("/work/main/Source/zov/base/message.cpp"), "Source\\zov\\base\\message");
    EXPECT_EQ(SourcePath("C:\\x\\Source\\zov\\core\\bbl.cpp"), "Source\\zov\\core\\bbl");
    EXPECT_EQ(QualifiedName("void LEVEL_BASE::MESSAGE_TYPE::RegisterPanicCallBack(LEVEL_BASE::PANIC_CALLBACK)"),
              "LEVEL_BASE::MESSAGE_TYPE::RegisterPanicCallBack");
    EXPECT_EQ(QualifiedName("static void LEVEL_BASE::KNOB_BASE::CheckAllKnobs()"), "LEVEL_BASE::KNOB_BASE::CheckAllKnobs");
    EXPECT_EQ(QualifiedName("BOOL LEVEL_BASE::COMPLEX_LOCK<T, 1, 0>::LockUnlessRecursive(T) [with T = unsigned int]"),
              "LEVEL_BASE::COMPLEX_LOCK<T, 1, 0>::LockUnlessRecursive");
    EXPECT_EQ(QualifiedName("const std::string& LEVEL_CORE::Name(LEVEL_CORE::IMG)"), "LEVEL_CORE::Name");
}

TEST(Version, Records) {
    // TrivoVersionC gives the same text on each call. The build records are seven lines: the
    // release first and this record third.
    std::string record = TrivoVersionC();
    EXPECT_EQ(TrivoVersionC(), TrivoVersionC());
    EXPECT_EQ(record.rfind("@TRIVO-VERSION: $Id: ", 0), 0u);
    EXPECT_EQ(VersionKitLine(), "Zov " + VersionRelease() + " kit " + VersionShort() + "\n");
    EXPECT_TRUE(std::regex_match(VersionShort(), std::regex(R"(\d+)")));
    std::string b = VersionBuildRecords();
    std::vector<std::string> lines;
    std::stringstream ss(b);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "Zov " + VersionRelease());
    EXPECT_EQ(lines[2], record);
    EXPECT_EQ(lines[3], "@TRIVO-BUILDER: BUILDER");
    EXPECT_EQ(lines[5], "@TRIVO-TARGET: za32e");
    EXPECT_EQ(lines[6].rfind("@TRIVO-CFLAGS: ", 0), 0u);
}
