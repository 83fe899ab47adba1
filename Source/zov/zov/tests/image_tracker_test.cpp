// The image tracker driven directly: mappings added, delivered, evicted and
// removed, with recording callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_tracker.h"
#include "message.h"

using LEVEL_ZOVCLIENT::IMAGE_TRACKER;

namespace {

// Every recording callback appends here, and the tests compare the whole sequence. SetUp clears it
// before each fixture test.
std::vector<std::string> g_events;
// Records one delivery as "load <path> <base>+<size>". For example, AddImage(1000, 100, "a.dll")
// followed by a delivery gives "load a.dll 1000+100".
void OnLoad(const std::string &path, uint64_t base, uint64_t size) {
    g_events.push_back("load " + path + " " + std::to_string(base) + "+" + std::to_string(size));
}
void OnUnload(uint64_t base) { g_events.push_back("unload " + std::to_string(base)); }

class TrackerTest : public ::testing::Test {
  protected:
    // Activate is called before every test because an inactive tracker refuses every call, as
    // InactiveTrackerDoesNothing shows.
    void SetUp() override {
        g_events.clear();
        t.Activate(&OnLoad, &OnUnload);
    }
    IMAGE_TRACKER t;
};

// FindImageBase covers the half-open range [base, base + size). For a.dll that is 1000..1099, so
// 1100 and 999 give ~0, meaning no image. A mapping of size zero is refused and never delivered.
TEST_F(TrackerTest, DeliversEachMappingOnce) {
    EXPECT_TRUE(t.AddImage(1000, 100, "a.dll"));
    EXPECT_TRUE(t.DeliverLoad(1050));  // an address inside the image
    EXPECT_FALSE(t.DeliverLoad(1000));
    EXPECT_EQ(g_events, (std::vector<std::string>{"load a.dll 1000+100"}));
    EXPECT_EQ(t.FindImageBase(1099), 1000u);
    EXPECT_EQ(t.FindImageBase(1100), ~0ull);
    EXPECT_EQ(t.FindImageBase(999), ~0ull);
    EXPECT_FALSE(t.AddImage(5000, 0, "empty.dll"));
    EXPECT_FALSE(t.DeliverLoad(5000));
}

// b.dll starts at 1100, exactly where a.dll ends, so the two do not overlap. new.dll spans
// 1050..1149 and covers part of both. They are unloaded higher base first (1100, then 1000), and
// each evicted entry is counted until its own RemoveImage drops it without a callback.
TEST_F(TrackerTest, OverlappingMappingEvictsHigherFirst) {
    t.AddImage(1000, 100, "a.dll");
    t.AddImage(1100, 100, "b.dll");  // touches a.dll at its end: no eviction
    t.AddImage(1300, 100, "c.dll");
    t.DeliverLoad(1000);
    t.DeliverLoad(1100);
    g_events.clear();
    EXPECT_TRUE(t.AddImage(1050, 100, "new.dll"));  // overlaps a.dll and b.dll
    EXPECT_EQ(g_events, (std::vector<std::string>{"unload 1100", "unload 1000"}));
    EXPECT_EQ(t.EvictedCount(), 2u);
    g_events.clear();
    EXPECT_FALSE(t.RemoveImage(1000));  // evicted: dropped quietly
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(t.EvictedCount(), 1u);
    EXPECT_EQ(t.FindImageBase(1060), 1050u);
    EXPECT_EQ(t.FindImageBase(1300), 1300u);
}

// A base that is mapped twice is held twice. The first removal drops the newer entry without a
// callback, and only the second one unloads.
TEST_F(TrackerTest, SameBaseRemappedNeedsTwoRemovals) {
    t.AddImage(1000, 100, "a.dll");
    t.DeliverLoad(1000);
    t.AddImage(1000, 100, "a2.dll");
    t.DeliverLoad(1000);
    g_events.clear();
    EXPECT_FALSE(t.RemoveImage(1000));
    EXPECT_TRUE(g_events.empty());
    EXPECT_TRUE(t.RemoveImage(1000));
    EXPECT_EQ(g_events, (std::vector<std::string>{"unload 1000"}));
    EXPECT_EQ(t.FindImageBase(1000), ~0ull);
}

// Removing a mapping that was never delivered returns FALSE and still drops the mapping, so
// FindImageBase(1000) then finds nothing. RemoveImage matches bases only, so 1050, although inside
// a.dll, matches nothing.
TEST_F(TrackerTest, RemovalOfUndeliveredOrUnknownMappings) {
    t.AddImage(1000, 100, "a.dll");
    EXPECT_FALSE(t.RemoveImage(1000));  // never delivered: no callback
    EXPECT_FALSE(t.RemoveImage(1050));  // not a base
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(t.FindImageBase(1000), ~0ull);
}

TEST_F(TrackerTest, InactiveTrackerDoesNothing) {
    t.AddImage(1000, 100, "a.dll");
    t.Clear();
    EXPECT_FALSE(t.IsActive());
    EXPECT_FALSE(t.AddImage(2000, 100, "b.dll"));
    EXPECT_FALSE(t.DeliverLoad(1000));
    EXPECT_FALSE(t.RemoveImage(1000));
    EXPECT_EQ(t.FindImageBase(1000), ~0ull);
    EXPECT_TRUE(g_events.empty());
}

// A load that a load callback causes waits until that callback has
// returned; one unmapped before its turn is never delivered.
IMAGE_TRACKER *g_nested = nullptr;
// The callback adds and delivers more images while it is running. The expected events show that no
// begin/end pair nests inside another, and that gone.dll, removed before its turn, never appears.
void OnLoadNesting(const std::string &path, uint64_t base, uint64_t size) {
    g_events.push_back("begin " + path);
    if (path == "a.dll") {
        g_nested->AddImage(2000, 100, "b.dll");
        EXPECT_TRUE(g_nested->DeliverLoad(2000));
        g_nested->AddImage(3000, 100, "c.dll");
        EXPECT_TRUE(g_nested->DeliverLoad(3000));
        // A second DeliverLoad of a mapping that is already queued still returns TRUE, but the
        // event list shows it delivered only once.
        EXPECT_TRUE(g_nested->DeliverLoad(3000));  // queued once
        g_nested->AddImage(4000, 100, "gone.dll");
        g_nested->DeliverLoad(4000);
        EXPECT_FALSE(g_nested->RemoveImage(4000));  // not delivered yet: no unload
    }
    if (path == "b.dll") {
        g_nested->AddImage(5000, 100, "d.dll");
        g_nested->DeliverLoad(5000);
    }
    g_events.push_back("end " + path);
}

TEST(TrackerNesting, LoadsInsideACallbackAreDeliveredAfterIt) {
    g_events.clear();
    IMAGE_TRACKER t;
    g_nested = &t;
    t.Activate(&OnLoadNesting, &OnUnload);
    t.AddImage(1000, 100, "a.dll");
    EXPECT_TRUE(t.DeliverLoad(1000));
    EXPECT_EQ(g_events, (std::vector<std::string>{"begin a.dll", "end a.dll", "begin b.dll", "end b.dll",
                                                  "begin c.dll", "end c.dll", "begin d.dll", "end d.dll"}));
    // d.dll was delivered from the queue, so asking again finds it already delivered.
    EXPECT_FALSE(t.DeliverLoad(5000));  // delivered once
    g_events.clear();
    t.AddImage(6000, 100, "e.dll");
    // Once the nested run has ended, a new delivery runs straight away instead of being queued.
    EXPECT_TRUE(t.DeliverLoad(6000));  // the queue is empty again
    EXPECT_EQ(g_events, (std::vector<std::string>{"begin e.dll", "end e.dll"}));
}

// The value is rounded up to a multiple of the alignment: 0x12345 gives 0x20000, an exact multiple
// stays as it is, and alignment 0 returns the value unchanged.
TEST(RoundUpPowerOf2, Values) {
    EXPECT_EQ(LEVEL_BASE::RoundUpPowerOf2(0x12345, 0x10000), 0x20000u);
    EXPECT_EQ(LEVEL_BASE::RoundUpPowerOf2(0x20000, 0x10000), 0x20000u);
    EXPECT_EQ(LEVEL_BASE::RoundUpPowerOf2(0x12345, 0), 0x12345u);
    // An alignment that is not a power of two trips the assert type. With it disabled the call
    // goes through, and it is re-enabled so that later tests keep the check.
    LEVEL_BASE::MessageTypeAssert.disable();
    EXPECT_EQ(LEVEL_BASE::RoundUpPowerOf2(10, 3), 12u);  // (10 + 2) with bit 1 cleared
    LEVEL_BASE::MessageTypeAssert.enable();
}

}  // namespace
