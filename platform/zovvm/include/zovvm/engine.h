// The probe engine of zovvm.dll: jumps written over a routine's first bytes,
// trampolines that run the overwritten instructions and continue in the
// routine ("the original"), and bridges that call a replacement function with
// a chosen list of arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zov_contract.h"

namespace zovvm {

// Bytes a probe overwrites: one jmp rel32.
constexpr unsigned kProbeBytes = 5;

// Code memory within +-2 GB of a given address (read, write, execute).
// Returns null when none can be found. Never freed.
uint8_t* AllocateNear(const void* anchor, size_t size, size_t align = 16);

// Builds a trampoline for the routine at `routine`: the whole instructions
// that cover its first kProbeBytes bytes, relocated, then a jump back to the
// first byte not copied. Returns null and says why when the instructions
// cannot be relocated.
void* BuildTrampoline(const uint8_t* routine, std::string* why);

// Plants a probe at `at` leading to `target` (through a stub anchor `at` when
// the target is out of reach of a rel32 jump). The bytes overwritten are
// kept for RemoveProbe. Fails for an address that already has a probe.
bool PlantProbe(uint8_t* at, const void* target, std::string* why);

// Restores the bytes of the probe planted at `at`. False when there is none.
bool RemoveProbe(uint8_t* at);

// The routine that resumes the threads suspended around a code write
// (NtResumeThread's form); null for the system's ResumeThread. A probe on
// the system's resume routine itself is planted with its trampoline set
// here first, so that resuming never enters the probe while it is half set
// up.
typedef long (*ThreadResumeRoutine)(void* thread, unsigned long* previousCount);
void SetThreadResumeRoutine(ThreadResumeRoutine routine);

bool HasProbe(const void* at);

// Code is written while no other thread runs part way through it: every
// other thread of the process, from a snapshot taken each time, is
// suspended and its instruction pointer checked; a thread whose registers
// cannot be read counts as inside, so the write is retried and, at last,
// refused. TrackThreads, ThreadStarted and ThreadEnded keep a list of the
// threads that reported themselves for the engine's owner; patching does
// not depend on it.
void TrackThreads();
void ThreadStarted(uint32_t id);
void ThreadEnded(uint32_t id);

// The register context a bridge saves at entry, indexed by the contract's
// register numbers (ZOV_CONTRACT::CONTEXT_REG_...): every general register,
// rsp and rip as at the routine's entry, the arithmetic flags with IF and
// the always-one bit set (the rest of the flags are fixed at a call),
// segment registers zero.
constexpr unsigned kFirstContextReg = ZOV_CONTRACT::CONTEXT_REG_FIRST;
constexpr unsigned kLastContextReg = ZOV_CONTRACT::CONTEXT_REG_LAST;
struct Context {
  uint64_t reg[kLastContextReg - kFirstContextReg + 1];
};
// The room a bridge gives its Context: the client copies contexts as
// objects of this size.
constexpr size_t kContextRoom = ZOV_CONTRACT::CONTEXT_ROOM;
uint64_t ContextRead(const Context* ctxt, unsigned reg);
void ContextWrite(Context* ctxt, unsigned reg, uint64_t value);

// One argument of a bridge call.
struct BridgeArg {
  enum Kind : uint32_t {
    kValue,            // a constant
    kRoutineArg,       // argument n of the intercepted call
    kOriginal,         // the trampoline
    kContext,          // pointer to the saved Context
    kReturnAddress,    // the return address of the intercepted call
  };
  Kind kind;
  uint64_t value;  // the constant, or n
};

constexpr unsigned kMaxBridgeArgs = 14;

// Builds the bridge for `routine`: calls `replacement` with `args` in order
// and returns its rax to the caller, saving the context only when an
// argument asks for it. With at most four arguments, no context and no call
// insertion, the bridge only places the arguments and jumps on to
// `replacement`, which returns to the caller itself. The bridge lies near
// `routine` and has unwind data registered, so exceptions pass through it.
// With `thenOriginal` the bridge instead goes on into `original` with the
// call's arguments (rax, rcx, rdx, r8, r9, xmm0 to xmm3) once `replacement`
// has returned (call insertion). Returns null and says why on failure.
void* BuildBridge(const void* routine, const void* replacement, const void* original,
                  const std::vector<BridgeArg>& args, bool thenOriginal, std::string* why);

}  // namespace zovvm
