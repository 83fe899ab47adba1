// A small DLL that exercises what the tool DLL relies on from the toolchain:
// a named data section of its own and exports by ordinal.
#include <cstdint>

extern "C" {

struct ProbeRecord {
    uint32_t magic;
    uint32_t size;
    char text[24];
};

__attribute__((section(".zovtst"), aligned(8), used))
ProbeRecord g_probe_record = {0xC0FFEE01u, sizeof(ProbeRecord), "foundation probe"};

__declspec(dllexport) const char *ProbeVersion() { return g_probe_record.text; }
__declspec(dllexport) int ProbeAdd(int a, int b) { return a + b; }
__declspec(dllexport) ProbeRecord *ProbeRecordAddress() { return &g_probe_record; }
}
