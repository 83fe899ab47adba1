// Handles of the application: the shared handle operations, the replacement
// body of every handle family, the kernel-object, process and token
// families with their name tables, and the handle section of the report.
#include "res_probes.h"
#include "deferred_list.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <new>

#include "allocation_handler.h"
#include "cl_parser.h"
#include "leak_reporter.h"
#include "module_list.h"
#include "probes_prof.h"
#include "res_common.h"
#include "res_gdi.h"
#include "shadow_stack_unwind.h"
#include "show_report.h"
#include "tool_log.h"
#include "ts_mngr.h"

using namespace LEVEL_ZOVCLIENT;
using namespace hnxres;

// ============================================================ shared operations

StackId recordHandle(uint64_t returnAddress, uint32_t threadId, uint64_t handle, CHNHandleType kind,
                     REG_CONTEXT* context, StackId stackId) {
  // With no allocation handler the handle goes unrecorded and the caller's stackId comes back
  // unchanged. Otherwise the handler's result is returned, and applyEffectLocked passes it in as
  // the stack of a second handle, so both ends of a pipe, or a process and its thread, report the
  // same creation stack.
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (h == nullptr) return stackId;
  return h->registerHandle(returnAddress, threadId, handle, kind, context, stackId);
}

// The hint is the family's kind, so the release can search the matching map. Nothing happens when
// no handler exists.
void releaseHandle(uint64_t handle, CHNHandleType hint) {
  if (CHNAllocationHandler* h = CHNAllocationHandler::instance()) h->unregisterHandle(handle, hint);
}

// Without a handler every handle counts as kHandleDuplicated, the kind the CloseHandle family also
// releases with. applyDuplicateLocked uses this result to give a copy the kind of its source.
CHNHandleType queryHandleType(uint64_t handle) {
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  return h == nullptr ? kHandleDuplicated : h->getHandleType(handle);
}

// The kernel map is searched first whatever the hint. After that, only the one map the hint
// selects is searched. Any other hint whose handle is absent from the kernel map gives false, as
// does a missing handler.
bool isHandleRecorded(uint64_t handle, CHNHandleType hint) {
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (h == nullptr) return false;
  if (h->kernelHandles.count(handle) != 0) return true;
  switch (hint) {
    case kHandleCriticalSection: return h->criticalSections.count(handle) != 0;
    case kHandleWindow: return h->windowHandles.count(handle) != 0;
    case 35: return h->type35Handles.count(handle) != 0;
    default: break;
  }
  // Hints 31 through 34 all share the GDI map. For example, a window hint never reaches this line,
  // because its case has already returned.
  if (hint >= 31 && hint <= 34) return h->gdiHandles.count(handle) != 0;
  return false;
}

// Returns false without entering the guard when the level is nested. The caller must then run the
// original unrecorded. The level is the address of a local in the caller's frame.
bool enterHandleProbe(uint64_t level) {
  if (isProbeNested(level)) return false;
  enterProbeGuard(level);
  return true;
}

// Like enterHandleProbe, but it hands the application's last-error value, taken before any of the
// replacement's own calls, to the guard as well.
bool enterHandleProbeKeepError(uint64_t level, uint32_t savedError) {
  if (isProbeNested(level)) return false;
  enterProbeGuardKeepError(level, savedError);
  return true;
}

// The error passed is what the application sees as its last error afterwards. Callers pass either
// the value read right after the original or one they set on purpose.
void leaveHandleProbe(uint32_t error) { leaveProbeGuardKeepError(error); }

// True means the call is not recorded: the caller is excluded, or its return address lies in no
// listed module. When no module list exists, no caller is ignored.
bool isIgnoredCaller(uint64_t returnAddress) {
  if (isExcludedCaller(returnAddress)) return true;
  CHNModuleList* modules = CHNModuleList::instance();
  if (modules == nullptr) return false;
  if (loaderLockHeld()) {
    // The list may not be read without the client lock, which this thread
    // must not wait for: ask the system whether the caller is image code.
    MEMORY_BASIC_INFORMATION mbi;
    // If VirtualQuery fails, or the address is in memory not mapped from an image, the caller is
    // ignored. Code in heap or stack pages therefore never produces records here.
    return VirtualQuery(reinterpret_cast<void*>(returnAddress), &mbi, sizeof mbi) == 0 || mbi.Type != MEM_IMAGE;
  }
  // The list is an ordered map that an image load on another thread may be
  // changing; image callbacks change it with the client lock held.
  ZOV_LockClient();
  // Work queued by threads that held the loader lock is applied before anything else under the
  // lock, so its records precede those of later calls.
  runDeferredWork();
  // An id of 0xFFFFFFFF is taken to mean that no listed module holds the address.
  bool unknown = modules->getModuleId(returnAddress) == 0xFFFFFFFFu;
  ZOV_UnlockClient();
  return unknown;
}

namespace {
// One queued effect: the function to run, a copy of its DeferredWork, and the link to the next
// node in the list headed by g_deferredWork.
struct DeferredNode {
  DeferredNode* next;
  DeferredRun run;
  DeferredWork work;
};
// Head of the list that pushDeferredNode and takeDeferredOldestFirst operate on. Threads holding
// the loader lock add to it, and runDeferredWork empties it.
std::atomic<DeferredNode*> g_deferredWork{nullptr};
}  // namespace

// If the node cannot be allocated, the work is dropped. A record or release made under the loader
// lock can then be lost, but the replaced routine itself still returns normally.
void deferWork(DeferredRun run, const DeferredWork& work) {
  DeferredNode* node = new (std::nothrow) DeferredNode{nullptr, run, work};
  if (node == nullptr) return;
  pushDeferredNode(g_deferredWork, node);
}

// The outer loop repeats while the head is non-null, so nodes pushed while a batch runs are taken
// by the next pass. The replacements call this right after taking the client lock, before their
// own effect.
void runDeferredWork() {
  while (g_deferredWork.load(std::memory_order_acquire) != nullptr) {
    // The whole list is detached at once and returned oldest first, so queued creations and
    // releases are applied in the order they were queued.
    DeferredNode* ordered = takeDeferredOldestFirst<DeferredNode>(g_deferredWork);
    while (ordered != nullptr) {
      // next is read before the node is run and deleted, because the node is not touched again
      // after delete.
      DeferredNode* next = ordered->next;
      ordered->run(ordered->work);
      delete ordered;
      ordered = next;
    }
  }
}

// The set starts with the pseudo-handle that GetCurrentProcess returns. A DuplicateHandle that
// names this process through that pseudo-handle is therefore treated as a duplication within this
// process.
CHNProcessHandleSet::CHNProcessHandleSet() { values_.insert(reinterpret_cast<uint64_t>(GetCurrentProcess())); }

// Created on the first call and never freed. If the allocation fails the result is null, every
// caller then treats all processes as foreign, and the next call tries again. Entries are added
// from the locked apply functions.
CHNProcessHandleSet* getOwnProcessHandles() {
  static CHNProcessHandleSet* set = nullptr;
  if (set == nullptr) set = new (std::nothrow) CHNProcessHandleSet();
  return set;
}

uint32_t getProcessHandleCount() {
  DWORD count = 1;
  HANDLE self = OpenProcess(0x400, FALSE, GetCurrentProcessId());
  GetProcessHandleCount(self, &count);
  CloseHandle(self);
  // The handle opened just for counting is itself among the counted handles, so one is subtracted.
  // For example, a count of 57 with it open reports 56.
  return static_cast<uint32_t>(count - 1);
}

// ================================================================ the engine

namespace hnxres {

namespace {

// Size in bytes for a PROTO_PARAM code: code 2 is 1 byte, codes 8 to 11 are 4 bytes, codes 16 and
// 19 are none, and any other code is 8 bytes. Code 16 is the return code of the two
// critical-section families, whose routines return nothing.
uint64_t codeSize(uint8_t code) {
  switch (code) {
    case 2: return 1;
    case 8: case 9: case 10: case 11: return 4;
    case 16: case 19: return 0;
    default: return 8;
  }
}

// Pairs a code with its size from codeSize, so a family's table of codes fully determines its
// descriptors.
PROTO_PARAM param(uint8_t code) { return PROTO_PARAM{code, codeSize(code)}; }

// Both null and all ones (INVALID_HANDLE_VALUE read as 64 bits) mean failure. The
// NotZeroNorInvalid families, such as CreateFile and FindFirstFile, report failure with -1 instead
// of null.
bool isHandleFailure(uint64_t value) { return value == 0 || value == ~0ull; }

// Reads a handle the routine stored in application memory.
bool readHandle(uint64_t address, uint64_t& value) {
  // value is zeroed first, so a null address or a failed guarded read leaves 0. applyEffect then
  // abandons the whole effect instead of recording 0.
  value = 0;
  return address != 0 && guardedRead(address, &value, sizeof value);
}

// errorAfter is the last error taken right after the original, and only NotZeroNoError looks at
// it. StatusOk reads the low 32 bits as a status whose top bit marks failure, so 0x80000000 fails
// and 0x7FFFFFFF passes.
bool passes(const Family& f, uint64_t result, DWORD errorAfter) {
  switch (f.test) {
    case Test::NotZero: return result != 0;
    case Test::NotZeroNorInvalid: return !isHandleFailure(result);
    case Test::StatusOk: return (static_cast<uint32_t>(result) & 0x80000000u) == 0;
    case Test::NotZeroNoError: return result != 0 && errorAfter == 0;
    case Test::Always: return true;
  }
  // Reached only for a test value outside the listed ones, and such a value counts as failure.
  return false;
}

// Every effect except the two releases creates records. Releases skip the guard in runHandleFamily
// and skip correctCallContext in applyEffect.
bool isRecording(Effect e) { return e != Effect::ReleaseArg && e != Effect::ReleaseWindow; }

void applyEffectLocked(const Family& f, uint64_t first, uint64_t second, uint64_t ownProcess, REG_CONTEXT* context,
                       uint64_t returnAddress, uint32_t tid);
void runDeferredEffect(const DeferredWork& w);

// Gathers the handle values the family's effect needs, then either applies them under the client
// lock or, when the loader lock is held, queues them for the next thread that takes the client
// lock. A null or unreadable out-pointer drops the effect.
void applyEffect(const Family& f, uint64_t result, const uint64_t* args, REG_CONTEXT* context,
                 uint64_t returnAddress) {
  // Everything read from the application's memory is read before the lock.
  uint64_t first = 0, second = 0;
  switch (f.effect) {
    case Effect::RecordOut:
      // RecordOut reads the handle through the pointer argument at f.arg. For example, LogonUser's
      // family reads through args[5] and OpenProcessToken's through args[2].
      if (!readHandle(args[f.arg], first)) return;
      break;
    case Effect::Pipe:
      // CreatePipe's two out-pointers are args[0] and args[1]. If either cannot be read, neither
      // end is recorded, so the two ends stay paired.
      if (!readHandle(args[0], first) || !readHandle(args[1], second)) return;
      break;
    case Effect::ProcessInfo: {
      // The first two 8-byte words of the structure at f.arg are the process and thread handles.
      // CreateProcess gives args[9] here, and the logon and as-user forms give args[10].
      uint64_t info[2] = {0, 0};
      if (args[f.arg] == 0 || !guardedRead(args[f.arg], info, sizeof info)) return;
      first = info[0];
      second = info[1];
      break;
    }
    case Effect::RecordArg:
    case Effect::ReleaseArg:
    case Effect::ReleaseWindow:
      // The argument itself is the value to record or release: a handle, or for the
      // critical-section families the section's address.
      first = args[f.arg];
      break;
    case Effect::RecordResult:
    case Effect::OpenProcess:
      first = result;
      break;
  }
  // Only an OpenProcess of this process's own id makes the returned handle an alias of this
  // process. For example, OpenProcess(access, FALSE, GetCurrentProcessId()) returning 0x1A4 adds
  // 0x1A4 to the own set. Every other call gives 0.
  uint64_t ownProcess =
      f.effect == Effect::OpenProcess && static_cast<DWORD>(args[2]) == GetCurrentProcessId() ? result : 0;
  uint32_t tid = GetCurrentThreadId();
  // Under the loader lock the client lock is not taken. The values, caller and thread id are
  // queued together with the family's address, which stays valid because every family is a
  // constexpr object with static storage. The register context is not kept.
  if (loaderLockHeld()) {
    deferWork(runDeferredEffect, DeferredWork{{first, second, ownProcess, 0}, returnAddress, tid, &f});
    return;
  }
  // Only recording effects need the call context corrected, because releaseHandle takes no context
  // or stack.
  if (isRecording(f.effect)) correctCallContext(context, returnAddress);
  ZOV_LockClient();
  // Queued work goes first, so a creation queued earlier is recorded before this call's release of
  // the same handle is attempted.
  runDeferredWork();
  applyEffectLocked(f, first, second, ownProcess, context, returnAddress, tid);
  ZOV_UnlockClient();
}

// The caller holds the client lock, or is running inside runDeferredWork. Pipe and ProcessInfo
// record two handles that share the first one's stack id. RecordOut, RecordArg, RecordResult and
// OpenProcess reach the default case and record one handle of the family's kind.
void applyEffectLocked(const Family& f, uint64_t first, uint64_t second, uint64_t ownProcess, REG_CONTEXT* context,
                       uint64_t returnAddress, uint32_t tid) {
  // The own set gains the OpenProcess result before it is recorded. If the set could not be
  // allocated, the alias is silently not kept.
  if (ownProcess != 0)
    if (CHNProcessHandleSet* own = getOwnProcessHandles()) own->insert(ownProcess);
  switch (f.effect) {
    case Effect::Pipe:
    case Effect::ProcessInfo: {
      CHNHandleType firstKind = f.effect == Effect::Pipe ? kHandlePipe : kHandleProcess;
      CHNHandleType secondKind = f.effect == Effect::Pipe ? kHandlePipe : kHandleThread;
      StackId stack = recordHandle(returnAddress, tid, first, firstKind, context, kNoStackId);
      recordHandle(returnAddress, tid, second, secondKind, context, stack);
      break;
    }
    case Effect::ReleaseArg:
      releaseHandle(first, f.kind);
      break;
    case Effect::ReleaseWindow: {
      // The window-destroy helper has released a window that DestroyWindow
      // destroys before this point; a second release would only count the
      // window as an unknown one.
      CHNThreadManager* threads = CHNThreadManager::existing();
      // The release is skipped only when the window is not recorded, a thread manager exists, and
      // its helper is loaded. In every other case the window is released with the window hint.
      if (isHandleRecorded(first, kHandleWindow) || threads == nullptr || !threads->helperLoaded)
        releaseHandle(first, kHandleWindow);
      break;
    }
    default:
      recordHandle(returnAddress, tid, first, f.kind, context, kNoStackId);
      break;
  }
}

// data carries the family queued by applyEffect. The context is null because the registers of the
// original call are no longer available when this runs.
void runDeferredEffect(const DeferredWork& w) {
  applyEffectLocked(*static_cast<const Family*>(w.data), w.v[0], w.v[1], w.v[2], nullptr, w.returnAddress,
                    w.threadId);
}

// Allocated once and never freed, and keyed by prototype name. The families that share
// protoCloseHandle therefore get one PROTO, built from whichever of them is registered first, so
// families sharing a name must have identical codes.
std::map<std::string, PROTO>& protoCache() {
  static std::map<std::string, PROTO>* cache = new std::map<std::string, PROTO>();
  return *cache;
}

}  // namespace

// Every original is called with fourteen 64-bit arguments, whatever its real count, so args must
// hold at least fourteen values. The kMaxArgs-sized arrays used here do, as familyProto's
// p[kMaxArgs + 1] array is read up to p[14].
uint64_t callOriginal(void* original, const uint64_t* a) {
  typedef uint64_t (*Fn)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  return reinterpret_cast<Fn>(original)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                                        a[11], a[12], a[13]);
}

// Return codes 8 to 11 keep only the low 32 bits, so upper register bits the routine did not set
// cannot make a zero BOOL look non-zero. Code 16 always yields 0.
uint64_t resultValue(const Family& f, uint64_t raw) {
  switch (f.ret) {
    case 8: case 9: case 10: case 11: return static_cast<uint32_t>(raw);
    case 16: return 0;
    default: return raw;
  }
}

namespace {
// Clears the thread's marker when an exception leaves the replacement (a
// window procedure called during a window's creation may throw), so that a
// stale marker does not keep the thread's later calls from being recorded.
class HandleGuardScope {
 public:
  // Runs leaveProbeGuard only when leave was never called, which happens when an exception unwinds
  // the frame. A normal exit goes through leave, which also restores the last error.
  ~HandleGuardScope() {
    if (armed_) leaveProbeGuard();
  }
  void leave(uint32_t error) {
    // Disarms first, so the destructor does not leave the guard a second time.
    armed_ = false;
    leaveHandleProbe(error);
  }

 private:
  bool armed_ = true;
};
}  // namespace

// The shared body of every table-driven replacement. Releases run unguarded and are applied after
// the call. Recording calls enter the guard, so whatever the routine creates inside is not
// recorded separately. Only a recorded caller's successful call is applied, before the guard is
// left.
uint64_t runHandleFamily(const Family& f, void* original, const uint64_t* args, REG_CONTEXT* context,
                         uint64_t returnAddress) {
  volatile DWORD saved = GetLastError();
  // The address of saved serves as this frame's level in the nesting checks, which is why saved
  // must live in memory.
  uint64_t level = reinterpret_cast<uint64_t>(&saved);
  if (!isRecording(f.effect)) {
    // A release is not made under the guard: what the routine runs of the
    // application's own (a window procedure at WM_DESTROY freeing its data)
    // and the system's releases below it (blocks freed with the object) must
    // still be seen. Within another recording replacement nothing is
    // released, as before.
    bool follow = !isIgnoredCaller(returnAddress) && !isProbeNested(level);
    // The application's error is restored before the original runs, so the routine starts from the
    // value the application left.
    SetLastError(saved);
    uint64_t r = callOriginal(original, args);
    DWORD after = GetLastError();
    if (follow && passes(f, resultValue(f, r), after)) applyEffect(f, resultValue(f, r), args, context, returnAddress);
    // The routine's own error is restored last, because applyEffect calls system functions that
    // may overwrite it.
    SetLastError(after);
    return r;
  }
  if (isIgnoredCaller(returnAddress)) {
    // An ignored caller is still put under the guard, so handle routines reached from inside this
    // call count as nested and go unrecorded as well.
    if (enterHandleProbeKeepError(level, saved)) {
      HandleGuardScope scope;
      uint64_t r = callOriginal(original, args);
      scope.leave(GetLastError());
      return r;
    }
  } else if (enterHandleProbeKeepError(level, saved)) {
    HandleGuardScope scope;
    uint64_t r = callOriginal(original, args);
    // saved now holds the routine's own error. NotZeroNoError tests it, and leave restores it for
    // the application.
    saved = GetLastError();
    if (passes(f, resultValue(f, r), saved)) applyEffect(f, resultValue(f, r), args, context, returnAddress);
    scope.leave(saved);
    return r;
  }
  // Reached when the guard could not be entered because this thread is already inside a probe. The
  // original runs with the application's error and nothing is recorded.
  SetLastError(saved);
  return callOriginal(original, args);
}

PROTO familyProto(const Family& f) {
  auto& cache = protoCache();
  auto it = cache.find(f.proto);
  if (it != cache.end()) return it->second;
  PROTO_PARAM p[kMaxArgs + 1];
  // Descriptors past f.count are end markers. For example, kCreatePipe with count 4 fills p[0] to
  // p[3] from its codes and p[4] to p[14] with PROTO_PARAM_END.
  for (uint32_t i = 0; i <= kMaxArgs; ++i) p[i] = i < f.count ? param(f.params[i]) : PROTO_PARAM{ZOV_CONTRACT::PROTO_PARAM_END, 0};
  // The descriptors after the end descriptor are not read.
  PROTO proto = PROTO_Create(param(f.ret), 4, f.proto, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],
                             p[10], p[11], p[12], p[13], p[14]);
  // A later family with the same prototype name gets this PROTO from the cache, even if its own
  // codes differ.
  cache[f.proto] = proto;
  return proto;
}

void replaceFamilyRoutine(IMG img, const std::string& name, const Family& f, void* replacement, uint32_t line) {
  // The prototype is built and cached even when the routine is then skipped.
  PROTO proto = familyProto(f);
  RTN rtn = RTN_FindByName(img, name.c_str());
  // A routine that is missing from the image, or that RTN_IsSafeForProbedReplacement rejects, is
  // left unreplaced without any message.
  if (!RTN_Valid(rtn) || !RTN_IsSafeForProbedReplacement(rtn)) return;
  replaceRoutine(rtn, replacement, proto, directArgs(f), true, f.file, line);
}

// Argument i is read from sp + 8 + 8*i, the slot above the return address. Argument 4, for
// example, is at sp + 40, past the four home slots of the register arguments. Returns true without
// reading anything when first is not below count.
bool readStackArgs(REG_CONTEXT* context, uint32_t first, uint32_t count, uint64_t* args) {
  if (context == nullptr) return false;
  uint64_t sp = ZOV_ReadContextRegister(context, REG_STACK_PTR);
  for (uint32_t i = first; i < count && i < kMaxArgs; ++i)
    if (!guardedRead(sp + 8 + 8 * static_cast<uint64_t>(i), &args[i], sizeof args[i])) return false;
  return true;
}

}  // namespace hnxres

// ================================================================= families

namespace {

// Passed as the source file of every replacement registered in this file, alongside the __LINE__
// of its registration.
const char kFile[] = "res_probes";

// Declares a constexpr Family from, in order: prototype name, return code, argument count,
// argument codes, success test, effect, index of the argument the effect reads, and handle kind.
// The codes size the arguments through codeSize.
#define HNX_FAMILY(var, proto, ret, count, test, effect, arg, kind, ...) \
  constexpr Family var{proto, ret, count, {__VA_ARGS__}, Test::test, Effect::effect, arg, kind, kFile}

// The four deletion families share protoCloseHandle. They differ only in the hint their release
// uses and, for windows, in the effect.
HNX_FAMILY(kCloseHandle, "protoCloseHandle", 8, 1, NotZero, ReleaseArg, 0, kHandleDuplicated, 1);
HNX_FAMILY(kDeleteObject, "protoCloseHandle", 8, 1, NotZero, ReleaseArg, 0, kHandleGdiObject, 1);
HNX_FAMILY(kDeleteDC, "protoCloseHandle", 8, 1, NotZero, ReleaseArg, 0, kHandleDeviceContext, 1);
HNX_FAMILY(kDestroyWindow, "protoCloseHandle", 8, 1, NotZero, ReleaseWindow, 0, kHandleWindow, 1);
HNX_FAMILY(kCreateRemoteThread, "protoCreateRemoteThread", 1, 7, NotZeroNorInvalid, RecordResult, 0, kHandleThread,
           1, 1, 13, 1, 1, 11, 1);
HNX_FAMILY(kSnapshot, "probeCreateToolhelp32Snapshot", 1, 2, NotZeroNorInvalid, RecordResult, 0, kHandleSnapshot,
           11, 11);
// Arg 0 is not consulted by the Pipe effect, which always reads both out-pointers args[0] and
// args[1].
HNX_FAMILY(kCreatePipe, "probeCreatePipe", 8, 4, NotZero, Pipe, 0, kHandlePipe, 1, 1, 1, 11);
HNX_FAMILY(kCreateNamedPipe, "probeCreateNamedPipe", 1, 8, NotZeroNorInvalid, RecordResult, 0, kHandlePipe, 1, 11,
           11, 11, 11, 11, 11, 1);
HNX_FAMILY(kFindFirstFile, "probeFindFirstFile", 1, 2, NotZeroNorInvalid, RecordResult, 0, kHandleFindFirst, 1, 1);
HNX_FAMILY(kFindFirstFileEx, "probeFindFirstFileEx", 1, 6, NotZeroNorInvalid, RecordResult, 0, kHandleFindFirst, 1,
           8, 1, 8, 1, 11);
HNX_FAMILY(kFindFirstFileTransacted, "probeFindFirstFileTransacted", 1, 7, NotZeroNorInvalid, RecordResult, 0,
           kHandleFindFirst, 1, 8, 1, 8, 1, 11, 1);
HNX_FAMILY(kFindFirstStreamW, "probeFindFirstStreamW", 1, 4, NotZeroNorInvalid, RecordResult, 0, kHandleFindFirst, 1,
           8, 1, 11);
HNX_FAMILY(kFindFirstStreamTransactedW, "probeFindFirstStreamTransactedW", 1, 5, NotZeroNorInvalid, RecordResult, 0,
           kHandleFindFirst, 1, 8, 1, 11, 1);
HNX_FAMILY(kCreateMailslot, "probeCreateMailslot", 1, 4, NotZeroNorInvalid, RecordResult, 0, kHandleMailslot, 1, 11,
           11, 1);
HNX_FAMILY(kChangeNotification, "probeFindFirstChangeNotification", 1, 3, NotZeroNorInvalid, RecordResult, 0,
           kHandleChangeNotification, 1, 8, 11);
HNX_FAMILY(kCreateFile, "probeCreateFile", 1, 7, NotZeroNorInvalid, RecordResult, 0, kHandleFile, 1, 11, 11, 1, 11,
           11, 1);
HNX_FAMILY(kReOpenFile, "probeReOpenFile", 1, 4, NotZeroNorInvalid, RecordResult, 0, kHandleFile, 1, 11, 11, 11);
HNX_FAMILY(kScreenBuffer, "protoCreateConsoleScreenBuffer", 1, 5, NotZeroNorInvalid, RecordResult, 0,
           kHandleScreenBuffer, 11, 11, 1, 11, 1);
HNX_FAMILY(kMemoryNotification, "protoCreateMemoryResourceNotification", 1, 1, NotZero, RecordResult, 0,
           kHandleMemoryNotification, 8);
HNX_FAMILY(kHeapCreate, "probeHeapCreate", 1, 3, NotZero, RecordResult, 0, kHandleHeap, 11, 13, 13);
HNX_FAMILY(kCreateFileMapping, "probeCreateFileMapping", 1, 6, NotZero, RecordResult, 0, kHandleFileMapping, 1, 1,
           11, 11, 11, 1);
HNX_FAMILY(kOpenFileMapping, "probeOpenFileMapping", 1, 3, NotZero, RecordResult, 0, kHandleFileMapping, 11, 8, 1);
HNX_FAMILY(kCompletionPort, "probeCreateIoCompletionPort", 1, 4, NotZero, RecordResult, 0, kHandleSynchronization,
           1, 1, 13, 11);
HNX_FAMILY(kCreateEvent, "probeCreateEvent", 1, 4, NotZero, RecordResult, 0, kHandleSynchronization, 1, 8, 8, 1);
HNX_FAMILY(kCreateMutex, "probeCreateMutex", 1, 3, NotZero, RecordResult, 0, kHandleSynchronization, 1, 8, 1);
HNX_FAMILY(kCreateSemaphore, "probeCreateSemaphore", 1, 4, NotZero, RecordResult, 0, kHandleSynchronization, 1, 10,
           10, 1);
HNX_FAMILY(kWaitableTimer, "probeCreateWaitableTimer", 1, 3, NotZero, RecordResult, 0, kHandleSynchronization, 1, 8,
           1);
HNX_FAMILY(kOpenSemaphore, "probeOpenSemaphore", 1, 3, NotZero, RecordResult, 0, kHandleSynchronization, 11, 8, 1);
HNX_FAMILY(kJobObject, "probeCreateJobObject", 1, 2, NotZero, RecordResult, 0, kHandleJobObject, 1, 1);
// InitializeCriticalSection returns nothing, so Always passes and the section's address in args[0]
// is recorded.
HNX_FAMILY(kInitCriticalSection, "probeInitializeCriticalSection", 16, 1, Always, RecordArg, 0,
           kHandleCriticalSection, 1);
// This form returns a BOOL, so the section is recorded only when it succeeds.
HNX_FAMILY(kInitCriticalSectionSpin, "probeInitializeCriticalSectionAndSpinCount", 8, 2, NotZero, RecordArg, 0,
           kHandleCriticalSection, 1, 11);
HNX_FAMILY(kBeginUpdateResource, "probeBeginUpdateResource", 1, 2, NotZero, RecordResult, 0, kHandleResource, 1, 8);
// Releases its first argument with the resource hint, which is the handle the BeginUpdateResource
// family recorded.
HNX_FAMILY(kEndUpdateResource, "protoEndUpdateResource", 8, 2, NotZero, ReleaseArg, 0, kHandleResource, 1, 8);

// args[2] is the process id that applyEffect compares with this process's own id.
HNX_FAMILY(kOpenProcess, "protoOpenProcess", 1, 3, NotZero, OpenProcess, 0, kHandleProcess, 11, 8, 11);
// Arg 9, the tenth argument, is the structure from which the new process and thread handles are
// read.
HNX_FAMILY(kCreateProcess, "protoCreateProcess", 8, 10, NotZero, ProcessInfo, 9, kHandleProcess, 1, 1, 1, 1, 8, 11,
           1, 1, 1, 1);
HNX_FAMILY(kCreateProcessWithLogonW, "protoCreateProcessWithLogonW", 8, 11, NotZero, ProcessInfo, 10, kHandleProcess,
           1, 1, 1, 11, 1, 1, 11, 1, 1, 1, 1);
HNX_FAMILY(kCreateProcessAsUserW, "probeCreateProcessAsUserW", 8, 11, NotZero, ProcessInfo, 10, kHandleProcess, 1, 1,
           1, 1, 1, 8, 11, 1, 1, 1, 1);
HNX_FAMILY(kCreateProcessAsUserA, "probeCreateProcessAsUserA", 8, 11, NotZero, ProcessInfo, 10, kHandleProcess, 1, 1,
           1, 1, 1, 8, 11, 1, 1, 1, 1);
// The token is read through the out-pointer args[5] after success.
HNX_FAMILY(kLogonUserW, "probeLogonUserW", 8, 6, NotZero, RecordOut, 5, kHandleToken, 1, 1, 1, 11, 11, 1);
HNX_FAMILY(kLogonUserA, "probeLogonUserA", 8, 6, NotZero, RecordOut, 5, kHandleToken, 1, 1, 1, 11, 11, 1);
HNX_FAMILY(kOpenThreadToken, "probeOpenThreadToken", 8, 4, NotZero, RecordOut, 3, kHandleToken, 1, 11, 8, 1);
HNX_FAMILY(kOpenProcessToken, "probeOpenProcessToken", 8, 3, NotZero, RecordOut, 2, kHandleToken, 1, 11, 1);
// Return code 10 is cut to 32 bits by resultValue and tested as a status. The token comes through
// args[11].
HNX_FAMILY(kCreateToken, "probeCreateToken", 10, 13, StatusOk, RecordOut, 11, kHandleToken, 1, 1, 8, 8, 8, 1, 1, 1, 1,
           1, 1, 1, 1);
HNX_FAMILY(kCreateRestrictedToken, "probeCreateRestrictedToken", 8, 9, NotZero, RecordOut, 8, kHandleToken, 1, 11,
           11, 1, 11, 1, 11, 1, 1);
HNX_FAMILY(kDuplicateToken, "probeDuplicateToken", 8, 3, NotZero, RecordOut, 2, kHandleToken, 1, 8, 1);
HNX_FAMILY(kDuplicateTokenEx, "probeDuplicateTokenEx", 8, 6, NotZero, RecordOut, 5, kHandleToken, 1, 11, 1, 8, 8, 1);
HNX_FAMILY(kOpenEventLog, "probeCOpenEventLog", 1, 2, NotZero, RecordResult, 0, kHandleEventLog, 1, 1);

// Families whose argument list or body differ from the common one.
HNX_FAMILY(kDuplicateHandle, "probeDuplicateHandle", 8, 7, NotZero, RecordResult, 0, kHandleDuplicated, 1, 1, 1, 1,
           11, 8, 11);
// Only its prototype is used: getTempFileNameReplacement never applies an effect, so the kind 0
// and the Always test have no effect.
HNX_FAMILY(kGetTempFileName, "probeGetTempFileName", 1, 4, Always, RecordResult, 0, 0, 1, 1, 9, 1);
// Only its prototype is used: deleteCriticalSectionReplacement makes the release itself, before
// the original runs.
HNX_FAMILY(kDeleteCriticalSection, "protoDeleteCriticalSection", 16, 1, Always, ReleaseArg, 0, kHandleCriticalSection,
           1);

#undef HNX_FAMILY

// ------------------------------------------------------------ DuplicateHandle

struct DuplicateOutcome {
  // created is 0 whenever result is false. result is the call's success after a failed write-back
  // has been turned into failure.
  uint64_t sourceProcess, targetProcess, source, created, options;
  bool result;
};

// The records of a duplication (client lock held): a handle brought into
// this process is recorded, with its source's kind when the source is ours;
// a source closed by the call is released.
void applyDuplicateLocked(const DuplicateOutcome& d, REG_CONTEXT* context, uint64_t returnAddress, uint32_t tid) {
  // Whether a process handle names this process is decided from the own set. When the set could
  // not be allocated, every process counts as foreign and nothing is recorded.
  CHNProcessHandleSet* own = getOwnProcessHandles();
  bool sourceOwn = own != nullptr && own->contains(d.sourceProcess);
  bool targetOwn = own != nullptr && own->contains(d.targetProcess);
  // A handle created in another process, or on failure, is not recorded. A close-source release
  // may still follow below.
  if (d.result && targetOwn && d.created != 0) {
    if (!sourceOwn) {
      // The kind of a handle from a foreign process is unknown, so the copy is recorded as
      // kHandleDuplicated.
      recordHandle(returnAddress, tid, d.created, kHandleDuplicated, context, kNoStackId);
      return;
    }
    // A copy whose value equals its source changes no record. Otherwise the copy takes the
    // source's recorded kind, and a copy of a process handle that names this process joins the own
    // set.
    if (d.source != d.created) {
      recordHandle(returnAddress, tid, d.created, queryHandleType(d.source), context, kNoStackId);
      if (own->contains(d.source)) own->insert(d.created);
    }
  }
  // Releases a source closed by the call, except when the call succeeded into this process under
  // the same value, which would release the record just kept. For example, an own source 0x40
  // closed while duplicating into a foreign process is released.
  if (sourceOwn && (d.options & DUPLICATE_CLOSE_SOURCE) != 0 && (!d.result || !targetOwn || d.source != d.created))
    releaseHandle(d.source, queryHandleType(d.source));
}

void runDeferredDuplicate(const DeferredWork& w) {
  // data owns the outcome copied in duplicateHandleReplacement. It is null when that copy could
  // not be allocated, and the work is then dropped.
  const DuplicateOutcome* d = static_cast<const DuplicateOutcome*>(w.data);
  if (d == nullptr) return;
  applyDuplicateLocked(*d, nullptr, w.returnAddress, w.threadId);
  delete d;
}


// Gives the original a local out-variable in place of the application's target pointer, then
// copies the value out itself. Its seven arguments arrive directly, as registered by
// replaceDuplicateHandle.
uint64_t duplicateHandleReplacement(void* original, uint64_t sourceProcess, uint64_t source, uint64_t targetProcess,
                                    uint64_t target, uint64_t access, uint64_t inherit, uint64_t options,
                                    REG_CONTEXT* context, uint64_t returnAddress) {
  // The seven arguments fill args[0] to args[6], and the rest are zero for callOriginal.
  uint64_t args[kMaxArgs] = {sourceProcess, source, targetProcess, target, access, inherit, options};
  volatile DWORD saved = GetLastError();
  uint64_t level = reinterpret_cast<uint64_t>(&saved);
  // An ignored caller's duplication runs under the guard and is neither recorded nor released.
  if (isIgnoredCaller(returnAddress)) {
    if (enterHandleProbeKeepError(level, saved)) {
      uint64_t r = callOriginal(original, args);
      leaveHandleProbe(GetLastError());
      return r;
    }
    SetLastError(saved);
    return callOriginal(original, args);
  }
  if (!enterHandleProbeKeepError(level, saved)) {
    SetLastError(saved);
    return callOriginal(original, args);
  }
  uint64_t created = 0;
  // The original writes into created, which the replacement can read without a guarded read.
  args[3] = reinterpret_cast<uint64_t>(&created);
  uint64_t raw = callOriginal(original, args);
  // The BOOL is taken from the low 32 bits of the raw result.
  BOOL result = static_cast<BOOL>(static_cast<uint32_t>(raw));
  saved = GetLastError();
  if (result && target != 0 && created != 0) {
    // The application's variable is written as the system would write it;
    // when it cannot be written the duplicate is closed again and the call
    // fails as it would have without the replacement, instead of faulting.
    SIZE_T written = 0;
    // Writing through WriteProcessMemory on this process returns an error for an unwritable target
    // instead of raising an exception in the replacement.
    if (!WriteProcessMemory(GetCurrentProcess(), reinterpret_cast<void*>(target), &created, sizeof(HANDLE),
                            &written) ||
        written != sizeof(HANDLE)) {
      // The duplicate exists in the target process, so it is closed there with
      // DUPLICATE_CLOSE_SOURCE and no destination.
      DuplicateHandle(reinterpret_cast<HANDLE>(targetProcess), reinterpret_cast<HANDLE>(created), nullptr, nullptr,
                      0, FALSE, DUPLICATE_CLOSE_SOURCE);
      created = 0;
      result = FALSE;
      raw = 0;
      saved = ERROR_NOACCESS;
    }
  }
  uint32_t tid = GetCurrentThreadId();
  // Which process handles name this process is known under the client lock.
  DuplicateOutcome outcome{sourceProcess, targetProcess, source, result ? created : 0, options, !!result};
  if (loaderLockHeld()) {
    // The outcome is copied to the heap because the deferred run happens after this frame has
    // returned. The v values are unused.
    deferWork(runDeferredDuplicate, DeferredWork{{0, 0, 0, 0}, returnAddress, tid, new (std::nothrow)
                                                  DuplicateOutcome(outcome)});
  } else {
    // The context is corrected only when a handle may be recorded.
    if (result && created != 0) correctCallContext(context, returnAddress);
    ZOV_LockClient();
    runDeferredWork();
    applyDuplicateLocked(outcome, context, returnAddress, tid);
    ZOV_UnlockClient();
  }
  // saved is the routine's own error, or ERROR_NOACCESS when the write-back failed.
  leaveHandleProbe(saved);
  return raw;
}

// ------------------------------------------------------------ GetTempFileName

// Only keeps what the routine does inside out of the records.
uint64_t getTempFileNameReplacement(void* original, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                    uint64_t returnAddress) {
  // Running the call inside the guard makes every handle routine replaced here that it reaches
  // count as nested, so none of those is recorded. The caller is not checked.
  uint64_t args[kMaxArgs] = {a1, a2, a3, a4};
  volatile DWORD saved = GetLastError();
  uint64_t level = reinterpret_cast<uint64_t>(&saved);
  (void)returnAddress;
  if (enterHandleProbeKeepError(level, saved)) {
    uint64_t r = callOriginal(original, args);
    leaveHandleProbe(GetLastError());
    return r;
  }
  SetLastError(saved);
  return callOriginal(original, args);
}

// ---------------------------------------------------- RtlDeleteCriticalSection

void runDeferredSectionRelease(const DeferredWork& w) { releaseHandle(w.v[0], kHandleCriticalSection); }

void deleteCriticalSectionReplacement(void* original, uint64_t section, REG_CONTEXT* context,
                                      uint64_t returnAddress) {
  uint64_t args[kMaxArgs] = {section};
  volatile DWORD saved = GetLastError();
  uint64_t level = reinterpret_cast<uint64_t>(&saved);
  (void)context;
  // An ignored caller's section is not released, and the call runs under the guard.
  if (isIgnoredCaller(returnAddress)) {
    if (enterHandleProbeKeepError(level, saved)) {
      callOriginal(original, args);
      leaveHandleProbe(GetLastError());
      return;
    }
    SetLastError(saved);
    callOriginal(original, args);
    return;
  }
  // When nested inside another replacement, the section is neither released nor guarded.
  if (isProbeNested(level)) {
    SetLastError(saved);
    callOriginal(original, args);
    return;
  }
  // The release is made before the original runs. Under the loader lock it is queued with thread
  // id 0 and no data, and runDeferredSectionRelease uses only v[0].
  if (loaderLockHeld()) {
    deferWork(runDeferredSectionRelease, DeferredWork{{section, 0, 0, 0}, returnAddress, 0, nullptr});
  } else {
    ZOV_LockClient();
    runDeferredWork();
    releaseHandle(section, kHandleCriticalSection);
    ZOV_UnlockClient();
  }
  // The call is not made under the guard: the section's own memory it frees
  // must still be seen as freed.
  SetLastError(saved);
  callOriginal(original, args);
}

// ------------------------------------------------------------ CreateProcessA/W

// The wide flag between the arguments and the context is not used.
uint64_t createProcessReplacement(void* original, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                                  uint64_t a6, uint64_t a7, uint64_t a8, uint64_t a9, uint64_t a10, uint64_t wide,
                                  REG_CONTEXT* context, uint64_t returnAddress) {
  // The ten arguments fill args[0] to args[9], and the remaining slots are zero.
  const uint64_t args[kMaxArgs] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
  (void)wide;
  // The CreateProcess family reads the process and thread handles through args[9].
  return runHandleFamily(kCreateProcess, original, args, context, returnAddress);
}

// Returns a default RTN for a routine that is missing or rejected. The registrations below test
// the result as a condition.
RTN findSafe(IMG img, const std::string& name) {
  RTN rtn = RTN_FindByName(img, name.c_str());
  if (!RTN_Valid(rtn) || !RTN_IsSafeForProbedReplacement(rtn)) return RTN();
  return rtn;
}

}  // namespace

// ============================================================ registrations

void replaceCloseHandle(IMG img, const std::string& name) {
  // GDI objects and device contexts live in the GDI map, windows in the
  // windows map: their deletions search there before the default map.
  if (name == "DeleteObject" || name == "_DeleteObject@4")
    registerFamily<kDeleteObject>(img, name, __LINE__);
  else if (name == "DeleteDC" || name == "_DeleteDC@4")
    registerFamily<kDeleteDC>(img, name, __LINE__);
  else if (name == "DestroyWindow" || name == "_DestroyWindow@4")
    registerFamily<kDestroyWindow>(img, name, __LINE__);
  else
    registerFamily<kCloseHandle>(img, name, __LINE__);
}

// Each wrapper binds one family to the Registration shape so the name tables can list it, and
// __LINE__ records the registration site.
void replaceCreateRemoteThread(IMG img, const std::string& n) { registerFamily<kCreateRemoteThread>(img, n, __LINE__); }
void replaceCreateToolhelp32Snapshot(IMG img, const std::string& n) { registerFamily<kSnapshot>(img, n, __LINE__); }
void replaceCreatePipe(IMG img, const std::string& n) { registerFamily<kCreatePipe>(img, n, __LINE__); }
void replaceCreateNamedPipe(IMG img, const std::string& n) { registerFamily<kCreateNamedPipe>(img, n, __LINE__); }
void replaceFindFirstFile(IMG img, const std::string& n) { registerFamily<kFindFirstFile>(img, n, __LINE__); }
void replaceFindFirstFileEx(IMG img, const std::string& n) { registerFamily<kFindFirstFileEx>(img, n, __LINE__); }
void replaceFindFirstFileTransacted(IMG img, const std::string& n) {
  registerFamily<kFindFirstFileTransacted>(img, n, __LINE__);
}
void replaceFindFirstStreamW(IMG img, const std::string& n) { registerFamily<kFindFirstStreamW>(img, n, __LINE__); }
void replaceFindFirstStreamTransactedW(IMG img, const std::string& n) {
  registerFamily<kFindFirstStreamTransactedW>(img, n, __LINE__);
}
void replaceCreateMailslot(IMG img, const std::string& n) { registerFamily<kCreateMailslot>(img, n, __LINE__); }
void replaceFindFirstChangeNotification(IMG img, const std::string& n) {
  registerFamily<kChangeNotification>(img, n, __LINE__);
}
void replaceCreateFile(IMG img, const std::string& n) { registerFamily<kCreateFile>(img, n, __LINE__); }
void replaceReOpenFile(IMG img, const std::string& n) { registerFamily<kReOpenFile>(img, n, __LINE__); }
void replaceCreateConsoleScreenBuffer(IMG img, const std::string& n) { registerFamily<kScreenBuffer>(img, n, __LINE__); }
void replaceCreateMemoryResourceNotification(IMG img, const std::string& n) {
  registerFamily<kMemoryNotification>(img, n, __LINE__);
}
void replaceHeapCreate(IMG img, const std::string& n) { registerFamily<kHeapCreate>(img, n, __LINE__); }
void replaceCreateFileMapping(IMG img, const std::string& n) { registerFamily<kCreateFileMapping>(img, n, __LINE__); }
void replaceOpenFileMapping(IMG img, const std::string& n) { registerFamily<kOpenFileMapping>(img, n, __LINE__); }
void replaceCreateIoCompletionPort(IMG img, const std::string& n) { registerFamily<kCompletionPort>(img, n, __LINE__); }
void replaceCreateEvent(IMG img, const std::string& n) { registerFamily<kCreateEvent>(img, n, __LINE__); }
void replaceCreateMutex(IMG img, const std::string& n) { registerFamily<kCreateMutex>(img, n, __LINE__); }
void replaceCreateSemaphore(IMG img, const std::string& n) { registerFamily<kCreateSemaphore>(img, n, __LINE__); }
void replaceCreateWaitableTimer(IMG img, const std::string& n) { registerFamily<kWaitableTimer>(img, n, __LINE__); }
void replaceOpenSemaphore(IMG img, const std::string& n) { registerFamily<kOpenSemaphore>(img, n, __LINE__); }
void replaceCreateJobObject(IMG img, const std::string& n) { registerFamily<kJobObject>(img, n, __LINE__); }
void replaceInitializeCriticalSection(IMG img, const std::string& n) {
  registerFamily<kInitCriticalSection>(img, n, __LINE__);
}
void replaceInitializeCriticalSectionAndSpinCount(IMG img, const std::string& n) {
  registerFamily<kInitCriticalSectionSpin>(img, n, __LINE__);
}
void replaceBeginUpdateResource(IMG img, const std::string& n) { registerFamily<kBeginUpdateResource>(img, n, __LINE__); }
void replaceEndUpdateResource(IMG img, const std::string& n) { registerFamily<kEndUpdateResource>(img, n, __LINE__); }
void replaceOpenProcess(IMG img, const std::string& n) { registerFamily<kOpenProcess>(img, n, __LINE__); }
void replaceCreateProcessWithLogonW(IMG img, const std::string& n) {
  registerFamily<kCreateProcessWithLogonW>(img, n, __LINE__);
}
void replaceCreateProcessAsUserW(IMG img, const std::string& n) { registerFamily<kCreateProcessAsUserW>(img, n, __LINE__); }
void replaceCreateProcessAsUserA(IMG img, const std::string& n) { registerFamily<kCreateProcessAsUserA>(img, n, __LINE__); }
void replaceLogonUserW(IMG img, const std::string& n) { registerFamily<kLogonUserW>(img, n, __LINE__); }
void replaceLogonUserA(IMG img, const std::string& n) { registerFamily<kLogonUserA>(img, n, __LINE__); }
void replaceOpenThreadToken(IMG img, const std::string& n) { registerFamily<kOpenThreadToken>(img, n, __LINE__); }
void replaceOpenProcessToken(IMG img, const std::string& n) { registerFamily<kOpenProcessToken>(img, n, __LINE__); }
void replaceCreateToken(IMG img, const std::string& n) { registerFamily<kCreateToken>(img, n, __LINE__); }
void replaceCreateRestrictedToken(IMG img, const std::string& n) {
  registerFamily<kCreateRestrictedToken>(img, n, __LINE__);
}
void replaceDuplicateToken(IMG img, const std::string& n) { registerFamily<kDuplicateToken>(img, n, __LINE__); }
void replaceDuplicateTokenEx(IMG img, const std::string& n) { registerFamily<kDuplicateTokenEx>(img, n, __LINE__); }
void replaceOpenEventLog(IMG img, const std::string& n) { registerFamily<kOpenEventLog>(img, n, __LINE__); }

void replaceDuplicateHandle(IMG img, const std::string& name) {
  PROTO proto = familyProto(kDuplicateHandle);
  // Registered with seven direct arguments, matching the seven parameters that follow original in
  // duplicateHandleReplacement.
  if (RTN rtn = findSafe(img, name))
    replaceRoutine(rtn, reinterpret_cast<void*>(&duplicateHandleReplacement), proto, 7, true, kFile, __LINE__);
}

void replaceDeleteCriticalSection(IMG img, const std::string& name) {
  PROTO proto = familyProto(kDeleteCriticalSection);
  // One direct argument, the section address, followed by the context and return address.
  if (RTN rtn = findSafe(img, name))
    replaceRoutine(rtn, reinterpret_cast<void*>(&deleteCriticalSectionReplacement), proto, 1, true, kFile, __LINE__);
}

void replaceGetTempFileName(IMG img, const std::string& name) {
  PROTO proto = familyProto(kGetTempFileName);
  RTN rtn = findSafe(img, name);
  if (!rtn) return;
  // The argument list follows getTempFileNameReplacement's parameters in order: prototype,
  // original, the four arguments, return address, then source file and line.
  const uint64_t kinds[] = {IARG_PROTO, reinterpret_cast<uint64_t>(proto), IARG_ORIGINAL_FUNCTION,
                            IARG_ARG_VALUE, 0, IARG_ARG_VALUE, 1, IARG_ARG_VALUE, 2, IARG_ARG_VALUE, 3,
                            IARG_RETURN_ADDRESS, IARG_SOURCE_FILE, reinterpret_cast<uint64_t>(kFile),
                            IARG_SOURCE_LINE, __LINE__};
  replaceRoutineWithList(rtn, reinterpret_cast<void*>(&getTempFileNameReplacement), kinds,
                         sizeof kinds / sizeof kinds[0]);
}

void replaceCreateProcess(IMG img, const std::string& name, uint32_t wide) {
  PROTO proto = familyProto(kCreateProcess);
  RTN rtn = findSafe(img, name);
  if (!rtn) return;
  // After the ten argument pairs comes the entry carrying wide, then the context and return
  // address, matching createProcessReplacement's parameter order.
  std::vector<uint64_t> kinds = {IARG_PROTO, reinterpret_cast<uint64_t>(proto), IARG_ORIGINAL_FUNCTION};
  for (uint64_t i = 0; i < 10; ++i) {
    kinds.push_back(IARG_ARG_VALUE);
    kinds.push_back(i);
  }
  kinds.insert(kinds.end(), {3, wide, IARG_CALL_CONTEXT, IARG_RETURN_ADDRESS, IARG_SOURCE_FILE,
                             reinterpret_cast<uint64_t>(kFile), IARG_SOURCE_LINE, __LINE__});
  replaceRoutineWithList(rtn, reinterpret_cast<void*>(&createProcessReplacement), kinds.data(), kinds.size());
}

// ================================================================ name tables

namespace {
typedef void (*Registration)(IMG, const std::string&);
// One registration row. A second name of null registers only the first name, and each name is also
// tried in its decorated form when n is not -1.
struct Row {
  const char* first;
  const char* second;  // null: a row of one name
  int n;               // decorated with "@n"; -1: no decorated form
  Registration reg;
};

// Each row registers its first name and, if present, its second, each through withDecorated with
// the row's n.
void runTable(IMG img, const Row* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    withDecorated(img, rows[i].first, rows[i].n, rows[i].reg);
    if (rows[i].second != nullptr) withDecorated(img, rows[i].second, rows[i].n, rows[i].reg);
  }
}

// Binds CreateProcessW to wide 1 and CreateProcessA to wide 0, although the replacement ignores
// that flag.
void createProcessW(IMG img, const std::string& n) { replaceCreateProcess(img, n, 1); }
void createProcessA(IMG img, const std::string& n) { replaceCreateProcess(img, n, 0); }
}  // namespace

void registerKernelHandleProbes(IMG img) {
  // For example, the CreateFile row registers CreateFileA and CreateFileW and their @28 forms.
  // Close rows use replaceCloseHandle, which routes by name. The Open rows for events, mutexes and
  // timers reuse the OpenSemaphore family, whose argument codes they share.
  static const Row rows[] = {
      {"CreateRemoteThread", nullptr, 28, replaceCreateRemoteThread},
      {"CreateProcessW", nullptr, 40, createProcessW},
      {"CreateProcessA", nullptr, 40, createProcessA},
      {"CreateToolhelp32Snapshot", nullptr, 8, replaceCreateToolhelp32Snapshot},
      {"OpenProcess", nullptr, 12, replaceOpenProcess},
      {"CreatePipe", nullptr, 16, replaceCreatePipe},
      {"CreateNamedPipeW", "CreateNamedPipeA", 32, replaceCreateNamedPipe},
      {"DuplicateHandle", nullptr, 28, replaceDuplicateHandle},
      {"FindFirstFileA", "FindFirstFileW", 8, replaceFindFirstFile},
      {"FindFirstFileExA", "FindFirstFileExW", 24, replaceFindFirstFileEx},
      {"FindFirstFileTransactedA", "FindFirstFileTransactedW", -1, replaceFindFirstFileTransacted},
      {"FindClose", nullptr, 4, replaceCloseHandle},
      {"CreateMailslotA", "CreateMailslotW", 16, replaceCreateMailslot},
      {"FindFirstChangeNotificationA", "FindFirstChangeNotificationW", 12, replaceFindFirstChangeNotification},
      {"FindFirstStreamW", nullptr, 16, replaceFindFirstStreamW},
      {"FindFirstStreamTransactedW", nullptr, -1, replaceFindFirstStreamTransactedW},
      {"FindCloseChangeNotification", nullptr, 4, replaceCloseHandle},
      {"CreateFileA", "CreateFileW", 28, replaceCreateFile},
      {"ReOpenFile", nullptr, 16, replaceReOpenFile},
      {"GetTempFileNameA", "GetTempFileNameW", 16, replaceGetTempFileName},
      {"CreateConsoleScreenBuffer", nullptr, 20, replaceCreateConsoleScreenBuffer},
      {"CreateMemoryResourceNotification", nullptr, 4, replaceCreateMemoryResourceNotification},
      {"HeapCreate", nullptr, 12, replaceHeapCreate},
      {"HeapDestroy", nullptr, 4, replaceCloseHandle},
      {"CreateFileMappingW", "CreateFileMappingA", 24, replaceCreateFileMapping},
      {"OpenFileMappingW", "OpenFileMappingA", 12, replaceOpenFileMapping},
      {"CreateIoCompletionPort", nullptr, 16, replaceCreateIoCompletionPort},
      {"CreateEventW", "CreateEventA", 16, replaceCreateEvent},
      {"OpenEventW", "OpenEventA", 12, replaceOpenSemaphore},
      {"CreateJobObjectW", "CreateJobObjectA", 8, replaceCreateJobObject},
      {"CreateMutexW", "CreateMutexA", 12, replaceCreateMutex},
      {"OpenMutexW", "OpenMutexA", 12, replaceOpenSemaphore},
      {"CreateSemaphoreW", "CreateSemaphoreA", 16, replaceCreateSemaphore},
      {"OpenSemaphoreW", "OpenSemaphoreA", 12, replaceOpenSemaphore},
      {"CreateWaitableTimerW", "CreateWaitableTimerA", 12, replaceCreateWaitableTimer},
      {"OpenWaitableTimerW", "OpenWaitableTimerA", 12, replaceOpenSemaphore},
      {"InitializeCriticalSection", nullptr, 4, replaceInitializeCriticalSection},
      {"InitializeCriticalSectionAndSpinCount", nullptr, 8, replaceInitializeCriticalSectionAndSpinCount},
      {"RtlDeleteCriticalSection", nullptr, 4, replaceDeleteCriticalSection},
      {"BeginUpdateResourceA", "BeginUpdateResourceW", 8, replaceBeginUpdateResource},
      {"EndUpdateResourceA", "EndUpdateResourceW", 8, replaceEndUpdateResource},
  };
  runTable(img, rows, sizeof rows / sizeof rows[0]);
}

void registerSecurityHandleProbes(IMG img) {
  // RegisterEventSource and OpenBackupEventLog reuse the OpenEventLog family. Rows with -1 are
  // registered without a decorated form.
  static const Row rows[] = {
      {"CreateProcessWithLogonW", nullptr, 44, replaceCreateProcessWithLogonW},
      {"CreateProcessAsUserW", nullptr, 44, replaceCreateProcessAsUserW},
      {"CreateProcessAsUserA", nullptr, 44, replaceCreateProcessAsUserA},
      {"LogonUserW", nullptr, 24, replaceLogonUserW},
      {"LogonUserA", nullptr, 24, replaceLogonUserA},
      {"CreateToken", nullptr, -1, replaceCreateToken},
      {"CreateRestrictedToken", nullptr, 36, replaceCreateRestrictedToken},
      {"OpenProcessToken", nullptr, 12, replaceOpenProcessToken},
      {"OpenThreadToken", nullptr, 16, replaceOpenThreadToken},
      {"DuplicateToken", nullptr, -1, replaceDuplicateToken},
      {"DuplicateTokenEx", nullptr, 24, replaceDuplicateTokenEx},
      {"OpenEventLogW", "OpenEventLogA", 8, replaceOpenEventLog},
      {"CloseEventLog", nullptr, 4, replaceCloseHandle},
      {"RegisterEventSourceW", "RegisterEventSourceA", 8, replaceOpenEventLog},
      {"DeregisterEventSource", nullptr, 4, replaceCloseHandle},
      {"OpenBackupEventLogW", "OpenBackupEventLogA", 8, replaceOpenEventLog},
  };
  runTable(img, rows, sizeof rows / sizeof rows[0]);
}

void registerHandleProbes(IMG img) {
  // CloseHandle is in no table, so its plain and decorated names are registered here before the
  // tables and the GDI and window registrations.
  replaceCloseHandle(img, "CloseHandle");
  replaceCloseHandle(img, "_CloseHandle@4");
  registerKernelHandleProbes(img);
  registerSecurityHandleProbes(img);
  registerGdiHandleProbes(img);
  registerWindowHandleProbes(img);
}

// ============================================================ handle section

uint64_t reportHandleLeaks(CHNReportContext* context, const CHandleMap& map) {
  // Writes one handle-leak entry per record in map and returns how many records were counted.
  // Records from the pipe thread and leaks the context excludes are skipped and not counted.
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  CHNReportWriter* writer = context != nullptr ? context->writer() : nullptr;
  if (h == nullptr || writer == nullptr) return 0;
  CHNThreadManager* threads = CHNThreadManager::existing();
  uint32_t pipeTid = threads != nullptr ? threads->getPipeThreadId() : 0;
  bool verbose = CHNCmdLineParser::instance()->isVerbose();
  uint64_t count = 0;
  for (const auto& e : map) {
    const HandleRecord& r = e.second;
    if (pipeTid != 0 && r.threadId == pipeTid) continue;
    bool pathExcluded = false;
    if (context->excludeLeak(pathExcluded, r.stackId, true)) continue;
    CTWKShadowStack frames;
    // A record whose stack cannot be read gets no entry, and only a verbose message, but still
    // counts below.
    if (h->stacks().getStack(r.stackId, frames, 0)) {
      writer->beginHandleLeak(r.returnAddress, r.threadId, r.handle, r.type, r.timeStamp);
      writer->writeLocation(r.returnAddress, frames);
      writer->writeStack(frames);
      writer->endHandleLeak();
    } else if (verbose) {
      CHNLogger::instance()->print("Can't get stack for address %p\n",
                                   reinterpret_cast<void*>(static_cast<uintptr_t>(r.stackId)));
    }
    ++count;
  }
  return count;
}

// Always returns true. Nothing is written when resource checking is off or when no handler or
// writer exists.
bool reportResourceSummary(CHNReportContext* context) {
  CHNCmdLineParser* config = CHNCmdLineParser::instance();
  if (config == nullptr || !config->checkResourceLeaks()) return true;
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  CHNReportWriter* writer = context != nullptr ? context->writer() : nullptr;
  if (h == nullptr || writer == nullptr) return true;
  // Queued work is applied first, so records made under the loader lock appear in the report.
  runDeferredWork();
  writer->beginHandleSection();
  uint64_t reported = 0;
  // found is the total size of these five maps. reported is the number reportHandleLeaks counted
  // for them, in this order.
  const CHandleMap* maps[] = {&h->kernelHandles, &h->type35Handles, &h->criticalSections, &h->windowHandles,
                              &h->gdiHandles};
  uint64_t found = 0;
  for (const CHandleMap* m : maps) found += m->size();
  if (found != 0) {
    writer->beginLostHandles();
    for (const CHandleMap* m : maps) reported += reportHandleLeaks(context, *m);
    if (reported != 0) context->setLeaksReported();
  } else {
    writer->reportNoLostHandles();
  }
  if (config->isVerbose()) {
    std::string s;
    s += "\n===== Resource analysis summary =====\n";
    s += "Total leaks reported: " + std::to_string(reported) + "\n";
    s += "Total leaks found:    " + std::to_string(found) + "\n";
    s += "\tAllocated handles: " + std::to_string(h->handleRegistrations) + "\n";
    s += "\tReleased handles:  " + std::to_string(h->handleReleases) + "\n\n";
    // For example, 12 undefined releases against 10 starting handles prints the warning.
    if (h->startingHandleCount < h->undefinedHandleReleases)
      s += "WARNING: number of unknown released resources is more than \n\tnumber of resource allocated on "
           "analysis start\n";
    s += "Starting handles:   " + std::to_string(h->startingHandleCount) + "\n";
    s += "Undefined released: " + std::to_string(h->undefinedHandleReleases) + "\n";
    s += "=====================================\n";
    CHNLogger::instance()->write(s.c_str());
  }
  return true;
}
