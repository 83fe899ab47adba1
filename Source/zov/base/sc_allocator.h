// The private allocator: the heap of the whole library. Requests up to 32768
// bytes are rounded up to one of 144 size classes and served from 64 KiB
// pages holding blocks of one class; larger requests get a run of whole
// pages. Each class has a bump pointer into its current page and a lock-free
// free list; nothing is locked. There is one instance per process, built on
// the first request and never torn down.
#ifndef ZOV_BASE_SC_ALLOCATOR_H
#define ZOV_BASE_SC_ALLOCATOR_H

#include <cstdint>

#include "knob.h"
#include "lifo_ptr.h"
#include "stat.h"

namespace LEVEL_BASE {

class SIZE_CLASS_ALLOCATOR {
  public:
    static const uint32_t kClasses = 144;
    static const uint32_t kMaxSmall = 32768;
    static const uint32_t kPage = 65536;
    static const uint32_t kMagic = 0xFEEDBEAF;

    // The one instance, built on the first call.
    static SIZE_CLASS_ALLOCATOR* Instance() {
        SIZE_CLASS_ALLOCATOR* a = _instance;
        return a != nullptr ? a : Build();
    }

    // A block of at least n usable bytes aligned to 8, or null. Requests
    // whose run would not fit in 32 bits are refused (null).
    void* Allocate(uint64_t n);
    void Free(void* p);  // p not null
    uint64_t BlockSize(void* p);
    void* Reallocate(void* p, uint64_t n);
    // Null when count x size overflows.
    void* AllocateZeroed(uint64_t count, uint64_t size);
    int64_t UpdateMallocStatistics();

    uint32_t ClassOf(uint64_t n) const;
    uint32_t ClassSize(uint32_t k) const { return uint32_t(_classSize[k]); }
    uint64_t MappedBytes() const { return _mappedBytes; }
    uint64_t ClientBytes() const { return _clientBytes; }
    uint64_t FreePageBytes() const { return _freePageBytes; }
    void* BumpPointer(uint32_t k) const { return _bump[k]; }
    KNOB<bool>* ReuseKnob() const { return _reuseKnob; }

    // Does this allocator own the block (its 64 KiB page starts with the
    // magic)? Reads the page start.
    static bool Owns(const void* p);

  private:
    static SIZE_CLASS_ALLOCATOR* Build();
    static SIZE_CLASS_ALLOCATOR* volatile _instance;
    void Setup();
    void* GetPages(uint32_t size, uint32_t chunk);
    void ReleasePages(void* run, uint32_t size);
    [[noreturn]] static void FatalError(const char* format, uint64_t a, uint64_t b);

  public:
    // Fields; the instance is constant-initialised (all zero) static storage.
    uint64_t _classSize[kClasses];
    uint64_t _sizeToClass[4096];
    void* volatile _bump[kClasses];
    LifoPtr<3> _classFree[kClasses];
    LifoPtr<6> _freePages;
    BACKOFF_STATS* _quickStats;
    KNOB<bool>* _reuseKnob;
    volatile uint64_t _mappedBytes;
    volatile uint64_t _clientBytes;
    volatile uint64_t _freePageBytes;
};

// The memory statistics of the allocator (category "mem", unit "bytes").
extern STAT_NORM StatMalloc;
extern STAT_NORM StatMallocClient;
extern STAT_NORM StatMallocFreeList;
extern STAT_NORM StatMallocOther;
extern STAT_NORM StatMallocOverhead;

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_SC_ALLOCATOR_H
