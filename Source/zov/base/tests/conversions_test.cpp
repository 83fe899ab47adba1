// Number, address and word texts; UTF-8 / UTF-16 conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "message.h"
#include "os_services.h"
#include "util.h"

using namespace LEVEL_BASE;

// The second argument is a minimum width filled on the left with the given character, so 42 at
// width 6 becomes four spaces and "42". INT64_MIN must come out as its full decimal text, the one
// value whose magnitude has no positive int64 form.
TEST(NumberText, DecimalAndHex) {
    EXPECT_EQ(StringFromUint64(0, 0, ' '), "0");
    EXPECT_EQ(StringFromUint64(42, 6, ' '), "    42");
    EXPECT_EQ(StringFromUint64(UINT64_MAX, 0, ' '), "18446744073709551615");
    EXPECT_EQ(StringFromInt64(-5, 4, ' '), "  -5");
    EXPECT_EQ(StringFromInt64(INT64_MIN, 0, ' '), "-9223372036854775808");
    EXPECT_EQ(StringFromInt64(INT64_MAX, 0, ' '), "9223372036854775807");
    // With true, HexStringFromUint32 adds "0x" and zero-pads to the width. HexStringFromUint64
    // pads to nine digits even for zero, yet prints a twelve-digit value in full, so nine is a
    // minimum and not a cut. HexStringFromUint64NoPad also gives the nine-digit form for 0x10.
    EXPECT_EQ(HexStringFromUint32(255, 6, true), "0x0000ff");
    EXPECT_EQ(HexStringFromUint32(0, 0, false), "0");
    EXPECT_EQ(HexStringFromUint64(0x1234, 0), "0x000001234");
    EXPECT_EQ(HexStringFromUint64(0, 0), "0x000000000");
    EXPECT_EQ(HexStringFromUint64(0x7ff612340000ull, 0), "0x7ff612340000");
    EXPECT_EQ(HexStringFromUint64NoPad(0x10), "0x000000010");
}

TEST(NumberText, AddressFormsReadBack) {
    // False selects the "#" form, sixteen digits grouped by fours with underscores, and true
    // selects "0x" with sixteen digits. Each text is kept so that the reader can be checked on
    // both forms after the format has switched.
    SetAddrintFormat(false);
    EXPECT_EQ(StringFromAddrint(0x1234), "#0000_0000_0000_1234");
    std::string hash = StringFromAddrint(0x7ff612340000ull);
    SetAddrintFormat(true);
    EXPECT_EQ(StringFromAddrint(0x1234), "0x0000000000001234");
    std::string zx = StringFromAddrint(0x7ff612340000ull);
    EXPECT_EQ(AddrintFromString(hash), 0x7ff612340000ull);
    EXPECT_EQ(AddrintFromString(zx), 0x7ff612340000ull);
    // Bare hex digits are accepted and leading blanks skipped. Reading stops at the first
    // character that is not hex, so "  0x10 rest" gives 16.
    EXPECT_EQ(AddrintFromString("7ff612340000"), 0x7ff612340000ull);
    EXPECT_EQ(AddrintFromString("  0x10 rest"), 16u);
    // Misplaced delimiters: a warning and the value read so far.
    EXPECT_EQ(AddrintFromString("##1"), 0u);
    // In "00x1" two zeros are read before the "x", and in "x12" nothing is read before it, so both
    // give 0.
    EXPECT_EQ(AddrintFromString("00x1"), 0u);
    EXPECT_EQ(AddrintFromString("x12"), 0u);
}

TEST(NumberText, DoubleGrouping) {
    // The third argument is a field width and the second a count of decimals. Commas go every
    // three integer digits, so 1234567 in width 12 is three spaces and the nine-character
    // "1,234,567".
    EXPECT_EQ(StringFromDouble(1234567, 0, 12), "   1,234,567");
    EXPECT_EQ(StringFromDouble(999, 0, 0), "999");
    EXPECT_EQ(StringFromDouble(0.25, 2, 10), "      0.25");
    // With no decimals the value is rounded, so 1234567.6 becomes 1,234,568. The sign goes before
    // the first group, and -123 gets no comma because its digits form one group.
    EXPECT_EQ(StringFromDouble(1234567.6, 0, 0), "1,234,568");
    EXPECT_EQ(StringFromDouble(-123, 0, 0), "-123");
    EXPECT_EQ(StringFromDouble(-1234, 0, 0), "-1,234");
    // 1e300 has 301 integer digits plus 100 commas, so the text is cut to 255 characters.
    EXPECT_EQ(StringFromDouble(1e300, 0, 0).size(), 255u);  // cut, never overflows
}

TEST(NumberText, Uint32FromStringValid) {
    struct {
        const char* text;
        uint32_t value;
    } cases[] = {{"42", 42}, {"  42", 42}, {"0x1F", 31}, {"0X1f", 31}, {"017", 15}, {"0", 0}, {"4294967295", 0xFFFFFFFFu}};
    for (auto& c : cases) EXPECT_EQ(Uint32FromString(c.text), c.value) << c.text;
}

TEST(NumberText, Uint32FromStringErrorsWithTypeOff) {
    // With the terminating error type off, errors give 0 and go on.
    MessageTypeError.disable();
    // Each text is refused: empty or blank input, a trailing blank, one past UINT32_MAX, a sign,
    // "0x" with no digits, letters, and "08", whose leading zero makes 8 an octal digit it cannot
    // be.
    for (const char* t : {"", "42 ", "4294967296", "-1", "0x", "abc", "   ", "08"}) EXPECT_EQ(Uint32FromString(t), 0u) << t;
    MessageTypeError.enable();
}

TEST(Words, SplitWrapSuffix) {
    std::string words[3];
    // Splitting is on blanks and tabs, and only the first two words are stored. The return is the
    // number stored, so blank and empty text give 0.
    EXPECT_EQ(SplitWords("  a  bb\tc ", words, 2), 2u);
    EXPECT_EQ(words[0], "a");
    EXPECT_EQ(words[1], "bb");
    EXPECT_EQ(SplitWords("   ", words, 2), 0u);
    EXPECT_EQ(SplitWords("", words, 2), 0u);

    // A 100-character run with no blank comes out as lines of 20, 20 and 60 characters. Each line
    // starts with the tab and ends with a newline.
    std::string wrapped = WrapText(std::string(100, 'x'), "\t", 20, 75);
    EXPECT_EQ(wrapped, "\t" + std::string(20, 'x') + "\n\t" + std::string(20, 'x') + "\n\t" + std::string(60, 'x') + "\n");
    EXPECT_EQ(WrapText("   ", "\t", 20, 75), "");
    std::string text;
    for (int i = 0; i < 30; ++i) text += "word" + std::to_string(i) + " ";
    std::string out = WrapText(text, "\t", 20, 75);
    size_t start = 0;
    // nl - start is a line's length without its newline, and the extra 1 drops the tab prefix. So
    // the text after the prefix must hold at most 75 characters.
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        EXPECT_LE(nl - start - 1, 75u);
        start = nl + 1;
    }

    // Case is ignored, and a suffix longer than the text never matches.
    EXPECT_TRUE(EndsWithNoCase("C:\\Windows\\NTDLL.DLL", "ntdll.dll"));
    EXPECT_FALSE(EndsWithNoCase("dll", "ntdll.dll"));
}

TEST(ArgvVector, InitInsertClear) {
    const char* args[] = {"a", "--", "b"};
    ARGV_VECTOR v;
    // With "--" as the marker, copying stops after the first "--", which is kept, so "b" is
    // dropped. The array is ended by a null entry.
    v.InitFromArgs(3, args, "--");
    ASSERT_EQ(v.Argc(), 2);
    EXPECT_STREQ(v.Argv()[1], "--");
    EXPECT_EQ(v.Argv()[2], nullptr);

    ARGV_VECTOR one, two;
    const char* o[] = {"x"};
    const char* t[] = {"y", "z"};
    one.InitFromArgs(1, o);
    two.InitFromArgs(2, t);
    // Inserting at -1 appends the other vector's elements, giving x y z. Inserting at 0 puts them
    // first, giving y z x y z, which is why the copy below has 5 elements.
    one.Insert(two, -1);
    ASSERT_EQ(one.Argc(), 3);
    EXPECT_STREQ(one.Argv()[2], "z");
    EXPECT_EQ(one.Argv()[3], nullptr);
    one.Insert(two, 0);
    EXPECT_STREQ(one.Argv()[0], "y");
    EXPECT_STREQ(one.Argv()[2], "x");

    // The copy holds its own strings, so its element pointers differ. Clear and an empty init
    // leave Argv null rather than pointing at an array holding only null.
    ARGV_VECTOR copy(one);
    EXPECT_EQ(copy.Argc(), 5);
    EXPECT_NE(copy.Argv()[0], one.Argv()[0]);
    copy.Clear();
    EXPECT_EQ(copy.Argc(), 0);
    EXPECT_EQ(copy.Argv(), nullptr);
    ARGV_VECTOR empty;
    empty.InitFromArgs(0, nullptr);
    EXPECT_EQ(empty.Argv(), nullptr);
}

TEST(Utf, Conversions) {
    uint16_t w[8];
    const char smile[] = "A\xF0\x9F\x98\x80";
    // The return counts the UTF-16 units written, without the terminating zero. "A" is one unit,
    // and the four bytes of U+1F600 become the pair D83D DE00, so 3.
    EXPECT_EQ(Utf8ToUtf16(smile, w, 8), 3u);
    EXPECT_EQ(w[0], 0x41);
    EXPECT_EQ(w[1], 0xD83D);
    EXPECT_EQ(w[2], 0xDE00);
    EXPECT_EQ(w[3], 0);
    // U+10000, the smallest four-byte code point, maps to the lowest pair, D800 DC00.
    EXPECT_EQ(Utf8ToUtf16("\xF0\x90\x80\x80", w, 8), 2u);
    EXPECT_EQ(w[0], 0xD800);
    EXPECT_EQ(w[1], 0xDC00);

    char b[16];
    const uint16_t e_acute[] = {0x00E9, 0};
    // The return counts bytes without the terminator: U+00E9 takes 2 and a surrogate pair 4.
    // Utf8LengthOfUtf16 gives 1 + 1 + 3 = 5 for 0x41, 0x62, U+20AC.
    EXPECT_EQ(Utf16ToUtf8(e_acute, b, 16), 2u);
    EXPECT_EQ(std::string(b), "\xC3\xA9");
    const uint16_t pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(Utf16ToUtf8(pair, b, 16), 4u);
    EXPECT_EQ(std::string(b), "\xF0\x9F\x98\x80");
    const uint16_t euro[] = {0x41, 0x62, 0x20AC, 0};
    EXPECT_EQ(Utf8LengthOfUtf16(euro), 5u);
}

TEST(Utf, NearEndNeverWritesPastCapacity) {
    const char smile[] = "\xF0\x9F\x98\x80";
    // Capacity counts units including the terminator. With 1 or 2 units the pair cannot fit, so
    // only a zero is written at w[0], yet the return equals the capacity. From 3 units the pair
    // and the zero fit, and 2 is returned.
    for (uint64_t cap = 0; cap <= 4; ++cap) {
        uint16_t w[8];
        for (auto& u : w) u = 0xAAAA;
        uint64_t r = Utf8ToUtf16(smile, w, cap);
        for (uint64_t i = cap; i < 8; ++i) EXPECT_EQ(w[i], 0xAAAA) << "capacity " << cap;
        if (cap == 0) {
            EXPECT_EQ(r, 0u);
        }
        if (cap == 1 || cap == 2) {
            EXPECT_EQ(r, cap);
            EXPECT_EQ(w[0], 0);
        }
        if (cap >= 3) {
            EXPECT_EQ(r, 2u);
        }
    }
    const uint16_t text[] = {0x41, 0x20AC, 0xD83D, 0xDE00, 0};
    // The whole text needs 1 + 3 + 4 = 8 bytes plus a zero. Any capacity below 9 gives a cut text
    // that still holds a zero byte and returns the capacity. From 9 on, all 8 bytes are written.
    for (uint64_t cap = 0; cap <= 10; ++cap) {
        char b[16];
        memset(b, 'Z', sizeof(b));
        uint64_t r = Utf16ToUtf8(text, b, cap);
        for (uint64_t i = cap; i < 16; ++i) EXPECT_EQ(b[i], 'Z') << "capacity " << cap;
        if (cap > 0) {
            EXPECT_NE(memchr(b, 0, cap), nullptr);
        }
        EXPECT_EQ(r, cap >= 9 ? 8u : cap);
    }
    // Malformed input: lone surrogates, a truncated sequence.
    const uint16_t lone[] = {0xDC00, 0xD800, 0x41, 0};
    char b[16];
    // Each lone surrogate gives three bytes and "A" one, so 7. In the second call the unfinished
    // three-byte sequence after "A" is dropped, leaving one unit.
    EXPECT_EQ(Utf16ToUtf8(lone, b, 16), 7u);
    uint16_t w[8];
    EXPECT_EQ(Utf8ToUtf16("A\xE2\x82", w, 8), 1u);
}
