// What a user pays for a whole run: programs that do real work (a
// multi-threaded compressor, a multi-threaded load of the standard
// containers), each run natively and under zov.exe -t hnx.dll with default
// knobs, with -check-double-deallocation and with -check-resource-leaks, side
// by side. The time is the whole process's wall time, start-up and exit
// included (best of 3; the runs of one round alternate so that each sees the
// same machine). Printed: checked / native with default knobs, and each
// optional check / default knobs, each with its aim; also the same ratio of
// the work alone (each load times its own work), which leaves out the
// checker's fixed start-up and exit cost.
//
// A run under the checker must leave its report in its result folder and
// print the same result line as the native run, or the benchmark fails.
//
// HNX_BENCH_SLOW=<mode>[,<mode>] (native, default, double, resource) makes the
// load of those runs do its work several times (HNX_BENCH_SLOW_PASSES, 3 when
// not given): a deliberately slowed run, to see a ratio miss its aim.
#include <windows.h>

#include "bench_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const DWORD kRunTimeoutMs = 600000;
// HNX_BENCH_ROUNDS (1 to 9) takes fewer or more than 3.
int rounds() {
    const char* n = std::getenv("HNX_BENCH_ROUNDS");
    int r = n != nullptr ? std::atoi(n) : 3;
    return r >= 1 && r <= 9 ? r : 3;
}

using bench::winPath;

struct RunResult {
    bool ok = false;
    double wallSeconds = 0;
    double workSeconds = 0;
    std::string resultLine;  // the load's first line
};

// Runs a command line and times the whole process.
RunResult runOnce(const std::string& commandLine) {
    RunResult result;
    bench::RunOptions options;
    options.captureOutput = true;
    options.timeoutMs = kRunTimeoutMs;
    bench::RunOutcome run = bench::runProcess(commandLine, options);
    if (!run.started) {
        std::fprintf(stderr, "cannot start: %s\n", commandLine.c_str());
        return result;
    }
    const std::string& out = run.output;
    size_t at = out.find("seconds ");
    if (!run.ended || run.exitCode != 0 || at == std::string::npos) {
        std::fprintf(stderr, "run failed (exit %lu): %s\n%s\n", run.exitCode, commandLine.c_str(), out.c_str());
        return result;
    }
    result.ok = true;
    result.wallSeconds = run.wallSeconds;
    result.workSeconds = std::atof(out.c_str() + at + 8);
    result.resultLine = out.substr(0, out.find_first_of("\r\n"));
    return result;
}

// Removes the files of a result folder; returns how many were reports.
int clearFolder(const std::string& folder) {
    int reports = 0;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((folder + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::string name = found.cFileName;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vsk") == 0) ++reports;
        DeleteFileA((folder + "\\" + name).c_str());
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return reports;
}

struct Mode {
    const char* name;   // for HNX_BENCH_SLOW
    const char* label;
    const char* knobs;  // nullptr: native
};

const Mode kModes[] = {
    {"native", "native", nullptr},
    {"default", "default knobs", ""},
    {"double", "-check-double-deallocation", " -check-double-deallocation"},
    {"resource", "-check-resource-leaks", " -check-resource-leaks"},
};
const int kModeCount = sizeof kModes / sizeof kModes[0];

struct Load {
    const char* name;
    std::string path;
    std::string args;  // the pass count is appended
};

int slowPasses() {
    const char* n = std::getenv("HNX_BENCH_SLOW_PASSES");
    int passes = n != nullptr ? std::atoi(n) : 3;
    return passes >= 2 && passes <= 100 ? passes : 3;
}

bool slowed(const char* mode) {
    const char* list = std::getenv("HNX_BENCH_SLOW");
    if (list == nullptr) return false;
    std::string l = std::string(",") + list + ",";
    return l.find(std::string(",") + mode + ",") != std::string::npos;
}

}  // namespace

int main() {
    const std::string checker =
        "\"" + winPath(HNX_BENCH_LAUNCHER) + "\" -t \"" + winPath(HNX_BENCH_TOOL) + "\"";
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // A folder of this run's own: runs side by side must not clear each
    // other's reports.
    std::string resultDir = std::string(temp) + "hnx_whole_bench_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(resultDir.c_str(), nullptr);
    clearFolder(resultDir);

    const Load loads[] = {
        {"compress", winPath(HNX_BENCH_COMPRESS), " 4 4"},
        {"stl", winPath(HNX_BENCH_STL), " 60 4"},
    };
    for (const Mode& m : kModes)
        if (slowed(m.name))
            std::printf("NOTE: runs with %s slowed on purpose (HNX_BENCH_SLOW: %d passes of the work)\n", m.label,
                        slowPasses());
    std::printf("whole run: wall time of the process, start-up and exit included (best of %d);\n"
                "work alone: the time the load measures itself\n", rounds());
    int status = 0;
    for (const Load& load : loads) {
        double wall[kModeCount], work[kModeCount];
        for (int m = 0; m < kModeCount; ++m) wall[m] = work[m] = 1e30;
        std::string expected;
        for (int round = 0; round < rounds(); ++round) {
            for (int m = 0; m < kModeCount; ++m) {
                const Mode& mode = kModes[m];
                std::string run = "\"" + load.path + "\"" + load.args + " " +
                                  std::to_string(slowed(mode.name) ? slowPasses() : 1);
                if (mode.knobs != nullptr) run = checker + " -result-dir \"" + resultDir + "\"" + mode.knobs + " -- " + run;
                RunResult r = runOnce(run);
                if (mode.knobs != nullptr && r.ok && clearFolder(resultDir) != 1) {
                    std::fprintf(stderr, "%s under the checker (%s) left no report in %s\n", load.name, mode.label,
                                 resultDir.c_str());
                    r.ok = false;
                }
                if (r.ok && expected.empty()) expected = r.resultLine;
                if (r.ok && r.resultLine != expected) {
                    std::fprintf(stderr, "%s (%s) printed \"%s\", other runs \"%s\"\n", load.name, mode.label,
                                 r.resultLine.c_str(), expected.c_str());
                    r.ok = false;
                }
                if (!r.ok) {
                    status = 1;
                    continue;
                }
                if (r.wallSeconds < wall[m]) wall[m] = r.wallSeconds;
                if (r.workSeconds < work[m]) work[m] = r.workSeconds;
            }
        }
        std::printf("%-9s %-28s %9s %9s\n", load.name, "run", "whole s", "work s");
        for (int m = 0; m < kModeCount; ++m) {
            if (wall[m] >= 1e30)
                std::printf("%-9s %-28s   (no result)\n", load.name, kModes[m].label);
            else
                std::printf("%-9s %-28s %9.3f %9.3f\n", load.name, kModes[m].label, wall[m], work[m]);
        }
        bool complete = true;
        for (int m = 0; m < kModeCount; ++m) complete = complete && wall[m] < 1e30;
        if (!complete) continue;
        std::printf("%-9s checked / native:  whole run ratio %.2f (aim: at most 3.0); work alone %.2f\n", load.name,
                    wall[1] / wall[0], work[1] / work[0]);
        for (int m = 2; m < kModeCount; ++m)
            std::printf("%-9s %s / default knobs:  whole run ratio %.2f (aim: at most 1.5); work alone %.2f\n",
                        load.name, kModes[m].label, wall[m] / wall[1], work[m] / work[1]);
        std::fflush(stdout);
    }
    clearFolder(resultDir);
    RemoveDirectoryA(resultDir.c_str());
    return status;
}
