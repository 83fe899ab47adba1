// The tool's knobs and the configuration object.
#include "cl_parser.h"

#include <windows.h>

#include <cctype>
#include <cstring>

#include "tool_log.h"
#include "tool_utils.h"

#ifndef HNX_WITH_COMPONENTS
// Defaults to 1, which pulls in the component header and makes getExecutablesOfInterest pause the
// controller when one exists.
#define HNX_WITH_COMPONENTS 1
#endif
#if HNX_WITH_COMPONENTS
#include "hnx_leak_reporter.h"
#endif

namespace hnx_knobs {
using LEVEL_BASE::KNOB_MODE_APPEND;
using LEVEL_BASE::KNOB_MODE_OVERWRITE;
using LEVEL_BASE::KNOB_MODE_WRITEONCE;
// Family name passed to every knob below.
static const char kFamily[] = "zovtool";

// Defined in this order; the usage summary sorts them by name.
KNOB<bool> KnobHelp(KNOB_MODE_WRITEONCE, kFamily, "H", "0", "Print help message");
KNOB<bool> KnobVerbose(KNOB_MODE_WRITEONCE, kFamily, "verbose", "0", "Verbose mode");
KNOB<std::string> KnobExcludeFile(KNOB_MODE_WRITEONCE, kFamily, "exclude-file", "hollintool.exclude",
                                  "Define a file with the lists of modules that should be excluded from analysis");
KNOB<std::string> KnobIncludeFile(KNOB_MODE_WRITEONCE, kFamily, "include-file", "hollintool.include",
                                  "Define a file with the lists of modules that should be only analyzed");
KNOB<bool> KnobNoXml(KNOB_MODE_WRITEONCE, kFamily, "no-xml", "0",
                     "Cancel default XML output; print in text format");
// The constructor turns the words tab and semicolon, and an empty value, into their delimiter
// character; any other value is used whole, even when it is longer than one character.
KNOB<std::string> KnobCsvDelimiter(
    KNOB_MODE_OVERWRITE, kFamily, "csv-delimiter", ",",
    "Set csv delimiter to user defined value (default: ','). Possible values are: 'tab', 'semicolon' words or any "
    "char, passed with respect to shell preprocessing.");
KNOB<bool> KnobSortBySize(KNOB_MODE_WRITEONCE, kFamily, "sort-by-size", "0",
                          "Sort output by size of allocated memory");
// Empty by default; getLogFileName then falls back to the application's base name and then to the
// default name, and checkFileKnobs rejects a value that holds a path.
KNOB<std::string> KnobLogFile(KNOB_MODE_WRITEONCE, kFamily, "log-file", "",
                              "Define output file name (without path)");
KNOB<std::string> KnobResultDir(KNOB_MODE_WRITEONCE, kFamily, "result-dir", ".", "Specify output directory name");
KNOB<bool> KnobReportAllInstances(KNOB_MODE_WRITEONCE, kFamily, "report-all-instances", "0",
                                  "Do not aggregate output by stacks");
KNOB<bool> KnobShowReachableLeak(KNOB_MODE_WRITEONCE, kFamily, "show-reachable-leak", "0", "Show reachable leaks");
KNOB<bool> KnobNoReachableAnalysis(KNOB_MODE_WRITEONCE, kFamily, "no-reachable-analysis", "0",
                                   "Disable reachable memory analysis");
// collectStacks returns the negation of this knob.
KNOB<bool> KnobNoStacks(KNOB_MODE_WRITEONCE, kFamily, "no-stacks", "0", "Collect shadow stacks. Is ON by default");
KNOB<bool> KnobTrace(KNOB_MODE_WRITEONCE, kFamily, "t", "0", "Collect trace information");
// The constructor stores this value plus one: the default 7 gives a depth of 8, and any negative
// value gives 1.
KNOB<int> KnobStackDepth(KNOB_MODE_WRITEONCE, kFamily, "stack-depth", "7",
                         "Depth of unwinding stack in fast mode (at most 256 frames are recorded)");
KNOB<bool> KnobNoSymbols(KNOB_MODE_WRITEONCE, kFamily, "no-symbols", "0", "Collect information on symbols or not");
KNOB<bool> KnobLog(KNOB_MODE_WRITEONCE, kFamily, "log", "0", "Log information/trace to log file");
// APPEND mode: each use adds one value, and getExecutablesOfInterest reads all of them.
KNOB<std::string> KnobExecutableOfInterest(KNOB_MODE_APPEND, kFamily, "executable-of-interest", "",
                                           "Define applications to analyze");
KNOB<bool> KnobCheckDoubleDeallocation(KNOB_MODE_WRITEONCE, kFamily, "check-double-deallocation", "0",
                                       "Check double deallocations");
KNOB<bool> KnobIgnoreSystemLibraries(KNOB_MODE_WRITEONCE, kFamily, "ignore-system-libraries", "0",
                                     "Ignore leaks located in system libraries");
KNOB<std::string> KnobStatusFile(KNOB_MODE_WRITEONCE, kFamily, "status-file", "",
                                 "Status file to output status messages");
KNOB<std::string> KnobSearchDir(KNOB_MODE_APPEND, kFamily, "search-dir", "", "Define search directory for symbols");
KNOB<std::string> KnobExcludeModule(
    KNOB_MODE_APPEND, kFamily, "exclude-module", "",
    "Define a module to be excluded from analysis (supported wildcard '*' and module with path)");
KNOB<std::string> KnobExcludeDir(KNOB_MODE_APPEND, kFamily, "exclude-dir", "",
                                 "Modules in define a directory should be excluded from analysis");
KNOB<std::string> KnobExcludeDirRecursive(
    KNOB_MODE_APPEND, kFamily, "exclude-dir-recursive", "",
    "Modules in define a directory and its subdirectories should be excluded from analysis");
KNOB<bool> KnobNoMemoryManagement(KNOB_MODE_WRITEONCE, kFamily, "no-memory-management", "0",
                                  "Disable memory management");
KNOB<bool> KnobCheckResourceLeaks(KNOB_MODE_WRITEONCE, kFamily, "check-resource-leaks", "0",
                                  "Enable handle leak analysis");
// Takes effect only together with check-resource-leaks, since checkWindowHandles requires both.
KNOB<bool> KnobCheckWindowHandles(KNOB_MODE_WRITEONCE, kFamily, "check-window-handles", "0",
                                  "Enable window handle leak analysis");
KNOB<int> KnobVskFormat(KNOB_MODE_WRITEONCE, kFamily, "vsk-format", "1", "Qarn version 1 (disabled time stamps)");
KNOB<std::string> KnobSuppressionFile(KNOB_MODE_WRITEONCE, kFamily, "suppression-file", "win.sup",
                                      "Suppression file used by Quilmar");
KNOB<bool> KnobNoAnalysis(KNOB_MODE_WRITEONCE, kFamily, "no-analysis", "0", "Disable analysis");
KNOB<bool> KnobDump(KNOB_MODE_WRITEONCE, kFamily, "dump", "0", "Dump data to report file");
}  // namespace hnx_knobs

using namespace hnx_knobs;

// Last fallback of getLogFileName, and so the name checkFileKnobs measures when neither log-file
// nor an application path gives one.
const std::string g_defaultLogName = "hollin";
// Both are set by parseArgs and stay 0 and null until it runs.
int32_t g_toolArgc = 0;
char** g_toolArgv = nullptr;

// Null until create succeeds; instance() calls create on every call that finds it still null.
CHNCmdLineParser* CHNCmdLineParser::s_instance = nullptr;

namespace {

// The first value of a list knob, or "" when it was not given.
std::string firstValue(KNOB<std::string>& knob) {
    // The list accessors test only this first value: when it is empty, later values of the knob
    // are not read at all.
    return knob.NumberOfValues() == 0 ? std::string() : knob.ValueString(0);
}
}  // namespace

CHNCmdLineParser* CHNCmdLineParser::create() {
    // With nothrow new a failed allocation leaves the pointer null and null is returned; a later
    // call tries again.
    if (s_instance == nullptr) s_instance = new (std::nothrow) CHNCmdLineParser();
    return s_instance;
}

CHNCmdLineParser::CHNCmdLineParser() : m_noReachableAnalysisNow(false), m_managedRuntime(false) {
    // The delimiter and the depth are read from the knobs only here, once for the single object,
    // so knob values must be final before the first instance() call.
    const std::string& d = KnobCsvDelimiter.Value();
    if (d == "tab")
        m_delimiter = "\t";
    else if (d == "semicolon")
        m_delimiter = ";";
    else if (d.empty())
        m_delimiter = ",";
    else
        m_delimiter = d;
    int32_t depth = KnobStackDepth.Value();
    m_stackDepth = depth < 0 ? 1 : depth + 1;
    // Kept so getInitialStackDepth still returns the start value after setStackDepth changes the
    // current depth.
    m_initialStackDepth = m_stackDepth;
}

CHNCmdLineParser::~CHNCmdLineParser() {}

bool CHNCmdLineParser::isVerbose() const { return KnobVerbose.Value(); }
bool CHNCmdLineParser::isXmlOutput() const { return !KnobNoXml.Value(); }
bool CHNCmdLineParser::showReachableLeaks() const { return KnobShowReachableLeak.Value(); }
bool CHNCmdLineParser::useMemoryManagement() const { return !KnobNoMemoryManagement.Value(); }
bool CHNCmdLineParser::isAnalysisDisabled() const { return KnobNoAnalysis.Value(); }
bool CHNCmdLineParser::dumpData() const { return KnobDump.Value(); }
bool CHNCmdLineParser::checkDoubleDeallocation() const { return KnobCheckDoubleDeallocation.Value(); }
bool CHNCmdLineParser::ignoreSystemLibraries() const { return KnobIgnoreSystemLibraries.Value(); }
bool CHNCmdLineParser::noReachableAnalysis() const {
    // True when the knob asks for it or when setNoReachableAnalysis(true) was called at run time;
    // setting the flag back to false cannot turn off a knob that is on.
    return KnobNoReachableAnalysis.Value() || m_noReachableAnalysisNow;
}
bool CHNCmdLineParser::sortBySize() const { return KnobSortBySize.Value(); }
bool CHNCmdLineParser::aggregateByStacks() const { return !KnobReportAllInstances.Value(); }
bool CHNCmdLineParser::collectStacks() const { return !KnobNoStacks.Value(); }
bool CHNCmdLineParser::collectTrace() const { return KnobTrace.Value(); }
bool CHNCmdLineParser::isLogEnabled() const { return KnobLog.Value(); }
bool CHNCmdLineParser::checkResourceLeaks() const { return KnobCheckResourceLeaks.Value(); }
bool CHNCmdLineParser::checkWindowHandles() const {
    return KnobCheckWindowHandles.Value() && KnobCheckResourceLeaks.Value();
}
int32_t CHNCmdLineParser::getReportFormatVersion() const { return KnobVskFormat.Value(); }
std::string CHNCmdLineParser::getExcludeFile() const { return KnobExcludeFile.Value(); }
std::string CHNCmdLineParser::getIncludeFile() const { return KnobIncludeFile.Value(); }
std::string CHNCmdLineParser::getSuppressionFile() const { return KnobSuppressionFile.Value(); }
std::string CHNCmdLineParser::getStatusFile() const { return KnobStatusFile.Value(); }
std::string CHNCmdLineParser::getResultDir() const { return KnobResultDir.Value(); }

std::string CHNCmdLineParser::getLogFileName() const {
    // Order: a non-empty log-file knob, then the base name set by parseArgs, then the default
    // name. Example: application C:\app\run.exe with no log-file gives run.
    if (!KnobLogFile.Value().empty()) return KnobLogFile.Value();
    if (!m_baseName.empty()) return m_baseName;
    return g_defaultLogName;
}

void CHNCmdLineParser::setStackDepth(int32_t depth) {
    // Changes only the current depth; the constructor's value stays in m_initialStackDepth.
    m_stackDepth = depth;
    if (isVerbose()) CHNLogger::instance()->print("** Set stack depth: %d", depth);
}

std::string CHNCmdLineParser::getConfigDir() {
    // Computed once and cached. Example: exclude-file cfg/app.exclude gives cfg\..\config; a name
    // without a folder, such as the default, gives .\..\config.
    if (m_configDir.empty()) {
        std::string file = toBackslashes(KnobExcludeFile.Value());
        size_t slash = file.rfind('\\');
        std::string dir = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
        m_configDir = dir + "\\" + ".." + "\\" + "config";
    }
    return m_configDir;
}

const std::list<std::string>& CHNCmdLineParser::getExecutablesOfInterest() {
    // When the knob's first value is empty the list stays empty; otherwise it is built on the
    // first call and returned as it is on later ones.
    if (firstValue(KnobExecutableOfInterest).empty()) return m_executablesOfInterest;
    if (!m_executablesOfInterest.empty()) return m_executablesOfInterest;
#if HNX_WITH_COMPONENTS
    // The controller, if one exists, is paused before the paths are read.
    if (CHNController* controller = CHNController::instance()) controller->pause();
#endif
    for (uint32_t i = 0; i < KnobExecutableOfInterest.NumberOfValues(); ++i) {
        std::string path = toBackslashes(KnobExecutableOfInterest.ValueString(i));
        if (path.find(".\\") != std::string::npos) {
            char full[1024];
            DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
            // GetFullPathNameA returns the needed size, terminator included, when the buffer is
            // too small, so n < sizeof full means the whole path was written.
            if (n > 0 && n < sizeof full && fileExists(full)) path = full;
        }
        // Stored in lower case, byte by byte.
        for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        m_executablesOfInterest.push_back(path);
        if (isVerbose()) CHNLogger::instance()->print("Register module of interest: %s", path.c_str());
    }
    return m_executablesOfInterest;
}

const std::list<std::string>& CHNCmdLineParser::getSearchDirs() {
    // Same caching as the executables: read once, and only when the first value is not empty.
    if (firstValue(KnobSearchDir).empty() || !m_searchDirs.empty()) return m_searchDirs;
    for (uint32_t i = 0; i < KnobSearchDir.NumberOfValues(); ++i) m_searchDirs.push_back(KnobSearchDir.ValueString(i));
    return m_searchDirs;
}

const std::list<std::string>& CHNCmdLineParser::getExcludedModules() {
    if (firstValue(KnobExcludeModule).empty() || !m_excludedModules.empty()) return m_excludedModules;
    for (uint32_t i = 0; i < KnobExcludeModule.NumberOfValues(); ++i)
        m_excludedModules.push_back(KnobExcludeModule.ValueString(i));
    return m_excludedModules;
}

const std::list<std::string>& CHNCmdLineParser::getExcludedDirs() {
    if (!m_excludedDirs.empty()) return m_excludedDirs;
    // Built once from both knobs: exclude-dir values are kept as given and exclude-dir-recursive
    // values get a trailing star.
    if (firstValue(KnobExcludeDir).empty() && firstValue(KnobExcludeDirRecursive).empty()) return m_excludedDirs;
    for (uint32_t i = 0; i < KnobExcludeDir.NumberOfValues(); ++i) m_excludedDirs.push_back(KnobExcludeDir.ValueString(i));
    for (uint32_t i = 0; i < KnobExcludeDirRecursive.NumberOfValues(); ++i) {
        std::string v = KnobExcludeDirRecursive.ValueString(i);
        size_t sep = v.rfind('\\');
        if (sep == std::string::npos) sep = v.rfind('/');
        // An empty value is just "*"; any other gets a separator before the
        // "*" unless it ends in one.
        if (!v.empty() && (sep == std::string::npos || sep + 1 != v.size())) v += "\\";
        v += "*";
        m_excludedDirs.push_back(v);
    }
    return m_excludedDirs;
}

void CHNCmdLineParser::parseArgs(int32_t argc, char** argv) {
    g_toolArgc = argc;
    g_toolArgv = argv;
    // Takes the argument after the first one that starts with -- as the application path; i + 1 <
    // argc keeps a -- in last place from being used.
    for (int32_t i = 0; i + 1 < argc; ++i) {
        if (argv[i] != nullptr && argv[i][0] == '-' && argv[i][1] == '-') {
            m_applicationPath = toBackslashes(argv[i + 1] ? argv[i + 1] : "");
            break;
        }
    }
    // The base name is the last path part without its last extension: C:\a\x.tar.exe gives x.tar;
    // an empty path gives an empty base name.
    std::string base = m_applicationPath;
    size_t slash = base.rfind('\\');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) base = base.substr(0, dot);
    m_baseName = base;
}

namespace {
// Paths are UTF-8 text; the system is asked through their wide form.
std::wstring widen(const std::string& text) {
    std::wstring out;
    // When utf8ToWide fails, each byte becomes one wide character of the same value.
    if (!utf8ToWide(text, &out)) out.assign(text.begin(), text.end());
    return out;
}

// The full form of a path as the system completes it (relative to the
// current folder), in characters; the path itself when that fails.
std::wstring fullPath(const std::string& path) {
    std::wstring wide = widen(path);
    // Asked twice: the first call, with no buffer, returns the length needed including the
    // terminator; the second returns the length written without it, so success means 0 < m < n.
    DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return wide;
    std::wstring out(n, L'\0');
    DWORD m = GetFullPathNameW(wide.c_str(), n, &out[0], nullptr);
    if (m == 0 || m >= n) return wide;
    out.resize(m);
    return out;
}

bool isFolder(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    // A missing path counts as not a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The longest file name the tool writes in the result folder for a log name:
// the result file with the largest process id and a counter, and its dump.
std::string longestResultFile(const std::string& logName) {
    // Example: for hollin this is 30 characters; checkFileKnobs puts the full result folder and a
    // backslash in front of it.
    return logName + "_4294967295_999.qrd_dump";
}
}  // namespace

bool CHNCmdLineParser::checkFileKnobs(std::string* error) const {
    // MAX_PATH is 260 including the terminator, so at most 259 characters are allowed.
    const size_t kMaxPath = MAX_PATH - 1;  // characters, without the terminator
    const std::string& logName = KnobLogFile.Value();
    if (!logName.empty()) {
        for (char ch : logName) {
            unsigned char c = static_cast<unsigned char>(ch);
            // A NUL never reaches strchr: c < 0x20 catches it first, and strchr would otherwise
            // match the string's own terminator for 0.
            if (c == '\\' || c == '/' || c == ':' || c < 0x20 || std::strchr("<>\"|?*", c) != nullptr) {
                *error = "knob -log-file takes a file name without a path or the characters \\ / : < > \" | ? *: \"" +
                         logName + "\"";
                return false;
            }
        }
    }
    std::string dir = toBackslashes(KnobResultDir.Value());
    // Measured as a full path, so a relative result folder also counts the current folder's
    // length; with log-file empty, the base name set by parseArgs is what gets measured.
    std::wstring longest = fullPath(dir + "\\" + longestResultFile(getLogFileName()));
    if (longest.size() > kMaxPath) {
        *error = "knob -result-dir: \"" + KnobResultDir.Value() + "\" is too long; the files written there have paths of up to " +
                 std::to_string(longest.size()) + " characters, and at most " + std::to_string(kMaxPath) +
                 " are possible";
        return false;
    }
    std::string status = toBackslashes(KnobStatusFile.Value());
    if (!status.empty()) {
        std::wstring full = fullPath(status);
        size_t slash = full.rfind(L'\\');
        // The folder keeps its trailing backslash: C:\s\st.txt gives C:\s\.
        std::wstring folder = slash == std::wstring::npos ? std::wstring(L".") : full.substr(0, slash + 1);
        // Checks run in this order, so a too-long path is reported before whether it is a folder
        // or whether its folder exists.
        if (full.size() > kMaxPath) {
            *error = "knob -status-file: \"" + KnobStatusFile.Value() + "\" is too long (" + std::to_string(full.size()) +
                     " characters; at most " + std::to_string(kMaxPath) + " are possible)";
            return false;
        }
        if (isFolder(full)) {
            *error = "knob -status-file: \"" + KnobStatusFile.Value() + "\" is a folder, not a file";
            return false;
        }
        if (!isFolder(folder)) {
            *error = "knob -status-file: the folder of \"" + KnobStatusFile.Value() + "\" does not exist";
            return false;
        }
    }
    // Without a status-file knob only the log name and the result folder were checked.
    return true;
}
