// Flags tables of the x86 decoder library: the flags each instruction form reads and
// writes. Filled once by vuq_tables_init, read-only afterwards.
#pragma once

#include <stdint.h>

#include "vuq_decoder.h"

enum { VUQ_FLAG_SET_MAX_ENTRIES = 25, VUQ_FLAG_SET_TABLE_SIZE = 869, VUQ_COMPLEX_FLAGS_TABLE_SIZE = 53 };

typedef struct {
  uint32_t flag;    // VUQ_FLAG_ENUM_T
  uint32_t action;  // VUQ_FLAG_ACTION_ENUM_T
} VUQ_FLAG_ENTRY_T;

// One flag set: the entries in the order added and the bit sets derived from them.
typedef struct {
  uint8_t count;
  uint32_t write_kind;  // bit 0: may write flags; bit 1: always writes flags
  VUQ_FLAG_ENTRY_T entries[VUQ_FLAG_SET_MAX_ENTRIES];
  uint32_t read_flags;
  uint32_t written_flags;
  uint32_t undefined_flags;
} VUQ_FLAG_SET_T;

// A choice among flag sets made at query time.
typedef struct {
  uint32_t kind;  // bit 0: by repeat prefix; bit 1: by immediate count
  uint16_t count_zero;
  uint16_t count_one;
  uint16_t count_more;
  uint16_t with_rep;
  uint16_t without_rep;
} VUQ_COMPLEX_FLAGS_T;

// Bit positions of the flags in the bit sets (the processor's flags register layout; the
// x87 condition codes at 27 to 30).
enum {
  VUQ_FLAG_BIT_CF = 0, VUQ_FLAG_BIT_PF = 2, VUQ_FLAG_BIT_AF = 4, VUQ_FLAG_BIT_ZF = 6, VUQ_FLAG_BIT_SF = 7,
  VUQ_FLAG_BIT_TF = 8, VUQ_FLAG_BIT_IF = 9, VUQ_FLAG_BIT_DF = 10, VUQ_FLAG_BIT_OF = 11, VUQ_FLAG_BIT_IOPL = 12,
  VUQ_FLAG_BIT_NT = 13, VUQ_FLAG_BIT_RF = 15, VUQ_FLAG_BIT_VM = 16, VUQ_FLAG_BIT_AC = 17, VUQ_FLAG_BIT_VIF = 18,
  VUQ_FLAG_BIT_VIP = 19, VUQ_FLAG_BIT_ID = 20, VUQ_FLAG_BIT_FC0 = 27, VUQ_FLAG_BIT_FC1 = 28,
  VUQ_FLAG_BIT_FC2 = 29, VUQ_FLAG_BIT_FC3 = 30
};

extern VUQ_FLAG_SET_T vuq_flag_sets[VUQ_FLAG_SET_TABLE_SIZE];
extern VUQ_COMPLEX_FLAGS_T vuq_complex_flags[VUQ_COMPLEX_FLAGS_TABLE_SIZE];
// Number of table entries the generated tables use, entry 0 included.
extern const unsigned vuq_flag_set_count_used;
extern const unsigned vuq_complex_flags_count_used;

void vuq_flag_set_add(VUQ_FLAG_SET_T* set, uint32_t flag, uint32_t action);
void vuq_flag_set_mark_may_write(VUQ_FLAG_SET_T* set);
void vuq_flag_set_mark_must_write(VUQ_FLAG_SET_T* set);
void vuq_flag_bits_add(uint32_t* bits, uint32_t flag);
unsigned vuq_flag_set_count(const VUQ_FLAG_SET_T* set);
const VUQ_FLAG_ENTRY_T* vuq_flag_set_entry(const VUQ_FLAG_SET_T* set, unsigned i);
// Appends "flag" or "flag-action" (of-mod, cf-tst); returns the space left.
int32_t vuq_flag_entry_print(const VUQ_FLAG_ENTRY_T* entry, char* buffer, int32_t space);
// The flag set of a decoded instruction, or null when it has none.
const VUQ_FLAG_SET_T* vuq_decoded_inst_get_flag_set(const VUQ_DECODED_INST_T* d);
// 1 when the instruction's flag set has entries.
int vuq_decoded_inst_uses_flags(const VUQ_DECODED_INST_T* d);

// Generated: fills the simple sets and the complex records.
void vuq_init_flags_tables_generated(void);
