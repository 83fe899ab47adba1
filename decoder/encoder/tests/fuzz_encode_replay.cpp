// Deterministic driver of the encoder's fuzz target for the test suite: a fixed number of
// inputs from a seeded generator, shaped like instructions (legacy prefixes, REX, VEX,
// escapes, opcode, ModRM, SIB, displacement and immediate bytes), each run through
// LLVMFuzzerTestOneInput. The same seed and count give the same inputs on every machine,
// so a pass or a failure does not depend on the machine's speed. The libFuzzer build of the
// same target (vuq_fuzz_encode) is for longer, open-ended campaigns.
//
// usage: vuq_fuzz_encode_replay [--count N] [--seed S] [--self-test]
// --self-test: runs the inputs twice, each time in a child process: once every instruction
// that re-encodes is taken for a difference, once for a refusal by the encoder; passes only
// when the target's checks stop both runs on the first such input.
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int vuq_fuzz_encode_pretend;

namespace {

uint8_t g_input[17];
size_t g_size = 0;
unsigned long long g_index = 0;
bool g_self_test = false;

// On a failed check of the target (abort), name the input that failed.
void on_abort(int) {
  char line[128];
  int n = snprintf(line, sizeof line, "fuzz replay: input %llu failed:", g_index);
  for (size_t i = 0; i < g_size && n < (int)sizeof line - 4; i++) n += snprintf(line + n, sizeof line - n, " %02x", g_input[i]);
  if (n < (int)sizeof line - 1) line[n++] = '\n';
  ssize_t w = write(2, line, (size_t)n);
  (void)w;
  if (g_self_test) _exit(0);  // the child of the self-test: the check stopped the run
  signal(SIGABRT, SIG_DFL);
  raise(SIGABRT);
}

struct Rng {
  uint64_t s;
  uint64_t next() {  // xorshift64*
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  unsigned below(unsigned n) { return (unsigned)(next() % n); }
};

size_t make_input(Rng& r, uint8_t* out) {
  static const uint8_t kLegacy[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x36, 0x3e, 0x26, 0x64, 0x65};
  size_t n = 0;
  out[n++] = (uint8_t)r.below(3);  // the mode: 64-, 32- or 16-bit
  const bool mode64 = out[0] == 0;
  unsigned npfx = r.below(4) == 0 ? r.below(3) + 1 : 0;
  for (unsigned i = 0; i < npfx; i++) out[n++] = kLegacy[r.below(sizeof kLegacy)];
  unsigned shape = r.below(16);
  if (shape < 4) {  // VEX, three- or two-byte
    if (r.below(2)) {
      out[n++] = 0xc4;
      uint8_t rxb = mode64 ? (uint8_t)(r.below(8) << 5) : 0xe0;
      out[n++] = (uint8_t)(rxb | (1 + r.below(3)));
      out[n++] = (uint8_t)r.next();
    } else {
      out[n++] = 0xc5;
      out[n++] = (uint8_t)(r.next() | (mode64 ? 0 : 0x80));
    }
    if (!mode64) out[n - 1] |= 0x40;  // 32/16-bit: the inverted vvvv bit 3 set
  } else {
    if (mode64 && r.below(2)) out[n++] = (uint8_t)(0x40 | r.below(16));
    switch (shape) {
      case 4: case 5: case 6: case 7: case 8: out[n++] = 0x0f; break;
      case 9: out[n++] = 0x0f; out[n++] = 0x38; break;
      case 10: out[n++] = 0x0f; out[n++] = 0x3a; break;
      case 11: out[n++] = 0x0f; out[n++] = 0x0f; break;
      default: break;  // the one-byte map
    }
  }
  while (n < 17) out[n++] = (uint8_t)r.next();  // opcode, ModRM, SIB, displacement, immediate
  // Now and then a shorter input, so that truncated instructions are tried too.
  return r.below(8) == 0 ? 2 + r.below(15) : 17;
}

// Runs the inputs through the target; counts those that decode and those that re-encode.
void replay(unsigned long long count, unsigned long long seed, unsigned long long* decoded, unsigned long long* same) {
  Rng r{seed * 0x9E3779B97F4A7C15ull + 1};
  *decoded = *same = 0;
  for (g_index = 0; g_index < count; g_index++) {
    g_size = make_input(r, g_input);
    LLVMFuzzerTestOneInput(g_input, g_size);
    // What the inputs reached, so that a generator that stops making instructions shows.
    const int mode = g_input[0] % 3 == 0 ? 64 : g_input[0] % 3 == 1 ? 32 : 16;
    roundtrip::Result res = roundtrip::run(mode, g_input + 1, (unsigned)(g_size - 1 > 15 ? 15 : g_size - 1));
    *decoded += res.kind != roundtrip::Result::INVALID;
    *same += res.kind == roundtrip::Result::SAME;
  }
}

// Each pretended fault in a child process of its own; the child exits 0 only when the
// target's check stopped it (on_abort), 1 when every input passed.
int self_test(unsigned long long count, unsigned long long seed) {
  static const struct {
    int pretend;
    const char* what;
  } kCases[] = {{1, "a difference"}, {2, "a refusal"}};
  int failed = 0;
  for (const auto& c : kCases) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
      perror("fork");
      return 1;
    }
    if (pid == 0) {
      g_self_test = true;
      vuq_fuzz_encode_pretend = c.pretend;
      signal(SIGABRT, on_abort);
      unsigned long long decoded, same;
      replay(count, seed, &decoded, &same);
      _exit(1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
      perror("waitpid");
      return 1;
    }
    const bool stopped = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    printf("fuzz replay self-test: every re-encoded instruction taken for %s: %s\n", c.what,
           stopped ? "the check stopped the run" : WIFEXITED(status) ? "no input failed" : "the run died otherwise");
    failed += !stopped;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long count = 1000000, seed = 1;
  bool self = false;
  for (int i = 1; i < argc; i += 2) {
    if (!strcmp(argv[i], "--self-test")) {
      self = true;
      i--;
    } else if (i + 1 >= argc) {
      fprintf(stderr, "usage: %s [--count N] [--seed S] [--self-test]\n", argv[0]);
      return 2;
    } else if (!strcmp(argv[i], "--count")) {
      count = strtoull(argv[i + 1], nullptr, 0);
    } else if (!strcmp(argv[i], "--seed")) {
      seed = strtoull(argv[i + 1], nullptr, 0);
    } else {
      fprintf(stderr, "usage: %s [--count N] [--seed S] [--self-test]\n", argv[0]);
      return 2;
    }
  }
  if (self) return self_test(count, seed);
  signal(SIGABRT, on_abort);
  unsigned long long decoded = 0, same = 0;
  replay(count, seed, &decoded, &same);
  printf("fuzz replay: %llu inputs from seed %llu, %llu decoded, %llu re-encoded to the same instruction, no failure\n",
         count, seed, decoded, same);
  // Most inputs must be instructions and most of those must re-encode.
  if (decoded * 3 < count || same * 10 < decoded * 9) {
    printf("fuzz replay: too few instructions decoded or re-encoded\n");
    return 1;
  }
  return 0;
}
