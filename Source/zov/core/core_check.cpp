// The checks and messages of the object model, on the base library's
// message types.
#include "core_check.h"

#include "message.h"

namespace LEVEL_CORE {
namespace CHECKS {

bool AssertEnabled() { return LEVEL_BASE::MessageTypeAssert.on(); }

void AssertFailed(const char* file, const char* pretty_function, int line, const std::string& message) {
    LEVEL_BASE::AssertFailed(file, pretty_function, line, message);
}

std::string SourcePath(const char* file) { return LEVEL_BASE::SourcePath(file); }
std::string QualifiedName(const char* pretty_function) { return LEVEL_BASE::QualifiedName(pretty_function); }

bool WarningEnabled() { return LEVEL_BASE::MessageTypeWarning.on(); }
void Warning(const std::string& text) { LEVEL_BASE::MessageTypeWarning.Message(text, true, 0, 0); }
bool InfoEnabled() { return LEVEL_BASE::MessageTypeInfo.on(); }
void Info(const std::string& text) { LEVEL_BASE::MessageTypeInfo.Message(text, true, 0, 0); }

void FatalError(const std::string& text, int code) {
    if (LEVEL_BASE::MessageTypeError.on()) LEVEL_BASE::MessageTypeError.Message(text, true, code, 0);
    // The terminating type is off: end the process all the same.
    LEVEL_BASE::EmergencyMessageExit(text.c_str(), LEVEL_BASE::MessageTypeError.prefix().c_str(), code, 0);
}

}  // namespace CHECKS
}  // namespace LEVEL_CORE
