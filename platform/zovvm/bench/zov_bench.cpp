// Cost of a probed replacement: a loop of malloc/free pairs through the C
// runtime, first as it is, then with both routines replaced by pass-through
// replacements that see the original and the call's arguments (the form the
// checker uses), in one run. Prints the ratio.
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
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    QueryPerformanceCounter(&t0);
    for (int i = 0; i < pairs; ++i) {
      void* volatile p = m(16 + (i & 63));
      f(p);
    }
    QueryPerformanceCounter(&t1);
    best = std::min(best, (t1.QuadPart - t0.QuadPart) * 1e9 / freq.QuadPart / pairs);
  }
  return best;
}

bool Replace(void* routine, void* replacement) {
  std::string why;
  void* original = zovvm::BuildTrampoline(static_cast<uint8_t*>(routine), &why);
  void* bridge = original == nullptr
                     ? nullptr
                     : zovvm::BuildBridge(routine, replacement, original,
                                          {{zovvm::BridgeArg::kOriginal, 0},
                                           {zovvm::BridgeArg::kRoutineArg, 0},
                                           {zovvm::BridgeArg::kReturnAddress, 0}},
                                          false, &why);
  if (bridge == nullptr || !zovvm::PlantProbe(static_cast<uint8_t*>(routine), bridge, &why)) {
    fprintf(stderr, "zov_bench: cannot replace: %s\n", why.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  volatile MallocFn m = reinterpret_cast<MallocFn>(GetProcAddress(crt, "malloc"));
  volatile FreeFn f = reinterpret_cast<FreeFn>(GetProcAddress(crt, "free"));
  const int pairs = 2000000;
  NsPerPair(m, f, pairs / 10);  // warm the heap
  double native = NsPerPair(m, f, pairs);
  if (!Replace(reinterpret_cast<void*>(m), reinterpret_cast<void*>(&PassMalloc)) ||
      !Replace(reinterpret_cast<void*>(f), reinterpret_cast<void*>(&PassFree))) {
    return 1;
  }
  double replaced = NsPerPair(m, f, pairs);
  printf("malloc/free pairs: native %.1f ns, replaced %.1f ns, ratio %.2f (aim: at most 1.5)\n",
         native, replaced, replaced / native);
  return 0;
}
