// Round trip of the encoder for the harness (decoder/tools/encoder-diff.py): decodes, converts,
// encodes and decodes again, one result line per instruction.
//   input:  MODE HEXBYTES             one instruction
//           walk MODE FILE OFFSET SIZE  every instruction of a file region, decoded in turn
//   output: same|diff|fail|invalid MODE INHEX OUTHEX CLASS [ERROR] | BEFORE | AFTER
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "roundtrip.h"

// Returns -1 for any character that is not a hex digit, and the caller uses that to skip or to
// stop.
static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The walk passes print_invalid as false, so the bytes it skips print nothing, and a single line
// that fails to decode prints at most its first 15 bytes.
static void report(int mode, const uint8_t* b, unsigned n, bool print_invalid) {
  roundtrip::Result r = roundtrip::run(mode, b, n);
  const char* kind = r.kind == roundtrip::Result::SAME ? "same"
                     : r.kind == roundtrip::Result::DIFFERENT ? "diff"
                     : r.kind == roundtrip::Result::ENCODE_FAILED ? "fail" : "invalid";
  if (r.kind == roundtrip::Result::INVALID) {
    if (print_invalid) printf("invalid %d %s\n", mode, roundtrip::hex(b, n < 15 ? n : 15).c_str());
    return;
  }
  // A refused instruction has no output bytes and prints "-" in their place; the error name is
  // printed on every line, even when encoding succeeded.
  printf("%s %d %s %s %s %s | %s | %s\n", kind, mode, roundtrip::hex(b, r.in_length).c_str(),
         r.out_length ? roundtrip::hex(r.out, r.out_length).c_str() : "-", vuq_iclass_to_string(r.iclass),
         vuq_error_to_string(r.error), r.before.c_str(), r.after.c_str());
}

int main() {
  vuq_tables_init();
  char line[8192];
  while (fgets(line, sizeof line, stdin)) {
    if (strncmp(line, "walk ", 5) == 0) {
      int mode = 0;
      char path[4096];
      unsigned long off = 0, size = 0;
      // A walk line that does not parse, or whose file cannot be opened, is dropped without any
      // output line.
      if (sscanf(line + 5, "%d %4095s %lu %lu", &mode, path, &off, &size) != 4) continue;
      FILE* f = fopen(path, "rb");
      if (!f) continue;
      std::vector<uint8_t> data(size + 16, 0);
      fseek(f, (long)off, SEEK_SET);
      size_t got = fread(data.data(), 1, size, f);
      fclose(f);
      VUQ_STATE_T st = roundtrip::state_of(mode);
      // Each window is at most 15 bytes and never runs past the bytes actually read; when decoding
      // fails, the walk moves on by a single byte and tries again.
      for (size_t pos = 0; pos < got;) {
        VUQ_DECODED_INST_T d;
        vuq_decoded_inst_init(&d, &st);
        unsigned avail = (unsigned)(got - pos < 15 ? got - pos : 15);
        if (vuq_decode(&d, &data[pos], avail) != VUQ_ERROR_NONE) {
          pos++;
          continue;
        }
        report(mode, &data[pos], d.decoded_length, false);
        pos += d.decoded_length;
      }
      fflush(stdout);
      continue;
    }
    // The mode is the leading number; the bytes come after the first space, for example "64 48 01
    // d1" gives mode 64 and three bytes. A non-hex character before a pair is skipped, and a digit
    // followed by a non-hex character ends the bytes.
    int mode = atoi(line);
    const char* p = strchr(line, ' ');
    uint8_t bytes[64];
    unsigned n = 0;
    if (p) {
      for (p++; *p && n < sizeof bytes; p++) {
        int h = hexval(p[0]);
        if (h < 0) continue;
        int l = hexval(p[1]);
        if (l < 0) break;
        bytes[n++] = (uint8_t)(h * 16 + l);
        p++;
      }
    }
    report(mode, bytes, n, true);
  }
  return 0;
}
