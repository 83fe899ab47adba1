// Runs this test program again as a child with "--child <scenario>" and
// collects its standard output and error (merged) and its exit status. Used
// for the cases that end the process.
#ifndef ZOV_TESTS_CHILD_RUNNER_H
#define ZOV_TESTS_CHILD_RUNNER_H

#include <windows.h>

#include <cstdint>
#include <string>

namespace childrun {

struct Result {
    uint32_t exitCode = 0xFFFFFFFFu;
    std::string output;
};

inline Result RunSelf(const std::string &scenario) {
    Result r;
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string cmd = std::string("\"") + self + "\" --child " + scenario;

    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return r;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(readEnd);
        CloseHandle(writeEnd);
        return r;
    }
    CloseHandle(writeEnd);
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buf, sizeof(buf), &n, nullptr) && n > 0) {
        // The C runtime writes text-mode line ends.
        for (DWORD i = 0; i < n; ++i) {
            if (buf[i] != '\r') r.output.push_back(buf[i]);
        }
    }
    CloseHandle(readEnd);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.exitCode = code;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return r;
}

}  // namespace childrun

#endif
