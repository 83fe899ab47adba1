/*
 * Switches the framework's assert, warning and info message types on or off, copies failed-check
 * text to standard error through a message hook, and reads warning and info lines back from the
 * log file that UseLogFile names. TakeMessages keeps a read position into that log across calls,
 * so each call returns only the lines written since the previous one.
 */
#include "core_test_support.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "message.h"

namespace CORE_TEST {

namespace {

std::string g_log;
// Bytes of the log already returned. A log shorter than this has been replaced, so reading starts
// again from zero.
size_t g_read = 0;

// Message hook that ignores every argument but the text. The flush puts the text on stderr before
// a death test's child exits.
LEVEL_BASE::BOOL CopyToStderr(const char* text, int32_t, int32_t, int32_t, int32_t, const uint64_t*) {
    std::fputs(text, stderr);
    std::fflush(stderr);
    return TRUE;
}

}  // namespace

void SetAssertEnabled(bool on) { on ? LEVEL_BASE::MessageTypeAssert.enable() : LEVEL_BASE::MessageTypeAssert.disable(); }
void SetWarningEnabled(bool on) {
    on ? LEVEL_BASE::MessageTypeWarning.enable() : LEVEL_BASE::MessageTypeWarning.disable();
}
void SetInfoEnabled(bool on) { on ? LEVEL_BASE::MessageTypeInfo.enable() : LEVEL_BASE::MessageTypeInfo.disable(); }

void RouteAssertionsToStderr() { LEVEL_BASE::MESSAGE_TYPE::RegisterMessageHook(CopyToStderr); }

void UseLogFile(const std::string& name) {
    g_log = name;
    LEVEL_BASE::MESSAGE_TYPE::RegisterLogFile(name, false);
}

// The warning and info lines written to the log file since the last call,
// as "W:" or "I:" followed by the text.
std::vector<std::string> TakeMessages() {
    std::vector<std::string> out;
    if (g_log.empty()) return out;
    std::ifstream in(g_log, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    if (text.size() < g_read) g_read = 0;
    std::string fresh = text.substr(g_read);
    g_read = text.size();
    size_t at = 0;
    while (at < fresh.size()) {
        size_t end = fresh.find('\n', at);
        std::string line = fresh.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        at = end == std::string::npos ? fresh.size() : end + 1;
        // "W: text" becomes "W:text": the tag is kept and the space after it is dropped. Lines
        // with any other start are skipped.
        for (const char* prefix : {"W: ", "I: "})
            if (line.compare(0, 3, prefix) == 0) out.push_back(line.substr(0, 2) + line.substr(3));
    }
    return out;
}

}  // namespace CORE_TEST
