// The leak scan over memory the test lays out itself: roots, blocks that
// point at blocks, and regions the scanner must not read.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "leak_reporter.h"

namespace {

// A scanner whose memory map is the test's list of regions.
class FakeScanner : public CHNLeakScanner {
 public:
  std::vector<Region> map;
  int queries = 0;

 protected:
  bool queryRegion(uint64_t addr, Region& r) override {
    ++queries;
    for (const Region& m : map)
      if (addr >= m.base && addr < m.end) {
        r = m;
        return true;
      }
    return false;
  }
};

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

struct Blocks {
  std::vector<std::unique_ptr<uint64_t[]>> mem;
  std::vector<std::unique_ptr<LeakBlockRecord>> recs;
  LeakBlockTable table;

  // A block of n words at call site `site`.
  uint64_t* add(size_t n, uint64_t site, uint32_t stack = 1) {
    mem.emplace_back(new uint64_t[n]());
    auto r = std::make_unique<LeakBlockRecord>();
    r->address = addr(mem.back().get());
    r->size = n * 8;
    r->totalSize = n * 8;
    r->callSite = site;
    r->keys[CTWKCallsiteStackKey{1, uint32_t(n * 8), stack, 7}] = 1;
    table[r->address] = r.get();
    recs.push_back(std::move(r));
    return mem.back().get();
  }
  LeakBlockRecord* rec(const uint64_t* p) { return table.at(addr(p)); }
};

FakeScanner::Region all() { return {0, ~0ull, true}; }

TEST(Scan, ReachableAndUnreachable) {
  Blocks b;
  uint64_t* fromRoot = b.add(4, 0x100);
  uint64_t* chained = b.add(2, 0x200);
  uint64_t* pastStart = b.add(2, 0x300);
  uint64_t* cycleA = b.add(2, 0x400);
  uint64_t* cycleB = b.add(2, 0x400);
  uint64_t* hiddenInLeak = b.add(2, 0x500);
  uint64_t* leakHolder = b.add(2, 0x600);
  fromRoot[1] = addr(chained);
  cycleA[0] = addr(cycleB);
  cycleB[1] = addr(cycleA);
  leakHolder[0] = addr(hiddenInLeak);

  uint64_t roots[4] = {0, addr(fromRoot), addr(pastStart) + 8, 12345};
  FakeScanner s;
  s.map.push_back(all());
  s.addRootRange(addr(roots), sizeof roots);
  s.scan(b.table);

  EXPECT_TRUE(b.rec(fromRoot)->reached);
  EXPECT_TRUE(b.rec(chained)->reached);
  for (uint64_t* p : {pastStart, cycleA, cycleB, hiddenInLeak, leakHolder})
    EXPECT_FALSE(b.rec(p)->reached);
  EXPECT_EQ(s.reachableSet().size(), 2u);
  EXPECT_EQ(s.unreachableSet().size(), 5u);
  EXPECT_EQ(s.unreachableSet().count(0x400), 2u);
}

TEST(Scan, UnreadableRegionsAreNotRead) {
  Blocks b;
  uint64_t* viaGuard = b.add(2, 0x100);
  uint64_t* viaGood = b.add(2, 0x200);
  // Three pages of roots: good, guard, good. A root range that touches the
  // guard page is skipped whole, even its readable first page.
  alignas(4096) static uint64_t pages[3 * 512];
  std::memset(pages, 0, sizeof pages);
  pages[0] = addr(viaGuard);
  pages[2 * 512] = addr(viaGood);
  FakeScanner s;
  uint64_t base = addr(pages);
  s.map = {{base, base + 4096, true}, {base + 4096, base + 8192, false},
           {base + 8192, base + 12288, true}};
  s.map.push_back({0, base, true});
  s.map.push_back({base + 12288, ~0ull, true});
  s.addRootRange(base, 8192);         // good + guard
  s.addRootRange(base + 8192, 4096);  // good only
  s.scan(b.table);
  EXPECT_FALSE(b.rec(viaGuard)->reached);
  EXPECT_TRUE(b.rec(viaGood)->reached);

  // A range the memory map does not describe at all is not read either.
  FakeScanner none;
  none.addRootRange(base, 4096);
  none.scan(b.table);
  EXPECT_FALSE(b.rec(viaGuard)->reached);
  EXPECT_EQ(none.bytesScanned(), 0u);
}

TEST(Scan, RegionsAreQueriedOncePerScan) {
  Blocks b;
  std::vector<uint64_t*> chain;
  for (int i = 0; i < 50; ++i) chain.push_back(b.add(2, 0x100));
  for (int i = 0; i + 1 < 50; ++i) chain[i][0] = addr(chain[i + 1]);
  uint64_t root = addr(chain[0]);
  FakeScanner s;
  s.map.push_back(all());
  s.addRootRange(addr(&root), 8);
  s.scan(b.table);
  EXPECT_TRUE(b.rec(chain[49])->reached);
  EXPECT_EQ(s.queries, 1);
}

TEST(Scan, PartialWordAndRootRangeBookkeeping) {
  Blocks b;
  uint64_t* blk = b.add(2, 0x100);
  uint64_t roots[2] = {0, addr(blk)};
  FakeScanner s;
  s.map.push_back(all());
  s.addRootRange(addr(roots), 15);  // the second word is not whole
  s.scan(b.table);
  EXPECT_FALSE(b.rec(blk)->reached);

  s.addRootRange(addr(roots), 16);  // same start: the first size stays
  s.scan(b.table);
  EXPECT_FALSE(b.rec(blk)->reached);
  std::unique_ptr<std::map<uint64_t, uint64_t>> copy(s.getRootRanges());
  EXPECT_EQ(copy->at(addr(roots)), 15u);

  s.removeRootRange(addr(roots));
  s.addRootRange(addr(roots), 16);
  s.scan(b.table);
  EXPECT_TRUE(b.rec(blk)->reached);
}

TEST(Scan, UnalignedRootRange) {
  Blocks b;
  uint64_t* blk = b.add(2, 0x100);
  unsigned char raw[40] = {};
  uint64_t v = addr(blk);
  std::memcpy(raw + 3, &v, 8);
  FakeScanner s;
  s.map.push_back(all());
  s.addRootRange(addr(raw + 3), 8);
  s.scan(b.table);
  EXPECT_TRUE(b.rec(blk)->reached);
}

TEST(Scan, CollectLeaksAndGrouping) {
  Blocks b;
  uint64_t* a1 = b.add(2, 0x100, 5);
  uint64_t* a2 = b.add(2, 0x100, 5);
  uint64_t* gone = b.add(4, 0x200, 6);
  (void)a1;
  (void)a2;
  (void)gone;
  FakeScanner s;
  s.map.push_back(all());
  s.scan(b.table);
  ASSERT_EQ(s.unreachableSet().size(), 3u);

  // At report time only call site 0x100 still has live blocks.
  CTWKCallSiteMap live;
  live[0x100][CTWKCallsiteStackKey{1, 16, 5, 7}] = CTWKCallsiteStack{2, 0, {}};
  s.collectLeaks(live, false);
  EXPECT_EQ(s.unreachableSet().size(), 2u);
  EXPECT_EQ(s.unreachableSet().count(0x200), 0u);

  CTWKCallSiteMap groups;
  s.groupByCallSite(groups, false);
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0x100].size(), 1u);
  EXPECT_EQ(groups[0x100].begin()->first.size, 16u);
  EXPECT_EQ(groups[0x100].begin()->second.count, 2u);
}

}  // namespace

namespace {

// Blocks on page boundaries all fall into one bucket; every one of them is
// still found by its exact start, and no neighbour by a near miss.
TEST(Scan, CrowdedBucket) {
  const int n = 40;
  alignas(4096) static uint64_t pages[n][512];
  std::vector<std::unique_ptr<LeakBlockRecord>> recs;
  LeakBlockTable table;
  for (int i = 0; i < n; ++i) {
    auto r = std::make_unique<LeakBlockRecord>();
    r->address = addr(pages[i]);
    r->size = r->totalSize = 64;
    table[r->address] = r.get();
    recs.push_back(std::move(r));
  }
  std::vector<uint64_t> roots;
  for (int i = 0; i < n; i += 2) roots.push_back(addr(pages[i]));
  roots.push_back(addr(pages[n - 1]) + 0x10000);  // same bucket, no block there
  FakeScanner s;
  s.map.push_back(FakeScanner::Region{0, ~0ull, true});
  s.addRootRange(addr(roots.data()), roots.size() * 8);
  s.scan(table);
  for (int i = 0; i < n; ++i) EXPECT_EQ(table.at(addr(pages[i]))->reached, i % 2 == 0) << i;
}

}  // namespace
