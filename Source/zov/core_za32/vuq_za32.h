// The instruction layer's view of the decoder library: its public header and
// a few readers of the record and of the static instruction table.
#ifndef ZOV_CORE_ZA32_VUQ_ZA32_H
#define ZOV_CORE_ZA32_VUQ_ZA32_H

#include <cstdint>
#include <string>

#include "types_core.h"
#include "vuq_decoder.h"
#include "vuq_encoder.h"

namespace LEVEL_CORE {

// Operand value n of a record.
inline uint16_t VuqField(const VUQ_DECODED_INST_T* rec, unsigned n) {
    return vuq_operand_values_get_field(vuq_operand_values(rec), static_cast<int>(n));
}

// One operand row of the matched instruction row, as the layer reads it.
struct VuqOperandRow {
    VUQ_OPERAND_ENUM_T name;
    VUQ_OPERAND_ACTION_ENUM_T action;
    VUQ_OPERAND_TYPE_ENUM_T type;
};

inline unsigned VuqRowOperandCount(const VUQ_DECODED_INST_T* rec) {
    return rec->inst_row ? rec->inst_row->noperands : 0;
}

inline VuqOperandRow VuqRowOperand(const VUQ_DECODED_INST_T* rec, unsigned k) {
    const VUQ_OPERAND_T& op = vuq_operand_table[rec->inst_row->first_operand + k];
    return VuqOperandRow{static_cast<VUQ_OPERAND_ENUM_T>(op.name), static_cast<VUQ_OPERAND_ACTION_ENUM_T>(op.action),
                         static_cast<VUQ_OPERAND_TYPE_ENUM_T>(op.type)};
}

// Class and category of the record's form; 0 when the record matched no row
// or the form has no information row.
inline uint32_t VuqRecordIClass(const VUQ_DECODED_INST_T* rec) {
    if (rec->inst_row == nullptr) return 0;
    const VUQ_IFORM_INFO_T* info = vuq_iform_get_info(static_cast<int>(rec->inst_row->iform));
    return info ? info->iclass : 0;
}

inline uint32_t VuqRecordCategory(const VUQ_DECODED_INST_T* rec) {
    if (rec->inst_row == nullptr) return 0;
    return vuq_iform_get_category(static_cast<int>(rec->inst_row->iform));
}

inline bool VuqRecordIsNop(const VUQ_DECODED_INST_T* rec) {
    return vuq_operand_values_is_nop(vuq_operand_values(rec)) != 0;
}

inline bool VuqRecordHasBranchDisplacement(const VUQ_DECODED_INST_T* rec) {
    return vuq_operand_values_has_branch_displacement(vuq_operand_values(rec)) != 0;
}

inline int32_t VuqRecordBranchDisplacement(const VUQ_DECODED_INST_T* rec) {
    return vuq_operand_values_get_branch_displacement(vuq_operand_values(rec));
}

// Syntaxes of the decoder's printers.
enum : uint32_t { VUQ_ZA32_SYNTAX_VUQ = 1, VUQ_ZA32_SYNTAX_ATT = 2, VUQ_ZA32_SYNTAX_ORVANE = 3 };

// The record printed in a syntax into buffer (capacity bytes); 0 when refused.
int VuqFormat(uint32_t syntax, const VUQ_DECODED_INST_T* rec, char* buffer, uint32_t capacity, uint64_t address);

// The multi-line dump of a record for the decode trace.
std::string VuqDumpRecord(const VUQ_DECODED_INST_T* rec);

}  // namespace LEVEL_CORE

#endif
