// What the probe engine needs to know of one instruction to move it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zovvm {

struct InsnInfo {
  enum Branch : uint8_t {
    kNoBranch,
    kJcc,          // conditional jump with a relative target (rel8 or rel32)
    kJmp,          // unconditional jump with a relative target
    kCall,         // call with a relative target
    kOtherRel,     // loop, jrcxz and the like: a relative target we do not move
    kEndsFlow,     // ret, an indirect jmp: control does not reach the next byte
  };
  unsigned length = 0;
  int ripDispOffset = -1;  // offset of the disp32 of a RIP-relative operand, or -1
  Branch branch = kNoBranch;
  uint8_t cond = 0;        // condition code (low four bits of the opcode) of kJcc
  uint64_t target = 0;     // target of a relative branch or the RIP-relative operand
};

// Decodes the 64-bit instruction at `code` (at most `avail` bytes readable),
// taken to lie at `address`. False when it does not decode.
bool DecodeInsn(const uint8_t* code, size_t avail, uint64_t address, InsnInfo* out);

}  // namespace zovvm
