// The client's own probes of ntdll: seven around the creation of processes
// and threads, the resumption of threads and the end of processes, reported
// to the VM; two around the mapping and unmapping of image sections, which
// feed the image tracker.
#ifndef ZOV_W_NTDLL_PROBES_H
#define ZOV_W_NTDLL_PROBES_H

#include <cstdint>
#include <string>

#include "zov_client.h"

namespace LEVEL_ZOVCLIENT {

struct NTDLL_PROBE {
    void *original;  // calls the system routine; null until planted
    IADDR address;   // where the probe was planted
    void *replacement;
    const char *name;
};

const int FOLLOW_CHILD_PROBES = 7;
const int DLL_LOAD_PROBES = 2;
NTDLL_PROBE *FollowChildProbeTable();  // 7 entries
NTDLL_PROBE *DllLoadProbeTable();      // 2 entries

void InstallNtdllProbes(IMG img);
BOOL InstallNtdllProbe(NTDLL_PROBE *table, IMG img, const char *name, int index);

typedef int32_t NTSTATUS_T;
NTSTATUS_T NtCreateProcessProbe(void *a1, void *a2, void *a3, void *a4, void *a5, void *a6, void *a7, void *a8);
NTSTATUS_T NtCreateProcessExProbe(void *a1, void *a2, void *a3, void *a4, void *a5, void *a6, void *a7, void *a8,
                                  void *a9);
NTSTATUS_T NtCreateUserProcessProbe(void *a1, void *a2, void *a3, void *a4, void *a5, void *a6, uint32_t a7,
                                    uint32_t a8, void *a9, void *a10, void *a11);
NTSTATUS_T NtCreateThreadProbe(void *a1, void *a2, void *a3, void *process, void *a5, void *a6, void *a7,
                               uint8_t suspended);
NTSTATUS_T NtCreateThreadExProbe(void *a1, void *a2, void *a3, void *process, void *a5, void *a6, uint32_t flags,
                                 uintptr_t a8, uintptr_t a9, uintptr_t a10, void *a11);
NTSTATUS_T NtResumeThreadProbe(void *thread, void *previousCount);
NTSTATUS_T NtTerminateProcessProbe(void *process, int32_t status);
NTSTATUS_T NtMapViewOfSectionProbe(void *section, void *process, void **base, uintptr_t zeroBits,
                                   uintptr_t commitSize, void *offset, uintptr_t *viewSize, uint32_t inherit,
                                   uint32_t allocationType, uint32_t protection);
NTSTATUS_T NtUnmapViewOfSectionProbe(void *process, void *base);

}  // namespace LEVEL_ZOVCLIENT

#endif
