// Filter files: wildcard matching, the exclude/include and suppression file
// readers, and the three exclusion questions.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "file_loader.h"

namespace {

std::vector<std::string> g_log;
// Collects each warning line so tests can count them and search them for file:line.
void sink(const std::string& line) { g_log.push_back(line); }

struct Case {
  const char* name;
  const char* pattern;
  bool folder;  // folder cut instead of star cut
  bool match;
};

TEST(Wildcard, Table) {
  // A trailing star stops at a backslash while a leading one crosses folders. Folder-cut
  // "winsxs\*" matches the folder itself and anything below it, but not "winsxsold". A folder
  // pattern without a star matches only that exact folder, not its subfolders. An empty pattern
  // matches only an empty name.
  const Case cases[] = {
      {"foo.dll", "*.dll", false, true},
      {"a.b.dll", "*.dll", false, true},            // backtracking past the first ".b"
      {"a.dll.x.dll", "*.dll", false, true},        // first ".dll" leaves ".x.dll" over
      {"a.dll.x", "*.dll", false, false},
      {"foobar", "foo*", false, true},
      {"foo\\bar", "foo*", false, false},           // a trailing star stays in the folder
      {"c:\\x\\foo.dll", "*foo.dll", false, true},  // a leading star crosses folders
      {"abcabd", "*ab*d", false, true},             // needs the second "ab"
      {"abcabd", "a*b*c", false, false},
      {"", "", false, true},
      {"x", "", false, false},
      {"msvcr80.dll", "msvcr80.dll", false, true},
      {"msvcr80.dllx", "msvcr80.dll", false, false},
      {"c:\\windows\\winsxs", "c:\\windows\\winsxs\\*", true, true},
      {"c:\\windows\\winsxs\\x86\\a", "c:\\windows\\winsxs\\*", true, true},
      {"c:\\windows\\winsxsold", "c:\\windows\\winsxs\\*", true, false},
      {"c:\\windows\\system32", "c:\\windows\\system32", true, true},
      {"c:\\windows\\system32\\drivers", "c:\\windows\\system32", true, false},
      {"d:\\a\\tools\\b", "d:\\*\\tools\\*", true, true},
  };
  for (const Case& c : cases) {
    // Each row's pattern is cut the way its flag says before matching.
    CHNPattern p = c.folder ? folderCut(c.pattern) : starCut(c.pattern);
    EXPECT_EQ(wildcardMatch(c.name, p), c.match) << c.name << " vs " << c.pattern;
  }
}

TEST(Wildcard, ManyStarsStayFast) {
  std::string name(1000, 'a');
  // A matcher that retried every star at every position would face on the order of 1000^10 tries
  // here. The test expects a plain false without that.
  CHNPattern p = starCut("*a*a*a*a*a*a*a*a*a*a*b");
  EXPECT_FALSE(wildcardMatch(name, p));
}

TEST(Wildcard, Cutters) {
  // Each star becomes its own piece, so "**" gives two star pieces and no empty text between them.
  EXPECT_EQ(starCut("a*b"), (CHNPattern{"a", "*", "b"}));
  EXPECT_EQ(starCut("**"), (CHNPattern{"*", "*"}));
  // The backslash stays joined to the star as "\*" and the text is split before it, so "c:\*x\*"
  // gives four pieces.
  EXPECT_EQ(folderCut("c:\\w\\*"), (CHNPattern{"c:\\w", "\\*"}));
  EXPECT_EQ(folderCut("c:\\*x\\*"), (CHNPattern{"c:", "\\*", "x", "\\*"}));
  std::string s = "C:/Tools/";
  normalizePath(s);
  // Lower-cased, forward slashes turned into backslashes, and the trailing separator dropped.
  EXPECT_EQ(s, "c:\\tools");
  // Only the file name is kept and put under ..\config.
  EXPECT_EQ(getConfigFallbackPath("d:/x/my.exclude"), "..\\config\\my.exclude");
  // An empty folder leaves the name alone. With true the quilmr subfolder is inserted, and with
  // false a trailing backslash on the folder is not doubled.
  EXPECT_EQ(joinFilterPath("win.sup", "", true), "win.sup");
  EXPECT_EQ(joinFilterPath("win.sup", "c:\\cfg", true), "c:\\cfg\\quilmr\\win.sup");
  EXPECT_EQ(joinFilterPath("win.sup", "c:\\cfg\\", false), "c:\\cfg\\win.sup");
}

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    l.setLog(sink, false);
  }
  // Reads the text as a filter file under the given name. The exclude tests pass true, and the
  // include test passes false.
  void filter(const std::string& text, bool listFlag, const char* name = "t.exclude") {
    std::istringstream in(text);
    l.readFilterStream(in, name, listFlag);
  }
  void suppress(const std::string& text) {
    std::istringstream in(text);
    l.readSuppressionStream(in, "t.sup");
  }
  CHNFileLoader l;
};

TEST_F(Loader, ExcludeFileSections) {
  // The "#Module" line is a comment rather than a header, and lines before the first real header
  // are ignored, so ignored.dll gets no rule.
  filter("# comment\n"
         "  # indented comment\n"
         "#Module\n"
         "ignored.dll\n"
         "[Module]\n"
         "MSVCR80.dll\n"
         "[Function]\n"
         "malloc\n"
         "hidden_alloc!libx.dll\n"
         "[Directory]\n"
         "c:\\skip\\*\n"
         "[DirException]\n"
         "keep*.dll\n",
         true);
  EXPECT_TRUE(g_log.empty());
  // Module rules match the file name case-insensitively, whatever its folder.
  EXPECT_TRUE(l.isExcludedModule("d:\\any\\msvcr80.dll"));
  EXPECT_FALSE(l.isExcludedModule("d:\\any\\ignored.dll"));
  EXPECT_TRUE(l.isExcludedFunction("c:\\a\\app.exe", "malloc"));
  // The "function!module" form limits the rule to functions in that module's file.
  EXPECT_TRUE(l.isExcludedFunction("c:\\a\\libx.dll", "hidden_alloc"));
  EXPECT_FALSE(l.isExcludedFunction("c:\\a\\app.exe", "hidden_alloc"));
  EXPECT_TRUE(l.isExcludedDir("c:\\skip\\sub\\a.dll"));
  // A DirException match overrides a Directory match on the same path.
  EXPECT_FALSE(l.isExcludedDir("c:\\skip\\sub\\keep1.dll"));
  EXPECT_FALSE(l.isExcludedDir("c:\\skipped\\a.dll"));
  // A name with no folder is never matched by a directory rule.
  EXPECT_FALSE(l.isExcludedDir("nofolder.dll"));
}

TEST_F(Loader, BadLinesWarnWithFileAndLineAndTheRestLoads) {
  std::string longLine(1500, 'x');
  filter("[Module]\n" + longLine + "\n"
         "[Modules]\n"
         "notamodule.dll\n"
         "[Module\n"
         "after.dll\n",
         true, "bad.exclude");
  ASSERT_EQ(g_log.size(), 3u);
  EXPECT_NE(g_log[0].find("bad.exclude:2:"), std::string::npos) << g_log[0];
  EXPECT_NE(g_log[1].find("bad.exclude:3:"), std::string::npos) << g_log[1];
  EXPECT_NE(g_log[1].find("[Modules]"), std::string::npos) << g_log[1];
  EXPECT_NE(g_log[2].find("bad.exclude:5:"), std::string::npos) << g_log[2];
  // Lines under the unknown section are ignored; the header without "]"
  // keeps that (inactive) section.
  EXPECT_FALSE(l.isExcludedModule("notamodule.dll"));
  EXPECT_FALSE(l.isExcludedModule("after.dll"));
  // A clean file read into the same loader adds the rule as usual.
  filter("[Module]\nafter.dll\n", true);
  EXPECT_TRUE(l.isExcludedModule("after.dll"));
}

TEST_F(Loader, IncludeFileExcludesEverythingElse) {
  // An include file keeps only the modules it lists and excludes all others.
  filter("[Module]\napp.exe\n", false, "t.include");
  EXPECT_FALSE(l.isExcludedModule("c:\\x\\app.exe"));
  EXPECT_TRUE(l.isExcludedModule("c:\\x\\other.dll"));
}

TEST_F(Loader, ClearReplacesRules) {
  filter("[Module]\na.dll\n[Directory]\nc:\\d\n", true);
  filter("[Module]\na.dll\n[Directory]\nc:\\d\n", true);
  // After two identical reads there is one module rule while dirPatterns reports two entries.
  EXPECT_EQ(l.moduleRules().size(), 1u);
  EXPECT_EQ(l.dirPatterns().size(), 2u);
  l.clear();
  EXPECT_TRUE(l.moduleRules().empty());
  EXPECT_TRUE(l.dirPatterns().empty());
  EXPECT_FALSE(l.isExcludedModule("a.dll"));
}

TEST_F(Loader, SuppressionRecords) {
  // Only records tagged Quilmr:Leak are used, and only their first fun: or obj: frame becomes a
  // rule. fun: gives a function rule and obj: a module rule. The untagged record draws the one
  // warning, at its fun: line, and the record after it still loads.
  suppress("{\n"
           "   first\n"
           "   Quilmr:Leak\n"
           "   fun:leaky_*\n"
           "   fun:ignored_second_frame\n"
           "}\n"
           "{\n"
           "   second\n"
           "   Quilmr:Leak\n"
           "   obj:*thirdparty.dll\n"
           "}\n"
           "{\n"
           "   other-kind\n"
           "   Quilmr:Cond\n"
           "   fun:cond_func\n"
           "}\n"
           "{\n"
           "   untagged\n"
           "   fun:untagged_func\n"
           "}\n"
           "{\n"
           "   after\n"
           "   Quilmr:Leak\n"
           "   fun:after_func\n"
           "}\n");
  EXPECT_TRUE(l.isExcludedFunction("c:\\a\\app.exe", "leaky_alloc"));
  EXPECT_FALSE(l.isExcludedFunction("c:\\a\\app.exe", "ignored_second_frame"));
  EXPECT_TRUE(l.isExcludedModule("c:\\v\\thirdparty.dll"));
  EXPECT_FALSE(l.isExcludedFunction("c:\\a\\app.exe", "cond_func"));
  EXPECT_FALSE(l.isExcludedFunction("c:\\a\\app.exe", "untagged_func"));
  EXPECT_TRUE(l.isExcludedFunction("c:\\a\\app.exe", "after_func"));
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_NE(g_log[0].find("t.sup:19:"), std::string::npos) << g_log[0];
}

TEST_F(Loader, KnobDefaults) {
  CHNFilterDefaults d;
  d.ignoreSystemLibraries = true;
  d.systemDir = "C:\\Windows\\System32";
  d.windowsDir = "C:\\Windows";
  d.excludedModules = {"X*.DLL", "c:\\tools\\y.dll"};
  d.excludedDirs = {"D:/Third/*"};
  l.buildDefaultLists(d);
  // With ignoreSystemLibraries, files directly in the system folder are excluded but its
  // subfolders are not. Side-by-side assemblies under the Windows folder are excluded at any
  // depth.
  EXPECT_TRUE(l.isExcludedDir("C:\\Windows\\System32\\kernel32.dll"));
  EXPECT_FALSE(l.isExcludedDir("C:\\Windows\\System32\\drivers\\x.sys"));
  EXPECT_TRUE(l.isExcludedDir("c:\\windows\\winsxs\\amd64_x\\msvcr90.dll"));
  EXPECT_TRUE(l.isExcludedDir("d:\\third\\lib\\z.dll"));
  // "X*.DLL" matches "xyz.dll" without regard to case.
  EXPECT_TRUE(l.isExcludedModule("e:\\xyz.dll"));
  // Module rules see file names only; the function rule also the full path.
  EXPECT_FALSE(l.isExcludedModule("c:\\tools\\y.dll"));
  EXPECT_TRUE(l.isExcludedFunction("c:\\tools\\y.dll", "anything"));
}

TEST_F(Loader, WideRuleBeyondEightBitsIsRefused) {
  // U+0101 does not fit in 8 bits, so the rule is refused and nothing is added. The plain rule
  // that follows is the only one stored.
  EXPECT_FALSE(l.addSymbol(std::wstring(L"a\u0101.dll"), CHNFileLoader::kModule, true, false));
  EXPECT_TRUE(l.addSymbol(std::wstring(L"b.dll"), CHNFileLoader::kModule, true, false));
  EXPECT_EQ(l.moduleRules().size(), 1u);
}

}  // namespace

namespace {

TEST(LoaderFiles, ReadsFilesWithWindowsLineEnds) {
  std::string path = ::testing::TempDir() + "hnx_filter_test.exclude";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // CRLF line ends must be stripped before rules are stored.
  std::fputs("[Module]\r\nfoo.dll\r\n[Function]\r\nbar\r\n", f);
  std::fclose(f);
  CHNFileLoader l;
  EXPECT_TRUE(l.initFilterFile(path, true));
  EXPECT_TRUE(l.isExcludedModule("c:\\x\\foo.dll"));
  EXPECT_TRUE(l.isExcludedFunction("c:\\x\\y.dll", "bar"));
  // No rule ends in "\r", which shows the carriage return was removed.
  EXPECT_FALSE(l.isExcludedFunction("c:\\x\\y.dll", "bar\r"));
  std::remove(path.c_str());
  // Once the file is removed, opening fails and the reason is kept for lastOpenFailure.
  EXPECT_FALSE(l.initFilterFile(path, true));
  EXPECT_EQ(l.lastOpenFailure(), "not found");
  EXPECT_FALSE(l.initSuppressionFile(path));
  // A folder path gets its own failure reason, distinct from "not found".
  EXPECT_FALSE(l.initFilterFile(::testing::TempDir(), true));
  EXPECT_EQ(l.lastOpenFailure(), "is a folder, not a file");
}

std::string utf16(const std::string& ascii, bool bigEndian) {
  // Writes a byte-order mark, then each ASCII byte padded with a zero byte on the side the byte
  // order requires.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (bigEndian) out += '\0';
    out += c;
    if (!bigEndian) out += '\0';
  }
  return out;
}

// Encodings and stray bytes: every rule of the file is read, a fault is
// warned about with the file's name (and line), and the rest still loads.
const char kNulLine[] = "[Module]\r\nfoo.dll\r\nb\0ad.dll\r\n[Function]\r\nbar\r\n";

TEST(LoaderFiles, EncodingsAndNulBytes) {
  const std::string rules = "[Module]\r\nfoo.dll\r\n[Function]\r\nbar\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    const char* warning;  // a part of the one expected warning, or null
  };
  const Case cases[] = {
      {"plain", rules, nullptr},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + rules, nullptr},
      {"UTF-16 little-endian", utf16(rules, false), nullptr},
      {"UTF-16 big-endian", utf16(rules, true), nullptr},
      {"UTF-16 cut short", utf16(rules, false) + "x", "malformed UTF-16 text"},
      {"NUL byte in a line", std::string(kNulLine, sizeof kNulLine - 1), ":3: line holds a NUL byte"},
  };
  std::string path = ::testing::TempDir() + "hnx_filter_enc.exclude";
  for (const Case& c : cases) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::fclose(f);
    g_log.clear();
    CHNFileLoader l;
    l.setLog(sink, false);
    EXPECT_TRUE(l.initFilterFile(path, true)) << c.name;
    EXPECT_TRUE(l.isExcludedModule("c:\\x\\foo.dll")) << c.name;
    EXPECT_TRUE(l.isExcludedFunction("c:\\x\\y.dll", "bar")) << c.name;
    if (c.warning == nullptr) {
      EXPECT_TRUE(g_log.empty()) << c.name << ": " << (g_log.empty() ? "" : g_log[0]);
    } else {
      ASSERT_EQ(g_log.size(), 1u) << c.name;
      // rfind at position 0 checks that the warning starts with "Warning: " followed by the file's
      // path.
      EXPECT_EQ(g_log[0].rfind("Warning: " + path, 0), 0u) << g_log[0];
      EXPECT_NE(g_log[0].find(c.warning), std::string::npos) << g_log[0];
    }
  }
  std::remove(path.c_str());
  // Characters beyond ASCII in UTF-16 become UTF-8 text.
  CHNFileLoader l;
  static const char kWide[] = "\xFF\xFE[\0M\0o\0d\0u\0l\0e\0]\0\n\0\xE4\0.\0d\0l\0l\0\n\0";
  // sizeof minus 1 drops only the final terminator and keeps the zero bytes inside the UTF-16
  // text.
  std::string wide(kWide, sizeof kWide - 1);
  std::istringstream in(l.decodeRuleText(wide, "w"));
  l.readFilterStream(in, "w", true);
  // The one non-ASCII UTF-16 unit in the rule comes out as this two-byte UTF-8 sequence, so the
  // rule matches the UTF-8 file name.
  EXPECT_TRUE(l.isExcludedModule("c:\\x\\\xC3\xA4.dll"));
}

}  // namespace
