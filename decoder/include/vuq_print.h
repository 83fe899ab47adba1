// Instruction printers of the x86 decoder library: the brief form, AT&T and Orvane
// assembly syntax, the field listing, the operand-row line and the record dump.
//
// Every printer writes into a caller-owned buffer with an explicit capacity and never
// past it; text that does not fit is dropped or cut. The "space" of the append helpers
// is the number of bytes free from the text's terminator on (capacity minus length).
//
// The functions have C linkage, so that this header may also be included inside a
// namespace by a caller that wraps the decoder.
#pragma once

#include <stdint.h>

#include "vuq_decoder.h"

typedef uint32_t VUQ_SYNTAX_ENUM_T;
enum { VUQ_SYNTAX_VUQ = 1, VUQ_SYNTAX_ATT = 2, VUQ_SYNTAX_ORVANE = 3 };

extern "C" {

// Formatters: 1 on success, 0 when refused (bad syntax, no matched row, capacity < 16);
// a refused call leaves the buffer as it was. runtime_address 0 prints branch targets
// relative to the instruction's own start.
int vuq_format(VUQ_SYNTAX_ENUM_T syntax, const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity,
               uint64_t runtime_address);
int vuq_format_brief(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity);
int vuq_format_att(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity, uint64_t runtime_address);
int vuq_format_orvane(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity, uint64_t runtime_address);

// Appends the prefix words (lock, rep, hints, addr16/32, data16/32) and returns the space left.
int32_t vuq_print_prefixes(const VUQ_DECODED_INST_T* d, char* buffer, int32_t space);

// Field listing of the record's non-zero fields.
void vuq_decoded_inst_print_operands(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity);
void vuq_operand_values_print(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity);
// Multi-line dump: names, field listing, one line per operand row, and the Orvane text.
void vuq_decoded_inst_dump(const VUQ_DECODED_INST_T* d, char* buffer, uint32_t capacity);
// One operand row as NAME/ACTION/WIDTH/VISIBILITY/TYPE[/value]; appends, returns the space left.
int32_t vuq_operand_record_print(const VUQ_OPERAND_T* op, char* buffer, int32_t space);

// Bounded text helpers. All but vuq_strncpy append at the end of the text in dst.
uint32_t vuq_strlen(const char* s);
// Copies at most capacity - 1 characters and always terminates (capacity >= 1).
int32_t vuq_strncpy(char* dst, const char* src, int32_t capacity);
// Appends src whole, or nothing (returning 0) when it does not fit with its terminator.
int32_t vuq_strncat(char* dst, const char* src, int32_t space);
// Appends src in lower case, cut to what fits.
int32_t vuq_strncat_lower(char* dst, const char* src, int32_t space);
int32_t vuq_format_decimal_u64(char* dst, uint64_t value, int32_t space);
int32_t vuq_format_decimal_s64(char* dst, int64_t value, int32_t space);
int32_t vuq_format_decimal_u32(char* dst, uint32_t value, int32_t space);
// Lower-case hexadecimal of the low `bits` bits of value, no leading zeros, no "0x".
int32_t vuq_format_hex(char* dst, uint64_t value, uint32_t bits, int32_t space);

// Size words indexed by a size in bytes 0..32 ("qword " / "q "); empty text when none.
const char* vuq_size_name_orvane(unsigned bytes);
const char* vuq_size_name_att(unsigned bytes);

}  // extern "C"
