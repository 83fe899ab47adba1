// How the client runtime reports: failed checks through the "assert" type,
// misuse and malformed command lines through the terminating error type,
// log lines through VM slot 143.
#ifndef ZOV_CLIENT_MESSAGES_H
#define ZOV_CLIENT_MESSAGES_H

#include <cstdint>
#include <string>

namespace LEVEL_ZOVCLIENT {

// Whether checks are made (the "assert" message type is enabled).
bool AssertEnabled();
// Reports "<file>:<function>:<line>: <message>" on the "assert" type; the
// message carries its own line end. Ends the process.
void AssertMessage(const char *file, const char *function, int line, const std::string &message);

// Whether the terminating error type ("E:") is enabled, and a report on it
// (prompted, with the given error code); ends the process while enabled.
bool ErrorTerminateEnabled();
void ErrorTerminate(const std::string &text, int32_t code);

// Error codes handed to the VM's message hook.
const int32_t ERROR_CODE_MISUSE = 3;
const int32_t ERROR_CODE_COMMAND_LINE = 4;

// A log line of the VM under a category (slot 143).
void VmLog(const char *category, const std::string &text);

}  // namespace LEVEL_ZOVCLIENT

#endif
