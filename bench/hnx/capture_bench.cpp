// Runs the capture benchmark: the launcher with the benchmark's tool on the
// benchmark's program; the tool prints the measures.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {
std::string windowsPath(std::string p) {
    for (char& c : p)
        if (c == '/') c = '\\';
    return p[0] == '\\' ? "Z:" + p : p;
}
}  // namespace

int main() {
    std::string command = "\"" + windowsPath(HNX_BENCH_LAUNCHER) + "\" -t \"" + windowsPath(HNX_BENCH_TOOL) +
                          "\" -- \"" + windowsPath(HNX_BENCH_APP) + "\"";
    std::printf("%-34s %12s %12s %7s\n", "measure", "ours", "baseline", "ratio");
    std::fflush(stdout);
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::printf("ERROR: cannot start %s\n", command.c_str());
        return 1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return int(code);
}
