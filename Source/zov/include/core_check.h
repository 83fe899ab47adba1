// Consistency checks and messages of the code object storage and the image
// object model. A check tests its condition only while the "assert" message
// type is enabled; a failed one is reported as
//   <source path>:<qualified function>:<line>: assertion failed: <condition>\n
// (or the caller's own message in place of "assertion failed: ...") on that
// type, which ends the process. With the type disabled the caller goes on.
#ifndef ZOV_INCLUDE_CORE_CHECK_H
#define ZOV_INCLUDE_CORE_CHECK_H

#include <string>

namespace LEVEL_CORE {
namespace CHECKS {

bool AssertEnabled();
// Builds the location prefix from __FILE__ and __PRETTY_FUNCTION__ and sends
// prefix + message to the "assert" type (prompt on, code 2).
void AssertFailed(const char* file, const char* pretty_function, int line, const std::string& message);

// "Source\zov\core\bbl" from ".../Source/zov/core/bbl.cpp".
std::string SourcePath(const char* file);
// "LEVEL_CORE::BBL_Free" from "void LEVEL_CORE::BBL_Free(LEVEL_CORE::BBL)".
std::string QualifiedName(const char* pretty_function);

bool WarningEnabled();
void Warning(const std::string& text);   // "warning" type, prompt on, code 0
bool InfoEnabled();
void Info(const std::string& text);      // "info" type, prompt on, code 0
// The terminating "error" type (prefix "E:") with the given code; when that
// type is disabled the process still ends, through the emergency exit.
void FatalError(const std::string& text, int code);

}  // namespace CHECKS
}  // namespace LEVEL_CORE

#define ZOV_CHECK(cond)                                                                        \
    do {                                                                                       \
        if (LEVEL_CORE::CHECKS::AssertEnabled() && !(cond))                                    \
            LEVEL_CORE::CHECKS::AssertFailed(__FILE__, __PRETTY_FUNCTION__, __LINE__,          \
                                             "assertion failed: " #cond "\n");                 \
    } while (0)

// A check reported under a condition text of its own (the source's spelling).
#define ZOV_CHECK_TEXT(cond, text)                                                             \
    do {                                                                                       \
        if (LEVEL_CORE::CHECKS::AssertEnabled() && !(cond))                                    \
            LEVEL_CORE::CHECKS::AssertFailed(__FILE__, __PRETTY_FUNCTION__, __LINE__,          \
                                             std::string("assertion failed: ") + (text) + "\n"); \
    } while (0)

// A check whose report is the caller's own message (built only on failure).
#define ZOV_CHECK_MSG(cond, message)                                                           \
    do {                                                                                       \
        if (LEVEL_CORE::CHECKS::AssertEnabled() && !(cond))                                    \
            LEVEL_CORE::CHECKS::AssertFailed(__FILE__, __PRETTY_FUNCTION__, __LINE__, (message)); \
    } while (0)

#endif
