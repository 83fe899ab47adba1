// A library whose initialisation (its static constructor, run by the system
// loader with its lock held) allocates through _aligned_malloc two calls deep
// and keeps the block: initAligned, initMiddle.
#include <malloc.h>

void* volatile g_initBlock;

__attribute__((noinline)) void* initAligned() { return _aligned_malloc(56, 64); }
__attribute__((noinline)) void* initMiddle() { return initAligned(); }

namespace {
struct AtLoad {
  AtLoad() { g_initBlock = initMiddle(); }
} g_atLoad;
}  // namespace

extern "C" __declspec(dllexport) void* alignedinit_block() { return g_initBlock; }
