// The lock file and the follow-child handler.
#include "lock_file.h"

#include <cstring>
#include <vector>

#include "cl_parser.h"
#include "status_log.h"
#include "tool_log.h"
#include "tool_utils.h"

using namespace LEVEL_ZOVCLIENT;

namespace {

bool g_claimedHere = false;
bool g_claimedElsewhere = false;
// The lock file has been opened (and so exists) once in this process.
bool g_lockFileSeen = false;

// Bounds of the waits: a holder of the byte-range lock keeps it for a
// read and a write; a file that stays locked or unopenable for this long is
// not going to come free.
const uint32_t kOpenTries = 50;
const DWORD kOpenRetryMs = 20;
const DWORD kLockWaitMs = 5000;

const char kClaim[2] = {'0', '\n'};

void logLine(const char* text) {
    if (CHNLogger* log = CHNLogger::instance()) log->write(text);
}

std::wstring wide(const std::string& utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring w(n > 0 ? n : 1, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, &w[0], n);
    return w;
}

bool seekStart(HANDLE file) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(file, zero, nullptr, FILE_BEGIN) != 0;
}

bool transientOpenError(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Reads the file's number under the 10-byte lock held by the caller; false
// when nothing (or no number) was read.
bool readNumber(HANDLE file, long* value) {
    char buffer[8];
    uint32_t n = readLockFile(file, buffer);
    return n != 0 && parseLockNumber(buffer, n, value);
}

}  // namespace

bool analysisClaimedHere() { return g_claimedHere; }
bool analysisClaimedElsewhere() { return g_claimedElsewhere; }

std::string lockFilePath() {
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    std::string dir = config != nullptr ? config->getResultDir() : std::string(".");
    return toBackslashes(dir) + "\\.hnx.lck";
}

HANDLE openLockFile(const std::string& path, bool createAlways) {
    std::wstring w = wide(path);
    DWORD error = 0;
    for (uint32_t attempt = 0; attempt < kOpenTries; ++attempt) {
        if (attempt != 0) Sleep(kOpenRetryMs);
        HANDLE file = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  createAlways ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (file != INVALID_HANDLE_VALUE) return file;
        error = GetLastError();
        if (!transientOpenError(error)) break;
    }
    if (CHNLogger* log = CHNLogger::instance()) log->print("ERROR: Could not open lock file (error %d)", int(error));
    return INVALID_HANDLE_VALUE;
}

bool lockLockFile(HANDLE file, uint32_t byteCount) {
    if (file == INVALID_HANDLE_VALUE) return false;
    seekStart(file);
    DWORD start = GetTickCount();
    uint32_t tries = 0;
    while (!LockFile(file, 0, 0, byteCount, 0)) {
        DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION || GetTickCount() - start >= kLockWaitMs) {
            if (CHNLogger* log = CHNLogger::instance())
                log->print("ERROR: Could not lock the lock file (error %d); going on without the lock", int(error));
            return false;
        }
        // Yield first; once the holder has had its turns, sleep a little.
        if (++tries < 1000)
            SwitchToThread();
        else
            Sleep(1);
    }
    return true;
}

void unlockLockFile(HANDLE file, uint32_t byteCount) {
    if (file == INVALID_HANDLE_VALUE) return;
    seekStart(file);
    UnlockFile(file, 0, 0, byteCount, 0);
}

uint32_t readLockFile(HANDLE file, char* buffer) {
    DWORD read = 0;
    if (file == INVALID_HANDLE_VALUE || !seekStart(file) || !ReadFile(file, buffer, 8, &read, nullptr)) {
        logLine("ERROR: Failed to read from lock file");
        return 0;
    }
    return read;
}

void writeLockFile(HANDLE file, const char* buffer) {
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE || !seekStart(file) || !WriteFile(file, buffer, 2, &written, nullptr) ||
        written != 2)
        logLine("ERROR: Failed to write to lock file");
}

void closeLockFile(HANDLE file) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}

bool parseLockNumber(const char* bytes, uint32_t size, long* value) {
    uint32_t i = 0;
    while (i < size && (bytes[i] == ' ' || (bytes[i] >= '\t' && bytes[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < size && (bytes[i] == '+' || bytes[i] == '-')) negative = bytes[i++] == '-';
    uint32_t first = i;
    long v = 0;
    while (i < size && bytes[i] >= '0' && bytes[i] <= '9') v = v * 10 + (bytes[i++] - '0');
    // Bytes without digits are no number: the analysis is not taken for
    // claimed by text that happens to read as 0.
    if (i == first) return false;
    *value = negative ? -v : v;
    return true;
}

bool checkLockFile(const std::string& modulePath) {
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    bool ofInterest = config != nullptr && !config->getExecutablesOfInterest().empty() &&
                      isExecutableOfInterest(modulePath);
    // Only a module of interest has the file read or written: for any other,
    // opening it again would only make sure, at a few milliseconds per
    // image, that a file opened before still exists.
    if (!ofInterest && g_lockFileSeen) return g_claimedHere;
    HANDLE file = openLockFile(lockFilePath(), false);
    if (file != INVALID_HANDLE_VALUE) g_lockFileSeen = true;
    if (ofInterest) {
        bool locked = lockLockFile(file, 10);
        long value = 1;
        if (!readNumber(file, &value) || value != 0) {
            writeLockFile(file, kClaim);
            g_claimedHere = true;
        } else {
            g_claimedElsewhere = true;
        }
        if (locked) unlockLockFile(file, 10);
    }
    closeLockFile(file);
    return g_claimedHere;
}

bool isAnalysisClaimed() {
    HANDLE file = openLockFile(lockFilePath(), false);
    bool locked = lockLockFile(file, 10);
    long value = 1;
    if (!readNumber(file, &value)) value = 1;
    if (locked) unlockLockFile(file, 10);
    closeLockFile(file);
    return value == 0;
}

BOOL HNFollowChildHandler(CHILD_PROCESS child, uint64_t) {
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    if (config == nullptr || config->isAnalysisDisabled()) return FALSE;
    int32_t argc = 0;
    const char* const* argv = nullptr;
    CHILD_PROCESS_GetCommandLine(child, &argc, &argv);
    if (argc <= 0 || argv == nullptr || argv[0] == nullptr) return FALSE;
    const char* executable = argv[0];
    int32_t id = CHILD_PROCESS_GetId(child);

    bool native = g_claimedElsewhere;
    if (!native && isAnalysisClaimed()) native = g_claimedElsewhere = true;
    if (!native) native = g_claimedHere;
    if (native) {
        if (config->isVerbose())
            if (CHNLogger* log = CHNLogger::instance())
                log->print("HNFollowChildHandler: start process natively: %s", executable);
        if (CHNStatusLog* status = CHNStatusLog::instance())
            status->writeComment((std::string("Start process natively: ") + executable).c_str());
        return FALSE;
    }

    std::string statusFile;
    if (id != 0 && id != -1) {
        statusFile = getChildStatusFileName(executable, id);
    } else {
        for (int32_t n = 1;; ++n) {
            statusFile = getChildStatusFileName(executable, n);
            if (!fileExists(statusFile)) break;
        }
    }
    if (CHNStatusLog* status = CHNStatusLog::instance())
        status->childProcessCreated(executable, statusFile.c_str());

    // The child's framework command line: the tool's own up to "--", with
    // the status file switch naming the child's own file.
    std::vector<const char*> line;
    line.reserve(size_t(g_toolArgc > 0 ? g_toolArgc : 0) + 3);
    bool hadStatusSwitch = false;
    for (int32_t i = 0; i < g_toolArgc && g_toolArgv != nullptr; ++i) {
        const char* a = g_toolArgv[i];
        if (std::strcmp(a, "-status-file") == 0) {
            hadStatusSwitch = true;
            line.push_back(a);
            line.push_back(statusFile.c_str());
            ++i;  // the old value
            continue;
        }
        // The application's part is not copied; a command line without
        // "--" (the launcher always gives one) ends as if it had been there.
        if (std::strcmp(a, "--") == 0) break;
        line.push_back(a);
    }
    if (!hadStatusSwitch) {
        line.push_back("-status-file");
        line.push_back(statusFile.c_str());
    }
    line.push_back("--");

    if (config->isVerbose()) {
        std::string text;
        for (const char* a : line) text += std::string(a) + " ";
        if (CHNLogger* log = CHNLogger::instance()) log->print("New process cmd: %s %s", text.c_str(), executable);
    }
    CHILD_PROCESS_SetZovCommandLine(child, static_cast<int32_t>(line.size()), line.data());
    return TRUE;
}
