// Leaks on purpose, for the leak report tests. Every leak is made by its own
// routine, so the innermost frame of each report entry names it:
//   leak_small       3 blocks of 48 bytes, pointers dropped
//   leak_holder      1 block of 200 bytes, unreachable, holding a pointer to
//   leak_hidden      1 block of 72 bytes, reachable only from the holder
//   keep_global      1 block of 111 bytes kept in a global (reachable), which
//   keep_chained     points to 1 block of 64 bytes (reachable through it)
//   suppress_me      1 block of 33 bytes
//   exclude_me       1 block of 44 bytes
//   big_leak         1 block of 5000 bytes
//   leak_sized       blocks of 16, 16 and 40 bytes from one stack
// The main thread names itself through the annotation API with a name full
// of XML's special characters and a control character.
// Freed blocks (free_me) are never reported. The library leakmod.dll, loaded
// from the program's folder and kept loaded, leaks 55, 66 and 77 bytes;
// rootpg.dll leaks 88 bytes held only in a page it then makes inaccessible,
// and keeps 99 bytes in a readable section.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#define NOINLINE __attribute__((noinline))

void* volatile g_keep = nullptr;

NOINLINE void* leak_small() { return malloc(48); }
NOINLINE void* leak_hidden() { return malloc(72); }
NOINLINE void* leak_holder() {
  void** holder = static_cast<void**>(malloc(200));
  std::memset(holder, 0, 200);
  holder[3] = leak_hidden();
  return holder;
}
NOINLINE void* keep_chained() { return malloc(64); }
NOINLINE void keep_global() {
  void** kept = static_cast<void**>(malloc(111));
  std::memset(kept, 0, 111);
  kept[1] = keep_chained();
  g_keep = kept;
}
NOINLINE void* suppress_me() { return malloc(33); }
NOINLINE void* exclude_me() { return malloc(44); }
NOINLINE void* big_leak() { return malloc(5000); }
NOINLINE void* leak_sized(size_t n) { return malloc(n); }
NOINLINE void free_me() {
  void* p = malloc(500);
  free(p);
}

// Drops the pointer from the registers and the stack slot it came in.
NOINLINE void drop(void* volatile p) { p = nullptr; }

// The annotation API's entry: the checker replaces it by name.
extern "C" __declspec(dllexport) NOINLINE void __wxa_thread_set_nameA(const char* name) {
  (void)name;
}

static void leakmod() {
  HMODULE m = LoadLibraryA("leakmod.dll");
  if (!m) {
    std::printf("leakmod.dll not loaded\n");
    return;
  }
  for (const char* name : {"leakmod_excluded", "leakmod_suppressed", "leakmod_kept"}) {
    auto fn = reinterpret_cast<void* (*)()>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    if (fn) drop(fn());
  }
}

static void rootpg() {
  HMODULE m = LoadLibraryA("rootpg.dll");
  auto fn = m ? reinterpret_cast<int (*)()>(reinterpret_cast<void*>(GetProcAddress(m, "rootpg_setup")))
              : nullptr;
  if (!fn || !fn()) std::printf("rootpg.dll not set up\n");
}

int main() {
  __wxa_thread_set_nameA("main <&\"'\x01> thread");
  for (int i = 0; i < 3; ++i) drop(leak_small());
  drop(leak_holder());
  keep_global();
  drop(suppress_me());
  drop(exclude_me());
  drop(big_leak());
  static const size_t sizes[] = {16, 16, 40};
  for (size_t n : sizes) drop(leak_sized(n));
  free_me();
  leakmod();
  rootpg();
  std::printf("leaks done\n");
  std::fflush(stdout);
  return 0;
}
