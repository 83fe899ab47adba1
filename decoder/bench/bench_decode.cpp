// Decode throughput over the code section of Wine's 64-bit ntdll.dll, beside an
// independent disassembler decoding the same bytes with operand details, in one run.
#include <capstone/capstone.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "vuq_decoder.h"

static std::vector<uint8_t> read_file(const char* path) {
  std::vector<uint8_t> data;
  FILE* f = fopen(path, "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

static uint32_t u32(const std::vector<uint8_t>& d, size_t o) {
  return o + 4 <= d.size() ? (uint32_t)d[o] | (uint32_t)d[o + 1] << 8 | (uint32_t)d[o + 2] << 16 | (uint32_t)d[o + 3] << 24 : 0;
}
static uint16_t u16(const std::vector<uint8_t>& d, size_t o) {
  return o + 2 <= d.size() ? (uint16_t)(d[o] | d[o + 1] << 8) : 0;
}

// The first executable section of a PE image.
static std::vector<uint8_t> code_section(const std::vector<uint8_t>& pe) {
  uint32_t h = u32(pe, 0x3C);
  uint16_t nsec = u16(pe, h + 6), opt = u16(pe, h + 20);
  size_t s = h + 24 + opt;
  for (unsigned i = 0; i < nsec; i++, s += 40) {
    uint32_t vsize = u32(pe, s + 8), rsize = u32(pe, s + 16), raw = u32(pe, s + 20), chars = u32(pe, s + 36);
    if (chars & 0x20000000u) {
      uint32_t n = vsize < rsize ? vsize : rsize;
      if ((size_t)raw + n > pe.size()) break;
      return std::vector<uint8_t>(pe.begin() + raw, pe.begin() + raw + n);
    }
  }
  return {};
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/ntdll.dll";
  std::vector<uint8_t> code = code_section(read_file(path));
  if (code.empty()) {
    fprintf(stderr, "bench_decode: no code section in %s\n", path);
    return 1;
  }
  vuq_tables_init();
  // Each side decodes the whole section several times; the fastest round counts, so a
  // busy machine disturbs the ratio less.
  const int rounds = 15;
  using clock = std::chrono::steady_clock;

  size_t ours = 0;
  double ours_s = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto t0 = clock::now();
    ours = 0;
    VUQ_STATE_T st = {1, 8};
    for (size_t off = 0; off < code.size();) {
      VUQ_DECODED_INST_T d;
      vuq_decoded_inst_init(&d, &st);
      size_t left = code.size() - off;
      if (vuq_decode(&d, code.data() + off, (uint32_t)(left < 15 ? left : 15)) == VUQ_ERROR_NONE) {
        off += d.decoded_length;
        ours++;
      } else {
        off++;
      }
    }
    double t = std::chrono::duration<double>(clock::now() - t0).count();
    if (t < ours_s) ours_s = t;
  }

  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) {
    fprintf(stderr, "bench_decode: cs_open failed\n");
    return 1;
  }
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = cs_malloc(handle);
  size_t theirs = 0;
  double theirs_s = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto t0 = clock::now();
    theirs = 0;
    const uint8_t* p = code.data();
    size_t left = code.size();
    uint64_t addr = 0x1000;
    while (left) {
      if (cs_disasm_iter(handle, &p, &left, &addr, insn)) {
        theirs++;
      } else {
        p++;
        left--;
        addr++;
      }
    }
    double t = std::chrono::duration<double>(clock::now() - t0).count();
    if (t < theirs_s) theirs_s = t;
  }
  cs_free(insn, 1);
  cs_close(&handle);

  double ours_rate = ours / ours_s, theirs_rate = theirs / theirs_s;
  printf("decode throughput over %zu bytes of %s (best of %d rounds)\n", code.size(), path, rounds);
  printf("  vuq_decode:          %10.0f instructions/s (%zu instructions)\n", ours_rate, ours);
  printf("  reference (details): %10.0f instructions/s (%zu instructions)\n", theirs_rate, theirs);
  printf("  ratio: %.2f (target: at least 3)\n", ours_rate / theirs_rate);
  return 0;
}
