// Thread and process replacements: thread births and deaths with their
// stacks, the end of the process with the leak check of the moment, and the
// symbol resolution that must happen before a library goes away.
#include "probes_extra.h"

#include <windows.h>

#include <map>

#include "allocation_handler.h"
#include "cl_parser.h"
#include "leak_reporter.h"
#include "main.h"
#include "module_list.h"
#include "probes_prof.h"
#include "res_probes.h"
#include "symbols.h"
#include "thread_block.h"
#include "tool_log.h"
#include "ts_mngr.h"
#include "zov_probe.h"

using namespace LEVEL_ZOVCLIENT;

namespace {

const char kFile[] = "probes_extra";

const PROTO_PARAM kEnd{ZOV_CONTRACT::PROTO_PARAM_END, 0};
const PROTO_PARAM kPtr{1, 8};
const PROTO_PARAM kVoid{16, 0};

volatile bool exitProcessHandled = false;

struct ProtoCache {
  PROTO proto = nullptr;
  bool created = false;
};

// The registration by name: prototype on the first call, lookup, safety
// check, the once-per-address set when asked, then the replacement.
template <typename Make>
void registerByName(IMG img, const std::string& name, ProtoCache& cache, Make make, void* replacement,
                    uint32_t argCount, bool contextAndReturn, bool oncePerAddress, uint32_t line) {
  if (!cache.created) {
    cache.proto = make();
    cache.created = true;
  }
  RTN rtn = RTN_FindByName(img, name.c_str());
  if (!RTN_Valid(rtn)) return;
  if (!RTN_IsSafeForProbedReplacement(rtn)) {
    rtn = followJumpStub(rtn);
    if (!RTN_IsSafeForProbedReplacement(rtn)) return;
  }
  if (oncePerAddress && !claimRoutineAddress(rtn)) return;
  replaceRoutine(rtn, replacement, cache.proto, argCount, contextAndReturn, kFile, line);
}

// Leaves the guard when the scope ends, also on an unwind through it.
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

 private:
  bool active_ = true;
};

// ------------------------------------------------------------ thread starts
//
// A thread the application creates is made suspended, its start routine is
// noted under its id, and it is let go (unless the caller asked for it
// suspended). When it starts, the probe at the entry of the system's
// thread-start routine records its start stack: the routine as the innermost
// frame below the caller of that entry. When the thread ends, the routine
// tells a thread that returned from it from one that ended inside it.

struct ThreadStart {
  uint64_t routine;  // the start routine the application gave
  bool started;      // its start stack was recorded
};

// Threads created by the application, by id (client lock held).
std::map<uint32_t, ThreadStart>& threadStarts() {
  static std::map<uint32_t, ThreadStart>* starts = new std::map<uint32_t, ThreadStart>();
  return *starts;
}

// The system's thread-start routine, where every new thread enters before
// its start routine runs; [low, high) of its code, 0 until found.
uint64_t g_startThunkLow = 0;
uint64_t g_startThunkHigh = 0;

// The module holding an address; null when none.
HMODULE moduleOf(uint64_t address) {
  HMODULE m = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(address), &m))
    return nullptr;
  return m;
}

// Calls from the tool itself or from the VM library create the tool's own
// threads, which are not the application's.
bool isToolCaller(uint64_t returnAddress) {
  static HMODULE self = moduleOf(reinterpret_cast<uint64_t>(&threadStarts));
  static HMODULE vm = GetModuleHandleW(L"zovvm.dll");
  HMODULE m = moduleOf(returnAddress);
  return m != nullptr && (m == self || m == vm);
}

void runDeferredThreadStart(const DeferredWork& w) {
  threadStarts()[static_cast<uint32_t>(w.v[0])] = ThreadStart{w.v[1], false};
}

// Notes the start routine of a thread just created (client lock taken; kept
// aside on a thread that holds the loader's lock, see deferWork).
void noteThreadStart(uint32_t tid, uint64_t routine) {
  if (tid == 0 || routine == 0) return;
  if (loaderLockHeld()) {
    deferWork(runDeferredThreadStart, DeferredWork{{tid, routine, 0, 0}, 0, 0, nullptr});
    return;
  }
  ZOV_LockClient();
  runDeferredWork();
  threadStarts()[tid] = ThreadStart{routine, false};
  ZOV_UnlockClient();
}

// The inserted call at the entry of the thread-start routine, on the new
// thread before its start routine runs; returnAddress is the caller of that
// entry, the outermost code of the thread.
void threadStartProbe(ADDRINT returnAddress) {
  if (isProcessExiting()) return;
  DWORD error = GetLastError();
  uint32_t tid = GetCurrentThreadId();
  volatile int level = 0;
  uint64_t here = reinterpret_cast<uint64_t>(&level);
  if (!isProbeNested(here)) {
    GuardScope guard(here);
    ZOV_LockClient();
    runDeferredWork();  // the note of this thread's start may be kept aside
    auto it = threadStarts().find(tid);
    CHNAllocationHandler* h = CHNAllocationHandler::instance();
    if (it != threadStarts().end() && !it->second.started && h != nullptr) {
      it->second.started = true;
      uint64_t caller = returnAddress;
      StackId outer = h->captureStack(&caller, nullptr);
      CTWKShadowStack routine;
      routine.push(it->second.routine);
      StackId start = h->stacks().insert(routine, outer, 0);
      CHNThreadManager::instance()->setThreadStack(tid, start, 2, 0);
    }
    ZOV_UnlockClient();
  }
  SetLastError(error);
}

// True when a thread that ends with this stack had returned from its start
// routine: the walk reached the thread-start routine and met no frame of the
// start routine on the way; when the routine's extent is not known (no
// symbol starts there), no frame of its module (client lock held, on the
// ending thread).
bool returnedFromStartRoutine(CHNAllocationHandler* h, StackId death, uint64_t routine) {
  if (g_startThunkLow == 0) return false;
  uint64_t low = 0, high = 0;
  RTN rtn = RTN_FindByAddress(routine);
  if (RTN_Valid(rtn) && RTN_Address(rtn) == routine) {
    low = routine;
    high = low + RTN_Size(rtn);
  } else {
    IMG img = IMG_FindByAddress(routine);
    if (!IMG_Valid(img)) return false;
    low = IMG_LowAddress(img);
    high = IMG_HighAddress(img) + 1;
  }
  CTWKShadowStack frames;
  if (!h->stacks().getStack(death, frames, 0)) return false;
  bool reachedStart = false;
  for (const TWKSSEntry& f : frames) {
    if (f.address >= low && f.address < high) return false;
    if (f.address >= g_startThunkLow && f.address < g_startThunkHigh) reachedStart = true;
  }
  if (reachedStart) return true;
  // The recorded stack stops short of both (no stacks, a small depth, a
  // thread ended through the C runtime's own start routine): the thread's
  // stack itself tells, walked once here on the ending thread.
  void* pcs[64];
  USHORT n = RtlCaptureStackBackTrace(0, 64, pcs, nullptr);
  for (USHORT i = 0; i < n; ++i) {
    uint64_t pc = reinterpret_cast<uint64_t>(pcs[i]);
    if (pc > low && pc <= high) return false;  // a return address into the routine
    if (pc > g_startThunkLow && pc <= g_startThunkHigh) return true;
  }
  return false;
}

typedef void (*ExitProcessFn)(UINT);
typedef BOOL (*FreeLibraryFn)(HMODULE);
typedef void (*ExitThreadFn)(DWORD);
typedef HANDLE (*CreateThreadFn)(void*, SIZE_T, void*, void*, DWORD, DWORD*);
typedef BOOL (*TerminateThreadFn)(HANDLE, DWORD);
typedef uintptr_t (*BeginThreadExFn)(void*, unsigned, void*, void*, unsigned, unsigned*);

// How long the end of the process tries to take the loader lock before it
// goes on without the client lock.
const ULONGLONG kLoaderLockWaitMs = 2000;

// Takes the loader lock, which the original of ExitProcess takes first, for
// a thread that holds the client lock: the loader lock's owner may itself
// be waiting for the client lock, so while the loader lock is busy the
// client lock is let go for a moment. False when the loader lock stayed
// busy (the client lock is then held as on entry); the loader lock is then
// left to the original.
bool takeLoaderLockHoldingClientLock() {
  const uint8_t* peb = reinterpret_cast<const uint8_t*>(LEVEL_BASE::TebRead64(LEVEL_BASE::TEB_PEB));
  RTL_CRITICAL_SECTION* loader = peb != nullptr ? *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + 0x110) : nullptr;
  if (loader == nullptr) return true;
  const ULONGLONG start = GetTickCount64();
  for (DWORD round = 0; !TryEnterCriticalSection(loader); ++round) {
    if (GetTickCount64() - start >= kLoaderLockWaitMs) return false;
    ZOV_UnlockClient();
    Sleep(round < 16 ? 0 : 1);
    ZOV_LockClient();
  }
  return true;
}

void exitProcessReplacement(ExitProcessFn original, UINT exitCode, REG_CONTEXT* context, ADDRINT returnAddress) {
  ZOV_LockClient();
  if (!exitProcessHandled) {
    setProcessExiting();
    CHNAllocationHandler* h = CHNAllocationHandler::instance();
    if (h != nullptr) {
      correctCallContext(context, returnAddress);
      ZOV_LockClient();
      h->recordThreadStack(returnAddress, GetCurrentThreadId(), context, 1, 0);
      ZOV_UnlockClient();
    }
    if (!CHNCmdLineParser::instance()->collectTrace()) {
      if (h != nullptr) h->resolveNewStacks();
      CHNReportContext* report = CHNReportContext::instance();
      if (report != nullptr) report->checkLeaksAtExit();
    }
    exitProcessHandled = true;
    // The results are written now, while every thread is still whole: the
    // original ends the other threads wherever they are, and one ended
    // inside the system's heap can leave it unusable for the rest of the
    // exit (the exit routine would then never write them).
    writeResultsAtExit();
  }
  // The original ends the other threads while this thread still holds the
  // client lock: a thread of the application waits for it at its next
  // replaced call and is ended there, outside the system's own locks.
  const bool firstPass = parkOtherThreadsAtExit();
  if (!takeLoaderLockHoldingClientLock()) ZOV_UnlockClient();
  if (firstPass) waitOtherThreadsOutOfSystemCode();
  original(exitCode);
}

BOOL freeLibraryReplacement(FreeLibraryFn original, HMODULE module) {
  DWORD error = GetLastError();
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (h != nullptr) {
    ZOV_LockClient();
    h->resolveNewStacks();
    // The source lines of the library's frames are asked for while the
    // symbol server still holds its debug information.
    if (CHNModuleList* modules = CHNModuleList::instance())
      for (const auto& m : modules->modules)
        if (!m.second.unloaded && m.second.low == reinterpret_cast<uint64_t>(module))
          CHNSymbols::instance()->resolveLines(m.second.low, m.second.high);
    // The library's code may go: what was learnt per code address goes too.
    h->forgetCodeCaches();
    ZOV_UnlockClient();
  }
  SetLastError(error);
  return original(module);
}

// The thread-end body of ExitThread and TerminateThread: records the death
// stack of the calling thread outside the original.
void recordThreadEnd(uint64_t level, DWORD error, REG_CONTEXT* context, ADDRINT returnAddress, bool dropCache) {
  if (isExcludedCaller(returnAddress) || isProbeNested(level)) return;
  GuardScope guard(level);
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (h != nullptr) {
    correctCallContext(context, returnAddress);
    ZOV_LockClient();
    h->recordThreadStack(returnAddress, GetCurrentThreadId(), context, 1, 0);
    ZOV_UnlockClient();
    if (dropCache) h->dropThreadStackCache();
  }
  guard.leave();
  SetLastError(error);
}

void exitThreadReplacement(ExitThreadFn original, DWORD exitCode, REG_CONTEXT* context, ADDRINT returnAddress) {
  volatile DWORD error = GetLastError();
  uint64_t level = reinterpret_cast<uint64_t>(&error);
  if (isExcludedCaller(returnAddress) && !isProbeNested(level)) {
    enterProbeGuardKeepError(level, error);
    original(exitCode);  // does not return
  }
  recordThreadEnd(level, error, context, returnAddress, true);
  SetLastError(error);
  original(exitCode);
}

// The routine every thread end passes through when the one the application
// calls by name forwards to it: records the death stack of a thread of the
// application (one the thread table knows, never the pipe thread). A thread
// that returned from its start routine ends where its start stack leads.
void exitUserThreadReplacement(ExitThreadFn original, DWORD exitCode, REG_CONTEXT* context, ADDRINT returnAddress) {
  volatile DWORD error = GetLastError();
  uint64_t level = reinterpret_cast<uint64_t>(&error);
  if (isExcludedCaller(returnAddress) && !isProbeNested(level)) {
    enterProbeGuardKeepError(level, error);
    original(exitCode);  // does not return
  }
  uint32_t tid = GetCurrentThreadId();
  CHNThreadManager* threads = CHNThreadManager::existing();
  if (!isProbeNested(level) && threads != nullptr && tid != threads->getPipeThreadId() && threads->knowsThread(tid)) {
    GuardScope guard(level);
    CHNAllocationHandler* h = CHNAllocationHandler::instance();
    if (h != nullptr) {
      correctCallContext(context, returnAddress);
      ZOV_LockClient();
      uint64_t caller = returnAddress;
      StackId death = h->captureStack(&caller, context);
      auto it = threadStarts().find(tid);
      if (it != threadStarts().end()) {
        if (it->second.started && returnedFromStartRoutine(h, death, it->second.routine)) {
          StackId start = threads->getStartStack(tid);
          if (start != kNoStackId) death = start;
        }
        threadStarts().erase(it);
      }
      threads->setThreadStack(tid, death, 1, 0);
      ZOV_UnlockClient();
      h->dropThreadStackCache();
    }
    guard.leave();
  }
  SetLastError(error);
  original(exitCode);
}

// How long TerminateThread waits, holding the client lock, for the thread it
// ended to be gone.
const DWORD kThreadEndWaitMs = 2000;

BOOL terminateThreadReplacement(TerminateThreadFn original, HANDLE thread, DWORD exitCode, REG_CONTEXT* context,
                                ADDRINT returnAddress) {
  volatile DWORD error = GetLastError();
  uint64_t level = reinterpret_cast<uint64_t>(&error);
  if (isExcludedCaller(returnAddress) && !isProbeNested(level)) {
    GuardScope guard(level);
    SetLastError(error);
    BOOL r = original(thread, exitCode);
    DWORD after = GetLastError();
    guard.leave();
    SetLastError(after);
    return r;
  }
  recordThreadEnd(level, error, context, returnAddress, false);
  // The thread must not die inside the checker's bookkeeping, holding the
  // client lock: every later record of the process would wait for it for
  // good. While this thread holds the lock, the other one is outside it;
  // the end is asynchronous, so the lock is kept until the thread is gone
  // (for a moment at most). A thread that ends itself holds nothing then.
  const DWORD target = GetThreadId(thread);
  const bool other = target != GetCurrentThreadId();
  if (other) ZOV_LockClient();
  SetLastError(error);
  BOOL r = original(thread, exitCode);
  if (other) {
    DWORD after = GetLastError();
    if (r) {
      HANDLE ending = OpenThread(SYNCHRONIZE, FALSE, target);
      if (ending != nullptr) {
        WaitForSingleObject(ending, kThreadEndWaitMs);
        CloseHandle(ending);
      }
    }
    ZOV_UnlockClient();
    SetLastError(after);
  }
  return r;
}

inline HANDLE asHandle(HANDLE h) { return h; }
inline HANDLE asHandle(uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

// The records of a thread created on a thread that held the loader's lock.
void runDeferredThreadCreation(const DeferredWork& w) {
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (h == nullptr) return;
  StackId stack = h->recordThreadStack(w.returnAddress, static_cast<uint32_t>(w.v[0]), nullptr, 0, w.threadId);
  if (w.v[2] != 0) h->registerHandle(w.returnAddress, w.threadId, w.v[1], 0, nullptr, stack);
}

// The creation body of CreateThread and _beginthreadex. Failed() tells a
// failed result; Call(idOut, flags) calls the original. A thread created for
// the application is held suspended until its start routine is noted, so
// that its start is recorded whenever it runs.
template <typename Result, typename Call, typename Failed>
Result threadCreationBody(uint64_t level, DWORD error, DWORD* callerId, REG_CONTEXT* context, ADDRINT returnAddress,
                          bool recordHandle, void* start, DWORD flags, Call call, Failed failed) {
  if (isExcludedCaller(returnAddress)) {
    if (!isProbeNested(level)) {
      GuardScope guard(level);
      SetLastError(error);
      Result r = call(callerId, flags);
      DWORD after = GetLastError();
      guard.leave();
      SetLastError(after);
      return r;
    }
    SetLastError(error);
    return call(callerId, flags);
  }
  if (isProbeNested(level)) {
    SetLastError(error);
    return call(callerId, flags);
  }
  GuardScope guard(level);
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  bool track = h != nullptr && start != nullptr && !isToolCaller(returnAddress);
  bool hold = track && (flags & CREATE_SUSPENDED) == 0;
  DWORD newId = 0;
  SetLastError(error);
  Result r = call(&newId, hold ? flags | CREATE_SUSPENDED : flags);
  error = GetLastError();
  if (callerId != nullptr && (!recordHandle ? !failed(r) : true)) *callerId = newId;
  if (h != nullptr && !failed(r)) {
    uint32_t self = GetCurrentThreadId();
    bool handle = recordHandle && CHNCmdLineParser::instance()->checkResourceLeaks();
    if (loaderLockHeld()) {
      deferWork(runDeferredThreadCreation,
                DeferredWork{{newId, reinterpret_cast<uint64_t>(r), handle ? 1u : 0u, 0}, returnAddress, self, nullptr});
    } else {
      correctCallContext(context, returnAddress);
      ZOV_LockClient();
      runDeferredWork();
      StackId stack = h->recordThreadStack(returnAddress, newId, context, 0, self);
      if (handle) h->registerHandle(returnAddress, self, reinterpret_cast<uint64_t>(r), 0, context, stack);
      ZOV_UnlockClient();
    }
  }
  HANDLE thread = asHandle(r);
  if (track && !failed(r) && thread != nullptr) noteThreadStart(newId, reinterpret_cast<uint64_t>(start));
  if (hold && !failed(r) && thread != nullptr && ResumeThread(thread) == static_cast<DWORD>(-1))
    CHNLogger::instance()->print("Error: thread %u created for the application could not be resumed (error %u)",
                                 static_cast<unsigned>(newId), static_cast<unsigned>(GetLastError()));
  guard.leave();
  SetLastError(error);
  return r;
}

HANDLE createThreadReplacement(CreateThreadFn original, void* attributes, SIZE_T stackSize, void* start,
                               void* parameter, DWORD flags, DWORD* threadId, REG_CONTEXT* context,
                               ADDRINT returnAddress) {
  volatile DWORD error = GetLastError();
  uint64_t level = reinterpret_cast<uint64_t>(&error);
  if (stackSize != 0) stackSize += 0x10000;
  return threadCreationBody<HANDLE>(
      level, error, threadId, context, returnAddress, true, start, flags,
      [&](DWORD* id, DWORD f) { return original(attributes, stackSize, start, parameter, f, id); },
      [](HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; });
}

uintptr_t beginThreadExReplacement(BeginThreadExFn original, void* security, unsigned stackSize, void* start,
                                   void* argList, unsigned flags, unsigned* threadId, REG_CONTEXT* context,
                                   ADDRINT returnAddress) {
  volatile DWORD error = GetLastError();
  uint64_t level = reinterpret_cast<uint64_t>(&error);
  return threadCreationBody<uintptr_t>(
      level, error, reinterpret_cast<DWORD*>(threadId), context, returnAddress, false, start, flags,
      [&](DWORD* id, DWORD f) {
        return original(security, stackSize, start, argList, f, reinterpret_cast<unsigned*>(id));
      },
      [](uintptr_t r) { return r == static_cast<uintptr_t>(-1); });
}

}  // namespace

void replaceExitProcess(IMG img, const std::string& name) {
  static ProtoCache cache;
  registerByName(
      img, name, cache, [] { return PROTO_Create(kVoid, 4, "protoExitProcess", PROTO_PARAM{9, 4}, kEnd); },
      reinterpret_cast<void*>(&exitProcessReplacement), 1, true, true, __LINE__);
}

void replaceFreeLibrary(IMG img, const std::string& name) {
  static ProtoCache cache;
  registerByName(
      img, name, cache, [] { return PROTO_Create(PROTO_PARAM{8, 4}, 4, "protoFreeLibrary", kPtr, kEnd); },
      reinterpret_cast<void*>(&freeLibraryReplacement), 1, false, true, __LINE__);
}

namespace {

ProtoCache g_exitThreadProto;
PROTO exitThreadProto() {
  if (!g_exitThreadProto.created) {
    g_exitThreadProto.proto = PROTO_Create(kVoid, 4, "protoExitThread", PROTO_PARAM{11, 4}, kEnd);
    g_exitThreadProto.created = true;
  }
  return g_exitThreadProto.proto;
}

// The routine a forwarded ExitThread leads to, until the image holding it
// is known (images may be reported in any order); 0 when none is awaited.
uint64_t g_forwardedExitThread = 0;
std::map<uint64_t, bool> g_forwardsReplaced;

// Replaces the routine at the address when its image is known; false when
// it is not known yet.
bool replaceForwardTarget(uint64_t target) {
  RTN rtn = RTN_FindByAddress(target);
  if (!RTN_Valid(rtn) || RTN_Address(rtn) != target) return false;
  if (!RTN_IsSafeForProbedReplacement(rtn)) {
    rtn = followJumpStub(rtn);
    if (!RTN_IsSafeForProbedReplacement(rtn)) return true;
  }
  if (!g_forwardsReplaced.emplace(RTN_Address(rtn), true).second) return true;
  replaceRoutine(rtn, reinterpret_cast<void*>(&exitUserThreadReplacement), exitThreadProto(), 1, true, kFile,
                 __LINE__);
  return true;
}

}  // namespace

void replaceExitThread(IMG img, const std::string& name) {
  if (RTN_Valid(RTN_FindByName(img, name.c_str()))) {
    registerByName(
        img, name, g_exitThreadProto, [] { return exitThreadProto(); },
        reinterpret_cast<void*>(&exitThreadReplacement), 1, true, false, __LINE__);
    return;
  }
  exitThreadProto();
  // No routine of that name: the export forwards to another library's
  // routine (kernel32's to ntdll's RtlExitUserThread), which every end of a
  // thread passes through. That routine is replaced once, as soon as the
  // image holding it is known.
  HMODULE module = reinterpret_cast<HMODULE>(IMG_StartAddress(img));
  uint64_t target = reinterpret_cast<uint64_t>(reinterpret_cast<void*>(GetProcAddress(module, name.c_str())));
  if (target == 0) return;
  if (!replaceForwardTarget(target)) g_forwardedExitThread = target;
}

void replaceForwardedExitThread(IMG img) {
  uint64_t target = g_forwardedExitThread;
  if (target == 0 || target < IMG_LowAddress(img) || target > IMG_HighAddress(img)) return;
  if (replaceForwardTarget(target)) g_forwardedExitThread = 0;
}

void replaceCreateThread(IMG img, const std::string& name) {
  static ProtoCache cache;
  registerByName(
      img, name, cache,
      [] {
        return PROTO_Create(kPtr, 4, "protoCreateThread", kPtr, PROTO_PARAM{13, 8}, kPtr, kPtr, PROTO_PARAM{11, 4},
                            kPtr, kEnd);
      },
      reinterpret_cast<void*>(&createThreadReplacement), 6, true, false, __LINE__);
}

void replaceTerminateThread(IMG img, const std::string& name) {
  static ProtoCache cache;
  registerByName(
      img, name, cache,
      [] { return PROTO_Create(kVoid, 4, "protoTerminateThread", kPtr, PROTO_PARAM{11, 4}, kEnd); },
      reinterpret_cast<void*>(&terminateThreadReplacement), 2, true, false, __LINE__);
}

void replaceBeginThreadEx(IMG img, const std::string& name) {
  static ProtoCache cache;
  registerByName(
      img, name, cache,
      [] {
        return PROTO_Create(PROTO_PARAM{13, 8}, 2, "proto_beginthread", kPtr, PROTO_PARAM{9, 4}, kPtr, kPtr,
                            PROTO_PARAM{9, 4}, kPtr, kEnd);
      },
      reinterpret_cast<void*>(&beginThreadExReplacement), 6, true, false, __LINE__);
}

void insertThreadStartProbe(IMG img, const std::string& name) {
  RTN rtn = RTN_FindByName(img, name.c_str());
  if (!RTN_Valid(rtn)) return;
  if (!RTN_IsSafeForProbe(rtn)) {
    rtn = followJumpStub(rtn);
    if (!RTN_IsSafeForProbe(rtn)) return;
  }
  if (g_startThunkLow != 0) return;  // one thread-start routine per process
  static PROTO proto = PROTO_Create(kVoid, 4, "protoBaseThreadInitThunk", PROTO_PARAM{11, 4}, kPtr, kPtr, kEnd);
  g_startThunkLow = RTN_Address(rtn);
  g_startThunkHigh = g_startThunkLow + RTN_Size(rtn);
  RTN_InsertProbedCallWithArgs(rtn, 1, reinterpret_cast<AFUNPTR>(&threadStartProbe), IARG_PROTO, proto,
                               IARG_RETURN_ADDRESS, IARG_SOURCE_FILE, kFile, IARG_SOURCE_LINE, __LINE__,
                               IARG_LIST_END);
}
