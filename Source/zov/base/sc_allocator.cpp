#include "sc_allocator.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "message.h"
#include "os_services.h"

namespace LEVEL_BASE {

namespace {
alignas(32) SIZE_CLASS_ALLOCATOR g_allocator;

inline uint64_t PageOf(const void* p) { return reinterpret_cast<uint64_t>(p) & ~uint64_t(0xFFFF); }

struct RUN_HEADER {
    uint32_t magic;
    uint32_t chunk;
};

// Read and write protection: heap pages are never executable.
const int kHeapProtection = 3;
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
    }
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

    // Publish before the set-up allocates through the allocator itself.
    _instance = this;

    BACKOFF_STATS* quick = new BACKOFF_STATS("zov", "MallocQuickList");
    BACKOFF_STATS* free_list = new BACKOFF_STATS("zov", "MallocFreeList");
    BACKOFF_STATS* free_pages = new BACKOFF_STATS("zov", "MallocFreePageList");
    KNOB<bool>* reuse = new KNOB<bool>(KNOB_MODE_OVERWRITE, "supported", "malloc_reuse_pages", "0",
                                       "Zov malloc reuses pages instead of unmapping");
    _quickStats = quick;
    for (uint32_t c = 0; c < kClasses; ++c) _classFree[c].SetStats(free_list, free_list);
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
    uint32_t failures = 0;
    uint64_t jitter = 0;
    void* block = nullptr;
    uint64_t b = reinterpret_cast<uint64_t>(_bump[k]);
    while (b != 0) {
        uint64_t next = b + s;
        if ((next & 0xFFFF) == 0) next = 0;
        if (CasU64(reinterpret_cast<volatile uint64_t*>(&_bump[k]), b, next)) {
            block = reinterpret_cast<void*>(b);
            break;
        }
        if (++failures == 1) jitter = BackoffJitter();
        SpinDelay(BackoffSteps(failures, jitter));
        b = LoadU64(reinterpret_cast<volatile uint64_t*>(&_bump[k]));
    }
    if (block == nullptr) block = _classFree[k].Pop();
    if (block == nullptr) {
        char* page = static_cast<char*>(GetPages(kPage, uint32_t(s)));
        if (page == nullptr) {
            if (failures != 0 && _quickStats != nullptr) _quickStats->Add(failures);
            return nullptr;
        }
        uint64_t offset = kPage % s;
        if (offset == 0) offset = s;
        block = page + offset;
        uint64_t second = reinterpret_cast<uint64_t>(block) + s;
        if ((second & 0xFFFF) != 0 && !CasU64(reinterpret_cast<volatile uint64_t*>(&_bump[k]), 0, second)) {
            // Another thread installed a page meanwhile: the rest of this one
            // goes to the free list in one chain.
            uint64_t end = reinterpret_cast<uint64_t>(page) + kPage;
            uint64_t last = second;
            for (uint64_t e = second; e + s < end; e += s) {
                *reinterpret_cast<uint64_t*>(e) = e + s;
                last = e + s;
            }
            *reinterpret_cast<uint64_t*>(last) = 0;
            _classFree[k].PushList(reinterpret_cast<void*>(second), reinterpret_cast<void*>(last));
        }
    }
    AtomicAddU64(&_clientBytes, s);
    if (failures != 0 && _quickStats != nullptr) _quickStats->Add(failures);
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
    uint32_t k = ClassOf(c);
    _classFree[k].Push(p);
    AtomicSubU64(&_clientBytes, c);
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
    int64_t client = int64_t(_clientBytes);
    StatMalloc._value = mapped;
    StatMallocClient._value = client;
    StatMallocFreeList._value = int64_t(_freePageBytes);
    StatMallocOverhead._value = mapped - client;
    return mapped - client;
}

}  // namespace LEVEL_BASE
