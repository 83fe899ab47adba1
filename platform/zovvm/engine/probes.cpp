// Code memory anchor routines, trampolines of relocated instructions, and the
// planting and removal of probes.
#include <windows.h>
#include <tlhelp32.h>

#include <cstring>
#include <map>
#include <vector>

#include "insn.h"
#include "zovvm/engine.h"

namespace zovvm {

namespace {

// ---------------------------------------------------------------- memory

const size_t kChunkSize = 64 * 1024;
const int64_t kReach = 0x7FF00000;  // a little under 2 GB, so rel32 fits both ways

struct Chunk {
  uint8_t* base;
  size_t used;
};
const int kMaxChunks = 1024;
Chunk g_chunks[kMaxChunks];
int g_chunkCount = 0;
SRWLOCK g_memoryLock = SRWLOCK_INIT;

bool InReach(const void* a, const void* b, size_t extent) {
  int64_t d = reinterpret_cast<int64_t>(a) - reinterpret_cast<int64_t>(b);
  return d > -kReach + static_cast<int64_t>(extent) && d < kReach - static_cast<int64_t>(extent);
}

// Reserves and commits one chunk at a free 64 KB boundary as close to
// `anchor` as possible, searching up and down.
uint8_t* NewChunkNear(const void* anchor) {
  uintptr_t center = reinterpret_cast<uintptr_t>(anchor) & ~(uintptr_t)(kChunkSize - 1);
  uintptr_t lowLimit = center > (uintptr_t)kReach ? center - kReach + kChunkSize : kChunkSize;
  uintptr_t highLimit = center + kReach - 2 * kChunkSize;
  uintptr_t up = center, down = center;
  bool upDone = false, downDone = false;
  while (!upDone || !downDone) {
    if (!upDone) {
      MEMORY_BASIC_INFORMATION mbi;
      if (up >= highLimit || VirtualQuery(reinterpret_cast<void*>(up), &mbi, sizeof mbi) == 0) {
        upDone = true;
      } else if (mbi.State == MEM_FREE) {
        void* p = VirtualAlloc(reinterpret_cast<void*>(up), kChunkSize, MEM_RESERVE | MEM_COMMIT,
                               PAGE_EXECUTE_READWRITE);
        if (p != nullptr) return static_cast<uint8_t*>(p);
        up += kChunkSize;
      } else {
        uintptr_t end = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
        up = (end + kChunkSize - 1) & ~(uintptr_t)(kChunkSize - 1);
      }
    }
    if (!downDone) {
      MEMORY_BASIC_INFORMATION mbi;
      if (down <= lowLimit || VirtualQuery(reinterpret_cast<void*>(down), &mbi, sizeof mbi) == 0) {
        downDone = true;
      } else if (mbi.State == MEM_FREE) {
        void* p = VirtualAlloc(reinterpret_cast<void*>(down), kChunkSize,
                               MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
        if (p != nullptr) return static_cast<uint8_t*>(p);
        down -= kChunkSize;
      } else {
        uintptr_t base = reinterpret_cast<uintptr_t>(mbi.AllocationBase);
        down = base > kChunkSize ? ((base - kChunkSize) & ~(uintptr_t)(kChunkSize - 1)) : 0;
      }
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------- probes

struct Probe {
  uint8_t saved[kProbeBytes];
  uint8_t written[kProbeBytes];
  bool active;
};

// A probe counts while its jump is still there: the image it was planted in
// may have been unloaded and other code mapped at the address since.
bool StillPlanted(uintptr_t at, const Probe& p) {
  if (!p.active) return false;
  MEMORY_BASIC_INFORMATION mbi;
  if (VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) == 0 || mbi.State != MEM_COMMIT ||
      (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0 ||
      reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize < at + kProbeBytes) {
    return false;
  }
  return memcmp(reinterpret_cast<const void*>(at), p.written, kProbeBytes) == 0;
}

std::map<uintptr_t, Probe>& Probes() {
  static std::map<uintptr_t, Probe>* probes = new std::map<uintptr_t, Probe>();
  return *probes;
}
SRWLOCK g_probeLock = SRWLOCK_INIT;

// Writes `len` (<= 8) bytes at `at` so that a thread running through them
// sees either the old or the new bytes.
void WriteCodeAtomically(uint8_t* at, const uint8_t* bytes, size_t len) {
  uintptr_t a = reinterpret_cast<uintptr_t>(at);
  uintptr_t w8 = a & ~(uintptr_t)7;
  uintptr_t w16 = a & ~(uintptr_t)15;
  if (a + len <= w8 + 8) {
    volatile LONG64* word = reinterpret_cast<volatile LONG64*>(w8);
    for (;;) {
      LONG64 old = *word;
      LONG64 now = old;
      memcpy(reinterpret_cast<uint8_t*>(&now) + (a - w8), bytes, len);
      if (InterlockedCompareExchange64(word, now, old) == old) return;
    }
  }
  if (a + len <= w16 + 16) {
    unsigned __int128* word = reinterpret_cast<unsigned __int128*>(w16);
    for (;;) {
      unsigned __int128 old = *reinterpret_cast<volatile unsigned __int128*>(word);
      unsigned __int128 now = old;
      memcpy(reinterpret_cast<uint8_t*>(&now) + (a - w16), bytes, len);
      if (__sync_bool_compare_and_swap(word, old, now)) return;
    }
  }
  // Spans a 16-byte boundary: park arriving threads on a jump to itself,
  // write the tail, then the head.
  static const uint8_t kSelfJump[2] = {0xEB, 0xFE};
  uint16_t* head = reinterpret_cast<uint16_t*>(at);
  uint16_t self, first;
  memcpy(&self, kSelfJump, 2);
  memcpy(&first, bytes, 2);
  __atomic_exchange_n(head, self, __ATOMIC_SEQ_CST);
  memcpy(at + 2, bytes + 2, len - 2);
  __atomic_exchange_n(head, first, __ATOMIC_SEQ_CST);
}

// The threads of the process as reported by ThreadStarted and ThreadEnded,
// once TrackThreads has been called. Kept for the engine's owner; patching
// does not rely on it: a thread that never reported itself (started with
// its attach notifications skipped, or before tracking began) runs code too.
bool g_tracking = false;
std::vector<DWORD>* g_tracked = nullptr;
SRWLOCK g_trackLock = SRWLOCK_INIT;

// Every thread of the process now, from a snapshot.
std::vector<DWORD> ThreadsOfProcess() {
  std::vector<DWORD> ids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 te;
  te.dwSize = sizeof te;
  DWORD pid = GetCurrentProcessId();
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == pid) ids.push_back(te.th32ThreadID);
  }
  CloseHandle(snap);
  return ids;
}

ThreadResumeRoutine volatile g_resumeRoutine = nullptr;

// The other threads of the process, suspended. Nothing that may take a
// lock (the heap, the loader) is called while they are.
class OtherThreads {
 public:
  OtherThreads() {
    const ACCESS_MASK access =
        THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION | SYNCHRONIZE;
    DWORD self = GetCurrentThreadId();
    // The process's own threads one by one where the system can: a snapshot
    // lists every thread of every process and costs far more, once per probe.
    if (NextThreadRoutine next = NextThread()) {
      HANDLE h = nullptr;
      HANDLE previous = nullptr;
      bool complete = false;
      for (;;) {
        LONG status = next(GetCurrentProcess(), previous, access, 0, 0, &h);
        if (status == kNoMoreEntries) {
          complete = true;
          break;
        }
        if (status < 0) break;
        previous = h;
        if (GetThreadId(h) == self) {
          self_ = h;
        } else {
          handles_.push_back(h);
        }
      }
      if (complete) {
        suspended_.resize(handles_.size());
        return;
      }
      // Cut short (a thread that could not be opened with these rights):
      // the snapshot below lists them all.
      for (HANDLE o : handles_) CloseHandle(o);
      handles_.clear();
      if (self_ != nullptr) CloseHandle(self_);
      self_ = nullptr;
    }
    for (DWORD id : ThreadsOfProcess()) {
      if (id == self) continue;
      HANDLE h = OpenThread(access, FALSE, id);
      if (h != nullptr) handles_.push_back(h);  // one that cannot be opened has ended
    }
    suspended_.resize(handles_.size());
  }
  ~OtherThreads() {
    for (HANDLE h : handles_) CloseHandle(h);
    if (self_ != nullptr) CloseHandle(self_);
  }
  enum Outcome { kClear, kInside, kUnknown };
  // Suspends them; kClear when none is running the bytes [at+1, at+len),
  // kUnknown when a thread could not be stopped or its context not read.
  Outcome SuspendOutside(const uint8_t* at, size_t len) {
    Outcome outcome = kClear;
    for (size_t i = 0; i < handles_.size(); ++i) {
      suspended_[i] = false;
      if (SuspendThread(handles_[i]) == static_cast<DWORD>(-1)) {
        // One that has ended runs nothing; any other is not known to be outside.
        if (WaitForSingleObject(handles_[i], 0) != WAIT_OBJECT_0 && outcome == kClear) outcome = kUnknown;
        continue;
      }
      suspended_[i] = true;
      CONTEXT ctx;
      ctx.ContextFlags = CONTEXT_CONTROL;
      if (!GetThreadContext(handles_[i], &ctx)) {
        if (outcome == kClear) outcome = kUnknown;
        continue;
      }
      uintptr_t a = reinterpret_cast<uintptr_t>(at);
      if (ctx.Rip > a && ctx.Rip < a + len) outcome = kInside;
    }
    return outcome;
  }
  void Resume() {
    ThreadResumeRoutine resume = g_resumeRoutine;
    for (size_t i = 0; i < handles_.size(); ++i) {
      if (!suspended_[i]) continue;
      suspended_[i] = false;
      if (resume != nullptr) {
        resume(handles_[i], nullptr);
      } else {
        ResumeThread(handles_[i]);
      }
    }
  }

 private:
  typedef LONG(NTAPI* NextThreadRoutine)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes,
                                          ULONG flags, HANDLE* next);
  static const LONG kNoMoreEntries = static_cast<LONG>(0x8000001A);  // STATUS_NO_MORE_ENTRIES
  static NextThreadRoutine NextThread() {
    static NextThreadRoutine routine = reinterpret_cast<NextThreadRoutine>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
    return routine;
  }

  std::vector<HANDLE> handles_;
  std::vector<bool> suspended_;
  HANDLE self_ = nullptr;  // this thread's handle from the walk, kept for the walk's sake
};

// Writes new code over a routine's first bytes while no other thread is
// part way through them; the write itself is atomic where the bytes allow,
// for threads that start meanwhile.
bool WriteCode(uint8_t* at, const uint8_t* bytes, size_t len, std::string* why) {
  DWORD old;
  if (!VirtualProtect(at, len, PAGE_EXECUTE_READWRITE, &old)) {
    if (why) *why = "the code cannot be made writable";
    return false;
  }
  OtherThreads others;
  bool written = false;
  OtherThreads::Outcome last = OtherThreads::kClear;
  for (int attempt = 0; attempt < 200 && !written; ++attempt) {
    last = others.SuspendOutside(at, len);
    if (last == OtherThreads::kClear) {
      WriteCodeAtomically(at, bytes, len);
      written = true;
    }
    others.Resume();
    if (!written) Sleep(attempt < 10 ? 0 : 1);
  }
  DWORD ignored;
  VirtualProtect(at, len, old, &ignored);
  FlushInstructionCache(GetCurrentProcess(), at, len);
  if (!written && why) {
    *why = last == OtherThreads::kInside ? "other threads keep running the routine's first bytes"
                                         : "another thread cannot be stopped or its registers read";
  }
  return written;
}

// ---------------------------------------------------------------- emitting

struct Emitter {
  uint8_t* p;
  void Byte(uint8_t b) { *p++ = b; }
  void U32(uint32_t v) { memcpy(p, &v, 4); p += 4; }
  void U64(uint64_t v) { memcpy(p, &v, 8); p += 8; }
  // jmp qword [rip+0] ; dq target
  void JmpAbsolute(uint64_t target) {
    Byte(0xFF); Byte(0x25); U32(0); U64(target);
  }
  void JmpTo(uint64_t target) {
    int64_t rel = static_cast<int64_t>(target) - reinterpret_cast<int64_t>(p + 5);
    if (rel >= INT32_MIN && rel <= INT32_MAX) {
      Byte(0xE9); U32(static_cast<uint32_t>(static_cast<int32_t>(rel)));
    } else {
      JmpAbsolute(target);
    }
  }
};

bool IsFiller(uint8_t b) { return b == 0x90 || b == 0xCC; }

// How many of the `want` bytes at `p` can be read, going across regions.
size_t ReadableBytes(const void* p, size_t want) {
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  uintptr_t end = at + want;
  if (end < at) end = UINTPTR_MAX;
  uintptr_t cur = at;
  while (cur < end) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(reinterpret_cast<void*>(cur), &mbi, sizeof mbi) == 0 || mbi.State != MEM_COMMIT ||
        (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0 || mbi.Protect == 0) {
      break;
    }
    uintptr_t regionEnd = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    if (regionEnd <= cur) break;
    cur = regionEnd;
  }
  return (cur < end ? cur : end) - at;
}

}  // namespace

void SetThreadResumeRoutine(ThreadResumeRoutine routine) { g_resumeRoutine = routine; }

void TrackThreads() {
  std::vector<DWORD> now = ThreadsOfProcess();
  AcquireSRWLockExclusive(&g_trackLock);
  if (g_tracked == nullptr) g_tracked = new std::vector<DWORD>();
  *g_tracked = now;
  g_tracking = true;
  ReleaseSRWLockExclusive(&g_trackLock);
}

void ThreadStarted(uint32_t id) {
  AcquireSRWLockExclusive(&g_trackLock);
  if (g_tracked != nullptr) g_tracked->push_back(id);
  ReleaseSRWLockExclusive(&g_trackLock);
}

void ThreadEnded(uint32_t id) {
  AcquireSRWLockExclusive(&g_trackLock);
  if (g_tracked != nullptr) {
    for (size_t i = 0; i < g_tracked->size(); ++i) {
      if ((*g_tracked)[i] == id) {
        (*g_tracked)[i] = g_tracked->back();
        g_tracked->pop_back();
        break;
      }
    }
  }
  ReleaseSRWLockExclusive(&g_trackLock);
}

uint8_t* AllocateNear(const void* anchor, size_t size, size_t align) {
  if (size == 0 || size > kChunkSize) return nullptr;
  AcquireSRWLockExclusive(&g_memoryLock);
  uint8_t* result = nullptr;
  for (int i = g_chunkCount - 1; i >= 0 && result == nullptr; --i) {
    Chunk& c = g_chunks[i];
    size_t start = (c.used + align - 1) & ~(align - 1);
    if (start + size <= kChunkSize && InReach(c.base, anchor, kChunkSize)) {
      result = c.base + start;
      c.used = start + size;
    }
  }
  if (result == nullptr && g_chunkCount < kMaxChunks) {
    uint8_t* base = NewChunkNear(anchor);
    if (base != nullptr) {
      g_chunks[g_chunkCount++] = Chunk{base, size};
      result = base;
    }
  }
  ReleaseSRWLockExclusive(&g_memoryLock);
  return result;
}

void* BuildTrampoline(const uint8_t* routine, std::string* why) {
  const size_t kMaxTrampoline = 160;
  uint8_t* tramp = AllocateNear(routine, kMaxTrampoline);
  if (tramp == nullptr) {
    if (why) *why = "no code memory within reach of the routine";
    return nullptr;
  }
  Emitter e{tramp};
  size_t copied = 0;
  bool ended = false;
  bool returnsIntoRoutine = false;  // a moved call returns past the probed bytes
  while (copied < kProbeBytes && !ended && !returnsIntoRoutine) {
    const uint8_t* src = routine + copied;
    size_t avail = ReadableBytes(src, 16);
    if (avail == 0) {
      if (why) *why = "the code at +" + std::to_string(copied) + " cannot be read";
      return nullptr;
    }
    InsnInfo insn;
    if (!DecodeInsn(src, avail, reinterpret_cast<uint64_t>(src), &insn) || insn.length > avail) {
      if (why) *why = "instruction at +" + std::to_string(copied) + " does not decode";
      return nullptr;
    }
    switch (insn.branch) {
      case InsnInfo::kNoBranch:
      case InsnInfo::kEndsFlow: {
        uint8_t* dst = e.p;
        memcpy(dst, src, insn.length);
        e.p += insn.length;
        if (insn.ripDispOffset >= 0) {
          int64_t disp = static_cast<int64_t>(insn.target) -
                         reinterpret_cast<int64_t>(dst + insn.length);
          if (disp < INT32_MIN || disp > INT32_MAX) {
            if (why) *why = "RIP-relative operand at +" + std::to_string(copied) + " out of reach";
            return nullptr;
          }
          int32_t d32 = static_cast<int32_t>(disp);
          memcpy(dst + insn.ripDispOffset, &d32, 4);
        }
        ended = insn.branch == InsnInfo::kEndsFlow;
        break;
      }
      case InsnInfo::kJcc:
        // j<not cc> over an absolute jump to the target.
        e.Byte(static_cast<uint8_t>(0x70 | ((insn.cond & 15) ^ 1)));
        e.Byte(14);
        e.JmpAbsolute(insn.target);
        break;
      case InsnInfo::kJmp:
        e.JmpAbsolute(insn.target);
        ended = true;
        break;
      case InsnInfo::kCall:
        if (copied + insn.length >= kProbeBytes) {
          // The callee returns to the routine itself, right after the call,
          // as it would without the probe: its return address lies in the
          // routine's own code, whose unwind data and exception handlers
          // cover it (an exception thrown below finds the routine's frame
          // and its handler), and the rest of the routine runs from there.
          //   lea rsp, [rsp-8] ; mov dword [rsp], lo ; mov dword [rsp+4], hi
          //   jmp qword [rip+0] ; dq target
          const uint64_t back = reinterpret_cast<uint64_t>(routine + copied + insn.length);
          e.Byte(0x48); e.Byte(0x8D); e.Byte(0x64); e.Byte(0x24); e.Byte(0xF8);
          e.Byte(0xC7); e.Byte(0x04); e.Byte(0x24); e.U32(static_cast<uint32_t>(back));
          e.Byte(0xC7); e.Byte(0x44); e.Byte(0x24); e.Byte(0x04); e.U32(static_cast<uint32_t>(back >> 32));
          e.JmpAbsolute(insn.target);
          returnsIntoRoutine = true;
        } else {
          // call qword [rip+2] ; jmp +8 ; dq target
          e.Byte(0xFF); e.Byte(0x15); e.U32(2);
          e.Byte(0xEB); e.Byte(0x08);
          e.U64(insn.target);
        }
        break;
      case InsnInfo::kOtherRel:
        if (why) *why = "relative branch at +" + std::to_string(copied) + " cannot be moved";
        return nullptr;
    }
    copied += insn.length;
  }
  if (ended) {
    // Control leaves the routine inside the probed bytes: what remains of
    // them must be filler that nothing runs.
    size_t readable = ReadableBytes(routine, kProbeBytes);
    for (size_t i = copied; i < kProbeBytes; ++i) {
      if (i >= readable || !IsFiller(routine[i])) {
        if (why) *why = "the routine ends inside the probed bytes";
        return nullptr;
      }
    }
  } else if (!returnsIntoRoutine) {
    e.JmpTo(reinterpret_cast<uint64_t>(routine + copied));
  }
  FlushInstructionCache(GetCurrentProcess(), tramp, e.p - tramp);
  return tramp;
}

bool PlantProbe(uint8_t* at, const void* target, std::string* why) {
  if (ReadableBytes(at, kProbeBytes) < kProbeBytes) {
    if (why) *why = "the code there cannot be read";
    return false;
  }
  AcquireSRWLockExclusive(&g_probeLock);
  auto& probes = Probes();
  auto it = probes.find(reinterpret_cast<uintptr_t>(at));
  if (it != probes.end() && StillPlanted(it->first, it->second)) {
    ReleaseSRWLockExclusive(&g_probeLock);
    if (why) *why = "a probe is already planted there";
    return false;
  }
  uint64_t dest = reinterpret_cast<uint64_t>(target);
  int64_t rel = static_cast<int64_t>(dest) - reinterpret_cast<int64_t>(at + kProbeBytes);
  if (rel < INT32_MIN || rel > INT32_MAX) {
    uint8_t* stub = AllocateNear(at, 16);
    if (stub == nullptr) {
      ReleaseSRWLockExclusive(&g_probeLock);
      if (why) *why = "no code memory within reach of the routine";
      return false;
    }
    Emitter s{stub};
    s.JmpAbsolute(dest);
    FlushInstructionCache(GetCurrentProcess(), stub, 14);
    rel = reinterpret_cast<int64_t>(stub) - reinterpret_cast<int64_t>(at + kProbeBytes);
  }
  Probe probe;
  memcpy(probe.saved, at, kProbeBytes);
  probe.active = true;
  uint8_t jump[kProbeBytes] = {0xE9};
  int32_t r32 = static_cast<int32_t>(rel);
  memcpy(jump + 1, &r32, 4);
  memcpy(probe.written, jump, kProbeBytes);
  Probe& slot = probes[reinterpret_cast<uintptr_t>(at)];  // allocated before threads stop
  bool ok = WriteCode(at, jump, kProbeBytes, why);
  slot = probe;
  slot.active = ok;
  ReleaseSRWLockExclusive(&g_probeLock);
  return ok;
}

bool RemoveProbe(uint8_t* at) {
  AcquireSRWLockExclusive(&g_probeLock);
  auto& probes = Probes();
  auto it = probes.find(reinterpret_cast<uintptr_t>(at));
  bool ok = false;
  if (it != probes.end() && StillPlanted(it->first, it->second)) {
    ok = WriteCode(at, it->second.saved, kProbeBytes, nullptr);
    // The entry and its bytes stay: trampolines built from them may still run.
    if (ok) it->second.active = false;
  }
  ReleaseSRWLockExclusive(&g_probeLock);
  return ok;
}

bool HasProbe(const void* at) {
  AcquireSRWLockShared(&g_probeLock);
  auto& probes = Probes();
  auto it = probes.find(reinterpret_cast<uintptr_t>(at));
  bool result = it != probes.end() && StillPlanted(it->first, it->second);
  ReleaseSRWLockShared(&g_probeLock);
  return result;
}

}  // namespace zovvm
