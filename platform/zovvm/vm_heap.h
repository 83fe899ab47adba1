// The VM libraries' private heap (vm_heap.cpp): every malloc, free and
// operator new of zovvm.dll and zovvm_core.dll lands here, never in the
// application's heap that the tool watches.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zovvm {

void* VmHeapAllocate(size_t n);
void VmHeapFree(void* p);
size_t VmHeapSize(void* p);
bool VmHeapOwns(const void* p);

struct VmHeapStats {
  uint64_t regionBytes;  // pages of the small-block regions
  uint64_t largeBytes;   // pages of blocks of their own
  uint64_t liveBlocks;
};
VmHeapStats VmHeapStatistics();

}  // namespace zovvm
