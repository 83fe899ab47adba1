// Call-site groups: filing records and aggregating them per stack and thread.
#include <gtest/gtest.h>

#include "callsite_grouping.h"
#include "shadow_stack_unwind.h"

namespace {

// Return addresses outside every module decode to r - 5.
AllocationRecord record(uint64_t ret, uint64_t size, StackId stack, uint32_t thread, uint64_t stamp = 0) {
    return AllocationRecord{ret, size, stack, thread, stamp};
}

struct GroupingTest : ::testing::Test {
    void SetUp() override { g_callSiteTimeStamps = true; }
    void TearDown() override { g_callSiteTimeStamps = false; }
    CTWKCallSiteMap map;
};

TEST_F(GroupingTest, SameSiteStackThreadAndSizeShareAnEntry) {
    map.addRecord(record(0x1005, 16, 7, 1, 111));
    map.addRecord(record(0x1005, 16, 7, 1, 222));
    ASSERT_EQ(map.size(), 1u);
    ASSERT_EQ(map.begin()->first, 0x1000u);
    const CTWKCallSiteEntries& e = map.begin()->second;
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e.begin()->second.count, 2u);
    EXPECT_EQ(e.begin()->second.timeStamp, 111u);  // the first filed
    EXPECT_EQ(e.begin()->first.kind, 1u);
}

TEST_F(GroupingTest, AggregationTotals) {
    // Same stack and thread: 3 x 16 bytes and 1 x 40 bytes.
    for (int i = 0; i < 3; ++i) map.addRecord(record(0x1005, 16, 7, 1, 10));
    map.addRecord(record(0x1005, 40, 7, 1, 20));
    // Other thread, other stack, other call site: never merged.
    map.addRecord(record(0x1005, 16, 7, 2, 30));
    map.addRecord(record(0x1005, 16, 8, 1, 40));
    map.addRecord(record(0x2005, 16, 7, 1, 50));
    // A single entry of count 3 and size 8.
    for (int i = 0; i < 3; ++i) map.addRecord(record(0x3005, 8, 9, 1, 60));
    // A single block keeps its key.
    map.addRecord(record(0x4005, 24, 9, 1, 70));
    map.aggregate();

    const CTWKCallSiteEntries& site1 = map[0x1000];
    ASSERT_EQ(site1.size(), 3u);
    auto it = site1.find(CTWKCallsiteStackKey{1, 88, 7, 1});
    ASSERT_NE(it, site1.end());
    EXPECT_EQ(it->second.count, 4u);
    EXPECT_EQ(it->second.timeStamp, 20u);  // of the largest size
    EXPECT_NE(site1.find(CTWKCallsiteStackKey{1, 16, 7, 2}), site1.end());
    EXPECT_NE(site1.find(CTWKCallsiteStackKey{1, 16, 8, 1}), site1.end());
    EXPECT_EQ(map[0x2000].size(), 1u);
    const CTWKCallSiteEntries& site3 = map[0x3000];
    ASSERT_EQ(site3.size(), 1u);
    EXPECT_EQ(site3.begin()->first.size, 24u);
    EXPECT_EQ(site3.begin()->second.count, 3u);
    const CTWKCallSiteEntries& site4 = map[0x4000];
    ASSERT_EQ(site4.size(), 1u);
    EXPECT_EQ(site4.begin()->first.size, 24u);
    EXPECT_EQ(site4.begin()->second.count, 1u);
    EXPECT_EQ(site4.begin()->second.timeStamp, 70u);
}

TEST_F(GroupingTest, SizesAndTotalsKeepSixtyFourBits) {
    // 3 blocks of 2 GiB would wrap to 2 GiB in 32 bits.
    for (int i = 0; i < 3; ++i) map.addRecord(record(0x1005, 0x80000000ull, 7, 1));
    // A block above 4 GiB is filed with its whole size, not its low bits.
    map.addRecord(record(0x2005, 0x100000010ull, 7, 1));
    ASSERT_EQ(map[0x2000].size(), 1u);
    EXPECT_EQ(map[0x2000].begin()->first.size, 0x100000010ull);
    map.aggregate();
    EXPECT_EQ(map[0x1000].begin()->first.size, 3 * 0x80000000ull);
    EXPECT_EQ(map[0x1000].begin()->second.count, 3u);
    EXPECT_EQ(map[0x2000].begin()->first.size, 0x100000010ull);
}

TEST_F(GroupingTest, NoTimeStampsBelowFormatTwo) {
    g_callSiteTimeStamps = false;
    map.addRecord(record(0x1005, 16, 7, 1, 123));
    EXPECT_EQ(map.begin()->second.begin()->second.timeStamp, 0u);
}

TEST_F(GroupingTest, KeysOrderByStackThenSize) {
    map.addRecord(record(0x1005, 64, 1, 9));
    map.addRecord(record(0x1005, 8, 2, 1));
    map.addRecord(record(0x1005, 32, 1, 1));
    std::vector<std::pair<StackId, uint32_t>> order;
    for (const auto& e : map.begin()->second) order.emplace_back(e.first.stackId, e.first.size);
    EXPECT_EQ(order, (std::vector<std::pair<StackId, uint32_t>>{{1, 32}, {1, 64}, {2, 8}}));
}

}  // namespace
