// The instruction layer's records of one instruction, shared with the VM byte
// for byte, and the binding between the framework and the decoder library:
// register maps, decoder start-up, the logged decode and the decoding of one
// instruction into an INS.
#ifndef ZOV_CORE_ZA32_INS_VUQ_ZA32_H
#define ZOV_CORE_ZA32_INS_VUQ_ZA32_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "base_types.h"
#include "core_records.h"
#include "reg_za32.h"
#include "vuq_za32.h"

namespace LEVEL_CORE {

const uint32_t OPCODE_TABLE_NREADS = 11;   // capacity of the read list
const uint32_t OPCODE_TABLE_NWRITES = 9;   // capacity of the written list
const uint32_t MAX_INSTRUCTION_SIZE = 15;

// Element of stripe "ins stripe vuq za32 decoded" (family "core", 328 bytes).
struct INS_STRIPE_DECODED {
    VUQ_DECODED_INST_T decoded;                  // the decoder's record
    uint32_t ins_length;                         // decoded length in bytes
    uint8_t nregs_read;                          // valid entries of regs_read
    uint8_t nregs_written;                       // valid entries of regs_written
    uint16_t regs_read[OPCODE_TABLE_NREADS];     // REG read
    uint8_t roles_read[OPCODE_TABLE_NREADS];     // VUQ_OPERAND_ENUM_T each came from
    uint8_t pos_read[OPCODE_TABLE_NREADS];       // operand position in the row
    uint16_t regs_written[OPCODE_TABLE_NWRITES];
    uint8_t roles_written[OPCODE_TABLE_NWRITES];
    uint8_t pos_written[OPCODE_TABLE_NWRITES];
    uint8_t reserved[2];
};

// Element of stripe "ins stripe vuq za32 encoded" (family "core", 24 bytes).
struct INS_STRIPE_ENCODED {
    uint8_t bytes[16];   // the instruction's bytes, the first `length` valid
    uint32_t length;
    uint8_t dirty;       // the register lists changed since the bytes were stored
    uint8_t reserved[3];
};

static_assert(sizeof(VUQ_DECODED_INST_T) == 240, "decoder record is 240 bytes");
static_assert(offsetof(INS_STRIPE_DECODED, decoded) == 0, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_DECODED, ins_length) == 240, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_DECODED, nregs_read) == 244, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_DECODED, nregs_written) == 245, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_DECODED, regs_read) == 246, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_DECODED, roles_read) == 268, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_DECODED, pos_read) == 279, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_DECODED, regs_written) == 290, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_DECODED, roles_written) == 308, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_DECODED, pos_written) == 317, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_DECODED, reserved) == 326, "layout shared with the VM");
static_assert(sizeof(INS_STRIPE_DECODED) == 328, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_ENCODED, bytes) == 0, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_ENCODED, length) == 16, "layout shared with the VM");
static_assert(offsetof(INS_STRIPE_ENCODED, dirty) == 20, "layout shared with the VM");
static_assert(sizeof(INS_STRIPE_ENCODED) == 24, "layout shared with the VM");

static_assert(sizeof(INS_STRIPE_DECODED) == INS_STRIPE_DECODED_SIZE, "element size of the decoded stripe");
static_assert(sizeof(INS_STRIPE_ENCODED) == INS_STRIPE_ENCODED_SIZE, "element size of the encoded stripe");

// The two records of an instruction (element `ins` of the two stripes).
inline INS_STRIPE_DECODED* INS_Decoded(INS ins) { return &StripeRecord<INS_STRIPE_DECODED>(InsStripeDecoded, ins); }
inline INS_STRIPE_ENCODED* INS_Encoded(INS ins) { return &StripeRecord<INS_STRIPE_ENCODED>(InsStripeEncoded, ins); }

// Result of DecodeIns.
enum INSDECODE : uint32_t {
    INSDECODE_OK = 0,
    INSDECODE_TOOSHORT = 1,  // fewer bytes than the instruction needs
    INSDECODE_ERROR = 2,     // any other decoder error
};

// Register maps between the framework's numbering and the decoder's.
const uint32_t MAX_VUQ_REG_TO_ZOV_REG = 195;
const uint32_t MAX_ZOV_REG_TO_VUQ_REG = 179;
void init_vuq_zov_reg_arrays();
REG vuq_map_to_zov_reg(VUQ_REG_ENUM_T vuq_reg);
VUQ_REG_ENUM_T vuq_exact_map_from_zov_reg(REG zov_reg);

// Decoder start-up, once per process (later calls do nothing).
void VUQ_init();
void VUQ_log_init();
void zov_abort_for_vuq(const char* message, const char* file, int line, void* user);

// The decoder with statistics, timing and the decode trace.
VUQ_ERROR_ENUM_T VUQ_DecodeLogged(VUQ_DECODED_INST_T* record, const uint8_t* bytes, uint32_t count);

// Decodes the bytes at *address (at most `size` of them, read in place) into
// `ins`; on INSDECODE_OK *address has advanced past the instruction, on
// INSDECODE_ERROR *except_code holds the framework's exception code.
INSDECODE DecodeIns(INS ins, uint64_t* address, uint32_t size, int32_t* except_code);

// Rebuilds both register lists of the decoded stripe from the record.
void VUQ_RegRolePosFromVUQ(INS ins);
void VUQ_RegRoleFromOperand(INS ins, const VUQ_DECODED_INST_T* record, VUQ_OPERAND_ACTION_ENUM_T action,
                            VUQ_OPERAND_ENUM_T role, uint8_t pos, uint32_t* nr, uint32_t* nw);
void VUQ_update_reg_in_stripe(INS ins, const VUQ_DECODED_INST_T* record, VUQ_OPERAND_ACTION_ENUM_T action,
                              VUQ_OPERAND_ENUM_T role, uint8_t pos, uint32_t* nr, uint32_t* nw);

// The framework's exception code for a decoder error.
int32_t VuqError2ExceptionCode(VUQ_ERROR_ENUM_T error);

// Bytes as two lower-case hexadecimal digits each, with a blank after every
// byte when `blanks` is set ("48 89 e5 "), else run together ("4889e5").
std::string VUQ_HexBytes(const uint8_t* bytes, uint32_t count, bool blanks);

// Counter of logged decodes so far (the number of the next "VDIS" trace).
uint64_t VUQ_DecodeTraceNumber();

// The encoder with statistics, timing and the encode trace; TRUE when it returned
// VUQ_ERROR_NONE (then *length holds the encoded length).
LEVEL_BASE::BOOL VUQ_EncodeLogged(VUQ_ENCODE_REQUEST_T* request, uint8_t* buffer, uint32_t buffer_length,
                                  uint32_t* length);
// Counter of logged successful encodes so far (the number of the next "ENC RES" trace).
uint64_t VUQ_EncodeTraceNumber();

// Writes the register lists of the decoded stripe of `ins` into `record` (the INS's own
// record, or a copy of it), by the role of each entry.
void VUQ_OperandsFromRegRolePos(INS ins, VUQ_DECODED_INST_T* record);
void VUQ_OperandsFromRegRolePos(INS ins);

// Encodes `ins` from its decoded record and register lists into `buffer` (at least 15
// bytes); the encoded length, 0 on failure. The record shared with the VM is not changed:
// the request is a copy.
uint32_t VUQ_EncodeIns(INS ins, uint8_t* buffer);

// With knob vuqreencodetest, checks that a freshly decoded instruction encodes again
// (on a copy of its record); a failure is reported on the assertion path.
void ReencodeTest(VUQ_DECODED_INST_T* record, uint32_t length, const uint8_t* bytes, INS ins);

}  // namespace LEVEL_CORE

#endif
