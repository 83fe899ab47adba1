// Pools and stripes that own their storage, as the VM's masters do.
#include <cstring>

#include "core_fixture.h"

using LEVEL_BASE::ARRAYBASE;
using LEVEL_BASE::ARRAYSTRIPE;

namespace {

// Gives a pool two stripes whose elements are 16 and 8 bytes by default. The destructor returns
// the region of each active stripe through the stripe memory service.
struct OwningPool {
    ARRAYBASE pool;
    ARRAYSTRIPE base;
    ARRAYSTRIPE map;
    OwningPool(int32_t total, int32_t increment, int32_t base_size = 16, int32_t map_size = 8)
        : pool(ARRAYBASE::UNLISTED(), "test pool", total, increment),
          base("test stripe base", "core", base_size, &pool),
          map("test stripe map", "map", map_size, &pool) {}
    ~OwningPool() {
        for (ARRAYSTRIPE* s = pool._stripes; s; s = s->_next)
            if (s->_active) LEVEL_BASE::StripeMemoryFree()(s->_baseaddr, static_cast<uint32_t>(s->_region_size));
    }
};

// The index counter starts at 1, so 0 is never handed out. Each new stripe goes to the front of
// the pool's list, and no stripe has memory before Activate.
TEST(BigArray, ConstructorStateAndStripeOrder) {
    OwningPool p(1024, 1024);
    EXPECT_EQ(p.pool._total, 1024);
    EXPECT_EQ(p.pool._index_max, 1024);
    EXPECT_EQ(p.pool._index_curr, 1);
    EXPECT_EQ(p.pool._marker, 666);
    EXPECT_EQ(p.pool._zero_word, 0);
    EXPECT_FALSE(p.pool._recycle);
    EXPECT_EQ(p.pool._stripes, &p.map);  // the stripe built last comes first
    EXPECT_EQ(p.map._next, &p.base);
    EXPECT_FALSE(p.base._active);
    EXPECT_EQ(p.base._baseaddr, nullptr);
    EXPECT_EQ(p.base._region_size, 0);
}

TEST(BigArray, HandsOutFromOneAndRecycles) {
    OwningPool p(16, 16);
    p.base.Activate();
    p.map.Activate();
    EXPECT_EQ(p.pool.New(), 1);
    EXPECT_EQ(p.pool.New(), 2);
    EXPECT_EQ(p.pool.New(), 3);
    // With _recycle off, Free does not put 2 on a free list, so the next New continues with a
    // fresh index.
    p.pool.Free(2);  // not recycling: never handed out again
    EXPECT_EQ(p.pool.New(), 4);

    p.pool._recycle = true;
    p.pool.Free(1);
    // The free list is last-in first-out: after freeing 1 and then 3, the head is 3, 3 links to 1,
    // and 1 links to 0. So New returns 3, then 1, then the fresh 5. The map stripe holds the links
    // because it is first in the list.
    p.pool.Free(3);
    // The free-list link lies in the first 4 bytes of the element of the first stripe.
    EXPECT_EQ(*static_cast<int32_t*>(p.map.Element(3)), 1);
    EXPECT_EQ(*static_cast<int32_t*>(p.map.Element(1)), 0);
    EXPECT_EQ(p.pool.New(), 3);
    EXPECT_EQ(p.pool.New(), 1);
    EXPECT_EQ(p.pool.New(), 5);
}

// With total 2 and the counter at 2 after the first New, the second New has to grow. The total
// doubles to 4, the increment stays 2, and the active base stripe is reallocated to 4 × 16 = 64
// bytes with element 1 copied over. The byte count changes by the new 64 minus the first
// 65536-byte region.
TEST(BigArray, GrowthDoublesAndCopiesActiveStripes) {
    OwningPool p(2, 2);
    p.base.Activate();  // the map stripe stays inactive
    const int64_t before = LEVEL_BASE::ArrayStripeBytes();
    EXPECT_EQ(p.pool.New(), 1);
    std::memset(p.base.Element(1), 0xAB, 16);
    void* old_base = p.base._baseaddr;
    EXPECT_EQ(p.pool.New(), 2);  // grows: total 4
    EXPECT_EQ(p.pool._total, 4);
    EXPECT_EQ(p.pool._index_max, 4);
    EXPECT_EQ(p.pool._increment, 2);
    EXPECT_NE(p.base._baseaddr, old_base);
    EXPECT_EQ(p.base._region_size, 64);  // exact product once the pool has grown
    EXPECT_EQ(static_cast<uint8_t*>(p.base.Element(1))[15], 0xAB);
    EXPECT_FALSE(p.map._active);
    EXPECT_EQ(p.map._baseaddr, nullptr);
    EXPECT_EQ(LEVEL_BASE::ArrayStripeBytes() - before, 64 - 65536);
}

// A 1-byte stripe at total 2 first gets a whole 65536-byte granule; after growth to total 4 it
// gets 4 bytes. Element 1 still reads 7, so the copy was limited to the new region and did not run
// past it.
TEST(BigArray, GrowthOfSmallStripeCopiesNoMoreThanTheNewRegion) {
    // 1-byte elements: the first region is a whole granule, the grown one 4 bytes.
    OwningPool p(2, 1, 1, 1);
    p.pool._increment = 2;
    p.base.Activate();
    EXPECT_EQ(p.base._region_size, 65536);
    p.pool.New();
    static_cast<uint8_t*>(p.base.Element(1))[0] = 7;
    p.pool.New();
    EXPECT_EQ(p.base._region_size, 4);
    EXPECT_EQ(static_cast<uint8_t*>(p.base.Element(1))[0], 7);
}

// A pool with total 0 has no index to give. With assertions on, New fails its check. With them
// off, which happens inside the death test's child process, it ends in a fatal error that names
// the pool.
TEST(BigArray, PoolThatCannotGrowNeverHandsOutAnIndexBeyondItsStorage) {
    OwningPool p(0, 0);
    p.base.Activate();
    EXPECT_CHECK_FAILS(p.pool.New(), "assertion failed: _index_curr < _index_max\n");
    EXPECT_DEATH(
        {
            CORE_TEST::RouteAssertionsToStderr();
            CORE_TEST::SetAssertEnabled(false);
            p.pool.New();
        },
        "pool test pool cannot grow beyond 0 elements");
}

// 48 × 1024 = 49152 rounds up to one 65536 granule, and 144 × 1024 = 147456 rounds up to three
// granules, 196608. 36 × 1048576 is already a whole number of granules. A total below the
// increment is refused. 4096 × 1048576 is 2^32, a size for which dividing the region back does not
// give the total.
TEST(BigArray, FindRegionSize) {
    EXPECT_EQ(ARRAYSTRIPE::FindRegionSize(48, 1024, 1024), 65536);
    EXPECT_EQ(ARRAYSTRIPE::FindRegionSize(144, 1024, 1024), 196608);
    EXPECT_EQ(ARRAYSTRIPE::FindRegionSize(36, 1048576, 65536), 36 * 1048576);
    EXPECT_CHECK_FAILS(ARRAYSTRIPE::FindRegionSize(8, 4, 8), "assertion failed: total >= increment\n");
    EXPECT_CHECK_FAILS(ARRAYSTRIPE::FindRegionSize(4096, 1048576, 65536),
                       "assertion failed: \\(region_size / element_size\\) == total\n");
}

// This pool is not owned by OwningPool, so the region from the first Activate is freed by hand at
// the end.
TEST(BigArray, ActivateTwiceIsReported) {
    ARRAYBASE pool(ARRAYBASE::UNLISTED(), "bbl pool", 4, 4);
    ARRAYSTRIPE s("bbl stripe base", "core", 36, &pool);
    s.Activate();
    EXPECT_CHECK_FAILS(s.Activate(),
                       "Source.zov.base.bigarray:LEVEL_BASE::ARRAYSTRIPE::Activate:.*: stripe bbl stripe base "
                       "is already active\n");
    LEVEL_BASE::StripeMemoryFree()(s._baseaddr, static_cast<uint32_t>(s._region_size));
}

// Returns the all-ones pointer, which Activate must treat as a failed allocation.
void* FailingAllocate(void*, size_t, int, int, int, int) { return reinterpret_cast<void*>(~static_cast<uintptr_t>(0)); }

TEST(BigArray, FailedPageAllocationIsFatal) {
    ARRAYBASE pool(ARRAYBASE::UNLISTED(), "sec pool", 4, 4);
    ARRAYSTRIPE s("sec stripe base", "core", 144, &pool);
    EXPECT_DEATH(
        {
            CORE_TEST::RouteAssertionsToStderr();
            LEVEL_BASE::SetStripeMemoryService(FailingAllocate, nullptr);
            s.Activate();
        },
        "stripe sec stripe base: cannot allocate 65536 bytes");
}

// New on the mirror is taken from the master: the master's counter moves to 2 while the mirror's
// stays at 1. Both the mirror and the master count the New and the Free, so each counter rises by
// 2. The freed index lands on the master's free list. SetTotal is refused on a pool that has a
// master.
TEST(BigArray, MirrorForwardsAndCountsTwice) {
    OwningPool master(8, 8);
    master.base.Activate();
    master.map.Activate();
    master.pool._recycle = true;
    ARRAYBASE mirror(ARRAYBASE::UNLISTED(), "test pool", 8, 8);
    ARRAYSTRIPE mbase("test stripe base", "core", 16, &mirror);
    mirror._master = &master.pool;
    master.pool._mirror = &mirror;
    mirror.CopyStripeBases(&master.pool);
    EXPECT_EQ(mbase._baseaddr, master.base._baseaddr);

    const uint64_t alloc = LEVEL_BASE::ArrayAllocCount();
    const uint64_t freed = LEVEL_BASE::ArrayFreeCount();
    int32_t i = mirror.New();
    EXPECT_EQ(i, 1);
    EXPECT_EQ(master.pool._index_curr, 2);
    EXPECT_EQ(mirror._index_curr, 1);
    mirror.Free(i);
    EXPECT_EQ(LEVEL_BASE::ArrayAllocCount() - alloc, 2u);
    EXPECT_EQ(LEVEL_BASE::ArrayFreeCount() - freed, 2u);
    EXPECT_EQ(master.pool._free_head, 1);
    EXPECT_CHECK_FAILS(mirror.SetTotal(16), "assertion failed: !_master\n");
}

// The mirror has only a base stripe, yet Clear also zeroes element 3 of the master's map stripe.
// So the clear goes through the master. Element 4 is left as it was.
TEST(BigArray, ClearOnMirrorZeroesTheMastersElement) {
    OwningPool master(8, 8);
    master.base.Activate();
    master.map.Activate();
    ARRAYBASE mirror(ARRAYBASE::UNLISTED(), "test pool", 8, 8);
    ARRAYSTRIPE mbase("test stripe base", "core", 16, &mirror);
    mirror._master = &master.pool;
    mirror.CopyStripeBases(&master.pool);
    std::memset(master.base.Element(3), 0x5A, 16);
    std::memset(master.map.Element(3), 0x5A, 8);
    mirror.Clear(3, 0);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(static_cast<uint8_t*>(mbase.Element(3))[k], 0) << k;
    EXPECT_EQ(*static_cast<uint64_t*>(master.map.Element(3)), 0u);
    EXPECT_EQ(static_cast<uint8_t*>(master.base.Element(4))[0], 0);
}

}  // namespace
