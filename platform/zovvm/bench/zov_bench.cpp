// Cost of a probed replacement: a loop of malloc/free pairs through the C
// runtime as it is, and with both routines replaced by pass-through
// replacements, round by round in one run. Two forms of replacement are
// measured: one that sees the original, the call's argument and its return
// address, and the checker's form, which also asks for the register context
// of the call. Prints the ratio of the best rounds of each.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zovvm/engine.h"

namespace {

using zovvm::BridgeArg;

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

// The context is read the way a stack walker starts: its stack pointer.
volatile uint64_t g_sink;
void* ContextMalloc(MallocFn original, size_t size, zovvm::Context* ctxt, void* returnAddress) {
  (void)returnAddress;
  g_sink = zovvm::ContextRead(ctxt, ZOV_CONTRACT::CONTEXT_REG_RSP);
  return original(size);
}
void ContextFree(FreeFn original, void* p, zovvm::Context* ctxt, void* returnAddress) {
  (void)returnAddress;
  g_sink = zovvm::ContextRead(ctxt, ZOV_CONTRACT::CONTEXT_REG_RSP);
  original(p);
}

// The best of `rounds` short runs of `pairs` pairs: short runs often fit
// between two interruptions of a busy machine.
double NsPerPair(MallocFn m, FreeFn f, int pairs, int rounds) {
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    LARGE_INTEGER t0, t1;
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

// Builds the replacement of `routine` and returns the bridge to plant.
void* Bridge(void* routine, void* replacement, bool context) {
  std::string why;
  void* original = zovvm::BuildTrampoline(static_cast<uint8_t*>(routine), &why);
  std::vector<BridgeArg> args = {{BridgeArg::kOriginal, 0}, {BridgeArg::kRoutineArg, 0}};
  if (context) args.push_back({BridgeArg::kContext, 0});
  args.push_back({BridgeArg::kReturnAddress, 0});
  void* bridge =
      original == nullptr ? nullptr : zovvm::BuildBridge(routine, replacement, original, args, false, &why);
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
  struct Form {
    const char* name;
    void* mallocBridge;
    void* freeBridge;
    double aim;
    double best;
  } forms[] = {
      // The bare replacement: every replacement costs at least this much.
      {"original, argument, return address", Bridge(mr, reinterpret_cast<void*>(&PassMalloc), false),
       Bridge(fr, reinterpret_cast<void*>(&PassFree), false), 1.1, 1e30},
      // The register context is saved whole at each call.
      {"original, argument, context, return address",
       Bridge(mr, reinterpret_cast<void*>(&ContextMalloc), true),
       Bridge(fr, reinterpret_cast<void*>(&ContextFree), true), 1.15, 1e30},
  };
  for (const Form& form : forms) {
    if (form.mallocBridge == nullptr || form.freeBridge == nullptr) return 1;
  }
  const int pairs = 5000, rounds = 20;
  NsPerPair(m, f, pairs, rounds);  // warm the heap
  // Groups of rounds alternate between native and replaced runs, and each
  // keeps its best.
  double native = 1e30;
  for (int group = 0; group < 15; ++group) {
    native = std::min(native, NsPerPair(m, f, pairs, rounds));
    for (Form& form : forms) {
      if (!Plant(mr, form.mallocBridge) || !Plant(fr, form.freeBridge)) return 1;
      form.best = std::min(form.best, NsPerPair(m, f, pairs, rounds));
      zovvm::RemoveProbe(static_cast<uint8_t*>(mr));
      zovvm::RemoveProbe(static_cast<uint8_t*>(fr));
    }
  }
  for (const Form& form : forms) {
    printf("malloc/free pairs, replacement sees %s: native %.1f ns, replaced %.1f ns, ratio %.2f (aim: at most %.2f)\n",
           form.name, native, form.best, form.best / native, form.aim);
  }
  return 0;
}
