// Instruction lengths and relative operands for the probe engine: a small
// table walk over the common 64-bit instructions (legacy, 0F, 0F38, 0F3A and
// VEX maps).
#include <cstring>

#include "insn.h"

namespace zovvm {

namespace {

enum : uint8_t {
  M = 1,    // ModRM follows
  I8 = 2,   // imm8
  IZ = 4,   // imm16/32 by operand size
  I16 = 8,  // imm16
  IV = 16,  // imm16/32/64 by operand size (mov r, imm)
  BAD = 32,
  PFX = 64,
};

// One-byte opcode map.
uint8_t OneByte(uint8_t op) {
  if (op < 0x40) {
    switch (op & 7) {
      case 0: case 1: case 2: case 3: return M;
      case 4: return I8;
      case 5: return IZ;
      default:
        if (op == 0x0F) return 0;
        if (op == 0x26 || op == 0x2E || op == 0x36 || op == 0x3E) return PFX;
        return BAD;
    }
  }
  if (op < 0x50) return PFX;  // REX, handled by the caller
  if (op < 0x60) return 0;
  switch (op) {
    case 0x63: return M;
    case 0x64: case 0x65: case 0x66: case 0x67: return PFX;
    case 0x68: return IZ;
    case 0x69: return M | IZ;
    case 0x6A: return I8;
    case 0x6B: return M | I8;
    case 0x80: case 0x82: case 0x83: case 0xC0: case 0xC1: case 0xC6: return M | I8;
    case 0x81: case 0xC7: return M | IZ;
    case 0xA8: case 0xCD: case 0xE4: case 0xE5: case 0xE6: case 0xE7: return I8;
    case 0xA9: return IZ;
    case 0xC2: case 0xCA: return I16;
    case 0xC8: return I16 | I8;
    case 0xF0: case 0xF2: case 0xF3: return PFX;
    case 0x60: case 0x61: case 0x62: case 0x9A: case 0xCE: case 0xD4: case 0xD5: case 0xD6:
    case 0xEA:
      return BAD;
  }
  if (op >= 0x6C && op <= 0x6F) return 0;
  if (op >= 0x70 && op <= 0x7F) return I8;
  if (op >= 0x84 && op <= 0x8F) return M;
  if (op >= 0x90 && op <= 0xA7) return 0;  // A0-A3 (moffs) handled by the caller
  if (op >= 0xAA && op <= 0xAF) return 0;
  if (op >= 0xB0 && op <= 0xB7) return I8;
  if (op >= 0xB8 && op <= 0xBF) return IV;
  if (op >= 0xD0 && op <= 0xD3) return M;
  if (op >= 0xD8 && op <= 0xDF) return M;
  if (op >= 0xE0 && op <= 0xE3) return I8;
  if (op == 0xE8 || op == 0xE9) return IZ;
  if (op == 0xEB) return I8;
  if (op == 0xF6 || op == 0xF7 || op == 0xFE || op == 0xFF) return M;  // F6/F7 /0,/1 add an immediate
  return 0;
}

// Two-byte opcode map (after 0F).
uint8_t TwoByte(uint8_t op) {
  if (op >= 0x80 && op <= 0x8F) return IZ;
  switch (op) {
    case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0B: case 0x0E:
    case 0x77: case 0xA0: case 0xA1: case 0xA2: case 0xA8: case 0xA9: case 0xAA:
      return 0;
    case 0x70: case 0x71: case 0x72: case 0x73: case 0xA4: case 0xAC: case 0xBA:
    case 0xC2: case 0xC4: case 0xC5: case 0xC6:
      return M | I8;
    case 0x04: case 0x0A: case 0x0C: case 0x0F: case 0x24: case 0x25: case 0x26: case 0x27:
    case 0x36: case 0x39: case 0x3B: case 0x3C: case 0x3D: case 0x3E: case 0x3F:
    case 0x7A: case 0x7B: case 0xA6: case 0xA7: case 0xFF:
      return BAD;
  }
  if (op >= 0x30 && op <= 0x37) return 0;
  if (op >= 0xC8 && op <= 0xCF) return 0;
  return M;
}

}  // namespace

bool DecodeInsn(const uint8_t* code, size_t avail, uint64_t address, InsnInfo* out) {
  InsnInfo info;
  size_t i = 0;
  bool opsize16 = false, rexW = false, addr32 = false;
  auto have = [&](size_t n) { return i + n <= avail && i + n <= 15; };
  // Legacy prefixes, then REX.
  for (;;) {
    if (!have(1)) return false;
    uint8_t b = code[i];
    if (b == 0x66) { opsize16 = true; ++i; continue; }
    if (b == 0x67) { addr32 = true; ++i; continue; }
    if (b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x26 || b == 0x2E || b == 0x36 ||
        b == 0x3E || b == 0x64 || b == 0x65) { ++i; continue; }
    break;
  }
  if ((code[i] & 0xF0) == 0x40) {
    rexW = (code[i] & 8) != 0;
    ++i;
    if (!have(1)) return false;
  }
  uint8_t op = code[i++];
  uint8_t flags;
  bool twoByte = false;
  if (op == 0xC4 || op == 0xC5) {
    // VEX: map from the prefix, then opcode and ModRM.
    int map = 1;
    if (op == 0xC4) {
      if (!have(2)) return false;
      map = code[i] & 0x1F;
      rexW = (code[i + 1] & 0x80) != 0;
      i += 2;
    } else {
      if (!have(1)) return false;
      i += 1;
    }
    if (!have(1)) return false;
    op = code[i++];
    if (map == 1) flags = (TwoByte(op) & ~IZ) | M;
    else if (map == 2) flags = M;
    else if (map == 3) flags = M | I8;
    else return false;
    if (map == 1 && op == 0x77) flags = 0;  // vzeroupper / vzeroall
  } else if (op == 0x0F) {
    if (!have(1)) return false;
    op = code[i++];
    twoByte = true;
    if (op == 0x38) { if (!have(1)) return false; ++i; flags = M; }
    else if (op == 0x3A) { if (!have(1)) return false; ++i; flags = M | I8; }
    else flags = TwoByte(op);
    if (op >= 0x80 && op <= 0x8F) {
      info.branch = InsnInfo::kJcc;
      info.cond = op & 15;
    }
  } else {
    flags = OneByte(op);
    if (op >= 0x70 && op <= 0x7F) { info.branch = InsnInfo::kJcc; info.cond = op & 15; }
    else if (op >= 0xE0 && op <= 0xE3) info.branch = InsnInfo::kOtherRel;
    else if (op == 0xE8) info.branch = InsnInfo::kCall;
    else if (op == 0xE9 || op == 0xEB) info.branch = InsnInfo::kJmp;
    else if (op == 0xC3 || op == 0xC2 || op == 0xCB || op == 0xCA) info.branch = InsnInfo::kEndsFlow;
  }
  if (flags & (BAD | PFX)) return false;
  int modrmReg = -1;
  if (flags & M) {
    if (!have(1)) return false;
    uint8_t modrm = code[i++];
    uint8_t mod = modrm >> 6, rm = modrm & 7;
    modrmReg = (modrm >> 3) & 7;
    if (mod != 3) {
      if (rm == 4) {
        if (!have(1)) return false;
        uint8_t sib = code[i++];
        if (mod == 0 && (sib & 7) == 5) i += 4;
      } else if (mod == 0 && rm == 5) {
        if (addr32) return false;  // eip-relative: not met in practice
        info.ripDispOffset = static_cast<int>(i);
        i += 4;
      }
      if (mod == 1) i += 1;
      if (mod == 2) i += 4;
    }
    if (!twoByte && (op == 0xF6 || op == 0xF7) && modrmReg <= 1) flags |= op == 0xF6 ? I8 : IZ;
    if (!twoByte && op == 0xFF && (modrmReg == 4 || modrmReg == 5)) info.branch = InsnInfo::kEndsFlow;
  }
  size_t imm = 0;
  if (flags & I8) imm += 1;
  if (flags & I16) imm += 2;
  if (flags & IZ) imm += (opsize16 && info.branch == InsnInfo::kNoBranch) ? 2 : 4;
  if (flags & IV) imm += rexW ? 8 : (opsize16 ? 2 : 4);
  if (!twoByte && op >= 0xA0 && op <= 0xA3) imm += addr32 ? 4 : 8;
  i += imm;
  if (i > avail || i > 15) return false;
  info.length = static_cast<unsigned>(i);
  uint64_t next = address + i;
  if (info.branch == InsnInfo::kJcc || info.branch == InsnInfo::kJmp ||
      info.branch == InsnInfo::kCall || info.branch == InsnInfo::kOtherRel) {
    if (imm == 1) info.target = next + static_cast<int8_t>(code[i - 1]);
    else {
      int32_t rel;
      memcpy(&rel, code + i - 4, 4);
      info.target = next + static_cast<int64_t>(rel);
    }
  } else if (info.ripDispOffset >= 0) {
    int32_t disp;
    memcpy(&disp, code + info.ripDispOffset, 4);
    info.target = next + static_cast<int64_t>(disp);
  }
  *out = info;
  return true;
}

}  // namespace zovvm
