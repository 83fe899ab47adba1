// libFuzzer target: random bytes that decode -> request -> encode -> decode. The second
// decode must equal the first, the bytes must fit 15, and a buffer one byte shorter than
// the encoding must fail without a write past its end. The encoder may refuse only what
// the round-trip comparison lists as well (decoder/tools/encoder-diff.py): a class without
// rules, an EIP- or IP-relative memory operand, SYSRET at the 16-bit operand size. Any
// other refusal of an instruction that decodes stops the run.
#include <stdlib.h>
#include <string.h>

#include "roundtrip.h"

// Set by the replay driver's self-test: an instruction that re-encodes is then taken for a
// difference (1) or for a refusal (2), and the checks below must stop the run.
extern "C" int vuq_fuzz_encode_pretend;
int vuq_fuzz_encode_pretend = 0;

namespace {

// The reason a refusal is listed, or null when it is a fault.
const char* listed_refusal(const roundtrip::Result& r, const VUQ_DECODED_INST_T& d) {
  const uint16_t* v = d.operand_values.value;
  if (r.iclass >= VUQ_ICLASS_LAST || !vuq_encode_iclass_table[r.iclass].bind) return "class without rules";
  if (r.before.find(":EIP:") != std::string::npos || r.before.find(":IP:") != std::string::npos)
    return "EIP- or IP-relative addressing";
  if (r.iclass == VUQ_ICLASS_SYSRET && v[VUQ_OPERAND_EOSZ] == 1) return "SYSRET at the 16-bit operand size";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = (vuq_tables_init(), true);
  (void)init;
  if (size < 2) return 0;
  const int mode = data[0] % 3 == 0 ? 64 : data[0] % 3 == 1 ? 32 : 16;
  const uint8_t* bytes = data + 1;
  const unsigned n = (unsigned)(size - 1 > 15 ? 15 : size - 1);

  roundtrip::Result r = roundtrip::run(mode, bytes, n);
  if (r.kind == roundtrip::Result::SAME && vuq_fuzz_encode_pretend == 1) r.kind = roundtrip::Result::DIFFERENT;
  if (r.kind == roundtrip::Result::SAME && vuq_fuzz_encode_pretend == 2) {
    r.kind = roundtrip::Result::ENCODE_FAILED;
    r.error = VUQ_ERROR_GENERAL_ERROR;
  }
  if (r.kind == roundtrip::Result::DIFFERENT) {
    fprintf(stderr, "%d-bit %s -> %s\n  %s\n  %s\n", mode, roundtrip::hex(bytes, r.in_length).c_str(),
            roundtrip::hex(r.out, r.out_length).c_str(), r.before.c_str(), r.after.c_str());
    abort();
  }
  if (r.kind == roundtrip::Result::INVALID) return 0;

  VUQ_STATE_T st = roundtrip::state_of(mode);
  VUQ_DECODED_INST_T d;
  vuq_decoded_inst_init(&d, &st);
  if (vuq_decode(&d, bytes, n) != VUQ_ERROR_NONE) abort();
  if (r.kind == roundtrip::Result::ENCODE_FAILED) {
    if (listed_refusal(r, d)) return 0;
    fprintf(stderr, "%d-bit %s: the encoder refuses it (%s)\n  %s\n", mode, roundtrip::hex(bytes, r.in_length).c_str(),
            vuq_error_to_string(r.error), r.before.c_str());
    abort();
  }
  if (r.out_length == 0 || r.out_length > 15) abort();

  // The same request into a buffer one byte short.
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
