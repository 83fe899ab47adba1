// Allocation and release replacements and the protocol every replacement
// routine shares: the per-thread re-entry guard, last-error preservation,
// the correction of the call context, and the registration of a replacement
// with its prototype and argument list.
#include "probes_prof.h"

#include <windows.h>
#include <psapi.h>

#include <cstring>
#include <vector>

#include "allocation_handler.h"
#include "cl_parser.h"
#include "probes_extra.h"
#include "probes_user_api.h"
#include "shadow_stack_unwind.h"
#include "symbols.h"
#include "ts_mngr.h"
#include "thread_block.h"
#include "thread_slot.h"
#include "zov_probe.h"

using namespace LEVEL_ZOVCLIENT;

// The instruction layer's return test (its header clashes with windows.h).
namespace LEVEL_CORE {
bool INS_IsRet(INS ins);
}

// ======================================================= thread block reads

namespace {

// The thread's last-error value and id, read and written in its thread
// block: what GetLastError, SetLastError and GetCurrentThreadId do, without
// a call into the system's libraries on every replaced call.
using LEVEL_BASE::TebRead32;
using LEVEL_BASE::TebRead64;
using LEVEL_BASE::TebWrite32;
using LEVEL_BASE::TebWrite64;
inline DWORD lastError() { return TebRead32(LEVEL_BASE::TEB_LAST_ERROR); }
inline void setLastError(DWORD error) { TebWrite32(LEVEL_BASE::TEB_LAST_ERROR, error); }
inline uint32_t currentThreadId() { return static_cast<uint32_t>(TebRead64(LEVEL_BASE::TEB_THREAD_ID)); }

}  // namespace

// ================================================================ the guard

uint32_t CHNProbeGuard::slot = TLS_OUT_OF_INDEXES;
volatile bool CHNProbeGuard::processExiting = false;
uint64_t CHNProbeGuard::excludedCallerLow = 0;
uint64_t CHNProbeGuard::excludedCallerHigh = 0;

namespace {
// Set by the end of the process once the results are written, until the
// original ends the other threads: a thread of the application that enters
// a replacement then waits for the client lock, which the ending thread
// holds, instead of running on into the system's heap, where being ended
// while it waits for a lock would leave that lock unusable for the rest of
// the exit.
volatile LONG g_parkAtExit = 0;
volatile DWORD g_endingThread = 0;
volatile LONG g_parkedThreads = 0;

}  // namespace

namespace {

// The marker lives in the thread's TLS slot.
inline uint64_t readMarker() { return readThreadSlot(CHNProbeGuard::slot); }
inline void writeMarker(uint64_t v) { writeThreadSlot(CHNProbeGuard::slot, v); }

// While released blocks are kept, an address handed out by an unrecorded
// allocation nested in a recording allocation replacement of the same
// thread waits in the thread's own slot: the replacement forgets it with its
// own record, under the client lock it takes anyway, instead of every such
// address going through the table shared by all threads (two or three per
// allocation of the program: its operator new, malloc and the heap's
// routine). 0: no allocation replacement of the thread waits; kNestedArmed:
// one waits, nothing handed out yet; else the address. Whatever the
// replacement does not take is handed to the shared table when the guard is
// left. Only with a slot of the thread block itself (read without a call).
uint32_t g_nestedSlot = TLS_OUT_OF_INDEXES;
const uint64_t kNestedArmed = 1;

inline bool nestedSlotUsable() { return g_nestedSlot < LEVEL_BASE::TEB_DIRECT_TLS_SLOTS; }

// The waiting address (0: none); the slot is left empty.
inline uint64_t takeNested() {
  if (!nestedSlotUsable()) return 0;
  uint64_t v = readThreadSlot(g_nestedSlot);
  if (v == 0) return 0;
  writeThreadSlot(g_nestedSlot, 0);
  return v == kNestedArmed ? 0 : v;
}

// Keeps the address in the thread's slot when an allocation replacement of
// the thread waits for it; false: none does.
inline bool keepNested(uint64_t block) {
  if (!nestedSlotUsable()) return false;
  uint64_t held = readThreadSlot(g_nestedSlot);
  if (held == 0) return false;
  if (held == block) return true;
  if (held != kNestedArmed) CHNAllocationHandler::forgetReleasedLater(held);
  writeThreadSlot(g_nestedSlot, block);
  return true;
}

inline void settleNested() {
  if (uint64_t block = takeNested()) CHNAllocationHandler::forgetReleasedLater(block);
}

// Before an allocation replacement calls the original.
inline void armNested() {
  if (!nestedSlotUsable() || !CHNAllocationHandler::keepsReleased()) return;
  settleNested();
  writeThreadSlot(g_nestedSlot, kNestedArmed);
}

}  // namespace

void initProbeGuard() {
  CHNProbeGuard::slot = TlsAlloc();
  writeMarker(0);
  g_nestedSlot = TlsAlloc();
  if (nestedSlotUsable()) writeThreadSlot(g_nestedSlot, 0);
}

void setProcessExiting() { CHNProbeGuard::processExiting = true; }

namespace {
// Whether `test` (handle, thread id) holds for a thread of the process
// besides the calling one, each opened with `access`; `unknown` when the
// threads cannot be walked.
template <typename Test>
bool anyOtherThread(ACCESS_MASK access, bool unknown, Test test) {
  typedef LONG(NTAPI * NextThreadRoutine)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, HANDLE*);
  static NextThreadRoutine next = reinterpret_cast<NextThreadRoutine>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
  if (next == nullptr) return unknown;
  const DWORD self = GetCurrentThreadId();
  bool found = false;
  HANDLE previous = nullptr, h = nullptr;
  while (!found && next(GetCurrentProcess(), previous, access, 0, 0, &h) >= 0) {
    if (previous != nullptr) CloseHandle(previous);
    previous = h;
    const DWORD id = GetThreadId(h);
    found = id != self && test(h, id);
  }
  if (previous != nullptr) CloseHandle(previous);
  return found;
}

// Whether the process has a thread besides the calling one and the tool's
// pipe thread, which never parks (true when that cannot be told).
bool otherApplicationThreadsExist() {
  CHNThreadManager* threads = CHNThreadManager::existing();
  const DWORD pipe = threads != nullptr ? threads->getPipeThreadId() : 0;
  return anyOtherThread(THREAD_QUERY_LIMITED_INFORMATION, true,
                        [pipe](HANDLE, DWORD id) { return pipe == 0 || id != pipe; });
}
}  // namespace

bool parkOtherThreadsAtExit() {
  // Once is enough: the exit comes through here again on its way down (the
  // system's exit routine calls the lower one), with every other thread
  // already parked or gone.
  if (g_parkAtExit != 0 && g_endingThread == currentThreadId()) return false;
  g_endingThread = currentThreadId();
  InterlockedExchange(&g_parkAtExit, 1);
  // With no other thread of the application there is nothing to settle.
  if (!otherApplicationThreadsExist()) return true;
  // The threads that are inside the system's code finish what they do there
  // and park at their next replaced call: a short, bounded settling while
  // their count still grows. Timed by the performance counter: the tick
  // count may move in steps of 16 ms, which would stretch the 5 ms wait.
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  auto milliseconds = [&frequency]() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<ULONGLONG>(now.QuadPart / (frequency.QuadPart / 1000 > 0 ? frequency.QuadPart / 1000 : 1));
  };
  const ULONGLONG start = milliseconds();
  ULONGLONG still = start;
  LONG seen = -1;
  for (;;) {
    const ULONGLONG now = milliseconds();
    const LONG n = g_parkedThreads;
    if (n != seen) {
      seen = n;
      still = now;
    } else if (now - still >= 5) {
      break;
    }
    if (now - start >= 100) break;
    Sleep(1);
  }
  return true;
}

namespace {
// The system library's image: [low, high).
bool systemLibraryRange(uint64_t* low, uint64_t* high) {
  MODULEINFO info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr || !GetModuleInformation(GetCurrentProcess(), ntdll, &info, sizeof info)) return false;
  *low = reinterpret_cast<uint64_t>(info.lpBaseOfDll);
  *high = *low + info.SizeOfImage;
  return true;
}

// Whether the thread's instruction pointer lies in [low, high) anywhere but
// at the return from a system call (a thread inside a system call is ended
// there without harm). False when it cannot be told.
bool insideSystemCode(HANDLE thread, uint64_t low, uint64_t high) {
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
  CONTEXT context;
  std::memset(&context, 0, sizeof context);
  context.ContextFlags = CONTEXT_CONTROL;
  bool inside = false;
  if (GetThreadContext(thread, &context) && context.Rip >= low + 7 && context.Rip < high) {
    const uint8_t* pc = reinterpret_cast<const uint8_t*>(context.Rip);
    // The system call stubs enter the system either by the syscall
    // instruction or by a call through the pointer that the system keeps in
    // its shared data page (0x7FFE0000).
    uint32_t target = 0;
    std::memcpy(&target, pc - 4, 4);
    const bool syscallInstruction = pc[-2] == 0x0f && pc[-1] == 0x05;
    const bool sharedPageCall = pc[-7] == 0xff && pc[-6] == 0x14 && pc[-5] == 0x25 && (target >> 16) == 0x7ffe;
    inside = !syscallInstruction && !sharedPageCall;
  }
  ResumeThread(thread);
  return inside;
}

// Whether any thread of the process but the calling one runs in [low, high)
// outside a system call.
bool anyThreadInsideSystemCode(uint64_t low, uint64_t high) {
  return anyOtherThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION, false,
                        [low, high](HANDLE h, DWORD) { return insideSystemCode(h, low, high); });
}
}  // namespace

void waitOtherThreadsOutOfSystemCode() {
  uint64_t low = 0, high = 0;
  if (!systemLibraryRange(&low, &high)) return;
  // A thread found there is on its way out (to a replaced call, where it
  // parks, or into a system call); a thread the system does not run for a
  // while is waited for as long as the loader lock would be.
  const ULONGLONG start = GetTickCount64();
  while (anyThreadInsideSystemCode(low, high) && GetTickCount64() - start < 2000) Sleep(1);
}

bool isProcessExiting() { return CHNProbeGuard::processExiting; }

namespace {
void parkAtExit();
}

bool isProbeNested(uint64_t level) {
  if (CHNProbeGuard::processExiting) {
    parkAtExit();
    return true;
  }
  // Without a slot no marker can be kept: record nothing rather than
  // recording the tool's own work.
  if (CHNProbeGuard::slot == TLS_OUT_OF_INDEXES) return true;
  return readMarker() >= level;
}

void enterProbeGuard(uint64_t level) { writeMarker(level); }

void enterProbeGuardKeepError(uint64_t level, uint32_t error) {
  writeMarker(level);
  setLastError(error);
}

void leaveProbeGuard() {
  settleNested();
  writeMarker(0);
}

void leaveProbeGuardKeepError(uint32_t error) {
  settleNested();
  writeMarker(0);
  setLastError(error);
}

uint64_t currentProbeMarker() {
  if (CHNProbeGuard::slot == TLS_OUT_OF_INDEXES) return 0;
  return readMarker();
}

void restoreProbeMarker(uint64_t marker) {
  if (marker == 0) settleNested();
  writeMarker(marker);
}

void setExcludedCallerRange(uint64_t low, uint64_t high) {
  CHNProbeGuard::excludedCallerHigh = high;
  CHNProbeGuard::excludedCallerLow = low;
}

bool isExcludedCaller(uint64_t returnAddress) {
  uint64_t low = CHNProbeGuard::excludedCallerLow;
  return low != 0 && low < returnAddress && returnAddress < CHNProbeGuard::excludedCallerHigh;
}

void correctCallContext(REG_CONTEXT* context, uint64_t returnAddress) {
  if (context == nullptr) return;
  ZOV_WriteContextRegister(context, REG_INST_PTR, returnAddress);
  ADDRINT sp = ZOV_ReadContextRegister(context, REG_STACK_PTR);
  ZOV_WriteContextRegister(context, REG_STACK_PTR, sp + 8);
}

std::map<uint64_t, bool>& replacedRoutineAddresses() {
  static std::map<uint64_t, bool>* set = new std::map<uint64_t, bool>();
  return *set;
}

// ========================================================== registration

bool replaceRoutineWithList(RTN rtn, void* replacement, const uint64_t* kinds, size_t count) {
  std::vector<uint64_t> seq(kinds, kinds + count);
  seq.push_back(IARG_LIST_END);
  return LEVEL_ZOVCLIENT::RTN_ReplaceProbedWithArgList(rtn, reinterpret_cast<AFUNPTR>(replacement), FALSE,
                                                       seq.data()) != 0;
}

bool replaceRoutine(RTN rtn, void* replacement, void* proto, uint32_t argCount, bool contextAndReturn,
                    const char* file, uint32_t line, bool nullContext) {
  std::vector<uint64_t> seq;
  seq.push_back(IARG_PROTO);
  seq.push_back(reinterpret_cast<uint64_t>(proto));
  seq.push_back(IARG_ORIGINAL_FUNCTION);
  for (uint32_t i = 0; i < argCount; ++i) {
    seq.push_back(IARG_ARG_VALUE);
    seq.push_back(i);
  }
  if (contextAndReturn) {
    if (nullContext) {
      seq.push_back(ZOV_CONTRACT::ARG_KIND_CONSTANT);
      seq.push_back(0);
    } else {
      seq.push_back(IARG_CALL_CONTEXT);
    }
    seq.push_back(IARG_RETURN_ADDRESS);
  }
  seq.push_back(IARG_SOURCE_FILE);
  seq.push_back(reinterpret_cast<uint64_t>(file));
  seq.push_back(IARG_SOURCE_LINE);
  seq.push_back(line);
  seq.push_back(IARG_LIST_END);
  return LEVEL_ZOVCLIENT::RTN_ReplaceProbedWithArgList(rtn, reinterpret_cast<AFUNPTR>(replacement), FALSE,
                                                       seq.data()) != 0;
}

RTN followJumpStub(RTN rtn) {
  for (int hop = 0; hop < 4 && RTN_Valid(rtn); ++hop) {
    const unsigned char* code = reinterpret_cast<const unsigned char*>(RTN_Address(rtn));
    unsigned char head[6];
    SIZE_T got = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), code, head, sizeof head, &got) || got != sizeof head) break;
    if (head[0] != 0xFF || head[1] != 0x25) break;  // jmp qword ptr [rip+disp32]
    int32_t disp;
    std::memcpy(&disp, head + 2, 4);
    uint64_t slot = reinterpret_cast<uint64_t>(code) + 6 + static_cast<int64_t>(disp);
    uint64_t target = 0;
    if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(slot), &target, sizeof target, &got) ||
        got != sizeof target || target == 0) {
      break;
    }
    RTN next = RTN_FindByAddress(target);
    if (!RTN_Valid(next) || RTN_Address(next) != target) break;
    rtn = next;
  }
  return rtn;
}

bool claimRoutineAddress(RTN rtn) {
  uint64_t address = RTN_Address(rtn);
  std::map<uint64_t, bool>& set = replacedRoutineAddresses();
  if (set.count(address) != 0) return false;
  ZOV_LockClient();
  set[address] = true;
  ZOV_UnlockClient();
  return true;
}

// ====================================================== replacement helpers

namespace {

const char kFile[] = "probes_prof";

inline uint64_t frameLevel(const volatile void* local) { return reinterpret_cast<uint64_t>(local); }

inline uint64_t contextLevel(REG_CONTEXT* context, uint64_t offset, const volatile void* local) {
  if (context == nullptr) return frameLevel(local);
  return ZOV_ReadContextRegister(context, REG_STACK_PTR) + offset;
}

inline CHNAllocationHandler* handler() { return CHNAllocationHandler::instance(); }

inline bool checkDoubleFree() { return hnx_knobs::KnobCheckDoubleDeallocation.Value(); }

// Whether the allocation family's replacements need the call context: only
// to walk the stack. Without stacks a record keeps its call site alone, the
// return address, and the probes are registered with a null context.
bool allocationContextNeeded() {
  CHNAllocationHandler* h = handler();
  return h == nullptr || h->stacksEnabled;
}

// Takes the guard; leaves it when the scope ends, also when an exception or
// an SEH unwind passes through the replacement, so that the thread's later
// calls are recorded again.
class GuardScope {
 public:
  explicit GuardScope(uint64_t level) { enterProbeGuard(level); }
  ~GuardScope() {
    if (active_) leaveProbeGuard();
  }
  void leave() {
    active_ = false;
    leaveProbeGuard();
  }
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;

 private:
  bool active_ = true;
};

// Whether the calling thread holds the system loader's lock or the process
// block's lock. Such a thread must not wait for the client lock: a holder of
// the client lock may itself be waiting for one of those (a library loaded
// or released by the tool, a query of the system), while the loader calls
// the program's thread and library notifications, which allocate and free.
// Its records are kept aside and applied by the next holder of the client
// lock (see CHNAllocationHandler::deferAllocation).
inline bool holdsLoaderLock() {
  const uint8_t* peb = reinterpret_cast<const uint8_t*>(TebRead64(LEVEL_BASE::TEB_PEB));
  if (peb == nullptr) return false;
  const uint64_t self = TebRead64(LEVEL_BASE::TEB_THREAD_ID);  // the thread block's own thread id
  for (uint32_t offset : {0x110u, 0x38u}) {    // LoaderLock, FastPebLock
    const RTL_CRITICAL_SECTION* cs = *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + offset);
    if (cs != nullptr && reinterpret_cast<uint64_t>(cs->OwningThread) == self) return true;
  }
  return false;
}

// An allocation kept aside on such a thread, with the stack the thread walks
// itself from the call's context (by unwind data alone, without the client
// lock): a block allocated inside the system's code on behalf of a library's
// initialisation still shows the program's frames.
void deferAllocationWithStack(uint64_t size, void* block, uint64_t returnAddress, uint32_t tid,
                              REG_CONTEXT* context) {
  uint64_t pcs[64];
  size_t n = 0;
  CHNAllocationHandler* h = handler();
  if (context != nullptr && h != nullptr && h->stacksEnabled) {
    int32_t depth = CHNCmdLineParser::instance()->getStackDepth();
    n = walkStackUncached(context, returnAddress, pcs, depth < 1 ? 1 : depth > 64 ? 64 : size_t(depth));
  }
  CHNAllocationHandler::deferAllocationWalked(size, reinterpret_cast<uint64_t>(block), returnAddress, tid, pcs,
                                              static_cast<uint32_t>(n));
}

void parkAtExit() {
  if (g_parkAtExit == 0 || currentThreadId() == g_endingThread) return;
  // Not inside the tool's own work (which may hold locks of its own), and
  // not holding the loader lock, which the ending thread still needs.
  if (CHNProbeGuard::slot != TLS_OUT_OF_INDEXES && readMarker() != 0) return;
  if (holdsLoaderLock()) return;
  DWORD error = lastError();
  InterlockedIncrement(&g_parkedThreads);
  ZOV_LockClient();
  ZOV_UnlockClient();
  InterlockedDecrement(&g_parkedThreads);
  setLastError(error);
}

// An address handed out by an allocation that is seen but not recorded
// leaves the released blocks (see forgetReleasedLater): a later release of
// it is the program's own, not a repeated one. (Also on a thread that holds
// the client lock: what the runtime allocates there may reach the program.)
inline void forgetUnrecorded(const void* block, uint64_t returnAddress) {
  if (block == nullptr || !CHNAllocationHandler::keepsReleased()) return;
  // The symbol engine's blocks go back to it alone, also those of the calls
  // nested in its own (the guard of an excluded caller's call carries bit
  // 0); after the start of the process's end nothing is checked any more.
  if (CHNProbeGuard::processExiting || isExcludedCaller(returnAddress) || (currentProbeMarker() & 1) != 0) return;
  if (keepNested(reinterpret_cast<uint64_t>(block))) return;
  CHNAllocationHandler::forgetReleasedLater(reinterpret_cast<uint64_t>(block));
}

void recordAllocation(uint64_t count, uint64_t elementSize, void* block, uint64_t returnAddress, uint32_t tid,
                      REG_CONTEXT* context) {
  CHNAllocationHandler* h = handler();
  // What the nested calls handed out goes with this record.
  uint64_t nested = takeNested();
  if (h == nullptr) return;
  if (holdsLoaderLock()) {
    if (nested != 0) CHNAllocationHandler::forgetReleasedLater(nested);
    if (count != 0)
      deferAllocationWithStack(count * elementSize, block, returnAddress, tid, context);
    else
      forgetUnrecorded(block, returnAddress);
    return;
  }
  // What can be done without the client lock is done before it: the walk
  // of the stack, the block's slots brought near.
  bool prepared = count != 0 && block != nullptr && h->prepareCapture(returnAddress, context);
  h->prefetchBlock(reinterpret_cast<uint64_t>(block));
  h->prefetchReleased(reinterpret_cast<uint64_t>(block));
  ZOV_LockClient();
  h->addAllocation(count, elementSize, reinterpret_cast<uint64_t>(block), returnAddress, tid, context);
  if (nested != 0) h->forgetReleased(nested);
  ZOV_UnlockClient();
  if (prepared) h->endCapture();
}

// The release of a block in the bookkeeping; false: the block was released
// before and the original must not be called.
bool recordRelease(void* block, uint64_t returnAddress, uint32_t tid, REG_CONTEXT* context) {
  CHNAllocationHandler* h = handler();
  if (h == nullptr) return true;
  if (holdsLoaderLock()) {
    CHNAllocationHandler::deferRelease(reinterpret_cast<uint64_t>(block), checkDoubleFree(), returnAddress);
    return true;
  }
  bool call = true;
  h->prefetchBlock(reinterpret_cast<uint64_t>(block));
  h->prefetchReleased(reinterpret_cast<uint64_t>(block));
  ZOV_LockClient();
  if (checkDoubleFree()) {
    call = h->removeAllocationChecked(reinterpret_cast<uint64_t>(block), returnAddress, tid, context);
  } else {
    h->removeAllocation(reinterpret_cast<uint64_t>(block));
  }
  ZOV_UnlockClient();
  return call;
}

// The old block of a reallocation, taken out of the bookkeeping before the
// original runs: the original may free it, and another thread may be handed
// the same address before this one records anything.
struct ReallocationTake {
  bool deferred = false;  // the thread holds the loader lock: records kept aside
  bool taken = false;
  uint64_t generation = 0;
  AllocationRecord record{};
};

void takeReallocatedBlock(void* oldBlock, uint64_t returnAddress, uint32_t tid, REG_CONTEXT* context,
                          ReallocationTake& take) {
  CHNAllocationHandler* h = handler();
  if (h == nullptr) return;
  if (holdsLoaderLock()) {
    // Kept aside, but before the original runs, as below: once the original
    // freed the old block, another thread may be handed its address and
    // record it, and a release applied after that would take its record.
    take.deferred = true;
    if (oldBlock != nullptr) {
      take.taken = true;
      CHNAllocationHandler::deferTake(reinterpret_cast<uint64_t>(oldBlock), checkDoubleFree(), returnAddress);
    }
    return;
  }
  if (oldBlock == nullptr) return;
  h->prefetchBlock(reinterpret_cast<uint64_t>(oldBlock));
  ZOV_LockClient();
  // With the check on, the old block is remembered as released now, before
  // the original can free it and anyone be handed its address.
  take.taken = h->takeAllocation(reinterpret_cast<uint64_t>(oldBlock), &take.record, checkDoubleFree(),
                                 returnAddress);
  take.generation = h->compactions;
  // Not live: with the check on, a block released before is reported here
  // (the original is called all the same, as before).
  if (!take.taken && checkDoubleFree())
    h->removeAllocationChecked(reinterpret_cast<uint64_t>(oldBlock), returnAddress, tid, context);
  ZOV_UnlockClient();
}

// A reallocation after the original returned. The old block goes when the
// call moved or freed it; a failed call leaves it live, as it still is.
void recordReallocation(void* oldBlock, void* result, uint64_t newSize, bool nullMeansFreed,
                        uint64_t returnAddress, uint32_t tid, REG_CONTEXT* context, ReallocationTake& take) {
  CHNAllocationHandler* h = handler();
  uint64_t nested = takeNested();
  if (h == nullptr) return;
  bool released = result != nullptr || (nullMeansFreed && newSize == 0);
  if (take.deferred) {
    if (nested != 0) CHNAllocationHandler::forgetReleasedLater(nested);
    if (take.taken)
      CHNAllocationHandler::deferSettle(reinterpret_cast<uint64_t>(oldBlock), released);
    if (result != nullptr && newSize != 0)
      deferAllocationWithStack(newSize, result, returnAddress, tid, context);
    else if (result != nullptr)
      forgetUnrecorded(result, returnAddress);
    return;
  }
  ZOV_LockClient();
  if (take.taken) {
    if (released) {
      h->releaseTaken(reinterpret_cast<uint64_t>(oldBlock), take.record, false, returnAddress);
    } else {
      h->restoreTaken(reinterpret_cast<uint64_t>(oldBlock), take.record, take.generation);
    }
  }
  if (result != nullptr) {
    h->addAllocation(newSize, 1, reinterpret_cast<uint64_t>(result), returnAddress, tid, context);
  }
  if (nested != 0) h->forgetReleased(nested);
  ZOV_UnlockClient();
}

// ---------------------------------------------------------- the generic bodies
// The call context handed to the bookkeeping is the one saved at the
// routine's entry; the unwinder takes the caller's view from it (the return
// address and the stack just above it) only when it walks the stack, so
// that a call recorded without a stack pays nothing for it.

// The original called without a record of its block, the thread's last
// error left as the original set it.
template <typename Call>
void* unrecordedCall(Call call, uint64_t returnAddress) {
  void* r = call();
  if (r != nullptr && CHNAllocationHandler::keepsReleased()) {
    DWORD error = lastError();
    forgetUnrecorded(r, returnAddress);
    setLastError(error);
  }
  return r;
}

// A call made under the guard on behalf of a caller whose calls are not
// recorded: the original sees the caller's last error, the caller the
// original's.
// The guard's marker then carries bit 0 (levels are stack addresses, 4-byte
// aligned), so that the calls nested in it know their blocks go back to that
// caller alone (see forgetUnrecorded).
template <typename Call>
auto guardedCall(uint64_t level, DWORD error, Call call) -> decltype(call()) {
  GuardScope guard(level | 1);
  setLastError(error);
  auto r = call();
  error = lastError();
  guard.leave();
  setLastError(error);
  return r;
}

// The allocation body: Call() calls the original and returns the block.
template <typename Call>
void* allocationBody(uint64_t level, uint64_t count, uint64_t elementSize, REG_CONTEXT* context,
                     uint64_t returnAddress, Call call) {
  // Nested (or exiting): straight through. Nothing has touched the thread's
  // last-error value yet, so the original sees the caller's.
  if (isProbeNested(level)) return unrecordedCall(call, returnAddress);
  DWORD error = lastError();
  if (isExcludedCaller(returnAddress)) {
    if (!isProbeNested(level)) return guardedCall(level, error, call);
    setLastError(error);
    return unrecordedCall(call, returnAddress);
  }
  uint32_t tid = currentThreadId();
  if (isProbeNested(level)) {
    setLastError(error);
    return unrecordedCall(call, returnAddress);
  }
  GuardScope guard(level);
  armNested();
  setLastError(error);
  void* r = call();
  error = lastError();
  recordAllocation(count, elementSize, r, returnAddress, tid, context);
  guard.leave();
  setLastError(error);
  return r;
}

// The release body: Call() calls the original. Returns whether it was called.
template <typename Call>
bool releaseBody(uint64_t level, void* block, REG_CONTEXT* context, uint64_t returnAddress, Call call) {
  if (isProbeNested(level)) {
    call();
    return true;
  }
  DWORD error = lastError();
  if (isExcludedCaller(returnAddress)) {
    if (!isProbeNested(level)) return guardedCall(level, error, [&]() {
        call();
        return true;
      });
    setLastError(error);
    call();
    return true;
  }
  if (isProbeNested(level)) {
    setLastError(error);
    call();
    return true;
  }
  GuardScope guard(level);
  uint32_t tid = currentThreadId();
  bool doCall = recordRelease(block, returnAddress, tid, context);
  if (doCall) {
    setLastError(error);
    call();
    error = lastError();
  }
  guard.leave();
  setLastError(error);
  return doCall;
}

// The reallocation body: testLevel decides nesting, markLevel is stored.
template <typename Call>
void* reallocationBody(uint64_t testLevel, uint64_t markLevel, void* block, uint64_t newSize, bool nullMeansFreed,
                       REG_CONTEXT* context, uint64_t returnAddress, Call call) {
  if (isProbeNested(testLevel) && isProbeNested(markLevel)) return unrecordedCall(call, returnAddress);
  DWORD error = lastError();
  if (isExcludedCaller(returnAddress)) {
    if (!isProbeNested(markLevel)) return guardedCall(markLevel, error, call);
    setLastError(error);
    return unrecordedCall(call, returnAddress);
  }
  uint32_t tid = currentThreadId();
  if (isProbeNested(testLevel)) {
    setLastError(error);
    return unrecordedCall(call, returnAddress);
  }
  GuardScope guard(markLevel);
  ReallocationTake take;
  takeReallocatedBlock(block, returnAddress, tid, context, take);
  armNested();
  setLastError(error);
  void* r = call();
  error = lastError();
  recordReallocation(block, r, newSize, nullMeansFreed, returnAddress, tid, context, take);
  guard.leave();
  setLastError(error);
  return r;
}

// ------------------------------------------------------------ replacements
// Sizes and counts are taken and passed on with all 64 bits.

typedef void* (*MallocFn)(size_t);
typedef void* (*OperatorNewFn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t);
typedef void* (*StdOperatorNewFn)(uint64_t);
typedef void* (*DbgMallocFn)(size_t, int, const char*, int);
typedef void* (*HeapAllocFn)(void*, ULONG, SIZE_T);
typedef void* (*CallocFn)(size_t, size_t);
typedef void* (*ReallocFn)(void*, size_t);
typedef void (*FreeFn)(void*);
typedef void* (*OperatorDeleteFn)(void*, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t);
typedef void* (*StdOperatorDeleteFn)(void*);
typedef void (*DbgFreeFn)(void*, int);
typedef BOOLEAN (*HeapFreeFn)(void*, ULONG, void*);
typedef void* (*HeapReAllocFn)(void*, ULONG, void*, SIZE_T);
typedef void* (*GlobalAllocFn)(UINT, SIZE_T);
typedef void* (*GlobalFreeFn)(void*);
typedef void* (*GlobalReAllocFn)(void*, SIZE_T, UINT);
typedef BOOLEAN (*HeapDestroyFn)(void*);

void* mallocReplacement(MallocFn original, size_t size, REG_CONTEXT* context, ADDRINT returnAddress) {
  if (CHNProbeGuard::processExiting) {
    parkAtExit();
    return original(size);
  }
  volatile int frame = 0;
  uint64_t level = contextLevel(context, 4, &frame);
  return allocationBody(level, size, 1, context, returnAddress, [&] { return original(size); });
}

void* operatorNewBody(OperatorNewFn cdeclEntry, StdOperatorNewFn stdEntry, int standard, uint64_t size,
                      uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7,
                      uint64_t a8, uint64_t a9, REG_CONTEXT* context, ADDRINT returnAddress) {
  if (standard == 2 ? cdeclEntry == nullptr : stdEntry == nullptr) return nullptr;
  auto call = [&]() -> void* {
    return standard == 2 ? cdeclEntry(size, a1, a2, a3, a4, a5, a6, a7, a8, a9) : stdEntry(size);
  };
  if (CHNProbeGuard::processExiting) {
    parkAtExit();
    return call();
  }
  volatile int frame = 0;
  uint64_t level = frameLevel(&frame);
  DWORD error = lastError();
  // A placement new hands back its second argument: no new block.
  auto unrecorded = [&]() -> void* {
    void* r = call();
    if (reinterpret_cast<uint64_t>(r) != a1) {
      DWORD after = lastError();
      forgetUnrecorded(r, returnAddress);
      setLastError(after);
    }
    return r;
  };
  if (isExcludedCaller(returnAddress) || isProbeNested(level)) {
    if (isExcludedCaller(returnAddress) && !isProbeNested(level)) return guardedCall(level, error, unrecorded);
    setLastError(error);
    return unrecorded();
  }
  uint32_t tid = currentThreadId();
  GuardScope guard(level);
  armNested();
  setLastError(error);
  void* r = call();
  error = lastError();
  // A placement new hands back its second argument: no new block.
  if (reinterpret_cast<uint64_t>(r) != a1) recordAllocation(size, 1, r, returnAddress, tid, context);
  guard.leave();
  setLastError(error);
  return r;
}

void* operatorNewReplacement(OperatorNewFn original, uint64_t size, uint64_t a1, uint64_t a2, uint64_t a3,
                             uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8, uint64_t a9,
                             REG_CONTEXT* context, ADDRINT returnAddress) {
  return operatorNewBody(original, nullptr, 2, size, a1, a2, a3, a4, a5, a6, a7, a8, a9, context, returnAddress);
}

void* stdOperatorNewReplacement(StdOperatorNewFn original, uint64_t size, REG_CONTEXT* context,
                                ADDRINT returnAddress) {
  return operatorNewBody(nullptr, original, 4, size, 0, 0, 0, 0, 0, 0, 0, 0, 0, context, returnAddress);
}

void* mallocDbgReplacement(DbgMallocFn original, size_t size, int blockType, const char* file, int line,
                           REG_CONTEXT* context, ADDRINT returnAddress) {
  volatile int frame = 0;
  return allocationBody(frameLevel(&frame), size, 1, context, returnAddress,
                        [&] { return original(size, blockType, file, line); });
}

void* heapAllocReplacement(HeapAllocFn original, void* heap, ULONG flags, SIZE_T size, REG_CONTEXT* context,
                           ADDRINT returnAddress) {
  volatile int frame = 0;
  return allocationBody(frameLevel(&frame), size, 1, context, returnAddress,
                        [&] { return original(heap, flags, size); });
}

void* callocReplacement(CallocFn original, size_t count, size_t elementSize, REG_CONTEXT* context,
                        ADDRINT returnAddress) {
  volatile int frame = 0;
  // The handler is given the element size as its count and the count as its
  // element size.
  return allocationBody(frameLevel(&frame), elementSize, count, context, returnAddress,
                        [&] { return original(count, elementSize); });
}

void* globalAllocReplacement(GlobalAllocFn original, UINT flags, SIZE_T size, REG_CONTEXT* context,
                             ADDRINT returnAddress) {
  volatile int frame = 0;
  return allocationBody(frameLevel(&frame), size, 1, context, returnAddress,
                        [&] { return original(flags, size); });
}

void* reallocReplacement(ReallocFn original, void* block, size_t size, REG_CONTEXT* context,
                         ADDRINT returnAddress) {
  if (CHNProbeGuard::processExiting) {
    parkAtExit();
    return original(block, size);
  }
  volatile int frame = 0;
  uint64_t test = contextLevel(context, 0, &frame);
  // The C runtime's realloc to size 0 frees the block and returns null.
  return reallocationBody(test, frameLevel(&frame), block, size, true, context, returnAddress,
                          [&] { return original(block, size); });
}

void* heapReAllocReplacement(HeapReAllocFn original, void* heap, ULONG flags, void* block, SIZE_T size,
                             REG_CONTEXT* context, ADDRINT returnAddress) {
  volatile int frame = 0;
  uint64_t level = frameLevel(&frame);
  return reallocationBody(level, level, block, size, false, context, returnAddress,
                          [&] { return original(heap, flags, block, size); });
}

void* globalReAllocReplacement(GlobalReAllocFn original, void* block, SIZE_T size, UINT flags,
                               REG_CONTEXT* context, ADDRINT returnAddress) {
  volatile int frame = 0;
  uint64_t level = frameLevel(&frame);
  return reallocationBody(level, level, block, size, false, context, returnAddress,
                          [&] { return original(block, size, flags); });
}

void freeReplacement(FreeFn original, void* block, REG_CONTEXT* context, ADDRINT returnAddress) {
  volatile int frame = 0;
  releaseBody(frameLevel(&frame), block, context, returnAddress, [&] { original(block); });
}

void* operatorDeleteBody(OperatorDeleteFn cdeclEntry, StdOperatorDeleteFn stdEntry, int standard, void* block,
                         uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                         uint64_t a7, uint64_t a8, uint64_t a9, REG_CONTEXT* context, ADDRINT returnAddress) {
  if (standard == 2 ? cdeclEntry == nullptr : stdEntry == nullptr) return nullptr;
  void* r = nullptr;
  volatile int frame = 0;
  releaseBody(frameLevel(&frame), block, context, returnAddress, [&] {
    r = standard == 2 ? cdeclEntry(block, a1, a2, a3, a4, a5, a6, a7, a8, a9) : stdEntry(block);
  });
  return r;
}

void* operatorDeleteReplacement(OperatorDeleteFn original, void* block, uint64_t a1, uint64_t a2, uint64_t a3,
                                uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8, uint64_t a9,
                                REG_CONTEXT* context, ADDRINT returnAddress) {
  return operatorDeleteBody(original, nullptr, 2, block, a1, a2, a3, a4, a5, a6, a7, a8, a9, context,
                            returnAddress);
}

void* stdOperatorDeleteReplacement(StdOperatorDeleteFn original, void* block, REG_CONTEXT* context,
                                   ADDRINT returnAddress) {
  return operatorDeleteBody(nullptr, original, 4, block, 0, 0, 0, 0, 0, 0, 0, 0, 0, context, returnAddress);
}

void freeDbgReplacement(DbgFreeFn original, void* block, int blockType, REG_CONTEXT* context,
                        ADDRINT returnAddress) {
  volatile int frame = 0;
  releaseBody(frameLevel(&frame), block, context, returnAddress, [&] { original(block, blockType); });
}

uint32_t heapFreeReplacement(HeapFreeFn original, void* heap, ULONG flags, void* block, REG_CONTEXT* context,
                             ADDRINT returnAddress) {
  volatile int frame = 0;
  uint32_t r = 1;
  releaseBody(frameLevel(&frame), block, context, returnAddress,
              [&] { r = static_cast<uint8_t>(original(heap, flags, block)); });
  return r;
}

void* globalFreeReplacement(GlobalFreeFn original, void* block, REG_CONTEXT* context, ADDRINT returnAddress) {
  volatile int frame = 0;
  void* r = nullptr;
  releaseBody(frameLevel(&frame), block, context, returnAddress, [&] { r = original(block); });
  return r;
}

// The busy blocks of a heap about to be destroyed leave the bookkeeping with
// it. The heap is walked under its own lock before the original runs.
void forgetHeapBlocks(HANDLE heap) {
  CHNAllocationHandler* h = handler();
  if (h == nullptr || heap == nullptr) return;
  std::vector<uint64_t> blocks;
  if (HeapLock(heap)) {
    PROCESS_HEAP_ENTRY entry;
    std::memset(&entry, 0, sizeof entry);
    while (HeapWalk(heap, &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 && entry.lpData != nullptr) {
        blocks.push_back(reinterpret_cast<uint64_t>(entry.lpData));
      }
    }
    HeapUnlock(heap);
  }
  if (blocks.empty()) return;
  if (holdsLoaderLock()) {
    for (uint64_t b : blocks) CHNAllocationHandler::deferRelease(b, false);
    return;
  }
  ZOV_LockClient();
  for (uint64_t b : blocks) h->removeAllocation(b);
  ZOV_UnlockClient();
}

uint32_t heapDestroyReplacement(HeapDestroyFn original, void* heap, REG_CONTEXT* context, ADDRINT returnAddress) {
  volatile int frame = 0;
  uint64_t level = frameLevel(&frame);
  DWORD error = lastError();
  if (CHNProbeGuard::processExiting || isExcludedCaller(returnAddress) || isProbeNested(level)) {
    setLastError(error);
    return static_cast<uint8_t>(original(heap));
  }
  (void)context;
  uint32_t r;
  {
    GuardScope guard(level);
    forgetHeapBlocks(heap);
    setLastError(error);
    r = static_cast<uint8_t>(original(heap));
    error = lastError();
    guard.leave();
  }
  setLastError(error);
  return r;
}

// --------------------------------------------------------- registrations

PROTO_PARAM P(uint32_t type, uint64_t size) { return PROTO_PARAM{type, size}; }
const PROTO_PARAM kEnd{ZOV_CONTRACT::PROTO_PARAM_END, 0};
const PROTO_PARAM kPtr{1, 8};
const PROTO_PARAM kSize{13, 8};

// A prototype created at the first registration attempt and kept.
struct ProtoCache {
  PROTO proto = nullptr;
  bool created = false;
};

template <typename Make>
PROTO cachedProto(ProtoCache& cache, Make make) {
  if (!cache.created) {
    cache.proto = make();
    cache.created = true;
  }
  return cache.proto;
}

// The registration by routine of the allocation family.
void registerAllocationRoutine(RTN rtn, ProtoCache& cache, PROTO (*make)(), void* replacement, uint32_t argCount,
                               uint32_t line) {
  PROTO proto = cachedProto(cache, make);
  if (!RTN_Valid(rtn)) return;
  if (!RTN_IsSafeForProbedReplacement(rtn)) return;
  if (!claimRoutineAddress(rtn)) return;
  replaceRoutine(rtn, replacement, proto, argCount, true, kFile, line, !allocationContextNeeded());
}

// The calling standard of an operator routine from its first return: 4 when
// that return pops arguments, 2 otherwise; *found tells whether one was seen.
int operatorCallingStandard(RTN rtn, bool* found) {
  *found = false;
  int standard = 2;
  RTN_Open(rtn);
  for (INS ins = RTN_InsHead(rtn); INS_Valid(ins); ins = INS_Next(ins)) {
    if (LEVEL_CORE::INS_IsRet(ins)) {
      *found = true;
      if (INS_Size(ins) > 1) standard = 4;
      break;
    }
  }
  RTN_Close(rtn);
  return standard;
}

void registerOperator(IMG img, RTN rtn, bool isNew) {
  static ProtoCache cdeclNew, stdNew, cdeclDelete, stdDelete;
  if (!RTN_Valid(rtn) || !RTN_IsSafeForProbedReplacement(rtn)) return;
  if (replacedRoutineAddresses().count(RTN_Address(rtn)) != 0) return;
  ZOV_LockClient();
  bool found = false;
  int standard = operatorCallingStandard(rtn, &found);
  if (standard == 2) {
    if (found || !isNew) {
      PROTO proto = isNew ? cachedProto(cdeclNew,
                                        [] {
                                          return PROTO_Create(kPtr, 2, "protoCdeclOperatorNew", kSize, kSize, kSize,
                                                              kSize, kSize, kSize, kSize, kSize, kSize, kSize, kEnd);
                                        })
                          : cachedProto(cdeclDelete, [] {
                              return PROTO_Create(kPtr, 2, "protoCdeclOperatorDelete", kPtr, kSize, kSize, kSize,
                                                  kSize, kSize, kSize, kSize, kSize, kSize, kEnd);
                            });
      claimRoutineAddress(rtn);
      replaceRoutine(rtn,
                     isNew ? reinterpret_cast<void*>(&operatorNewReplacement)
                           : reinterpret_cast<void*>(&operatorDeleteReplacement),
                     proto, 10, true, kFile, __LINE__, !allocationContextNeeded());
    }
  } else {
    uint32_t count = 0;
    if (queryParameterCount(img, RTN_Address(rtn), &count) && count == 1) {
      PROTO proto = isNew ? cachedProto(stdNew, [] { return PROTO_Create(kPtr, 4, "protoStdOperatorNew", kSize, kEnd); })
                          : cachedProto(stdDelete,
                                        [] { return PROTO_Create(kPtr, 4, "protoStdOperatorDelete", kPtr, kEnd); });
      claimRoutineAddress(rtn);
      replaceRoutine(rtn,
                     isNew ? reinterpret_cast<void*>(&stdOperatorNewReplacement)
                           : reinterpret_cast<void*>(&stdOperatorDeleteReplacement),
                     proto, 1, true, kFile, __LINE__, !allocationContextNeeded());
    }
  }
  ZOV_UnlockClient();
}

}  // namespace

bool loaderLockHeld() { return holdsLoaderLock(); }

void replaceStdAlloc(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(kPtr, 2, "protoStdAlloc", kSize, kEnd); },
      reinterpret_cast<void*>(&mallocReplacement), 1, __LINE__);
}

void replaceOperatorNew(IMG img, RTN rtn) { registerOperator(img, rtn, true); }

void replaceDbgMalloc(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(kPtr, 2, "protoDbgMalloc", kSize, P(8, 4), kPtr, P(8, 4), kEnd); },
      reinterpret_cast<void*>(&mallocDbgReplacement), 4, __LINE__);
}

void replaceHeapAlloc(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(kPtr, 4, "protoHeapAlloc", kPtr, P(11, 4), kSize, kEnd); },
      reinterpret_cast<void*>(&heapAllocReplacement), 3, __LINE__);
}

void replaceCalloc(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(kPtr, 2, "calloc", kSize, kSize, kEnd); },
      reinterpret_cast<void*>(&callocReplacement), 2, __LINE__);
}

void replaceRealloc(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(kPtr, 2, "realloc", kPtr, kSize, kEnd); },
      reinterpret_cast<void*>(&reallocReplacement), 2, __LINE__);
}

void replaceStdDealloc(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(P(16, 0), 2, "protoStdDealloc", kPtr, kEnd); },
      reinterpret_cast<void*>(&freeReplacement), 1, __LINE__);
}

void replaceOperatorDelete(IMG img, RTN rtn) { registerOperator(img, rtn, false); }

void replaceDbgFree(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(P(16, 0), 2, "protos_DbgFree", kPtr, P(8, 4), kEnd); },
      reinterpret_cast<void*>(&freeDbgReplacement), 2, __LINE__);
}

void replaceHeapFree(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(P(8, 4), 4, "protoHeapFree", kPtr, P(11, 4), kPtr, kEnd); },
      reinterpret_cast<void*>(&heapFreeReplacement), 3, __LINE__);
}

void replaceHeapReAlloc(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache,
      [] { return PROTO_Create(kPtr, 4, "protoHeapReAlloc", kPtr, P(11, 4), kPtr, kSize, kEnd); },
      reinterpret_cast<void*>(&heapReAllocReplacement), 4, __LINE__);
}

void replaceGlobalAlloc(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(kPtr, 4, "protoGlobalAlloc", P(9, 4), kSize, kEnd); },
      reinterpret_cast<void*>(&globalAllocReplacement), 2, __LINE__);
}

void replaceGlobalFree(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(kPtr, 4, "protoGlobalFree", kPtr, kEnd); },
      reinterpret_cast<void*>(&globalFreeReplacement), 1, __LINE__);
}

void replaceGlobalReAlloc(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(kPtr, 4, "protoGlobalReAlloc", kPtr, kSize, P(9, 4), kEnd); },
      reinterpret_cast<void*>(&globalReAllocReplacement), 3, __LINE__);
}

void replaceHeapDestroy(IMG, RTN rtn) {
  static ProtoCache cache;
  registerAllocationRoutine(
      rtn, cache, [] { return PROTO_Create(P(2, 1), 4, "protoHeapDestroy", kPtr, kEnd); },
      reinterpret_cast<void*>(&heapDestroyReplacement), 1, __LINE__);
}

bool queryParameterCount(IMG img, uint64_t routineAddress, uint32_t* count) {
  CHNDbgHelp* dbg = CHNDbgHelp::instance();
  if (dbg == nullptr || !dbg->isLoaded() || dbg->pSymFromAddr == nullptr || dbg->pSymGetTypeInfo == nullptr) {
    return false;
  }
  HANDLE process = GetCurrentProcess();
  alignas(8) unsigned char buffer[2096];
  std::memset(buffer, 0, sizeof buffer);
  SYMBOL_INFO* info = reinterpret_cast<SYMBOL_INFO*>(buffer);
  info->SizeOfStruct = 88;
  info->MaxNameLen = 2000;
  DWORD64 displacement = 0;
  if (!dbg->pSymFromAddr(process, routineAddress, &displacement, info)) return false;
  DWORD tag = 0;
  dbg->pSymGetTypeInfo(process, IMG_StartAddress(img), info->TypeIndex, static_cast<IMAGEHLP_SYMBOL_TYPE_INFO>(0),
                       &tag);
  if (tag != 13) return false;
  DWORD n = 0;
  dbg->pSymGetTypeInfo(process, IMG_StartAddress(img), info->TypeIndex, static_cast<IMAGEHLP_SYMBOL_TYPE_INFO>(12),
                       &n);
  *count = n;
  return true;
}

// ======================================================= image-load glue

namespace {

struct AllocationName {
  const char* name;
  void (*registration)(IMG, RTN);
};

const AllocationName kAllocationNames[] = {
    {"malloc", replaceStdAlloc},          {"tessan_malloc", replaceStdAlloc},
    {"operator new", replaceOperatorNew}, {"operator new[]", replaceOperatorNew},
    {"_malloc_dbg", replaceDbgMalloc},    {"malloc_dbg", replaceDbgMalloc},
    {"RtlAllocateHeap", replaceHeapAlloc}, {"_RtlAllocateHeap@12", replaceHeapAlloc},
    {"calloc", replaceCalloc},            {"tessan_calloc", replaceCalloc},
    {"realloc", replaceRealloc},          {"tessan_realloc", replaceRealloc},
};

const AllocationName kReleaseNames[] = {
    {"free", replaceStdDealloc},
    {"tessan_free", replaceStdDealloc},
    {"operator delete", replaceOperatorDelete},
    {"operator delete[]", replaceOperatorDelete},
    {"_free_dbg", replaceDbgFree},
    {"free_dbg", replaceDbgFree},
    {"RtlFreeHeap", replaceHeapFree},
    {"_RtlFreeHeap@12", replaceHeapFree},
    {"RtlReAllocateHeap", replaceHeapReAlloc},
    {"_RtlReAllocateHeap@16", replaceHeapReAlloc},
    {"GlobalAlloc", replaceGlobalAlloc},
    {"LocalAlloc", replaceGlobalAlloc},
    {"GlobalFree", replaceGlobalFree},
    {"LocalFree", replaceGlobalFree},
    {"GlobalReAlloc", replaceGlobalReAlloc},
    {"LocalReAlloc", replaceGlobalReAlloc},
    {"RtlDestroyHeap", replaceHeapDestroy},
    {"_RtlDestroyHeap@4", replaceHeapDestroy},
};

}  // namespace

bool replaceAllocationRoutine(IMG img, RTN rtn, bool traceMode) {
  std::string bare = ZOV_UndecorateName(RTN_Name(rtn), 1);
  for (const AllocationName& n : kAllocationNames) {
    if (bare == n.name) {
      n.registration(img, rtn);
      return true;
    }
  }
  if (traceMode) return false;
  for (const AllocationName& n : kReleaseNames) {
    if (bare == n.name) {
      n.registration(img, rtn);
      return true;
    }
  }
  return false;
}

void replaceByNameRoutines(IMG img, const std::string& imageName) {
  for (const char* n : {"ExitProcess", "_ExitProcess@4", "RtlExitUserProcess", "_RtlExitUserProcess@4"}) {
    replaceExitProcess(img, n);
  }
  for (const char* n : {"FreeLibrary", "_FreeLibrary@4"}) replaceFreeLibrary(img, n);
  if (imageName.find("kernel32.dll") != std::string::npos) {
    for (const char* n : {"ExitThread", "_ExitThread@4"}) replaceExitThread(img, n);
    for (const char* n : {"CreateThread", "_CreateThread@24"}) replaceCreateThread(img, n);
    for (const char* n : {"TerminateThread", "_TerminateThread@8"}) replaceTerminateThread(img, n);
    for (const char* n : {"RaiseException", "_RaiseException@16"}) insertRaiseExceptionProbe(img, n);
  }
  replaceBeginThreadEx(img, "_beginthreadex");
  replaceWxaThreadSetNameW(img, "__wxa_thread_set_nameW");
  replaceWxaThreadSetNameA(img, "__wxa_thread_set_nameA");
  replaceWxaPause(img, "__wxa_pause");
  replaceWxaResume(img, "__wxa_resume");
  replaceWxaHeapFunctionCreateA(img, "__wxa_heap_function_createA");
  replaceWxaHeapFunctionCreateW(img, "__wxa_heap_function_createW");
  replaceWxaHeapAllocateBegin(img, "__wxa_heap_allocate_begin");
  replaceWxaHeapAllocateEnd(img, "__wxa_heap_allocate_end");
  replaceWxaHeapFreeBegin(img, "__wxa_heap_free_begin");
  replaceWxaHeapFreeEnd(img, "__wxa_heap_free_end");
  replaceWxaHeapReallocateBegin(img, "__wxa_heap_reallocate_begin");
  replaceWxaHeapReallocateEnd(img, "__wxa_heap_reallocate_end");
}
