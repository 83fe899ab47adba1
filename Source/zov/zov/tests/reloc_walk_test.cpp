// The relocation walk of the probe check on directories of our own making,
// laid out so that the last readable byte of the mapping is followed by an
// unreadable page: the walk reads nothing past the mapping.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "image_relocs.h"

using LEVEL_ZOVCLIENT::RelocationsTouch;

namespace {

struct Mapping {
    uint8_t *base = nullptr;
    size_t size = 0;
    Mapping() {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        size = si.dwPageSize;
        base = static_cast<uint8_t *>(VirtualAlloc(nullptr, 2 * size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        if (base != nullptr) VirtualProtect(base + size, size, PAGE_NOACCESS, &old);
    }
    ~Mapping() {
        if (base != nullptr) VirtualFree(base, 0, MEM_RELEASE);
    }
    uint64_t low() const { return reinterpret_cast<uint64_t>(base); }
    // A block of relocations at rva: header, then the entries.
    void Block(uint32_t rva, uint32_t page, uint32_t sizeOfBlock, std::initializer_list<uint16_t> entries) {
        memcpy(base + rva, &page, 4);
        memcpy(base + rva + 4, &sizeOfBlock, 4);
        uint32_t at = rva + 8;
        for (uint16_t e : entries) {
            memcpy(base + at, &e, 2);
            at += 2;
        }
    }
};

const uint16_t kDir64 = IMAGE_REL_BASED_DIR64 << 12;

TEST(RelocationWalk, FindsRelocationsOnTheRoutine) {
    Mapping m;
    ASSERT_NE(m.base, nullptr);
    m.Block(0x100, 0x5000, 12, {static_cast<uint16_t>(kDir64 | 0x012), 0});
    EXPECT_TRUE(RelocationsTouch(m.low(), m.size, 0x100, 12, 0x5010, 7));   // on the routine's bytes
    EXPECT_FALSE(RelocationsTouch(m.low(), m.size, 0x100, 12, 0x5020, 7));  // after them
}

TEST(RelocationWalk, StaysInsideTheMapping) {
    Mapping m;
    ASSERT_NE(m.base, nullptr);
    const uint32_t end = static_cast<uint32_t>(m.size);
    // The directory claims more than the mapping holds; its last block ends
    // at the mapping's end.
    m.Block(end - 16, 0x1000, 16, {0, 0, 0, 0});
    EXPECT_FALSE(RelocationsTouch(m.low(), m.size, end - 16, 64, 0x9000, 7));
    // A block whose size passes the end of the directory and the mapping.
    m.Block(end - 16, 0x9000, 0x1000, {0, 0, 0, 0});
    EXPECT_TRUE(RelocationsTouch(m.low(), m.size, end - 16, 16, 0x9000, 7));
    // Only part of a block header left before the end.
    m.Block(end - 20, 0x1000, 16, {0, 0, 0, 0});
    EXPECT_TRUE(RelocationsTouch(m.low(), m.size, end - 20, 20, 0x9000, 7));
    // A directory that starts outside the mapping is not read at all.
    EXPECT_TRUE(RelocationsTouch(m.low(), m.size, end, 16, 0x9000, 7));
}

}  // namespace
