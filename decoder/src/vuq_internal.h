// Internals shared by the decoder's sources and its generated tables.
#pragma once

#include "vuq_decoder.h"

#define V(op) (d->operand_values.value[VUQ_OPERAND_##op])

static const uint8_t vuq_bit_masks[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

// The n-bit field at bit position p of the instruction bytes (most significant bit first;
// 16-bit fields at a byte boundary read little-endian).
__attribute__((always_inline)) static inline uint32_t vuq_decode_capture(const VUQ_DECODED_INST_T* d, unsigned p,
                                                                        unsigned n) {
  unsigned r = p & 7;
  const uint8_t* b = d->inst_bytes + (p >> 3);
  if (r + n <= 8) return (uint32_t)(b[0] >> (8 - n - r)) & vuq_bit_masks[n];
  if (r == 0 && n == 16) return (uint32_t)b[0] | ((uint32_t)b[1] << 8);
  return vuq_decode_read_bits(d, p, n);
}

// Every subgraph of the graph, the root included, is also generated as a function
// (indexed by its first node, null for every other node); the walk runs the function in
// place of the nodes, with the same effect. They take the bit position and give back the
// bits consumed and the restart flag; 1: the subgraph accepted (or ended empty on an
// optional node), 0: failed.
typedef int (*VUQ_COMPILED_SUBGRAPH_T)(VUQ_DECODED_INST_T*, uint32_t* pos, uint32_t avail, uint32_t* bits,
                                       int* restart);
extern VUQ_COMPILED_SUBGRAPH_T vuq_decode_graph_compiled[];
void vuq_init_compiled_subgraphs(void);

// The printers' own tables; table initialisation runs it after the size names and the
// operand-field types.
void vuq_init_print_tables(void);

// The width in bits of an operand-width code for the record's sizes (0 when it has none
// there); the decode's post-match check and the record accessors share it.
static inline unsigned vuq_operand_width_in_bits(const VUQ_DECODED_INST_T* d, uint32_t w) {
  const uint16_t* ov = d->operand_values.value;
  if (w == VUQ_OPERAND_WIDTH_SSZ) {
    switch (ov[VUQ_OPERAND_SMODE]) { case 0: return 16; case 1: return 32; case 2: return 64; default: return 0; }
  }
  if (w == VUQ_OPERAND_WIDTH_ASZ) {
    switch (ov[VUQ_OPERAND_EASZ]) { case 1: return 16; case 2: return 32; case 3: return 64; default: return 0; }
  }
  if (w > VUQ_OPERAND_WIDTH_LAST) return 0;
  return vuq_operand_width_bits[w][ov[VUQ_OPERAND_EOSZ] & 3];
}

// The width in bytes of the matched row's memory operand 0 or 1 (the row's first operand
// when it has none of that name).
static inline unsigned vuq_memory_operand_bytes(const VUQ_DECODED_INST_T* d, unsigned which) {
  const VUQ_INST_T* row = d->inst_row;
  const VUQ_OPERAND_T* first = &vuq_operand_table[row->first_operand];
  const VUQ_OPERAND_T* op = first;
  uint32_t want = which ? VUQ_OPERAND_MEM1 : VUQ_OPERAND_MEM0;
  for (unsigned i = 0; i < row->noperands; i++) {
    if (first[i].name == want) {
      op = &first[i];
      break;
    }
  }
  unsigned bits = vuq_operand_width_in_bits(d, op->width);
  if (bits) return bits / 8;
  const uint16_t* ov = d->operand_values.value;
  return (unsigned)ov[VUQ_OPERAND_NELEM] * ov[VUQ_OPERAND_ELEMENT_SIZE] / 8;
}
