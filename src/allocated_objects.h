// Records of live blocks and open handles, the compact table of live blocks,
// and the private heap of fixed-size slots that serves the trie's nodes.
#ifndef HNX_ALLOCATED_OBJECTS_H
#define HNX_ALLOCATED_OBJECTS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "shadow_stack.h"

// The 32-bit size fields of stored formats saturate instead of wrapping.
inline uint32_t saturate32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v); }

// One live, freed or doubly released block.
struct AllocationRecord {
    uint64_t returnAddress;  // of the allocating call (of the repeated release in doubleFrees)
    uint64_t size;           // 0 in a double-free entry
    StackId stackId;
    uint32_t threadId;
    uint64_t timeStamp;      // 0 when time stamps are off
};

// One open handle.
struct HandleRecord {
    uint64_t returnAddress;
    uint32_t threadId;
    uint64_t handle;
    uint32_t type;           // handle kind 0 to 35
    StackId stackId;
    uint64_t timeStamp;
    uint32_t refCount;       // 1 at registration; raised only for modules (type 20)
};

class CTWKShadowStackMap;

// Handle value -> record, ascending by handle.
class CHandleMap : public std::map<uint64_t, HandleRecord> {
  public:
    // Rewrites every record's stack through old -> new ids.
    void remapHandleStacks(const std::map<StackId, StackId>& remap);
    void collectStacks(std::map<StackId, StackId>& keys) const;
    // The handle parts of the internal-table dump; each writes nothing for
    // an empty map.
    void dumpStacks(std::wostream& out, const CTWKShadowStackMap& trie) const;
    void dumpSymbols(std::wostream& out, const CTWKShadowStackMap& trie) const;
    void dumpRecords(std::wostream& out) const;
};

// Block address -> record, kept compact: an open-addressing table of 24-byte
// slots whose caller, stack and thread are interned in a side table of
// origins (blocks of one call site, stack and thread share one origin).
// Time stamps, when enabled, live in a parallel array.
class CHNLiveBlockMap {
  public:
    explicit CHNLiveBlockMap(bool timeStamps = false);
    ~CHNLiveBlockMap();
    CHNLiveBlockMap(const CHNLiveBlockMap&) = delete;
    CHNLiveBlockMap& operator=(const CHNLiveBlockMap&) = delete;

    // Stores the record under the block, replacing an older one.
    void insert(uint64_t block, const AllocationRecord& record);
    bool find(uint64_t block, AllocationRecord& out) const;
    bool contains(uint64_t block) const;
    // Brings the block's first slot towards the processor, without the
    // client lock: the table is only read racily for its address and never
    // dereferenced here (a prefetch does not fault, also on a table that a
    // rehash has just given back).
    void prefetch(uint64_t block) const {
        Slot* slots = __atomic_load_n(&m_slots, __ATOMIC_RELAXED);
        size_t capacity = __atomic_load_n(&m_capacity, __ATOMIC_RELAXED);
        if (slots == nullptr || capacity == 0) return;
        __builtin_prefetch(slots + (mix(block) & (capacity - 1)), 1, 3);
    }
    bool erase(uint64_t block, AllocationRecord* out = nullptr);
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    void clear();
    // (block, record) pairs in ascending block order.
    std::vector<std::pair<uint64_t, AllocationRecord>> sorted() const;
    // Distinct stacks in use, as keys of an old -> new map.
    void collectStacks(std::map<StackId, StackId>& keys) const;
    // Rewrites every stack through old -> new ids and drops unused origins.
    void remapStacks(const std::map<StackId, StackId>& remap);
    void setTimeStamps(bool on);
    // Bytes held by the table and its side tables.
    size_t footprint() const;
    // The bits of a key (a block's address, an origin's fields) spread over
    // all 64, for the tables' slot indices.
    static uint64_t mix(uint64_t x) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        return x;
    }

  private:
    struct Slot {
        uint64_t block;   // 0: empty
        uint64_t size;
        uint32_t origin;
        uint32_t distance;  // probe distance + 1 (Robin Hood), 0 when empty
    };
    struct Origin {
        uint64_t returnAddress;
        StackId stackId;
        uint32_t threadId;
    };
    uint32_t internOrigin(uint64_t returnAddress, StackId stack, uint32_t thread);
    uint32_t findOrAddOrigin(uint64_t returnAddress, StackId stack, uint32_t thread);
    size_t findSlot(uint64_t block) const;  // index or kNone
    void rehash(size_t capacity);
    void eraseAt(size_t index);
    void rebuildOriginIndex();
    AllocationRecord recordAt(size_t index) const;

    static const size_t kNone = ~size_t(0);
    // The table's place, read by threads without the client lock (see
    // prefetch): kept off the lines that every record writes, so that those
    // reads do not take the lines from the holder of the lock.
    [[maybe_unused]] char m_padBefore[64];
    Slot* m_slots;
    size_t m_capacity;    // power of two or 0
    [[maybe_unused]] char m_padAfter[64];
    uint64_t* m_stamps;   // parallel to m_slots when time stamps are on
    size_t m_count;
    bool m_timeStamps;
    std::vector<Origin> m_origins;
    // origin hash index: open addressing over origin numbers + 1 (0 empty)
    std::vector<uint32_t> m_originIndex;
    static const size_t kRecentOrigins = 64;
    uint32_t m_recentOrigins[kRecentOrigins];  // origin numbers; any value past the end: none
};

// ---------------------------------------------------------------- private heap

// One region of fixed-size slots taken from the system. A slot is an 8-byte
// header (the object size while in use, 0 when free) and the object.
struct CHNHeap {
    uint64_t start;
    uint64_t end;
    uint64_t cursor;
    uint64_t freeList;
    uint64_t slotSize;

    void* alloc(uint64_t size);  // throws on failure
    void free(void* object);
    bool isEmpty() const;        // every slot header is 0
};

class CHNMemoryAllocator {
  public:
    explicit CHNMemoryAllocator(uint64_t objectSize);
    ~CHNMemoryAllocator();
    // A new region for count objects (100000 when 0); throws count on failure.
    size_t create(uint64_t count);
    // Gives back regions holding no object; never the last one.
    void cleanup();
    // Gives back every region.
    void release();

    std::vector<CHNHeap> heaps;
    uint64_t objectSize;
};

// The process-wide private heap, null when memory management is off.
extern CHNMemoryAllocator* g_memoryAllocator;
extern uint64_t g_heapRegionCounter;

// Throw on failure (an integer or the address); callers use the general heap.
void* custom_new(uint64_t size, CHNMemoryAllocator* allocator);
void custom_delete(void* object, CHNMemoryAllocator* allocator);

// Diagnostic line hook of the private heap (the tool's verbose log).
extern void (*g_heapLog)(const char* line);

#endif
