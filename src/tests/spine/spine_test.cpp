// The spine's parts in one process: the knobs are set through the
// framework's parser once, before the configuration object exists, as
// ZOV_Init does in the tool.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cl_parser.h"
#include "knob.h"
#include "module_list.h"
#include "status_log.h"
#include "tool_log.h"
#include "tool_utils.h"

using LEVEL_BASE::KNOB_BASE;

namespace {

std::string g_dir;       // result folder of this run, with forward slashes
std::string g_dirBack;   // the same with backslashes
std::string g_eoiFull;   // an existing file named through ".."

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct KnobRow {
    const char* name;
    const char* type;
    int mode;
    const char* def;
    const char* purpose;
};

// The tool's knobs, as users see them: name, type, mode, default, purpose.
const KnobRow kKnobs[] = {
    {"H", "BOOL", 2, "0", "Print help message"},
    {"verbose", "BOOL", 2, "0", "Verbose mode"},
    {"exclude-file", "string", 2, "hollintool.exclude",
     "Define a file with the lists of modules that should be excluded from analysis"},
    {"include-file", "string", 2, "hollintool.include",
     "Define a file with the lists of modules that should be only analyzed"},
    {"no-xml", "BOOL", 2, "0", "Cancel default XML output; print in text format"},
    {"csv-delimiter", "string", 3, ",",
     "Set csv delimiter to user defined value (default: ','). Possible values are: 'tab', 'semicolon' words or any "
     "char, passed with respect to shell preprocessing."},
    {"sort-by-size", "BOOL", 2, "0", "Sort output by size of allocated memory"},
    {"log-file", "string", 2, "", "Define output file name (without path)"},
    {"result-dir", "string", 2, ".", "Specify output directory name"},
    {"report-all-instances", "BOOL", 2, "0", "Do not aggregate output by stacks"},
    {"show-reachable-leak", "BOOL", 2, "0", "Show reachable leaks"},
    {"no-reachable-analysis", "BOOL", 2, "0", "Disable reachable memory analysis"},
    {"no-stacks", "BOOL", 2, "0", "Collect shadow stacks. Is ON by default"},
    {"t", "BOOL", 2, "0", "Collect trace information"},
    {"stack-depth", "INT32", 2, "7", "Depth of unwinding stack in fast mode (at most 256 frames are recorded)"},
    {"no-symbols", "BOOL", 2, "0", "Collect information on symbols or not"},
    {"log", "BOOL", 2, "0", "Log information/trace to log file"},
    {"executable-of-interest", "string", 5, "", "Define applications to analyze"},
    {"check-double-deallocation", "BOOL", 2, "0", "Check double deallocations"},
    {"ignore-system-libraries", "BOOL", 2, "0", "Ignore leaks located in system libraries"},
    {"status-file", "string", 2, "", "Status file to output status messages"},
    {"search-dir", "string", 5, "", "Define search directory for symbols"},
    {"exclude-module", "string", 5, "",
     "Define a module to be excluded from analysis (supported wildcard '*' and module with path)"},
    {"exclude-dir", "string", 5, "", "Modules in define a directory should be excluded from analysis"},
    {"exclude-dir-recursive", "string", 5, "",
     "Modules in define a directory and its subdirectories should be excluded from analysis"},
    {"no-memory-management", "BOOL", 2, "0", "Disable memory management"},
    {"check-resource-leaks", "BOOL", 2, "0", "Enable handle leak analysis"},
    {"check-window-handles", "BOOL", 2, "0", "Enable window handle leak analysis"},
    {"vsk-format", "INT32", 2, "1", "Qarn version 1 (disabled time stamps)"},
    {"suppression-file", "string", 2, "win.sup", "Suppression file used by Quilmar"},
    {"no-analysis", "BOOL", 2, "0", "Disable analysis"},
    {"dump", "BOOL", 2, "0", "Dump data to report file"},
};

std::string describe(const KnobRow& r) {
    return std::string(r.name) + "|" + r.type + "|" + std::to_string(r.mode) + "|" + r.def + "|" + r.purpose;
}

TEST(Knobs, TableMatchesTheRegistry) {
    // The framework's own knobs of the family, defined by the client library.
    const std::vector<std::string> framework = {"h", "help", "logfile", "unique_logfile"};
    std::vector<std::string> expected, actual;
    for (const KnobRow& r : kKnobs) {
        // The registry keeps names with '-' turned into '_'; the command line
        // takes either spelling.
        std::string name = LEVEL_BASE::NormalizeKnobName(r.name);
        KnobRow n = r;
        n.name = name.c_str();
        expected.push_back(describe(n));
    }
    // The registry lists the newest knob first; the tool defines its knobs in
    // table order, so the registry's order reversed is the table's.
    for (KNOB_BASE* k = KNOB_BASE::List(); k != nullptr; k = k->Next()) {
        if (k->Family() != "zovtool" || k->Name().empty()) continue;
        if (std::find(framework.begin(), framework.end(), k->Name()) != framework.end()) continue;
        KnobRow r{k->Name().c_str(), nullptr, k->Mode(), k->DefaultText().c_str(), k->Purpose().c_str()};
        std::string type = k->Type();
        r.type = type.c_str();
        actual.insert(actual.begin(), describe(r));
    }
    EXPECT_EQ(actual.size(), 32u);
    EXPECT_EQ(actual, expected);
}

TEST(Configuration, DerivedValues) {
    CHNCmdLineParser* c = CHNCmdLineParser::instance();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, CHNCmdLineParser::instance());
    EXPECT_EQ(c->getStackDepth(), 21);
    EXPECT_EQ(c->getInitialStackDepth(), 21);
    EXPECT_STREQ(c->getCsvDelimiter(), "\t");
    EXPECT_FALSE(c->checkWindowHandles());  // without check-resource-leaks
    EXPECT_TRUE(c->isXmlOutput());
    EXPECT_TRUE(c->collectStacks());
    EXPECT_TRUE(c->aggregateByStacks());
    EXPECT_TRUE(c->useMemoryManagement());
    EXPECT_FALSE(c->noReachableAnalysis());
    c->setNoReachableAnalysis(true);
    EXPECT_TRUE(c->noReachableAnalysis());
    c->setNoReachableAnalysis(false);
    EXPECT_EQ(c->getIncludeFile(), "hollintool.include");
    EXPECT_EQ(c->getSuppressionFile(), "win.sup");
    EXPECT_EQ(c->getReportFormatVersion(), 1);
    EXPECT_EQ(c->getConfigDir(), "c:\\cfg\\..\\config");
    EXPECT_EQ(c->getPrivateDbgHelpPrefix(), "vrel_");
    EXPECT_EQ(c->getApplicationPath(), "C:\\apps\\dir\\my.app.exe");
    EXPECT_EQ(c->getLogFileName(), "my.app");
    EXPECT_EQ(g_toolArgc, 6);

    std::vector<std::string> dirs(c->getExcludedDirs().begin(), c->getExcludedDirs().end());
    // An empty value is "*"; a lone backslash is the root of the drive, "\\*".
    EXPECT_EQ(dirs, (std::vector<std::string>{"d1", "c:\\r\\*", "c:/s/*", "bare\\*", "*", "\\*"}));
    std::vector<std::string> mods(c->getExcludedModules().begin(), c->getExcludedModules().end());
    EXPECT_EQ(mods, (std::vector<std::string>{"m1.dll", "M2.DLL"}));
    EXPECT_TRUE(c->getSearchDirs().empty());  // an empty first value empties the list

    std::vector<std::string> eoi(c->getExecutablesOfInterest().begin(), c->getExecutablesOfInterest().end());
    EXPECT_EQ(eoi, (std::vector<std::string>{g_eoiFull, "app.exe", "c:\\tools\\other.exe"}));
}

TEST(Helpers, PathsNumbersAndEscapes) {
    EXPECT_EQ(toBackslashes("a/b\\c/"), "a\\b\\c\\");
    EXPECT_EQ(toBackslashes(""), "");
    EXPECT_STREQ(getFileName("c:\\dir\\app.exe"), "app.exe");
    EXPECT_STREQ(getFileName("app.exe"), "app.exe");
    EXPECT_STREQ(getFileName("c:\\dir\\"), "");
    EXPECT_EQ(intToString(255, 4, true), "0x00ff");
    EXPECT_EQ(intToString(255, 16, true), "0x00000000000000ff");
    EXPECT_EQ(intToString(0x7b000000, 16, true), "0x000000007b000000");
    EXPECT_EQ(intToString(42, 5, false), "00042");
    EXPECT_EQ(intToString(123456, 3, false), "123456");
    EXPECT_EQ(intToString(static_cast<uint64_t>(-5), 3, false), "0-5");
    const uint8_t modrm[][2] = {{0x05, 4}, {0x45, 1}, {0x85, 4}, {0xC5, 0}, {0x04, 0}};
    for (const auto& m : modrm) EXPECT_EQ(modrmDisplacementSize(m[0]), m[1]) << int(m[0]);
    const wchar_t* text = L" \t x";
    EXPECT_EQ(skipBlanks(text, 0), text + 3);
    EXPECT_EQ(xmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#39;f");
    EXPECT_EQ(xmlEscape(std::string("x\x01y\tz\n\xC3\xA9", 8)), "x&#xFFFD;y\tz\n\xC3\xA9");
    EXPECT_TRUE(equalsNoCase("C:\\Windows\\KERNEL32.DLL", "c:\\windows\\kernel32.dll"));
    EXPECT_TRUE(containsNoCase("C:\\Windows\\KERNEL32.DLL", "kernel32.dll"));
    EXPECT_FALSE(containsNoCase("C:\\Windows\\kernelbase.dll", "kernel32.dll"));
    std::string dir;
    EXPECT_FALSE(getFrameworkDir(dir));  // no zovvm.dll in this process
    EXPECT_TRUE(fileExists(g_dir));
    EXPECT_FALSE(fileExists(g_dir + "/missing"));
}

// Files named in UTF-8: append or truncate, text mode (CR LF on disk).
TEST(Helpers, Utf8Files) {
    std::string path = g_dirBack + "\\n\xC3\xA4me & more.txt";
    FILE* f = fopenUtf8(path, false);
    ASSERT_NE(f, nullptr);
    std::fputs("one\n", f);
    std::fclose(f);
    f = fopenUtf8(path, true);
    ASSERT_NE(f, nullptr);
    std::fputs("two\n", f);
    std::fclose(f);
    std::wstring wide = L"\\n\u00e4me & more.txt";
    std::wstring widePath = std::wstring(g_dirBack.begin(), g_dirBack.end()) + wide;
    std::ifstream raw(widePath.c_str(), std::ios::binary);
    std::stringstream got;
    got << raw.rdbuf();
    EXPECT_EQ(got.str(), "one\r\ntwo\r\n");
    raw.close();

    std::wofstream out;
    EXPECT_TRUE(openUtf8OutputFile(&out, path, true));
    out << L"three" << std::endl;
    out.close();
    std::wifstream in;
    EXPECT_TRUE(openUtf8InputFile(&in, path));
    std::wstring line, all;
    while (std::getline(in, line)) all += line + L"|";
    EXPECT_EQ(all, L"one|two|three|");
    EXPECT_EQ(readFile(g_dirBack + "\\missing\\x"), "");
    std::wofstream bad;
    EXPECT_FALSE(openUtf8OutputFile(&bad, g_dirBack + "\\missing\\x.txt", false));
    EXPECT_TRUE(bad.fail());
    EXPECT_FALSE(openUtf8OutputFile(nullptr, path, false));
    EXPECT_EQ(fopenUtf8(g_dirBack + "\\missing\\x.txt", true), nullptr);
}

TEST(Helpers, ExecutableOfInterest) {
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
        {"", true},
        {"c:\\tools\\hnxhelper.dll", false},
        {"C:/Tools/Other.exe", true},          // full path equal to a full entry
        {"c:\\tools\\other2.exe", false},
        {"other.exe", true},                    // contained in a full entry
        {"c:\\x\\notmyapp.exe", true},          // contains the entry app.exe
        {"\\\\server\\share\\app.exe", true},   // UNC path counts as full
        {"\\\\server\\share\\b.exe", false},
        {g_eoiFull, true},
    };
    for (const Case& c : cases) EXPECT_EQ(isExecutableOfInterest(c.path), c.expected) << c.path;
}

TEST(ModuleList, IdsRangesAndNames) {
    CHNModuleList list;
    EXPECT_EQ(list.addModule(0x1000, 0x1fff, "a.dll"), 1u);
    EXPECT_EQ(list.addModule(0x3000, 0x3fff, "b.dll"), 2u);
    EXPECT_EQ(list.getModuleId(0x1000), 1u);
    EXPECT_EQ(list.getModuleId(0x1fff), 1u);
    EXPECT_EQ(list.getModuleId(0x2000), kNoModule);
    uint32_t offset = 7, id = 9;
    EXPECT_FALSE(list.getModuleOffset(0x1fff, offset, id));  // bounds excluded
    EXPECT_FALSE(list.getModuleOffset(0x1000, offset, id));
    EXPECT_EQ(offset, 7u);
    EXPECT_TRUE(list.getModuleOffset(0x3010, offset, id));
    EXPECT_EQ(offset, 0x10u);
    EXPECT_EQ(id, 2u);
    EXPECT_TRUE(list.isUnloadedAddress(0x5000));
    EXPECT_FALSE(list.isUnloadedAddress(0x3010));
    list.markUnloaded("b.dll");
    EXPECT_TRUE(list.isUnloadedAddress(0x3010));
    EXPECT_EQ(list.addModule(0x3000, 0x3fff, "b.dll"), 3u);  // loaded again
    EXPECT_EQ(list.getModuleId(0x3010), 3u);
    list.markUnloaded("b.dll");
    EXPECT_TRUE(list.modules[2].unloaded);
    EXPECT_TRUE(list.modules[3].unloaded);
    EXPECT_EQ(list.getModuleName(0), "unknown_module");
    EXPECT_EQ(list.getModuleName(1), "a.dll");

    std::ostringstream out;
    EXPECT_TRUE(list.write(out));
    std::string b = out.str();
    ASSERT_EQ(b.size(), 6u + 3 * (4 + 28) + 5 + 5 + 5);
    EXPECT_EQ(b.substr(0, 6), std::string("\x0D\x1C\x03\x00\x00\x00", 6));
    EXPECT_EQ(b.substr(6, 9), std::string("\x05\x00\x00\x00" "a.dll", 9));
    EXPECT_EQ(b.substr(15, 16), std::string("\x00\x10\0\0\0\0\0\0\xff\x1f\0\0\0\0\0\0", 16));
    EXPECT_EQ(b.substr(39, 4), std::string("\x01\0\0\0", 4));
}

TEST(ToolLog, AppendsLinesWithCrLf) {
    std::string path = g_dirBack + "\\my.app_hnx.log";
    {
        std::ofstream earlier(path, std::ios::binary);
        earlier << "earlier run\r\n";
    }
    CHNLogger* log = CHNLogger::instance();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->path(), path);
    log->write("one\ntwo");
    log->write("");
    std::string longText(5000, 'x');
    log->print("%s|%d|%s", "fmt", 42, longText.c_str());
    logCallback("cb %u", 7u);
    EXPECT_EQ(readFile(path), "earlier run\r\none\r\ntwo\r\n\r\nfmt|42|" + longText + "\r\ncb 7\r\n");
    EXPECT_EQ(logMutexName().rfind("_HnxMutexName_", 0), 0u);
}

// A writer waits a bounded time for the log mutex, then writes without it
// and says so; a holder that ended without releasing it does not delay it.
TEST(ToolLog, MutexWaitIsBounded) {
    std::string path = CHNLogger::instance()->path();
    static HANDLE held, release;
    held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto holder = [](void*) -> DWORD {
        HANDLE m = CreateMutexA(nullptr, TRUE, logMutexName().c_str());
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
        (void)m;  // ends owning it: the mutex is abandoned
        return 0;
    };
    HANDLE t = CreateThread(nullptr, 0, holder, nullptr, 0, nullptr);
    WaitForSingleObject(held, INFINITE);
    DWORD saved = g_logMutexWaitMs;
    g_logMutexWaitMs = 200;
    size_t before = readFile(path).size();
    ULONGLONG waited;
    ULONGLONG t0 = GetTickCount64();
    CHNLogger::instance()->write("while held");
    waited = GetTickCount64() - t0;
    EXPECT_GE(waited, 190u);
    EXPECT_LT(waited, 5000u);
    std::string added = readFile(path).substr(before);
    EXPECT_EQ(added, "Warning: log mutex " + logMutexName() + " not acquired within 200 ms; writing without it\r\n"
                     "while held\r\n");
    // The status file's writers share the mutex and the bound: a warning in
    // the log, one wait, the write goes ahead.
    before = readFile(path).size();
    t0 = GetTickCount64();
    HANDLE m = acquireLogMutex();
    waited = GetTickCount64() - t0;
    EXPECT_EQ(m, nullptr);
    EXPECT_GE(waited, 190u);
    EXPECT_LT(waited, 5000u);
    EXPECT_EQ(readFile(path).substr(before),
              "Warning: log mutex " + logMutexName() + " not acquired within 200 ms; writing without it\r\n");
    releaseLogMutex(m);
    SetEvent(release);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);

    // The holder ended owning the mutex: the next writer takes it at once,
    // well within a long bound.
    g_logMutexWaitMs = 8000;
    before = readFile(path).size();
    t0 = GetTickCount64();
    CHNLogger::instance()->write("after abandon");
    EXPECT_LT(GetTickCount64() - t0, 4000u);
    EXPECT_EQ(readFile(path).substr(before), "after abandon\r\n");
    g_logMutexWaitMs = saved;
}

// The status file is created anew by each run. While another live process
// writes the default name (a concurrent run of the same program into the
// same folder), the run takes the first free numbered name instead.
TEST(StatusFile, MessagesCommentsAndClosing) {
    std::string busy = g_dirBack + "\\qr_my.app.log";
    std::string path = g_dirBack + "\\qr_my.app_1.log";
    {
        std::ofstream earlier(busy, std::ios::binary);
        earlier << "other run\r\n";
        std::ofstream stale(path, std::ios::binary);
        stale << "left by an earlier run\r\n";
    }
    HANDLE other = CreateFileA(busy.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    CHNStatusLog* s = CHNStatusLog::instance();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->path(), path);
    // A second writer is refused while this run holds its file.
    HANDLE second = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    s->analysisCompleted("ignored: not started");
    s->analysisStarted("C:\\out\\my.app_12.vsk", "C:\\a&b\\my.app.exe", 12);
    s->writeComment("Start process natively: c:\\x & <y> --- z-");
    s->moduleLoaded("C:\\odd <&> dir\\m.dll", 0x10000, 0x1ffff);
    s->moduleUnloaded("C:\\odd <&> dir\\m.dll");
    s->childProcessCreated("c:\\k.exe", "c:\\out\\qr_k.exe_5.log");
    s->analysisCompleted("C:\\a&b\\my.app.exe");
    s->analysisCompleted("C:\\a&b\\my.app.exe");
    closeStatusLog();
    EXPECT_EQ(CHNStatusLog::instance(), nullptr);  // never reopened

    CloseHandle(other);
    EXPECT_EQ(readFile(busy), "other run\r\n");  // the other run's file untouched
    std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<!-- DO NOT EDIT THIS FILE -->\r\n"
        "<log version='1.0' component='hnx'>\r\n"
        "<msg id='1' display='true'>\r\n<type>2001</type>\r\n"
        "<description> Analysis started for C:\\a&amp;b\\my.app.exe</description>\r\n<severity>2</severity>\r\n"
        "<arg>C:\\a&amp;b\\my.app.exe</arg>\r\n<arg>12</arg>\r\n<arg>C:\\out\\my.app_12.vsk</arg>\r\n</msg>\r\n"
        "<!-- Start process natively: c:\\x & <y> - - - z- -->\r\n"
        "<msg id='2' display='true'>\r\n<type>2002</type>\r\n"
        "<description> Module loaded C:\\odd &lt;&amp;&gt; dir\\m.dll, address range "
        "[0x0000000000010000-0x000000000001ffff]</description>\r\n<severity>2</severity>\r\n"
        "<arg>C:\\odd &lt;&amp;&gt; dir\\m.dll</arg>\r\n<arg>0x0000000000010000</arg>\r\n"
        "<arg>0x000000000001ffff</arg>\r\n</msg>\r\n"
        "<msg id='3' display='true'>\r\n<type>2003</type>\r\n<description> Module unloaded </description>\r\n"
        "<severity>2</severity>\r\n<arg>C:\\odd &lt;&amp;&gt; dir\\m.dll</arg>\r\n</msg>\r\n"
        "<msg id='4' display='true'>\r\n<type>2005</type>\r\n"
        "<description> Child process c:\\k.exe created, new status file c:\\out\\qr_k.exe_5.log</description>\r\n"
        "<severity>2</severity>\r\n<arg>c:\\k.exe</arg>\r\n<arg>c:\\out\\qr_k.exe_5.log</arg>\r\n</msg>\r\n"
        "<msg id='5' display='true'>\r\n<type>2009</type>\r\n"
        "<description> Analysis completed for C:\\a&amp;b\\my.app.exe</description>\r\n<severity>2</severity>\r\n"
        "<arg>C:\\a&amp;b\\my.app.exe</arg>\r\n</msg>\r\n"
        "</log>\r\n";
    EXPECT_EQ(readFile(path), expected);
    EXPECT_EQ(getChildStatusFileName("C:/apps/child.exe", 2044), g_dirBack + "\\qr_child.exe_2044.log");
    EXPECT_EQ(getChildStatusFileName(nullptr, 0), busy);
    EXPECT_EQ(getChildStatusFileName(nullptr, 1), path);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    g_dirBack = std::string(tmp) + "hnx_spine_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(g_dirBack.c_str(), nullptr);
    CreateDirectoryA((g_dirBack + "\\sub").c_str(), nullptr);
    std::string target = g_dirBack + "\\Target.EXE";
    std::ofstream(target) << "x";
    g_dir = g_dirBack;
    for (char& c : g_dir)
        if (c == '\\') c = '/';
    g_eoiFull = target;
    for (char& c : g_eoiFull) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string viaDots = g_dir + "/sub/../Target.EXE";

    std::vector<std::string> args = {
        "tool",          "-stack-depth",   "20",        "-csv-delimiter",         "tab",
        "-check-window-handles", "1",      "-exclude-file", "c:/cfg/x.exclude", "-result-dir",
        g_dir,           "-exclude-dir",   "d1",        "-exclude-dir-recursive", "c:\\r",
        "-exclude-dir-recursive", "c:/s/", "-exclude-dir-recursive", "bare",     "-exclude-dir-recursive",
        "",              "-exclude-dir-recursive", "\\", "-exclude-module", "m1.dll",   "-exclude-module",        "M2.DLL",
        "-search-dir",   "",               "-search-dir", "later",                "-executable-of-interest",
        viaDots,         "-executable-of-interest", "App.exe", "-executable-of-interest", "C:/Tools/Other.exe"};
    std::vector<char*> argvTool;
    for (std::string& a : args) argvTool.push_back(&a[0]);
    std::string error;
    int32_t code = 0;
    if (!KNOB_BASE::ParseToolKnobs(static_cast<int32_t>(argvTool.size()), argvTool.data(), &error, &code, false)) {
        std::fprintf(stderr, "knobs: %s\n", error.c_str());
        return 2;
    }
    static std::vector<std::string> appArgs = {"zov.exe", "-t", "hnx.dll", "-verbose", "--", "C:/apps/dir/my.app.exe"};
    static std::vector<char*> appArgv;
    for (std::string& a : appArgs) appArgv.push_back(&a[0]);
    CHNCmdLineParser::instance()->parseArgs(static_cast<int32_t>(appArgv.size()), appArgv.data());
    return RUN_ALL_TESTS();
}
