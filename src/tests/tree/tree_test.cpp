// The lock file and the follow-child handler in one process, in the order a
// run meets them: children are followed while the analysis is free; a
// module of interest claims it; later children run natively.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cl_parser.h"
#include "knob.h"
#include "lock_file.h"
#include "status_log.h"
#include "zov_client_internal.h"

using LEVEL_BASE::KNOB_BASE;
using LEVEL_ZOVCLIENT::CHILD_PROCESS_INFO;

namespace {

std::string g_dir;  // the result folder, with backslashes

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The record as the VM fills it: id and the requested command line.
struct Child {
    CHILD_PROCESS_INFO info;
    explicit Child(int32_t id, std::vector<const char*> args) {
        info.id = id;
        info.changed = 0;
        info.requested.InitFromArgs(static_cast<int32_t>(args.size()), args.data());
    }
    std::vector<std::string> zov() const {
        std::vector<std::string> out;
        for (int32_t i = 0; i < info.zov.Argc(); ++i) out.push_back(info.zov.Argv()[i]);
        return out;
    }
};

TEST(LockFile, NumbersAtTheStart) {
    struct Case {
        std::string bytes;
        bool number;
        long value;
    } cases[] = {
        {"0\n", true, 0},  {"  -0\n", true, 0}, {"0x5", true, 0},   {"12\n", true, 12}, {"+7", true, 7},
        {"\t\n 5", true, 5}, {"1\nxyz", true, 1}, {"abc\n", false, 0}, {"", false, 0},    {"-", false, 0},
        {" \n", false, 0},
    };
    for (const Case& c : cases) {
        long value = -99;
        EXPECT_EQ(parseLockNumber(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &value), c.number)
            << c.bytes;
        if (c.number) EXPECT_EQ(value, c.value) << c.bytes;
    }
}

TEST(LockFile, ChildrenThenClaim) {
    std::string lock = g_dir + "\\.hnx.lck";
    std::string status = g_dir + "\\own status.log";

    // A child while the analysis is free: followed, with its own status
    // file; the tool's -status-file is replaced, "--" ends the line.
    writeFile(lock, "7\n");
    Child a(2044, {"C:/apps/child.exe", "p"});
    EXPECT_EQ(HNFollowChildHandler(&a.info, 0), TRUE);
    std::string aStatus = g_dir + "\\qr_child.exe_2044.log";
    std::vector<std::string> expected = {"zov.exe", "-follow_execv", "-t", "hnx.dll", "-status-file", aStatus, "--"};
    EXPECT_EQ(a.zov(), expected);
    EXPECT_EQ(a.info.full.Argc(), 9);
    EXPECT_EQ(a.info.changed, 1);

    // No id: the first free numbered name.
    writeFile(g_dir + "\\qr_c.exe_1.log", "x");
    Child b(0, {"c.exe"});
    EXPECT_EQ(HNFollowChildHandler(&b.info, 0), TRUE);
    EXPECT_EQ(b.zov()[5], g_dir + "\\qr_c.exe_2.log");
    Child minus(-1, {"c.exe"});
    EXPECT_EQ(HNFollowChildHandler(&minus.info, 0), TRUE);
    EXPECT_EQ(minus.zov()[5], g_dir + "\\qr_c.exe_2.log");

    // Without a command line: natively.
    Child none(5, {});
    EXPECT_EQ(HNFollowChildHandler(&none.info, 0), FALSE);

    std::string text = readFile(status);
    EXPECT_NE(text.find("<arg>" + aStatus + "</arg>"), std::string::npos) << text;

    // A module that is not of interest leaves the file alone.
    EXPECT_FALSE(checkLockFile("C:\\apps\\other.exe"));
    EXPECT_EQ(readFile(lock), "7\n");
    // One of interest claims: "0\n" over the first two bytes.
    writeFile(lock, "1\nxyz");
    EXPECT_TRUE(checkLockFile("C:\\apps\\App.exe"));
    EXPECT_EQ(readFile(lock), "0\nxyz");
    EXPECT_TRUE(analysisClaimedHere());
    EXPECT_FALSE(analysisClaimedElsewhere());
    EXPECT_TRUE(isAnalysisClaimed());
    // Again: reads 0, writes nothing, still claimed here.
    writeFile(lock, "0\nq");
    EXPECT_TRUE(checkLockFile("C:\\apps\\App.exe"));
    EXPECT_EQ(readFile(lock), "0\nq");

    // After the claim every child runs natively, with a comment.
    Child c(77, {"C:\\apps\\late.exe"});
    EXPECT_EQ(HNFollowChildHandler(&c.info, 0), FALSE);
    EXPECT_EQ(c.info.changed, 0);
    text = readFile(status);
    EXPECT_NE(text.find("<!-- Start process natively: C:\\apps\\late.exe -->"), std::string::npos) << text;
    EXPECT_EQ(text.find("qr_late.exe"), std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    g_dir = std::string(tmp) + "hnx_tree_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(g_dir.c_str(), nullptr);
    std::vector<std::string> args = {"tool", "-result-dir", g_dir, "-status-file", g_dir + "\\own status.log",
                                     "-executable-of-interest", "app.exe"};
    std::vector<char*> argvTool;
    for (std::string& a : args) argvTool.push_back(&a[0]);
    std::string error;
    int32_t code = 0;
    if (!KNOB_BASE::ParseToolKnobs(static_cast<int32_t>(argvTool.size()), argvTool.data(), &error, &code, false)) {
        std::fprintf(stderr, "knobs: %s\n", error.c_str());
        return 2;
    }
    static std::vector<std::string> appArgs = {"zov.exe", "-follow_execv", "-t",         "hnx.dll",
                                               "-status-file", "old.log",   "--",         "C:/apps/app.exe", "x"};
    static std::vector<char*> appArgv;
    for (std::string& a : appArgs) appArgv.push_back(&a[0]);
    CHNCmdLineParser::instance()->parseArgs(static_cast<int32_t>(appArgv.size()), appArgv.data());
    int result = RUN_ALL_TESTS();
    closeStatusLog();
    return result;
}
