// Knob values and modes, the command-line parser and the knob summary.
#include <gtest/gtest.h>

#include <vector>

#include "knob.h"
#include "message.h"

using namespace LEVEL_BASE;

namespace {
// These knobs are found by FindKnob once constructed, and they keep their values from test to test
// in this file. That is why tests restore what they change with Reset.
KNOB<std::string> KnobExclude(KNOB_MODE_WRITEONCE, "zovtool", "exclude-file", "hollintool.exclude", "exclude file");
KNOB<bool> KnobWriteOnce(KNOB_MODE_WRITEONCE, "zovtool", "wo_bool", "0", "a write-once switch");
KNOB<int> KnobAccInt(KNOB_MODE_ACCUMULATE, "zovtool", "acc_int", "5", "an accumulating number");
KNOB<std::string> KnobAccText(KNOB_MODE_ACCUMULATE, "zovtool", "acc_text", "a", "an accumulating text");
KNOB<std::string> KnobList(KNOB_MODE_APPEND, "zovtool", "list", "", "a list");
KNOB<unsigned int> KnobUnsigned(KNOB_MODE_OVERWRITE, "zovtool", "unsigned", "0", "an unsigned number");
KNOB<int> KnobSigned(KNOB_MODE_OVERWRITE, "zovtool", "signed", "0", "a signed number");
// The family text joins two names with "&". The Families test shows that disabling "zovtool" alone
// leaves this knob enabled.
KNOB<bool> KnobUser(KNOB_MODE_OVERWRITE, "user&zovtool", "user_switch", "0", "user switch");

// Parses a tool command line (element 0 is the tool's name).
bool Parse(std::vector<std::string> args, std::string* error = nullptr, int32_t* code = nullptr,
           bool ignore = false) {
    // ParseToolKnobs takes mutable char* elements ended by a null entry. They point into the
    // by-value copy args, which lives until the call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::string e;
    int32_t c = 0;
    // Local e and c receive the error text and exit code, so the parser always has places to write
    // even when the caller passes null.
    bool ok = KNOB_BASE::ParseToolKnobs(int32_t(args.size()), argv.data(), &e, &c, ignore);
    if (error) *error = e;
    if (code) *code = c;
    return ok;
}

// Puts a knob that a test set back to its default text. With the "assert"
// type off a write-once knob takes a new value like a first one.
template <typename T>
void Reset(KNOB<T>& k) {
    // The assert type goes back on right after, so only this one AddValue runs with it off.
    MessageTypeAssert.disable();
    k.AddValue(k.DefaultText());
    MessageTypeAssert.enable();
}
}  // namespace

TEST(Knob, NamesAndLookup) {
    // The stored name has "-" turned into "_". FindKnob accepts either spelling but matches case
    // exactly, and FindFamily needs the whole family name, not a prefix.
    EXPECT_EQ(KnobExclude.Name(), "exclude_file");
    EXPECT_EQ(KNOB_BASE::FindKnob("exclude-file"), &KnobExclude);
    EXPECT_EQ(KNOB_BASE::FindKnob("exclude_file"), &KnobExclude);
    EXPECT_EQ(KNOB_BASE::FindKnob("Exclude_file"), nullptr);
    KNOB_BASE* fam = KNOB_BASE::FindFamily("zovtool");
    ASSERT_NE(fam, nullptr);
    EXPECT_EQ(fam->Mode(), KNOB_MODE_FAMILY);
    EXPECT_EQ(KNOB_BASE::FindFamily("zovto"), nullptr);
}

TEST(Knob, ParseHelpers) {
    // Among these texts only lower-case "true" and nonzero decimal numbers count as true. "0x0" is
    // zero and "True" differs in case.
    EXPECT_TRUE(BoolFromString("true"));
    EXPECT_TRUE(BoolFromString("2"));
    for (const char* f : {"True", "0x0", "yes", "", "false"}) EXPECT_FALSE(BoolFromString(f)) << f;
    // 4294967297 is 2^32 + 1, and the unsigned knob keeps the low 32 bits, giving 1. The signed
    // knob reads a sign, hex and leading-zero octal, and "abc" gives 0.
    KnobUnsigned.AddValue("4294967297");
    EXPECT_EQ(KnobUnsigned.Value(), 1u);
    for (auto c : std::vector<std::pair<const char*, int>>{{"-1", -1}, {"0x10", 16}, {"abc", 0}, {"010", 8}}) {
        KnobSigned.AddValue(c.first);
        EXPECT_EQ(KnobSigned.Value(), c.second) << c.first;
    }
}

TEST(Knob, Modes) {
    // SetCount counts the first setting, and repeating the same text on a write-once knob does not
    // change the value.
    KnobWriteOnce.AddValue("1");
    EXPECT_TRUE(KnobWriteOnce.Value());
    EXPECT_EQ(KnobWriteOnce.SetCount(), 1u);
    KnobWriteOnce.AddValue("1");  // the same text again: no error
    EXPECT_TRUE(KnobWriteOnce.Value());

    // Accumulate adds each value to the default, so 5 + 2 + 3 = 10, and text is joined, so "a" +
    // "b" gives "ab". ValueString(0) gives "3", the latest text added.
    KnobAccInt.AddValue("2");
    KnobAccInt.AddValue("3");
    EXPECT_EQ(KnobAccInt.Value(), 10);
    EXPECT_EQ(KnobAccInt.ValueString(0), "3");
    KnobAccText.AddValue("b");
    EXPECT_EQ(KnobAccText.Value(), "ab");

    // An append knob with an empty default starts with no values. Repeats are kept in order, and
    // each Value(i) read adds one to ReadCount, hence reads + 3.
    EXPECT_EQ(KnobList.NumberOfValues(), 0u);
    KnobList.AddValue("x");
    KnobList.AddValue("y");
    KnobList.AddValue("x");
    ASSERT_EQ(KnobList.NumberOfValues(), 3u);
    uint32_t reads = KnobList.ReadCount();
    EXPECT_EQ(KnobList.Value(0), "x");
    EXPECT_EQ(KnobList.Value(1), "y");
    EXPECT_EQ(KnobList.Value(2), "x");
    EXPECT_EQ(KnobList.ReadCount(), reads + 3);
    // Type gives "string" for text and upper-case names for the numeric and bool kinds.
    EXPECT_EQ(KnobList.Type(), "string");
    EXPECT_EQ(KnobAccInt.Type(), "INT32");
    EXPECT_EQ(KnobUnsigned.Type(), "UINT32");
    EXPECT_EQ(KnobWriteOnce.Type(), "BOOL");
}

TEST(Knob, Families) {
    // EnableFamily("") turns back on what DisableFamily turned off, as the later checks on
    // KnobCheckLocks show. The sequence starts from all families enabled.
    KNOB_BASE::EnableFamily("");
    KNOB_BASE::DisableFamily("supported");
    EXPECT_TRUE(KnobCheckLocks.Disabled());
    EXPECT_FALSE(KnobUser.Disabled());
    KNOB_BASE::DisableFamily("zovtool");
    EXPECT_TRUE(KnobShortName.Disabled());  // zovtool:sym
    EXPECT_FALSE(KnobUser.Disabled());      // user&zovtool
    KNOB_BASE::EnableFamily("");
    EXPECT_FALSE(KnobCheckLocks.Disabled());
    // FindEnabledKnob finds the knob only once its family is enabled again.
    EXPECT_EQ(KNOB_BASE::FindEnabledKnob("checklocks"), &KnobCheckLocks);
}

TEST(CommandLine, FindToolArguments) {
    // On success t points at the tool's elements and count says how many. They are copied into
    // tool while args is still alive.
    auto find = [](std::vector<std::string> args, int32_t* count, std::vector<std::string>* tool) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(&a[0]);
        char** t = nullptr;
        bool ok = FindToolArguments(int32_t(argv.size()), argv.data(), count, &t);
        tool->clear();
        if (ok)
            for (int32_t i = 0; i < *count; ++i) tool->push_back(t[i]);
        return ok;
    };
    int32_t n = -1;
    std::vector<std::string> tool;
    // Tool elements exist only after "-t": none without it and none when "--" comes first. A final
    // "-t" gives a count of 0. Otherwise the elements from after "-t" up to the next "--" belong
    // to the tool, here "tool" and "-h".
    EXPECT_FALSE(find({"zov", "-x", "app"}, &n, &tool));
    EXPECT_FALSE(find({"zov", "--", "-t", "tool"}, &n, &tool));
    EXPECT_TRUE(find({"zov", "-t"}, &n, &tool));
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(find({"zov", "-p", "-t", "tool", "-h", "--", "app", "--"}, &n, &tool));
    EXPECT_EQ(tool, (std::vector<std::string>{"tool", "-h"}));
}

TEST(CommandLine, Switches) {
    std::string e;
    int32_t code = 0;
    // A bare bool switch means true, and a following "0" is taken as its value. Reset restores the
    // default because the knob is shared by the later cases.
    EXPECT_TRUE(Parse({"tool", "-help"}, &e, &code));
    EXPECT_TRUE(KnobHelp.Value());
    Reset(KnobHelp);

    EXPECT_TRUE(Parse({"tool", "-help", "0"}));
    EXPECT_FALSE(KnobHelp.Value());
    Reset(KnobHelp);

    // "foo" is no bool value, so parsing fails with code 5 and help keeps its default. Parsing
    // still goes on to the next switch.
    EXPECT_FALSE(Parse({"tool", "-help", "foo", "-unique_logfile"}, &e, &code));
    EXPECT_EQ(e, "don't understand argument \"foo\" for option \"-help\"\n");
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(KnobHelp.Value());
    EXPECT_TRUE(KnobUniqueLogFile.Value());  // later switches still applied
    Reset(KnobHelp);
    Reset(KnobUniqueLogFile);

    // "-logfile" at the end fails and leaves the default name. A value beginning with "-" that
    // names no option is taken as the argument.
    EXPECT_FALSE(Parse({"tool", "-logfile"}, &e, &code));
    EXPECT_EQ(e, "missing argument for -logfile\n");
    EXPECT_EQ(KnobLogFile.Value(), "zovtool.log");

    EXPECT_TRUE(Parse({"tool", "-logfile", "-weird.log"}));
    EXPECT_EQ(KnobLogFile.Value(), "-weird.log");
    Reset(KnobLogFile);

    // Unknown elements, the first error wins, developer switches.
    EXPECT_FALSE(Parse({"tool", "stray", "--help", "-", "-checklocks", "0"}, &e, &code));
    EXPECT_EQ(e, "unknown option \"stray\"\n");
    EXPECT_TRUE(Parse({"tool", "stray", "-checklocks", "0"}, &e, &code, true));
    EXPECT_TRUE(Parse({"tool", "-quomb", "-checklocks", "0"}, &e, &code));
    EXPECT_EQ(KnobCheckLocks.Value(), 0);
}

// Command lines a careless user writes: each is refused with a text that
// names the option and the value, and no assertion ends the process.
TEST(CommandLine, BadValuesNameTheOptionAndValue) {
    // Every refused case must fail with code 5 and give the same text from LastParseError. The
    // number texts give the accepted range of the knob's type.
    struct Case {
        std::vector<std::string> args;
        const char* error;  // null: accepted
    } cases[] = {
        {{"tool", "-n_int", "-unique_logfile"},
         "missing argument for -n_int (\"-unique_logfile\" that follows it is an option)\n"},
        {{"tool", "-n_int", "abc"}, "don't understand argument \"abc\" for option \"-n_int\": a number is expected\n"},
        {{"tool", "-n_int", "12x"}, "don't understand argument \"12x\" for option \"-n_int\": a number is expected\n"},
        {{"tool", "-n_int", ""}, "don't understand argument \"\" for option \"-n_int\": a number is expected\n"},
        {{"tool", "-n_int", "99999999999"},
         "don't understand argument \"99999999999\" for option \"-n_int\": the number is out of range "
         "(-2147483648 to 2147483647)\n"},
        {{"tool", "-n_uint", "-1"},
         "don't understand argument \"-1\" for option \"-n_uint\": the number is out of range (0 to 4294967295)\n"},
        {{"tool", "-n_int", "-5"}, nullptr},
        {{"tool", "-n_int", "0x10"}, nullptr},
        {{"tool", "-wo_text", "a", "-wo_text", "b"},
         "option \"-wo_text\" given twice with different values: \"a\" and \"b\"\n"},
        {{"tool", "-wo_text", "a", "-wo_text", "a"}, nullptr},
        {{"tool", "-n_int", "3", "-n_int", "3"}, nullptr},
        {{"tool", "-n_int", "3", "-n_int", "4"}, "option \"-n_int\" given twice with different values: \"3\" and \"4\"\n"},
        {{"tool", "-wo_switch", "-wo_switch", "0"},
         "option \"-wo_switch\" given twice with different values: \"1\" and \"0\"\n"},
        {{"tool", "-wo_switch", "0", "-wo_switch"},
         "option \"-wo_switch\" given twice with different values: \"0\" and \"1\"\n"},
        {{"tool", "-wo_text", "-weird.log"}, nullptr},  // not an option: a value
        {{"tool", "-no-such-knob"}, "unknown option \"-no-such-knob\"\n"},
    };
    for (const Case& c : cases) {
        // Knobs never given, as on a fresh command line: new ones of the
        // same names, which the lookup finds first (the newest is listed first).
        new KNOB<int>(KNOB_MODE_WRITEONCE, "zovtool", "n_int", "7", "a number");
        new KNOB<unsigned int>(KNOB_MODE_WRITEONCE, "zovtool", "n_uint", "0", "an unsigned number");
        new KNOB<std::string>(KNOB_MODE_WRITEONCE, "zovtool", "wo_text", "d", "a write-once text");
        new KNOB<bool>(KNOB_MODE_WRITEONCE, "zovtool", "wo_switch", "0", "a write-once switch");
        std::string e;
        int32_t code = 0;
        bool ok = Parse(c.args, &e, &code);
        std::string line;
        // The joined command line is added to each failure message to show which case failed.
        for (const std::string& a : c.args) line += a + " ";
        if (c.error == nullptr) {
            EXPECT_TRUE(ok) << line << e;
            continue;
        }
        EXPECT_FALSE(ok) << line;
        EXPECT_EQ(e, c.error) << line;
        EXPECT_EQ(code, 5) << line;
        EXPECT_EQ(KNOB_BASE::LastParseError(), c.error) << line;
    }
    // dynamic_cast checks that the newest "n_int" found is the int knob made in the loop.
    KNOB<int>* k = dynamic_cast<KNOB<int>*>(KNOB_BASE::FindKnob("n_int"));
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->Value(), 7);  // the refused value is not taken
}

TEST(CommandLine, MessageTypeSwitches) {
    std::string e;
    int32_t code = 0;
    // A bad message type name after -mesgoff or -mesgon fails with code 32 rather than 5, and the
    // text names the switch's action.
    EXPECT_FALSE(Parse({"tool", "-quomb", "-mesgoff", "nosuch2"}, &e, &code));
    EXPECT_EQ(e, "message type 'nosuch2' does not exist - can't disable\n");
    EXPECT_EQ(code, 32);
    EXPECT_FALSE(Parse({"tool", "-quomb", "-mesgon", "nosuch"}, &e, &code));
    EXPECT_EQ(e, "message type 'nosuch' does not exist - can't enable\n");
    EXPECT_TRUE(Parse({"tool", "-quomb"}, &e, &code, true));
    // An enable and a disable of one type leave it disabled.
    EXPECT_TRUE(MessageTypeDebug.on() == false);
    EXPECT_TRUE(Parse({"tool", "-quomb", "-mesgon", "opportunity", "-mesgoff", "opportunity"}, &e, &code, true));
    EXPECT_FALSE(MessageTypeOpportunity.on());
    // Opportunity is turned back on so later tests find it enabled.
    MessageTypeOpportunity.enable();
}

TEST(CommandLine, SummaryListsEnabledKnobsByFamily) {
    // A parse with no switches comes first, so the summary reflects the default family state, in
    // which checklocks is not listed.
    Parse({"tool"});
    std::string s = KNOB_BASE::StringKnobSummary();
    // Only the families enabled by default are listed.
    EXPECT_EQ(s.find("-checklocks"), std::string::npos);
    size_t heading = s.find("\nZov tools switches\n\n");
    size_t logfile = s.find("-logfile  [default zovtool.log]\n\tThe log file path and file name\n");
    ASSERT_NE(heading, std::string::npos);
    ASSERT_NE(logfile, std::string::npos);
    EXPECT_LT(heading, logfile);
    // The sections run Statistic, then General, then Zov tools. An append knob's entry has no
    // "[default ...]" part, only the name, a blank and its description line.
    EXPECT_NE(s.find("-list \n\ta list\n"), std::string::npos);  // append knob: no default part
    EXPECT_NE(s.find("-exclude_file  [default hollintool.exclude]"), std::string::npos);
    EXPECT_LT(s.find("General switches (available in zov and tool)"), heading);
    EXPECT_LT(s.find("Statistic switches"), s.find("General switches (available in zov and tool)"));
    EXPECT_NE(s.find("-statistic  [default 0]"), std::string::npos);
    // Every family is enabled again for later tests.
    KNOB_BASE::EnableFamily("");
}
