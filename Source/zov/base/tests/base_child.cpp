// A child program for the paths of the base library that end the process:
// failed assertions, terminating errors, the emergency exit, and the usage
// summary of a real command line. base_child_test.py runs it and checks its
// output, its log file and its exit status.
#include <cstring>
#include <string>

#include "knob.h"
#include "message.h"
#include "os_services.h"
#include "util.h"

using namespace LEVEL_BASE;

namespace {
// Answers FALSE to every message it is handed.
BOOL HookSaysNo(const char*, int32_t, int32_t, int32_t, int32_t, const uint64_t*) { return FALSE; }

void FailingCheck() { ASSERTX(1 == 2); }

// main shifts the arguments, so argv[0] here is "cmdline". A parse failure or a help switch prints
// the usage summary and returns -1, and missing tool arguments return 2.
int CommandLine(int argc, char** argv) {
    int32_t count = 0;
    char** tool = nullptr;
    if (!FindToolArguments(argc, argv, &count, &tool)) {
        WriteStdout("no tool arguments\n");
        return 2;
    }
    std::string error;
    int32_t code = 0;
    bool ok = KNOB_BASE::ParseToolKnobs(count, tool, &error, &code, false);
    // Runs even when parsing failed, before any usage is printed.
    KNOB_BASE::CheckAllKnobs();
    if (!ok || KnobHelp.Value() || KnobHelpShort.Value()) {
        if (!ok) WriteStdoutString(error);
        // Uses the first tool argument as the program name, or "tool" when there is none.
        WriteStdoutString("usage: " + std::string(count > 0 ? tool[0] : "tool") + " [switches]\n" +
                          KNOB_BASE::StringKnobSummary());
        return -1;
    }
    WriteStdout("parsed\n");
    return 0;
}
}  // namespace

// argv[1] picks the case and argv[2] an optional log file. A case that returns nothing falls
// through to "still running" and 0. That output shows the chosen path did not end the process.
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string what = argv[1];
    std::string log = argc > 2 ? argv[2] : "";
    if (what == "cmdline") return CommandLine(argc - 1, argv + 1);
    // Registered before the message cases, so their log output goes to this file.
    if (!log.empty()) MESSAGE_TYPE::RegisterLogFile(log, false);
    if (what == "messages") {
        MessageTypeConsole.Message("to the console\n", true, 0);
        MessageTypeLog.Message("to the log\n", true, 0);
        MessageTypeErrorContinue.Message("to both\n", true, 0);
        return 0;
    }
    if (what == "assert") FailingCheck();
    if (what == "assert-hook-false") {
        MESSAGE_TYPE::RegisterMessageHook(HookSaysNo);
        FailingCheck();
    }
    if (what == "pause-abort") {
        KnobPauseAbort.AddValue("1");
        FailingCheck();
    }
    if (what == "error") MessageTypeError.Message("fatal thing\n", true, MESSAGE_ERROR_FATAL);
    if (what == "error-disabled") {
        MessageTypeError.disable();
        MessageTypeError.Message("not shown\n", true, MESSAGE_ERROR_FATAL);
        // Printed only if the disabled fatal message let the process continue.
        WriteStdout("went on\n");
        return 0;
    }
    if (what == "uint32-empty") Uint32FromString("");
    // A trailing space after the digits.
    if (what == "uint32-bad") Uint32FromString("42 ");
    if (what == "write-once") {
        KnobLogFile.AddValue("a.log");
        // A second value for a write-once knob.
        KnobLogFile.AddValue("b.log");
    }
    if (what == "panic-twice") {
        MESSAGE_TYPE::RegisterPanicCallBack([] { WriteStdout("panic callback\n"); });
        // A second panic callback registration.
        MESSAGE_TYPE::RegisterPanicCallBack([] {});
    }
    if (what == "dup-msgtype") {
        // Static, so it is built only when this case runs.
        static MESSAGE_TYPE again("console", "X:", false, false, true, false, MESSAGE_DESTINATION_CONSOLE, "again");
    }
    if (what == "knob-space") {
        new KNOB<bool>(KNOB_MODE_WRITEONCE, "zovtool", "has space", "0", "a bad name");
        KNOB_BASE::CheckAllKnobs();
    }
    if (what == "knob-duplicate") {
        new KNOB<bool>(KNOB_MODE_WRITEONCE, "zovtool", "unique-logfile", "0", "a second knob of one name");
        KNOB_BASE::CheckAllKnobs();
    }
    if (what == "knob-family") {
        new KNOB<bool>(KNOB_MODE_WRITEONCE, "nofamily", "orphan", "0", "a knob without its family");
        KNOB_BASE::CheckAllKnobs();
    }
    if (what == "emergency") {
        MessageTypeError.disable();
        // Called with the error type disabled, as in error-disabled.
        EmergencyMessageExit("allocator gave up", "E: ", MESSAGE_ERROR_FATAL, 0);
    }
    WriteStdout("still running\n");
    return 0;
}
