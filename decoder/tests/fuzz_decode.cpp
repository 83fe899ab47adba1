// libFuzzer target: any bytes in any mode and chip decode without a crash, without a read
// past the offered length, and to at most 15 bytes; every printer writes a decoded
// instruction into an exact-size buffer of a capacity the input picks, terminated within it.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "vuq_decoder.h"
#include "vuq_print.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (vuq_tables_init(), true);
  (void)ready;
  if (size < 2) return 0;
  static const VUQ_STATE_T states[] = {{1, 8}, {2, 4}, {3, 2}, {6, 2}, {4, 4}, {5, 2}};
  const VUQ_STATE_T& st = states[data[0] % 6];
  uint16_t chip = data[1] < 0xC0 ? 0 : (uint16_t)(data[1] % 35);
  size -= 2;
  // An exact-size copy: the address sanitizer reports any read past the offered bytes.
  uint8_t* bytes = (uint8_t*)malloc(size ? size : 1);
  memcpy(bytes, data + 2, size);
  VUQ_DECODED_INST_T d;
  vuq_decoded_inst_init(&d, &st);
  d.operand_values.value[VUQ_OPERAND_CHIP] = chip;
  VUQ_ERROR_ENUM_T e = vuq_decode(&d, bytes, (uint32_t)size);
  if (d.scratch != nullptr) abort();
  if (e == VUQ_ERROR_NONE) {
    if (d.decoded_length == 0 || d.decoded_length > 15 || d.decoded_length > size) abort();
    if (!d.inst_row) abort();
    for (unsigned i = 0; i <= d.inst_row->noperands; i++) (void)vuq_decoded_inst_get_operand_length_bits(&d, i);
    (void)vuq_operand_values_get_immediate_int64(&d.operand_values);
    (void)vuq_operand_values_get_memory_displacement(&d.operand_values);
    (void)vuq_operand_values_is_nop(&d.operand_values);
    // Each printer into an exact-size buffer: the address sanitizer reports any write past it.
    const uint32_t capacity = 1 + (uint32_t)(data[0] / 6) % 160;
    char* text = (char*)malloc(capacity);
    for (int which = 0; which < 5; which++) {
      memset(text, 'x', capacity);
      switch (which) {
        case 0: case 1: case 2:
          if (vuq_format((VUQ_SYNTAX_ENUM_T)(which + 1), &d, text, capacity, 0x401000) != (capacity >= 16)) abort();
          if (capacity < 16) continue;
          break;
        case 3: vuq_operand_values_print(&d, text, capacity); break;
        case 4: vuq_decoded_inst_dump(&d, text, capacity); break;
      }
      if (memchr(text, 0, capacity) == nullptr) abort();
    }
    free(text);
  } else if (d.decoded_length != 0) {
    abort();
  }
  free(bytes);
  return 0;
}
