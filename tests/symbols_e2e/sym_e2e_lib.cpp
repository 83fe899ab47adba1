// A library with a routine of its own that it does not export.
extern "C" {

static int __attribute__((noinline)) SymLibHidden(int x) {
  int y = x * 5;
  return y - 3;
}

__declspec(dllexport) int SymLibExported(int x) {
  int r = SymLibHidden(x);
  return r + 1;
}

}  // extern "C"
