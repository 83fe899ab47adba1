// The compact live-block table and the private heap.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "allocated_objects.h"
#include "ss_tree.h"

namespace {

TEST(LiveBlockMap, BehavesLikeAnOrderedMap) {
    CHNLiveBlockMap live(true);
    std::map<uint64_t, AllocationRecord> model;
    // A fixed seed makes the 20000-step sequence repeat exactly, so any failure reproduces.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        // Keys are multiples of 16 from 16 to 80000. With only 5000 distinct keys over 20000 steps
        // they repeat often, so both overwriting a present key and erasing an absent one get
        // exercised.
        uint64_t block = (rng() % 5000 + 1) * 16;
        // Values 0 and 1 insert and 2 erases, so about two thirds of the steps insert and the
        // table grows over the run.
        int op = int(rng() % 3);
        if (op < 2) {
            // Every field is random so the field-by-field comparison at the end catches any mix-up
            // between fields.
            AllocationRecord r{0x1000 + rng() % 7, rng() % 100000, StackId(rng() % 11 + 1), uint32_t(rng() % 3),
                               rng()};
            live.insert(block, r);
            // The model overwrites on a repeated key, so the later comparison holds only if insert
            // replaces the stored record too.
            model[block] = r;
        } else {
            AllocationRecord got;
            // erase reports whether the key was present and copies the removed record into got.
            bool erased = live.erase(block, &got);
            auto it = model.find(block);
            ASSERT_EQ(erased, it != model.end());
            if (erased) {
                EXPECT_EQ(got.size, it->second.size);
                model.erase(it);
            }
        }
    }
    ASSERT_EQ(live.size(), model.size());
    // The pairs come back in ascending key order, so they are walked in step with the ordered map.
    auto sorted = live.sorted();
    ASSERT_EQ(sorted.size(), model.size());
    auto it = model.begin();
    for (const auto& kv : sorted) {
        ASSERT_EQ(kv.first, it->first);
        EXPECT_EQ(kv.second.returnAddress, it->second.returnAddress);
        EXPECT_EQ(kv.second.size, it->second.size);
        EXPECT_EQ(kv.second.stackId, it->second.stackId);
        EXPECT_EQ(kv.second.threadId, it->second.threadId);
        EXPECT_EQ(kv.second.timeStamp, it->second.timeStamp);
        ++it;
    }
    // Key 0 is never inserted, since the smallest generated key is 16.
    EXPECT_FALSE(live.contains(0));
}

TEST(LiveBlockMap, SixtyFourBitSizesAndRemappedStacks) {
    CHNLiveBlockMap live;
    // 0x123456789 needs more than 32 bits, so reading it back whole shows sizes are stored at full
    // width.
    live.insert(0x10, AllocationRecord{0x500, 0x123456789ull, 5, 1, 99});
    live.insert(0x20, AllocationRecord{0x500, 8, 6, 1, 0});
    live.insert(0x30, AllocationRecord{0x600, 8, 7, 1, 0});
    AllocationRecord r;
    ASSERT_TRUE(live.find(0x10, r));
    EXPECT_EQ(r.size, 0x123456789ull);
    EXPECT_EQ(r.timeStamp, 0u);  // time stamps off
    std::map<StackId, StackId> keys;
    // One key per distinct stack id in use, here 5, 6 and 7.
    live.collectStacks(keys);
    EXPECT_EQ(keys.size(), 3u);
    // Block 0x30 was the only user of stack 7.
    live.erase(0x30);
    keys.clear();
    live.collectStacks(keys);
    EXPECT_EQ(keys.size(), 2u);  // the stack no block uses is gone
    // Stacks 5 and 6 both become 1. The return-address check shows the remap touches only the
    // stack field.
    live.remapStacks({{5, 1}, {6, 1}});
    ASSERT_TRUE(live.find(0x10, r));
    EXPECT_EQ(r.stackId, 1u);
    ASSERT_TRUE(live.find(0x20, r));
    EXPECT_EQ(r.stackId, 1u);
    EXPECT_EQ(r.returnAddress, 0x500u);
}

TEST(PrivateHeap, SlotsRegionsAndFallback) {
    CHNMemoryAllocator heap(sizeof(CTWKSSTreeNode));
    ASSERT_EQ(heap.heaps.size(), 1u);
    // Each slot is 8 bytes larger than the object it is asked to hold.
    EXPECT_EQ(heap.heaps[0].slotSize, sizeof(CTWKSSTreeNode) + 8);
    // The first region holds 100000 slots, so its length is 100000 slot sizes.
    EXPECT_EQ(heap.heaps[0].end - heap.heaps[0].start, 100000 * (sizeof(CTWKSSTreeNode) + 8));
    void* a = custom_new(sizeof(CTWKSSTreeNode), &heap);
    void* b = custom_new(sizeof(CTWKSSTreeNode), &heap);
    // Two allocations in a row come from adjacent slots, one slot size apart.
    EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(a), long(sizeof(CTWKSSTreeNode) + 8));
    custom_delete(a, &heap);
    EXPECT_EQ(custom_new(sizeof(CTWKSSTreeNode), &heap), a);  // freed slot reused
    int local = 0;
    // An address outside every region raises an exception instead of being freed.
    EXPECT_ANY_THROW(custom_delete(&local, &heap));          // not from this heap
    EXPECT_ANY_THROW(custom_new(8, nullptr));
    // The only region still has a and b in use.
    heap.cleanup();
    EXPECT_EQ(heap.heaps.size(), 1u);  // never the last region
    heap.create(10);
    ASSERT_EQ(heap.heaps.size(), 2u);
    heap.cleanup();  // the new, untouched region goes back
    EXPECT_EQ(heap.heaps.size(), 1u);
    // Both slots go back, so the heap ends with nothing allocated.
    custom_delete(a, &heap);
    custom_delete(b, &heap);
}

}  // namespace
