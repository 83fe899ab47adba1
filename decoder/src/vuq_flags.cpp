// Flags tables and the flag-set query of a decoded instruction.
#include "vuq_flags.h"

#include <string.h>

#include "vuq_print.h"

// vuq_init_flags_tables clears both tables before the generated fill. Entries the generator leaves
// untouched therefore have count 0 and empty bit sets.
VUQ_FLAG_SET_T vuq_flag_sets[VUQ_FLAG_SET_TABLE_SIZE];
VUQ_COMPLEX_FLAGS_T vuq_complex_flags[VUQ_COMPLEX_FLAGS_TABLE_SIZE];

void vuq_flag_bits_add(uint32_t* bits, uint32_t flag) {
  // Maps a flag enum value to its bit position. The INVALID and LAST slots hold -1 and add
  // nothing. For example, index 1 maps to bit 11, so the call ORs 0x800 into *bits.
  static const int8_t position[VUQ_FLAG_LAST + 1] = {
      -1,                  // INVALID
      VUQ_FLAG_BIT_OF,  VUQ_FLAG_BIT_SF,   VUQ_FLAG_BIT_ZF, VUQ_FLAG_BIT_AF, VUQ_FLAG_BIT_PF,
      VUQ_FLAG_BIT_CF,  VUQ_FLAG_BIT_DF,   VUQ_FLAG_BIT_VIF, VUQ_FLAG_BIT_IOPL, VUQ_FLAG_BIT_IF,
      VUQ_FLAG_BIT_AC,  VUQ_FLAG_BIT_VM,   VUQ_FLAG_BIT_RF, VUQ_FLAG_BIT_NT, VUQ_FLAG_BIT_TF,
      VUQ_FLAG_BIT_ID,  VUQ_FLAG_BIT_VIP,  VUQ_FLAG_BIT_FC0, VUQ_FLAG_BIT_FC1, VUQ_FLAG_BIT_FC2,
      VUQ_FLAG_BIT_FC3,
      -1,                  // LAST
  };
  if (flag > VUQ_FLAG_LAST || position[flag] < 0) return;
  *bits |= 1u << position[flag];
}

void vuq_flag_set_add(VUQ_FLAG_SET_T* set, uint32_t flag, uint32_t action) {
  if (set->count >= VUQ_FLAG_SET_MAX_ENTRIES) return;  // the generator never fills more
  set->entries[set->count].flag = flag;
  set->entries[set->count].action = action;
  set->count++;
  // A tst action counts as a read. Action 0 records the entry but touches no bit set. Every other
  // action is a write, and u also marks the flag undefined.
  if (action == VUQ_FLAG_ACTION_tst) {
    vuq_flag_bits_add(&set->read_flags, flag);
  } else if (action != 0) {
    vuq_flag_bits_add(&set->written_flags, flag);
    if (action == VUQ_FLAG_ACTION_u) vuq_flag_bits_add(&set->undefined_flags, flag);
  }
}

void vuq_flag_set_mark_may_write(VUQ_FLAG_SET_T* set) { set->write_kind |= 1; }
void vuq_flag_set_mark_must_write(VUQ_FLAG_SET_T* set) { set->write_kind |= 2; }
unsigned vuq_flag_set_count(const VUQ_FLAG_SET_T* set) { return set->count; }
const VUQ_FLAG_ENTRY_T* vuq_flag_set_entry(const VUQ_FLAG_SET_T* set, unsigned i) { return &set->entries[i]; }

int32_t vuq_flag_entry_print(const VUQ_FLAG_ENTRY_T* entry, char* buffer, int32_t space) {
  space = vuq_strncat(buffer, vuq_flag_to_string((int)entry->flag), space);
  if (entry->action != 0) {
    space = vuq_strncat(buffer, "-", space);
    space = vuq_strncat(buffer, vuq_flag_action_to_string((int)entry->action), space);
  }
  return space;
}

// A simple row indexes vuq_flag_sets directly. A complex row indexes vuq_complex_flags, whose
// record then picks the final set index. Index 0 at either step means there is no flag set.
const VUQ_FLAG_SET_T* vuq_decoded_inst_get_flag_set(const VUQ_DECODED_INST_T* d) {
  if (!d->inst_row) return nullptr;
  unsigned index = d->inst_row->flags_index;
  if (index == 0) return nullptr;
  if (d->inst_row->complex_flags) {
    if (index >= VUQ_COMPLEX_FLAGS_TABLE_SIZE) return nullptr;
    const VUQ_COMPLEX_FLAGS_T* c = &vuq_complex_flags[index];
    const VUQ_OPERAND_VALUES_T* ov = &d->operand_values;
    if (c->kind & 1) {
      index = vuq_operand_values_has_rep_prefix_any(ov) ? c->with_rep : c->without_rep;
    } else if (c->kind & 2) {
      // The count is masked with 63 at a 64-bit effective operand width and with 31 otherwise. For
      // example, an immediate of 0x21 at width 32 gives 33 & 31 = 1, so count_one is chosen.
      unsigned mask = vuq_operand_values_get_effective_operand_width(ov) == 64 ? 63 : 31;
      unsigned n = (ov->value[VUQ_OPERAND_UIMM00] & 0xFF) & mask;
      index = n == 0 ? c->count_zero : n == 1 ? c->count_one : c->count_more;
    } else {
      return nullptr;
    }
    if (index == 0) return nullptr;
  }
  return index < VUQ_FLAG_SET_TABLE_SIZE ? &vuq_flag_sets[index] : nullptr;
}

int vuq_decoded_inst_uses_flags(const VUQ_DECODED_INST_T* d) {
  const VUQ_FLAG_SET_T* s = vuq_decoded_inst_get_flag_set(d);
  return s != nullptr && s->count != 0;
}

void vuq_init_flags_tables(void) {
  memset(vuq_flag_sets, 0, sizeof vuq_flag_sets);
  memset(vuq_complex_flags, 0, sizeof vuq_complex_flags);
  vuq_init_flags_tables_generated();
}
