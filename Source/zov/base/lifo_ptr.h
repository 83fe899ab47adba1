// A lock-free last-in-first-out list of elements aligned to 2^LowBits bytes.
// An element's first 8 bytes are its link. The head word carries a tag in
// its low LowBits bits: 0 "not claimed", else the mark of the thread that is
// popping (one tag per popping thread, taken from a bitmap), which keeps Pop
// safe against an element that is popped and pushed back in between.
//
// The list is constant-initialised (all zero) so that the allocator can use
// it before any constructor of the library has run; Init sets the bitmap and
// the statistics.
#ifndef ZOV_BASE_LIFO_PTR_H
#define ZOV_BASE_LIFO_PTR_H

#include <cstdint>

#include "atomic.h"
#include "os_services.h"
#include "stat.h"

namespace LEVEL_BASE {

// Reports a failed list check through the C runtime's assertion output and
// ends the process.
[[noreturn]] void LifoCheckFailed(const char* expression, const char* file, int line);

#define ZOV_LIFO_CHECK(cond)                                                                     \
    do {                                                                                         \
        if (!(cond)) LEVEL_BASE::LifoCheckFailed(#cond, "atomic/lifo-ptr", __LINE__);            \
    } while (0)

template <unsigned LowBits>
class LifoPtr {
  public:
    static const uint64_t kTagMask = (uint64_t(1) << LowBits) - 1;

    // The bitmap holds one bit per tag 1 .. 2^LowBits - 1; the bits beyond
    // the last tag are preset so that a full bitmap reads as all ones.
    void Init(BACKOFF_STATS* bitmap_stats, BACKOFF_STATS* head_stats, volatile uint64_t* size_counter = nullptr) {
        _head = 0;
        const uint32_t tags = (LowBits >= 5) ? 31u : ((1u << LowBits) - 1);
        _bitmap = (tags >= 32) ? 0u : ~((uint32_t(1) << tags) - 1);
        _bitmapStats = bitmap_stats;
        _headStats = head_stats;
        _sizeCounter = size_counter;
    }
    void SetStats(BACKOFF_STATS* bitmap_stats, BACKOFF_STATS* head_stats) {
        _bitmapStats = bitmap_stats;
        _headStats = head_stats;
    }

    void Push(void* element) {
        uint64_t e = reinterpret_cast<uint64_t>(element);
        ZOV_LIFO_CHECK(((e >> LowBits) << LowBits) == e);
        LIST_BACKOFF b;
        for (;;) {
            b.Wait();
            uint64_t h = LoadU64(&_head);
            *static_cast<uint64_t*>(element) = h & ~kTagMask;
            if (CasU64(&_head, h, e)) break;
        }
        b.Record(_headStats);
    }

    void PushList(void* list_head, void* list_tail) {
        ZOV_LIFO_CHECK(list_tail && CheckList(list_head, list_tail));
        LIST_BACKOFF b;
        for (;;) {
            b.Wait();
            uint64_t h = LoadU64(&_head);
            *static_cast<uint64_t*>(list_tail) = h & ~kTagMask;
            if (CasU64(&_head, h, reinterpret_cast<uint64_t>(list_head))) break;
        }
        b.Record(_headStats);
    }

    void* Pop() {
        static_assert(LowBits <= 5, "tags of one bitmap word");
        uint32_t tag = ClaimTag();
        void* result = nullptr;
        LIST_BACKOFF b;
        for (;;) {
            b.Wait();
            uint64_t h = LoadU64(&_head);
            uint64_t e = h & ~kTagMask;
            if (e == 0) break;
            // Mark the head as claimed by this thread, then read the link.
            if (!CasU64(&_head, h, e | tag)) continue;
            uint64_t n = *reinterpret_cast<volatile uint64_t*>(e);
            if (CasU64(&_head, e | tag, n)) {
                result = reinterpret_cast<void*>(e);
                break;
            }
        }
        b.Record(_headStats);
        ReleaseTag(tag);
        return result;
    }

    void PushWithSize(void* run, uint32_t size) {
        reinterpret_cast<uint32_t*>(run)[2] = size;
        Push(run);
        if (_sizeCounter != nullptr) AtomicAddU64(_sizeCounter, size);
    }

    void* TakeWithSize(uint32_t size) {
        // Take the whole list; it is private to this thread meanwhile.
        uint64_t h;
        LIST_BACKOFF b;
        for (;;) {
            b.Wait();
            h = LoadU64(&_head);
            if (CasU64(&_head, h, 0)) break;
        }
        b.Record(_headStats);
        uint64_t* first = reinterpret_cast<uint64_t*>(h & ~kTagMask);
        uint64_t* previous = nullptr;
        uint64_t* found = nullptr;
        for (uint64_t* e = first; e != nullptr; e = reinterpret_cast<uint64_t*>(*e)) {
            if (reinterpret_cast<uint32_t*>(e)[2] == size) {
                found = e;
                if (previous == nullptr)
                    first = reinterpret_cast<uint64_t*>(*e);
                else
                    *previous = *e;
                break;
            }
            previous = e;
        }
        if (first != nullptr) {
            uint64_t* last = first;
            while (*last != 0) last = reinterpret_cast<uint64_t*>(*last);
            PushList(first, last);
        }
        if (found != nullptr && _sizeCounter != nullptr) AtomicSubU64(_sizeCounter, size);
        return found;
    }

    uint64_t Head() const { return _head; }
    uint32_t Bitmap() const { return _bitmap; }

  private:
    bool CheckList(void* list_head, void* list_tail) {
        uint64_t* e = static_cast<uint64_t*>(list_head);
        while (e != nullptr) {
            uint64_t a = reinterpret_cast<uint64_t>(e);
            if (((a >> LowBits) << LowBits) != a) return false;
            if (e == list_tail) return true;
            e = reinterpret_cast<uint64_t*>(*e);
        }
        return false;
    }

    uint32_t ClaimTag() {
        for (;;) {
            COUNTER_BACKOFF b;
            uint32_t w = LoadU32(&_bitmap);
            for (;;) {
                if (w == 0xFFFFFFFFu) break;
                uint32_t bit = uint32_t(__builtin_ctz(~w));
                if (CasU32(&_bitmap, w, w | (uint32_t(1) << bit))) {
                    if (b.Failures() >= 2 && _bitmapStats != nullptr) _bitmapStats->Add(b.Failures() - 1);
                    return bit + 1;
                }
                b.Failed();
                w = LoadU32(&_bitmap);
            }
            // Every tag is taken: give up the time slice and start afresh.
            if (b.Failures() >= 2 && _bitmapStats != nullptr) _bitmapStats->Add(b.Failures() - 1);
            GiveUpTimeSlice();
        }
    }

    void ReleaseTag(uint32_t tag) {
        LIST_BACKOFF b;
        for (;;) {
            b.Wait();
            uint32_t w = LoadU32(&_bitmap);
            if (CasU32(&_bitmap, w, w & ~(uint32_t(1) << (tag - 1)))) break;
        }
        b.Record(_bitmapStats);
    }

  public:
    volatile uint64_t _head;
    volatile uint32_t _bitmap;
    BACKOFF_STATS* _bitmapStats;
    BACKOFF_STATS* _headStats;
    volatile uint64_t* _sizeCounter;
};

}  // namespace LEVEL_BASE

#endif  // ZOV_BASE_LIFO_PTR_H
