// Decoding the call instruction before a return address, over byte tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "shadow_stack_unwind.h"

namespace {

// Code bytes at [kBase, kBase + 64); the module covers [kBase, kEnd].
const uint64_t kBase = 0x401000;
const uint64_t kEnd = kBase + 0x1000;
uint8_t g_code[64];
bool g_unloaded = false;

bool isUnloaded(uint64_t a) { return g_unloaded || a < kBase || a > kEnd; }
bool readCode(uint64_t a, void* out, size_t n) {
    if (a < kBase || a + n > kBase + sizeof g_code) return false;
    std::memcpy(out, g_code + (a - kBase), n);
    return true;
}
const CallSiteEnv kEnv = {isUnloaded, readCode};

// The bytes end right before the return address kBase + 32.
uint64_t callSiteOf(std::vector<uint8_t> before) {
    std::memset(g_code, 0x90, sizeof g_code);  // nop
    std::memcpy(g_code + 32 - before.size(), before.data(), before.size());
    return getCallSite(kBase + 32, kEnv);
}

struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int back;  // r - call site
};

TEST(CallSite, InstructionForms) {
    const Case cases[] = {
        {"call rel32", {0xE8, 0x11, 0x22, 0x33, 0x44}, 5},
        {"call [rip+disp32]", {0xFF, 0x15, 0x11, 0x22, 0x33, 0x44}, 6},
        {"call rax", {0xFF, 0xD0}, 2},
        {"call [rax+8]", {0xFF, 0x50, 0x08}, 3},
        {"call [rsp+8]", {0xFF, 0x54, 0x24, 0x08}, 4},
        {"call [disp32] via SIB", {0xFF, 0x14, 0x25, 0x11, 0x22, 0x33, 0x44}, 7},
        {"call [rsp+disp32]", {0xFF, 0x94, 0x24, 0x11, 0x22, 0x33, 0x44}, 7},
        {"call [rax]", {0xFF, 0x10}, 2},
        {"call [rax+rcx]", {0xFF, 0x14, 0x08}, 3},
        {"call [rax+disp32]", {0xFF, 0x90, 0x11, 0x22, 0x33, 0x44}, 6},
        {"call far [rax]", {0xFF, 0x18}, 2},
        {"no call: default", {0x48, 0x89, 0xC1, 0x90, 0x90, 0x90, 0x90}, 5},
        // An E8 byte three before wins over a call five before.
        {"E8 at r-3 first", {0xE8, 0x00, 0xE8, 0x00, 0x00}, 3},
        // Reg field 4 (jmp) is not a call.
        {"jmp rax is not a call", {0xFF, 0xE0}, 5},
    };
    for (const Case& c : cases) EXPECT_EQ(callSiteOf(c.bytes), kBase + 32 - uint64_t(c.back)) << c.what;
}

TEST(CallSite, SmallAddressesUnloadedModulesAndUnreadableCode) {
    EXPECT_EQ(getCallSite(5, kEnv), 5u);
    EXPECT_EQ(getCallSite(0, kEnv), 0u);
    EXPECT_EQ(getCallSite(0x900000, kEnv), 0x900000u - 5);  // in no module: nothing is read
    g_unloaded = true;
    EXPECT_EQ(callSiteOf({0xFF, 0xD0}), kBase + 32 - 5);
    g_unloaded = false;
    // Inside the module but the read fails: the default, no fault.
    EXPECT_EQ(getCallSite(kBase + 0x800, kEnv), kBase + 0x800 - 5);
    // The start of the module: r - 7 lies before it.
    EXPECT_EQ(getCallSite(kBase + 3, kEnv), kBase + 3 - 5);
}

}  // namespace
