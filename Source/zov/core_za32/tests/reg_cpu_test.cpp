// Register numbering, register maps and processor information.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core.h"
#include "cpu_info_za32.h"
#include "ins_vuq_za32.h"
#include "message.h"
#include "reg_za32.h"
#include "stat.h"

namespace LEVEL_CORE {

// Pins names to raw register numbers, so any renumbering fails here. A number past the table (356)
// gives a text that carries the number itself.
TEST(RegNames, ShortNamesByNumber) {
    const struct {
        uint32_t reg;
        const char* name;
    } cases[] = {
        {0, "*invalid*"}, {1, "*none*"}, {6, "*mem*"}, {10, "*off*"}, {19, "rax"}, {34, "rflags"},
        {52, "flags"}, {66, "eflags"}, {89, "r15b"}, {111, "xmm2"}, {141, "mxcsr"}, {154, "cr4"},
        {162, "tr5"}, {178, "st7"}, {209, "zov_stack_ptr"}, {251, "GS emulated value"},
        {283, "inst_g9"}, {300, "buf_end6"}, {355, "zov_ymm15"}, {356, "*UNKNOWN REG 356*"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(REG_StringShort(static_cast<REG>(c.reg)), c.name) << c.reg;
    }
}

// The object model's text for an indirect-register target includes the register's short name.
TEST(RegNames, TheObjectModelPrintsRegistersByName) {
    SACT sact = {SACT_TARGET_INDIRECT_REG, 0, REG_R10};
    EXPECT_NE(SACT_StringShort(sact).find("r10"), std::string::npos) << SACT_StringShort(sact);
}

// 32-bit and 16-bit views are partial and 64-bit registers are not. An out-of-range number (400)
// is not partial, and xmm registers count as partial only when AVX is in use.
TEST(RegNames, PartialRegisters) {
    EXPECT_FALSE(REG_IsPartialReg(REG_RAX));
    EXPECT_TRUE(REG_IsPartialReg(REG_EAX));
    EXPECT_FALSE(REG_IsPartialReg(REG_RFLAGS));
    EXPECT_TRUE(REG_IsPartialReg(REG_FLAGS));
    EXPECT_TRUE(REG_IsPartialReg(REG_ZOV_EDI));
    EXPECT_TRUE(REG_IsPartialReg(REG_ZOV_R15D));
    EXPECT_FALSE(REG_IsPartialReg(REG_ZOV_RAX));
    EXPECT_TRUE(REG_IsPartialReg(REG_INST_T0D));
    EXPECT_FALSE(REG_IsPartialReg(REG_YMM0));
    EXPECT_FALSE(REG_IsPartialReg(static_cast<REG>(400)));
    EXPECT_EQ(REG_IsPartialReg(REG_XMM0), LEVEL_BASE::CPU_AvxInUse());
    EXPECT_EQ(REG_IsPartialReg(REG_ZOV_XMM15), LEVEL_BASE::CPU_AvxInUse());
}

// ---------------------------------------------------------------------------
// Processor information through a played processor.

namespace {

// Canned answers for leaf 1 and leaf 0x80000001 (eax, ebx, ecx, edx order) and for XCR0, with call
// counts so tests can check which probes ran.
struct FAKE_CPU {
    uint32_t leaf1[4];
    uint32_t ext1[4];
    uint64_t xcr0;
    int cpuid_calls;
    int xgetbv_calls;
};
FAKE_CPU fake;

// Any other leaf answers all zeros.
void FakeCpuid(uint32_t leaf, uint32_t out[4]) {
    fake.cpuid_calls++;
    const uint32_t* src = leaf == 1 ? fake.leaf1 : leaf == 0x80000001u ? fake.ext1 : nullptr;
    for (int i = 0; i < 4; i++) out[i] = src ? src[i] : 0;
}

// Only XCR0 has a value; any other register reads 0.
uint64_t FakeXgetbv(uint32_t xcr) {
    fake.xgetbv_calls++;
    return xcr == 0 ? fake.xcr0 : 0;
}

// CPU_INFO takes this probe in place of the native instructions.
const LEVEL_BASE::CPU_PROBE kFakeProbe = {FakeCpuid, FakeXgetbv};
// Bits 27 and 28 of the leaf-1 ecx word.
const uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28;

}  // namespace

TEST(CpuInfo, FeaturesComeFromTheirWords) {
    // Reset so the call counts start at 0.
    fake = FAKE_CPU();
    fake.leaf1[3] = (1u << 25) | (1u << 15);  // edx: sse, cmov
    fake.leaf1[2] = 1u << 7;                   // ecx: est
    fake.ext1[2] = 1;                          // lahf/sahf
    LEVEL_BASE::CPU_INFO info(kFakeProbe);
    EXPECT_TRUE(info.Supports(LEVEL_BASE::CPU_FEATURE_SSE));
    EXPECT_FALSE(info.Supports(LEVEL_BASE::CPU_FEATURE_SSE2));
    EXPECT_TRUE(info.Supports(LEVEL_BASE::CPU_FEATURE_EST));
    EXPECT_TRUE(info.Supports(LEVEL_BASE::CPU_FEATURE_CMOV));
    EXPECT_TRUE(info.Supports(LEVEL_BASE::CPU_FEATURE_LAHF_SAHF));
    EXPECT_FALSE(info.Supports(LEVEL_BASE::CPU_FEATURE_AVX));
    // Feature number 10 is not supported by this played processor.
    EXPECT_FALSE(info.Supports(10));
    EXPECT_STREQ(LEVEL_BASE::CPU_FeatureName(8), "lahf/sahf");
    // leaf 1 for the first rows, 0x80000001 for lahf/sahf, leaf 1 again for
    // the AVX test; xgetbv is never run without OSXSAVE.
    EXPECT_EQ(fake.cpuid_calls, 3);
    EXPECT_EQ(fake.xgetbv_calls, 0);
}

// AVX is reported only with both ecx bits set and XCR0 holding both the 0x2 and 0x4 bits: 0x7
// passes, 0x3 and 0x5 each miss one.
TEST(CpuInfo, AvxNeedsTheOperatingSystemToEnableItsState) {
    const struct {
        uint32_t ecx;
        uint64_t xcr0;
        bool avx;
    } cases[] = {
        {kOsxsave | kAvx, 0x7, true},
        {kOsxsave | kAvx, 0x3, false},  // processor has AVX, XCR0 lacks the AVX state
        {kOsxsave | kAvx, 0x5, false},  // no SSE state
        {kAvx, 0x7, false},             // OS has not enabled XSAVE
        {kOsxsave, 0x7, false},         // no AVX on the processor
    };
    for (const auto& c : cases) {
        fake = FAKE_CPU();
        fake.leaf1[2] = c.ecx;
        fake.xcr0 = c.xcr0;
        EXPECT_EQ(LEVEL_BASE::CPU_INFO(kFakeProbe).Supports(LEVEL_BASE::CPU_FEATURE_AVX), c.avx)
            << std::hex << c.ecx << " " << c.xcr0;
        // Without OSXSAVE, XCR0 must not be read at all.
        if (!(c.ecx & kOsxsave)) EXPECT_EQ(fake.xgetbv_calls, 0);
    }
}

// CPU_AvxInUse returns the copy taken at load time, which matches a fresh check through the native
// probe. Instance returns the same object on every call.
TEST(CpuInfo, AvxInUseFollowsTheLoadTimeCopy) {
    EXPECT_EQ(LEVEL_BASE::CPU_AvxInUse(), LEVEL_BASE::CpuAvxUsable);
    EXPECT_EQ(LEVEL_BASE::CpuAvxUsable, LEVEL_BASE::CPU_IsAvxUsable(LEVEL_BASE::CPU_NativeProbe()));
    EXPECT_EQ(&LEVEL_BASE::CPU_INFO::Instance(), &LEVEL_BASE::CPU_INFO::Instance());
}

// ---------------------------------------------------------------------------
// Register maps.

class RegMaps : public ::testing::Test {
  protected:
    // Builds the map arrays before every test, since the maps read them.
    void SetUp() override { init_vuq_zov_reg_arrays(); }
};

TEST_F(RegMaps, DecoderToFramework) {
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_RAX), REG_RAX);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_R15B), 89u);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_R9W), REG_R9W);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_R12D), REG_R12D);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_ESP), REG_ESP);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_SIL), REG_SIL);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_BH), REG_BH);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_CR8), REG_INVALID);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_ERROR), REG_INVALID);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_MXCSR), REG_INVALID);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_STACKPUSH), REG_INVALID);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_YMM15), 140u);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_RFLAGS), REG_RFLAGS);
    EXPECT_EQ(vuq_map_to_zov_reg(VUQ_REG_GS), REG_GS);
}

// Every decoder register that maps to a framework register must map back to the same number, and
// there are exactly 141 of them.
TEST_F(RegMaps, FrameworkToDecoderIsTheInverse) {
    EXPECT_EQ(vuq_exact_map_from_zov_reg(REG_RDI), VUQ_REG_RDI);
    EXPECT_EQ(vuq_exact_map_from_zov_reg(REG_ST7), VUQ_REG_ST7);
    EXPECT_EQ(vuq_exact_map_from_zov_reg(REG_INVALID), VUQ_REG_INVALID);
    int mapped = 0;
    for (uint32_t d = 0; d < MAX_VUQ_REG_TO_ZOV_REG; d++) {
        const REG z = vuq_map_to_zov_reg(static_cast<VUQ_REG_ENUM_T>(d));
        if (z == REG_INVALID) continue;
        mapped++;
        EXPECT_EQ(static_cast<uint32_t>(vuq_exact_map_from_zov_reg(z)), d) << REG_StringShort(z);
    }
    EXPECT_EQ(mapped, 141);
}

// With assertions off, unmapped registers and numbers past the table give VUQ_REG_INVALID instead
// of indexing beyond it.
TEST_F(RegMaps, UnmappedRegistersGiveInvalidWithChecksOff) {
    LEVEL_BASE::MessageTypeAssert.disable();
    EXPECT_EQ(vuq_exact_map_from_zov_reg(REG_MXCSR), VUQ_REG_INVALID);
    EXPECT_EQ(vuq_exact_map_from_zov_reg(REG_EMM3), VUQ_REG_INVALID);
    // Registers beyond the table are refused, not read past its end.
    EXPECT_EQ(vuq_exact_map_from_zov_reg(REG_STATUS_FLAGS), VUQ_REG_INVALID);
    EXPECT_EQ(vuq_exact_map_from_zov_reg(REG_ZOV_YMM15), VUQ_REG_INVALID);
    EXPECT_EQ(vuq_exact_map_from_zov_reg(static_cast<REG>(0x7fffffff)), VUQ_REG_INVALID);
    LEVEL_BASE::MessageTypeAssert.enable();
}

// ---------------------------------------------------------------------------
// Statistics of the decoder binding.

TEST(DecoderStatistics, AllAppearInTheTable) {
    // Every decoder statistic must be registered under the zov::vuq:: prefix, and both timers
    // under zov::time::.
    const std::string table = LEVEL_BASE::STAT::StringLongAll();
    for (const char* name : {"decoded_insts_by_vuq", "decoded_insts_for_DecodeIns", "decoded_insts_for_Validation",
                             "decoded_insts_for_update_stripe", "encoded_insts_by_vuq",
                             "encoded_insts_and_decode_reencode", "encoded_insts_and_decode",
                             "encode_INS_Encode_total", "encode_INS_Encode_used_cached", "cached_reencoded_insts"}) {
        EXPECT_NE(table.find(std::string("zov::vuq::") + name), std::string::npos) << name;
    }
    EXPECT_NE(table.find("zov::time::vm/decode_(overlaps)"), std::string::npos) << table;
    EXPECT_NE(table.find("zov::time::vm/encode_(overlaps)"), std::string::npos) << table;
}

}  // namespace LEVEL_CORE
