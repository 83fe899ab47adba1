// Cost of a probed replacement: a loop of malloc/free pairs through the C
// runtime as it is, and with both routines replaced by pass-through
// replacements that see the original, the call's argument and its return
// address (the form the checker uses), round by round in one run. Prints
// the ratio of the best rounds.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "zovvm/engine.h"

namespace {

typedef void* (*MallocFn)(size_t);
typedef void (*FreeFn)(void*);

void* PassMalloc(MallocFn original, size_t size, void* returnAddress) {
  (void)returnAddress;
  return original(size);
}
void PassFree(FreeFn original, void* p, void* returnAddress) {
  (void)returnAddress;
  original(p);
}

double NsPerPair(MallocFn m, FreeFn f, int pairs) {
  LARGE_INTEGER t0, t1, freq;
  QueryPerformanceFrequency(&freq);
  QueryPerformanceCounter(&t0);
  for (int i = 0; i < pairs; ++i) {
    void* volatile p = m(16 + (i & 63));
    f(p);
  }
  QueryPerformanceCounter(&t1);
  return (t1.QuadPart - t0.QuadPart) * 1e9 / freq.QuadPart / pairs;
}

// Builds the replacement of `routine` and returns the bridge to plant.
void* Bridge(void* routine, void* replacement) {
  std::string why;
  void* original = zovvm::BuildTrampoline(static_cast<uint8_t*>(routine), &why);
  void* bridge = original == nullptr
                     ? nullptr
                     : zovvm::BuildBridge(routine, replacement, original,
                                          {{zovvm::BridgeArg::kOriginal, 0},
                                           {zovvm::BridgeArg::kRoutineArg, 0},
                                           {zovvm::BridgeArg::kReturnAddress, 0}},
                                          false, &why);
  if (bridge == nullptr) fprintf(stderr, "zov_bench: cannot replace: %s\n", why.c_str());
  return bridge;
}

bool Plant(void* routine, void* bridge) {
  std::string why;
  if (zovvm::PlantProbe(static_cast<uint8_t*>(routine), bridge, &why)) return true;
  fprintf(stderr, "zov_bench: cannot plant: %s\n", why.c_str());
  return false;
}

}  // namespace

int main() {
  HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  volatile MallocFn m = reinterpret_cast<MallocFn>(GetProcAddress(crt, "malloc"));
  volatile FreeFn f = reinterpret_cast<FreeFn>(GetProcAddress(crt, "free"));
  void* mr = reinterpret_cast<void*>(m);
  void* fr = reinterpret_cast<void*>(f);
  void* mb = Bridge(mr, reinterpret_cast<void*>(&PassMalloc));
  void* fb = Bridge(fr, reinterpret_cast<void*>(&PassFree));
  if (mb == nullptr || fb == nullptr) return 1;
  const int pairs = 1000000;
  NsPerPair(m, f, pairs);  // warm the heap
  // Rounds alternate between the two, and each keeps its best.
  double native = 1e30, replaced = 1e30;
  for (int round = 0; round < 5; ++round) {
    native = std::min(native, NsPerPair(m, f, pairs));
    if (!Plant(mr, mb) || !Plant(fr, fb)) return 1;
    replaced = std::min(replaced, NsPerPair(m, f, pairs));
    zovvm::RemoveProbe(static_cast<uint8_t*>(mr));
    zovvm::RemoveProbe(static_cast<uint8_t*>(fr));
  }
  printf("malloc/free pairs: native %.1f ns, replaced %.1f ns, ratio %.2f (aim: at most 1.5)\n",
         native, replaced, replaced / native);
  return 0;
}
