// What the probe engine needs to know of an instruction, read from the
// project's decoder.
#include <cstring>

#include "insn.h"
#include "vuq_decoder.h"

namespace zovvm {

namespace {

bool InitDecoder() {
  vuq_tables_init();
  return true;
}

}  // namespace

bool DecodeInsn(const uint8_t* code, size_t avail, uint64_t address, InsnInfo* out) {
  static const bool ready = InitDecoder();  // once, whichever thread comes first
  (void)ready;
  const VUQ_STATE_T state = {1, 8};  // 64-bit mode, 64-bit stack
  VUQ_DECODED_INST_T d;
  vuq_decoded_inst_init(&d, &state);
  const size_t kMax = VUQ_MAX_INSTRUCTION_BYTES;
  uint32_t n = static_cast<uint32_t>(avail < kMax ? avail : kMax);
  if (vuq_decode(&d, code, n) != VUQ_ERROR_NONE || d.inst_row == nullptr) return false;
  const VUQ_OPERAND_VALUES_T* ov = vuq_operand_values(&d);
  const unsigned len = d.decoded_length;
  if (len == 0 || len > n) return false;
  const uint32_t category = vuq_iform_get_category(static_cast<int>(d.inst_row->iform));

  InsnInfo info;
  info.length = len;
  const uint64_t next = address + len;
  const bool relative = vuq_operand_values_has_branch_displacement(ov) != 0;
  if (relative) {
    info.target = next + static_cast<int64_t>(vuq_operand_values_get_branch_displacement(ov));
    const unsigned width = vuq_operand_values_get_field(ov, VUQ_OPERAND_BRDISP_WIDTH);
    if (category == VUQ_CATEGORY_CALL) {
      info.branch = InsnInfo::kCall;
    } else if (category == VUQ_CATEGORY_UNCOND_BR) {
      info.branch = InsnInfo::kJmp;
    } else if (category == VUQ_CATEGORY_COND_BR && width == 8 && len >= 2 &&
               (code[len - 2] & 0xF0) == 0x70) {
      info.branch = InsnInfo::kJcc;
      info.cond = code[len - 2] & 15;
    } else if (category == VUQ_CATEGORY_COND_BR && width == 32 && len >= 6 &&
               code[len - 6] == 0x0F && (code[len - 5] & 0xF0) == 0x80) {
      info.branch = InsnInfo::kJcc;
      info.cond = code[len - 5] & 15;
    } else {
      info.branch = InsnInfo::kOtherRel;  // loop, jrcxz, xbegin, ...
    }
  } else if (category == VUQ_CATEGORY_RET || category == VUQ_CATEGORY_UNCOND_BR) {
    info.branch = InsnInfo::kEndsFlow;
  }

  // A RIP-relative operand: its disp32 comes right before the immediates.
  if (vuq_operand_values_get_field(ov, VUQ_OPERAND_BASE0) == VUQ_REG_RIP) {
    unsigned imm = vuq_operand_values_get_field(ov, VUQ_OPERAND_IMM_WIDTH) / 8;
    if (vuq_operand_values_get_field(ov, VUQ_OPERAND_IMM1) != 0) imm += 1;
    if (len < imm + 4) return false;
    int32_t disp;
    memcpy(&disp, code + len - imm - 4, 4);
    if (disp != vuq_operand_values_get_memory_displacement(ov)) return false;
    info.ripDispOffset = static_cast<int>(len - imm - 4);
    info.target = next + static_cast<int64_t>(disp);
  }
  *out = info;
  return true;
}

}  // namespace zovvm
