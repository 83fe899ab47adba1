// Static routines, calls into an inline-heavy file and into a file named by
// a relative path, and a library that is
// loaded, used and freed while the program runs.
#include <windows.h>

#include <cstdio>

extern "C" {

int SymInlineEntry(int seed);
int SymDwarf5Routine(int x);
int SymRelPathRoutine(int x);

static int __attribute__((noinline)) SymStaticAlpha(int x) {
  int y = x + 11;
  return y * 2;
}

static int __attribute__((noinline)) SymStaticBeta(int x) {
  int z = SymStaticAlpha(x);
  return z - 4;
}

}  // extern "C"

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("app: usage: sym_e2e_app <library>\n");
    return 2;
  }
  printf("app: beta %d inline %d dwarf5 %d relative %d\n", SymStaticBeta(3), SymInlineEntry(5), SymDwarf5Routine(4),
         SymRelPathRoutine(2));
  fflush(stdout);
  HMODULE lib = LoadLibraryA(argv[1]);
  if (lib == nullptr) {
    printf("app: library not loaded\n");
    return 3;
  }
  auto f = reinterpret_cast<int (*)(int)>(GetProcAddress(lib, "SymLibExported"));
  printf("app: library gives %d\n", f != nullptr ? f(4) : -1);
  fflush(stdout);
  FreeLibrary(lib);
  printf("app: freed\n");
  fflush(stdout);
  // "hold <file>": stay until the file exists, so that a second process can
  // share the server (the bound only ends a run whose test went away).
  if (argc > 3 && lstrcmpA(argv[2], "hold") == 0) {
    for (int waited = 0; GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES; waited += 20) {
      if (waited >= 900000) {
        printf("app: never released\n");
        return 4;
      }
      Sleep(20);
    }
    printf("app: released\n");
    fflush(stdout);
  }
  return 0;
}
