// Loads a DLL built with the project's settings through the Windows loader
// and checks its custom section and its ordinal exports.
#include <windows.h>
#include <gtest/gtest.h>
#include <cstring>
#include <cstdint>

namespace {

// Same layout as the record the probe DLL places in its own section, so the test can read it
// straight from the mapped image and compare fields.
struct ProbeRecord {
    uint32_t magic;
    uint32_t size;
    char text[24];
};

// Walks the loaded module's DOS header to its 64-bit NT headers and section table, and returns the
// header whose 8-byte name matches or null when none does; the compare stops at 8 bytes because a
// section name of full length has no terminating zero.
const IMAGE_SECTION_HEADER *FindSection(HMODULE mod, const char *name) {
    auto base = reinterpret_cast<const uint8_t *>(mod);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
    auto sec = IMAGE_FIRST_SECTION(nt);
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        if (std::strncmp(reinterpret_cast<const char *>(sec[i].Name), name, IMAGE_SIZEOF_SHORT_NAME) == 0)
            return &sec[i];
    }
    return nullptr;
}

class LoaderTest : public ::testing::Test {
  protected:
    // Each test loads the probe DLL afresh; a failed load ends the test here, and TearDown frees
    // only a module that was loaded.
    void SetUp() override {
        mod_ = LoadLibraryA("foundation_probe.dll");
        ASSERT_NE(mod_, nullptr) << "LoadLibrary failed: " << GetLastError();
    }
    void TearDown() override {
        if (mod_) FreeLibrary(mod_);
    }
    HMODULE mod_ = nullptr;
};

TEST_F(LoaderTest, CustomSectionHoldsTheRecordAlone) {
    const IMAGE_SECTION_HEADER *sec = FindSection(mod_, ".zovtst");
    ASSERT_NE(sec, nullptr);
    // The section must be large enough for the record and writable, and it must start with the
    // record itself: the address the DLL hands out for its record equals the section's start.
    EXPECT_GE(sec->Misc.VirtualSize, sizeof(ProbeRecord));
    EXPECT_TRUE(sec->Characteristics & IMAGE_SCN_MEM_WRITE);
    auto rec = reinterpret_cast<const ProbeRecord *>(reinterpret_cast<const uint8_t *>(mod_) + sec->VirtualAddress);
    EXPECT_EQ(rec->magic, 0xC0FFEE01u);
    EXPECT_STREQ(rec->text, "foundation probe");

    auto addr = reinterpret_cast<ProbeRecord *(*)()>(GetProcAddress(mod_, "ProbeRecordAddress"));
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(addr(), rec);
}

TEST_F(LoaderTest, OrdinalExports) {
    // Ordinal 2 must reach the very routine the name ProbeVersion reaches.
    auto ver = reinterpret_cast<const char *(*)()>(GetProcAddress(mod_, MAKEINTRESOURCEA(2)));
    ASSERT_NE(ver, nullptr);
    EXPECT_STREQ(ver(), "foundation probe");
    EXPECT_EQ(ver, reinterpret_cast<const char *(*)()>(GetProcAddress(mod_, "ProbeVersion")));

    // Exported by ordinal only: reachable by number, not by name.
    auto add = reinterpret_cast<int (*)(int, int)>(GetProcAddress(mod_, MAKEINTRESOURCEA(4)));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(40, 2), 42);
    // Asking by name must fail, since ProbeAdd is reachable by ordinal 4 only.
    EXPECT_EQ(GetProcAddress(mod_, "ProbeAdd"), nullptr);

    // No export may answer to ordinal 3.
    EXPECT_EQ(GetProcAddress(mod_, MAKEINTRESOURCEA(3)), nullptr);
}

}  // namespace
