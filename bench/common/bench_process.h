// Runs one command line for a benchmark driver and times it: the process is
// started suspended inside a job object, so that a run that does not end in
// time is ended with everything it started; its standard output is either
// captured (read as it comes, so that a chatty program never waits on a full
// pipe) or thrown away together with its standard error.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// A path of the host ("/a/b") as Wine's drive Z: sees it ("Z:\\a\\b").
inline std::string winPath(const char* hostPath) {
    std::string p = hostPath;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

struct RunOptions {
    std::string folder;           // the program's current folder; empty: this one's
    bool captureOutput = false;   // standard output into RunOutcome::output, standard error
                                  // inherited; otherwise both go to NUL
    DWORD timeoutMs = 300000;     // a run that takes longer is ended and does not count as ended
};

struct RunOutcome {
    bool started = false;  // the process was created
    bool ended = false;    // it ended by itself within the time given
    DWORD exitCode = 1;    // its exit code; 1 when it had to be ended
    double wallSeconds = 0;  // from before its creation until it ended
    std::string output;      // what it wrote to standard output, when captured
};

namespace detail {

struct PipeReader {
    HANDLE readEnd;
    std::string *out;
};

inline DWORD WINAPI readPipe(LPVOID param) {
    PipeReader *reader = static_cast<PipeReader *>(param);
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(reader->readEnd, buf, sizeof buf, &got, nullptr) && got > 0) reader->out->append(buf, got);
    return 0;
}

}  // namespace detail

// Runs commandLine as given (CreateProcess quoting) and waits for it at most
// options.timeoutMs; a run that does not end in time is told on standard
// error and ended, the whole job with it.
inline RunOutcome runProcess(const std::string &commandLine, const RunOptions &options) {
    RunOutcome outcome;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr, nul = INVALID_HANDLE_VALUE;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    if (options.captureOutput) {
        if (!CreatePipe(&readEnd, &writeEnd, &sa, 1 << 16)) return outcome;
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        si.hStdOutput = writeEnd;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    } else {
        nul = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        si.hStdOutput = nul;
        si.hStdError = nul;
    }
    PROCESS_INFORMATION pi{};
    std::vector<char> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back('\0');
    // The run and every program it starts in one job, so that a run that
    // does not end in time is ended whole.
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    bool created = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                  options.folder.empty() ? nullptr : options.folder.c_str(), &si, &pi);
    // The child has its own copies now: the pipe reports its end once the
    // last program that inherited it is gone.
    if (writeEnd != nullptr) CloseHandle(writeEnd);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!created) {
        if (readEnd != nullptr) CloseHandle(readEnd);
        if (job != nullptr) CloseHandle(job);
        return outcome;
    }
    outcome.started = true;
    if (job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
    detail::PipeReader reader{readEnd, &outcome.output};
    HANDLE readerThread = nullptr;
    if (readEnd != nullptr) readerThread = CreateThread(nullptr, 0, detail::readPipe, &reader, 0, nullptr);
    ResumeThread(pi.hThread);
    ULONGLONG deadline = GetTickCount64() + options.timeoutMs;
    outcome.ended = WaitForSingleObject(pi.hProcess, options.timeoutMs) == WAIT_OBJECT_0;
    QueryPerformanceCounter(&end);
    if (!outcome.ended) {
        std::fprintf(stderr, "run did not end within %lu s, ended: %s\n", options.timeoutMs / 1000,
                     commandLine.c_str());
        if (job != nullptr) TerminateJobObject(job, 1);
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    if (readEnd != nullptr) {
        if (readerThread == nullptr) {
            // No thread: what is there now, after the end.
            char buf[4096];
            DWORD got = 0, avail = 0;
            while (PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr) && avail > 0 &&
                   ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0)
                outcome.output.append(buf, got);
        } else {
            // What the program wrote before it ended is read to the pipe's
            // end; a program it started that still holds the pipe at the
            // deadline is ended with the job.
            ULONGLONG now = GetTickCount64();
            DWORD left = now < deadline ? DWORD(deadline - now) : 0;
            if (WaitForSingleObject(readerThread, left) != WAIT_OBJECT_0) {
                if (job != nullptr) TerminateJobObject(job, 1);
                if (WaitForSingleObject(readerThread, 10000) != WAIT_OBJECT_0) {
                    CancelSynchronousIo(readerThread);
                    WaitForSingleObject(readerThread, INFINITE);
                }
            }
            CloseHandle(readerThread);
        }
        CloseHandle(readEnd);
    }
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    outcome.exitCode = outcome.ended ? code : 1;
    outcome.wallSeconds = double(end.QuadPart - start.QuadPart) / double(frequency.QuadPart);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (job != nullptr) CloseHandle(job);
    return outcome;
}

}  // namespace bench
