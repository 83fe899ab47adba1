// Thread and process replacements: thread births and deaths with their
// stacks, the end of the process with the leak check of the moment, and the
// symbol resolution that must happen before a library goes away.
#include "probes_extra.h"

#include <windows.h>

#include "allocation_handler.h"
#include "cl_parser.h"
#include "leak_reporter.h"
#include "probes_prof.h"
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

typedef void (*ExitProcessFn)(UINT);
typedef BOOL (*FreeLibraryFn)(HMODULE);
typedef void (*ExitThreadFn)(DWORD);
typedef HANDLE (*CreateThreadFn)(void*, SIZE_T, void*, void*, DWORD, DWORD*);
typedef BOOL (*TerminateThreadFn)(HANDLE, DWORD);
typedef uintptr_t (*BeginThreadExFn)(void*, unsigned, void*, void*, unsigned, unsigned*);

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
  }
  ZOV_UnlockClient();
  original(exitCode);
}

BOOL freeLibraryReplacement(FreeLibraryFn original, HMODULE module) {
  DWORD error = GetLastError();
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (h != nullptr) {
    ZOV_LockClient();
    h->resolveNewStacks();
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
  SetLastError(error);
  return original(thread, exitCode);
}

// The creation body of CreateThread and _beginthreadex. Failed() tells a
// failed result; Call(idOut) calls the original.
template <typename Result, typename Call, typename Failed>
Result threadCreationBody(uint64_t level, DWORD error, DWORD* callerId, REG_CONTEXT* context, ADDRINT returnAddress,
                          bool recordHandle, Call call, Failed failed) {
  if (isExcludedCaller(returnAddress)) {
    if (!isProbeNested(level)) {
      GuardScope guard(level);
      SetLastError(error);
      Result r = call(callerId);
      DWORD after = GetLastError();
      guard.leave();
      SetLastError(after);
      return r;
    }
    SetLastError(error);
    return call(callerId);
  }
  if (isProbeNested(level)) {
    SetLastError(error);
    return call(callerId);
  }
  GuardScope guard(level);
  DWORD newId = 0;
  SetLastError(error);
  Result r = call(&newId);
  error = GetLastError();
  if (callerId != nullptr && (!recordHandle ? !failed(r) : true)) *callerId = newId;
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (h != nullptr && !failed(r)) {
    correctCallContext(context, returnAddress);
    uint32_t self = GetCurrentThreadId();
    ZOV_LockClient();
    StackId stack = h->recordThreadStack(returnAddress, newId, context, 0, self);
    if (recordHandle && CHNCmdLineParser::instance()->checkResourceLeaks()) {
      h->registerHandle(returnAddress, self, reinterpret_cast<uint64_t>(r), 0, context, stack);
    }
    ZOV_UnlockClient();
  }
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
      level, error, threadId, context, returnAddress, true,
      [&](DWORD* id) { return original(attributes, stackSize, start, parameter, flags, id); },
      [](HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; });
}

uintptr_t beginThreadExReplacement(BeginThreadExFn original, void* security, unsigned stackSize, void* start,
                                   void* argList, unsigned flags, unsigned* threadId, REG_CONTEXT* context,
                                   ADDRINT returnAddress) {
  volatile DWORD error = GetLastError();
  uint64_t level = reinterpret_cast<uint64_t>(&error);
  return threadCreationBody<uintptr_t>(
      level, error, reinterpret_cast<DWORD*>(threadId), context, returnAddress, false,
      [&](DWORD* id) {
        return original(security, stackSize, start, argList, flags, reinterpret_cast<unsigned*>(id));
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

void replaceExitThread(IMG img, const std::string& name) {
  static ProtoCache cache;
  registerByName(
      img, name, cache, [] { return PROTO_Create(kVoid, 4, "protoExitThread", PROTO_PARAM{11, 4}, kEnd); },
      reinterpret_cast<void*>(&exitThreadReplacement), 1, true, false, __LINE__);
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
