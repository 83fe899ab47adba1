// The allocation handler without the rest of the tool: blocks, released
// blocks, repeated releases, handles, counters and compaction.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <string>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "allocation_handler.h"

namespace {

std::vector<std::string> g_log;
void collectLog(const char* line) { g_log.push_back(line); }
bool g_running = true;
bool isRunning() { return g_running; }
uint32_t g_threads = 0;
uint32_t runningThreads() { return g_threads; }
int32_t g_depth = 7;
int32_t getDepth() { return g_depth; }
void setDepth(int32_t d) { g_depth = d; }

struct HandlerTest : ::testing::Test {
    void SetUp() override {
        g_log.clear();
        g_running = true;
        g_threads = 0;
        g_depth = 7;
        g_handlerEnv = CHNHandlerEnv();
        g_handlerEnv.log = collectLog;
        g_handlerEnv.isRunning = isRunning;
        g_handlerEnv.runningThreads = runningThreads;
        g_trieHooks = CTWKTrieHooks();
        g_trieHooks.getStackDepth = getDepth;
        g_trieHooks.setStackDepth = setDepth;
        createAllocationHandler(::testing::TempDir() + "hnx_book_handler", false, true);
        h = CHNAllocationHandler::instance();
    }
    void TearDown() override {
        destroyAllocationHandler();
        CHNAllocationHandler::freedBlocksLimit = 262144;
        g_handlerEnv = CHNHandlerEnv();
        g_trieHooks = CTWKTrieHooks();
    }
    CHNAllocationHandler* h = nullptr;
};

TEST_F(HandlerTest, BlocksAreRecordedWithSixtyFourBitSizes) {
    h->addAllocation(0, 8, 0x1000, 0x9005, 1, nullptr);  // count 0
    h->addAllocation(1, 8, 0, 0x9005, 1, nullptr);       // block 0
    EXPECT_EQ(h->liveBlockCount(), 0u);
    h->addAllocation(3, 0, 0x2000, 0x9005, 1, nullptr);  // size 0 is a block
    h->addAllocation(0x10000, 0x10001, 0x3000, 0x9005, 1, nullptr);
    AllocationRecord r;
    ASSERT_TRUE(h->findLiveBlock(0x2000, r));
    EXPECT_EQ(r.size, 0u);
    ASSERT_TRUE(h->findLiveBlock(0x3000, r));
    EXPECT_EQ(r.size, 0x10000ull * 0x10001ull);
    EXPECT_GE(r.stackId, 1u);
    CTWKShadowStack frames;
    ASSERT_TRUE(h->trie.getStack(r.stackId, frames, 0));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].address, 0x9000u);
    // Counts and element sizes of 4 GiB and more are taken whole: exactly
    // 4 GiB is a block, not a count of 0; a product past 64 bits is told as
    // the largest size.
    const std::pair<uint64_t, uint64_t> large[] = {{uint64_t(1) << 32, 1},
                                                   {1, (uint64_t(1) << 32) + 16},
                                                   {(uint64_t(1) << 32) + 3, 0x10},
                                                   {uint64_t(1) << 40, uint64_t(1) << 30}};
    const uint64_t expected[] = {uint64_t(1) << 32, (uint64_t(1) << 32) + 16, ((uint64_t(1) << 32) + 3) * 0x10,
                                 UINT64_MAX};
    for (size_t i = 0; i < 4; ++i) {
        h->addAllocation(large[i].first, large[i].second, 0x8000 + i * 0x100, 0x9005, 1, nullptr);
        ASSERT_TRUE(h->findLiveBlock(0x8000 + i * 0x100, r)) << i;
        EXPECT_EQ(r.size, expected[i]) << i;
        h->removeAllocation(0x8000 + i * 0x100);
    }
    // The same address again keeps one entry, the newest.
    h->addAllocation(1, 24, 0x3000, 0x9105, 2, nullptr);
    EXPECT_EQ(h->liveBlockCount(), 2u);
    ASSERT_TRUE(h->findLiveBlock(0x3000, r));
    EXPECT_EQ(r.size, 24u);
    EXPECT_EQ(r.threadId, 2u);
    EXPECT_EQ(h->totalAllocations, 7u);
    // Nothing happens while collection is stopped.
    g_running = false;
    h->addAllocation(1, 8, 0x4000, 0x9005, 1, nullptr);
    h->removeAllocation(0x3000);
    EXPECT_EQ(h->liveBlockCount(), 2u);
    EXPECT_TRUE(h->removeAllocationChecked(0x3000, 0x9205, 1, nullptr));
}

TEST_F(HandlerTest, RecordsKeptAsideAreAppliedInTheirOrderBeforeAnythingElse) {
    h->addAllocation(1, 16, 0x100, 0x9005, 1, nullptr);
    // One thread: a release of a recorded block, then the address handed out
    // again, released, handed out once more.
    CHNAllocationHandler::deferRelease(0x100, false);
    CHNAllocationHandler::deferAllocation(32, 0x100, 0x9105, 2);
    CHNAllocationHandler::deferRelease(0x100, false);
    CHNAllocationHandler::deferAllocation(48, 0x100, 0x9205, 3);
    CHNAllocationHandler::deferAllocation(0, 0x0, 0x9205, 3);  // no block
    // Many threads at once, each with blocks of its own.
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (uint64_t i = 0; i < 1000; ++i) {
                uint64_t block = 0x100000 * (t + 1) + 16 * i;
                CHNAllocationHandler::deferAllocation(8, block, 0x9305, uint32_t(t));
                if (i % 2 == 1) CHNAllocationHandler::deferRelease(block, false);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(CHNAllocationHandler::hasDeferred());
    AllocationRecord r;
    ASSERT_TRUE(h->findLiveBlock(0x100, r));
    EXPECT_FALSE(CHNAllocationHandler::hasDeferred());
    EXPECT_EQ(r.size, 48u);
    EXPECT_EQ(r.threadId, 3u);
    CTWKShadowStack frames;
    ASSERT_TRUE(h->trie.getStack(r.stackId, frames, 0));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].address, 0x9200u);
    EXPECT_EQ(h->liveBlockCount(), 1u + 4 * 500);
    EXPECT_EQ(h->totalAllocations, 3u + 4 * 1000);
    // A release kept aside with double-deallocation checking is remembered:
    // the next release of the block is a repeated one. Without it, not.
    CHNAllocationHandler::deferRelease(0x100, true);
    EXPECT_FALSE(h->removeAllocationChecked(0x100, 0x9405, 1, nullptr));
    CHNAllocationHandler::deferRelease(0x100000, false);
    EXPECT_TRUE(h->removeAllocationChecked(0x100000, 0x9405, 1, nullptr));
    // Records kept aside while collection is stopped are dropped.
    g_running = false;
    CHNAllocationHandler::deferAllocation(8, 0x200, 0x9505, 1);
    g_running = true;
    h->removeAllocation(0x1);
    EXPECT_FALSE(h->findLiveBlock(0x200, r));
}

// A reallocation on a thread that may not wait for the client lock: its old
// block leaves the live blocks with the take, kept aside before the original
// runs, so that another thread handed the address at once keeps its record.
TEST_F(HandlerTest, ReallocationsKeptAsideTakeTheOldBlockFirst) {
    struct Case {
        const char* what;
        bool released, reusedMeanwhile, keep;
        bool liveAfter;        // the address is live afterwards
        uint32_t threadAfter;  // ...with the record of this thread
        bool repeatedAfter;    // a later checked release is a repeated one
    };
    const Case cases[] = {
        {"moved, address reused by another thread", true, true, true, true, 7, false},
        {"moved, not reused, checked", true, false, true, false, 0, true},
        {"moved, not reused, unchecked", true, false, false, false, 0, false},
        {"failed: the block given back", false, false, true, true, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        h->addAllocation(1, 16, 0x500, 0x9005, 1, nullptr);
        uint64_t releases = h->totalDeallocations;
        CHNAllocationHandler::deferTake(0x500, c.keep, 0x9705);
        AllocationRecord r;
        // Applied by the next holder of the lock: the old block is out.
        EXPECT_FALSE(h->findLiveBlock(0x500, r));
        if (c.reusedMeanwhile) h->addAllocation(1, 24, 0x500, 0x9605, 7, nullptr);
        CHNAllocationHandler::deferSettle(0x500, c.released);
        EXPECT_EQ(h->findLiveBlock(0x500, r), c.liveAfter);
        if (c.liveAfter) {
            EXPECT_EQ(r.threadId, c.threadAfter);
            EXPECT_EQ(r.size, c.threadAfter == 7 ? 24u : 16u);
        }
        EXPECT_EQ(h->totalDeallocations, releases + (c.released ? 1 : 0));
        if (c.liveAfter) h->removeAllocation(0x500);
        EXPECT_EQ(h->removeAllocationChecked(0x500, 0x9805, 1, nullptr), !c.repeatedAfter);
        h->doubleFrees.clear();
        h->freedBlocks.clear();
    }
    // A take of a block that is not live leaves nothing to settle.
    CHNAllocationHandler::deferTake(0x600, true, 0x9705);
    CHNAllocationHandler::deferSettle(0x600, false);
    AllocationRecord r;
    EXPECT_FALSE(h->findLiveBlock(0x600, r));
}

// A reallocation with checking on remembers its old block as released when
// it takes it, before the original can free it: an address handed out
// unrecorded while the original runs (and forgotten then) stays forgotten,
// so that its owner's release is no repeated one. A failed call gives the
// block back, not released.
TEST_F(HandlerTest, AReallocationRemembersItsOldBlockBeforeTheOriginalRuns) {
    AllocationRecord taken;
    h->addAllocation(1, 232, 0x800, 0x9005, 1, nullptr);
    ASSERT_TRUE(h->takeAllocation(0x800, &taken, true, 0x9105));
    CHNAllocationHandler::forgetReleasedLater(0x800);  // another thread's unrecorded block
    h->releaseTaken(0x800, taken, false, 0x9105);
    EXPECT_TRUE(h->removeAllocationChecked(0x800, 0x9205, 2, nullptr));
    EXPECT_TRUE(h->doubleFrees.empty());
    // Not handed out meanwhile: a second release is a repeated one, charged
    // to the reallocation.
    h->addAllocation(1, 232, 0x900, 0x9005, 1, nullptr);
    ASSERT_TRUE(h->takeAllocation(0x900, &taken, true, 0x9105));
    h->releaseTaken(0x900, taken, false, 0x9105);
    ASSERT_EQ(h->freedBlocks.count(0x900), 1u);
    CTWKShadowStack frames;
    ASSERT_TRUE(h->trie.getStack(h->freedBlocks[0x900].stackId, frames, 0));
    EXPECT_EQ(frames.back().address, 0x9100u);
    EXPECT_FALSE(h->removeAllocationChecked(0x900, 0x9205, 2, nullptr));
    // A failed reallocation: live again, no released entry.
    h->addAllocation(1, 64, 0xA00, 0x9005, 1, nullptr);
    ASSERT_TRUE(h->takeAllocation(0xA00, &taken, true, 0x9105));
    h->restoreTaken(0xA00, taken, h->compactions);
    AllocationRecord r;
    EXPECT_TRUE(h->findLiveBlock(0xA00, r));
    EXPECT_EQ(h->freedBlocks.count(0xA00), 0u);
}

// A release kept aside with checking on counts as remembered at once: an
// address handed out unrecorded before the applier runs must be forgotten.
TEST_F(HandlerTest, AReleaseKeptAsideWithCheckingKeepsReleasedAtOnce) {
    h->addAllocation(1, 16, 0x700, 0x9005, 1, nullptr);
    CHNAllocationHandler::deferRelease(0x700, true);
    EXPECT_TRUE(CHNAllocationHandler::keepsReleased());
    CHNAllocationHandler::forgetReleasedLater(0x700);
    EXPECT_TRUE(h->removeAllocationChecked(0x700, 0x9105, 2, nullptr));
    EXPECT_TRUE(h->doubleFrees.empty());
}

// A release kept aside, the block freed, its address handed out unrecorded
// to another thread, which then releases it: while a third thread applies
// what was kept aside at any moment, that last release is never taken for a
// repeated one (the release kept aside is applied before the address is
// forgotten, even when it was pushed while the applier was at work).
TEST_F(HandlerTest, AnAddressHandedOutUnrecordedFollowsReleasesKeptAsideBeforeIt) {
    std::mutex lock;  // the client lock
    std::atomic<bool> stop{false};
    std::thread applier([&] {
        while (!stop.load()) {
            {
                std::lock_guard<std::mutex> held(lock);
                h->applyDeferred();
            }
            std::this_thread::yield();
        }
    });
    // Other threads' unrecorded allocations keep the applier busy.
    std::thread others([&] {
        for (uint64_t n = 0; !stop.load(); ++n) CHNAllocationHandler::forgetReleasedLater(0x900000 + 16 * (n % 1024));
    });
    int repeated = 0;
    for (int i = 0; i < 10000; ++i) {
        // Addresses whose places among the waiting ones are looked at last.
        uint64_t block = 0x100000 + 16 * (4032 + uint64_t(i % 64));
        {
            std::lock_guard<std::mutex> held(lock);
            h->addAllocation(1, 16, block, 0x9005, 1, nullptr);
        }
        CHNAllocationHandler::deferRelease(block, true);     // then the original frees it
        CHNAllocationHandler::forgetReleasedLater(block);     // handed out again, unrecorded
        std::lock_guard<std::mutex> held(lock);
        if (!h->removeAllocationChecked(block, 0x9105, 2, nullptr)) ++repeated;
    }
    stop = true;
    applier.join();
    others.join();
    EXPECT_EQ(repeated, 0);
    EXPECT_TRUE(h->doubleFrees.empty());
}

TEST_F(HandlerTest, DoubleReleases) {
    h->addAllocation(1, 32, 0x1000, 0x9005, 1, nullptr);
    EXPECT_TRUE(h->removeAllocationChecked(0x1000, 0x9105, 1, nullptr));
    ASSERT_EQ(h->freedBlocks.count(0x1000), 1u);
    EXPECT_EQ(h->freedBlocks[0x1000].size, 32u);
    CTWKShadowStack frames;
    ASSERT_TRUE(h->trie.getStack(h->freedBlocks[0x1000].stackId, frames, 0));
    EXPECT_EQ(frames.back().address, 0x9100u);  // the releasing call site
    EXPECT_FALSE(h->removeAllocationChecked(0x1000, 0x9205, 1, nullptr));
    EXPECT_FALSE(h->removeAllocationChecked(0x1000, 0x9305, 1, nullptr));
    EXPECT_EQ(h->doubleFrees[0x1000].size(), 2u);
    EXPECT_EQ(h->doubleFrees[0x1000][1].returnAddress, 0x9305u);
    EXPECT_TRUE(h->removeAllocationChecked(0x7777, 0x9405, 1, nullptr));  // never seen
    EXPECT_EQ(h->doubleFrees.count(0x7777), 0u);
    EXPECT_EQ(h->totalDeallocations, 1u);
}

// A repeated release keeps the release it repeated as it stood then: the
// address handed out and released again later (by someone else, with
// another size) does not change what the report names.
TEST_F(HandlerTest, ARepeatedReleaseKeepsTheReleaseItRepeated) {
    h->addAllocation(1, 124, 0x1000, 0x9005, 1, nullptr);
    EXPECT_TRUE(h->removeAllocationChecked(0x1000, 0x9105, 3, nullptr));
    EXPECT_FALSE(h->removeAllocationChecked(0x1000, 0x9205, 3, nullptr));
    h->addAllocation(1, 408, 0x1000, 0x9505, 4, nullptr);
    EXPECT_TRUE(h->removeAllocationChecked(0x1000, 0x9605, 4, nullptr));
    ASSERT_EQ(h->doubleFrees[0x1000].size(), 1u);
    const CHNRepeatedRelease& r = h->doubleFrees[0x1000][0];
    EXPECT_EQ(r.returnAddress, 0x9205u);
    EXPECT_EQ(r.firstRelease.size, 124u);
    EXPECT_EQ(r.firstRelease.threadId, 1u);            // the allocation's
    EXPECT_EQ(r.firstRelease.returnAddress, 0x9005u);  // the allocation's
    CTWKShadowStack frames;
    ASSERT_TRUE(h->trie.getStack(r.firstRelease.stackId, frames, 0));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].address, 0x9100u);  // the first release's call site
    EXPECT_EQ(h->freedBlocks[0x1000].size, 408u);
}

// A release kept aside (a thread inside the loader) is remembered with its
// own call site, not the allocation's: a later repeated release names it.
TEST_F(HandlerTest, AReleaseKeptAsideIsRememberedWithItsOwnCallSite) {
    h->addAllocation(1, 16, 0x700, 0x9005, 1, nullptr);
    CHNAllocationHandler::deferRelease(0x700, true, 0x9305);
    EXPECT_FALSE(h->removeAllocationChecked(0x700, 0x9405, 2, nullptr));
    ASSERT_EQ(h->doubleFrees[0x700].size(), 1u);
    CTWKShadowStack frames;
    ASSERT_TRUE(h->trie.getStack(h->doubleFrees[0x700][0].firstRelease.stackId, frames, 0));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].address, 0x9300u);
}

TEST_F(HandlerTest, AReusedAddressIsNoLongerAReleasedBlock) {
    h->addAllocation(1, 32, 0x1000, 0x9005, 1, nullptr);
    EXPECT_TRUE(h->removeAllocationChecked(0x1000, 0x9105, 1, nullptr));
    // An allocation hands the same address out again: its release is a
    // first release, and the application's release must run.
    h->addAllocation(1, 64, 0x1000, 0x9005, 1, nullptr);
    EXPECT_EQ(h->freedBlocks.count(0x1000), 0u);
    EXPECT_TRUE(h->removeAllocationChecked(0x1000, 0x9105, 1, nullptr));
    EXPECT_TRUE(h->doubleFrees.empty());
}

TEST_F(HandlerTest, ReleasedBlocksAreBoundedOldestFirstAndLoggedOnce) {
    CHNAllocationHandler::freedBlocksLimit = 3;
    for (uint64_t b = 1; b <= 5; ++b) {
        h->addAllocation(1, 8, b * 0x100, 0x9005, 1, nullptr);
        h->removeAllocationChecked(b * 0x100, 0x9105, 1, nullptr);
    }
    EXPECT_EQ(h->freedBlocks.size(), 3u);
    EXPECT_EQ(h->freedBlocks.count(0x100), 0u);
    EXPECT_EQ(h->freedBlocks.count(0x200), 0u);
    EXPECT_EQ(h->freedBlocks.count(0x500), 1u);
    int warnings = 0;
    for (const std::string& l : g_log) warnings += l.find("released blocks") != std::string::npos;
    EXPECT_EQ(warnings, 1);
    // A block released again later counts as the newest.
    h->addAllocation(1, 8, 0x300, 0x9005, 1, nullptr);
    h->removeAllocationChecked(0x300, 0x9105, 1, nullptr);
    h->addAllocation(1, 8, 0x600, 0x9005, 1, nullptr);
    h->removeAllocationChecked(0x600, 0x9105, 1, nullptr);
    EXPECT_EQ(h->freedBlocks.count(0x300), 1u);
    EXPECT_EQ(h->freedBlocks.count(0x400), 0u);
    // A second release of a forgotten block is not taken for a repeat.
    EXPECT_TRUE(h->removeAllocationChecked(0x100, 0x9205, 1, nullptr));
}

// The released blocks against a plain model, under a long random mix of
// releases (of new blocks and of kept ones again) and hand-outs, with a
// bound: the same blocks kept, each with its latest record, the oldest
// release forgotten first and reported so. Enough blocks for the table to
// grow several times and for long probe runs (neighbouring blocks, and
// blocks a multiple of the table's span apart) to be cut by hand-outs; the
// order of releases stays within its sweep bound.
TEST(ReleasedBlocks, MatchAModelOfReleasesHandOutsAndTheBound) {
    CHNReleasedBlocks table;
    const size_t limit = 1500;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> kept;  // block -> (sequence, size)
    std::set<std::pair<uint64_t, uint64_t>> order;            // (sequence, block)
    uint64_t sequence = 0, state = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    auto same = [&](const char* when, int step) {
        ASSERT_EQ(table.size(), kept.size()) << when << " " << step;
        size_t visited = 0;
        for (const auto& slot : table) {
            ++visited;
            auto it = kept.find(slot.first);
            ASSERT_NE(it, kept.end()) << when << " " << step << " kept " << std::hex << slot.first;
            EXPECT_EQ(slot.second.size, it->second.second);
        }
        EXPECT_EQ(visited, kept.size());
        for (const auto& e : kept) ASSERT_EQ(table.count(e.first), 1u) << when << " " << step;
    };
    for (int step = 1; step <= 120000; ++step) {
        // Dense small blocks, and page-aligned ones a power of two apart.
        uint64_t block = next() % 2 ? 0x7ff000010000ull + 16 * (next() % 3000) : 0x10000000ull + 4096 * (next() % 1000);
        if (next() % 3 == 0) {
            EXPECT_EQ(table.erase(block), kept.count(block) != 0);
            auto it = kept.find(block);
            if (it != kept.end()) {
                order.erase({it->second.first, block});
                kept.erase(it);
            }
        } else {
            bool dropped = false;
            auto it = kept.find(block);
            if (it != kept.end()) {
                order.erase({it->second.first, block});
            } else if (kept.size() >= limit) {
                kept.erase(order.begin()->second);
                order.erase(order.begin());
                dropped = true;
            }
            kept[block] = {sequence, uint64_t(step)};
            order.insert({sequence++, block});
            EXPECT_EQ(table.remember(block, AllocationRecord{0x9005, uint64_t(step), kRootStackId, 1, 0}, limit),
                      dropped)
                << step;
        }
        auto found = table.find(block);
        ASSERT_EQ(found != table.end(), kept.count(block) != 0) << step;
        if (found != table.end()) EXPECT_EQ(found->second.size, kept[block].second);
        if (step % 4999 == 0) same("step", step);
        EXPECT_LE(table.orderEntries(), 2 * table.size() + 1025);
    }
    same("end", 0);
    // Block 0 is never a released block.
    EXPECT_FALSE(table.remember(0, AllocationRecord{}, limit));
    EXPECT_EQ(table.count(0), 0u);
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.begin(), table.end());
    EXPECT_EQ(table.count(0x7ff000010000ull), 0u);
}

TEST_F(HandlerTest, Handles) {
    for (int i = 0; i < 3; ++i) h->registerHandle(0x9005, 1, 0x44, kHandleTypeModule, nullptr);
    EXPECT_EQ(h->handleRegistrations, 1u);
    for (int i = 0; i < 3; ++i) h->unregisterHandle(0x44, kHandleTypeModule);
    EXPECT_TRUE(h->kernelHandles.empty());
    EXPECT_EQ(h->handleReleases, 3u);
    // Maps by type, release with a wrong hint still finds a kernel handle.
    h->registerHandle(0x9005, 1, 0x10, 7, nullptr);
    h->registerHandle(0x9005, 1, 0x11, kHandleTypeWindow, nullptr);
    h->registerHandle(0x9005, 1, 0x12, 33, nullptr);
    h->registerHandle(0x9005, 1, 0x13, kHandleTypeCriticalSection, nullptr);
    h->registerHandle(0x9005, 1, 0x14, kHandleType35, nullptr);
    EXPECT_EQ(h->kernelHandles.size(), 1u);
    EXPECT_EQ(h->windowHandles.size(), 1u);
    EXPECT_EQ(h->gdiHandles.size(), 1u);
    EXPECT_EQ(h->criticalSections.size(), 1u);
    EXPECT_EQ(h->type35Handles.size(), 1u);
    EXPECT_EQ(h->getHandleType(0x10), 7u);
    EXPECT_EQ(h->getHandleType(0x99), 4u);
    h->unregisterHandle(0x10, kHandleTypeWindow);
    EXPECT_TRUE(h->kernelHandles.empty());
    h->unregisterHandle(0x99, 7);
    EXPECT_EQ(h->undefinedHandleReleases, 1u);
    // A given stack is stored unchanged.
    EXPECT_EQ(h->registerHandle(0x9005, 1, 0x20, 7, nullptr, 1234), 1234u);
    EXPECT_TRUE(h->hasOutstanding());
}

TEST_F(HandlerTest, MemoryCheckEveryHundredThousandAndOne) {
    g_threads = 21;
    g_depth = 3;
    for (int i = 0; i < 100000; ++i) h->addAllocation(1, 8, 0x1000 + uint64_t(i) * 16, 0x9005, 1, nullptr);
    EXPECT_EQ(g_depth, 3);  // the 100000th runs no check
    h->addAllocation(1, 8, 0x10, 0x9005, 1, nullptr);
    EXPECT_EQ(g_depth, 1);  // 21 threads halve the depth, at least 1
    EXPECT_EQ(h->registrationsSinceCheck, 0u);
}

bool memoryLow() { return true; }

TEST_F(HandlerTest, LowMemoryCompactsDeeplyAndShortensLaterStacks) {
    g_handlerEnv.isMemoryLow = memoryLow;
    for (uint64_t i = 0; i < 50; ++i) {
        CTWKShadowStack s;
        for (uint64_t k = 0; k < 6; ++k) s.push(0x100 * (i + 1) + k);
        h->registerHandle(0x9005, 1, 0x1000 + i, 7, nullptr, h->internStack(s));
    }
    for (int i = 0; i <= 100000; ++i) h->addAllocation(1, 8, 0x100000 + uint64_t(i) * 16, 0x9005, 1, nullptr);
    // Nothing shrinks the trie to half before the depth reaches 0: depth 1.
    EXPECT_EQ(g_depth, 1);
    for (const auto& kv : h->kernelHandles) {
        CTWKShadowStack s;
        ASSERT_TRUE(h->trie.getStack(kv.second.stackId, s, 0));
        EXPECT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].address, 0x100 * (kv.first - 0x1000 + 1) + 5);  // the innermost frame kept
    }
}

TEST_F(HandlerTest, CompactionKeepsEveryRecordsStackReadable) {
    h->stacksEnabled = true;
    std::vector<CTWKShadowStack> kept;
    for (uint64_t i = 0; i < 20; ++i) {
        CTWKShadowStack s;
        s.push(0x100);
        s.push(0x200 + i);
        s.push(0x300 + i);
        StackId id = h->internStack(s);
        if (i % 2 == 0) {
            h->registerHandle(0x9005, 1, 0x1000 + i, 7, nullptr, id);
            kept.push_back(s);
        }
    }
    h->addAllocation(1, 8, 0x50, 0x7005, 1, nullptr);
    h->addAllocation(1, 8, 0x60, 0x7005, 1, nullptr);
    EXPECT_TRUE(h->removeAllocationChecked(0x60, 0x7105, 1, nullptr));
    EXPECT_FALSE(h->removeAllocationChecked(0x60, 0x7205, 1, nullptr));
    uint32_t before = h->trie.nodeCount();
    h->compact(false);
    EXPECT_LT(h->trie.nodeCount(), before);
    size_t k = 0;
    for (const auto& kv : h->kernelHandles) {
        CTWKShadowStack s;
        ASSERT_TRUE(h->trie.getStack(kv.second.stackId, s, 0));
        ASSERT_EQ(s.size(), 3u);
        EXPECT_EQ(s[2].address, kept[k++][2].address);
    }
    CTWKShadowStack s;
    AllocationRecord r;
    ASSERT_TRUE(h->findLiveBlock(0x50, r));
    ASSERT_TRUE(h->trie.getStack(r.stackId, s, 0));
    EXPECT_EQ(s.back().address, 0x7000u);
    ASSERT_TRUE(h->trie.getStack(h->freedBlocks[0x60].stackId, s, 0));
    EXPECT_EQ(s.back().address, 0x7100u);
    ASSERT_TRUE(h->trie.getStack(h->doubleFrees[0x60][0].stackId, s, 0));
    EXPECT_EQ(s.back().address, 0x7200u);
    ASSERT_TRUE(h->trie.getStack(h->doubleFrees[0x60][0].firstRelease.stackId, s, 0));
    EXPECT_EQ(s.back().address, 0x7100u);
    // Every id still names a node of the trie.
    for (const auto& kv : h->kernelHandles) EXPECT_LT(kv.second.stackId, h->trie.nextId());
}

TEST_F(HandlerTest, GroupByCallSiteWithAndWithoutDeletion) {
    CTWKCallSiteMap map;
    h->groupByCallSite(map, true);
    EXPECT_TRUE(map.empty());
    h->addAllocation(1, 8, 0x50, 0x7005, 1, nullptr);
    h->addAllocation(1, 8, 0x40, 0x7005, 1, nullptr);
    h->groupByCallSite(map, false);
    EXPECT_EQ(h->liveBlockCount(), 2u);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0x7000].begin()->second.count, 2u);
    CTWKCallSiteMap moved;
    h->groupByCallSite(moved, true);
    EXPECT_EQ(h->liveBlockCount(), 0u);
    EXPECT_FALSE(h->hasOutstanding());
}

}  // namespace

namespace {

std::string readFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string s;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
    std::fclose(f);
    return s;
}

uint32_t u32At(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

TEST(TraceMode, ObjectDumpWithSaturatedSizesAndStaleFilesRemoved) {
    g_handlerEnv = CHNHandlerEnv();
    std::string base = ::testing::TempDir() + "hnx_book_trace";
    for (const char* ext : {".hno", ".hnm"}) {
        std::FILE* f = std::fopen((base + ext).c_str(), "wb");
        std::fputs("stale", f);
        std::fclose(f);
    }
    createAllocationHandler(base, false, true);
    EXPECT_EQ(readFile(base + ".hno"), "<missing>");  // removed outside trace mode too
    EXPECT_EQ(readFile(base + ".hnm"), "<missing>");
    destroyAllocationHandler();

    createAllocationHandler(base, true, true);
    CHNAllocationHandler* h = CHNAllocationHandler::instance();
    h->addAllocation(3, 8, 0x1000, 0x9005, 7, nullptr);
    h->addAllocation(0x10000, 0x10001, 0x2000, 0x9105, 7, nullptr);  // above 32 bits
    h->addAllocation(0, 8, 0x3000, 0x9205, 7, nullptr);              // count 0: nothing
    EXPECT_EQ(h->liveBlockCount(), 0u);                              // no records in trace mode
    destroyAllocationHandler();
    std::string hno = readFile(base + ".hno");
    ASSERT_EQ(hno.size(), 7u + 2 * 32);
    EXPECT_EQ(uint8_t(hno[0]), 0xFE);
    EXPECT_EQ(uint8_t(hno[1]), 0xCA);
    EXPECT_EQ(hno[2], 2);
    EXPECT_EQ(u32At(hno, 3), 2u);
    EXPECT_EQ(u32At(hno, 7 + 24), 24u);
    EXPECT_EQ(u32At(hno, 7 + 28), 7u);
    EXPECT_EQ(u32At(hno, 7 + 32 + 24), 0xFFFFFFFFu);
    std::remove((base + ".hno").c_str());
}

// A batch that cannot be written (the file may not grow past the earlier
// batch) leaves the earlier batch whole, says so in the log and the run
// goes on: the next batch is appended after the kept one.
std::vector<std::string> g_errors;
void collectError(const char* text) { g_errors.push_back(text); }

TEST(TraceMode, FailedBatchKeepsTheEarlierBatches) {
    g_handlerEnv = CHNHandlerEnv();
    g_log.clear();
    g_errors.clear();
    g_handlerEnv.log = collectLog;
    g_handlerEnv.reportError = collectError;
    std::string base = ::testing::TempDir() + "hnx_book_trace_fail";
    createAllocationHandler(base, true, true);
    CHNAllocationHandler* h = CHNAllocationHandler::instance();
    h->addAllocation(1, 10, 0x1000, 0x9005, 7, nullptr);
    h->flushObjects(true);
    ASSERT_EQ(readFile(base + ".hno").size(), 7u + 32);

    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    void (*oldSignal)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 7 + 32 + 20;  // room for part of the next batch only
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    for (uint64_t i = 0; i < 100; ++i) h->addAllocation(1, 20, 0x2000 + i * 16, 0x9105, 7, nullptr);
    h->flushObjects(true);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldSignal);

    EXPECT_EQ(readFile(base + ".hno").size(), 7u + 32);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], "hnx - insufficient disk space for writing object information\n");
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find("ERROR: Failed to write 100 object records"), std::string::npos) << g_log[0];

    h->addAllocation(1, 30, 0x3000, 0x9205, 7, nullptr);  // recording goes on
    destroyAllocationHandler();
    std::string hno = readFile(base + ".hno");
    ASSERT_EQ(hno.size(), 2 * (7u + 32));
    EXPECT_EQ(u32At(hno, 7 + 24), 10u);
    EXPECT_EQ(u32At(hno, 7 + 32 + 7 + 24), 30u);
    std::remove((base + ".hno").c_str());
    std::remove((base + ".hnm").c_str());
}

}  // namespace
