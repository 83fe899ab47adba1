// Message types and message output. Every diagnostic of the library goes
// through a MESSAGE_TYPE: errors, warnings, console output, log lines and
// failed assertions.
//
// Assertions: ASSERTX(cond) and ASSERT(cond, message) test the condition only
// while the "assert" type is enabled; a failed one sends
//   <source path>:<qualified function>:<line>: assertion failed: <cond>\n
// (or the given message in place of "assertion failed: ...") to "assert",
// which runs the fatal sequence and ends the process with exit status -1.
#ifndef ZOV_BASE_MESSAGE_H
#define ZOV_BASE_MESSAGE_H

#include <cstdint>
#include <string>

#include "base_types.h"

namespace LEVEL_BASE {

class FILE_INTERFACE;

enum MESSAGE_DESTINATION {
    MESSAGE_DESTINATION_CONSOLE = 0,
    MESSAGE_DESTINATION_LOGFILE = 1,
    MESSAGE_DESTINATION_BOTH = 2
};

// The code a sender passes with a message; handed only to the message hook.
typedef int32_t MESSAGE_ERROR_CODE;
const MESSAGE_ERROR_CODE MESSAGE_ERROR_NONE = 0;
const MESSAGE_ERROR_CODE MESSAGE_ERROR_FATAL = 1;
const MESSAGE_ERROR_CODE MESSAGE_ERROR_ASSERTION = 2;
const MESSAGE_ERROR_CODE MESSAGE_ERROR_CLIENT_MISUSE = 3;
const MESSAGE_ERROR_CODE MESSAGE_ERROR_COMMAND_LINE = 4;
const MESSAGE_ERROR_CODE MESSAGE_ERROR_EMPTY_NUMBER = 43;
const MESSAGE_ERROR_CODE MESSAGE_ERROR_BAD_NUMBER = 44;

// The message hook of the VM: (text, error code, 0, 0, argument count,
// pointer to the extra arguments, each widened to 64 bits). FALSE suppresses
// the console output and the fatal sequence of that message.
typedef BOOL (*MESSAGE_HOOK)(const char* text, int32_t code, int32_t zero1, int32_t zero2, int32_t arg_count,
                             const uint64_t* args);
typedef void (*PANIC_CALLBACK)();

// The allocator's last resort when the terminating error type is disabled.
[[noreturn]] void EmergencyMessageExit(const char* text, const char* prefix, MESSAGE_ERROR_CODE code,
                                       int32_t arg_count, ...);

class MESSAGE_TYPE {
  public:
    MESSAGE_TYPE(const std::string& name, const std::string& prefix, bool terminate, bool fatal, bool enabled,
                 bool resource_stamp, MESSAGE_DESTINATION destination, const std::string& description);

    // The one output routine. The extra arguments (arg_count of them, each an
    // integer or pointer) are passed on to the hook untouched.
    void Message(const std::string& text, bool print_prompt = true, MESSAGE_ERROR_CODE code = 0,
                 int32_t arg_count = 0, ...);

    bool on() const { return _enabled; }
    void enable() { _enabled = true; }
    void disable() { _enabled = false; }
    const std::string& name() const { return _name; }
    const std::string& prefix() const { return _prefix; }
    const std::string& description() const { return _description; }
    bool terminate() const { return _terminate; }
    bool fatal() const { return _fatal; }
    MESSAGE_DESTINATION destination() const { return _destination; }
    MESSAGE_TYPE* next() const { return _next_type; }

    static MESSAGE_TYPE* List() { return _list; }
    static void RegisterMessageHook(MESSAGE_HOOK hook);
    static void RegisterPanicCallBack(PANIC_CALLBACK callback);
    static void RegisterLogFile(const std::string& name, bool append);
    static std::string LogFileName();
    static void RegisterImageName(const std::string& name);
    static std::string ImageName();
    static bool EnableByName(const std::string& name);
    static bool DisableByName(const std::string& name);

  private:
    friend void EmergencyMessageExit(const char*, const char*, MESSAGE_ERROR_CODE, int32_t, ...);
    void WriteLocked(const std::string& text, bool print_prompt, bool go_on);

    std::string _name;
    std::string _prefix;
    std::string _description;
    bool _terminate;
    bool _fatal;
    bool _enabled;
    bool _resource_stamp;
    MESSAGE_DESTINATION _destination;
    bool _linked;
    MESSAGE_TYPE* _next_type;

    static MESSAGE_TYPE* _list;
    static PANIC_CALLBACK _panic_callback;
    static std::string* _logfile_name;
    static std::string* _image_name;
    static FILE_INTERFACE* _logfile;
    static bool _append;
    static MESSAGE_HOOK _hook;
};

// The message types of the library, in the order they are built.
extern MESSAGE_TYPE MessageTypeNonFatalError;   // "error", "NFE: "
extern MESSAGE_TYPE MessageTypeError;           // "error", "E:", terminating
extern MESSAGE_TYPE MessageTypeErrorContinue;   // "error", "E: "
extern MESSAGE_TYPE MessageTypeWarning;         // "warning", "W:", log file
extern MESSAGE_TYPE MessageTypeConsole;         // "console", "C:"
extern MESSAGE_TYPE MessageTypeConsoleNoPrefix; // "console_noprefix"
extern MESSAGE_TYPE MessageTypeAssert;          // "assert", "A:", fatal, terminating
extern MESSAGE_TYPE MessageTypePhase;           // "phase", "P:", resource stamp
extern MESSAGE_TYPE MessageTypeKnown;           // "known", "K:"
extern MESSAGE_TYPE MessageTypeInfo;            // "info", "I:"
extern MESSAGE_TYPE MessageTypeDebug;           // "debug", "D:", off
extern MESSAGE_TYPE MessageTypeOpportunity;     // "opportunity", "O:"
extern MESSAGE_TYPE MessageTypeStats;           // "stats", "S:"
extern MESSAGE_TYPE MessageTypeLog;             // "log", log file

void DumpStackTrace();
std::string StringResourceUsage();
int64_t KiloBytesUsed();

// The assertion path. SourcePath gives "Source\zov\base\message" for
// ".../Source/zov/base/message.cpp"; QualifiedName the function's qualified
// name out of __PRETTY_FUNCTION__.
std::string SourcePath(const char* file);
std::string QualifiedName(const char* pretty_function);
std::string AssertionPrefix(const char* file, const char* pretty_function, int line);
// Sends prefix + message to "assert" (prompt, code 2); while "assert" is
// enabled this does not return.
void AssertFailed(const char* file, const char* pretty_function, int line, const std::string& message);

}  // namespace LEVEL_BASE

#define ZOV_ASSERT_MESSAGE(cond, message)                                                              \
    do {                                                                                               \
        if (LEVEL_BASE::MessageTypeAssert.on() && !(cond))                                             \
            LEVEL_BASE::AssertFailed(__FILE__, __PRETTY_FUNCTION__, __LINE__, (message));              \
    } while (0)

// A check with its own message (the message carries its own line end).
#define ASSERT(cond, message) ZOV_ASSERT_MESSAGE(cond, message)
// A check whose message is "assertion failed: <cond>\n".
#define ASSERTX(cond) ZOV_ASSERT_MESSAGE(cond, "assertion failed: " #cond "\n")
// An unconditional failure with a message, made while "assert" is enabled.
#define ASSERT_FAIL(message) ZOV_ASSERT_MESSAGE(false, message)

#endif  // ZOV_BASE_MESSAGE_H
