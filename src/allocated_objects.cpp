// Records of blocks and handles, the compact live-block table and the
// private heap of the trie's nodes.
#include "allocated_objects.h"

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <windows.h>
#endif

// ------------------------------------------------------------ handle maps

void CHandleMap::remapHandleStacks(const std::map<StackId, StackId>& remap) {
    // Records are edited in place, so handle keys and their order stay the same; a stack missing
    // from remap keeps its id.
    for (auto& kv : *this) {
        auto it = remap.find(kv.second.stackId);
        if (it != remap.end()) kv.second.stackId = it->second;
    }
}

void CHandleMap::collectStacks(std::map<StackId, StackId>& keys) const {
    // emplace leaves a key that is already present untouched, so each distinct stack appears once,
    // mapped to kRootStackId until the caller fills in its new id.
    for (const auto& kv : *this) keys.emplace(kv.second.stackId, kRootStackId);
}

// -------------------------------------------------------- live-block table

namespace {

// Zeroed storage from the general heap (operator new, so that every heap of
// the tool, and the benchmarks' counting heap, sees it).
void* zeroed(size_t count, size_t size) {
    // The nothrow form gives null instead of throwing; each caller turns null into std::bad_alloc
    // itself.
    void* p = ::operator new(count * size, std::nothrow);
    if (p != nullptr) std::memset(p, 0, count * size);
    return p;
}
void release(void* p) { ::operator delete(p); }

inline uint64_t originHash(uint64_t ret, StackId stack, uint32_t thread) {
    // Stack goes in the upper 32 bits and thread in the lower; the pair is scaled by a fixed odd
    // multiplier and then xored with the return address before mix spreads the bits.
    return CHNLiveBlockMap::mix(ret ^ (uint64_t(stack) << 32 | thread) * 0x9E3779B97F4A7C15ull);
}

}  // namespace

CHNLiveBlockMap::CHNLiveBlockMap(bool timeStamps)
    : m_padBefore(), m_slots(nullptr), m_capacity(0), m_padAfter(), m_stamps(nullptr), m_count(0), m_timeStamps(timeStamps) {
    // ~0u puts each recent entry past the end of m_origins, so the first lookup through any entry
    // falls through to findOrAddOrigin.
    std::fill(std::begin(m_recentOrigins), std::end(m_recentOrigins), ~0u);
}

CHNLiveBlockMap::~CHNLiveBlockMap() {
    release(m_slots);
    release(m_stamps);
}

void CHNLiveBlockMap::setTimeStamps(bool on) {
    // Switching drops any stamps held: turning on allocates a zeroed array for the current
    // capacity, so blocks already stored read back timeStamp 0, and turning off frees it, after
    // which recordAt reports 0.
    if (on == m_timeStamps) return;
    m_timeStamps = on;
    release(m_stamps);
    m_stamps = nullptr;
    if (on && m_capacity != 0) {
        m_stamps = static_cast<uint64_t*>(zeroed(m_capacity, sizeof(uint64_t)));
        if (m_stamps == nullptr) throw std::bad_alloc();
    }
}

size_t CHNLiveBlockMap::footprint() const {
    // Capacities, not sizes, are counted, so this is the reserved memory; the stamp term follows
    // whether the array exists.
    return m_capacity * (sizeof(Slot) + (m_stamps ? sizeof(uint64_t) : 0)) +
           m_origins.capacity() * sizeof(Origin) + m_originIndex.capacity() * sizeof(uint32_t);
}

void CHNLiveBlockMap::rebuildOriginIndex() {
    // cap is the smallest power of two that is at least 16 and at least twice the origin count,
    // keeping the load at or under 1/2; 20 origins give 16, 32, then 64 because 32 < 40.
    size_t cap = 16;
    while (cap < m_origins.size() * 2) cap *= 2;
    m_originIndex.assign(cap, 0);
    for (size_t n = 0; n < m_origins.size(); ++n) {
        const Origin& o = m_origins[n];
        size_t i = originHash(o.returnAddress, o.stackId, o.threadId) & (cap - 1);
        while (m_originIndex[i] != 0) i = (i + 1) & (cap - 1);
        // Cells hold the origin number plus one, so that 0 can mean empty; collisions take the
        // next cell.
        m_originIndex[i] = uint32_t(n + 1);
    }
}

uint32_t CHNLiveBlockMap::internOrigin(uint64_t ret, StackId stack, uint32_t thread) {
    // Blocks come in runs from a few call sites, stacks and threads: the
    // origins interned last are kept at hand, direct-mapped by their hash
    // (an entry is only a hint, checked against the origin it names).
    uint32_t& recent = m_recentOrigins[originHash(ret, stack, thread) % kRecentOrigins];
    // The entry is only trusted when it is in range and names exactly this return address, stack
    // and thread.
    if (recent < m_origins.size()) {
        const Origin& o = m_origins[recent];
        if (o.returnAddress == ret && o.stackId == stack && o.threadId == thread) return recent;
    }
    // The entry now names this origin, replacing whatever origin last hashed to it.
    recent = findOrAddOrigin(ret, stack, thread);
    return recent;
}

uint32_t CHNLiveBlockMap::findOrAddOrigin(uint64_t ret, StackId stack, uint32_t thread) {
    // The index is built lazily: on first use and after remapStacks has cleared it.
    if (m_originIndex.empty()) rebuildOriginIndex();
    size_t mask = m_originIndex.size() - 1;
    size_t i = originHash(ret, stack, thread) & mask;
    // The probe always reaches an empty cell, because the load is kept at or under 1/2.
    for (; m_originIndex[i] != 0; i = (i + 1) & mask) {
        const Origin& o = m_origins[m_originIndex[i] - 1];
        if (o.returnAddress == ret && o.stackId == stack && o.threadId == thread) return m_originIndex[i] - 1;
    }
    m_origins.push_back(Origin{ret, stack, thread});
    uint32_t n = uint32_t(m_origins.size() - 1);
    // Past half load the index is rebuilt at double size, which also places the new origin;
    // otherwise i is the empty cell the probe stopped at. With 16 cells and 8 origins, the 9th
    // makes 18 > 16 and the index grows to 32.
    if (m_origins.size() * 2 > m_originIndex.size()) {
        rebuildOriginIndex();
    } else {
        m_originIndex[i] = n + 1;
    }
    return n;
}

AllocationRecord CHNLiveBlockMap::recordAt(size_t index) const {
    // index must name an occupied slot; its origin number indexes m_origins.
    const Slot& s = m_slots[index];
    const Origin& o = m_origins[s.origin];
    return AllocationRecord{o.returnAddress, s.size, o.stackId, o.threadId, m_stamps ? m_stamps[index] : 0};
}

size_t CHNLiveBlockMap::findSlot(uint64_t block) const {
    // Block 0 marks an empty slot, so it is never stored and never found.
    if (m_capacity == 0 || block == 0) return kNone;
    size_t mask = m_capacity - 1;
    uint32_t dist = 1;
    // dist is 1 at the home slot. Robin Hood order means the block would have displaced any entry
    // closer to its own home than the block is, so the search stops there. For example, with home
    // 5 at slot 7 (dist 3), an entry with distance 1 ends the search.
    for (size_t i = mix(block) & mask;; i = (i + 1) & mask, ++dist) {
        const Slot& s = m_slots[i];
        if (s.distance < dist) return kNone;  // empty, or a richer entry: not here
        if (s.block == block) return i;
    }
}

bool CHNLiveBlockMap::contains(uint64_t block) const { return findSlot(block) != kNone; }

bool CHNLiveBlockMap::find(uint64_t block, AllocationRecord& out) const {
    size_t i = findSlot(block);
    if (i == kNone) return false;
    out = recordAt(i);
    return true;
}

void CHNLiveBlockMap::rehash(size_t capacity) {
    Slot* oldSlots = m_slots;
    uint64_t* oldStamps = m_stamps;
    size_t oldCapacity = m_capacity;
    // Both arrays are taken before anything is switched, so on failure bad_alloc leaves the old
    // table intact.
    Slot* slots = static_cast<Slot*>(zeroed(capacity, sizeof(Slot)));
    uint64_t* stamps = nullptr;
    if (slots != nullptr && m_timeStamps) stamps = static_cast<uint64_t*>(zeroed(capacity, sizeof(uint64_t)));
    if (slots == nullptr || (m_timeStamps && stamps == nullptr)) {
        release(slots);
        throw std::bad_alloc();
    }
    // Stored whole: a thread without the client lock may read both for a
    // prefetch (see prefetch).
    __atomic_store_n(&m_slots, slots, __ATOMIC_RELAXED);
    m_stamps = stamps;
    __atomic_store_n(&m_capacity, capacity, __ATOMIC_RELAXED);
    m_count = 0;
    // Distances restart at 1 because the new mask changes each block's home slot.
    for (size_t i = 0; i < oldCapacity; ++i) {
        if (oldSlots[i].distance == 0) continue;
        // Reinsert without origin lookups.
        Slot cur = oldSlots[i];
        uint64_t stamp = oldStamps ? oldStamps[i] : 0;
        cur.distance = 1;
        size_t mask = m_capacity - 1;
        for (size_t j = mix(cur.block) & mask;; j = (j + 1) & mask, ++cur.distance) {
            Slot& s = m_slots[j];
            if (s.distance == 0) {
                s = cur;
                if (m_stamps) m_stamps[j] = stamp;
                break;
            }
            // The entry further from home keeps the slot and the displaced one continues the walk
            // with its own distance; each stamp travels with its slot.
            if (s.distance < cur.distance) {
                std::swap(s, cur);
                if (m_stamps) std::swap(m_stamps[j], stamp);
            }
        }
        ++m_count;
    }
    release(oldSlots);
    release(oldStamps);
}

void CHNLiveBlockMap::insert(uint64_t block, const AllocationRecord& r) {
    if (block == 0) return;
    // The origin is interned before any rehash, which never touches origins.
    uint32_t origin = internOrigin(r.returnAddress, r.stackId, r.threadId);
    // Robin Hood keeps probe lengths short up to a load of 7/8.
    if (m_capacity == 0 || (m_count + 1) * 8 > m_capacity * 7) rehash(m_capacity == 0 ? 1024 : m_capacity * 2);
    Slot cur{block, r.size, origin, 1};
    uint64_t stamp = r.timeStamp;
    size_t mask = m_capacity - 1;
    size_t i = mix(block) & mask;
    // One walk: the block, when stored already, lies before the first entry
    // richer than it would be (the same bound findSlot stops at).
    for (;; i = (i + 1) & mask, ++cur.distance) {
        Slot& s = m_slots[i];
        if (s.distance < cur.distance) break;
        if (s.block == block) {
            s.size = r.size;
            s.origin = origin;
            if (m_stamps) m_stamps[i] = stamp;
            return;
        }
    }
    // i and cur.distance carry over from the lookup, so placement resumes at the first richer or
    // empty slot, which is where the new entry belongs.
    for (;; i = (i + 1) & mask, ++cur.distance) {
        Slot& s = m_slots[i];
        if (s.distance == 0) {
            s = cur;
            if (m_stamps) m_stamps[i] = stamp;
            break;
        }
        if (s.distance < cur.distance) {
            std::swap(s, cur);
            if (m_stamps) std::swap(m_stamps[i], stamp);
        }
    }
    ++m_count;
}

void CHNLiveBlockMap::eraseAt(size_t i) {
    size_t mask = m_capacity - 1;
    // Backward shift: pull the following displaced entries one step back.
    for (;;) {
        size_t next = (i + 1) & mask;
        Slot& n = m_slots[next];
        // The shift stops at an empty slot (0) or an entry at its home (1). No tombstone is left,
        // so findSlot's early stop stays valid. For example, erasing at 4 with slot 5 at distance
        // 2 and slot 6 at 1 moves slot 5 to 4 at distance 1 and clears 5.
        if (n.distance <= 1) break;
        m_slots[i] = n;
        m_slots[i].distance = n.distance - 1;
        if (m_stamps) m_stamps[i] = m_stamps[next];
        i = next;
    }
    m_slots[i] = Slot{0, 0, 0, 0};
    if (m_stamps) m_stamps[i] = 0;
    --m_count;
}

bool CHNLiveBlockMap::erase(uint64_t block, AllocationRecord* out) {
    size_t i = findSlot(block);
    if (i == kNone) return false;
    if (out != nullptr) *out = recordAt(i);
    eraseAt(i);
    return true;
}

void CHNLiveBlockMap::clear() {
    release(m_slots);
    release(m_stamps);
    // With a null table or zero capacity published, prefetch returns early.
    __atomic_store_n(&m_slots, static_cast<Slot*>(nullptr), __ATOMIC_RELAXED);
    m_stamps = nullptr;
    __atomic_store_n(&m_capacity, size_t(0), __ATOMIC_RELAXED);
    m_count = 0;
    // Recent entries are kept, but against an empty m_origins they are all out of range and
    // ignored.
    m_origins.clear();
    m_origins.shrink_to_fit();
    m_originIndex.clear();
    m_originIndex.shrink_to_fit();
}

std::vector<std::pair<uint64_t, AllocationRecord>> CHNLiveBlockMap::sorted() const {
    std::vector<std::pair<uint64_t, AllocationRecord>> out;
    out.reserve(m_count);
    for (size_t i = 0; i < m_capacity; ++i)
        if (m_slots[i].distance != 0) out.emplace_back(m_slots[i].block, recordAt(i));
    // Table order follows the hash, so the pairs are sorted by address afterwards.
    std::sort(out.begin(), out.end(),
              [](const std::pair<uint64_t, AllocationRecord>& a, const std::pair<uint64_t, AllocationRecord>& b) {
                  return a.first < b.first;
              });
    return out;
}

void CHNLiveBlockMap::collectStacks(std::map<StackId, StackId>& keys) const {
    // Only origins referenced by an occupied slot count; those left by erased or replaced blocks
    // are skipped.
    std::vector<bool> used(m_origins.size(), false);
    for (size_t i = 0; i < m_capacity; ++i)
        if (m_slots[i].distance != 0) used[m_slots[i].origin] = true;
    for (size_t n = 0; n < m_origins.size(); ++n)
        if (used[n]) keys.emplace(m_origins[n].stackId, kRootStackId);
}

void CHNLiveBlockMap::remapStacks(const std::map<StackId, StackId>& remap) {
    // Renumber the origins that live blocks use; drop the others, and merge
    // origins that the new numbering makes equal.
    std::vector<uint32_t> renumber(m_origins.size(), ~0u);
    std::vector<Origin> old;
    old.swap(m_origins);
    // With the index cleared, the first internOrigin rebuilds it for the new, empty origin list.
    m_originIndex.clear();
    for (size_t i = 0; i < m_capacity; ++i) {
        Slot& s = m_slots[i];
        if (s.distance == 0) continue;
        // Each old origin is interned once; its new number is reused for the other slots that
        // share it. Two old origins that become equal after the remap receive the same number.
        if (renumber[s.origin] == ~0u) {
            Origin o = old[s.origin];
            auto it = remap.find(o.stackId);
            if (it != remap.end()) o.stackId = it->second;
            renumber[s.origin] = internOrigin(o.returnAddress, o.stackId, o.threadId);
        }
        s.origin = renumber[s.origin];
    }
}

// ------------------------------------------------------------ private heap

CHNMemoryAllocator* g_memoryAllocator = nullptr;
// create increments this, cleanup resets it to the region count, and custom_new scales new regions
// by it.
uint64_t g_heapRegionCounter = 0;
void (*g_heapLog)(const char* line) = nullptr;

namespace {

void heapLog(const char* format, unsigned long long a = 0, unsigned long long b = 0) {
    // With no hook set, nothing is formatted. Both numbers are always passed, and a line is cut to
    // 159 characters.
    if (g_heapLog == nullptr) return;
    char line[160];
    std::snprintf(line, sizeof line, format, a, b);
    g_heapLog(line);
}

void* systemAlloc(uint64_t size) {
#ifdef _WIN32
    // Committed pages come zero-filled, and the other path zeroes explicitly, so create gets a
    // zeroed region either way.
    return VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
#else
    return zeroed(1, size);
#endif
}

void systemFree(void* p) {
#ifdef _WIN32
    VirtualFree(p, 0, MEM_RELEASE);
#else
    release(p);
#endif
}

void giveBack(CHNHeap& heap) {
    heapLog("CHNHeap::release(0x%llx)", heap.start);
    systemFree(reinterpret_cast<void*>(heap.start));
}

}  // namespace

void* CHNHeap::alloc(uint64_t size) {
    uint64_t header = 0;
    bool fromCursor = false;
    // A freed slot is reused when the size fits; freeList holds an object address (header + 8),
    // whose first 8 bytes link to the next free slot.
    if (size <= slotSize && freeList != 0) {
        header = freeList - 8;
        freeList = *reinterpret_cast<uint64_t*>(freeList);
    } else if (end - cursor >= size + 8) {
        header = cursor;
        fromCursor = true;
    } else {
        // Neither a free slot nor room at the cursor: 100000 is thrown as a uint64_t.
        throw uint64_t(100000);
    }
    if (header < start || header + size > end) {
        heapLog("Warning: incorrect mem ref in CHNHeap::alloc()");
        throw uint64_t(100000);
    }
    *reinterpret_cast<uint64_t*>(header) = size;
    if (fromCursor) {
        // A size above slotSize - 8 advances the cursor by several slots: with a 48-byte slot, 40
        // takes 1 slot (48 bytes) and 80 takes 2 (96 bytes).
        uint64_t slots = size / (slotSize - 8);
        if (slots == 0) slots = 1;
        cursor += slotSize * slots;
    }
    *reinterpret_cast<uint64_t*>(header + 8) = 0;
    return reinterpret_cast<void*>(header + 8);
}

void CHNHeap::free(void* object) {
    uint64_t address = reinterpret_cast<uint64_t>(object);
    uint64_t header = address - 8;
    // A pointer outside this region is logged and ignored.
    if (header < start || header >= end) {
        heapLog("Warning: incorrect mem ref in CHNHeap::free()");
        return;
    }
    uint64_t n = *reinterpret_cast<uint64_t*>(header);
    // Header and object are zeroed so that isEmpty sees the slot as free; then one free-list entry
    // is pushed for each whole slot the size covers, each at that slot's object address.
    std::memset(reinterpret_cast<void*>(header), 0, size_t(n + 8));
    uint64_t slots = n / (slotSize - 8);
    for (uint64_t k = 0; k < slots; ++k) {
        uint64_t slot = address + k * slotSize;
        *reinterpret_cast<uint64_t*>(slot) = freeList;
        freeList = slot;
    }
}

bool CHNHeap::isEmpty() const {
    // Headers are read at each slotSize step from start; a region whose objects were all freed
    // reads as empty.
    for (uint64_t h = start; h + 8 <= end; h += slotSize)
        if (*reinterpret_cast<const uint64_t*>(h) != 0) return false;
    return true;
}

CHNMemoryAllocator::CHNMemoryAllocator(uint64_t size) : objectSize(size) {
    // A failure is swallowed, leaving no region; custom_new then creates one on first allocation.
    try {
        create(0);
    } catch (...) {
    }
}

CHNMemoryAllocator::~CHNMemoryAllocator() { release(); }

size_t CHNMemoryAllocator::create(uint64_t count) {
    if (count == 0) count = 100000;
    // 8 bytes of each slot hold the header: an objectSize of 40 gives 48-byte slots and, by
    // default, a 4,800,000-byte region.
    uint64_t slot = objectSize + 8;
    uint64_t size = count * slot;
    void* region = systemAlloc(size);
    if (region == nullptr) throw count;
    heapLog("0x%llx = CHNHeap::create() size=%llu", reinterpret_cast<uint64_t>(region), size);
    // The region comes zero-filled from the system: it is not written here,
    // so that its pages are brought in only as slots are handed out.
    uint64_t start = reinterpret_cast<uint64_t>(region);
    heaps.push_back(CHNHeap{start, start + size, start, 0, slot});
    ++g_heapRegionCounter;
    return heaps.size() - 1;
}

void CHNMemoryAllocator::cleanup() {
    size_t before = heaps.size();
    size_t erased = 0;
    // The size test keeps at least one region. A region qualifies only if it has freed slots or
    // was never used, and every header reads 0.
    for (size_t i = 0; i < heaps.size() && heaps.size() > 1;) {
        CHNHeap& h = heaps[i];
        if ((h.freeList != 0 || h.cursor == h.start) && h.isEmpty()) {
            giveBack(h);
            // Erasing shifts later regions down, so i is not advanced.
            heaps.erase(heaps.begin() + long(i));
            ++erased;
        } else {
            ++i;
        }
    }
    g_heapRegionCounter = heaps.size();
    heapLog("CHNMemoryAllocator::cleanup() erased %llu heaps from %llu", erased, before);
}

void CHNMemoryAllocator::release() {
    if (heaps.empty()) return;
    heapLog("CHNMemoryAllocator::release()");
    // Afterwards heaps is empty; a later custom_new creates a fresh region.
    for (CHNHeap& h : heaps) giveBack(h);
    heaps.clear();
}

void* custom_new(uint64_t size, CHNMemoryAllocator* allocator) {
    if (allocator == nullptr) throw uint64_t(0);
    auto& heaps = allocator->heaps;
    // Regions are tried newest first, judged only by room at the cursor; the chosen region's alloc
    // may still serve the object from its free list.
    for (size_t i = heaps.size(); i > 0; --i) {
        CHNHeap& h = heaps[i - 1];
        if (h.end - h.cursor >= size + 8) return h.alloc(size);
    }
    heapLog("custom_new: need to create new heap");
    // The region size grows with the region count. With 3 regions, it asks for 300000 objects,
    // then 150000, then 75000, then throws 75000. A uint64_t thrown by alloc on the new region is
    // caught here too and retried.
    uint64_t count = g_heapRegionCounter == 0 ? 100000 : g_heapRegionCounter * 100000;
    for (int attempt = 0;; ++attempt) {
        try {
            size_t index = allocator->create(count);
            return heaps[index].alloc(size);
        } catch (uint64_t) {
            heapLog("custom_new: failed to create heap for %llu objects", count);
            if (attempt == 2) throw count;
            count /= 2;
            if (count == 0) throw uint64_t(0);
        }
    }
}

void custom_delete(void* object, CHNMemoryAllocator* allocator) {
    // Every failure throws rather than returns: the address for a null allocator, 0 for a null
    // object, and the address, after logging, when no region's range holds it.
    if (allocator == nullptr) throw reinterpret_cast<uint64_t>(object);
    if (object == nullptr) throw uint64_t(0);
    uint64_t address = reinterpret_cast<uint64_t>(object);
    for (CHNHeap& h : allocator->heaps) {
        if (h.start <= address && address < h.end) {
            h.free(object);
            return;
        }
    }
    heapLog("Warning: unknown memory ptr in custom_delete()");
    throw address;
}
