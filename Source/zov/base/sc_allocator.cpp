#include "sc_allocator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "message.h"
#include "os_services.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace LEVEL_BASE {

// A thread's cache: per class a chain of free blocks (linked through their
// first 8 bytes) and its length, and the client bytes this thread counted.
struct SIZE_CLASS_ALLOCATOR::THREAD_CACHE {
    struct BIN {
        void* head;
        uint64_t count;
    };
    BIN bins[kClasses];
    volatile int64_t clientDelta;  // written by the owning thread only
    volatile uint64_t owner;       // the id of the thread using the cache, or 0
    THREAD_CACHE* next;            // list of every cache, set once
};

namespace {
alignas(32) SIZE_CLASS_ALLOCATOR g_allocator;

inline uint64_t PageOf(const void* p) { return reinterpret_cast<uint64_t>(p) & ~uint64_t(0xFFFF); }

struct RUN_HEADER {
    uint32_t magic;
    uint32_t chunk;
};

// Read and write protection: heap pages are never executable.
const int kHeapProtection = 3;

typedef SIZE_CLASS_ALLOCATOR::THREAD_CACHE CACHE;
const uint64_t kCacheBytes = (sizeof(CACHE) + 63) & ~uint64_t(63);

inline void* Link(void* block) { return *static_cast<void**>(block); }
inline void SetLink(void* block, void* next) { *static_cast<void**>(block) = next; }

// The calling thread's cache. Reading it must not allocate (the C runtime's
// thread-local variables would) nor change the thread's last-error value
// (TlsGetValue would), so the first 64 slots are read from the thread's
// environment block directly.
#ifdef _WIN32
DWORD g_tlsSlot = TLS_OUT_OF_INDEXES;
const size_t kTebThreadId = 0x48;
const size_t kTebTlsSlots = 0x1480;

inline char* Teb() { return reinterpret_cast<char*>(NtCurrentTeb()); }
inline uint64_t CurrentThreadId() { return *reinterpret_cast<uint64_t*>(Teb() + kTebThreadId); }

inline CACHE* CurrentCache() {
    if (g_tlsSlot < 64) return static_cast<CACHE*>(reinterpret_cast<void**>(Teb() + kTebTlsSlots)[g_tlsSlot]);
    if (g_tlsSlot == TLS_OUT_OF_INDEXES) return nullptr;
    DWORD error = GetLastError();
    CACHE* c = static_cast<CACHE*>(TlsGetValue(g_tlsSlot));
    SetLastError(error);
    return c;
}
inline void SetCurrentCache(CACHE* c) {
    DWORD error = GetLastError();
    TlsSetValue(g_tlsSlot, c);
    SetLastError(error);
}

// Whether a thread has ended. A library loaded by the VM hears of thread
// ends only through the VM, so a cache whose owner has ended is found when
// a new thread looks for one. The native services are used directly: the
// C runtime's and kernel32's may be replaced by the tool's probes.
struct THREAD_ID_PAIR {
    HANDLE process;
    HANDLE thread;
};
struct THREAD_BASIC {
    LONG exitStatus;
    void* teb;
    THREAD_ID_PAIR clientId;
    ULONG_PTR affinity;
    LONG priority;
    LONG basePriority;
};
struct OBJECT_ATTRIBUTES_ {
    ULONG length;
    HANDLE root;
    void* name;
    ULONG attributes;
    void* descriptor;
    void* qos;
};
typedef LONG(NTAPI* OPEN_THREAD)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES_*, THREAD_ID_PAIR*);
typedef LONG(NTAPI* QUERY_THREAD)(HANDLE, int, void*, ULONG, ULONG*);
typedef LONG(NTAPI* CLOSE)(HANDLE);
OPEN_THREAD g_openThread = nullptr;
QUERY_THREAD g_queryThread = nullptr;
CLOSE g_close = nullptr;
const LONG kStatusPending = 0x103;
const LONG kStatusInvalidCid = LONG(0xC000000B);

void FindThreadServices() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return;
    g_openThread = reinterpret_cast<OPEN_THREAD>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtOpenThread")));
    g_queryThread =
        reinterpret_cast<QUERY_THREAD>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")));
    g_close = reinterpret_cast<CLOSE>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtClose")));
}

bool ThreadHasEnded(uint64_t tid) {
    if (g_openThread == nullptr || g_queryThread == nullptr || g_close == nullptr) return false;
    OBJECT_ATTRIBUTES_ attributes = {sizeof(OBJECT_ATTRIBUTES_), nullptr, nullptr, 0, nullptr, nullptr};
    THREAD_ID_PAIR id = {nullptr, reinterpret_cast<HANDLE>(tid)};
    HANDLE h = nullptr;
    LONG status = g_openThread(&h, THREAD_QUERY_LIMITED_INFORMATION, &attributes, &id);
    if (status == kStatusInvalidCid) return true;
    if (status < 0) return false;
    THREAD_BASIC info = {};
    bool ended = g_queryThread(h, 0, &info, sizeof(info), nullptr) >= 0 && info.exitStatus != kStatusPending;
    g_close(h);
    return ended;
}
#else
__thread CACHE* t_cache __attribute__((tls_model("initial-exec")));
pthread_key_t g_cacheKey;
inline uint64_t CurrentThreadId() { return 1; }  // caches come back through the key's destructor
inline CACHE* CurrentCache() { return t_cache; }
inline void SetCurrentCache(CACHE* c) {
    t_cache = c;
    pthread_setspecific(g_cacheKey, c);
}
#endif
}  // namespace

void LifoCheckFailed(const char* expression, const char* file, int line) {
    fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, file, line);
    fflush(stderr);
    TerminateCurrentProcess(3);
}

SIZE_CLASS_ALLOCATOR* volatile SIZE_CLASS_ALLOCATOR::_instance = nullptr;

SIZE_CLASS_ALLOCATOR* SIZE_CLASS_ALLOCATOR::Build() {
    g_allocator.Setup();
    return _instance;
}

void SIZE_CLASS_ALLOCATOR::Setup() {
    for (uint32_t k = 0; k < kClasses; ++k) {
        _bump[k] = nullptr;
        _classFree[k].Init(nullptr, nullptr);
        _classBatches[k].Init(nullptr, nullptr);
    }
    _caches = nullptr;
    _cacheArena = 0;
    _cacheArenaEnd = 0;
    _cachesReady = 0;
    _freePages.Init(nullptr, nullptr, &_freePageBytes);
    _quickStats = nullptr;
    _reuseKnob = nullptr;
    _mappedBytes = 0;
    _clientBytes = 0;
    _freePageBytes = 0;

    uint32_t k = 0;
    for (; k < 32; ++k) _classSize[k] = 8 * (k + 1);
    uint64_t size = 256;
    for (uint32_t g = 0; g < 7; ++g) {
        uint64_t step = uint64_t(16) << g;
        for (uint32_t i = 0; i < 16; ++i) {
            size += step;
            _classSize[k++] = size;
        }
    }
    uint32_t entry = 0;
    for (; entry < 32; ++entry) _sizeToClass[entry] = entry;
    for (uint32_t g = 0; g < 7; ++g) {
        for (uint32_t c = 32 + 16 * g; c < 48 + 16 * g; ++c) {
            for (uint32_t r = 0; r < (2u << g); ++r) _sizeToClass[entry++] = c;
        }
    }

    // Batches: up to 32 blocks and about 16 KiB, at least 2 blocks.
    for (uint32_t c = 0; c < kClasses; ++c) {
        uint64_t n = 16384 / _classSize[c];
        _batch[c] = uint32_t(n < 2 ? 2 : n > 32 ? 32 : n);
    }
#ifdef _WIN32
    g_tlsSlot = TlsAlloc();
    FindThreadServices();
    _cachesReady = g_tlsSlot != TLS_OUT_OF_INDEXES;
#else
    _cachesReady = pthread_key_create(&g_cacheKey, &SIZE_CLASS_ALLOCATOR::ThreadEnded) == 0;
#endif

    // Publish before the set-up allocates through the allocator itself.
    _instance = this;

    BACKOFF_STATS* quick = new BACKOFF_STATS("zov", "MallocQuickList");
    BACKOFF_STATS* free_list = new BACKOFF_STATS("zov", "MallocFreeList");
    BACKOFF_STATS* free_pages = new BACKOFF_STATS("zov", "MallocFreePageList");
    KNOB<bool>* reuse = new KNOB<bool>(KNOB_MODE_OVERWRITE, "supported", "malloc_reuse_pages", "0",
                                       "Zov malloc reuses pages instead of unmapping");
    _quickStats = quick;
    for (uint32_t c = 0; c < kClasses; ++c) {
        _classFree[c].SetStats(free_list, free_list);
        _classBatches[c].SetStats(free_list, free_list);
    }
    _freePages.SetStats(free_pages, free_pages);
    _reuseKnob = reuse;
}

uint32_t SIZE_CLASS_ALLOCATOR::ClassOf(uint64_t n) const {
    return n == 0 ? 0 : uint32_t(_sizeToClass[(n - 1) / 8]);
}

bool SIZE_CLASS_ALLOCATOR::Owns(const void* p) {
    return p != nullptr && reinterpret_cast<const RUN_HEADER*>(PageOf(p))->magic == kMagic;
}

void SIZE_CLASS_ALLOCATOR::FatalError(const char* format, uint64_t a, uint64_t b) {
    char text[264];
    snprintf(text, sizeof(text), format, reinterpret_cast<void*>(a), b);
    if (MessageTypeError.on()) MessageTypeError.Message(text, true, MESSAGE_ERROR_FATAL, 0);
    EmergencyMessageExit(text, "E: ", MESSAGE_ERROR_FATAL, 0);
}

void* SIZE_CLASS_ALLOCATOR::GetPages(uint32_t size, uint32_t chunk) {
    if (_reuseKnob != nullptr && _reuseKnob->Value()) {
        void* run = _freePages.TakeWithSize(size);
        if (run != nullptr) {
            RUN_HEADER* h = static_cast<RUN_HEADER*>(run);
            h->magic = kMagic;
            h->chunk = chunk;
            return run;
        }
    }
    AtomicAddU64(&_mappedBytes, size);
    void* run = VmAllocateMemory(nullptr, size, kHeapProtection, MAP_FLAG_PRIVATE | MAP_FLAG_ANONYMOUS, -1, 0);
    if (run == MapFailed() || run == nullptr) return nullptr;
    RUN_HEADER* h = static_cast<RUN_HEADER*>(run);
    h->magic = kMagic;
    h->chunk = chunk;
    return run;
}

void SIZE_CLASS_ALLOCATOR::ReleasePages(void* run, uint32_t size) {
    if (_reuseKnob != nullptr && _reuseKnob->Value()) {
        _freePages.PushWithSize(run, size);
        return;
    }
    AtomicSubU64(&_mappedBytes, size);
    if (VmFreeMemory(run, size) == -1) {
        fprintf(stderr, "Freepages: %s\n", strerror(errno));
    }
}

void* SIZE_CLASS_ALLOCATOR::Allocate(uint64_t n) {
    if (n > kMaxSmall) {
        // The run size is a 32-bit quantity: refuse what would not fit
        // rather than hand out a shorter block.
        if (n >= (uint64_t(1) << 32) - 65543) return nullptr;
        uint32_t r = uint32_t((n + 65543) & ~uint64_t(0xFFFF));
        void* run = GetPages(r, r);
        if (run == nullptr) return nullptr;
        AtomicAddU64(&_clientBytes, r);
        return static_cast<char*>(run) + 8;
    }
    uint32_t k = ClassOf(n);
    uint64_t s = _classSize[k];
    CACHE* cache = CurrentCache();
    if (cache == nullptr) {
        cache = AttachCache();
        if (cache == nullptr) {
            void* block = AllocateShared(k, s, nullptr);
            if (block != nullptr) AtomicAddU64(&_clientBytes, s);
            return block;
        }
    }
    CACHE::BIN& bin = cache->bins[k];
    void* block = bin.head;
    if (block != nullptr) {
        bin.head = Link(block);
        --bin.count;
    } else {
        block = AllocateShared(k, s, cache);
        if (block == nullptr) return nullptr;
    }
    __atomic_store_n(&cache->clientDelta, cache->clientDelta + int64_t(s), __ATOMIC_RELAXED);
    return block;
}

// One block of class k from the shared structures; with a cache, the cache's
// empty bin of class k is filled with up to a batch of further blocks.
void* SIZE_CLASS_ALLOCATOR::AllocateShared(uint32_t k, uint64_t s, CACHE* cache) {
    const uint64_t want = cache != nullptr ? _batch[k] : 1;
    uint32_t failures = 0;
    uint64_t jitter = 0;
    void* block = nullptr;
    uint64_t taken = 0;
    // The bump pointer: up to a batch of never-used blocks in one step.
    uint64_t b = reinterpret_cast<uint64_t>(_bump[k]);
    while (b != 0) {
        uint64_t left = (kPage - (b & 0xFFFF)) / s;
        uint64_t m = left < want ? left : want;
        uint64_t next = b + m * s;
        if ((next & 0xFFFF) == 0) next = 0;
        if (CasU64(reinterpret_cast<volatile uint64_t*>(&_bump[k]), b, next)) {
            block = reinterpret_cast<void*>(b);
            taken = m;
            break;
        }
        if (++failures == 1) jitter = BackoffJitter();
        SpinDelay(BackoffSteps(failures, jitter));
        b = LoadU64(reinterpret_cast<volatile uint64_t*>(&_bump[k]));
    }
    if (failures != 0 && _quickStats != nullptr) _quickStats->Add(failures);
    if (block != nullptr) {
        if (taken > 1) {
            char* second = static_cast<char*>(block) + s;
            for (uint64_t i = 1; i + 1 < taken; ++i) SetLink(second + (i - 1) * s, second + i * s);
            SetLink(second + (taken - 2) * s, nullptr);
            cache->bins[k].head = second;
            cache->bins[k].count = taken - 1;
        }
        return block;
    }
    // A whole batch given back by another thread.
    if (cache != nullptr) {
        block = _classBatches[k].Pop();
        if (block != nullptr) {
            cache->bins[k].head = static_cast<void**>(block)[1];
            cache->bins[k].count = _batch[k] - 1;
            return block;
        }
    }
    block = _classFree[k].Pop();
    if (block != nullptr) return block;

    // A new page: the first block to the caller, a batch to the cache, the
    // rest behind the bump pointer.
    char* page = static_cast<char*>(GetPages(kPage, uint32_t(s)));
    if (page == nullptr) return nullptr;
    uint64_t offset = kPage % s;
    if (offset == 0) offset = s;
    block = page + offset;
    uint64_t end = reinterpret_cast<uint64_t>(page) + kPage;
    uint64_t second = reinterpret_cast<uint64_t>(block) + s;
    if (cache != nullptr && second < end) {
        uint64_t m = (end - second) / s;
        if (m > want - 1) m = want - 1;
        if (m > 0) {
            for (uint64_t i = 0; i + 1 < m; ++i) SetLink(reinterpret_cast<void*>(second + i * s),
                                                         reinterpret_cast<void*>(second + (i + 1) * s));
            SetLink(reinterpret_cast<void*>(second + (m - 1) * s), nullptr);
            cache->bins[k].head = reinterpret_cast<void*>(second);
            cache->bins[k].count = m;
            second += m * s;
        }
    }
    if (second < end && !CasU64(reinterpret_cast<volatile uint64_t*>(&_bump[k]), 0, second)) {
        // Another thread installed a page meanwhile: the rest of this one
        // goes to the free list in one chain.
        uint64_t last = second;
        for (uint64_t e = second; e + s < end; e += s) {
            *reinterpret_cast<uint64_t*>(e) = e + s;
            last = e + s;
        }
        *reinterpret_cast<uint64_t*>(last) = 0;
        _classFree[k].PushList(reinterpret_cast<void*>(second), reinterpret_cast<void*>(last));
    }
    return block;
}

void SIZE_CLASS_ALLOCATOR::Free(void* p) {
    RUN_HEADER* h = reinterpret_cast<RUN_HEADER*>(PageOf(p));
    if (h->magic != kMagic)
        FatalError("Unexpected memory deallocation request of aligned memory %p\n", reinterpret_cast<uint64_t>(p), 0);
    uint32_t c = h->chunk;
    if (c > kMaxSmall) {
        ReleasePages(h, c);
        AtomicSubU64(&_clientBytes, c);
        return;
    }
    if (c < 8) FatalError("bad swFree of ptr %p chunkSize=%x\n", reinterpret_cast<uint64_t>(p), c);
    // The list's alignment check, made here for blocks that stay in a cache.
    ZOV_LIFO_CHECK((reinterpret_cast<uint64_t>(p) & 7) == 0);
    uint32_t k = ClassOf(c);
    CACHE* cache = CurrentCache();
    if (cache == nullptr) cache = AttachCache();
    if (cache == nullptr) {
        FreeShared(k, p);
        AtomicSubU64(&_clientBytes, c);
        return;
    }
    CACHE::BIN& bin = cache->bins[k];
    SetLink(p, bin.head);
    bin.head = p;
    ++bin.count;
    __atomic_store_n(&cache->clientDelta, cache->clientDelta - int64_t(c), __ATOMIC_RELAXED);
    if (bin.count > 2 * uint64_t(_batch[k])) FlushBatch(cache, k);
}

void SIZE_CLASS_ALLOCATOR::FreeShared(uint32_t k, void* p) { _classFree[k].Push(p); }

// Moves the first batch of the cache's bin k to the shared lists.
void SIZE_CLASS_ALLOCATOR::FlushBatch(CACHE* cache, uint32_t k) {
    CACHE::BIN& bin = cache->bins[k];
    uint32_t n = _batch[k];
    void* first = bin.head;
    void* last = first;
    for (uint32_t i = 1; i < n; ++i) last = Link(last);
    bin.head = Link(last);
    bin.count -= n;
    SetLink(last, nullptr);
    if (_classSize[k] >= 16) {
        // The second word carries the rest of the batch; the first becomes
        // the link of the list of batches.
        static_cast<void**>(first)[1] = Link(first);
        _classBatches[k].Push(first);
    } else {
        _classFree[k].PushList(first, last);
    }
}

uint64_t SIZE_CLASS_ALLOCATOR::ClientBytes() const {
    int64_t total = int64_t(_clientBytes);
    for (CACHE* c = _caches; c != nullptr; c = c->next) total += __atomic_load_n(&c->clientDelta, __ATOMIC_RELAXED);
    return uint64_t(total);
}

// Gives the calling thread a cache: one left by a thread that ended, or a
// new one cut from a run kept for caches. Null before the set-up made the
// thread slot, or when no memory is left.
CACHE* SIZE_CLASS_ALLOCATOR::AttachCache() {
    if (!_cachesReady) return nullptr;
    CACHE* c;
    const uint64_t me = CurrentThreadId();
    for (c = _caches; c != nullptr; c = c->next) {
        uint64_t owner = c->owner;
#ifdef _WIN32
        // A cache still marked with this thread's id was left by an ended
        // thread whose id came back; one marked with another thread's id is
        // taken over, blocks and count as they are, once that thread ended.
        if (owner != 0 && owner != me && !ThreadHasEnded(owner)) continue;
#else
        if (owner != 0) continue;
#endif
        if (CasU64(&c->owner, owner, me)) {
            SetCurrentCache(c);
            return c;
        }
    }
    // The arena word is 1 while one thread replaces the run.
    for (;;) {
        uint64_t at = LoadU64(&_cacheArena);
        if (at == 1) {
            SpinDelay(16);
            continue;
        }
        uint64_t end = LoadU64(&_cacheArenaEnd);
        if (at != 0 && at + kCacheBytes <= end) {
            if (!CasU64(&_cacheArena, at, at + kCacheBytes)) continue;
            c = reinterpret_cast<CACHE*>(at);
            break;
        }
        if (!CasU64(&_cacheArena, at, 1)) continue;
        // A new run for caches (never given back; not client bytes).
        char* run = static_cast<char*>(GetPages(kPage, kPage));
        if (run == nullptr) {
            StoreReleaseU64(&_cacheArena, at);
            return nullptr;
        }
        uint64_t first = reinterpret_cast<uint64_t>(run) + 64;
        StoreReleaseU64(&_cacheArenaEnd, reinterpret_cast<uint64_t>(run) + kPage);
        StoreReleaseU64(&_cacheArena, first + kCacheBytes);
        c = reinterpret_cast<CACHE*>(first);
        break;
    }
    memset(static_cast<void*>(c), 0, sizeof(CACHE));
    c->owner = me;
    for (;;) {
        CACHE* head = _caches;
        c->next = head;
        if (CasU64(reinterpret_cast<volatile uint64_t*>(&_caches), reinterpret_cast<uint64_t>(head),
                   reinterpret_cast<uint64_t>(c)))
            break;
    }
    SetCurrentCache(c);
    return c;
}

// Every block of the cache goes back to the shared lists; the cache waits
// for the next thread. Its client-byte count stays in the sum.
void SIZE_CLASS_ALLOCATOR::DetachCache(CACHE* cache) {
    for (uint32_t k = 0; k < kClasses; ++k) {
        CACHE::BIN& bin = cache->bins[k];
        while (bin.count >= _batch[k]) FlushBatch(cache, k);
        if (bin.count != 0) {
            void* last = bin.head;
            while (Link(last) != nullptr) last = Link(last);
            _classFree[k].PushList(bin.head, last);
            bin.head = nullptr;
            bin.count = 0;
        }
    }
    StoreReleaseU64(&cache->owner, 0);
}

void SIZE_CLASS_ALLOCATOR::FlushThreadCache() {
    CACHE* cache = CurrentCache();
    if (cache == nullptr) return;
    SetCurrentCache(nullptr);
    DetachCache(cache);
}

uint32_t SIZE_CLASS_ALLOCATOR::ThreadCaches() const {
    uint32_t n = 0;
    for (CACHE* c = _caches; c != nullptr; c = c->next) ++n;
    return n;
}

uint64_t SIZE_CLASS_ALLOCATOR::CachedBlocks(uint32_t k) const {
    CACHE* cache = CurrentCache();
    return cache != nullptr ? cache->bins[k].count : 0;
}

void SIZE_CLASS_ALLOCATOR::ThreadEnded(void* cache) {
    if (cache == nullptr || _instance == nullptr) return;
    CACHE* c = static_cast<CACHE*>(cache);
#ifndef _WIN32
    if (t_cache == c) t_cache = nullptr;
#endif
    _instance->DetachCache(c);
}

uint64_t SIZE_CLASS_ALLOCATOR::BlockSize(void* p) {
    RUN_HEADER* h = reinterpret_cast<RUN_HEADER*>(PageOf(p));
    if (h->magic != kMagic)
        FatalError("Unexpected memory chunk encountered while finding size %p\n", reinterpret_cast<uint64_t>(p), 0);
    uint32_t c = h->chunk;
    if (c <= kMaxSmall) return c;
    return reinterpret_cast<uint64_t>(h) + c - reinterpret_cast<uint64_t>(p);
}

void* SIZE_CLASS_ALLOCATOR::Reallocate(void* p, uint64_t n) {
    if (n == 0) {
        if (p != nullptr) Free(p);
        return nullptr;
    }
    if (p == nullptr) return Allocate(n);
    uint32_t d = uint32_t(BlockSize(p));
    void* q = Allocate(n);
    if (q == nullptr) return nullptr;
    memcpy(q, p, n < d ? size_t(n) : size_t(d));
    Free(p);
    return q;
}

void* SIZE_CLASS_ALLOCATOR::AllocateZeroed(uint64_t count, uint64_t size) {
    if (size != 0 && count > ~uint64_t(0) / size) return nullptr;
    uint64_t total = count * size;
    void* p = Allocate(total);
    if (p != nullptr) memset(p, 0, size_t(total));
    return p;
}

int64_t SIZE_CLASS_ALLOCATOR::UpdateMallocStatistics() {
    int64_t mapped = int64_t(_mappedBytes);
    int64_t client = int64_t(ClientBytes());
    StatMalloc._value = mapped;
    StatMallocClient._value = client;
    StatMallocFreeList._value = int64_t(_freePageBytes);
    StatMallocOverhead._value = mapped - client;
    return mapped - client;
}

}  // namespace LEVEL_BASE
