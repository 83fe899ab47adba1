// A file whose debug information names it relative to a compilation folder
// that is itself relative ("."): the line table holds "relpath" as its
// folder, as a build made with a prefix map of its source tree has it.
extern "C" {

int __attribute__((noinline)) SymRelPathRoutine(int x) {
  int y = x + 11;
  if (y > 12) y *= 2;
  return y - 5;
}

}  // extern "C"
