// The bookkeeping's memory and compaction, side by side with a baseline:
//  - bytes per live block, 1,000,000 live blocks of 100 distinct stacks
//    recorded through the allocation handler, against an ordered map of the
//    same records, both measured from the private allocator's statistics
//    (aim: at most 64 bytes per block, stack included);
//  - one compaction of a trie of 1,000,000 nodes that keeps half of its
//    stacks, against interning the kept stacks into an empty trie.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <vector>

#include "allocation_handler.h"
#include "sc_allocator.h"
#include "ss_tree.h"

using LEVEL_BASE::SIZE_CLASS_ALLOCATOR;

// Every heap request of this program goes to the private allocator, as in
// the tool, so its statistics count the containers' bytes.
void* operator new(size_t n) {
    void* p = SIZE_CLASS_ALLOCATOR::Instance()->Allocate(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return SIZE_CLASS_ALLOCATOR::Instance()->Allocate(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
    if (p != nullptr) SIZE_CLASS_ALLOCATOR::Instance()->Free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

const uint64_t kBlocks = 1000000;
const uint64_t kStacks = 100;

uint64_t clientBytes() {
    SIZE_CLASS_ALLOCATOR::Instance()->UpdateMallocStatistics();
    return SIZE_CLASS_ALLOCATOR::Instance()->ClientBytes();
}

double seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

uint64_t blockAddress(uint64_t i) { return 0x10000000ull + i * 48; }

void memoryPerBlock() {
    // Ours: the handler's own path, one-frame stacks of 100 call sites.
    uint64_t before = clientBytes();
    createAllocationHandler("hnx_book_bench", false, true);
    CHNAllocationHandler* h = CHNAllocationHandler::instance();
    uint64_t afterCreate = clientBytes();
    for (uint64_t i = 0; i < kBlocks; ++i)
        h->addAllocation(1, uint32_t(16 + i % 64), blockAddress(i), 0x400000 + (i % kStacks) * 0x40, 1, nullptr);
    uint64_t ours = clientBytes() - afterCreate;
    if (h->liveBlockCount() != kBlocks || h->trie.nodeCount() != kStacks) {
        std::printf("ERROR: %zu blocks, %u stacks recorded\n", h->liveBlockCount(), h->trie.nodeCount());
        std::exit(1);
    }
    destroyAllocationHandler();
    (void)before;

    // Baseline: an ordered map of the same records and the same trie.
    uint64_t base0 = clientBytes();
    {
        std::map<uint64_t, AllocationRecord> map;
        CTWKShadowStackMap trie;
        for (uint64_t i = 0; i < kBlocks; ++i) {
            CTWKShadowStack one;
            one.push(0x400000 + (i % kStacks) * 0x40 - 5);
            StackId id = trie.insert(one, 0, 0);
            map[blockAddress(i)] = AllocationRecord{0x400000 + (i % kStacks) * 0x40, 16 + i % 64, id, 1, 0};
        }
        uint64_t theirs = clientBytes() - base0;
        double a = double(ours) / kBlocks, b = double(theirs) / kBlocks;
        std::printf("%-34s %12.1f %12.1f %7.2f%s\n", "bytes per live block (1M, 100 stacks)", a, b, a / b,
                    a > 64 ? "  ABOVE AIM (64)" : "");
    }
}

CTWKShadowStack stackOf(uint64_t i) {
    // 8 frames; stacks share their two outer frames in groups of 1000.
    CTWKShadowStack s;
    s.push(0x1000 + i / 1000);
    s.push(0x2000 + i / 100);
    for (uint64_t k = 0; k < 6; ++k) s.push(0x100000 + i * 8 + k);
    return s;
}

int32_t depth8() { return 8; }

void compaction() {
    g_trieHooks.getStackDepth = depth8;
    CTWKShadowStackMap trie;
    std::map<StackId, StackId> remap;
    uint64_t i = 0;
    while (trie.nodeCount() < 1000000) {
        StackId id = trie.insert(stackOf(i), 0, 0);
        if (i % 2 == 0) remap[id] = 0;
        ++i;
    }
    uint32_t nodes = trie.nodeCount();
    auto t0 = std::chrono::steady_clock::now();
    trie.compact(remap, false);
    double ours = seconds(t0);
    // Baseline: the least a rebuild does, interning the kept stacks afresh.
    CTWKShadowStackMap fresh;
    std::vector<CTWKShadowStack> kept;
    kept.reserve(remap.size());
    for (uint64_t k = 0; k < i; k += 2) kept.push_back(stackOf(k));
    t0 = std::chrono::steady_clock::now();
    for (const CTWKShadowStack& s : kept) fresh.insert(s, 0, 0);
    double theirs = seconds(t0);
    if (fresh.nodeCount() != trie.nodeCount()) {
        std::printf("ERROR: compaction left %u nodes, a rebuild has %u\n", trie.nodeCount(), fresh.nodeCount());
        std::exit(1);
    }
    char label[64];
    std::snprintf(label, sizeof label, "compaction of %u nodes (ms)", nodes);
    std::printf("%-34s %12.1f %12.1f %7.2f\n", label, ours * 1e3, theirs * 1e3, ours / theirs);
}

}  // namespace

int main() {
    SIZE_CLASS_ALLOCATOR::Instance();
    std::printf("%-34s %12s %12s %7s\n", "measure", "ours", "baseline", "ratio");
    memoryPerBlock();
    compaction();
    return 0;
}
