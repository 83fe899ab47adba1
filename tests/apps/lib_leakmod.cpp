// A library that leaks on purpose for the filter tests; its routines are
// exported, so they are known by name without debug information:
//   leakmod_excluded    1 block of 55 bytes
//   leakmod_suppressed  1 block of 66 bytes
//   leakmod_kept        1 block of 77 bytes
#include <cstdlib>

extern "C" __declspec(dllexport) __attribute__((noinline)) void* leakmod_excluded() {
  return malloc(55);
}
extern "C" __declspec(dllexport) __attribute__((noinline)) void* leakmod_suppressed() {
  return malloc(66);
}
extern "C" __declspec(dllexport) __attribute__((noinline)) void* leakmod_kept() {
  return malloc(77);
}
