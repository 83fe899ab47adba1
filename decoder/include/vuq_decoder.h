// Public interface of the x86 instruction decoder library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vuq_enums.h"

// Instruction-set subsets and chips have numbers only (no name tables).
typedef uint32_t VUQ_ISA_SET_ENUM_T;
// These are plain numbers, so no name functions exist for them.
typedef uint32_t VUQ_CHIP_ENUM_T;
typedef uint32_t VUQ_OPERAND_ELEMENT_TYPE_ENUM_T;
typedef uint32_t VUQ_ADDRESS_WIDTH_ENUM_T;

// The operand-value count is the length of the value array: 103 two-byte entries give the 206
// bytes checked below. Fifteen bytes is the longest instruction, the same cap the tools use for
// decode input.
enum { VUQ_OPERAND_VALUE_COUNT = 103, VUQ_CHIP_COUNT = 35, VUQ_MAX_INSTRUCTION_BYTES = 15 };

// One row per instruction form.
typedef struct {
  uint32_t iclass;     // VUQ_ICLASS_ENUM_T
  uint32_t category;   // VUQ_CATEGORY_ENUM_T
  uint32_t extension;  // VUQ_EXTENSION_ENUM_T
  uint32_t isa_set;    // VUQ_ISA_SET_ENUM_T
} VUQ_IFORM_INFO_T;

// One row per decodable variant of a form (layout shared with the VM).
typedef struct {
  // The row's operands are noperands consecutive entries of vuq_operand_table, starting at
  // first_operand.
  uint8_t noperands;
  uint8_t privilege;
  uint16_t flags_index;
  uint32_t iform;          // VUQ_IFORM_ENUM_T
  uint32_t first_operand;  // index into vuq_operand_table
  uint32_t complex_flags;  // 1: flags_index names a complex flags record
  uint64_t attributes;
} VUQ_INST_T;

// Forty bytes per operand entry; how value is read depends on type.
typedef struct {
  uint32_t name;          // VUQ_OPERAND_ENUM_T
  uint32_t visibility;    // VUQ_OPERAND_VISIBILITY_ENUM_T
  uint32_t action;        // VUQ_OPERAND_ACTION_ENUM_T
  uint32_t width;         // VUQ_OPERAND_WIDTH_ENUM_T
  uint32_t type;          // VUQ_OPERAND_TYPE_ENUM_T
  uint32_t element_type;  // VUQ_OPERAND_ELEMENT_TYPE_ENUM_T
  uint32_t reserved[3];
  uint32_t value;         // register, nonterminal or constant, by type
} VUQ_OPERAND_T;

typedef struct {
  const char* name;
  uint64_t value;
} VUQ_ENUM_NAME_T;

// Each entry is indexed by an operand enum; for example, value[VUQ_OPERAND_ICLASS] holds the
// instruction class that the round trip reads.
typedef struct {
  uint16_t value[VUQ_OPERAND_VALUE_COUNT];  // indexed by VUQ_OPERAND_ENUM_T
} VUQ_OPERAND_VALUES_T;

// Layout: the operand values fill bytes 0 to 205, operand_order 206 to 209, decoded_length 210,
// noperand_order 211, and pad 212 to 215. With 8-byte pointers, the three pointers start at 216,
// which gives 240 bytes in all.
typedef struct VUQ_DECODED_INST_S {
  VUQ_OPERAND_VALUES_T operand_values;
  uint8_t operand_order[4];
  uint8_t decoded_length;
  uint8_t noperand_order;
  uint8_t pad[4];
  const VUQ_INST_T* inst_row;
  const uint8_t* inst_bytes;
  void* scratch;
} VUQ_DECODED_INST_T;

// A request is the same record as a decode, so a decoded record can be turned into an encode
// request and encoded in place.
typedef VUQ_DECODED_INST_T VUQ_ENCODE_REQUEST_T;

typedef struct {
  uint32_t machine_mode;  // 1 = 64-bit, 2/4 = 32-bit, 3/5 = 16-bit, 6 = real mode
  uint32_t stack_address_width;  // bytes: 2, 4 or 8
} VUQ_STATE_T;

// These checks fix the byte layout shared with the VM; changing the order or the width of any
// field breaks the build here.
static_assert(sizeof(VUQ_INST_T) == 24, "instruction row layout");
static_assert(sizeof(VUQ_OPERAND_VALUES_T) == 206, "operand values layout");
static_assert(offsetof(VUQ_DECODED_INST_T, operand_order) == 206, "record layout");
static_assert(offsetof(VUQ_DECODED_INST_T, decoded_length) == 210, "record layout");
static_assert(offsetof(VUQ_DECODED_INST_T, noperand_order) == 211, "record layout");
// Pointer offsets are checked only where pointers are 8 bytes; other builds check just the fields
// before them.
static_assert(sizeof(void*) != 8 || offsetof(VUQ_DECODED_INST_T, inst_row) == 216, "record layout");
static_assert(sizeof(void*) != 8 || sizeof(VUQ_DECODED_INST_T) == 240, "record layout");

// Decode graph -------------------------------------------------------------------------
typedef enum {
  VUQ_DECODE_NODE_KIND_READ = 1,
  VUQ_DECODE_NODE_KIND_ACCEPT = 3,
  VUQ_DECODE_NODE_KIND_ACCEPT_RESTART = 4,
  VUQ_DECODE_NODE_KIND_FOUND = 5,
  VUQ_DECODE_NODE_KIND_CALL = 6,
  VUQ_DECODE_NODE_KIND_SELECT = 7,
  VUQ_DECODE_NODE_KIND_EQUALS = 8,
} VUQ_DECODE_NODE_KIND_ENUM_T;

// Both callback types receive the record being decoded and return nothing.
typedef void (*VUQ_DECODE_ACTION_T)(VUQ_DECODED_INST_T*);
typedef void (*VUQ_LOOKUP_FUNCTION_T)(VUQ_DECODED_INST_T*);

typedef struct {
  VUQ_DECODE_ACTION_T action;
  uint32_t value;
  uint32_t next;
  uint8_t kind;
  uint8_t optional;
  uint8_t width;
  uint8_t consume;
  uint8_t operand;
  uint8_t nonterminal;
} VUQ_DECODE_NODE_T;

typedef struct {
  const uint8_t* tokens;
  uint32_t bits_available;
  uint32_t bit_position;
} VUQ_DECODE_STATE_T;

// Static tables -------------------------------------------------------------------------
extern const VUQ_IFORM_INFO_T vuq_iform_info_table[];
extern const unsigned vuq_iform_count;
extern const VUQ_INST_T vuq_inst_table[];
extern const unsigned vuq_inst_count;
extern const VUQ_OPERAND_T vuq_operand_table[];
extern const unsigned vuq_operand_count;
extern const VUQ_DECODE_NODE_T vuq_decode_graph[];
extern const unsigned vuq_decode_graph_count;
extern const int32_t vuq_decode_graph_next[];
extern const unsigned vuq_decode_graph_next_count;

// Each name table holds pairs of a name and a numeric value.
extern const VUQ_ENUM_NAME_T vuq_iclass_names[];
extern const VUQ_ENUM_NAME_T vuq_iform_names[];
extern const VUQ_ENUM_NAME_T vuq_category_names[];
extern const VUQ_ENUM_NAME_T vuq_extension_names[];
extern const VUQ_ENUM_NAME_T vuq_reg_names[];
extern const VUQ_ENUM_NAME_T vuq_error_names[];
extern const VUQ_ENUM_NAME_T vuq_operand_names[];
extern const VUQ_ENUM_NAME_T vuq_operand_action_names[];
extern const VUQ_ENUM_NAME_T vuq_operand_visibility_names[];
extern const VUQ_ENUM_NAME_T vuq_operand_type_names[];
extern const VUQ_ENUM_NAME_T vuq_operand_width_names[];
extern const VUQ_ENUM_NAME_T vuq_operand_ctype_names[];
extern const VUQ_ENUM_NAME_T vuq_nonterminal_names[];
extern const VUQ_ENUM_NAME_T vuq_flag_names[];
extern const VUQ_ENUM_NAME_T vuq_flag_action_names[];

const VUQ_IFORM_INFO_T* vuq_iform_get_info(int iform);
uint32_t vuq_iform_get_category(int iform);
uint32_t vuq_iform_get_isa_set(int iform);
int vuq_operand_action_reads(unsigned action);
int vuq_operand_action_writes(unsigned action);

// Run-time tables (filled once by vuq_tables_init) ---------------------------------------
extern uint16_t vuq_operand_width_bits[VUQ_OPERAND_WIDTH_LAST + 1][4];
// These run-time tables stay unfilled until vuq_tables_init has run; both tools call it before
// their first decode.
extern int32_t vuq_register_bits_table[VUQ_REG_LAST];
extern int32_t vuq_register_kind_table[VUQ_REG_LAST];
extern int32_t vuq_register_gpr_size_table[VUQ_REG_LAST];
extern uint64_t vuq_chip_masks[VUQ_CHIP_COUNT];
extern int32_t vuq_tables_first_time;
extern int32_t vuq_decoder_tables_pending;
extern int32_t vuq_encoder_tables_pending;

// The fuzz target calls this once through a static initialiser, and the re-encode tool calls it at
// the start of main, before any decode or encode.
void vuq_tables_init(void);
void vuq_init_operand_widths(void);
void vuq_init_register_tables(void);
void vuq_init_lookup_tables(void);
void vuq_init_size_names(void);
void vuq_init_operand_ctypes(void);
void vuq_init_flags_tables(void);
void vuq_init_chip_masks(void);
// The encoder library installs its table initialisation here; vuq_tables_init runs it
// as the encoder part of the start-up (null: no encoder linked).
extern void (*vuq_encoder_tables_init_hook)(void);

int vuq_register_kind(int reg);
int vuq_register_gpr_size_class(int reg);
int vuq_register_bits(int reg);

// Record and accessors -----------------------------------------------------------------
void vuq_operand_values_set_mode(VUQ_OPERAND_VALUES_T* ov, const VUQ_STATE_T* state);
// The round trip initialises a fresh record from the same state before each of its two decodes, so
// nothing carries over from the first decode to the second.
void vuq_decoded_inst_init(VUQ_DECODED_INST_T* d, const VUQ_STATE_T* state);

unsigned vuq_operand_values_is_64bit_mode(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_get_stack_address_width(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_get_effective_address_width(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_get_effective_operand_width(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_has_rep_prefix_any(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_has_rep_prefix(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_has_repne_prefix(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_has_lock_prefix(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_has_address_size_prefix(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_has_operand_size_prefix(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_branch_not_taken_hint(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_branch_taken_hint(const VUQ_OPERAND_VALUES_T* ov);
unsigned vuq_operand_values_using_default_segment(const VUQ_OPERAND_VALUES_T* ov, unsigned i);
unsigned vuq_operand_values_has_branch_displacement(const VUQ_OPERAND_VALUES_T* ov);
// Signed 32-bit; the round trip prints it with %d for both relative branches and far pointers.
int32_t vuq_operand_values_get_branch_displacement(const VUQ_OPERAND_VALUES_T* ov);
uint64_t vuq_operand_values_get_immediate_uint64(const VUQ_OPERAND_VALUES_T* ov);
int64_t vuq_operand_values_get_immediate_int64(const VUQ_OPERAND_VALUES_T* ov);
uint8_t vuq_operand_values_get_immediate_byte(const VUQ_OPERAND_VALUES_T* ov, unsigned i);
void vuq_operand_values_set_displacement(VUQ_OPERAND_VALUES_T* ov, int64_t value, unsigned width);
unsigned vuq_operand_values_get_memory_displacement_width(const VUQ_OPERAND_VALUES_T* ov);
// Signed 64-bit, so the round trip prints it through a long long cast.
int64_t vuq_operand_values_get_memory_displacement(const VUQ_OPERAND_VALUES_T* ov);
void vuq_operand_values_set_field(VUQ_OPERAND_VALUES_T* ov, int operand, uint16_t value);
unsigned vuq_operand_values_is_nop(const VUQ_OPERAND_VALUES_T* ov);

uint32_t vuq_decode_read_bits(const VUQ_DECODED_INST_T* d, unsigned bit_offset, unsigned nbits);
unsigned vuq_decoded_inst_get_memory_operand_length(const VUQ_DECODED_INST_T* d, unsigned which);
unsigned vuq_decoded_inst_get_register_operand_length_bits(const VUQ_DECODED_INST_T* d, unsigned i);
unsigned vuq_decoded_inst_get_operand_length_bits(const VUQ_DECODED_INST_T* d, unsigned i);

// Reads one operand value of a record.
static inline uint16_t vuq_operand_values_get_field(const VUQ_OPERAND_VALUES_T* ov, int operand) {
  // There is no bounds check: operand must be below VUQ_OPERAND_VALUE_COUNT.
  return ov->value[operand];
}
// The record begins with its operand values, so record pointers serve every accessor.
static inline const VUQ_OPERAND_VALUES_T* vuq_operand_values(const VUQ_DECODED_INST_T* d) {
  return &d->operand_values;
}
// This non-const overload lets writers such as the set functions use a record pointer directly.
static inline VUQ_OPERAND_VALUES_T* vuq_operand_values(VUQ_DECODED_INST_T* d) { return &d->operand_values; }

// Decoding ------------------------------------------------------------------------------
VUQ_ERROR_ENUM_T vuq_decode(VUQ_DECODED_INST_T* d, const uint8_t* bytes, uint32_t length);
int vuq_decode_graph_walk(const VUQ_DECODE_NODE_T* graph, uint32_t start, VUQ_DECODED_INST_T* d,
                          uint32_t* bits, int* restart);
int vuq_decode_check_prefixes(VUQ_DECODED_INST_T* d);

// Names, field types, chip test, settings -----------------------------------------------------
const char* vuq_iclass_to_string(int v);
const char* vuq_iform_to_string(int v);
// The round trip never passes 0 here; its own reg helper prints "-" for that value instead.
const char* vuq_reg_to_string(int v);
const char* vuq_operand_to_string(int v);
const char* vuq_error_to_string(int v);
const char* vuq_operand_action_to_string(int v);
const char* vuq_operand_ctype_to_string(int v);
const char* vuq_nonterminal_to_string(int v);
const char* vuq_operand_type_to_string(int v);
const char* vuq_operand_visibility_to_string(int v);
const char* vuq_operand_width_to_string(int v);
const char* vuq_flag_action_to_string(int v);
const char* vuq_flag_to_string(int v);
const char* vuq_category_to_string(int v);
const char* vuq_extension_to_string(int v);
uint32_t vuq_operand_ctype(int operand);
uint32_t vuq_operand_bits(int operand);
int vuq_chip_supports_isa_set(const VUQ_DECODED_INST_T* d, uint32_t chip);
void vuq_set_verbosity(int32_t level);
// The callback is given the message, a file name and a line number, along with the user pointer
// passed at registration.
typedef void (*VUQ_ABORT_CALLBACK_T)(const char* message, const char* file, int line, void* user);
void vuq_register_abort_callback(VUQ_ABORT_CALLBACK_T callback, void* user);
// Both sign-extension helpers widen their argument to a signed 64-bit value.
int64_t vuq_sign_extend16(uint16_t v);
int64_t vuq_sign_extend8(uint8_t v);
