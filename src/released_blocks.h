// The released blocks kept for the check of repeated releases: block address
// -> the record of its release, bounded, the oldest release forgotten first.
//
// Every recorded allocation looks its address up here and every recorded
// release adds one, all under the client lock, so both are kept cheap: one
// open-addressing table of flat slots (linear probing, no per-entry heap
// block), and a ring of (block, sequence) in release order for the bound. A
// block released again later gets a new sequence; its older ring entry is
// then stale and skipped when it reaches the front, and stale entries are
// swept out once they outnumber the kept ones.
#ifndef HNX_RELEASED_BLOCKS_H
#define HNX_RELEASED_BLOCKS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "allocated_objects.h"

class CHNReleasedBlocks {
  public:
    struct Slot {
        uint64_t first;  // the block; 0: an empty slot
        AllocationRecord second;
        uint64_t sequence;
    };

    // Visits the kept slots (in no particular order).
    template <class SlotT>
    class Iterator {
      public:
        Iterator(SlotT* at, SlotT* end) : m_at(at), m_end(end) { skip(); }
        SlotT& operator*() const { return *m_at; }
        SlotT* operator->() const { return m_at; }
        Iterator& operator++() {
            ++m_at;
            skip();
            return *this;
        }
        bool operator==(const Iterator& o) const { return m_at == o.m_at; }
        bool operator!=(const Iterator& o) const { return m_at != o.m_at; }

      private:
        void skip() {
            while (m_at != m_end && m_at->first == 0) ++m_at;
        }
        SlotT* m_at;
        SlotT* m_end;
    };
    typedef Iterator<Slot> iterator;
    typedef Iterator<const Slot> const_iterator;

    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    size_t count(uint64_t block) const { return findSlot(block) != nullptr ? 1 : 0; }

    iterator begin() { return iterator(m_slots.data(), m_slots.data() + m_slots.size()); }
    iterator end() { return iterator(m_slots.data() + m_slots.size(), m_slots.data() + m_slots.size()); }
    const_iterator begin() const { return const_iterator(m_slots.data(), m_slots.data() + m_slots.size()); }
    const_iterator end() const {
        return const_iterator(m_slots.data() + m_slots.size(), m_slots.data() + m_slots.size());
    }
    iterator find(uint64_t block) {
        Slot* s = const_cast<Slot*>(findSlot(block));
        return s == nullptr ? end() : iterator(s, m_slots.data() + m_slots.size());
    }
    const_iterator find(uint64_t block) const {
        const Slot* s = findSlot(block);
        return s == nullptr ? end() : const_iterator(s, m_slots.data() + m_slots.size());
    }
    // The record of a kept block (a blank one is kept when it was not).
    AllocationRecord& operator[](uint64_t block) {
        if (block == 0) return m_blank = AllocationRecord{};
        Slot* s = const_cast<Slot*>(findSlot(block));
        if (s == nullptr) {
            uint64_t sequence = m_nextSequence++;
            s = insertSlot(block, AllocationRecord{}, sequence);
            pushOrder(block, sequence);
        }
        return s->second;
    }

    // Keeps the block as the newest release, at most limit blocks (the
    // oldest releases are forgotten first). Returns true when some had to be.
    bool remember(uint64_t block, const AllocationRecord& record, size_t limit) {
        if (block == 0) return false;
        bool dropped = false;
        Slot* s = const_cast<Slot*>(findSlot(block));
        if (s == nullptr) {
            // Room first, so that a table at its bound does not grow for one
            // more block.
            while (m_count >= limit && m_count != 0 && m_orderCount != 0) dropped = dropOldest() || dropped;
            if (limit == 0) return true;
            s = insertSlot(block, record, 0);
        }
        s->second = record;
        s->sequence = m_nextSequence++;
        pushOrder(block, s->sequence);
        if (m_orderCount > 2 * m_count + 1024) sweepOrder();
        return dropped;
    }

    // Forgets the block (its address was handed out again).
    bool erase(uint64_t block) {
        if (m_count == 0) return false;
        Slot* s = const_cast<Slot*>(findSlot(block));
        if (s == nullptr) return false;
        eraseSlot(s);
        return true;
    }

    void clear() {
        m_prefetch.base.store(nullptr, std::memory_order_relaxed);
        m_slots.clear();
        m_slots.shrink_to_fit();
        m_count = 0;
        m_order.clear();
        m_order.shrink_to_fit();
        m_orderHead = 0;
        m_orderCount = 0;
    }

    // Brings the block's first slot into the cache, without the client lock
    // (the table may be growing meanwhile: a prefetch of any address is
    // harmless), so that the lookup under the lock does not wait for memory.
    void prefetch(uint64_t block) const {
        const Slot* base = m_prefetch.base.load(std::memory_order_relaxed);
        if (base == nullptr) return;
        size_t mask = m_prefetch.mask.load(std::memory_order_relaxed);
        unsigned shift = m_prefetch.shift.load(std::memory_order_relaxed);
        if (shift >= 64) return;
        __builtin_prefetch(base + homeOf(block, shift, mask));
    }

    // Entries of the release order, stale ones included (for the tests of
    // the sweep).
    size_t orderEntries() const { return m_orderCount; }

  private:
    struct OrderEntry {
        uint64_t block;
        uint64_t sequence;
    };

    size_t mask() const { return m_slots.size() - 1; }
    size_t home(uint64_t block) const { return homeOf(block, m_shift, mask()); }

    static size_t homeOf(uint64_t block, unsigned shift, size_t mask) {
        return static_cast<size_t>((block * 0x9E3779B97F4A7C15ull) >> shift) & mask;
    }

    const Slot* findSlot(uint64_t block) const {
        if (m_count == 0 || block == 0) return nullptr;
        for (size_t i = home(block);; i = (i + 1) & mask()) {
            const Slot& s = m_slots[i];
            if (s.first == block) return &s;
            if (s.first == 0) return nullptr;
        }
    }

    Slot* insertSlot(uint64_t block, const AllocationRecord& record, uint64_t sequence) {
        // At most half full: short probe runs.
        if (2 * (m_count + 1) > m_slots.size()) grow();
        size_t i = home(block);
        while (m_slots[i].first != 0) i = (i + 1) & mask();
        m_slots[i] = Slot{block, record, sequence};
        ++m_count;
        return &m_slots[i];
    }

    // Backward-shift deletion: the slots after the hole that may move into
    // it do, so that no run of a later lookup is broken.
    void eraseSlot(Slot* s) {
        size_t hole = static_cast<size_t>(s - m_slots.data());
        for (size_t i = (hole + 1) & mask();; i = (i + 1) & mask()) {
            Slot& next = m_slots[i];
            if (next.first == 0) break;
            size_t want = home(next.first);
            // Movable when its home is not inside (hole, i].
            bool movable = hole <= i ? (want <= hole || want > i) : (want <= hole && want > i);
            if (movable) {
                m_slots[hole] = next;
                hole = i;
            }
        }
        m_slots[hole].first = 0;
        --m_count;
    }

    void grow() {
        std::vector<Slot> old;
        old.swap(m_slots);
        size_t capacity = old.empty() ? 1024 : 2 * old.size();
        m_slots.assign(capacity, Slot{0, AllocationRecord{}, 0});
        m_shift = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --m_shift;
        for (const Slot& s : old) {
            if (s.first == 0) continue;
            size_t i = home(s.first);
            while (m_slots[i].first != 0) i = (i + 1) & mask();
            m_slots[i] = s;
        }
        m_prefetch.mask.store(mask(), std::memory_order_relaxed);
        m_prefetch.shift.store(m_shift, std::memory_order_relaxed);
        m_prefetch.base.store(m_slots.data(), std::memory_order_relaxed);
    }

    void pushOrder(uint64_t block, uint64_t sequence) {
        if (m_orderCount == m_order.size()) {
            std::vector<OrderEntry> bigger(m_order.empty() ? 1024 : 2 * m_order.size());
            for (size_t k = 0; k < m_orderCount; ++k) bigger[k] = m_order[(m_orderHead + k) % m_order.size()];
            m_order.swap(bigger);
            m_orderHead = 0;
        }
        m_order[(m_orderHead + m_orderCount) % m_order.size()] = OrderEntry{block, sequence};
        ++m_orderCount;
    }

    void popOrder() {
        m_orderHead = (m_orderHead + 1) % m_order.size();
        --m_orderCount;
    }

    // Takes the oldest entry of the order; true when it was a kept block
    // (not forgotten or released again since) and is forgotten now.
    bool dropOldest() {
        const OrderEntry oldest = m_order[m_orderHead];
        popOrder();
        Slot* o = const_cast<Slot*>(findSlot(oldest.block));
        if (o == nullptr || o->sequence != oldest.sequence) return false;
        eraseSlot(o);
        return true;
    }

    // Drops the stale entries of the order, keeping the others in order.
    void sweepOrder() {
        size_t kept = 0;
        for (size_t k = 0; k < m_orderCount; ++k) {
            const OrderEntry e = m_order[(m_orderHead + k) % m_order.size()];
            const Slot* s = findSlot(e.block);
            if (s != nullptr && s->sequence == e.sequence) m_order[(m_orderHead + kept++) % m_order.size()] = e;
        }
        m_orderCount = kept;
    }

    std::vector<Slot> m_slots;
    size_t m_count = 0;
    unsigned m_shift = 64;
    std::vector<OrderEntry> m_order;  // a ring: m_orderCount entries from m_orderHead on
    size_t m_orderHead = 0;
    size_t m_orderCount = 0;
    uint64_t m_nextSequence = 0;
    AllocationRecord m_blank{};
    // The table's place and shape for prefetch(), read without the lock;
    // padded off the members the lock holder writes on every release, so
    // that threads prefetching do not pull their cache line away from it.
    struct PrefetchShape {
        char padBefore[64];
        std::atomic<const Slot*> base{nullptr};
        std::atomic<size_t> mask{0};
        std::atomic<unsigned> shift{64};
        char padAfter[64];
    } m_prefetch;
};

#endif
