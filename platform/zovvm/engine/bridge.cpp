// Bridges: the code a probe leads to. A bridge saves the register context of
// the intercepted call, calls the replacement as an ordinary function with
// the arguments asked for and returns the replacement's rax to the caller.
//
// Frame (rsp after the prologue `sub rsp, kFrame`):
//   [rsp + 0,   112)  outgoing arguments, 14 slots (the first four are home space)
//   [rsp + 112, 1136) the Context, in room of kContextRoom bytes
//   [rsp + 1136, 1200) xmm0 to xmm3 of the call (kept for call insertion)
//   [rsp + 1208]      return address of the intercepted call
//   [rsp + 1216 + 8n] argument n of the intercepted call, for n >= 4
#include <windows.h>

#include <cstddef>
#include <cstring>

#include "zovvm/engine.h"

namespace zovvm {

namespace {

const int32_t kOutArgs = 0;
const int32_t kContext = 112;
const int32_t kVectorArgs = kContext + static_cast<int32_t>(kContextRoom);
const int32_t kFrame = 1208;  // entry rsp is 8 mod 16, so rsp is 16-aligned after it
const int32_t kReturnAddress = kFrame;
static_assert(sizeof(Context) <= kContextRoom, "the context fits its room");
static_assert(kVectorArgs + 64 <= kFrame, "the vector arguments fit the frame");
static_assert((kFrame + 8) % 16 == 0, "calls are made with an aligned stack");

enum Gpr { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };

using namespace ZOV_CONTRACT;

// Register number of the context for each hardware register code.
const unsigned kContextRegOf[16] = {
    CONTEXT_REG_RAX, CONTEXT_REG_RCX, CONTEXT_REG_RDX, CONTEXT_REG_RBX, CONTEXT_REG_RSP, CONTEXT_REG_RBP,
    CONTEXT_REG_RSI, CONTEXT_REG_RDI, CONTEXT_REG_R8,  CONTEXT_REG_R9,  CONTEXT_REG_R10, CONTEXT_REG_R11,
    CONTEXT_REG_R12, CONTEXT_REG_R13, CONTEXT_REG_R14, CONTEXT_REG_R15};

int32_t ContextSlot(unsigned reg) {
  return kContext + static_cast<int32_t>(8 * (reg - kFirstContextReg));
}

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
  // mov [rsp+disp], r / mov r, [rsp+disp]
  void StoreRsp(int32_t disp, int r) { Rsp(0x89, disp, r); }
  void LoadRsp(int r, int32_t disp) { Rsp(0x8B, disp, r); }
  void LeaRaxRsp(int32_t disp) { Rsp(0x8D, disp, RAX); }
  void Rsp(uint8_t op, int32_t disp, int r) {
    Byte(static_cast<uint8_t>(0x48 | (r >= 8 ? 4 : 0)));
    Byte(op);
    Byte(static_cast<uint8_t>(0x84 | ((r & 7) << 3)));
    Byte(0x24);
    U32(static_cast<uint32_t>(disp));
  }
  void MovRaxImm(uint64_t v) { Byte(0x48); Byte(0xB8); U64(v); }
  // movdqu [rsp+disp], xmm / movdqu xmm, [rsp+disp]
  void StoreXmm(int32_t disp, int x) { Xmm(0x7F, disp, x); }
  void LoadXmm(int x, int32_t disp) { Xmm(0x6F, disp, x); }
  void Xmm(uint8_t op, int32_t disp, int x) {
    Byte(0xF3); Byte(0x0F); Byte(op);
    Byte(static_cast<uint8_t>(0x84 | ((x & 7) << 3)));
    Byte(0x24);
    U32(static_cast<uint32_t>(disp));
  }
};

// Unwind data of a bridge: one UWOP_ALLOC_LARGE of kFrame at the end of the
// seven-byte prologue.
struct BridgeUnwind {
  uint8_t versionFlags;
  uint8_t prologSize;
  uint8_t codeCount;
  uint8_t frame;
  uint16_t codes[2];
};

// The most code a bridge takes: the fixed part (prologue, context, vector
// arguments, the call, the way out: at most 400 bytes) and per argument one
// load of at most 10 bytes and one store of 8.
const size_t kFixedCode = 400;
const size_t kCodePerArg = 18;
size_t CodeRoom(size_t args) { return kFixedCode + kCodePerArg * args; }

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
  const size_t codeRoom = CodeRoom(args.size());
  const size_t total = ((codeRoom + 7) & ~size_t(7)) + sizeof(BridgeUnwind) + sizeof(RUNTIME_FUNCTION);
  uint8_t* base = AllocateNear(routine, total);
  if (base == nullptr) {
    if (why) *why = "no code memory within reach of the routine";
    return nullptr;
  }
  Code c{base, base + codeRoom};
  // Prologue: sub rsp, kFrame
  c.Byte(0x48); c.Byte(0x81); c.Byte(0xEC); c.U32(kFrame);
  const uint8_t prologSize = static_cast<uint8_t>(c.p - base);

  // The context, as the caller left it.
  c.StoreRsp(ContextSlot(CONTEXT_REG_RAX), RAX);
  for (int r = RCX; r <= R15; ++r) {
    if (r != RSP) c.StoreRsp(ContextSlot(kContextRegOf[r]), r);
  }
  c.LeaRaxRsp(kFrame);  // rsp at the routine's entry: it points at the return address
  c.StoreRsp(ContextSlot(CONTEXT_REG_RSP), RAX);
  c.Byte(0x9C);  // pushfq
  c.Byte(0x58);  // pop rax
  c.StoreRsp(ContextSlot(CONTEXT_REG_RFLAGS), RAX);
  c.MovRaxImm(reinterpret_cast<uint64_t>(routine));
  c.StoreRsp(ContextSlot(CONTEXT_REG_RIP), RAX);
  if (thenOriginal) {
    for (int x = 0; x < 4; ++x) c.StoreXmm(kVectorArgs + 16 * x, x);
  }

  // The arguments, each into its outgoing slot.
  static const unsigned kArgContextReg[4] = {CONTEXT_REG_RCX, CONTEXT_REG_RDX, CONTEXT_REG_R8, CONTEXT_REG_R9};
  for (size_t i = 0; i < args.size(); ++i) {
    const BridgeArg& a = args[i];
    switch (a.kind) {
      case BridgeArg::kValue:
        c.MovRaxImm(a.value);
        break;
      case BridgeArg::kRoutineArg:
        if (a.value < 4) {
          c.LoadRsp(RAX, ContextSlot(kArgContextReg[a.value]));
        } else if (a.value < 64) {
          c.LoadRsp(RAX, kFrame + 8 + static_cast<int32_t>(8 * a.value));
        } else {
          if (why) *why = "argument index " + std::to_string(a.value) + " out of range";
          return nullptr;
        }
        break;
      case BridgeArg::kOriginal:
        c.MovRaxImm(reinterpret_cast<uint64_t>(original));
        break;
      case BridgeArg::kContext:
        c.LeaRaxRsp(kContext);
        break;
      case BridgeArg::kReturnAddress:
        c.LoadRsp(RAX, kReturnAddress);
        break;
    }
    c.StoreRsp(kOutArgs + static_cast<int32_t>(8 * i), RAX);
  }
  static const int kArgRegs[4] = {RCX, RDX, R8, R9};
  for (size_t i = 0; i < args.size() && i < 4; ++i) {
    c.LoadRsp(kArgRegs[i], kOutArgs + static_cast<int32_t>(8 * i));
  }
  c.MovRaxImm(reinterpret_cast<uint64_t>(replacement));
  c.Byte(0xFF); c.Byte(0xD0);  // call rax
  if (thenOriginal) {
    // The call's own arguments again, then on into the original.
    c.LoadRsp(RCX, ContextSlot(CONTEXT_REG_RCX));
    c.LoadRsp(RDX, ContextSlot(CONTEXT_REG_RDX));
    c.LoadRsp(R8, ContextSlot(CONTEXT_REG_R8));
    c.LoadRsp(R9, ContextSlot(CONTEXT_REG_R9));
    c.LoadRsp(RAX, ContextSlot(CONTEXT_REG_RAX));
    for (int x = 0; x < 4; ++x) c.LoadXmm(x, kVectorArgs + 16 * x);
    c.Byte(0x49); c.Byte(0xBB); c.U64(reinterpret_cast<uint64_t>(original));  // mov r11, imm64
    c.Byte(0x48); c.Byte(0x81); c.Byte(0xC4); c.U32(kFrame);                  // add rsp, kFrame
    c.Byte(0x41); c.Byte(0xFF); c.Byte(0xE3);                                 // jmp r11
  } else {
    // Epilogue: add rsp, kFrame ; ret
    c.Byte(0x48); c.Byte(0x81); c.Byte(0xC4); c.U32(kFrame);
    c.Byte(0xC3);
  }
  if (c.overflow) {
    // Nothing ran from it yet; the room stays unused.
    if (why) *why = "the bridge's code does not fit its room";
    return nullptr;
  }
  const uint32_t codeSize = static_cast<uint32_t>(c.p - base);

  uint8_t* tail = base + ((codeSize + 7) & ~7u);
  BridgeUnwind* unwind = reinterpret_cast<BridgeUnwind*>(tail);
  unwind->versionFlags = 1;
  unwind->prologSize = prologSize;
  unwind->codeCount = 2;
  unwind->frame = 0;
  unwind->codes[0] = static_cast<uint16_t>(prologSize | (1 << 8));  // UWOP_ALLOC_LARGE, info 0
  unwind->codes[1] = static_cast<uint16_t>(kFrame / 8);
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
