#include "client_messages.h"

#include "message.h"
#include "zov_clientint.h"

namespace LEVEL_ZOVCLIENT {

bool AssertEnabled() { return LEVEL_BASE::MessageTypeAssert.on(); }

void AssertMessage(const char *file, const char *function, int line, const std::string &message) {
    LEVEL_BASE::MessageTypeAssert.Message(std::string(file) + ":" + function + ":" + std::to_string(line) + ": " +
                                              message,
                                          true, LEVEL_BASE::MESSAGE_ERROR_ASSERTION, 0);
}

bool ErrorTerminateEnabled() { return LEVEL_BASE::MessageTypeError.on(); }

void ErrorTerminate(const std::string &text, int32_t code) {
    LEVEL_BASE::MessageTypeError.Message(text, true, code, 0);
}

void VmLog(const char *category, const std::string &text) {
    SlotFn<void (*)(const char *, const std::string &)>(SLOT_LOG)(category, text);
}

}  // namespace LEVEL_ZOVCLIENT
