// Processor information: which instruction-set features the processor has,
// asked once through cpuid (and xgetbv for the operating system's AVX state).
#ifndef ZOV_BASE_ZA32_CPU_INFO_ZA32_H
#define ZOV_BASE_ZA32_CPU_INFO_ZA32_H

#include <cstdint>

namespace LEVEL_BASE {

// The two processor instructions the information is read with. Tests put
// their own in place to play a processor or an operating system.
struct CPU_PROBE {
    // cpuid with leaf (no sub-leaf): out = {eax, ebx, ecx, edx}.
    void (*cpuid)(uint32_t leaf, uint32_t out[4]);
    // xgetbv of the extended control register xcr.
    uint64_t (*xgetbv)(uint32_t xcr);
};

// The real instructions.
const CPU_PROBE& CPU_NativeProbe();

enum CPU_FEATURE : uint32_t {
    CPU_FEATURE_SSE = 0,
    CPU_FEATURE_SSE2 = 1,
    CPU_FEATURE_SSE3 = 2,
    CPU_FEATURE_EST = 3,
    CPU_FEATURE_PBE = 4,
    CPU_FEATURE_FXSR = 5,
    CPU_FEATURE_CX8 = 6,
    CPU_FEATURE_CMOV = 7,
    CPU_FEATURE_LAHF_SAHF = 8,
    CPU_FEATURE_AVX = 9,
    CPU_FEATURE_LAST = 10,
};

// Name of a feature as the feature table has it ("sse", "lahf/sahf"), or
// null for a number outside the table.
const char* CPU_FeatureName(uint32_t feature);

// True when cpuid leaf 1 reports OSXSAVE and AVX and the operating system
// has enabled the SSE and AVX state in XCR0.
bool CPU_IsAvxUsable(const CPU_PROBE& probe);

class CPU_INFO {
  public:
    CPU_INFO();                                 // asks the processor
    explicit CPU_INFO(const CPU_PROBE& probe);  // asks the given probe

    // The flag of a feature; false for a number outside the table.
    bool Supports(uint32_t feature) const {
        return feature < CPU_FEATURE_LAST && _features[feature];
    }

    // The process's instance, built on first use and never destroyed.
    static const CPU_INFO& Instance();

  private:
    void Fill(const CPU_PROBE& probe);
    bool _features[CPU_FEATURE_LAST];
};

// The flags of cmov, lahf/sahf and avx, copied while the library loads.
extern bool CpuHasCmov;
extern bool CpuHasLahfSahf;
extern bool CpuAvxUsable;

// True when knob allow_AVX_support is set and the processor and the
// operating system let AVX be used (read once at load).
bool CPU_AvxInUse();

}  // namespace LEVEL_BASE

#endif
