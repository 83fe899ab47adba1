// The C runtime's heap entries of a VM library (zovvm.dll, zovvm_core.dll),
// served from pages of the VM's own. The application's heap is instrumented
// by the tool: the VM's work must never show up there, so neither malloc
// and friends nor operator new of these libraries reach msvcrt's heap.
//
// Small blocks come in size classes carved from 1 MiB regions; larger ones
// get pages of their own. Every block carries a 16-byte header whose first
// word is its own address mixed with a key, so a block that came from
// msvcrt (a runtime routine that returns malloc'ed memory) is recognised
// and handed back to msvcrt. All state is zero-initialised data: the
// allocator works before any constructor of the library has run.
#pragma GCC diagnostic ignored "-Wattributes"

#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "vm_heap.h"

namespace {

const uint64_t kKey = 0x5A4F56484541504BULL;    // "ZOVHEAPK"
const uint64_t kFreed = 0x5A4F564652454544ULL;  // "ZOVFREED"
const uint32_t kClasses = 12;                 // payloads of 16 << 0 .. 16 << 11 bytes
const uint32_t kLargeClass = 0xFFFF;
const size_t kHeader = 16;
const size_t kRegionBytes = 1 << 20;
const size_t kMaxSmall = size_t(16) << (kClasses - 1);

struct Header {
  uint64_t check;  // payload address ^ kKey
  uint32_t cls;    // size class, kLargeClass for a block of its own pages
  uint32_t pad;
  // A large block keeps its payload size in the word before the header.
};
static_assert(sizeof(Header) == kHeader, "the header keeps payloads 16-byte aligned");

SRWLOCK g_lock = SRWLOCK_INIT;
void* g_free[kClasses];
char* g_bump = nullptr;
char* g_bumpEnd = nullptr;
uint64_t g_regionBytes = 0;
uint64_t g_largeBytes = 0;
uint64_t g_liveBlocks = 0;

inline Header* HeaderOf(void* p) { return reinterpret_cast<Header*>(static_cast<char*>(p) - kHeader); }

inline uint32_t ClassOf(size_t n) {
  uint32_t c = 0;
  size_t size = 16;
  while (size < n) {
    size <<= 1;
    ++c;
  }
  return c;
}

inline size_t ClassBytes(uint32_t c) { return size_t(16) << c; }

// Whether p is a payload this allocator handed out. Reading 16 bytes before
// a block of any heap is safe: every heap keeps a header there.
inline bool Mine(void* p) {
  if (p == nullptr || (reinterpret_cast<uintptr_t>(p) & 15) != 0) return false;
  const Header* h = HeaderOf(p);
  return h->check == (reinterpret_cast<uint64_t>(p) ^ kKey) && (h->cls < kClasses || h->cls == kLargeClass);
}

inline size_t LargePayload(void* p) { return reinterpret_cast<size_t*>(HeaderOf(p))[-1]; }

void* Stamp(char* block, uint32_t cls) {
  void* p = block + kHeader;
  Header* h = reinterpret_cast<Header*>(block);
  h->check = reinterpret_cast<uint64_t>(p) ^ kKey;
  h->cls = cls;
  h->pad = 0;
  return p;
}

void* AllocateLarge(size_t n) {
  if (n > (size_t(1) << 46)) return nullptr;
  size_t bytes = (n + 2 * kHeader + 0xFFFF) & ~size_t(0xFFFF);
  char* base = static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  if (base == nullptr) return nullptr;
  reinterpret_cast<size_t*>(base)[0] = n;
  void* p = Stamp(base + kHeader, kLargeClass);
  AcquireSRWLockExclusive(&g_lock);
  g_largeBytes += bytes;
  ++g_liveBlocks;
  ReleaseSRWLockExclusive(&g_lock);
  return p;
}

void* AllocateSmall(size_t n) {
  uint32_t c = ClassOf(n == 0 ? 1 : n);
  size_t need = kHeader + ClassBytes(c);
  AcquireSRWLockExclusive(&g_lock);
  char* block = static_cast<char*>(g_free[c]);
  if (block != nullptr) {
    g_free[c] = *reinterpret_cast<void**>(block + kHeader);
  } else {
    if (g_bump == nullptr || static_cast<size_t>(g_bumpEnd - g_bump) < need) {
      char* region = static_cast<char*>(VirtualAlloc(nullptr, kRegionBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
      if (region == nullptr) {
        ReleaseSRWLockExclusive(&g_lock);
        return nullptr;
      }
      g_regionBytes += kRegionBytes;
      g_bump = region;
      g_bumpEnd = region + kRegionBytes;
    }
    block = g_bump;
    g_bump += need;
  }
  ++g_liveBlocks;
  ReleaseSRWLockExclusive(&g_lock);
  return Stamp(block, c);
}

// msvcrt's own entries, for blocks that came from the runtime itself.
typedef void (*FreeFn)(void*);
typedef size_t (*SizeFn)(void*);
template <typename F>
F Msvcrt(const char* name) {
  HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  return crt != nullptr ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(crt, name))) : nullptr;
}

size_t Capacity(void* p) {
  uint32_t c = HeaderOf(p)->cls;
  return c == kLargeClass ? LargePayload(p) : ClassBytes(c);
}

}  // namespace

namespace zovvm {

void* VmHeapAllocate(size_t n) { return n <= kMaxSmall ? AllocateSmall(n) : AllocateLarge(n); }

void VmHeapFree(void* p) {
  if (p == nullptr) return;
  if (!Mine(p)) {
    if (HeaderOf(p)->check == (reinterpret_cast<uint64_t>(p) ^ kFreed)) return;
    FreeFn f = Msvcrt<FreeFn>("free");
    if (f != nullptr) f(p);
    return;
  }
  Header* h = HeaderOf(p);
  uint32_t c = h->cls;
  h->check = reinterpret_cast<uint64_t>(p) ^ kFreed;  // a second free is recognised and ignored
  if (c == kLargeClass) {
    char* base = reinterpret_cast<char*>(h) - kHeader;
    size_t bytes = (LargePayload(p) + 2 * kHeader + 0xFFFF) & ~size_t(0xFFFF);
    AcquireSRWLockExclusive(&g_lock);
    g_largeBytes -= bytes;
    --g_liveBlocks;
    ReleaseSRWLockExclusive(&g_lock);
    VirtualFree(base, 0, MEM_RELEASE);
    return;
  }
  AcquireSRWLockExclusive(&g_lock);
  *static_cast<void**>(p) = g_free[c];
  g_free[c] = reinterpret_cast<char*>(h);
  --g_liveBlocks;
  ReleaseSRWLockExclusive(&g_lock);
}

size_t VmHeapSize(void* p) {
  if (p == nullptr) return 0;
  if (Mine(p)) return Capacity(p);
  SizeFn f = Msvcrt<SizeFn>("_msize");
  return f != nullptr ? f(p) : 0;
}

bool VmHeapOwns(const void* p) { return Mine(const_cast<void*>(p)); }

VmHeapStats VmHeapStatistics() {
  AcquireSRWLockShared(&g_lock);
  VmHeapStats s = {g_regionBytes, g_largeBytes, g_liveBlocks};
  ReleaseSRWLockShared(&g_lock);
  return s;
}

}  // namespace zovvm

using zovvm::VmHeapAllocate;
using zovvm::VmHeapFree;
using zovvm::VmHeapSize;

extern "C" {

void* malloc(size_t n) {
  void* p = VmHeapAllocate(n);
  if (p == nullptr) errno = ENOMEM;
  return p;
}

void free(void* p) { VmHeapFree(p); }

void* calloc(size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = malloc(count * size);
  if (p != nullptr) memset(p, 0, count * size);  // recycled blocks are not clean
  return p;
}

void* realloc(void* p, size_t n) {
  if (p == nullptr) return malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  if (Mine(p) && HeaderOf(p)->cls != kLargeClass && n <= Capacity(p)) return p;
  size_t old = VmHeapSize(p);
  void* q = malloc(n);
  if (q == nullptr) return nullptr;
  memcpy(q, p, old < n ? old : n);
  free(p);
  return q;
}

void* _recalloc(void* p, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  size_t old = VmHeapSize(p);
  size_t n = count * size;
  char* q = static_cast<char*>(realloc(p, n));
  if (q != nullptr && n > old) memset(q + old, 0, n - old);
  return q;
}

size_t _msize(void* p) { return VmHeapSize(p); }

void* _expand(void*, size_t) { return nullptr; }

void* _aligned_malloc(size_t size, size_t alignment) {
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if ((alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (size > SIZE_MAX - alignment - sizeof(void*)) return nullptr;
  char* raw = static_cast<char*>(malloc(size + alignment + sizeof(void*)));
  if (raw == nullptr) return nullptr;
  uintptr_t aligned =
      (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + alignment - 1) & ~(uintptr_t(alignment) - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void _aligned_free(void* p) {
  if (p != nullptr) free(reinterpret_cast<void**>(p)[-1]);
}

char* _strdup(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s) + 1;
  char* p = static_cast<char*>(malloc(n));
  if (p != nullptr) memcpy(p, s, n);
  return p;
}

char* strdup(const char* s) { return _strdup(s); }

wchar_t* _wcsdup(const wchar_t* s) {
  if (s == nullptr) return nullptr;
  size_t n = (wcslen(s) + 1) * sizeof(wchar_t);
  wchar_t* p = static_cast<wchar_t*>(malloc(n));
  if (p != nullptr) memcpy(p, s, n);
  return p;
}

}  // extern "C"

// The import-table slots of the same names: code compiled against the
// runtime's dllimport declarations (the standard library, operator new)
// calls these definitions, and no import of msvcrt's versions is linked.
#define ZOVVM_IMPORT_SLOT(name)    \
  extern "C" void* __imp_##name; \
  void* __imp_##name = reinterpret_cast<void*>(&name);
ZOVVM_IMPORT_SLOT(malloc)
ZOVVM_IMPORT_SLOT(free)
ZOVVM_IMPORT_SLOT(realloc)
ZOVVM_IMPORT_SLOT(calloc)
ZOVVM_IMPORT_SLOT(_recalloc)
ZOVVM_IMPORT_SLOT(_msize)
ZOVVM_IMPORT_SLOT(_expand)
ZOVVM_IMPORT_SLOT(_aligned_malloc)
ZOVVM_IMPORT_SLOT(_aligned_free)
ZOVVM_IMPORT_SLOT(_strdup)
ZOVVM_IMPORT_SLOT(strdup)
ZOVVM_IMPORT_SLOT(_wcsdup)
