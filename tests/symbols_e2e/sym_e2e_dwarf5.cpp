// A file built with DWARF 5, the compiler's default: its line table has the
// newer header, and the system's symbol engine does not read it.
extern "C" {

int __attribute__((noinline)) SymDwarf5Routine(int x) {
  int y = x * 7;
  if (y > 20) y -= 3;
  return y + 1;
}

}  // extern "C"
