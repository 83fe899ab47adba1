/*
 * Reads the processor's instruction-set features into a flag array, one flag per CPU_FEATURE, and
 * keeps one process-wide copy. Fill walks the feature table in order and asks the CPU_PROBE for
 * each row's word and bit. It reuses the last cpuid result while consecutive rows share a leaf.
 * The AVX flag is computed apart by CPU_IsAvxUsable, which also consults xgetbv. Tests pass their
 * own probe to the CPU_INFO constructor. At load, three global copies of flags are taken from
 * Instance. CPU_AvxInUse combines the AVX copy with a knob.
 */
#include "cpu_info_za32.h"

#include "knob.h"
#include "message.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace LEVEL_BASE {

namespace {

// Words of the cpuid result, named by the framework's register numbers.
enum : uint32_t { kRegNone = 0, kRegEbx = 62, kRegEdx = 63, kRegEcx = 64, kRegEax = 65 };

// One table row: which cpuid leaf, which result word (one of the kReg numbers) and which bit hold
// the feature. kRegNone marks a row that Fill computes another way.
struct FEATURE_ROW {
    uint32_t feature;
    uint32_t leaf;
    uint32_t reg;
    uint32_t bit;
    const char* name;
};

// Row i must describe feature i, which Fill asserts. Fill reissues cpuid only when a row's leaf
// differs from the previous row's. So rows 0 to 7 all use one leaf-1 call, and the lahf/sahf row
// triggers one more.
const FEATURE_ROW kFeatureTable[CPU_FEATURE_LAST] = {
    {CPU_FEATURE_SSE, 1, kRegEdx, 25, "sse"},
    {CPU_FEATURE_SSE2, 1, kRegEdx, 26, "sse2"},
    {CPU_FEATURE_SSE3, 1, kRegEcx, 0, "sse3"},
    {CPU_FEATURE_EST, 1, kRegEcx, 7, "est"},
    {CPU_FEATURE_PBE, 1, kRegEdx, 31, "pbe"},
    {CPU_FEATURE_FXSR, 1, kRegEdx, 24, "fxsr"},
    {CPU_FEATURE_CX8, 1, kRegEdx, 8, "cx8"},
    {CPU_FEATURE_CMOV, 1, kRegEdx, 15, "cmov"},
    {CPU_FEATURE_LAHF_SAHF, 0x80000001u, kRegEcx, 0, "lahf/sahf"},
    {CPU_FEATURE_AVX, 1, kRegNone, 0, "avx"},
};

uint32_t FeatureIndex(const FEATURE_ROW& row) { return row.feature; }

void NativeCpuid(uint32_t leaf, uint32_t out[4]) {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(leaf, a, b, c, d);
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
#else
    // On other architectures every word reads 0, so every table feature comes out false.
    out[0] = out[1] = out[2] = out[3] = 0;
#endif
}

uint64_t NativeXgetbv(uint32_t xcr) {
#if defined(__x86_64__) || defined(__i386__)
    uint32_t lo = 0, hi = 0;
    // The instruction is emitted as raw bytes. ecx selects the register, and the 64-bit result
    // comes back split, with the low half in eax and the high half in edx.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(xcr));
    return (static_cast<uint64_t>(hi) << 32) | lo;
#else
    (void)xcr;
    return 0;
#endif
}

const CPU_PROBE kNativeProbe = {NativeCpuid, NativeXgetbv};

}  // namespace

const CPU_PROBE& CPU_NativeProbe() { return kNativeProbe; }

const char* CPU_FeatureName(uint32_t feature) {
    return feature < CPU_FEATURE_LAST ? kFeatureTable[feature].name : nullptr;
}

bool CPU_IsAvxUsable(const CPU_PROBE& probe) {
    uint32_t regs[4];
    probe.cpuid(1, regs);
    const uint32_t osxsave = 1u << 27, avx = 1u << 28;
    // Both ecx bits must be set: bit 27 (OSXSAVE) and bit 28 (AVX). Having only one of them gives
    // false.
    if ((regs[2] & (osxsave | avx)) != (osxsave | avx)) {
        return false;  // xgetbv is undefined without OSXSAVE: do not run it
    }
    const uint64_t xcr0 = probe.xgetbv(0);
    // The mask covers XCR0 bits 1 and 2. For example, 0x7 passes, while 0x3 fails because bit 2 is
    // clear.
    return (xcr0 & 0x6) == 0x6;  // SSE state and AVX state both enabled
}

CPU_INFO::CPU_INFO() { Fill(kNativeProbe); }

CPU_INFO::CPU_INFO(const CPU_PROBE& probe) { Fill(probe); }

void CPU_INFO::Fill(const CPU_PROBE& probe) {
    uint32_t regs[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < CPU_FEATURE_LAST; i++) {
        const FEATURE_ROW& row = kFeatureTable[i];
        const FEATURE_ROW& feature = row;
        ASSERTX(FeatureIndex(feature) == i);
        if (row.feature == CPU_FEATURE_AVX) {
            _features[i] = CPU_IsAvxUsable(probe);
            continue;
        }
        // regs keeps its contents across iterations. A row on the same leaf as its predecessor
        // reads the previous cpuid result without asking again.
        if (i == 0 || row.leaf != kFeatureTable[i - 1].leaf) {
            probe.cpuid(row.leaf, regs);
        }
        uint32_t word;
        switch (row.reg) {
            case kRegEax: word = regs[0]; break;
            case kRegEbx: word = regs[1]; break;
            case kRegEcx: word = regs[2]; break;
            case kRegEdx: word = regs[3]; break;
            // kRegNone or any unknown number fails the assertion. With checks off, the row falls
            // back to the eax word.
            default:
                ASSERTX(FALSE);
                word = regs[0];
                break;
        }
        // Example: the cmov row takes edx bit 15, so an edx of 0x00008000 gives true.
        _features[i] = ((word >> row.bit) & 1u) != 0;
    }
}

const CPU_INFO& CPU_INFO::Instance() {
    // Built on first use, never destroyed (it may be asked during exit).
    static const CPU_INFO* const instance = new CPU_INFO();
    return *instance;
}

// Both knobs are write-once. AVX is allowed by default, and CMOV is not disabled by default.
KNOB<bool> KnobAllowAvxSupport(KNOB_MODE_WRITEONCE, "supported", "allow_AVX_support", "1", "allow AVX suport");
KNOB<bool> KnobNoCmov(KNOB_MODE_WRITEONCE, "supported", "nocmov", "0",
                      "disable the use of CMOV even on machines which support it");

// Copies of three flags, taken while the library loads (after the knobs
// above are registered). Only the avx copy is read, by CPU_AvxInUse.
bool CpuHasCmov = CPU_INFO::Instance().Supports(CPU_FEATURE_CMOV);
// These initialisers run during static initialisation and build Instance on the first of them. The
// copies never change afterwards.
bool CpuHasLahfSahf = CPU_INFO::Instance().Supports(CPU_FEATURE_LAHF_SAHF);
bool CpuAvxUsable = CPU_INFO::Instance().Supports(CPU_FEATURE_AVX);

// The knob is read on each call, while the processor flag is the one fixed at load.
bool CPU_AvxInUse() { return KnobAllowAvxSupport.Value() && CpuAvxUsable; }

}  // namespace LEVEL_BASE
