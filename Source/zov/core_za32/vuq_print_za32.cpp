// The instruction layer's use of the decoder's printers.
#include <string>

#include "vuq_za32.h"
#include ZOV_VUQ_PRINTERS

namespace LEVEL_CORE {

namespace {

// The syntax as the printer's own first parameter type.
template <typename R, typename S, typename... A>
S SyntaxArgument(R (*)(S, A...), uint32_t syntax) {
    return static_cast<S>(syntax);
}

}  // namespace

int VuqFormat(uint32_t syntax, const VUQ_DECODED_INST_T* rec, char* buffer, uint32_t capacity, uint64_t address) {
    return vuq_format(SyntaxArgument(&vuq_format, syntax), rec, buffer, capacity, address) != 0;
}

std::string VuqDumpRecord(const VUQ_DECODED_INST_T* rec) {
    char buffer[1024];
    buffer[0] = 0;
    vuq_decoded_inst_dump(rec, buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = 0;
    return buffer;
}

}  // namespace LEVEL_CORE
