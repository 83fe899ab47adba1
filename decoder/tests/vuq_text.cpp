// Prints the assembly text of instructions given as hex, for the syntax comparison.
//   input:  MODE ADDRESS HEXBYTES     (MODE 16, 32 or 64; ADDRESS in hex, the runtime address)
//   output: ok LENGTH TEXT            (Orvane syntax; "att" as the first argument: AT&T)
//           err ERRORNAME
// With "flags" as the first argument: ok LENGTH CLASS READ WRITTEN (the flag bit sets in hex).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vuq_flags.h"
#include "vuq_print.h"

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int main(int argc, char** argv) {
  const VUQ_SYNTAX_ENUM_T syntax = argc > 1 && strcmp(argv[1], "att") == 0 ? VUQ_SYNTAX_ATT : VUQ_SYNTAX_ORVANE;
  const bool flags = argc > 1 && strcmp(argv[1], "flags") == 0;
  vuq_tables_init();
  char line[4096];
  while (fgets(line, sizeof line, stdin)) {
    char* p = line;
    int mode = (int)strtol(p, &p, 10);
    unsigned long long address = strtoull(p, &p, 16);
    uint8_t bytes[VUQ_MAX_INSTRUCTION_BYTES];
    unsigned n = 0;
    while (*p == ' ') p++;
    while (n < sizeof bytes && hexval(p[0]) >= 0 && hexval(p[1]) >= 0) {
      bytes[n++] = (uint8_t)(hexval(p[0]) * 16 + hexval(p[1]));
      p += 2;
    }
    VUQ_STATE_T st = {mode == 64 ? 1u : mode == 32 ? 2u : 3u, mode == 64 ? 8u : mode == 32 ? 4u : 2u};
    VUQ_DECODED_INST_T d;
    vuq_decoded_inst_init(&d, &st);
    VUQ_ERROR_ENUM_T e = vuq_decode(&d, bytes, n);
    if (e != VUQ_ERROR_NONE) {
      printf("err %s\n", vuq_error_to_string(e));
      continue;
    }
    if (flags) {
      const VUQ_FLAG_SET_T* s = vuq_decoded_inst_get_flag_set(&d);
      printf("ok %u %s %x %x\n", d.decoded_length, vuq_iclass_to_string((int)vuq_iform_get_info((int)d.inst_row->iform)->iclass),
             s ? s->read_flags : 0u, s ? s->written_flags : 0u);
      continue;
    }
    char text[200];
    vuq_format(syntax, &d, text, sizeof text, address);
    printf("ok %u %s\n", d.decoded_length, text);
  }
  return 0;
}
