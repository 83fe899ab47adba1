// The call-stack trie: interning, read-back, resolution and compaction.
#include <gtest/gtest.h>

#include <map>

#include "ss_tree.h"

namespace {

CTWKShadowStack frames(std::initializer_list<uint64_t> addresses) {
    CTWKShadowStack s;
    for (uint64_t a : addresses) s.push(a);
    return s;
}

std::vector<uint64_t> addresses(const CTWKShadowStack& s) {
    std::vector<uint64_t> out;
    for (const TWKSSEntry& e : s) out.push_back(e.address);
    return out;
}

int32_t g_depth = 7;
int32_t getDepth() { return g_depth; }
void setDepth(int32_t d) { g_depth = d; }

struct TrieTest : ::testing::Test {
    void SetUp() override {
        g_depth = 7;
        g_trieHooks = CTWKTrieHooks();
        g_trieHooks.getStackDepth = getDepth;
        g_trieHooks.setStackDepth = setDepth;
    }
    void TearDown() override { g_trieHooks = CTWKTrieHooks(); }
    CTWKShadowStackMap trie;
};

TEST_F(TrieTest, IdsStartAtOneAndSharedPrefixesAreInternedOnce) {
    StackId a = trie.insert(frames({0x100, 0x200, 0x300}), 0, 0);
    EXPECT_EQ(a, 3u);  // nodes 1, 2, 3: no stack carries the root's 0
    EXPECT_EQ(trie.insert(frames({0x100, 0x200, 0x300}), 0, 0), a);
    EXPECT_EQ(trie.nodeCount(), 3u);
    StackId b = trie.insert(frames({0x100, 0x200, 0x300, 0x400}), 0, 0);
    EXPECT_EQ(b, 4u);
    EXPECT_EQ(trie.node(b)->depth, trie.node(a)->depth + 1);
    StackId c = trie.insert(frames({0x100, 0x250}), 0, 0);  // shares 0x100 only
    EXPECT_EQ(trie.nodeCount(), 5u);
    EXPECT_EQ(trie.node(c)->parent, trie.node(1));
    // The first stack is never confused with the root or the empty stack.
    StackId one = trie.insert(frames({0x100}), 0, 0);
    EXPECT_EQ(one, 1u);
    EXPECT_EQ(trie.insert(CTWKShadowStack(), 0, 0), 0u);
    CTWKShadowStack out;
    ASSERT_TRUE(trie.getStack(one, out, 0));
    EXPECT_EQ(addresses(out), std::vector<uint64_t>({0x100}));
}

TEST_F(TrieTest, ReadBackCutToADepth) {
    StackId id = trie.insert(frames({1, 2, 3, 4, 5}), 0, 0);
    CTWKShadowStack out;
    ASSERT_TRUE(trie.getStack(id, out, 0));
    EXPECT_EQ(addresses(out), std::vector<uint64_t>({1, 2, 3, 4, 5}));
    ASSERT_TRUE(trie.getStack(id, out, 3));
    EXPECT_EQ(addresses(out), std::vector<uint64_t>({3, 4, 5}));
    ASSERT_TRUE(trie.getStack(id, out, 9));
    EXPECT_EQ(out.size(), 5u);
    EXPECT_FALSE(trie.getStack(trie.nextId(), out, 0));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(trie.getStack(0, out, 0));
    EXPECT_FALSE(trie.getStack(0xFFFFFFFFu, out, 0));
}

TEST_F(TrieTest, BaseAndClimb) {
    StackId base = trie.insert(frames({1, 2, 3}), 0, 0);
    // Climb one level from {1,2,3} and add 9: {1,2,9}.
    StackId s = trie.insert(frames({9}), base, 1);
    CTWKShadowStack out;
    trie.getStack(s, out, 0);
    EXPECT_EQ(addresses(out), std::vector<uint64_t>({1, 2, 9}));
    // A climb past the root starts at the root.
    s = trie.insert(frames({7}), base, 10);
    trie.getStack(s, out, 0);
    EXPECT_EQ(addresses(out), std::vector<uint64_t>({7}));
    // An unknown base starts at the root and ignores the climb.
    s = trie.insert(frames({1, 2}), 999, 1);
    EXPECT_EQ(s, 2u);
    // Nothing new below a base returns the climbed node.
    EXPECT_EQ(trie.insert(CTWKShadowStack(), base, 1), 2u);
}

bool inModule(uint64_t address, uint32_t& offset, uint32_t& module) {
    if (address < 0x1000 || address >= 0x2000) return false;
    offset = uint32_t(address - 0x1000);
    module = 3;
    return true;
}
std::vector<uint64_t> g_resolved;
void resolve(uint64_t address, uint32_t, uint32_t) { g_resolved.push_back(address); }

TEST_F(TrieTest, ResolveNewStacksOnlyOnceAndOnlyInsideModules) {
    g_trieHooks.getModuleOffset = inModule;
    g_trieHooks.resolveSymbol = resolve;
    g_resolved.clear();
    StackId id = trie.insert(frames({0x1010, 0x5000, 0x1020}), 0, 0);
    trie.resolveNewStacks();
    EXPECT_EQ(g_resolved, std::vector<uint64_t>({0x1010, 0x1020}));
    CTWKShadowStack out;
    trie.getStack(id, out, 0);
    EXPECT_EQ(out[0].offset, 0x10u);
    EXPECT_EQ(out[0].moduleId, 3u);
    EXPECT_EQ(out[1].offset, 0u);  // outside every module
    EXPECT_EQ(out[1].moduleId, 0u);
    trie.resolveNewStacks();
    EXPECT_EQ(g_resolved.size(), 2u);
    trie.insert(frames({0x1010, 0x1030}), 0, 0);
    trie.resolveNewStacks();
    EXPECT_EQ(g_resolved.back(), 0x1030u);
    EXPECT_EQ(g_resolved.size(), 3u);
}

TEST_F(TrieTest, CompactionKeepsLiveStacksAndDropsTheRest) {
    std::map<StackId, std::vector<uint64_t>> live;
    std::vector<StackId> dead;
    for (uint64_t i = 0; i < 50; ++i) {
        StackId id = trie.insert(frames({1, 2, 100 + i, 1000 + i}), 0, 0);
        if (i % 5 == 0)
            live[id] = {1, 2, 100 + i, 1000 + i};
        else
            dead.push_back(id);
    }
    uint32_t before = trie.nodeCount();
    std::map<StackId, StackId> remap;
    for (const auto& kv : live) remap[kv.first] = 0;
    remap[0xFFFFFF00u] = 0;  // an id naming no stack keeps its value
    trie.compact(remap, false);
    EXPECT_EQ(remap[0xFFFFFF00u], 0u);
    EXPECT_EQ(trie.nodeCount(), 2u + 2u * live.size());
    EXPECT_LT(trie.nodeCount(), before);
    // New ids are dense from 1, in ascending order of the old ids.
    StackId previous = 0;
    for (const auto& kv : live) {
        StackId now = remap[kv.first];
        EXPECT_GT(now, previous);
        EXPECT_LT(now, trie.nextId());
        previous = now;
        CTWKShadowStack out;
        ASSERT_TRUE(trie.getStack(now, out, 0));
        EXPECT_EQ(addresses(out), kv.second);
    }
    // Interning a kept stack again finds it; a dropped one is new.
    EXPECT_EQ(trie.insert(frames({1, 2, 100, 1000}), 0, 0), remap[live.begin()->first]);
    uint32_t count = trie.nodeCount();
    trie.insert(frames({1, 2, 101, 1001}), 0, 0);
    EXPECT_EQ(trie.nodeCount(), count + 2);
    EXPECT_EQ(g_depth, 7);  // not deep: depth unchanged
}

TEST_F(TrieTest, CompactionCutsToTheCurrentDepth) {
    g_depth = 3;
    StackId id = trie.insert(frames({1, 2, 3, 4, 5}), 0, 0);
    std::map<StackId, StackId> remap{{id, 0}};
    trie.compact(remap, false);
    CTWKShadowStack out;
    ASSERT_TRUE(trie.getStack(remap[id], out, 0));
    EXPECT_EQ(addresses(out), std::vector<uint64_t>({3, 4, 5}));
    EXPECT_EQ(trie.nodeCount(), 3u);
}

TEST_F(TrieTest, DeepCompactionHalvesTheDepth) {
    g_depth = 8;
    std::map<StackId, StackId> remap;
    // Stacks of 8 frames sharing nothing: the first pass at depth 8 keeps
    // all live nodes, which is below half of the trie when most are dead.
    for (uint64_t i = 0; i < 40; ++i) {
        CTWKShadowStack s;
        for (uint64_t k = 0; k < 8; ++k) s.push(i * 100 + k + 1);
        StackId id = trie.insert(s, 0, 0);
        if (i < 10) remap[id] = 0;
    }
    trie.compact(remap, true);
    EXPECT_EQ(g_depth, 4);
    EXPECT_EQ(trie.nodeCount(), 80u);

    // When the first pass does not shrink the trie to half, further passes
    // cut deeper: all 10 stacks live, depth 8 -> 4 -> 2 -> 1.
    std::map<StackId, StackId> all;
    for (auto& kv : remap) all[kv.second] = 0;
    g_depth = 8;
    trie.compact(all, true);
    EXPECT_LE(trie.nodeCount() * 2, 80u);
    for (auto& kv : all) {
        CTWKShadowStack out;
        ASSERT_TRUE(trie.getStack(kv.second, out, 0));
        EXPECT_GE(out.size(), 1u);
    }
    EXPECT_GE(g_depth, 1);
    EXPECT_LT(g_depth, 4);
}

// Nodes from a storage of the caller's, given back on clear.
int g_allocated = 0;
void* countingAllocate(uint64_t size) {
    ++g_allocated;
    return ::operator new(size);
}
bool countingRelease(void* p) {
    --g_allocated;
    ::operator delete(p);
    return true;
}

TEST_F(TrieTest, NodesComeFromTheHookAndAllGoBack) {
    g_trieHooks.allocate = countingAllocate;
    g_trieHooks.release = countingRelease;
    {
        CTWKShadowStackMap t;
        t.insert(frames({1, 2, 3}), 0, 0);
        std::map<StackId, StackId> remap{{3, 0}};
        t.compact(remap, false);
        EXPECT_EQ(g_allocated, 3);
    }
    EXPECT_EQ(g_allocated, 0);
}

}  // namespace
