// The instruction layer's use of the decoder's printers. Built without them
// (a decoder library that has no printers yet), a record prints as its class
// name and its trace dump as its class and form names.
#include <string>

#include "vuq_za32.h"

namespace LEVEL_CORE {

#if defined(ZOV_VUQ_PRINTERS)
#include ZOV_VUQ_PRINTERS

namespace {

// The syntax as the printer's own first parameter type.
template <typename R, typename S, typename... A>
S SyntaxArgument(R (*)(S, A...), uint32_t syntax) {
    return static_cast<S>(syntax);
}

}  // namespace

bool VuqPrintersAvailable() { return true; }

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

#else

bool VuqPrintersAvailable() { return false; }

int VuqFormat(uint32_t syntax, const VUQ_DECODED_INST_T* rec, char* buffer, uint32_t capacity, uint64_t address) {
    if (syntax < VUQ_ZA32_SYNTAX_VUQ || syntax > VUQ_ZA32_SYNTAX_ORVANE) return 0;
    if (rec->inst_row == nullptr || capacity == 0) return 0;
    const std::string text = vuq_iclass_to_string(static_cast<int>(VuqRecordIClass(rec)));
    const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    text.copy(buffer, n);
    buffer[n] = 0;
    return 1;
}

std::string VuqDumpRecord(const VUQ_DECODED_INST_T* rec) {
    if (rec->inst_row == nullptr) return "NOT DECODED YET";
    return std::string(vuq_iclass_to_string(static_cast<int>(VuqRecordIClass(rec)))) + " " +
           vuq_iform_to_string(static_cast<int>(rec->inst_row->iform));
}

#endif

}  // namespace LEVEL_CORE
