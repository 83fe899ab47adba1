// Bridges: the code a probe leads to. A bridge calls the replacement as an
// ordinary function with the arguments asked for and returns the
// replacement's rax to the caller.
//
// A bridge does no more than its argument list needs:
// - Without a context, without call insertion and with at most four
//   arguments, it only moves the arguments into rcx, rdx, r8 and r9 and
//   jumps to the replacement, which then returns straight to the caller
//   (the bridge keeps no frame of its own).
// - Otherwise it takes a frame (rsp after the prologue `lea rsp, [rsp - frame]`):
//     [rsp + 0, out)             outgoing arguments (the first four slots are home space)
//     [rsp + ctx, ctx + 1024)    the Context, when an argument asks for it
//     [rsp + save, save + 104)   xmm0 to xmm3, rax, rcx, rdx, r8 and r9 of
//                                the call, kept for call insertion
//     [rsp + frame]              return address of the intercepted call
//     [rsp + frame + 8 + 8n]     argument n of the intercepted call, for n >= 4
//   and calls the replacement.
#include <windows.h>

#include <cstddef>
#include <cstring>

#include "zovvm/engine.h"

namespace zovvm {

namespace {

static_assert(kContextRoom % 16 == 0, "the context room keeps what follows aligned");

enum Gpr { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
const int kNoReg = -1;

using namespace ZOV_CONTRACT;

// Hardware register code of each general register of the context, by the
// context's register number.
int HardwareRegOf(unsigned contextReg) {
  switch (contextReg) {
    case CONTEXT_REG_RDI: return RDI;
    case CONTEXT_REG_RSI: return RSI;
    case CONTEXT_REG_RBP: return RBP;
    case CONTEXT_REG_RSP: return RSP;
    case CONTEXT_REG_RBX: return RBX;
    case CONTEXT_REG_RDX: return RDX;
    case CONTEXT_REG_RCX: return RCX;
    case CONTEXT_REG_RAX: return RAX;
    case CONTEXT_REG_R8: return R8;
    case CONTEXT_REG_R9: return R9;
    case CONTEXT_REG_R10: return R10;
    case CONTEXT_REG_R11: return R11;
    case CONTEXT_REG_R12: return R12;
    case CONTEXT_REG_R13: return R13;
    case CONTEXT_REG_R14: return R14;
    case CONTEXT_REG_R15: return R15;
    default: return kNoReg;
  }
}

// The registers of the first four arguments.
const int kArgRegs[4] = {RCX, RDX, R8, R9};

bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
bool FitsInt8(int64_t v) { return v >= -128 && v <= 127; }

// An emitter bounded by the room it was given: what does not fit is not
// written, and `overflow` says so.
struct Code {
  uint8_t* p;
  uint8_t* end;
  bool overflow = false;
  bool Room(size_t n) {
    if (overflow || static_cast<size_t>(end - p) < n) {
      overflow = true;
      return false;
    }
    return true;
  }
  void Byte(uint8_t b) {
    if (Room(1)) *p++ = b;
  }
  void U32(uint32_t v) {
    if (Room(4)) { memcpy(p, &v, 4); p += 4; }
  }
  void U64(uint64_t v) {
    if (Room(8)) { memcpy(p, &v, 8); p += 8; }
  }
  void Rex(int reg, int rm) {
    Byte(static_cast<uint8_t>(0x48 | (reg >= 8 ? 4 : 0) | (rm >= 8 ? 1 : 0)));
  }
  // ModRM and SIB of [rsp + disp], with the shortest displacement.
  void RspOperand(int reg, int32_t disp) {
    if (disp == 0) {
      Byte(static_cast<uint8_t>(0x04 | ((reg & 7) << 3)));
      Byte(0x24);
    } else if (FitsInt8(disp)) {
      Byte(static_cast<uint8_t>(0x44 | ((reg & 7) << 3)));
      Byte(0x24);
      Byte(static_cast<uint8_t>(disp));
    } else {
      Byte(static_cast<uint8_t>(0x84 | ((reg & 7) << 3)));
      Byte(0x24);
      U32(static_cast<uint32_t>(disp));
    }
  }
  // op r64, [rsp+disp] / op [rsp+disp], r64
  void Rsp(uint8_t op, int32_t disp, int r) {
    Rex(r, 0);
    Byte(op);
    RspOperand(r, disp);
  }
  void StoreRsp(int32_t disp, int r) { Rsp(0x89, disp, r); }
  void LoadRsp(int r, int32_t disp) { Rsp(0x8B, disp, r); }
  void LeaRsp(int r, int32_t disp) { Rsp(0x8D, disp, r); }
  // mov qword [rsp+disp], simm32
  void StoreRspImm(int32_t disp, int32_t v) {
    Byte(0x48); Byte(0xC7); RspOperand(0, disp); U32(static_cast<uint32_t>(v));
  }
  // mov dst, src
  void Mov(int dst, int src) {
    Rex(src, dst);
    Byte(0x89);
    Byte(static_cast<uint8_t>(0xC0 | ((src & 7) << 3) | (dst & 7)));
  }
  // The shortest load of a constant.
  void MovImm(int r, uint64_t v) {
    if (v <= UINT32_MAX) {  // mov r32, imm32 clears the upper half
      if (r >= 8) Byte(0x41);
      Byte(static_cast<uint8_t>(0xB8 | (r & 7)));
      U32(static_cast<uint32_t>(v));
    } else if (FitsInt32(static_cast<int64_t>(v))) {
      Rex(0, r); Byte(0xC7); Byte(static_cast<uint8_t>(0xC0 | (r & 7)));
      U32(static_cast<uint32_t>(v));
    } else {
      Rex(0, r); Byte(static_cast<uint8_t>(0xB8 | (r & 7))); U64(v);
    }
  }
  // add rsp, n
  void AddRsp(int32_t n) {
    Byte(0x48);
    if (FitsInt8(n)) {
      Byte(0x83); Byte(0xC4); Byte(static_cast<uint8_t>(n));
    } else {
      Byte(0x81); Byte(0xC4); U32(static_cast<uint32_t>(n));
    }
  }
  // movaps [rsp+disp], xmm / movaps xmm, [rsp+disp] (disp 16-aligned)
  void StoreXmm(int32_t disp, int x) { Xmm(0x29, disp, x); }
  void LoadXmm(int x, int32_t disp) { Xmm(0x28, disp, x); }
  void Xmm(uint8_t op, int32_t disp, int x) {
    Byte(0x0F); Byte(op); RspOperand(x, disp);
  }
  // call / jmp to `target`: rel32 when it is within reach, else through a
  // pointer kept after the code (`slot`, filled in when the code is done).
  void Branch(uint8_t rel32Op, uint8_t indirectModrm, uint64_t target, uint8_t** slot) {
    int64_t rel = static_cast<int64_t>(target) - reinterpret_cast<int64_t>(p + 5);
    if (FitsInt32(rel)) {
      Byte(rel32Op);
      U32(static_cast<uint32_t>(static_cast<int32_t>(rel)));
      *slot = nullptr;
    } else {
      Byte(0xFF); Byte(indirectModrm);
      *slot = p;  // disp32, fixed up later
      U32(0);
    }
  }
};

// Unwind data of a bridge: at most one allocation, made by the prologue.
struct BridgeUnwind {
  uint8_t versionFlags;
  uint8_t prologSize;
  uint8_t codeCount;
  uint8_t frame;
  uint16_t codes[2];
};

// The most code a bridge takes: the fixed part (prologue, context, saved
// registers, the call, the way out: well under 512 bytes) and per argument a
// load or move and a store.
const size_t kFixedCode = 512;
const size_t kCodePerArg = 32;
size_t CodeRoom(size_t args) { return kFixedCode + kCodePerArg * args; }

int32_t RoundUp16(int32_t v) { return (v + 15) & ~15; }

}  // namespace

uint64_t ContextRead(const Context* ctxt, unsigned reg) {
  if (ctxt == nullptr || reg < kFirstContextReg || reg > kLastContextReg) return 0;
  return ctxt->reg[reg - kFirstContextReg];
}

void ContextWrite(Context* ctxt, unsigned reg, uint64_t value) {
  if (ctxt == nullptr || reg < kFirstContextReg || reg > kLastContextReg) return;
  ctxt->reg[reg - kFirstContextReg] = value;
}

void* BuildBridge(const void* routine, const void* replacement, const void* original,
                  const std::vector<BridgeArg>& args, bool thenOriginal, std::string* why) {
  if (args.size() > kMaxBridgeArgs) {
    if (why) *why = "more than " + std::to_string(kMaxBridgeArgs) + " arguments";
    return nullptr;
  }
  bool context = false;
  for (const BridgeArg& a : args) {
    if (a.kind == BridgeArg::kContext) context = true;
    if (a.kind == BridgeArg::kRoutineArg && a.value >= 64) {
      if (why) *why = "argument index " + std::to_string(a.value) + " out of range";
      return nullptr;
    }
  }
  const int32_t n = static_cast<int32_t>(args.size());
  const bool framed = context || thenOriginal || n > 4;

  // The frame: entry rsp is 8 mod 16, so a frame of 8 mod 16 aligns it.
  const int32_t outArgs = 8 * (n > 4 ? n : 4);
  const int32_t ctxOff = RoundUp16(outArgs);
  const int32_t saveOff = ctxOff + (context ? static_cast<int32_t>(kContextRoom) : 0);
  const int32_t saveEnd = saveOff + (thenOriginal ? 64 + 40 : 0);
  const int32_t frame = framed ? RoundUp16(saveEnd) + 8 : 0;
  const int32_t returnAddress = frame;
  auto ctxSlot = [&](unsigned reg) { return ctxOff + static_cast<int32_t>(8 * (reg - kFirstContextReg)); };
  auto routineArg = [&](uint64_t i) { return frame + 8 + static_cast<int32_t>(8 * i); };
  const int32_t savedRax = saveOff + 64;
  auto savedArgReg = [&](int i) { return saveOff + 72 + 8 * i; };

  const size_t codeRoom = CodeRoom(args.size());
  const size_t total = ((codeRoom + 7) & ~size_t(7)) + 16 + sizeof(BridgeUnwind) + sizeof(RUNTIME_FUNCTION);
  uint8_t* base = AllocateNear(routine, total);
  if (base == nullptr) {
    if (why) *why = "no code memory within reach of the routine";
    return nullptr;
  }
  Code c{base, base + codeRoom};
  if (framed) c.LeaRsp(RSP, -frame);  // lea keeps the flags for the context
  const uint8_t prologSize = static_cast<uint8_t>(c.p - base);

  if (context) {
    // The context, as the caller left it, slot by slot.
    for (unsigned reg = kFirstContextReg; reg <= CONTEXT_REG_R15; ++reg) {
      int hw = HardwareRegOf(reg);
      if (hw != kNoReg && hw != RSP) c.StoreRsp(ctxSlot(reg), hw);
    }
    c.LeaRsp(RAX, frame);  // rsp at the routine's entry: it points at the return address
    c.StoreRsp(ctxSlot(CONTEXT_REG_RSP), RAX);
    if (thenOriginal) {
      // xmm4 and xmm5 may carry arguments too (vector calls): left alone.
      for (unsigned reg = CONTEXT_REG_SEG_FIRST; reg <= CONTEXT_REG_SEG_LAST; ++reg) c.StoreRspImm(ctxSlot(reg), 0);
    } else {
      // Three 16-byte stores of a zeroed xmm5 (not kept across calls).
      static_assert((CONTEXT_REG_SEG_FIRST - kFirstContextReg) % 2 == 0 &&
                        (CONTEXT_REG_SEG_LAST - CONTEXT_REG_SEG_FIRST + 1) % 2 == 0,
                    "segment registers fill 16-byte pairs of slots");
      c.Byte(0x0F); c.Byte(0x57); c.Byte(0xED);  // xorps xmm5, xmm5
      for (unsigned reg = CONTEXT_REG_SEG_FIRST; reg <= CONTEXT_REG_SEG_LAST; reg += 2) c.StoreXmm(ctxSlot(reg), 5);
    }
    // The flags, untouched so far (the prologue is a lea), without pushfq,
    // which costs more than all the rest of the bridge: lahf gives CF, PF,
    // AF, ZF and SF, seto OF; at a call the others are fixed (IF and the
    // always-one bit set, DF clear by the calling convention, TF and AC
    // clear).
    c.Byte(0x9F);                                            // lahf
    c.Byte(0x0F); c.Byte(0x90); c.Byte(0xC0);                // seto al
    c.Byte(0xC0); c.Byte(0xE0); c.Byte(0x03);                // shl al, 3
    c.Byte(0x66); c.Byte(0xC1); c.Byte(0xC8); c.Byte(0x08);  // ror ax, 8: ax = OF << 11 | ah
    c.Byte(0x0F); c.Byte(0xB7); c.Byte(0xC0);                // movzx eax, ax
    c.Byte(0x25); c.U32(0x8D5);                              // and eax, OF|SF|ZF|AF|PF|CF
    c.Byte(0x0D); c.U32(0x202);                              // or eax, IF|1
    c.StoreRsp(ctxSlot(CONTEXT_REG_RFLAGS), RAX);
    c.MovImm(RAX, reinterpret_cast<uint64_t>(routine));
    c.StoreRsp(ctxSlot(CONTEXT_REG_RIP), RAX);
  }
  if (thenOriginal) {
    for (int x = 0; x < 4; ++x) c.StoreXmm(saveOff + 16 * x, x);
    if (!context) {
      c.StoreRsp(savedRax, RAX);
      for (int i = 0; i < 4; ++i) c.StoreRsp(savedArgReg(i), kArgRegs[i]);
    }
  }

  // Arguments past the fourth, into their stack slots; the argument
  // registers are still as the caller left them.
  for (int32_t i = 4; i < n; ++i) {
    const BridgeArg& a = args[i];
    const int32_t slot = 8 * i;
    switch (a.kind) {
      case BridgeArg::kValue:
      case BridgeArg::kOriginal: {
        uint64_t v = a.kind == BridgeArg::kValue ? a.value : reinterpret_cast<uint64_t>(original);
        if (FitsInt32(static_cast<int64_t>(v))) {
          c.StoreRspImm(slot, static_cast<int32_t>(v));
        } else {
          c.MovImm(RAX, v);
          c.StoreRsp(slot, RAX);
        }
        break;
      }
      case BridgeArg::kRoutineArg:
        if (a.value < 4) {
          c.StoreRsp(slot, kArgRegs[a.value]);
        } else {
          c.LoadRsp(RAX, routineArg(a.value));
          c.StoreRsp(slot, RAX);
        }
        break;
      case BridgeArg::kContext:
        c.LeaRsp(RAX, ctxOff);
        c.StoreRsp(slot, RAX);
        break;
      case BridgeArg::kReturnAddress:
        c.LoadRsp(RAX, returnAddress);
        c.StoreRsp(slot, RAX);
        break;
    }
  }

  // The first four: moves between argument registers first, done as one
  // parallel assignment (r11 breaks a cycle), then the rest.
  int source[4];  // the register each argument register takes, or kNoReg
  for (int i = 0; i < 4; ++i) {
    source[i] = kNoReg;
    if (i < n && args[i].kind == BridgeArg::kRoutineArg && args[i].value < 4 &&
        static_cast<int>(args[i].value) != i) {
      source[i] = kArgRegs[args[i].value];
    }
  }
  for (;;) {
    int pending = -1, ready = -1;
    for (int i = 0; i < 4 && ready < 0; ++i) {
      if (source[i] == kNoReg) continue;
      pending = i;
      bool read = false;  // is this register still to be read by another move?
      for (int j = 0; j < 4; ++j) read = read || (j != i && source[j] == kArgRegs[i]);
      if (!read) ready = i;
    }
    if (pending < 0) break;
    if (ready >= 0) {
      c.Mov(kArgRegs[ready], source[ready]);
      source[ready] = kNoReg;
    } else {
      // Every pending move overwrites a register another still reads.
      c.Mov(R11, kArgRegs[pending]);
      for (int j = 0; j < 4; ++j) {
        if (source[j] == kArgRegs[pending]) source[j] = R11;
      }
    }
  }
  for (int32_t i = 0; i < n && i < 4; ++i) {
    const BridgeArg& a = args[i];
    const int r = kArgRegs[i];
    switch (a.kind) {
      case BridgeArg::kValue: c.MovImm(r, a.value); break;
      case BridgeArg::kOriginal: c.MovImm(r, reinterpret_cast<uint64_t>(original)); break;
      case BridgeArg::kRoutineArg:
        if (a.value >= 4) c.LoadRsp(r, routineArg(a.value));
        break;
      case BridgeArg::kContext: c.LeaRsp(r, ctxOff); break;
      case BridgeArg::kReturnAddress: c.LoadRsp(r, returnAddress); break;
    }
  }

  uint8_t* callSlot = nullptr;
  uint8_t* jumpSlot = nullptr;
  if (!framed) {
    c.Branch(0xE9, 0x25, reinterpret_cast<uint64_t>(replacement), &callSlot);  // jmp
  } else {
    c.Branch(0xE8, 0x15, reinterpret_cast<uint64_t>(replacement), &callSlot);  // call
    if (thenOriginal) {
      // The call's own registers again, then on into the original.
      for (int x = 0; x < 4; ++x) c.LoadXmm(x, saveOff + 16 * x);
      if (context) {
        c.LoadRsp(RAX, ctxSlot(CONTEXT_REG_RAX));
        c.LoadRsp(RCX, ctxSlot(CONTEXT_REG_RCX));
        c.LoadRsp(RDX, ctxSlot(CONTEXT_REG_RDX));
        c.LoadRsp(R8, ctxSlot(CONTEXT_REG_R8));
        c.LoadRsp(R9, ctxSlot(CONTEXT_REG_R9));
      } else {
        c.LoadRsp(RAX, savedRax);
        for (int i = 0; i < 4; ++i) c.LoadRsp(kArgRegs[i], savedArgReg(i));
      }
      c.AddRsp(frame);
      c.Branch(0xE9, 0x25, reinterpret_cast<uint64_t>(original), &jumpSlot);  // jmp
    } else {
      c.AddRsp(frame);
      c.Byte(0xC3);  // ret
    }
  }
  if (c.overflow) {
    // Nothing ran from it yet; the room stays unused.
    if (why) *why = "the bridge's code does not fit its room";
    return nullptr;
  }
  const uint32_t codeSize = static_cast<uint32_t>(c.p - base);

  // Pointers for the branches that are out of reach of a rel32.
  uint8_t* tail = base + ((codeSize + 7) & ~7u);
  uint64_t* pointers = reinterpret_cast<uint64_t*>(tail);
  const uint64_t targets[2] = {reinterpret_cast<uint64_t>(replacement), reinterpret_cast<uint64_t>(original)};
  uint8_t* const slots[2] = {callSlot, jumpSlot};
  for (int k = 0; k < 2; ++k) {
    pointers[k] = targets[k];
    if (slots[k] != nullptr) {
      int32_t disp = static_cast<int32_t>(reinterpret_cast<uint8_t*>(&pointers[k]) - (slots[k] + 4));
      memcpy(slots[k], &disp, 4);
    }
  }
  tail += 16;

  BridgeUnwind* unwind = reinterpret_cast<BridgeUnwind*>(tail);
  unwind->versionFlags = 1;
  unwind->prologSize = prologSize;
  unwind->frame = 0;
  unwind->codes[0] = unwind->codes[1] = 0;
  if (!framed) {
    unwind->codeCount = 0;  // no frame: a leaf as far as unwinding goes
  } else if (frame <= 128) {
    unwind->codeCount = 1;
    unwind->codes[0] = static_cast<uint16_t>(prologSize | (2 << 8) | (((frame - 8) / 8) << 12));  // UWOP_ALLOC_SMALL
  } else {
    unwind->codeCount = 2;
    unwind->codes[0] = static_cast<uint16_t>(prologSize | (1 << 8));  // UWOP_ALLOC_LARGE, info 0
    unwind->codes[1] = static_cast<uint16_t>(frame / 8);
  }
  RUNTIME_FUNCTION* fn = reinterpret_cast<RUNTIME_FUNCTION*>(tail + sizeof(BridgeUnwind));
  fn->BeginAddress = 0;
  fn->EndAddress = codeSize;
  fn->UnwindData = static_cast<DWORD>(tail - base);
  FlushInstructionCache(GetCurrentProcess(), base, codeSize);
  if (!RtlAddFunctionTable(fn, 1, reinterpret_cast<DWORD64>(base))) {
    if (why) *why = "the unwind data cannot be registered";
    return nullptr;
  }
  return base;
}

}  // namespace zovvm
