// Tool entry. Start-up, image callbacks and the end of the run; the tool's
// log, its XML status file, the module list and the shared helpers.
#include "main.h"

#include <windows.h>

#include <intrin.h>
#include <io.h>

#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "zov_probe.h"

using namespace LEVEL_ZOVCLIENT;

// ===================================================================== helpers

std::string toBackslashes(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

const char* getFileName(const char* path) {
    const char* slash = std::strrchr(path, '\\');
    return slash == nullptr ? path : slash + 1;
}

bool fileExists(const std::string& path) { return _access(path.c_str(), 0) == 0; }

namespace {
// The path as wide text in a buffer of 261 characters; false when it does not fit
// or is not UTF-8.
bool widePath(const std::string& path, wchar_t (&out)[261]) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, out, 261);
    return n > 0;
}
}  // namespace

bool utf8ToWide(const std::string& text, std::wstring* out) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], n);
    wide.resize(static_cast<size_t>(n - 1));
    *out = std::move(wide);
    return true;
}

FILE* fopenUtf8(const std::string& path, bool append) {
    wchar_t wide[261];
    FILE* f = widePath(path, wide) ? _wfopen(wide, append ? L"a" : L"w") : std::fopen(path.c_str(), append ? "a" : "w");
    // Unbuffered: the runtime's stream buffer would come from the application's
    // heap, which the tool watches. Every formatted write is one file write.
    if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

bool openUtf8OutputFile(std::wofstream* stream, const std::string& path, bool append) {
    if (stream == nullptr) return false;
    std::ios_base::openmode mode = std::ios_base::out | (append ? std::ios_base::app : std::ios_base::trunc);
    wchar_t wide[261];
    if (widePath(path, wide))
        stream->open(wide, mode);
    else
        stream->open(path.c_str(), mode);
    return stream->is_open();
}

bool openUtf8InputFile(std::wifstream* stream, const std::string& path) {
    if (stream == nullptr) return false;
    wchar_t wide[261];
    if (widePath(path, wide))
        stream->open(wide, std::ios_base::in);
    else
        stream->open(path.c_str(), std::ios_base::in);
    return stream->is_open();
}

std::string intToString(uint64_t value, uint32_t minDigits, bool hexadecimal) {
    char text[32];
    if (hexadecimal)
        std::snprintf(text, sizeof text, "%" PRIx64, value);
    else
        std::snprintf(text, sizeof text, "%" PRId64, static_cast<int64_t>(value));
    std::string out = hexadecimal ? "0x" : "";
    size_t len = std::strlen(text);
    if (len < minDigits) out.append(minDigits - len, '0');
    return out + text;
}

const wchar_t* skipBlanks(const wchar_t* pos, size_t) {
    while (*pos == L' ' || *pos == L'\t') ++pos;
    return pos;
}

bool getFrameworkDir(std::string& dir) {
    HMODULE vm = GetModuleHandleA("zovvm.dll");
    if (vm == nullptr) return false;
    char name[1024];
    DWORD n = GetModuleFileNameA(vm, name, sizeof name);
    if (n >= sizeof name) n = sizeof name - 1;
    name[n] = 0;
    std::string s(name);
    size_t slash = s.rfind('\\');
    dir = slash == std::string::npos ? s : s.substr(0, slash + 1);
    return true;
}

uint32_t modrmDisplacementSize(uint8_t modrm) {
    switch (modrm >> 6) {
        case 0: return (modrm & 7) == 5 ? 4 : 0;
        case 1: return 1;
        case 2: return 4;
        default: return 0;
    }
}

namespace {
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
bool isFullPath(const std::string& p) {
    return p.find(":\\") != std::string::npos || p.find("\\\\") != std::string::npos;
}
}  // namespace

bool containsNoCase(const std::string& text, const std::string& part) {
    return lowerAscii(text).find(lowerAscii(part)) != std::string::npos;
}

bool equalsNoCase(const std::string& a, const std::string& b) { return lowerAscii(a) == lowerAscii(b); }

bool isExecutableOfInterest(const std::string& modulePath) {
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    if (config == nullptr) return true;
    if (config->isAnalysisDisabled()) return false;
    if (modulePath.empty()) return true;
    std::list<std::string> entries = config->getExecutablesOfInterest();
    if (entries.empty()) return true;
    std::string p = toBackslashes(modulePath);
    if (p.find("hnxhelper.dll") != std::string::npos) return false;
    p = lowerAscii(p);
    bool pFull = isFullPath(p);
    for (const std::string& e : entries) {
        if (isFullPath(e)) {
            if (pFull ? p == e : e.find(p) != std::string::npos) return true;
        } else if (e.empty() || p.find(e) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                    // Not allowed in XML 1.0 even as a reference: shown as U+FFFD.
                    out += "&#xFFFD;";
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

// ======================================================== optional components
// Components of other areas that the spine calls once they are in the tree.
// The spine's unit test builds the parts above without the other
// components (HNX_WITH_COMPONENTS=0).
#ifndef HNX_WITH_COMPONENTS
#define HNX_WITH_COMPONENTS 1
#endif
#if HNX_WITH_COMPONENTS
#include "allocation_handler.h"
#include "hnx_leak_reporter.h"
#include "lock_file.h"
#include "leak_reporter.h"
#include "probes_extra.h"
#include "probes_prof.h"
#include "res_probes.h"
#include "shadow_stack_unwind.h"
#include "show_report.h"
#include "symbols.h"
#include "ts_mngr.h"
#endif

namespace {
// The result file name of this process, without advancing its counter; empty
// while there is no report context.
std::string resultFileName() {
#if HNX_WITH_COMPONENTS
    if (CHNReportContext* rc = CHNReportContext::instance()) return rc->getResultFileName(false);
#endif
    return std::string();
}
uint32_t reportProcessId() {
#if HNX_WITH_COMPONENTS
    if (CHNReportContext* rc = CHNReportContext::instance()) return static_cast<uint32_t>(rc->processId());
#endif
    return GetCurrentProcessId();
}
bool collectionRunning() {
#if HNX_WITH_COMPONENTS
    if (CHNController* c = CHNController::instance()) return c->isRunning();
#endif
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    return config != nullptr && !config->isAnalysisDisabled();
}
}  // namespace

// ================================================================== tool log

DWORD g_logMutexWaitMs = 10000;

namespace {
CHNLogger* g_logger = nullptr;
std::string g_logMutexName = "_HnxMutexName_";
bool g_logMutexNameBuilt = false;

// Text mode: every "\n" is stored as "\r\n".
std::string toCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

bool writeAll(HANDLE file, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file, p, chunk, &written, nullptr) || written == 0) return false;
        p += written;
        left -= written;
    }
    return true;
}

// Opens for appending (every write lands at the end of the file, also when
// other processes write to it), creating the file when missing.
HANDLE openAppend(const std::string& path) {
    wchar_t wide[261];
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if (widePath(path, wide))
        return CreateFileW(wide, FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return CreateFileA(path.c_str(), FILE_APPEND_DATA, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return std::string(format);
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    return std::string(buffer.data(), static_cast<size_t>(n));
}

enum MutexWait { kMutexOwned, kMutexTimedOut, kMutexNone };

// The log line of a write that went ahead without the log mutex.
std::string mutexTimeoutNote() {
    return "Warning: log mutex " + g_logMutexName + " not acquired within " + std::to_string(g_logMutexWaitMs) +
           " ms; writing without it";
}

HANDLE acquireLogMutexQuiet(MutexWait* how) {
    buildLogMutexName();
    HANDLE h = CreateMutexA(nullptr, TRUE, g_logMutexName.c_str());
    *how = kMutexOwned;
    if (h == nullptr) {
        *how = kMutexNone;
        return nullptr;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        DWORD r = WaitForSingleObject(h, g_logMutexWaitMs);
        if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
            CloseHandle(h);
            *how = kMutexTimedOut;
            return nullptr;
        }
    }
    return h;
}
}  // namespace

void buildLogMutexName() {
    if (g_logMutexNameBuilt) return;
    std::string result = resultFileName();
    if (result.empty()) {
        // No report context yet: a name for this process alone, replaced by
        // the full one once the result file name is known.
        g_logMutexName = "_HnxMutexName_" + std::to_string(GetCurrentProcessId());
        return;
    }
    std::string name = toBackslashes(result);
    for (char& c : name)
        if (c == '\\') c = '_';
    g_logMutexName = "_HnxMutexName_" + name;
    g_logMutexNameBuilt = true;
}

const std::string& logMutexName() {
    buildLogMutexName();
    return g_logMutexName;
}

HANDLE acquireLogMutex() {
    MutexWait how;
    HANDLE h = acquireLogMutexQuiet(&how);
    if (how == kMutexTimedOut)
        if (CHNLogger* log = CHNLogger::instance()) log->writeRaw(mutexTimeoutNote());
    return h;
}

void releaseLogMutex(HANDLE mutex) {
    if (mutex == nullptr) return;
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

CHNLogger* CHNLogger::instance() {
    if (g_logger == nullptr) g_logger = new (std::nothrow) CHNLogger();
    return g_logger;
}

CHNLogger::CHNLogger() : m_file(INVALID_HANDLE_VALUE) {
    buildLogMutexName();
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    std::string dir = config ? config->getResultDir() : std::string(".");
    std::string name = config ? config->getLogFileName() : g_defaultLogName;
    m_path = toBackslashes(dir) + "\\" + name + "_hnx.log";
    m_file = openAppend(m_path);
}

CHNLogger::~CHNLogger() {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
}

void CHNLogger::writeRaw(const std::string& text) {
    if (m_file == INVALID_HANDLE_VALUE) return;
    if (!writeAll(m_file, toCrLf(text + "\n"))) {
        // A failed write leaves the log unusable; later lines are dropped.
        CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
    }
}

void CHNLogger::write(const char* text) {
    MutexWait how;
    HANDLE mutex = acquireLogMutexQuiet(&how);
    if (how == kMutexTimedOut) writeRaw(mutexTimeoutNote());
    writeRaw(text != nullptr ? text : "");
    releaseLogMutex(mutex);
}

void CHNLogger::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    write(text.c_str());
}

void logCallback(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    if (CHNLogger* log = CHNLogger::instance()) log->write(text.c_str());
}

// =============================================================== status file

namespace {
CHNStatusLog* g_status = nullptr;
bool g_statusClosed = false;
uint32_t g_statusMessageId = 0;
bool g_analysisStarted = false;
const char kStatusHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<!-- DO NOT EDIT THIS FILE -->\n<log version='1.0' component='hnx'>\n";

// Numbered names tried after the default status file name.
const int32_t kMaxStatusFileCounter = 999;

// The status file, created or truncated. This process is its only writer: the
// handle admits readers (a watcher reads the file while the program runs) but
// no second writer, so a concurrent run of the same program fails here with a
// sharing violation instead of writing into this run's document. The file is
// emptied only once it is held, never under another writer's feet.
HANDLE openStatusFile(const std::string& path) {
    wchar_t wide[261];
    DWORD share = FILE_SHARE_READ | FILE_SHARE_DELETE;
    HANDLE file = widePath(path, wide)
                      ? CreateFileW(wide, GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                      : CreateFileA(path.c_str(), GENERIC_WRITE, share, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE) return file;
    if (!SetEndOfFile(file)) {
        DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

std::string getChildStatusFileName(const char* executable, int32_t number) {
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    std::string name;
    if (executable != nullptr) {
        std::string exe = toBackslashes(executable);
        name = getFileName(exe.c_str());
    } else {
        name = config ? config->getLogFileName() : g_defaultLogName;
    }
    std::string path = toBackslashes(config ? config->getResultDir() : std::string(".")) + "\\qr_" + name;
    if (number != 0) path += "_" + std::to_string(number);
    return path + ".log";
}

CHNStatusLog* CHNStatusLog::instance() {
    if (g_status != nullptr || g_statusClosed) return g_status;
    buildLogMutexName();
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    std::string path = config ? config->getStatusFile() : std::string();
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!path.empty()) {
        file = openStatusFile(path);
    } else {
        // The default name, or, while a live process of the same name writes
        // that file (concurrent runs into one result folder), the first free
        // name with a counter: every run keeps a document of its own.
        path = getChildStatusFileName(nullptr, 0);
        file = openStatusFile(path);
        for (int32_t n = 1; file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION &&
                            n <= kMaxStatusFileCounter;
             ++n) {
            path = getChildStatusFileName(nullptr, n);
            file = openStatusFile(path);
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        // The run cannot be recorded: say so on the console and in the log,
        // and end before the application starts.
        DWORD error = GetLastError();
        char text[512] = "";
        if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                           sizeof text, nullptr) == 0)
            std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(error));
        std::string reason(text);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' '))
            reason.pop_back();
        std::string second = path + ": " + reason;
        std::fprintf(stderr, "Error: Failed to open log file:\n%s\n", second.c_str());
        std::fflush(stderr);
        if (CHNLogger* log = CHNLogger::instance()) {
            log->write("Error: Failed to open log file:");
            log->write(second.c_str());
        }
        g_statusClosed = true;  // the exit routine must not try again
        std::exit(-1);
    }
    g_status = new (std::nothrow) CHNStatusLog(file, path);
    if (g_status == nullptr) {
        CloseHandle(file);
        return nullptr;
    }
    HANDLE mutex = acquireLogMutex();
    writeAll(file, toCrLf(kStatusHead));
    releaseLogMutex(mutex);
    g_statusMessageId = 1;
    return g_status;
}

CHNStatusLog::CHNStatusLog(HANDLE file, const std::string& path) : m_file(file), m_path(path) {}

CHNStatusLog::~CHNStatusLog() {
    HANDLE mutex = acquireLogMutex();
    // Written straight to the file: nothing is held back to flush.
    writeAll(m_file, toCrLf("</log>\n"));
    releaseLogMutex(mutex);
    CloseHandle(m_file);
}

std::string CHNStatusLog::writeMessageHead(bool display) {
    char head[64];
    std::snprintf(head, sizeof head, "<msg id='%d' display=", static_cast<int>(g_statusMessageId++));
    return std::string(head) + (display ? "'true'>\n" : "'false'>\n");
}

void CHNStatusLog::writeText(const std::string& text) {
    HANDLE mutex = acquireLogMutex();
    writeAll(m_file, toCrLf(text));
    releaseLogMutex(mutex);
}

void CHNStatusLog::writeMessage(int type, const std::string& description, const std::string* args, int count) {
    HANDLE mutex = acquireLogMutex();
    // The id is taken under the mutex, so ids grow in file order.
    std::string text = writeMessageHead(true);
    text += "<type>" + std::to_string(type) + "</type>\n<description>" + xmlEscape(description) +
            "</description>\n<severity>2</severity>\n";
    for (int i = 0; i < count; ++i) text += "<arg>" + xmlEscape(args[i]) + "</arg>\n";
    text += "</msg>\n";
    writeAll(m_file, toCrLf(text));
    releaseLogMutex(mutex);
}

namespace {
std::string str(const char* s) { return s != nullptr ? std::string(s) : std::string(); }
}  // namespace

void CHNStatusLog::analysisStarted(const char* resultFile, const char* applicationPath, uint32_t processId) {
    g_analysisStarted = true;
    std::string args[3] = {str(applicationPath), std::to_string(static_cast<int32_t>(processId)), str(resultFile)};
    writeMessage(2001, " Analysis started for " + str(applicationPath), args, 3);
}

void CHNStatusLog::analysisCompleted(const char* applicationPath) {
    if (!g_analysisStarted) return;
    g_analysisStarted = false;
    std::string args[1] = {str(applicationPath)};
    writeMessage(2009, " Analysis completed for " + str(applicationPath), args, 1);
}

void CHNStatusLog::moduleLoaded(const char* modulePath, uint64_t low, uint64_t high) {
    std::string lo = intToString(low, 16, true), hi = intToString(high, 16, true);
    std::string args[3] = {str(modulePath), lo, hi};
    writeMessage(2002, " Module loaded " + str(modulePath) + ", address range [" + lo + "-" + hi + "]", args, 3);
}

void CHNStatusLog::moduleUnloaded(const char* modulePath) {
    std::string args[1] = {str(modulePath)};
    writeMessage(2003, " Module unloaded ", args, 1);
}

void CHNStatusLog::childProcessCreated(const char* childExecutable, const char* childStatusFile) {
    std::string args[2] = {str(childExecutable), str(childStatusFile)};
    writeMessage(2005,
                 " Child process " + str(childExecutable) + " created, new status file " + str(childStatusFile),
                 args, 2);
}

void CHNStatusLog::writeComment(const char* text) {
    // A comment holds any text but "--" and control characters.
    std::string body;
    for (char ch : str(text)) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ch = '?';
        if (ch == '-' && !body.empty() && body.back() == '-') body += ' ';
        body += ch;
    }
    writeText("<!-- " + body + " -->\n");
}

void closeStatusLog() {
    CHNStatusLog* status = g_status;
    g_status = nullptr;
    g_statusClosed = true;
    delete status;
}

// =============================================================== module list

const std::string kUnknownModule = "unknown_module";

namespace {
CHNModuleList* g_moduleList = nullptr;
uint32_t g_nextModuleId = 1;
}  // namespace

void createModuleList() {
    if (g_moduleList == nullptr) g_moduleList = new (std::nothrow) CHNModuleList();
}

CHNModuleList* CHNModuleList::instance() { return g_moduleList; }

uint32_t CHNModuleList::addModule(uint64_t low, uint64_t high, const std::string& name) {
    uint32_t id = g_nextModuleId;
    modules[id] = ModuleRecord{name, low, high, __rdtsc(), false};
    ranges[ModuleRange{low, high}] = id;
    ++g_nextModuleId;
    return id;
}

uint32_t CHNModuleList::getModuleId(uint64_t address) const {
    auto it = ranges.find(ModuleRange{address, 0});
    return it == ranges.end() ? kNoModule : it->second;
}

bool CHNModuleList::isUnloadedAddress(uint64_t address) const {
    uint32_t id = getModuleId(address);
    if (id == kNoModule) return true;
    auto it = modules.find(id);
    return it == modules.end() || it->second.unloaded;
}

bool CHNModuleList::getModuleOffset(uint64_t address, uint32_t& offset, uint32_t& moduleId) const {
    for (const auto& m : modules) {
        if (m.second.low < address && address < m.second.high) {
            offset = static_cast<uint32_t>(address - m.second.low);
            moduleId = m.first;
            return true;
        }
    }
    return false;
}

void CHNModuleList::markUnloaded(const std::string& name) {
    for (auto& m : modules) {
        if (!m.second.unloaded && m.second.name == name) {
            m.second.unloaded = true;
            return;
        }
    }
}

std::string CHNModuleList::getModuleName(uint32_t id) const {
    auto it = modules.find(id);
    return it == modules.end() ? kUnknownModule : it->second.name;
}

const ModuleRecord* CHNModuleList::getModule(uint32_t id) const {
    auto it = modules.find(id);
    return it == modules.end() ? nullptr : &it->second;
}

namespace {
template <typename T>
void putLe(std::ostream& out, T v) {
    char b[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
    out.write(b, sizeof b);
}
}  // namespace

bool CHNModuleList::write(std::ostream& out) const {
    putLe<uint16_t>(out, 0x1C0D);
    putLe<uint32_t>(out, static_cast<uint32_t>(modules.size()));
    for (const auto& m : modules) {
        putLe<uint32_t>(out, static_cast<uint32_t>(m.second.name.size()));
        out.write(m.second.name.data(), static_cast<std::streamsize>(m.second.name.size()));
        putLe<uint64_t>(out, m.second.low);
        putLe<uint64_t>(out, m.second.high);
        putLe<uint64_t>(out, m.second.loadStamp);
        putLe<uint32_t>(out, m.first);
    }
    return !out.fail();
}

// ================================================================ tool entry
// (Left out of the spine's unit test, which links the parts above alone.)
#ifndef HNX_UNIT_TEST


namespace {
// How long the exit routine waits for the client lock.
const uint32_t kExitLockWaitMs = 5000;

// Takes the probe guard for the tool's own work in an image callback, unless
// the thread is inside it already; leaves it again when it took it. The
// level is the address of a local of the callback itself, so that every call
// the callback makes lies below it.
class ImageCallbackGuard {
  public:
    explicit ImageCallbackGuard(const volatile void* callbackLocal) {
        uint64_t level = reinterpret_cast<uint64_t>(callbackLocal);
        m_taken = !isProbeNested(level);
        if (m_taken) enterProbeGuard(level);
    }
    ~ImageCallbackGuard() { leave(); }
    void leave() {
        if (m_taken) leaveProbeGuard();
        m_taken = false;
    }

  private:
    bool m_taken;
};

std::string lowerCopy(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The error line of a file the tool cannot create, on the console and in the log.
void reportUnopenable(const char* what, const std::string& path) {
    std::string line = std::string("Error: Failed to create ") + what + ": " + path + " (error " +
                       std::to_string(GetLastError()) + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    if (CHNLogger* log = CHNLogger::instance()) log->write(line.c_str());
}
}  // namespace

void initTool(int32_t argc, char** argv) {
    CHNReportContext::createInstance();
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    if (config == nullptr) return;
    config->parseArgs(argc, argv);
    // File knobs that cannot work end the run before any file is written.
    std::string knobError;
    if (!config->checkFileKnobs(&knobError)) {
        std::fprintf(stderr, "Error: %s\n", knobError.c_str());
        std::fflush(stderr);
        std::exit(-1);
    }
    // The trace dumps are named from the result file without its extension
    // (which it has only outside trace mode).
    std::string base = resultFileName();
    size_t dot = base.rfind('.');
    if (!config->collectTrace() && dot != std::string::npos && base.find('\\', dot) == std::string::npos)
        base.erase(dot);
    createAllocationHandler(base, config->collectTrace(), config->collectStacks());
    createModuleList();
    CHNController::instance();
    if (config->checkResourceLeaks()) getOwnProcessHandles();
}

void printUsage(std::ostream& out) {
    out << CHNReportContext::getToolBanner() << std::endl;
    out << CHNReportContext::getToolDescription() << std::endl;
    out << std::endl;
    out << "Incorrect option" << std::endl;
    out << std::endl;
    out << LEVEL_BASE::KNOB_BASE::StringKnobSummary() << std::endl;
    // Last, where it stays in sight: what was wrong on the command line.
    const std::string& error = LEVEL_BASE::KNOB_BASE::LastParseError();
    if (!error.empty()) out << "Error: " << error << std::flush;
    std::exit(-1);
}

void onImageLoad(IMG img, uint64_t) {
    if (!IMG_Valid(img)) return;
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    if (config == nullptr || config->isAnalysisDisabled()) return;
    std::string name = IMG_Name(img);
    if (name == "NONAME") return;
    // The process whose image load claims the analysis of an executable of
    // interest collects from here on.
    if (checkLockFile(name))
        if (CHNController* controller = CHNController::instance()) controller->resume();
    // Module names are compared without regard to case: the loader reports
    // names as the importer spelled them (KERNEL32.dll, Kernel32.DLL, ...).
    if (containsNoCase(name, "libkestormd")) {
        int32_t depth = config->getStackDepth();
        config->setStackDepth(static_cast<uint32_t>(depth) < 3u ? 3 : depth);
    }
    if (containsNoCase(name, "mscorwks.dll")) config->setManagedRuntimeSeen();

    volatile int stackLevel = 0;
    ImageCallbackGuard guard(&stackLevel);
    uint64_t low = IMG_LowAddress(img), high = IMG_HighAddress(img);
    if (CHNModuleList* modules = CHNModuleList::instance()) {
        modules->addModule(low, high, name);
        if (collectionRunning())
            if (CHNStatusLog* status = CHNStatusLog::instance()) status->moduleLoaded(name.c_str(), low, high);
    }
    // The first call loads the symbol engine (in trace mode too: its own
    // image is told apart below).
    CHNDbgHelp* dbghelp = CHNDbgHelp::instance();
    if (dbghelp != nullptr && !config->collectTrace())
        dbghelp->loadModuleSymbols(reinterpret_cast<HMODULE>(IMG_StartAddress(img)), name, IMG_StartAddress(img),
                                   IMG_SizeMapped(img));
    if (dbghelp != nullptr && !dbghelp->getLoadedPath().empty() && equalsNoCase(name, dbghelp->getLoadedPath())) {
        // The tool's own symbol engine: its calls are not the application's.
        setExcludedCallerRange(low, high);
        return;
    }
    for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec)) {
        if (!SEC_Mapped(sec)) continue;
        if (SEC_IsReadable(sec) && SEC_IsWritable(sec))
            if (CHNReportContext* report = CHNReportContext::instance())
                report->scanner().addRootRange(SEC_Address(sec), SEC_Size(sec));
        for (RTN rtn = SEC_RtnHead(sec); RTN_Valid(rtn); rtn = RTN_Next(rtn))
            replaceAllocationRoutine(img, rtn, config->collectTrace());
    }
    if (CHNThreadManager* threads = CHNThreadManager::instance()) threads->loadHelper();
    // The by-name families test the name for "kernel32.dll": hand them the
    // name in lower case.
    std::string lowerName = lowerCopy(name);
    replaceByNameRoutines(img, lowerName);
    // Each new thread of the application enters here before its start routine.
    if (lowerName.find("kernel32.dll") != std::string::npos) insertThreadStartProbe(img, "BaseThreadInitThunk");
    replaceForwardedExitThread(img);
    if (config->checkResourceLeaks()) registerHandleProbes(img);
}

void onImageUnload(IMG img, uint64_t) {
    if (!IMG_Valid(img)) return;
    std::string name = IMG_Name(img);
    if (name == "NONAME") return;
    volatile int stackLevel = 0;
    ImageCallbackGuard guard(&stackLevel);
    if (collectionRunning())
        if (CHNStatusLog* status = CHNStatusLog::instance()) status->moduleUnloaded(name.c_str());
    if (CHNModuleList* modules = CHNModuleList::instance()) modules->markUnloaded(name);
    forgetReadablePages(IMG_LowAddress(img), IMG_HighAddress(img) + 1);
    if (CHNReportContext* report = CHNReportContext::instance())
        for (SEC sec = IMG_SecHead(img); SEC_Valid(sec); sec = SEC_Next(sec))
            if (SEC_Mapped(sec) && SEC_IsReadable(sec) && SEC_IsWritable(sec))
                report->scanner().removeRootRange(SEC_Address(sec));
}

namespace {
// Set by the first of the exit routine and the unhandled-exception filter to
// write the results of the run: the report, the end of the status file and
// the trace dumps are written once.
volatile LONG g_resultsWritten = 0;

// Takes the client lock for the end of the run. A thread that the process's
// end killed while it held the lock would hang every step that takes it:
// the wait is bounded and takes the lock over from such an owner; the caller
// carries on either way. True when the lock was taken.
bool lockForEnd() {
    BOOL tookOver = FALSE;
    BOOL locked = ZOV_LockClientBounded(kExitLockWaitMs, &tookOver);
    if (tookOver)
        CHNLogger::instance()->write("Warning: the client lock was held by a thread that has ended; taken over at exit");
    if (!locked)
        CHNLogger::instance()->print("Warning: the client lock was not free within %u ms at exit; going on without it",
                                     kExitLockWaitMs);
    return locked != FALSE;
}

// The results of the run as they stand: the final report, the end of the
// status file and, in trace mode, the trace dumps. Nothing is torn down, so
// that threads still running find every object in place. Client lock held.
void writeResults() {
    if (InterlockedExchange(&g_resultsWritten, 1) != 0) return;
    if (CHNThreadManager* threads = CHNThreadManager::existing()) threads->stampThreadEnds();
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    bool reports = config != nullptr && !config->collectTrace();
    if (reports && !config->isAnalysisDisabled() && !config->getExecutablesOfInterest().empty() &&
        !analysisClaimedHere()) {
        // Of a tree with executables of interest only the process that
        // claimed the analysis reports; the others collected nothing and
        // leave no result file.
        reports = false;
        std::string result = resultFileName();
        WIN32_FILE_ATTRIBUTE_DATA data;
        wchar_t path[261];
        if (!result.empty() && widePath(result, path) && GetFileAttributesExW(path, GetFileExInfoStandard, &data) &&
            data.nFileSizeHigh == 0 && data.nFileSizeLow == 0)
            DeleteFileW(path);
    }
    if (reports)
        if (CHNController* controller = CHNController::instance()) controller->finish(true);
    if (config != nullptr && config->isVerbose())
        if (CHNAllocationHandler* handler = CHNAllocationHandler::instance())
            CHNLogger::instance()->print("----\n Total allocations: %u\n Total deallocations: %u\n----",
                                         static_cast<unsigned>(handler->totalAllocations),
                                         static_cast<unsigned>(handler->totalDeallocations));
    closeStatusLog();
    if (CHNAllocationHandler* handler = CHNAllocationHandler::instance()) handler->writeTraceDumps();
}

LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;
volatile LONG g_unhandledSeen = 0;

// The last filter of an exception that no handler of the application took:
// the process is about to end without its exit routine, so the results of
// the moment are written first (on the faulting thread, the other threads
// still running). The exception then goes on as it would have: to the
// filter before this one, or to the system, which ends the process with the
// exception's code.
LONG WINAPI unhandledExceptionFilter(EXCEPTION_POINTERS* info) {
    if (InterlockedExchange(&g_unhandledSeen, 1) == 0 && g_resultsWritten == 0) {
        DWORD error = GetLastError();
        const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
        CHNLogger::instance()->print(
            "Error: the application raised an unhandled exception (code 0x%08X at 0x%016llX) in thread %u; "
            "the results of the moment are written",
            record != nullptr ? static_cast<unsigned>(record->ExceptionCode) : 0u,
            record != nullptr ? static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record->ExceptionAddress))
                              : 0ull,
            static_cast<unsigned>(GetCurrentThreadId()));
        setProcessExiting();
        bool locked = lockForEnd();
        writeResults();
        if (locked) ZOV_UnlockClient();
        SetLastError(error);
    }
    return g_previousFilter != nullptr ? g_previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}
}  // namespace

void writeResultsAtExit() { writeResults(); }

void onFini() {
    setProcessExiting();
    bool locked = lockForEnd();
    writeResults();
    destroyAllocationHandler();
    CHNReportContext::destroyInstance();
    destroyThreadManager();
    if (locked) ZOV_UnlockClient();
}

extern "C" __declspec(dllexport) int main(int argc, char** argv) {
    if (ZOV_Init(argc, argv)) printUsage(std::cerr);
    initTool(argc, argv);
    CHNCmdLineParser* config = CHNCmdLineParser::instance();
    bool analysisOff = config == nullptr || config->isAnalysisDisabled();
    printBanner(CHNReportContext::instance(), false);
    if (analysisOff)
        if (CHNController* controller = CHNController::instance()) controller->pause();
    ZOV_EnableSymbols();
    IMG_AddInstrumentFunction(onImageLoad, 0);
    IMG_AddUnloadFunction(onImageUnload, 0);
    ZOV_AddFollowChildProcessFunction(HNFollowChildHandler, 0);
    initProbeGuard();
    std::atexit(onFini);
    // The status file first: a run that cannot write it ends here and leaves
    // no empty result file behind.
    if (!analysisOff) CHNStatusLog::instance();
    // Installed before the application's start-up code runs: a filter that
    // the application installs later and that passes on what it does not
    // handle (as the C runtime's does) leads to this one.
    if (!analysisOff) g_previousFilter = SetUnhandledExceptionFilter(unhandledExceptionFilter);
    if (!analysisOff && !config->collectTrace()) {
        // The result file exists from the start; the final report fills it.
        std::string result = resultFileName();
        std::wofstream created;
        if (!openUtf8OutputFile(&created, result, false)) reportUnopenable("result file", result);
    }
    if (!analysisOff) {
        std::string result = resultFileName();
        if (CHNStatusLog* status = CHNStatusLog::instance())
            status->analysisStarted(result.c_str(), config->getApplicationPath().c_str(), reportProcessId());
    }
    ZOV_StartProgramProbed();
    return 0;
}

#endif  // HNX_UNIT_TEST
