// The private allocator: the heap of the whole library. Requests up to 32768
// bytes are rounded up to one of 144 size classes and served from 64 KiB
// pages holding blocks of one class; larger requests get a run of whole
// pages. Each class has a bump pointer into its current page and lock-free
// free lists; nothing is locked. There is one instance per process, built on
// the first request and never torn down.
//
// Each thread keeps a small cache of free blocks per class, so that the
// common allocation and release touch no shared word. A cache takes blocks
// from the shared structures a batch at a time (one compare-and-swap on the
// bump pointer, or one pop of a whole batch) and gives a batch back when it
// holds more than two. A thread's cache goes back to the shared lists when
// the thread ends, and the cache itself to the next thread that starts.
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
    // Bytes handed to callers and not freed: the shared counter plus what
    // every thread cache counted. Exact while no thread allocates.
    uint64_t ClientBytes() const;
    uint64_t FreePageBytes() const { return _freePageBytes; }
    void* BumpPointer(uint32_t k) const { return _bump[k]; }
    KNOB<bool>* ReuseKnob() const { return _reuseKnob; }

    // Number of blocks of class k that the threads move between their
    // caches and the shared lists at a time.
    uint32_t BatchSize(uint32_t k) const { return _batch[k]; }
    // Gives the calling thread's cached blocks back to the shared lists
    // (done by itself when a thread ends).
    void FlushThreadCache();
    // Free blocks of class k in the calling thread's cache.
    uint64_t CachedBlocks(uint32_t k) const;
    // Number of thread caches made so far.
    uint32_t ThreadCaches() const;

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
    struct THREAD_CACHE;

  private:
    void* AllocateShared(uint32_t k, uint64_t s, THREAD_CACHE* cache);
    void FreeShared(uint32_t k, void* p);
    void FlushBatch(THREAD_CACHE* cache, uint32_t k);
    THREAD_CACHE* AttachCache();
    void DetachCache(THREAD_CACHE* cache);
    static void ThreadEnded(void* cache);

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

    // Thread caches: full batches of freed blocks per class (a batch's first
    // block holds the link of this list and, in its second word, the chain
    // of the others), the batch sizes, and every cache made (never freed).
    LifoPtr<3> _classBatches[kClasses];
    uint32_t _batch[kClasses];
    THREAD_CACHE* volatile _caches;
    volatile uint64_t _cacheArena;  // next free byte of the run caches are cut from
    volatile uint64_t _cacheArenaEnd;
    volatile uint32_t _cachesReady;
};

// The memory statistics of the allocator (category "mem", unit "bytes").
extern STAT_NORM StatMalloc;
extern STAT_NORM StatMallocClient;
extern STAT_NORM StatMallocFreeList;
extern STAT_NORM StatMallocOther;
extern STAT_NORM StatMallocOverhead;

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_SC_ALLOCATOR_H
