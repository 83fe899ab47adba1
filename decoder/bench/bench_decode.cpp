// Decode throughput over the code section of Wine's 64-bit ntdll.dll, like against
// like, in one run:
// - our decode alone against Zydis's decoder alone (instruction and operands, no text);
// - our decode plus Orvane text against capstone with operand details (which always
//   makes its text).
// Each side walks the same bytes the same way (one byte on a refusal; a pair whose sides
// walked different instruction counts is noted under the ratios); the fastest of
// several rounds counts, so a busy machine disturbs the ratios less.
#include <Zydis/Zydis.h>
#include <capstone/capstone.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "vuq_decoder.h"
#include "vuq_print.h"

#include "bench_pe.h"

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

struct RESULT {
  size_t count = 0;
  double seconds = 1e9;
  double rate() const { return count / seconds; }
};

template <typename STEP>
static RESULT timed(const std::vector<uint8_t>& code, int rounds, STEP step) {
  RESULT best;
  for (int r = 0; r < rounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    size_t n = 0;
    for (size_t off = 0; off < code.size();) {
      size_t left = code.size() - off;
      size_t len = step(code.data() + off, left < 15 ? left : 15, 0x1000 + off);
      if (len) {
        off += len;
        n++;
      } else {
        off++;
      }
    }
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (t < best.seconds) best.seconds = t;
    best.count = n;
  }
  return best;
}

static volatile uint64_t g_sink;

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/ntdll.dll";
  std::vector<uint8_t> code = code_section(read_file(path));
  if (code.empty()) {
    fprintf(stderr, "bench_decode: no code section in %s\n", path);
    return 1;
  }
  vuq_tables_init();
  const int rounds = 15;
  const VUQ_STATE_T st = {1, 8};

  RESULT ours = timed(code, rounds, [&](const uint8_t* p, size_t n, uint64_t) -> size_t {
    VUQ_DECODED_INST_T d;
    vuq_decoded_inst_init(&d, &st);
    return vuq_decode(&d, p, (uint32_t)n) == VUQ_ERROR_NONE ? d.decoded_length : 0;
  });

  ZydisDecoder zd;
  if (!ZYAN_SUCCESS(ZydisDecoderInit(&zd, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64))) {
    fprintf(stderr, "bench_decode: ZydisDecoderInit failed\n");
    return 1;
  }
  RESULT zydis = timed(code, rounds, [&](const uint8_t* p, size_t n, uint64_t) -> size_t {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    return ZYAN_SUCCESS(ZydisDecoderDecodeFull(&zd, p, n, &insn, ops)) ? insn.length : 0;
  });

  char text[256];
  RESULT ours_text = timed(code, rounds, [&](const uint8_t* p, size_t n, uint64_t addr) -> size_t {
    VUQ_DECODED_INST_T d;
    vuq_decoded_inst_init(&d, &st);
    if (vuq_decode(&d, p, (uint32_t)n) != VUQ_ERROR_NONE) return 0;
    vuq_format_orvane(&d, text, sizeof text, addr);
    g_sink += (uint8_t)text[0];
    return d.decoded_length;
  });

  csh handle;
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle) != CS_ERR_OK) {
    fprintf(stderr, "bench_decode: cs_open failed\n");
    return 1;
  }
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn* insn = cs_malloc(handle);
  RESULT capstone = timed(code, rounds, [&](const uint8_t* p, size_t n, uint64_t addr) -> size_t {
    size_t left = n;
    return cs_disasm_iter(handle, &p, &left, &addr, insn) ? insn->size : 0;
  });
  cs_free(insn, 1);
  cs_close(&handle);

  // Both sides of a pair must have walked the same instructions, or the ratio means nothing.
  int status = 0;
  if (ours.count == 0 || zydis.count == 0 || capstone.count == 0) {
    fprintf(stderr, "bench_decode: a decoder found no instructions\n");
    status = 1;
  }
  printf("decode throughput over %zu bytes of %s (best of %d rounds)\n", code.size(), path, rounds);
  printf("  decode alone:    ours %10.0f /s (%zu instructions), Zydis decoder %10.0f /s (%zu)\n", ours.rate(),
         ours.count, zydis.rate(), zydis.count);
  printf("  decode and text: ours %10.0f /s (%zu instructions), capstone+details %10.0f /s (%zu)\n",
         ours_text.rate(), ours_text.count, capstone.rate(), capstone.count);
  double r1 = ours.rate() / zydis.rate(), r2 = ours_text.rate() / capstone.rate();
  printf("  ratio decode vs Zydis:              %.2f (aim: at least 1)%s\n", r1, r1 < 1 ? "  BELOW AIM" : "");
  printf("  ratio decode+text vs capstone:      %.2f (aim: at least 3)%s\n", r2, r2 < 3 ? "  BELOW AIM" : "");
  if (ours.count != zydis.count || ours_text.count != capstone.count)
    printf("  NOTE: the two sides of a pair walked different instruction counts; the ratios compare unequal work\n");
  return status;
}
