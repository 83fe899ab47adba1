// The statistics table and exception information.
#include <gtest/gtest.h>

#include "exception.h"
#include "message.h"
#include "stat.h"

using namespace LEVEL_BASE;

namespace {
// Two trees of normalized byte statistics: tparent with three children, trest built with true, and
// tzero, whose parent stays 0 so its child's ratio has a zero divisor.
STAT_NORM TestParent("mem", "bytes", "tparent", "", nullptr);
STAT_NORM TestChild("mem", "bytes", "tchild", "", &TestParent);
STAT_NORM TestSibling("mem", "bytes", "tsibling", "", &TestParent);
STAT_NORM TestRest("mem", "bytes", "trest", "", &TestParent, true);
STAT_NORM TestZeroParent("mem", "bytes", "tzero", "", nullptr);
STAT_NORM TestZeroChild("mem", "bytes", "tzchild", "", &TestZeroParent);
// Rows in categories that sort before and after "mem", one of them with a name longer than the
// 50-column field.
STAT_COUNTER TestCounter("aaa", "unit", "counter");
STAT_INTEGER TestInteger("aaa", "unit", "integer");
STAT_COUNTER TestLong("zzz", "a_rather_long_unit_name", "and_an_even_longer_name_here");

// Returns the line that begins with label; searching for a newline first means only line starts
// match. The label is a prefix match, so a trailing blank is what tells tparent's own row from its
// children's.
std::string Row(const std::string& table, const std::string& label) {
    size_t p = table.find("\n" + label);
    if (p == std::string::npos) return "";
    size_t e = table.find('\n', p + 1);
    return table.substr(p + 1, e - p - 1);
}
// Pads to the 50-column name field; a longer text is kept whole.
std::string Pad50(const std::string& s) { return s + std::string(s.size() < 50 ? 50 - s.size() : 0, ' '); }
}  // namespace

TEST(Stat, TableRows) {
    TestParent._value = 1200;
    TestChild._value = 300;
    TestSibling._value = 100;
    TestCounter._value = 1234567;
    TestInteger._value = 7;
    std::string t = STAT::StringLongAll();
    EXPECT_EQ(t.rfind("# " + std::string(74, '=') + "\n#        Statistic", 0), 0u);
    EXPECT_EQ(Row(t, "mem::bytes::tparent "), Pad50("mem::bytes::tparent") + "n:  " + "       1,200");
    // 300 / 1200 gives the 0.25 ratio, with the child and parent counts shown after it.
    EXPECT_EQ(Row(t, "mem::bytes::tparent/tchild"),
              Pad50("mem::bytes::tparent/tchild") + "norm:        0.25          300/       1,200");
    // trest shows the parent less its other children: 1200 - 300 - 100 = 800, and 800 / 1200
    // rounds to 0.67.
    EXPECT_EQ(Row(t, "mem::bytes::tparent/trest"),
              Pad50("mem::bytes::tparent/trest") + "norm:        0.67          800/       1,200");
    // A parent of 0 gives the ratio 0.00.
    EXPECT_EQ(Row(t, "mem::bytes::tzero/tzchild"),
              Pad50("mem::bytes::tzero/tzchild") + "norm:        0.00           0/           0");
    EXPECT_EQ(Row(t, "aaa::unit::counter"), Pad50("aaa::unit::counter") + "n:     1,234,567");
    EXPECT_EQ(Row(t, "aaa::unit::integer"), Pad50("aaa::unit::integer") + "n:             7");
    // The 58-character name overflows the field, so the value follows it with no blank.
    EXPECT_EQ(Row(t, "zzz::"), "zzz::a_rather_long_unit_name::and_an_even_longer_name_heren:             0");
    // An empty line before each category and one at the end.
    EXPECT_NE(t.find("\n\naaa::unit::counter"), std::string::npos);
    EXPECT_NE(t.find("\n\nmem::"), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 2), "\n\n");
    EXPECT_LT(t.find("aaa::unit::counter"), t.find("aaa::unit::integer"));
}

TEST(Stat, BackoffPair) {
    // Add sums its values into backoff_cnt and keeps the largest in backoff_max: 5 + 2 = 7,
    // maximum 5.
    static BACKOFF_STATS pair("zov", "TestPair");
    pair.Add(5);
    pair.Add(2);
    EXPECT_EQ(pair.backoff_cnt._value, 7u);
    EXPECT_EQ(pair.backoff_max._value, 5u);
}

TEST(Exception, CodesAndClasses) {
    // Codes 26 and 29 fall in the access-fault class, 27 in the OS class and 28 in the unknown
    // class.
    EXPECT_EQ(ExceptCodeToString(29), "RECEIVED_ACCESS_FAULT");
    EXPECT_EQ(EXCEPTION_INFO::GetExceptClass(26), EXCEPTCLASS_ACCESS_FAULT);
    EXPECT_EQ(EXCEPTION_INFO::GetExceptClass(29), EXCEPTCLASS_ACCESS_FAULT);
    EXPECT_EQ(EXCEPTION_INFO::GetExceptClass(27), EXCEPTCLASS_OS);
    EXPECT_EQ(EXCEPTION_INFO::GetExceptClass(28), EXCEPTCLASS_UNKNOWN);
    // The assert message type stays off while codes without a name are looked up; they give "" and
    // EXCEPTCLASS_NONE, and it is switched on again afterwards.
    MessageTypeAssert.disable();
    EXPECT_EQ(ExceptCodeToString(32), "");
    EXPECT_EQ(ExceptCodeToString(-1), "");
    EXPECT_EQ(ExceptCodeToString(16), "");
    EXPECT_EQ(EXCEPTION_INFO::GetExceptClass(32), EXCEPTCLASS_NONE);
    MessageTypeAssert.enable();

    EXCEPTION_INFO info;
    info._accessType = 9;
    info._accessAddressKnown = TRUE;
    info._accessAddress = 0x55;
    // Init with an access-denied code clears the access type and the known flag but leaves the
    // access address at 0x55.
    info.Init(EXCEPTCODE_ACCESS_DENIED, 0x1000);
    EXPECT_EQ(info._exceptCode, 2);
    EXPECT_EQ(info._exceptAddress, 0x1000u);
    EXPECT_EQ(info._accessType, 0);
    EXPECT_EQ(info._accessAddressKnown, FALSE);
    EXPECT_EQ(info._accessAddress, 0x55u);

    EXCEPTION_INFO ill;
    ill._accessType = 3;
    // An illegal-instruction code leaves the access type at 3.
    ill.Init(EXCEPTCODE_ILLEGAL_INS, 0x2000);
    EXPECT_EQ(ill._accessType, 3);

    // InitAccessFault sets the code, the access address from its third argument and the type, and
    // marks the address known.
    info.InitAccessFault(25, 0x10, 0x20, 1);
    EXPECT_EQ(info._exceptCode, 25);
    EXPECT_EQ(info._accessAddress, 0x20u);
    EXPECT_EQ(info._accessType, 1);
    EXPECT_EQ(info._accessAddressKnown, TRUE);
}
