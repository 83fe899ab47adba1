// Inline-heavy code, built optimised: the helpers are folded into their
// callers, so most addresses belong to lines of an inlined body.
extern "C" {

static inline __attribute__((always_inline)) unsigned SymMix(unsigned v) {
  v ^= v >> 7;
  v *= 0x9e3779b1u;
  return v ^ (v >> 13);
}

static inline __attribute__((always_inline)) unsigned SymFold(const unsigned* p, int n) {
  unsigned acc = 17;
  for (int i = 0; i < n; ++i) acc = SymMix(acc + p[i]);
  return acc;
}

int __attribute__((noinline)) SymInlineEntry(int seed) {
  unsigned data[8];
  for (int i = 0; i < 8; ++i) data[i] = SymMix(static_cast<unsigned>(seed + i));
  return static_cast<int>(SymFold(data, 8) & 0x7fffffff);
}

}  // extern "C"
