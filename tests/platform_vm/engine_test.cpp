// Tests of the probe engine: decoding of the prologues met in practice,
// trampolines that run moved instructions, bridges and their arguments,
// patching while other threads run, and exceptions through a replaced routine.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "insn.h"
#include "zovvm/engine.h"

using zovvm::BridgeArg;
using zovvm::InsnInfo;

extern "C" {
// Routines of the global assembly in engine_cases; each takes its integer arguments in rcx and rdx
// and returns in rax (case_add_double works in xmm0 and xmm1), so they are called here as plain C
// functions.
int64_t case_push_sub(int64_t, int64_t);
int64_t case_rip_lea(int64_t);
int64_t case_rip_mov(int64_t);
int64_t case_rip_test(int64_t);
int64_t case_import_stub(int64_t, int64_t);
int64_t case_short_jcc(int64_t);
int64_t case_call_rel(int64_t);
int64_t case_nop_prologue(int64_t);
int64_t case_jrcxz(int64_t);
int64_t case_ret_filler();
int64_t case_tiny();
int64_t case_split(int64_t);
int64_t case_call_handled(int64_t);
// Sets every callee-saved register to its own pattern, calls fn(arg) and returns one bit per
// register that came back changed (rbx 1, rbp 2, rsi 4, rdi 8, r12 16 up to r15 128); zero means
// all were kept.
uint32_t call_preserving(void* fn, int64_t arg);
// Loads rflags from its third argument with popfq right before calling fn(arg), so a test can see
// exactly which flags a probe observes at the call.
int64_t call_with_flags(void* fn, int64_t arg, uint64_t rflags);
double case_add_double(double, double);
}

namespace {

typedef uint64_t u64;

uint8_t* Code(void* f) { return reinterpret_cast<uint8_t*>(f); }

// ------------------------------------------------------------ decoding

struct DecodeCase {
  const char* what;
  std::vector<uint8_t> bytes;
  unsigned length;
  // Offset of the rip-relative displacement inside the instruction, or -1 when there is none; for
  // example "test byte [rip+x],8" has it at 2.
  int ripDispOffset;
  InsnInfo::Branch branch;
};

// Decodes each case as if it sat at address 0x1000 and checks length, displacement offset and
// branch kind; a case that does not decode is reported by name and the remaining cases still run.
void CheckDecoding(const DecodeCase* cases, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const DecodeCase& c = cases[i];
    InsnInfo info;
    if (!zovvm::DecodeInsn(c.bytes.data(), c.bytes.size(), 0x1000, &info)) {
      ADD_FAILURE() << c.what << " does not decode";
      continue;
    }
    EXPECT_EQ(info.length, c.length) << c.what;
    EXPECT_EQ(info.ripDispOffset, c.ripDispOffset) << c.what;
    EXPECT_EQ(info.branch, c.branch) << c.what;
  }
}

TEST(Decode, PrologueInstructions) {
  // Each row gives the bytes, the length the decoder must find, the rip-displacement offset and
  // the branch kind; jrcxz is kOtherRel, a relative branch apart from jumps, conditional jumps and
  // calls.
  const DecodeCase cases[] = {
      {"push rsi", {0x56}, 1, -1, InsnInfo::kNoBranch},
      {"sub rsp,0x28", {0x48, 0x83, 0xec, 0x28}, 4, -1, InsnInfo::kNoBranch},
      {"mov rsi,rcx", {0x48, 0x89, 0xce}, 3, -1, InsnInfo::kNoBranch},
      {"nop dword [rax+0]", {0x0f, 0x1f, 0x80, 0, 0, 0, 0}, 7, -1, InsnInfo::kNoBranch},
      {"lea rsp,[rsp+0]", {0x48, 0x8d, 0xa4, 0x24, 0, 0, 0, 0}, 8, -1, InsnInfo::kNoBranch},
      {"jmp [rip+x]", {0xff, 0x25, 1, 2, 3, 4}, 6, 2, InsnInfo::kEndsFlow},
      {"mov r10,rcx", {0x4c, 0x8b, 0xd1}, 3, -1, InsnInfo::kNoBranch},
      {"mov eax,imm32", {0xb8, 0x18, 0, 0, 0}, 5, -1, InsnInfo::kNoBranch},
      {"test byte [abs],1", {0xf6, 0x04, 0x25, 0x08, 0x03, 0xfe, 0x7f, 0x01}, 8, -1,
       InsnInfo::kNoBranch},
      {"jne +3", {0x75, 0x03}, 2, -1, InsnInfo::kJcc},
      {"syscall", {0x0f, 0x05}, 2, -1, InsnInfo::kNoBranch},
      {"ret", {0xc3}, 1, -1, InsnInfo::kEndsFlow},
      {"test byte [rip+x],8", {0xf6, 0x05, 1, 2, 3, 4, 8}, 7, 2, InsnInfo::kNoBranch},
      {"je rel8", {0x74, 0x10}, 2, -1, InsnInfo::kJcc},
      {"cmove rax,rcx", {0x48, 0x0f, 0x44, 0xc1}, 4, -1, InsnInfo::kNoBranch},
      {"call rel32", {0xe8, 1, 2, 3, 4}, 5, -1, InsnInfo::kCall},
      {"mov [rsp+8],rbx", {0x48, 0x89, 0x5c, 0x24, 0x08}, 5, -1, InsnInfo::kNoBranch},
      {"mov word [rip+x],imm16", {0x66, 0xc7, 0x05, 1, 2, 3, 4, 5, 6}, 9, 3, InsnInfo::kNoBranch},
      {"mov r11,imm64", {0x49, 0xbb, 1, 2, 3, 4, 5, 6, 7, 8}, 10, -1, InsnInfo::kNoBranch},
      {"jrcxz", {0xe3, 0x00}, 2, -1, InsnInfo::kOtherRel},
      {"jmp rel8", {0xeb, 0x05}, 2, -1, InsnInfo::kJmp},
      {"jae rel32", {0x0f, 0x83, 0, 1, 0, 0}, 6, -1, InsnInfo::kJcc},
  };
  CheckDecoding(cases, sizeof cases / sizeof cases[0]);
}

// SSE and AVX in the first bytes (user32's window creation has them): the
// decoder knows them all, and each must come out right.
TEST(Decode, VectorInstructions) {
  const DecodeCase cases[] = {
      {"movaps [rsp+0x20],xmm6", {0x0f, 0x29, 0x74, 0x24, 0x20}, 5, -1, InsnInfo::kNoBranch},
      {"movdqa xmm0,[rip+x]", {0x66, 0x0f, 0x6f, 0x05, 1, 2, 3, 4}, 8, 4, InsnInfo::kNoBranch},
      {"vzeroupper", {0xc5, 0xf8, 0x77}, 3, -1, InsnInfo::kNoBranch},
      {"vbroadcastss xmm0,[rip+x]", {0xc4, 0xe2, 0x79, 0x18, 0x05, 1, 2, 3, 4}, 9, 5,
       InsnInfo::kNoBranch},
  };
  // Refused cases are gathered into one message rather than failing one by one, while the accepted
  // ones are still checked in full.
  std::vector<DecodeCase> known;
  std::string unknown;
  for (const DecodeCase& c : cases) {
    InsnInfo info;
    if (zovvm::DecodeInsn(c.bytes.data(), c.bytes.size(), 0x1000, &info)) {
      known.push_back(c);
    } else {
      unknown += std::string(unknown.empty() ? "" : ", ") + c.what;
    }
  }
  CheckDecoding(known.data(), known.size());
  EXPECT_TRUE(unknown.empty()) << "refused by the decoder: " << unknown;
}

TEST(Decode, Targets) {
  InsnInfo info;
  // A je with displacement -2 lands back on its own start: 0x1000 + 2 - 2 = 0x1000.
  const uint8_t je[] = {0x74, 0xfe};  // to itself
  ASSERT_TRUE(zovvm::DecodeInsn(je, sizeof je, 0x1000, &info));
  EXPECT_EQ(info.target, 0x1000u);
  EXPECT_EQ(info.cond, 4);
  const uint8_t lea[] = {0x48, 0x8d, 0x05, 0x10, 0, 0, 0};  // lea rax,[rip+0x10]
  ASSERT_TRUE(zovvm::DecodeInsn(lea, sizeof lea, 0x1000, &info));
  // A rip-relative target counts from the end of the instruction: 0x1000 + 7 + 0x10 = 0x1017.
  EXPECT_EQ(info.target, 0x1000u + 7 + 0x10);
  // Only 4 of the instruction's 7 bytes are given, so the decoder must refuse rather than read
  // past the buffer.
  const uint8_t cut[] = {0x48, 0x8d, 0x05, 0x10};  // truncated
  EXPECT_FALSE(zovvm::DecodeInsn(cut, sizeof cut, 0x1000, &info));
}

// ------------------------------------------------------------ trampolines

template <typename F>
F Tramp(F f) {
  // Builds a trampoline for f and returns it typed as f, so a test calls the moved prologue with
  // the routine's own signature; a refusal is reported with the engine's reason and yields null.
  std::string why;
  void* t = zovvm::BuildTrampoline(reinterpret_cast<uint8_t*>(f), &why);
  EXPECT_NE(t, nullptr) << why;
  return reinterpret_cast<F>(t);
}

// Expected values follow from the assembly: case_push_sub(3,4) = 3 + 2*4 = 11; case_rip_lea and
// case_rip_mov add case_data, 1000; case_rip_test adds 100 because case_flag is 8, bit 3 set; the
// import stub jumps through its slot into case_push_sub, so (1,2) gives 5; case_call_rel(4) = 3*4
// + 1 = 13. These hold only if rip-relative operands and the relative call are fixed up for the
// trampoline's new address.
TEST(Trampoline, RunsMovedPrologues) {
  EXPECT_EQ(Tramp(&case_push_sub)(3, 4), 11);
  EXPECT_EQ(Tramp(&case_rip_lea)(5), 1005);
  EXPECT_EQ(Tramp(&case_rip_mov)(6), 1006);
  EXPECT_EQ(Tramp(&case_rip_test)(7), 107);
  EXPECT_EQ(Tramp(&case_import_stub)(1, 2), 5);
  EXPECT_EQ(Tramp(&case_short_jcc)(0), 2);
  EXPECT_EQ(Tramp(&case_short_jcc)(9), 1);
  EXPECT_EQ(Tramp(&case_call_rel)(4), 13);
  EXPECT_EQ(Tramp(&case_nop_prologue)(42), 42);
  EXPECT_EQ(Tramp(&case_split)(41), 42);
  // case_ret_filler returns nothing; the call only has to come back.
  Tramp(&case_ret_filler)();
}

TEST(Trampoline, RefusesWhatItCannotMove) {
  std::string why;
  // Each refusal must carry its reason: a jrcxz in the first bytes, a routine whose ret comes
  // before the room a probe needs, and a byte that does not decode in 64-bit mode.
  EXPECT_EQ(zovvm::BuildTrampoline(Code(reinterpret_cast<void*>(&case_jrcxz)), &why), nullptr);
  EXPECT_NE(why.find("cannot be moved"), std::string::npos) << why;
  why.clear();
  EXPECT_EQ(zovvm::BuildTrampoline(Code(reinterpret_cast<void*>(&case_tiny)), &why), nullptr);
  EXPECT_NE(why.find("ends inside"), std::string::npos) << why;
  const uint8_t undecodable[16] = {0x06};  // push es: not in 64-bit mode
  uint8_t* code = zovvm::AllocateNear(undecodable, 16);
  ASSERT_NE(code, nullptr);
  memcpy(code, undecodable, 16);
  why.clear();
  EXPECT_EQ(zovvm::BuildTrampoline(code, &why), nullptr);
  EXPECT_NE(why.find("does not decode"), std::string::npos) << why;
}

// Code that ends where the readable memory ends: the engine reads no byte
// past it, and says why it refuses.
TEST(Trampoline, StopsAtUnreadableMemory) {
  // Two pages are committed executable and the second is made inaccessible, so edge is the first
  // address the engine may not read.
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  const size_t page = si.dwPageSize;
  uint8_t* mem = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  ASSERT_NE(mem, nullptr);
  DWORD old;
  ASSERT_TRUE(VirtualProtect(mem + page, page, PAGE_NOACCESS, &old));
  uint8_t* edge = mem + page;
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // placed right before the unreadable page
    const char* reason;
  };
  // Each row sits just below the edge: two bytes of a longer instruction cannot decode, a whole
  // 3-byte mov decodes but what follows is unreadable, a lone ret ends the routine too early, and
  // no bytes means the first read already fails.
  const Case cases[] = {
      {"an instruction cut by the edge", {0x48, 0x83}, "does not decode"},
      {"whole instructions, then the edge", {0x48, 0x89, 0xce}, "cannot be read"},
      {"a return, then the edge", {0xc3}, "ends inside"},
      {"nothing readable", {}, "cannot be read"},
  };
  for (const Case& c : cases) {
    // at is edge minus the row's length, so for the empty row it is edge itself.
    uint8_t* at = edge - c.bytes.size();
    if (!c.bytes.empty()) memcpy(at, c.bytes.data(), c.bytes.size());
    std::string why;
    EXPECT_EQ(zovvm::BuildTrampoline(at, &why), nullptr) << c.what;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
  }
  std::string why;
  // Planting must also refuse two bytes below the edge and the edge itself, without touching the
  // inaccessible page.
  EXPECT_FALSE(zovvm::PlantProbe(edge - 2, reinterpret_cast<void*>(&case_tiny), &why));
  EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
  EXPECT_FALSE(zovvm::PlantProbe(edge, reinterpret_cast<void*>(&case_tiny), &why));
  VirtualFree(mem, 0, MEM_RELEASE);
}

TEST(Trampoline, NearTheRoutine) {
  void* t = reinterpret_cast<void*>(Tramp(&case_push_sub));
  // The distance must stay below 2^31 - 1 so that a 32-bit relative jump between routine and
  // trampoline can reach.
  int64_t d = reinterpret_cast<int64_t>(t) - reinterpret_cast<int64_t>(&case_push_sub);
  EXPECT_LT(d < 0 ? -d : d, 0x7FFFFFFFll);
}

// ------------------------------------------------------------ bridges

u64 g_seen[14];
int g_calls = 0;

// Stores its fourteen arguments in g_seen and counts the call. Its result is 0xAB000000 plus the
// low four bits of a 16-aligned local's address, which the compiler places assuming the stack
// alignment the convention promises, so the result differs when the bridge called it misaligned.
extern "C" u64 Record14(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6, u64 a7, u64 a8,
                        u64 a9, u64 a10, u64 a11, u64 a12, u64 a13) {
  const u64 all[14] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13};
  memcpy(g_seen, all, sizeof all);
  ++g_calls;
  alignas(16) volatile char aligned[16];
  return 0xAB000000u + (reinterpret_cast<uintptr_t>(aligned) & 15);
}

// Folds all fourteen arguments in order (s = s*31 + a), so a result unlike a direct call's shows
// any argument lost or moved; noinline and noipa keep the calls real.
extern "C" __attribute__((noinline, noipa)) u64 Target14(u64 a0, u64 a1, u64 a2, u64 a3, u64 a4,
                                                         u64 a5, u64 a6, u64 a7, u64 a8, u64 a9,
                                                         u64 a10, u64 a11, u64 a12, u64 a13) {
  u64 all[14] = {a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13};
  u64 s = 0;
  for (int i = 0; i < 14; ++i) s = s * 31 + all[i];
  return s;
}
typedef u64 (*Fn14)(u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64, u64);

// Replaces `routine` by `replacement` with `args`; returns the original.
void* Replace(void* routine, void* replacement, const std::vector<BridgeArg>& args) {
  std::string why;
  void* original = zovvm::BuildTrampoline(Code(routine), &why);
  EXPECT_NE(original, nullptr) << why;
  // Call insertion is off: the caller gets the replacement's result, and the trampoline serves as
  // the original for arguments that ask for it. Only the trampoline is returned; RemoveProbe
  // undoes the patch by the routine's address.
  void* bridge = zovvm::BuildBridge(routine, replacement, original, args, false, &why);
  EXPECT_NE(bridge, nullptr) << why;
  EXPECT_TRUE(zovvm::PlantProbe(Code(routine), bridge, &why)) << why;
  return original;
}

TEST(Bridge, ZeroToFourteenConstants) {
  // Calls go through a volatile pointer so the compiler must use the patched entry rather than
  // inline or fold Target14.
  volatile Fn14 target = &Target14;
  for (unsigned n = 0; n <= 14; ++n) {
    std::vector<BridgeArg> args;
    // With n constants 1000 .. 1000 + n - 1, the replacement must see exactly those in its first n
    // arguments whatever the routine was called with.
    for (unsigned i = 0; i < n; ++i) args.push_back({BridgeArg::kValue, 1000 + i});
    Replace(reinterpret_cast<void*>(&Target14), reinterpret_cast<void*>(&Record14), args);
    memset(g_seen, 0, sizeof g_seen);
    u64 r = target(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    EXPECT_EQ(r, 0xAB000000u) << n << " arguments: result, or a misaligned stack";
    for (unsigned i = 0; i < n; ++i) EXPECT_EQ(g_seen[i], 1000 + i) << n << " arguments";
    // Each round removes its probe so the next round can plant afresh on the same address.
    ASSERT_TRUE(zovvm::RemoveProbe(Code(reinterpret_cast<void*>(&Target14))));
  }
  std::string why;
  // Fifteen arguments exceed what a bridge takes, so BuildBridge refuses.
  std::vector<BridgeArg> tooMany(15, BridgeArg{BridgeArg::kValue, 0});
  EXPECT_EQ(zovvm::BuildBridge(reinterpret_cast<void*>(&Target14), reinterpret_cast<void*>(&Record14),
                               nullptr, tooMany, false, &why),
            nullptr);
}

// Every bridge keeps to its own room: all of them, of every kind and count
// and both ways out, are built first, side by side, and only then called, so
// one that spills into the next shows.
TEST(Bridge, EveryKindZeroToFourteenSideBySide) {
  // Five kinds times fifteen counts times two endings make 150 bridges, all alive at once.
  const BridgeArg::Kind kinds[] = {BridgeArg::kValue, BridgeArg::kRoutineArg, BridgeArg::kOriginal,
                                   BridgeArg::kContext, BridgeArg::kReturnAddress};
  // Call insertion goes on into the original: here the routine itself, unprobed.
  void* const original = reinterpret_cast<void*>(&Target14);
  // Computed by calling the unprobed routine directly, as the value call insertion must pass
  // through.
  const u64 expected = Target14(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
  struct Built {
    BridgeArg::Kind kind;
    unsigned n;
    bool thenOriginal;
    void* bridge;
  };
  std::vector<Built> built;
  for (bool thenOriginal : {false, true}) {
    for (BridgeArg::Kind kind : kinds) {
      for (unsigned n = 0; n <= 14; ++n) {
        std::vector<BridgeArg> args;
        for (unsigned i = 0; i < n; ++i) {
          // kRoutineArg with index 13 - i takes the call's arguments in reverse, so with arguments
          // 1..14 slot i sees 14 - i; the value 1000 + i matters only to kValue, as the checks
          // below show.
          args.push_back({kind, kind == BridgeArg::kRoutineArg ? 13 - i : 1000 + i});
        }
        std::string why;
        void* bridge = zovvm::BuildBridge(reinterpret_cast<void*>(&Target14),
                                          reinterpret_cast<void*>(&Record14), original, args,
                                          thenOriginal, &why);
        ASSERT_NE(bridge, nullptr) << kind << "/" << n << ": " << why;
        built.push_back({kind, n, thenOriginal, bridge});
      }
    }
  }
  for (const Built& b : built) {
    SCOPED_TRACE(testing::Message() << "kind " << b.kind << ", " << b.n << " arguments"
                                    << (b.thenOriginal ? ", call insertion" : ""));
    DWORD64 imageBase = 0;
    // Each bridge must have unwind data registered whose entry begins exactly at the bridge, so
    // stack walks and exception dispatch can pass through it.
    PRUNTIME_FUNCTION fn =
        RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(b.bridge), &imageBase, nullptr);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(imageBase + fn->BeginAddress, reinterpret_cast<DWORD64>(b.bridge));
    memset(g_seen, 0, sizeof g_seen);
    u64 r = reinterpret_cast<Fn14>(b.bridge)(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
    // With call insertion the original then runs on the call's own arguments and its result comes
    // back; without it the replacement's result does.
    EXPECT_EQ(r, b.thenOriginal ? expected : 0xAB000000u);
    for (unsigned i = 0; i < b.n; ++i) {
      switch (b.kind) {
        case BridgeArg::kValue: EXPECT_EQ(g_seen[i], 1000 + i); break;
        case BridgeArg::kRoutineArg: EXPECT_EQ(g_seen[i], 14 - i); break;
        case BridgeArg::kOriginal: EXPECT_EQ(g_seen[i], reinterpret_cast<u64>(original)); break;
        case BridgeArg::kContext:
        // Context and return address are only checked here to be nonzero.
        case BridgeArg::kReturnAddress: EXPECT_NE(g_seen[i], 0u); break;
      }
    }
  }
}

// The first four arguments drawn from the call's first four in every way
// (permutations with their cycles, one register feeding several), each
// list built without a frame, with a context after it, with a fifth
// argument from the stack, and with a constant in place of the first.
TEST(Bridge, ArgumentRegistersInAnyOrder) {
  struct Built {
    unsigned map;
    int form;
    void* bridge;
  };
  // map holds four 2-bit fields; field i names which of the call's first four arguments feeds
  // argument i. Example: 228 (binary 11 10 01 00) gives sources 0, 1, 2, 3, the identity; 27 (00
  // 01 10 11) gives 3, 2, 1, 0; 0 feeds argument 0 to all four.
  auto from = [](unsigned map, int i) { return static_cast<u64>((map >> (2 * i)) & 3); };
  std::vector<Built> built;
  for (unsigned map = 0; map < 256; ++map) {
    // Form 0 is the plain list, 1 appends a context, 2 appends routine argument 5, which comes
    // from the stack, and 3 puts the constant 777 in place of the first.
    for (int form = 0; form < 4; ++form) {
      std::vector<BridgeArg> args;
      for (int i = 0; i < 4; ++i) args.push_back({BridgeArg::kRoutineArg, from(map, i)});
      if (form == 1) args.push_back({BridgeArg::kContext, 0});
      if (form == 2) args.push_back({BridgeArg::kRoutineArg, 5});
      if (form == 3) args[0] = {BridgeArg::kValue, 777};
      std::string why;
      void* bridge = zovvm::BuildBridge(reinterpret_cast<void*>(&Target14), reinterpret_cast<void*>(&Record14),
                                        nullptr, args, false, &why);
      ASSERT_NE(bridge, nullptr) << why;
      built.push_back({map, form, bridge});
    }
  }
  for (const Built& b : built) {
    SCOPED_TRACE(testing::Message() << "sources " << from(b.map, 0) << from(b.map, 1) << from(b.map, 2)
                                    << from(b.map, 3) << ", form " << b.form);
    memset(g_seen, 0, sizeof g_seen);
    // The call's arguments are 11..24, so routine argument k arrives as 11 + k; form 2's index 5
    // must give 16.
    u64 r = reinterpret_cast<Fn14>(b.bridge)(11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24);
    EXPECT_EQ(r, 0xAB000000u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(g_seen[i], b.form == 3 && i == 0 ? 777 : 11 + from(b.map, i)) << "argument " << i;
    }
    if (b.form == 1) {
      EXPECT_NE(g_seen[4], 0u);
    }
    if (b.form == 2) {
      EXPECT_EQ(g_seen[4], 16u);
    }
  }
}

TEST(Bridge, RoutineArgumentsOriginalContextAndReturnAddress) {
  volatile Fn14 target = &Target14;
  const u64 expected = Target14(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
  // With call arguments 1..14, routine argument k delivers k + 1: indices 13, 0, 4, 3 give 14, 1,
  // 5, 4, and indices 1, 2, 5, 8, 12, 11 give 2, 3, 6, 9, 13, 12.
  std::vector<BridgeArg> args = {
      {BridgeArg::kOriginal, 0},      {BridgeArg::kRoutineArg, 13}, {BridgeArg::kRoutineArg, 0},
      {BridgeArg::kRoutineArg, 4},    {BridgeArg::kRoutineArg, 3},  {BridgeArg::kReturnAddress, 0},
      {BridgeArg::kContext, 0},       {BridgeArg::kValue, 77},      {BridgeArg::kRoutineArg, 1},
      {BridgeArg::kRoutineArg, 2},    {BridgeArg::kRoutineArg, 5},  {BridgeArg::kRoutineArg, 8},
      {BridgeArg::kRoutineArg, 12},   {BridgeArg::kRoutineArg, 11}};
  void* original = Replace(reinterpret_cast<void*>(&Target14), reinterpret_cast<void*>(&Record14), args);
  u64 r = target(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14);
  EXPECT_EQ(r, 0xAB000000u);
  // kOriginal must deliver exactly the trampoline Replace built.
  EXPECT_EQ(g_seen[0], reinterpret_cast<u64>(original));
  const u64 want[] = {14, 1, 5, 4};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g_seen[1 + i], want[i]) << i;
  const u64 ret = g_seen[5];
  EXPECT_NE(g_seen[6], 0u);  // the context (read in Bridge.Context)
  EXPECT_EQ(g_seen[7], 77u);
  const u64 want2[] = {2, 3, 6, 9, 13, 12};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(g_seen[8 + i], want2[i]) << i;
  // The original still computes the routine's own result.
  EXPECT_EQ(reinterpret_cast<Fn14>(original)(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14),
            expected);
  EXPECT_NE(ret, 0u);
  ASSERT_TRUE(zovvm::RemoveProbe(Code(reinterpret_cast<void*>(&Target14))));
  // After removal the routine runs unprobed and gives its own result again.
  EXPECT_EQ(target(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14), expected);
}

u64 g_ctx[6];
// Reads rip, the word at rsp and rcx from the context, writes 0x1234 to rax and reads it back,
// then returns a0 + 1 as the routine's result.
extern "C" u64 InspectContext(zovvm::Context* ctx, u64 returnAddress, u64 a0) {
  g_ctx[0] = zovvm::ContextRead(ctx, ZOV_CONTRACT::CONTEXT_REG_RIP);
  g_ctx[1] = *reinterpret_cast<u64*>(zovvm::ContextRead(ctx, ZOV_CONTRACT::CONTEXT_REG_RSP));  // [rsp]
  g_ctx[2] = zovvm::ContextRead(ctx, ZOV_CONTRACT::CONTEXT_REG_RCX);
  g_ctx[3] = returnAddress;
  g_ctx[4] = a0;
  zovvm::ContextWrite(ctx, ZOV_CONTRACT::CONTEXT_REG_RAX, 0x1234);
  g_ctx[5] = zovvm::ContextRead(ctx, ZOV_CONTRACT::CONTEXT_REG_RAX);
  return a0 + 1;
}

TEST(Bridge, Context) {
  Replace(reinterpret_cast<void*>(&case_split), reinterpret_cast<void*>(&InspectContext),
          {{BridgeArg::kContext, 0}, {BridgeArg::kReturnAddress, 0}, {BridgeArg::kRoutineArg, 0}});
  volatile auto f = &case_split;
  EXPECT_EQ(f(99), 100);
  // The context holds the state at the routine's first instruction: rip is its entry and rsp
  // points at the return address, which matches the kReturnAddress argument; f(99) gives 100 from
  // the replacement.
  EXPECT_EQ(g_ctx[0], reinterpret_cast<u64>(&case_split));
  EXPECT_EQ(g_ctx[1], g_ctx[3]);
  EXPECT_EQ(g_ctx[2], 99u);
  EXPECT_EQ(g_ctx[4], 99u);
  EXPECT_EQ(g_ctx[5], 0x1234u);
  // A null context reads as 0.
  EXPECT_EQ(zovvm::ContextRead(nullptr, ZOV_CONTRACT::CONTEXT_REG_RAX), 0u);
  ASSERT_TRUE(zovvm::RemoveProbe(Code(reinterpret_cast<void*>(&case_split))));
}

u64 g_regs[ZOV_CONTRACT::CONTEXT_REG_LAST + 1];
extern "C" u64 ReadWholeContext(zovvm::Context* ctx, u64 a0) {
  // Reads every register from kFirstContextReg to kLastContextReg into g_regs, indexed by register
  // number.
  for (unsigned reg = zovvm::kFirstContextReg; reg <= zovvm::kLastContextReg; ++reg) {
    g_regs[reg] = zovvm::ContextRead(ctx, reg);
  }
  return a0 + 1;
}

// The context holds every register as at the call: the callee-saved ones
// a stack walker starts from, the arguments, the flags; segment registers
// read as zero.
TEST(Bridge, ContextHoldsTheCallersRegisters) {
  using namespace ZOV_CONTRACT;
  void* routine = reinterpret_cast<void*>(&case_nop_prologue);
  Replace(routine, reinterpret_cast<void*>(&ReadWholeContext), {{BridgeArg::kContext, 0}, {BridgeArg::kRoutineArg, 0}});
  // Filled with 0xEE bytes so a register the context never reports cannot pass as read.
  memset(g_regs, 0xEE, sizeof g_regs);
  // call_preserving puts the routine in rax and the argument in both rcx and rdx before its call,
  // hence the expected rax, rcx and rdx below; its zero result means the bridge kept every
  // callee-saved register.
  EXPECT_EQ(call_preserving(routine, 21), 0u);
  const std::pair<unsigned, u64> expected[] = {
      {CONTEXT_REG_RBX, 0x1111111111111111}, {CONTEXT_REG_RBP, 0x2222222222222222},
      {CONTEXT_REG_RSI, 0x3333333333333333}, {CONTEXT_REG_RDI, 0x4444444444444444},
      {CONTEXT_REG_R12, 0x5555555555555555}, {CONTEXT_REG_R13, 0x6666666666666666},
      {CONTEXT_REG_R14, 0x7777777777777777}, {CONTEXT_REG_R15, 0x8888888888888888},
      {CONTEXT_REG_RAX, reinterpret_cast<u64>(routine)}, {CONTEXT_REG_RCX, 21},
      {CONTEXT_REG_RDX, 21}, {CONTEXT_REG_RIP, reinterpret_cast<u64>(routine)},
      {CONTEXT_REG_CS, 0}, {CONTEXT_REG_SS, 0}, {CONTEXT_REG_DS, 0},
      {CONTEXT_REG_ES, 0}, {CONTEXT_REG_FS, 0}, {CONTEXT_REG_GS, 0}};
  for (const auto& e : expected) EXPECT_EQ(g_regs[e.first], e.second) << "register " << e.first;
  // Arithmetic flags in every mix, with IF and the always-one bit.
  const u64 flags[] = {0x202, 0xAD7, 0x283, 0xA46, 0x212, 0x207};
  for (u64 f : flags) {
    g_regs[CONTEXT_REG_RFLAGS] = 0;
    // Each value is loaded with popfq right before the call; the replacement returns 5 + 1 = 6 and
    // must have recorded exactly that rflags.
    EXPECT_EQ(call_with_flags(routine, 5, f), 6);
    EXPECT_EQ(g_regs[CONTEXT_REG_RFLAGS], f) << std::hex << "flags " << f;
  }
  ASSERT_TRUE(zovvm::RemoveProbe(Code(routine)));
}

// The empty asm names the callee-saved registers as clobbered, so Clobber itself saves and
// restores them; call_preserving then checks that the bridge around it loses none.
extern "C" u64 Clobber(u64 a) {
  // An ordinary function may use every callee-saved register; it restores them.
  volatile u64 sink = a;
  __asm__ volatile("" ::: "rbx", "rsi", "rdi", "r12", "r13", "r14", "r15", "memory");
  return sink * 2;
}

TEST(Bridge, CalleeSavedRegistersAndReturnValue) {
  Replace(reinterpret_cast<void*>(&case_nop_prologue), reinterpret_cast<void*>(&Clobber),
          {{BridgeArg::kRoutineArg, 0}});
  EXPECT_EQ(call_preserving(reinterpret_cast<void*>(&case_nop_prologue), 21), 0u);
  volatile auto f = &case_nop_prologue;
  // While replaced, f(21) is Clobber's 2*21 = 42; after removal the routine returns its argument,
  // 21.
  EXPECT_EQ(f(21), 42);
  ASSERT_TRUE(zovvm::RemoveProbe(Code(reinterpret_cast<void*>(&case_nop_prologue))));
  EXPECT_EQ(f(21), 21);
}

u64 g_inserted = 0;
extern "C" void Analysis(u64 a, u64 b) { g_inserted = a * 1000 + b; }

TEST(Bridge, CallInsertionGoesOnIntoTheRoutine) {
  std::string why;
  void* routine = reinterpret_cast<void*>(&case_push_sub);
  void* original = zovvm::BuildTrampoline(Code(routine), &why);
  ASSERT_NE(original, nullptr) << why;
  // With call insertion Analysis gets the routine's second argument, then its first, and the
  // bridge goes on into the trampoline with the call's own arguments: f(3,4) still gives 3 + 2*4 =
  // 11 while Analysis stores 4*1000 + 3 = 4003.
  void* bridge = zovvm::BuildBridge(routine, reinterpret_cast<void*>(&Analysis), original,
                                    {{BridgeArg::kRoutineArg, 1}, {BridgeArg::kRoutineArg, 0}},
                                    true, &why);
  ASSERT_NE(bridge, nullptr) << why;
  ASSERT_TRUE(zovvm::PlantProbe(Code(routine), bridge, &why)) << why;
  volatile auto f = &case_push_sub;
  EXPECT_EQ(f(3, 4), 11);
  EXPECT_EQ(g_inserted, 4003u);
  // Callee-saved registers must survive both the inserted call and the routine behind it.
  EXPECT_EQ(call_preserving(routine, 5), 0u);
  ASSERT_TRUE(zovvm::RemoveProbe(Code(routine)));
}

volatile double g_scratch = 0;
extern "C" double FloatingAnalysis(u64 a) {
  // Leaves other values in xmm0 to xmm3 than the call had.
  double x = static_cast<double>(a) * 3.5, y = x + 1.25, z = y * y, w = z - x;
  g_scratch = x + y + z + w;
  return w;
}

TEST(Bridge, CallInsertionKeepsVectorArguments) {
  std::string why;
  void* routine = reinterpret_cast<void*>(&case_add_double);
  void* original = zovvm::BuildTrampoline(Code(routine), &why);
  ASSERT_NE(original, nullptr) << why;
  // The routine's 1.5 + 2.25 = 3.75, exact in binary, comes out only if the bridge hands the
  // original xmm0 and xmm1 as the call had them; a nonzero g_scratch shows the analysis ran.
  void* bridge = zovvm::BuildBridge(routine, reinterpret_cast<void*>(&FloatingAnalysis), original,
                                    {{BridgeArg::kValue, 7}}, true, &why);
  ASSERT_NE(bridge, nullptr) << why;
  ASSERT_TRUE(zovvm::PlantProbe(Code(routine), bridge, &why)) << why;
  volatile auto f = &case_add_double;
  EXPECT_EQ(f(1.5, 2.25), 3.75);
  EXPECT_NE(g_scratch, 0.0);
  ASSERT_TRUE(zovvm::RemoveProbe(Code(routine)));
}

// ------------------------------------------------------------ exceptions

extern "C" __attribute__((noinline, noipa)) int Thrower(int x) {
  if (x > 0) throw std::runtime_error("from the routine");
  return x - 1;
}
// Calls the routine through its trampoline and adds 10: f(0) = Thrower(0) + 10 = -1 + 10 = 9.
extern "C" int PassThrough(int (*original)(int), int x) { return original(x) + 10; }
extern "C" int ThrowingReplacement(int) { throw std::logic_error("from the replacement"); }

// Both ways of bridging: jumping on to the replacement (no frame of its
// own), and calling it from a frame (the context asked for).
TEST(Exceptions, PassThroughAReplacedRoutine) {
  volatile auto f = &Thrower;
  void* const routine = reinterpret_cast<void*>(&Thrower);
  for (bool framed : {false, true}) {
    SCOPED_TRACE(framed ? "framed bridge" : "frameless bridge");
    std::vector<BridgeArg> args = {{BridgeArg::kOriginal, 0}, {BridgeArg::kRoutineArg, 0}};
    if (framed) args.push_back({BridgeArg::kContext, 0});  // not read by the replacement
    Replace(routine, reinterpret_cast<void*>(&PassThrough), args);
    EXPECT_EQ(f(0), 9);
    bool caught = false;
    try {
      // Thrower(1) throws inside the trampoline, below the bridge and PassThrough; the exception
      // must unwind through both to this catch.
      f(1);
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "from the routine";
    }
    EXPECT_TRUE(caught);
    ASSERT_TRUE(zovvm::RemoveProbe(Code(routine)));

    args = {{BridgeArg::kRoutineArg, 0}};
    if (framed) args.push_back({BridgeArg::kContext, 0});
    // Now the replacement itself throws, straight from the frame the bridge entered.
    Replace(routine, reinterpret_cast<void*>(&ThrowingReplacement), args);
    caught = false;
    try {
      f(0);
    } catch (const std::logic_error& e) {
      caught = std::string(e.what()) == "from the replacement";
    }
    EXPECT_TRUE(caught);
    ASSERT_TRUE(zovvm::RemoveProbe(Code(routine)));
    // After removal the routine is unpatched: Thrower(0) = -1.
    EXPECT_EQ(f(0), -1);
  }
}

// A routine whose first call is among the bytes the trampoline moves, with
// a frame handler of its own (as a routine that catches what its callee
// throws has): the handler counts the times the dispatcher finds the
// routine's frame, in the search and in the unwind.
int g_handledSearch = 0;
int g_handledUnwind = 0;
// Counts each visit by whether the unwinding flag is set, and lets the search go on so the
// exception reaches the test's catch.
extern "C" EXCEPTION_DISPOSITION CallHandledHandler(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
  if (record->ExceptionFlags & EXCEPTION_UNWINDING)
    ++g_handledUnwind;
  else
    ++g_handledSearch;
  return ExceptionContinueSearch;
}
extern "C" __attribute__((noinline, noipa)) int64_t CallHandledThrower(int64_t x) {
  if (x < 0) throw std::runtime_error("below the moved call");
  return 2 * x;
}
// Calls the routine through its trampoline and adds 100: f(4) = (2*4 + 1) + 100 = 109.
extern "C" int64_t CallOriginal(int64_t (*original)(int64_t), int64_t x) { return original(x) + 100; }

// The exception thrown below the moved call passes the routine's own frame
// (its handler is asked) on its way to the caller: through the trampoline
// called directly, and through the replaced routine whose replacement calls
// the trampoline, with either kind of bridge.
TEST(Exceptions, PassTheFrameOfAMovedCall) {
  auto direct = Tramp(&case_call_handled);
  // case_call_handled(4) = CallHandledThrower(4) + 1 = 2*4 + 1 = 9.
  EXPECT_EQ(direct(4), 9);
  volatile auto f = &case_call_handled;
  void* const routine = reinterpret_cast<void*>(&case_call_handled);
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way == 0 ? "trampoline called directly" : way == 1 ? "frameless bridge" : "framed bridge");
    // Way 0 calls the trampoline directly; ways 1 and 2 patch the routine and call it through the
    // volatile pointer.
    int64_t (*call)(int64_t) = direct;
    if (way > 0) {
      std::vector<BridgeArg> args = {{BridgeArg::kOriginal, 0}, {BridgeArg::kRoutineArg, 0}};
      if (way == 2) args.push_back({BridgeArg::kContext, 0});  // not read by the replacement
      Replace(routine, reinterpret_cast<void*>(&CallOriginal), args);
      EXPECT_EQ(f(4), 109);
      call = f;
    }
    g_handledSearch = g_handledUnwind = 0;
    std::string caught;
    try {
      call(-1);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "below the moved call");
    // One visit in each phase means the dispatcher found the routine's frame exactly once, though
    // its call ran from the trampoline.
    EXPECT_EQ(g_handledSearch, 1);
    EXPECT_EQ(g_handledUnwind, 1);
    if (way > 0) ASSERT_TRUE(zovvm::RemoveProbe(Code(routine)));
  }
  // After the last removal the routine runs unpatched.
  EXPECT_EQ(f(4), 9);
}

// ------------------------------------------------------------ patching

TEST(Patch, RemoveRestoresBytesAndRefusesTwice) {
  uint8_t* at = Code(reinterpret_cast<void*>(&case_push_sub));
  uint8_t before[8];
  // The first eight bytes are kept for comparison after removal; they cover the five-byte rel32
  // jump a probe writes.
  memcpy(before, at, 8);
  std::string why;
  void* t = zovvm::BuildTrampoline(at, &why);
  // The trampoline itself serves as the target here, so calls would still compute the routine's
  // result.
  ASSERT_TRUE(zovvm::PlantProbe(at, t, &why)) << why;
  EXPECT_TRUE(zovvm::HasProbe(at));
  EXPECT_EQ(at[0], 0xE9);
  // A second plant on the same address fails with a reason containing "already", and a second
  // removal fails as well.
  EXPECT_FALSE(zovvm::PlantProbe(at, t, &why));
  EXPECT_NE(why.find("already"), std::string::npos);
  EXPECT_TRUE(zovvm::RemoveProbe(at));
  EXPECT_FALSE(zovvm::HasProbe(at));
  EXPECT_EQ(memcmp(before, at, 8), 0);
  EXPECT_FALSE(zovvm::RemoveProbe(at));
}

TEST(Patch, ProbeOfUnloadedCodeIsForgotten) {
  // Code that goes away with its probe, and other code mapped at its address.
  uint8_t* code = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  ASSERT_NE(code, nullptr);
  const uint8_t body[] = {0x48, 0x8d, 0x41, 0x05, 0xc3};  // lea rax,[rcx+5]; ret
  memcpy(code, body, sizeof body);
  std::string why;
  void* t = zovvm::BuildTrampoline(code, &why);
  ASSERT_NE(t, nullptr) << why;
  ASSERT_TRUE(zovvm::PlantProbe(code, t, &why)) << why;
  EXPECT_TRUE(zovvm::HasProbe(code));
  // Once the memory is freed, the engine must no longer know a probe there: HasProbe and
  // RemoveProbe both answer false.
  ASSERT_TRUE(VirtualFree(code, 0, MEM_RELEASE));
  EXPECT_FALSE(zovvm::HasProbe(code));
  EXPECT_FALSE(zovvm::RemoveProbe(code));
  uint8_t* again = static_cast<uint8_t*>(
      VirtualAlloc(code, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
  // New memory at the same address must carry no probe and accept a plant and removal; if another
  // allocation took the address, the case cannot run and fails.
  if (again != code) GTEST_FAIL() << "the address was taken meanwhile: the case cannot run";
  memcpy(again, body, sizeof body);
  EXPECT_FALSE(zovvm::HasProbe(again));
  EXPECT_TRUE(zovvm::PlantProbe(again, t, &why)) << why;
  EXPECT_TRUE(zovvm::RemoveProbe(again));
}

TEST(Patch, FarTargetGoesThroughAStub) {
  // A target more than 2 GB away, reached through a stub near the routine.
  uint8_t* farCode = static_cast<uint8_t*>(
      VirtualAlloc(reinterpret_cast<void*>(0x7F0000000000ull), 4096, MEM_RESERVE | MEM_COMMIT,
                   PAGE_EXECUTE_READWRITE));
  // VirtualAlloc returns null when it cannot place memory at the requested far address, and the
  // case then cannot run.
  if (farCode == nullptr) GTEST_FAIL() << "no memory far away: the case cannot run";
  const uint8_t body[] = {0x48, 0x8d, 0x41, 0x05, 0xc3};  // lea rax,[rcx+5]; ret
  memcpy(farCode, body, sizeof body);
  uint8_t* at = Code(reinterpret_cast<void*>(&case_split));
  std::string why;
  ASSERT_TRUE(zovvm::PlantProbe(at, farCode, &why)) << why;
  volatile auto f = &case_split;
  // Patched, case_split goes through the stub to the far body, 1 + 5 = 6; after removal it is 1 +
  // 1 = 2.
  EXPECT_EQ(f(1), 6);
  ASSERT_TRUE(zovvm::RemoveProbe(at));
  EXPECT_EQ(f(1), 2);
}

// Threads keep calling while the probe is planted and removed again and
// again; every call must give the routine's result.
void HammerWhilePatching(void* routine, int64_t (*call)(void*, int64_t), int64_t (*expect)(int64_t)) {
  std::string why;
  void* original = zovvm::BuildTrampoline(Code(routine), &why);
  ASSERT_NE(original, nullptr) << why;
  // The bridge's replacement is the trampoline itself and forwards the first two arguments, so a
  // probed call gives the same result as an unprobed one; any wrong value means a thread was
  // caught mid-patch.
  void* bridge = zovvm::BuildBridge(routine, original, original, {{BridgeArg::kRoutineArg, 0},
                                                                  {BridgeArg::kRoutineArg, 1}},
                                    false, &why);
  ASSERT_NE(bridge, nullptr) << why;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> wrong{0}, calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each worker reports itself to the engine before calling and reports its end before it
      // leaves.
      zovvm::ThreadStarted(GetCurrentThreadId());
      int64_t i = t;
      while (!stop.load(std::memory_order_relaxed)) {
        // Worker t starts at i = t, and expect gives the unprobed result for each i.
        if (call(routine, i) != expect(i)) wrong.fetch_add(1);
        calls.fetch_add(1, std::memory_order_relaxed);
        ++i;
      }
      zovvm::ThreadEnded(GetCurrentThreadId());
    });
  }
  // Sixty rounds of plant, yield with Sleep(0), remove, while the workers keep calling.
  for (int round = 0; round < 60; ++round) {
    ASSERT_TRUE(zovvm::PlantProbe(Code(routine), bridge, &why)) << why;
    Sleep(0);
    ASSERT_TRUE(zovvm::RemoveProbe(Code(routine)));
  }
  stop = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // A positive count shows the workers really ran during the patching.
  EXPECT_GT(calls.load(), 0);
}

TEST(Patch, SafeWhileOtherThreadsRun) {
  zovvm::TrackThreads();  // the threads below report themselves
  // case_push_sub(i, 1) = i + 2 * 1 = i + 2; case_split(i) = i + 1.
  HammerWhilePatching(
      reinterpret_cast<void*>(&case_push_sub),
      [](void* f, int64_t i) { return reinterpret_cast<int64_t (*)(int64_t, int64_t)>(f)(i, 1); },
      [](int64_t i) { return i + 2; });
  HammerWhilePatching(
      reinterpret_cast<void*>(&case_split),
      [](void* f, int64_t i) { return reinterpret_cast<int64_t (*)(int64_t)>(f)(i); },
      [](int64_t i) { return i + 1; });
}

// A thread that never reported itself (tracking is on, it is not in the
// list) spins inside the bytes a probe would overwrite: the engine finds it
// from a snapshot and refuses rather than write under it.
TEST(Patch, RefusesWhileAnUnreportedThreadIsInside) {
  zovvm::TrackThreads();
  // The jump at offset 1 loops on itself, so the thread stays inside the first bytes a probe would
  // overwrite.
  const uint8_t spin[] = {0x90, 0xEB, 0xFE, 0x90, 0x90, 0xC3};  // nop; jmp $; nop; nop; ret
  // The code lives in engine-allocated memory near case_tiny, the target the probe would jump to.
  uint8_t* code = zovvm::AllocateNear(reinterpret_cast<void*>(&case_tiny), 16);
  ASSERT_NE(code, nullptr);
  memcpy(code, spin, sizeof spin);
  FlushInstructionCache(GetCurrentProcess(), code, sizeof spin);
  HANDLE spinner = CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(code), nullptr, 0, nullptr);
  ASSERT_NE(spinner, nullptr);
  // Wait until it is in the loop.
  for (int i = 0; i < 1000; ++i) {
    CONTEXT ctx;
    ctx.ContextFlags = CONTEXT_CONTROL;
    // Polls up to 1000 times, 1 ms apart, suspending the thread to read its rip until it sits on
    // the looping jump at code + 1.
    SuspendThread(spinner);
    bool inside = GetThreadContext(spinner, &ctx) && ctx.Rip == reinterpret_cast<DWORD64>(code + 1);
    ResumeThread(spinner);
    if (inside) break;
    Sleep(1);
  }
  std::string why;
  bool planted = zovvm::PlantProbe(code, reinterpret_cast<void*>(&case_tiny), &why);
  EXPECT_FALSE(planted);
  EXPECT_NE(why.find("keep running"), std::string::npos) << why;
  EXPECT_EQ(memcmp(code, spin, sizeof spin), 0) << "the bytes under the thread were changed";
  EXPECT_EQ(WaitForSingleObject(spinner, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the spinning thread died";
  // The spinner never leaves its loop, so it is terminated; the probe is removed only if it was
  // planted.
  TerminateThread(spinner, 0);
  WaitForSingleObject(spinner, INFINITE);
  CloseHandle(spinner);
  if (planted) zovvm::RemoveProbe(code);
}

// ------------------------------------------------------------ system routines

typedef u64 (*Fn4)(u64, u64, u64, u64);
// A plain global: thread-local data is allocated on first use, by malloc.
volatile long g_hits = 0;
// Forwards four register arguments to the original through the trampoline and counts the hit;
// routines with fewer parameters leave the extra registers unread under the x64 convention.
extern "C" u64 Pass4(Fn4 original, u64 a, u64 b, u64 c, u64 d) {
  InterlockedIncrement(&g_hits);
  return original(a, b, c, d);
}

// Uses the module when it is already loaded, else loads it; null when the module or the export is
// missing.
void* Export(const wchar_t* module, const char* name) {
  HMODULE m = GetModuleHandleW(module);
  if (m == nullptr) m = LoadLibraryW(module);
  return m != nullptr ? reinterpret_cast<void*>(GetProcAddress(m, name)) : nullptr;
}

TEST(SystemRoutines, TrampolinesOfRealPrologues) {
  // Only trampolines are built; nothing is planted, so the system routines stay as they are.
  const std::pair<const wchar_t*, const char*> routines[] = {
      {L"msvcrt.dll", "malloc"},        {L"msvcrt.dll", "free"},
      {L"msvcrt.dll", "calloc"},        {L"msvcrt.dll", "realloc"},
      {L"msvcrt.dll", "_strdup"},       {L"msvcrt.dll", "_aligned_malloc"},
      {L"kernel32.dll", "CreateFileW"}, {L"kernel32.dll", "CloseHandle"},
      {L"kernel32.dll", "GlobalAlloc"}, {L"kernel32.dll", "LocalAlloc"},
      {L"kernel32.dll", "CreateEventW"}, {L"ntdll.dll", "NtMapViewOfSection"},
      {L"ntdll.dll", "NtCreateThreadEx"}, {L"gdi32.dll", "CreatePen"},
      {L"user32.dll", "CreateWindowExW"}};
  for (const auto& r : routines) {
    void* f = Export(r.first, r.second);
    ASSERT_NE(f, nullptr) << r.second;
    std::string why;
    EXPECT_NE(zovvm::BuildTrampoline(Code(f), &why), nullptr) << r.second << ": " << why;
  }
}

TEST(SystemRoutines, PassThroughReplacements) {
  typedef void* (*MallocFn)(size_t);
  typedef void (*FreeFn)(void*);
  typedef void* (*CallocFn)(size_t, size_t);
  typedef void* (*ReallocFn)(void*, size_t);
  typedef char* (*StrdupFn)(const char*);
  typedef HANDLE(WINAPI * CreateEventFn)(void*, BOOL, BOOL, const wchar_t*);
  typedef BOOL(WINAPI * CloseFn)(HANDLE);
  const char* names[] = {"malloc", "free", "calloc", "realloc", "_strdup"};
  std::vector<void*> routines;
  for (const char* n : names) routines.push_back(Export(L"msvcrt.dll", n));
  routines.push_back(Export(L"kernel32.dll", "CreateEventW"));
  routines.push_back(Export(L"kernel32.dll", "CloseHandle"));
  // Every routine is replaced before any is called, so calls among them are counted too.
  for (void* r : routines) {
    Replace(r, reinterpret_cast<void*>(&Pass4),
            {{BridgeArg::kOriginal, 0}, {BridgeArg::kRoutineArg, 0}, {BridgeArg::kRoutineArg, 1},
             {BridgeArg::kRoutineArg, 2}, {BridgeArg::kRoutineArg, 3}});
  }
  g_hits = 0;
  char* p = static_cast<char*>(reinterpret_cast<MallocFn>(routines[0])(10));
  ASSERT_NE(p, nullptr);
  p = static_cast<char*>(reinterpret_cast<ReallocFn>(routines[3])(p, 100));
  ASSERT_NE(p, nullptr);
  reinterpret_cast<FreeFn>(routines[1])(p);
  int* z = static_cast<int*>(reinterpret_cast<CallocFn>(routines[2])(4, sizeof(int)));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[0] | z[1] | z[2] | z[3], 0);
  reinterpret_cast<FreeFn>(routines[1])(z);
  char* s = reinterpret_cast<StrdupFn>(routines[4])("copied");
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "copied");
  reinterpret_cast<FreeFn>(routines[1])(s);
  HANDLE e = reinterpret_cast<CreateEventFn>(routines[5])(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(reinterpret_cast<CloseFn>(routines[6])(e));
  // The test makes nine calls itself (malloc, realloc, free, calloc, free, _strdup, free,
  // CreateEventW, CloseHandle); calls the routines make among themselves can only add hits, hence
  // at least 9.
  EXPECT_GE(g_hits, 9);
  // Every probe must be removable, which leaves the system routines unpatched for later tests.
  for (void* r : routines) EXPECT_TRUE(zovvm::RemoveProbe(Code(r)));
}

}  // namespace
