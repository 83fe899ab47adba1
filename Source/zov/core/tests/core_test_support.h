// Test controls over the message types the object model reports through.
#ifndef ZOV_CORE_TESTS_CORE_TEST_SUPPORT_H
#define ZOV_CORE_TESTS_CORE_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace CORE_TEST {
void SetAssertEnabled(bool on);
void SetWarningEnabled(bool on);
void SetInfoEnabled(bool on);
// Makes the text of a failed check reach the standard error stream, where a
// death test looks for it. Call it inside the death statement.
void RouteAssertionsToStderr();
// Warning and info messages sent since the last call (where they can be seen).
std::vector<std::string> TakeMessages();
// Registers the framework log file that TakeMessages reads.
void UseLogFile(const std::string& name);
}  // namespace CORE_TEST

#endif
