// A library whose data sections are roots of the leak scan, one of which the
// program makes inaccessible before it ends. rootpg_setup leaks:
//   1 block of 88 bytes, referred to only from the page made inaccessible:
//     the scan must not read that page (nor crash on it), so it is a leak;
//   1 block of 99 bytes, referred to from a readable section: reachable.
#include <windows.h>

#include <cstdlib>

__attribute__((section(".hidepg"), aligned(4096))) void* volatile g_hidden[512] = {
    reinterpret_cast<void*>(1)};
__attribute__((section(".keeppg"), aligned(4096))) void* volatile g_kept[512] = {
    reinterpret_cast<void*>(1)};

extern "C" __declspec(dllexport) __attribute__((noinline)) int rootpg_setup() {
  g_hidden[0] = malloc(88);
  g_kept[0] = malloc(99);
  DWORD old = 0;
  return VirtualProtect(const_cast<void**>(g_hidden), sizeof g_hidden, PAGE_NOACCESS, &old) ? 1 : 0;
}
