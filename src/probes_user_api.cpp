// The annotation API (__wxa_ routines): pause and resume, thread names,
// custom heaps bracketing their allocations, releases and reallocations;
// and the thread-naming probe at the entry of RaiseException.
#include "probes_user_api.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "allocation_handler.h"
#include "cl_parser.h"
#include "hnx_leak_reporter.h"
#include "probes_prof.h"
#include "tool_log.h"
#include "ts_mngr.h"
#include "zov_probe.h"

using namespace LEVEL_ZOVCLIENT;

namespace {

// Source file name handed to every registration below, together with the registration's own
// __LINE__.
const char kFile[] = "probes_user_api";
const PROTO_PARAM kEnd{ZOV_CONTRACT::PROTO_PARAM_END, 0};
const PROTO_PARAM kPtr{1, 8};
const PROTO_PARAM kVoid{16, 0};
const PROTO_PARAM kSize{13, 8};
const PROTO_PARAM kFlag{2, 1};

// The registry of custom heaps, ordered by address; its records are never
// freed, so a handle stays valid for the whole run.
std::set<CHNCustomAllocator*>& registry() {
  // A function-local static, so the set exists before the first registration or lookup, whichever
  // comes first.
  static std::set<CHNCustomAllocator*> set;
  return set;
}
// The registry's own lock, not the client lock: a custom heap may be used on
// a thread that holds the loader's lock, which must not wait for the client
// lock. No holder of this one waits for anything.
SRWLOCK g_registryLock = SRWLOCK_INIT;

// Takes the lock shared so that lookups from many threads do not block each other; the error line
// is written outside the lock, once per call with an unknown handle.
bool isRegistered(void* handle, const char* errorLine) {
  AcquireSRWLockShared(&g_registryLock);
  bool known = registry().count(static_cast<CHNCustomAllocator*>(handle)) != 0;
  ReleaseSRWLockShared(&g_registryLock);
  if (!known) CHNLogger::instance()->write(errorLine);
  return known;
}

inline uint64_t stackPointer(REG_CONTEXT* context) {
  // With a null context the stack pointer reads as 0, so the begin replacements then enter the
  // guard at level 24 or 32 and the end replacements compare against 0.
  return context == nullptr ? 0 : ZOV_ReadContextRegister(context, REG_STACK_PTR);
}

bool guardedRead(const void* address, void* out, size_t size);

// The block address the program stored at address; false when there is
// none or it cannot be read.
bool readBlockAddress(void* const* address, void** block) {
  *block = nullptr;
  // Fails on a null pointer, an unreadable pointer or a stored null, and in each case leaves
  // *block null.
  return address != nullptr && guardedRead(address, block, sizeof *block) && *block != nullptr;
}

void releaseBlock(CHNAllocationHandler* h, void* block, uint64_t returnAddress, uint32_t tid, REG_CONTEXT* context) {
  // Which removal runs is decided per call from the command line, so the checked path also gets
  // the caller's context for its report.
  if (CHNCmdLineParser::instance()->checkDoubleDeallocation()) {
    h->removeAllocationChecked(reinterpret_cast<uint64_t>(block), returnAddress, tid, context);
  } else {
    h->removeAllocation(reinterpret_cast<uint64_t>(block));
  }
}

// ------------------------------------------------------------ replacements

void wxaThreadSetNameW(void*, const wchar_t* name) {
  CHNThreadManager::instance()->setThreadNameW(GetCurrentThreadId(), name);
}

void wxaThreadSetNameA(void*, const char* name) {
  CHNThreadManager::instance()->setThreadName(GetCurrentThreadId(), name);
}

void wxaPause(void*) { CHNController::instance()->pause(); }

void wxaResume(void*) { CHNController::instance()->resume(); }

void wxaAllocateBegin(void* handle, REG_CONTEXT* context) {
  if (!isRegistered(handle, "ERROR in custom allocator: allocate_begin for non-registered alloc family")) return;
  // The marker is set above the begin call's own stack pointer. Begin at sp 0x1000 stores 0x1018.
  // The matching end, called from the same frame at sp 0x1000, finds 0x1018 >= 0x1000 and records.
  // Allocations made by the heap's own code in between run lower on the stack and are seen as
  // nested.
  uint64_t level = stackPointer(context) + 24;
  if (!isProbeNested(level)) enterProbeGuard(level);
}

void wxaAllocateEnd(void* handle, void** address, uint64_t size, uint64_t initialized, REG_CONTEXT* context,
                    ADDRINT returnAddress) {
  if (!isRegistered(handle, "ERROR in custom allocator:: allocate_end for non-registered alloc family")) return;
  // Not nested means the begin call did not leave a marker covering this frame, so there is
  // nothing to record and no guard to leave.
  if (!isProbeNested(stackPointer(context))) return;
  uint32_t tid = GetCurrentThreadId();
  // Run before any recording, so the stored context is the caller's view just after the return.
  correctCallContext(context, returnAddress);
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  void* block = nullptr;
  if (h != nullptr && readBlockAddress(address, &block)) {
    // A thread holding the loader's lock must not wait for the client lock, so it records the
    // allocation aside instead. A zero size is dropped on this path, while the locked path records
    // it.
    if (loaderLockHeld()) {
      if (size != 0) CHNAllocationHandler::deferAllocation(size, reinterpret_cast<uint64_t>(block), returnAddress, tid);
    } else {
      ZOV_LockClient();
      h->addAllocation(size, 1, reinterpret_cast<uint64_t>(block), returnAddress, tid,
                       context);
      ZOV_UnlockClient();
    }
  }
  // Reached on every path past the nesting check, including when the block address could not be
  // read.
  leaveProbeGuard();
}

void wxaFreeBegin(void* handle, void* address, REG_CONTEXT* context, ADDRINT returnAddress) {
  if (!isRegistered(handle, "ERROR in custom allocator: free_begin for non-registered alloc family")) return;
  uint64_t sp = stackPointer(context);
  // Unlike the allocation pair, the release is recorded at begin, before the heap's code runs,
  // with the guard at the caller's own stack pointer. The block address arrives directly rather
  // than through a pointer.
  if (isProbeNested(sp)) return;
  enterProbeGuard(sp);
  uint32_t tid = GetCurrentThreadId();
  correctCallContext(context, returnAddress);
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  if (h != nullptr && loaderLockHeld()) {
    // The double-release setting is read now and travels with the deferred release.
    CHNAllocationHandler::deferRelease(reinterpret_cast<uint64_t>(address),
                                       CHNCmdLineParser::instance()->checkDoubleDeallocation(), returnAddress);
  } else if (h != nullptr) {
    ZOV_LockClient();
    releaseBlock(h, address, returnAddress, tid, context);
    ZOV_UnlockClient();
  }
  leaveProbeGuard();
}

void wxaFreeEnd(void*, void*, REG_CONTEXT* context) {
  // Leaves the guard only when this frame is still covered by a marker or the process is exiting.
  if (isProbeNested(stackPointer(context))) leaveProbeGuard();
}

void wxaReallocateBegin(void* handle, void*, uint64_t, uint64_t, REG_CONTEXT* context) {
  if (!isRegistered(handle, "ERROR in custom allocator: reallocate_begin for non-registered alloc family")) return;
  // Same scheme as the allocation begin, with a margin of 32 above the stack pointer.
  uint64_t level = stackPointer(context) + 32;
  if (!isProbeNested(level)) enterProbeGuard(level);
}

void wxaReallocateEnd(void* handle, void* oldAddress, void** newAddress, uint64_t newSize, uint64_t initialized,
                      REG_CONTEXT* context, ADDRINT returnAddress) {
  if (!isRegistered(handle, "ERROR in custom allocator: reallocate_end for non-registered alloc family")) return;
  if (!isProbeNested(stackPointer(context))) return;
  uint32_t tid = GetCurrentThreadId();
  correctCallContext(context, returnAddress);
  CHNAllocationHandler* h = CHNAllocationHandler::instance();
  void* moved = nullptr;
  // The new block is recorded only for a nonzero size and a readable, non-null new address. The
  // old block is released in every case where a handler exists.
  bool record = newSize != 0 && readBlockAddress(newAddress, &moved);
  if (h != nullptr && loaderLockHeld()) {
    CHNAllocationHandler::deferRelease(reinterpret_cast<uint64_t>(oldAddress),
                                       CHNCmdLineParser::instance()->checkDoubleDeallocation(), returnAddress);
    if (record) CHNAllocationHandler::deferAllocation(newSize, reinterpret_cast<uint64_t>(moved), returnAddress, tid);
  } else if (h != nullptr) {
    ZOV_LockClient();
    // Release before add: when the block stays at the same address, the order keeps the release
    // from removing the allocation just recorded.
    releaseBlock(h, oldAddress, returnAddress, tid, context);
    if (record) {
      h->addAllocation(newSize, 1, reinterpret_cast<uint64_t>(moved), returnAddress,
                       tid, context);
    }
    ZOV_UnlockClient();
  }
  leaveProbeGuard();
}

// Reads memory of the process without faulting on a bad address.
bool guardedRead(const void* address, void* out, size_t size) {
  SIZE_T got = 0;
  // Reading the own process through the system call returns failure on an unmapped or protected
  // address instead of faulting. A short read counts as failure.
  return address != nullptr && ReadProcessMemory(GetCurrentProcess(), address, out, size, &got) && got == size;
}

// A NUL-terminated narrow string of at most kMaxThreadName bytes, read
// through guarded reads; false when its start cannot be read.
const size_t kMaxThreadName = 1024;
bool guardedReadString(const char* address, std::string* out) {
  out->clear();
  char chunk[64];
  while (out->size() < kMaxThreadName) {
    // Never cross a page in one read: the next page may be unmapped.
    uint64_t at = reinterpret_cast<uint64_t>(address) + out->size();
    // An address ending in 0xFF0 leaves 16 bytes to the page end, so n becomes 16, not 64.
    size_t toPage = 4096 - (at & 4095);
    size_t n = sizeof chunk < toPage ? sizeof chunk : toPage;
    if (n > kMaxThreadName - out->size()) n = kMaxThreadName - out->size();
    // A failure after some bytes were read keeps the partial name. Reaching 1024 bytes without a
    // NUL also returns true, with the name cut there.
    if (!guardedRead(reinterpret_cast<const void*>(at), chunk, n)) return !out->empty();
    const char* end = static_cast<const char*>(std::memchr(chunk, 0, n));
    if (end != nullptr) {
      out->append(chunk, end - chunk);
      return true;
    }
    out->append(chunk, n);
  }
  return true;
}

// Called at the entry of RaiseException. The standard thread-naming
// exception carries {type 0x1000, name, thread id, flags} in its arguments.
void threadNamingProbe(uint32_t code, uint32_t flags, uint32_t argCount, const ULONG_PTR* arguments) {
  // Any other exception code, or no argument array, is ignored. RaiseException itself still runs
  // after this call.
  if (code != 0x406D1388u || arguments == nullptr) return;
  if (argCount < 3) return;  // too short to hold the type, the name and the thread id
  ULONG_PTR block[3];
  if (!guardedRead(arguments, block, sizeof block)) return;
  if (static_cast<uint32_t>(block[0]) != 0x1000u) return;
  uint32_t tid = static_cast<uint32_t>(block[2]);
  // A thread id of all ones names the calling thread.
  if (tid == 0xFFFFFFFFu) tid = GetCurrentThreadId();
  std::string name;
  if (!guardedReadString(reinterpret_cast<const char*>(block[1]), &name)) return;
  // The probe runs inside the application's call, so its last-error value is saved and restored
  // around the thread manager's work.
  DWORD error = GetLastError();
  CHNThreadManager::instance()->setThreadName(tid, name.c_str());
  SetLastError(error);
}

// ------------------------------------------------------------ registration

struct ProtoCache {
  // One cache per registration function, kept in a static. The prototype is built once per process
  // even when the routine is missing from the image.
  PROTO proto = nullptr;
  bool created = false;
};

// Creates the prototype once, finds the routine and checks it; 0 when it is
// not to be replaced.
template <typename Make>
RTN findForReplacement(IMG img, const std::string& name, ProtoCache& cache, Make make) {
  // The prototype is made before the lookup, so the first image offered creates it whether or not
  // it contains the routine.
  if (!cache.created) {
    cache.proto = make();
    cache.created = true;
  }
  RTN rtn = RTN_FindByName(img, name.c_str());
  // Returning 0 makes RTN_Valid false at the caller, which then skips the replacement.
  if (!RTN_Valid(rtn) || !RTN_IsSafeForProbedReplacement(rtn)) return 0;
  return rtn;
}

// The list: prototype, [original], arguments 0..n-1, [context], [return address], file, line.
void replaceWithKinds(RTN rtn, void* replacement, PROTO proto, bool original, uint32_t args, bool context,
                      bool returnAddress, uint32_t line) {
  // With at most five arguments the list needs 19 entries, well under 40. The kinds' order must
  // match the replacement's parameter order.
  uint64_t kinds[40];
  size_t n = 0;
  kinds[n++] = IARG_PROTO;
  kinds[n++] = reinterpret_cast<uint64_t>(proto);
  if (original) kinds[n++] = IARG_ORIGINAL_FUNCTION;
  for (uint32_t i = 0; i < args; ++i) {
    kinds[n++] = IARG_ARG_VALUE;
    kinds[n++] = i;
  }
  if (context) kinds[n++] = IARG_CALL_CONTEXT;
  if (returnAddress) kinds[n++] = IARG_RETURN_ADDRESS;
  kinds[n++] = IARG_SOURCE_FILE;
  kinds[n++] = reinterpret_cast<uint64_t>(kFile);
  kinds[n++] = IARG_SOURCE_LINE;
  kinds[n++] = line;
  // The framework's answer is ignored. A refused replacement leaves the original routine in place.
  replaceRoutineWithList(rtn, replacement, kinds, n);
}

}  // namespace

void* registerCustomAllocator(const char* name, const char* family) {
  // A null name or family is treated as an empty string, so every null-named heap shares one
  // handle.
  const char* n = name != nullptr ? name : "";
  const char* f = family != nullptr ? family : "";
  CHNCustomAllocator* found = nullptr;
  AcquireSRWLockExclusive(&g_registryLock);
  for (CHNCustomAllocator* a : registry()) {
    // The set is ordered by address, not by name, so the case-insensitive match is a linear scan
    // under the exclusive lock.
    if (_stricmp(a->name.c_str(), n) == 0) {
      found = a;
      break;
    }
  }
  if (found == nullptr) {
    // Records are never deleted, so the handle stays valid after the lock is released. A second
    // registration under an existing name keeps that record's original family.
    found = new CHNCustomAllocator();
    found->handle = found;
    found->name = n;
    found->family = f;
    registry().insert(found);
  }
  ReleaseSRWLockExclusive(&g_registryLock);
  if (CHNCmdLineParser::instance()->isVerbose()) {
    // The id printed is the handle's address cut to an int.
    CHNLogger::instance()->print("Register custom allocator: name=%s; family=%s; id=%d", n, f,
                                 static_cast<int>(reinterpret_cast<uintptr_t>(found)));
  }
  return found;
}

namespace {
bool convertWide(const wchar_t* text, std::string* out) {
  if (text == nullptr) return false;
  char buffer[4096];
  // Converts at most 1024 bytes into the buffer. A result of -1 means a character could not be
  // converted, and the caller then uses a fallback name. The buffer is not NUL-terminated at the
  // limit, but only n bytes are copied.
  size_t n = wcstombs(buffer, text, 1024);
  if (n == static_cast<size_t>(-1)) return false;
  if (n > 1024) n = 1024;
  out->assign(buffer, n);
  return true;
}
}  // namespace

void* registerCustomAllocatorW(const wchar_t* name, const wchar_t* family) {
  std::string n, f;
  // Every failed conversion falls back to the same name, so such heaps share one registry record.
  if (!convertWide(name, &n)) {
    CHNLogger::instance()->write("ERROR in custom allocator: failed to create custom allocator name");
    n = "dummy_allocator";
  }
  if (!convertWide(family, &f)) {
    CHNLogger::instance()->write("ERROR in custom allocator: failed to create custom allocator family");
    f = "dummy_family";
  }
  return registerCustomAllocator(n.c_str(), f.c_str());
}

void replaceWxaThreadSetNameW(IMG img, const std::string& name) {
  static ProtoCache cache;
  RTN rtn = findForReplacement(img, name, cache, [] {
    return PROTO_Create(kVoid, 2, "proto__wxa_thread_set_nameW", kPtr, kEnd);
  });
  // The original function is passed first and received as the unused void* parameter, then
  // argument 0, the name.
  if (RTN_Valid(rtn))
    replaceWithKinds(rtn, reinterpret_cast<void*>(&wxaThreadSetNameW), cache.proto, true, 1, false, false, __LINE__);
}

void replaceWxaThreadSetNameA(IMG img, const std::string& name) {
  static ProtoCache cache;
  RTN rtn = findForReplacement(img, name, cache, [] {
    return PROTO_Create(kVoid, 2, "proto__wxa_thread_set_nameA", kPtr, kEnd);
  });
  if (RTN_Valid(rtn))
    replaceWithKinds(rtn, reinterpret_cast<void*>(&wxaThreadSetNameA), cache.proto, true, 1, false, false, __LINE__);
}

void replaceWxaPause(IMG img, const std::string& name) {
  static ProtoCache cache;
  RTN rtn = findForReplacement(img, name, cache, [] { return PROTO_Create(kVoid, 2, "proto__wxa_pause", kEnd); });
  if (RTN_Valid(rtn))
    replaceWithKinds(rtn, reinterpret_cast<void*>(&wxaPause), cache.proto, true, 0, false, false, __LINE__);
}

void replaceWxaResume(IMG img, const std::string& name) {
  static ProtoCache cache;
  RTN rtn = findForReplacement(img, name, cache, [] { return PROTO_Create(kVoid, 2, "proto__wxa_resume", kEnd); });
  if (RTN_Valid(rtn))
    replaceWithKinds(rtn, reinterpret_cast<void*>(&wxaResume), cache.proto, true, 0, false, false, __LINE__);
}

void replaceWxaHeapFunctionCreateA(IMG img, const std::string& name) {
  RTN rtn = RTN_FindByName(img, name.c_str());
  if (!RTN_Valid(rtn) || !RTN_IsSafeForProbedReplacement(rtn)) return;
  // Replaced directly, without prototype or guard: registerCustomAllocator receives the
  // application's two arguments, and its handle becomes the routine's result.
  RTN_ReplaceProbed(rtn, reinterpret_cast<AFUNPTR>(&registerCustomAllocator));
}

void replaceWxaHeapFunctionCreateW(IMG img, const std::string& name) {
  RTN rtn = RTN_FindByName(img, name.c_str());
  if (!RTN_Valid(rtn) || !RTN_IsSafeForProbedReplacement(rtn)) return;
  RTN_ReplaceProbed(rtn, reinterpret_cast<AFUNPTR>(&registerCustomAllocatorW));
}

void replaceWxaHeapAllocateBegin(IMG img, const std::string& name) {
  static ProtoCache cache;
  RTN rtn = findForReplacement(img, name, cache, [] {
    return PROTO_Create(kVoid, 2, "proto__wxa_heap_allocate_begin", kPtr, kSize, kFlag, kEnd);
  });
  // No original function is passed, so argument 0, the heap handle, arrives first, followed by the
  // context. No return address is needed, since begin records nothing.
  if (RTN_Valid(rtn))
    replaceWithKinds(rtn, reinterpret_cast<void*>(&wxaAllocateBegin), cache.proto, false, 1, true, false, __LINE__);
}

void replaceWxaHeapAllocateEnd(IMG img, const std::string& name) {
  static ProtoCache cache;
  RTN rtn = findForReplacement(img, name, cache, [] {
    return PROTO_Create(kVoid, 2, "proto__wxa_heap_allocate_end", kPtr, kPtr, kSize, kFlag, kEnd);
  });
  // Four arguments (handle, pointer to the block address, size, flag), then the context and the
  // return address, in wxaAllocateEnd's parameter order.
  if (RTN_Valid(rtn))
    replaceWithKinds(rtn, reinterpret_cast<void*>(&wxaAllocateEnd), cache.proto, false, 4, true, true, __LINE__);
}

void replaceWxaHeapFreeBegin(IMG img, const std::string& name) {
  static ProtoCache cache;
  RTN rtn = findForReplacement(img, name, cache, [] {
    return PROTO_Create(kVoid, 2, "proto__wxa_heap_free_begin", kPtr, kPtr, kEnd);
  });
  if (RTN_Valid(rtn))
    replaceWithKinds(rtn, reinterpret_cast<void*>(&wxaFreeBegin), cache.proto, false, 2, true, true, __LINE__);
}

void replaceWxaHeapFreeEnd(IMG img, const std::string& name) {
  static ProtoCache cache;
  RTN rtn = findForReplacement(img, name, cache, [] {
    return PROTO_Create(kVoid, 2, "proto__wxa_heap_free_end", kPtr, kPtr, kEnd);
  });
  if (RTN_Valid(rtn))
    replaceWithKinds(rtn, reinterpret_cast<void*>(&wxaFreeEnd), cache.proto, false, 2, true, false, __LINE__);
}

void replaceWxaHeapReallocateBegin(IMG img, const std::string& name) {
  static ProtoCache cache;
  RTN rtn = findForReplacement(img, name, cache, [] {
    return PROTO_Create(kVoid, 2, "proto__wxa_heap_reallocate_begin", kPtr, kPtr, kSize, kFlag, kEnd);
  });
  if (RTN_Valid(rtn))
    replaceWithKinds(rtn, reinterpret_cast<void*>(&wxaReallocateBegin), cache.proto, false, 4, true, false,
                     __LINE__);
}

void replaceWxaHeapReallocateEnd(IMG img, const std::string& name) {
  static ProtoCache cache;
  RTN rtn = findForReplacement(img, name, cache, [] {
    return PROTO_Create(kVoid, 2, "proto__wxa_heap_reallocate_end", kPtr, kPtr, kPtr, kSize, kFlag, kEnd);
  });
  if (RTN_Valid(rtn))
    replaceWithKinds(rtn, reinterpret_cast<void*>(&wxaReallocateEnd), cache.proto, false, 5, true, true, __LINE__);
}

void insertRaiseExceptionProbe(IMG img, const std::string& name) {
  static ProtoCache cache;
  if (!cache.created) {
    cache.proto = PROTO_Create(kVoid, 4, "protoRaiseException", PROTO_PARAM{11, 4}, PROTO_PARAM{11, 4},
                               PROTO_PARAM{11, 4}, kPtr, kEnd);
    cache.created = true;
  }
  RTN rtn = RTN_FindByName(img, name.c_str());
  if (!RTN_Valid(rtn)) return;
  // A routine that is only a jump stub cannot take a probe, so the routine it jumps to gets the
  // call instead. If that target is no better, nothing is inserted.
  if (!RTN_IsSafeForProbe(rtn)) {
    rtn = followJumpStub(rtn);
    if (!RTN_IsSafeForProbe(rtn)) return;
  }
  // An inserted call rather than a replacement: threadNamingProbe receives RaiseException's four
  // arguments and then the original runs unchanged.
  RTN_InsertProbedCallWithArgs(rtn, 1, reinterpret_cast<AFUNPTR>(&threadNamingProbe), IARG_PROTO, cache.proto,
                               IARG_ARG_VALUE, 0, IARG_ARG_VALUE, 1, IARG_ARG_VALUE, 2, IARG_ARG_VALUE, 3,
                               IARG_SOURCE_FILE, kFile, IARG_SOURCE_LINE, __LINE__, IARG_LIST_END);
}
