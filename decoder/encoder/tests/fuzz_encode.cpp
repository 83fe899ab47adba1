// libFuzzer target: random bytes that decode -> request -> encode -> decode. The second
// decode must equal the first, the bytes must fit 15, and a buffer one byte shorter than
// the encoding must fail without a write past its end. Encodings the encoder refuses
// (classes without rules, EIP-relative operands) are allowed.
#include <stdlib.h>
#include <string.h>

#include "roundtrip.h"

// Set by the replay driver's self-test: an instruction that re-encodes is then taken for a
// difference, and the check below must stop the run.
extern "C" int vuq_fuzz_encode_pretend_difference;
int vuq_fuzz_encode_pretend_difference = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = (vuq_tables_init(), true);
  (void)init;
  if (size < 2) return 0;
  const int mode = data[0] % 3 == 0 ? 64 : data[0] % 3 == 1 ? 32 : 16;
  const uint8_t* bytes = data + 1;
  const unsigned n = (unsigned)(size - 1 > 15 ? 15 : size - 1);

  roundtrip::Result r = roundtrip::run(mode, bytes, n);
  if (vuq_fuzz_encode_pretend_difference && r.kind == roundtrip::Result::SAME) r.kind = roundtrip::Result::DIFFERENT;
  if (r.kind == roundtrip::Result::DIFFERENT) {
    fprintf(stderr, "%d-bit %s -> %s\n  %s\n  %s\n", mode, roundtrip::hex(bytes, r.in_length).c_str(),
            roundtrip::hex(r.out, r.out_length).c_str(), r.before.c_str(), r.after.c_str());
    abort();
  }
  if (r.kind != roundtrip::Result::SAME) return 0;
  if (r.out_length == 0 || r.out_length > 15) abort();

  // The same request into a buffer one byte short.
  VUQ_STATE_T st = roundtrip::state_of(mode);
  VUQ_DECODED_INST_T d;
  vuq_decoded_inst_init(&d, &st);
  if (vuq_decode(&d, bytes, n) != VUQ_ERROR_NONE) abort();
  vuq_encode_request_init_from_decode(&d);
  uint8_t out[32];
  memset(out, 0x5A, sizeof out);
  uint32_t len = 1234;
  VUQ_ERROR_ENUM_T e = vuq_encode(&d, out, r.out_length - 1, &len);
  if (r.out_length > 1 && e != VUQ_ERROR_BUFFER_TOO_SHORT) abort();
  if (len != 1234) abort();
  for (unsigned i = r.out_length - 1; i < sizeof out; i++)
    if (out[i] != 0x5A) abort();
  return 0;
}
