// Encode throughput over the code sections of Wine's 64-bit system DLLs, beside the
// decoder's throughput on the same instructions, in one run. The instructions are
// decoded once beforehand; each round then either decodes every instruction again, or
// encodes every instruction from its request (copied afresh, since an encode writes
// into its request). The fastest of several rounds counts, so a busy machine disturbs
// the ratio less. Aim: an encode costs at most twice a decode.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "vuq_decoder.h"
#include "vuq_encoder.h"

#include "../../bench/bench_pe.h"

// The executable sections of a PE image, one after the other.
static std::vector<uint8_t> code_sections(const std::vector<uint8_t>& pe) {
  std::vector<uint8_t> out;
  uint32_t h = u32(pe, 0x3C);
  uint16_t nsec = u16(pe, h + 6), opt = u16(pe, h + 20);
  size_t s = h + 24 + opt;
  for (unsigned i = 0; i < nsec; i++, s += 40) {
    uint32_t vsize = u32(pe, s + 8), rsize = u32(pe, s + 16), raw = u32(pe, s + 20), chars = u32(pe, s + 36);
    if (!(chars & 0x20000000u)) continue;
    uint32_t n = vsize < rsize ? vsize : rsize;
    if ((size_t)raw + n > pe.size()) break;
    out.insert(out.end(), pe.begin() + raw, pe.begin() + raw + n);
  }
  return out;
}

struct ITEM {
  size_t offset;
  VUQ_DECODED_INST_T request;
};

static volatile uint64_t g_sink;

template <typename F>
static double best_of(int rounds, F f) {
  double best = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t < best) best = t;
  }
  return best;
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";
  const char* dlls[] = {"ntdll.dll", "kernelbase.dll", "kernel32.dll", "msvcrt.dll", "ucrtbase.dll"};
  std::vector<uint8_t> code;
  for (const char* dll : dlls) {
    std::vector<uint8_t> c = code_sections(read_file((std::string(dir) + "/" + dll).c_str()));
    code.insert(code.end(), c.begin(), c.end());
  }
  if (code.empty()) {
    fprintf(stderr, "bench_encode: no code sections under %s\n", dir);
    return 1;
  }
  code.resize(code.size() + 16, 0xCC);
  vuq_tables_init();
  const VUQ_STATE_T st = {1, 8};

  // The corpus: every instruction that decodes and encodes, walked in turn.
  std::vector<ITEM> items;
  size_t refused = 0;
  for (size_t off = 0; off + 16 <= code.size();) {
    ITEM it;
    it.offset = off;
    vuq_decoded_inst_init(&it.request, &st);
    if (vuq_decode(&it.request, &code[off], 15) != VUQ_ERROR_NONE) {
      off++;
      continue;
    }
    off += it.request.decoded_length;
    vuq_encode_request_init_from_decode(&it.request);
    VUQ_DECODED_INST_T probe = it.request;
    uint8_t out[15];
    uint32_t len = 0;
    if (vuq_encode(&probe, out, 15, &len) != VUQ_ERROR_NONE) {
      refused++;
      continue;
    }
    items.push_back(it);
  }

  const int rounds = 15;
  double t_decode = best_of(rounds, [&] {
    uint64_t sum = 0;
    for (const ITEM& it : items) {
      VUQ_DECODED_INST_T d;
      vuq_decoded_inst_init(&d, &st);
      vuq_decode(&d, &code[it.offset], 15);
      sum += d.decoded_length;
    }
    g_sink = sum;
  });
  double t_encode = best_of(rounds, [&] {
    uint64_t sum = 0;
    for (const ITEM& it : items) {
      VUQ_DECODED_INST_T r = it.request;
      uint8_t out[15];
      uint32_t len = 0;
      vuq_encode(&r, out, 15, &len);
      sum += len + out[0];
    }
    g_sink = sum;
  });

  const double n = (double)items.size();
  printf("corpus: %zu instructions of the 64-bit system DLLs (%zu more the encoder refuses, left out)\n",
         items.size(), refused);
  printf("decode  %8.1f ns/instruction  %7.2f M/s\n", 1e9 * t_decode / n, n / t_decode / 1e6);
  printf("encode  %8.1f ns/instruction  %7.2f M/s\n", 1e9 * t_encode / n, n / t_encode / 1e6);
  printf("encode/decode time ratio %.2f (aim: at most 2.0)\n", t_encode / t_decode);
  return 0;
}
