/*
 * Implements the message machinery. Each MESSAGE_TYPE links itself at construction onto one global
 * list, which EnableByName and DisableByName search. Message drops disabled types, lets the
 * registered hook see messages that carry a nonzero code, and writes to the log file and the
 * console under one spin word; fatal types then run the stack-dump, pause and panic-callback
 * sequence, and terminating types end the process. The log file stays unopened until the first
 * write after RegisterLogFile has set its name. EmergencyMessageExit bypasses the types entirely,
 * and the assertion helpers build the "path:function:line: " prefix.
 */
#include "message.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "atomic.h"
#include "knob.h"
#include "os_services.h"
#include "util.h"
#include "version.h"

namespace LEVEL_BASE {

namespace {
// The output spin word: 0 free, 1 held. Zero before the first type is built.
volatile uint32_t g_output_lock = 0;
// CPU time in milliseconds at the previous resource stamp. It starts at 0, so the first stamp
// shows all CPU time used so far.
int64_t g_last_stamp_ms = 0;
// Makes only the first call write anything; a later or nested call goes straight to termination.
bool g_emergency_entered = false;

// Spins with compare-and-swap from 0 to 1, yielding between tries. The lock is not reentrant, so
// nothing run while holding it may send another message.
void TakeOutputLock() {
    while (!CasU32(&g_output_lock, 0, 1)) YieldThread();
}
// A release store, so the writes made under the lock are visible before the word reads 0 again.
void ReleaseOutputLock() { StoreReleaseU32(&g_output_lock, 0); }

// The extra arguments of a message, widened to 64 bits each.
const int kMaxHookArgs = 16;
}  // namespace

// Head of every constructed type; the type built last comes first.
MESSAGE_TYPE* MESSAGE_TYPE::_list = nullptr;
PANIC_CALLBACK MESSAGE_TYPE::_panic_callback = nullptr;
std::string* MESSAGE_TYPE::_logfile_name = nullptr;
std::string* MESSAGE_TYPE::_image_name = nullptr;
FILE_INTERFACE* MESSAGE_TYPE::_logfile = nullptr;
bool MESSAGE_TYPE::_append = false;
MESSAGE_HOOK MESSAGE_TYPE::_hook = nullptr;

MESSAGE_TYPE::MESSAGE_TYPE(const std::string& name, const std::string& prefix, bool terminate, bool fatal,
                           bool enabled, bool resource_stamp, MESSAGE_DESTINATION destination,
                           const std::string& description)
    : _name(name),
      _prefix(prefix),
      _description(description),
      _terminate(terminate),
      _fatal(fatal),
      _enabled(enabled),
      _resource_stamp(resource_stamp),
      _destination(destination) {
    // Before linking, any earlier type with the same name raises an assertion; the loop stops at
    // the first match.
    if (!_linked) {
        for (MESSAGE_TYPE* t = _list; t != nullptr; t = t->_next_type) {
            if (t->_name == _name) {
                ASSERT(false, "duplicate option " + _name + "\n");
                break;
            }
        }
        // Pushes at the head, so List() walks the types in reverse order of construction.
        _next_type = _list;
        _list = this;
        _linked = true;
    }
}

// Writes the log-file and console parts of a message under the spin word.
void MESSAGE_TYPE::WriteLocked(const std::string& text, bool print_prompt, bool go_on) {
    // The lock also covers opening the log file, so the kit line is written exactly once at its
    // top.
    TakeOutputLock();
    // The log-file part depends only on the destination and a registered name, not on go_on; a
    // hook that returns FALSE still lets the text reach the log.
    if (_logfile_name != nullptr &&
        (_destination == MESSAGE_DESTINATION_LOGFILE || _destination == MESSAGE_DESTINATION_BOTH)) {
        if (_logfile == nullptr) _logfile = GetLogFile();
        if (!_logfile->IsOpen()) {
            _logfile->Open(*_logfile_name, _append);
            std::string kit = VersionKitLine();
            _logfile->Write(kit.data(), uint32_t(kit.size()));
        }
        if (print_prompt) {
            std::string p = _prefix + " ";
            _logfile->Write(p.data(), uint32_t(p.size()));
        }
        _logfile->Write(text.data(), uint32_t(text.size()));
    }
    // The console part goes out line by line, each with the prefix and optional stamp. With prefix
    // "C:", the text "a\nb" becomes "C:a\n" then "C:b", with no line end added. print_prompt
    // affects only the log file.
    if (go_on && (_destination == MESSAGE_DESTINATION_CONSOLE || _destination == MESSAGE_DESTINATION_BOTH) &&
        !text.empty()) {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            size_t end = (nl == std::string::npos) ? text.size() : nl + 1;
            std::string line = _prefix;
            // Computed again for each line, so the second line of one message shows a delta near 0
            // ms.
            if (_resource_stamp) line += StringResourceUsage() + " ";
            line.append(text, pos, end - pos);
            WriteStdoutString(line);
            pos = end;
        }
    }
    ReleaseOutputLock();
}

void MESSAGE_TYPE::Message(const std::string& text, bool print_prompt, MESSAGE_ERROR_CODE code, int32_t arg_count,
                           ...) {
    // A disabled type returns here before the hook, the fatal sequence and termination, so a
    // disabled terminating type never ends the process.
    if (!_enabled) return;
    bool go_on = true;
    // The hook sees only messages with a nonzero code. At most 16 extra arguments are read, each
    // as uint64_t, but arg_count is passed on unchanged.
    if (_hook != nullptr && code != 0) {
        uint64_t args[kMaxHookArgs] = {};
        va_list ap;
        va_start(ap, arg_count);
        for (int32_t i = 0; i < arg_count && i < kMaxHookArgs; ++i) args[i] = va_arg(ap, uint64_t);
        va_end(ap);
        go_on = _hook(text.c_str(), code, 0, 0, arg_count, args) != FALSE;
    }
    WriteLocked(text, print_prompt, go_on);
    // A hook returning FALSE skips the fatal sequence but not termination below.
    if (_fatal && go_on) {
        WriteStdout("\n");
        if (_logfile != nullptr && _logfile->IsOpen()) _logfile->Write("\n", 1);
        DumpStackTrace();
        // A positive knob value pauses that many seconds after printing the pid; the default of 0
        // skips the pause.
        int32_t n = KnobPauseAbort.Value();
        if (n > 0) {
            WriteStdoutString("Process " + StringFromUint64(GetPid(), 0, ' ') + " will abort in " +
                              StringFromInt64(n, 0, ' ') + " seconds.\n");
            SleepSeconds(n);
            WriteStdout("Aborting\n");
        }
        if (_panic_callback != nullptr) _panic_callback();
    }
    // Independent of go_on. On the POSIX build only the low 8 bits survive, so the exit status is
    // 255.
    if (_terminate) TerminateCurrentProcess(0xFFFFFFFFu);
}

void MESSAGE_TYPE::RegisterMessageHook(MESSAGE_HOOK hook) { _hook = hook; }

// The check fires only while "assert" is enabled; otherwise a second callback replaces the first.
void MESSAGE_TYPE::RegisterPanicCallBack(PANIC_CALLBACK callback) {
    ASSERTX(_panic_callback == 0);
    _panic_callback = callback;
}

// A second registration asserts, then replaces the name. The file object is only fetched here and
// opened at the first log write.
void MESSAGE_TYPE::RegisterLogFile(const std::string& name, bool append) {
    if (_logfile_name != nullptr) {
        ASSERTX(0);
        delete _logfile_name;
    }
    _logfile_name = new std::string(name);
    _append = append;
    _logfile = GetLogFile();
}

std::string MESSAGE_TYPE::LogFileName() { return _logfile_name ? *_logfile_name : std::string(); }

void MESSAGE_TYPE::RegisterImageName(const std::string& name) {
    if (_image_name != nullptr) {
        ASSERTX(0);
        delete _image_name;
    }
    _image_name = new std::string(name);
}

std::string MESSAGE_TYPE::ImageName() { return _image_name ? *_image_name : std::string(); }

// Changes only the first type with a matching name in list order. Asking for the state a type
// already has warns and still returns true.
static bool SetByName(const std::string& name, bool enable) {
    for (MESSAGE_TYPE* t = MESSAGE_TYPE::List(); t != nullptr; t = t->next()) {
        if (t->name() != name) continue;
        if (t->on() == enable && MessageTypeWarning.on()) {
            MessageTypeWarning.Message("message type " + name + (enable ? " already enabled\n" : " already disabled\n"),
                                       true, 0);
        } else if (enable) {
            t->enable();
        } else {
            t->disable();
        }
        return true;
    }
    if (MessageTypeWarning.on()) MessageTypeWarning.Message("message type " + name + " does not exist\n", true, 0);
    return false;
}

bool MESSAGE_TYPE::EnableByName(const std::string& name) { return SetByName(name, true); }
bool MESSAGE_TYPE::DisableByName(const std::string& name) { return SetByName(name, false); }

// Writes prefix and text to the log file even without a registered name, falling back to
// "zov.log", then always terminates.
void EmergencyMessageExit(const char* text, const char* prefix, MESSAGE_ERROR_CODE code, int32_t arg_count, ...) {
    if (!g_emergency_entered) {
        g_emergency_entered = true;
        if (MESSAGE_TYPE::_logfile == nullptr) MESSAGE_TYPE::_logfile = GetLogFile();
        FILE_INTERFACE* f = MESSAGE_TYPE::_logfile;
        if (!f->IsOpen()) {
            if (MESSAGE_TYPE::_logfile_name != nullptr)
                f->Open(*MESSAGE_TYPE::_logfile_name, MESSAGE_TYPE::_append);
            else
                f->Open("zov.log", false);
            std::string kit = VersionKitLine();
            f->Write(kit.data(), uint32_t(kit.size()));
        }
        f->Write(prefix, uint32_t(strlen(prefix)));
        f->Write(text, uint32_t(strlen(text)));
        f->Write("\n", 1);
        bool go_on = true;
        if (MESSAGE_TYPE::_hook != nullptr) {
            uint64_t args[kMaxHookArgs] = {};
            va_list ap;
            va_start(ap, arg_count);
            for (int32_t i = 0; i < arg_count && i < kMaxHookArgs; ++i) args[i] = va_arg(ap, uint64_t);
            va_end(ap);
            // The hook is called twice, with the prefix and then with the text, and only the
            // second result decides the console output.
            MESSAGE_TYPE::_hook(prefix, code, 0, 0, arg_count, args);
            go_on = MESSAGE_TYPE::_hook(text, code, 0, 0, arg_count, args) != FALSE;
        }
        if (go_on) {
            std::string line = std::string(prefix) + text + "\n";
            WriteStdout(line.c_str());
        }
    }
    TerminateCurrentProcess(0xFFFFFFFFu);
}

void DumpStackTrace() { WriteStdout("NO STACK TRACE AVAILABLE\n"); }

// Returns the VmSize field of /proc/self/status in kB, or 0 when the file cannot be opened or has
// no such field.
int64_t KiloBytesUsed() {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    int64_t result = 0;
    char key[128];
    char value[128];
    // Reads the key and the first value token; for "VmSize:   123456 kB" these are "VmSize:" and
    // "123456". The rest of the line is then skipped.
    while (fscanf(f, "%127s %127s", key, value) == 2) {
        // Skip the rest of the line (at most 1000 characters).
        for (int i = 0; i < 1000; ++i) {
            int c = fgetc(f);
            if (c == EOF || c == '\n') break;
        }
        if (strcmp(key, "VmSize:") == 0) {
            result = strtol(value, nullptr, 0);
            break;
        }
    }
    fclose(f);
    return result;
}

// Forms "[<delta>ms,<mb>MB]" from clock() process CPU time. If the previous stamp was at 1200 ms
// and now is 1450 ms, delta is 250.
std::string StringResourceUsage() {
    int64_t now = int64_t(clock()) * 1000 / CLOCKS_PER_SEC;
    int64_t delta = now - g_last_stamp_ms;
    g_last_stamp_ms = now;
    int64_t mb = KiloBytesUsed() / 1024;
    return "[" + StringFromUint64(uint64_t(delta), 6, ' ') + "ms," + StringFromUint64(uint64_t(mb), 4, ' ') + "MB]";
}

// Turns backslashes into slashes, then cuts everything before the earliest root marker.
// "C:\build\tests\foo.cc" becomes "tests/foo.cc", then "tests\foo". A path with no marker that
// does not start with "Source/" or "src/" keeps only its base name, so "lib/x.h" gives "x".
std::string SourcePath(const char* file) {
    std::string f(file ? file : "");
    for (char& c : f)
        if (c == '\\') c = '/';
    static const char* const kRoots[] = {"/Source/", "/src/", "/decoder/", "/platform/", "/tests/", "/bench/"};
    size_t best = std::string::npos;
    for (const char* root : kRoots) {
        size_t p = f.find(root);
        if (p != std::string::npos && (best == std::string::npos || p < best)) best = p;
    }
    if (best != std::string::npos) {
        f.erase(0, best + 1);
    } else if (f.compare(0, 7, "Source/") != 0 && f.compare(0, 4, "src/") != 0) {
        size_t slash = f.rfind('/');
        if (slash != std::string::npos) f.erase(0, slash + 1);
    }
    size_t slash = f.rfind('/');
    size_t dot = f.rfind('.');
    // Strips the extension only when the dot follows the last slash, so a dotted directory name
    // stays whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) f.erase(dot);
    for (char& c : f)
        if (c == '/') c = '\\';
    return f;
}

// Example: "static std::string LEVEL_BASE::MESSAGE_TYPE::LogFileName()" is cut at its '(' and then
// after its last blank at depth 0, giving "LEVEL_BASE::MESSAGE_TYPE::LogFileName".
std::string QualifiedName(const char* pretty_function) {
    std::string s(pretty_function ? pretty_function : "");
    // Cut the " [with T = ...]" of templates and the parameter list: the first
    // '(' outside angle brackets (an "operator()" keeps its own parentheses).
    size_t with = s.find(" [with ");
    if (with != std::string::npos) s.erase(with);
    const std::string anonymous = "(anonymous namespace)";
    // Replaced first, since its parentheses would otherwise be taken as the parameter list and its
    // blank as the end of the return type.
    for (size_t a = s.find(anonymous); a != std::string::npos; a = s.find(anonymous))
        s.replace(a, anonymous.size(), "{anonymous}");
    int depth = 0;
    size_t open = std::string::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (c == '(' && depth == 0) {
            // For "bool X::operator()(int)" the first "()" is skipped, the next '(' is cut, and
            // the result is "X::operator()".
            if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && i + 1 < s.size() && s[i + 1] == ')') {
                ++i;
                continue;
            }
            open = i;
            break;
        }
    }
    if (open != std::string::npos) s.erase(open);
    // Cut the return type: everything up to the last blank outside brackets.
    depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (c == ' ' && depth == 0) {
            // A blank right after "operator" is kept, so "operator new" stays one name.
            if (i >= 8 && s.compare(i - 8, 8, "operator") == 0) continue;
            start = i + 1;
        }
    }
    s.erase(0, start);
    while (!s.empty() && (s[0] == '*' || s[0] == '&')) s.erase(0, 1);
    return s;
}

std::string AssertionPrefix(const char* file, const char* pretty_function, int line) {
    return SourcePath(file) + ":" + QualifiedName(pretty_function) + ":" + StringFromUint64(uint64_t(line), 0, ' ') +
           ": ";
}

// Sends the message with code MESSAGE_ERROR_ASSERTION and no extra arguments; "assert" is fatal
// and terminating.
void AssertFailed(const char* file, const char* pretty_function, int line, const std::string& message) {
    MessageTypeAssert.Message(AssertionPrefix(file, pretty_function, line) + message, true, MESSAGE_ERROR_ASSERTION,
                              0);
}

// The types of the library, built at load in this order.
MESSAGE_TYPE MessageTypeNonFatalError("error", "NFE: ", false, false, true, false, MESSAGE_DESTINATION_BOTH, "errors");
// Arguments: name, prefix, terminate, fatal, enabled, resource stamp, destination, description.
// This type ends the process without the fatal sequence.
MESSAGE_TYPE MessageTypeError("error", "E:", true, false, true, false, MESSAGE_DESTINATION_BOTH, "errors");
MESSAGE_TYPE MessageTypeErrorContinue("error", "E: ", false, false, true, false, MESSAGE_DESTINATION_BOTH, "errors");
MESSAGE_TYPE MessageTypeWarning("warning", "W:", false, false, true, false, MESSAGE_DESTINATION_LOGFILE, "warnings");
MESSAGE_TYPE MessageTypeConsole("console", "C:", false, false, true, false, MESSAGE_DESTINATION_CONSOLE, "console");
MESSAGE_TYPE MessageTypeConsoleNoPrefix("console_noprefix", "", false, false, true, false,
                                        MESSAGE_DESTINATION_CONSOLE, "console");
MESSAGE_TYPE MessageTypeAssert("assert", "A:", true, true, true, false, MESSAGE_DESTINATION_BOTH, "assert");
MESSAGE_TYPE MessageTypePhase("phase", "P:", false, false, true, true, MESSAGE_DESTINATION_CONSOLE, "phase");
MESSAGE_TYPE MessageTypeKnown("known", "K:", false, false, true, false, MESSAGE_DESTINATION_CONSOLE, "known problem");
MESSAGE_TYPE MessageTypeInfo("info", "I:", false, false, true, false, MESSAGE_DESTINATION_CONSOLE, "info");
// The only type built disabled; EnableByName("debug") turns it on.
MESSAGE_TYPE MessageTypeDebug("debug", "D:", false, false, false, false, MESSAGE_DESTINATION_CONSOLE, "generic debug");
MESSAGE_TYPE MessageTypeOpportunity("opportunity", "O:", false, false, true, false, MESSAGE_DESTINATION_CONSOLE,
                                    "generic optimization opportunity");
MESSAGE_TYPE MessageTypeStats("stats", "S:", false, false, true, false, MESSAGE_DESTINATION_CONSOLE, "statistic");
MESSAGE_TYPE MessageTypeLog("log", "", false, false, true, false, MESSAGE_DESTINATION_LOGFILE, "generic log");

KNOB_FAMILY KnobFamilySupportedBasic("supported:basic", "Basic switches");
KNOB<int> KnobPauseAbort(KNOB_MODE_WRITEONCE, "supported:basic", "pause_abort", "0",
                         "Pause and print pid so gdb can attach before zov aborts");

}  // namespace LEVEL_BASE
