// Internals shared by the decoder's sources and its generated tables.
#pragma once

#include "vuq_decoder.h"

#define V(op) (d->operand_values.value[VUQ_OPERAND_##op])

static const uint8_t vuq_bit_masks[9] = {0, 1, 3, 7, 15, 31, 63, 127, 255};

// The n-bit field at bit position p of the instruction bytes (most significant bit first;
// 16-bit fields at a byte boundary read little-endian).
__attribute__((always_inline)) static inline uint32_t vuq_decode_capture(const VUQ_DECODED_INST_T* d, unsigned p, unsigned n) {
  unsigned r = p & 7;
  const uint8_t* b = d->inst_bytes + (p >> 3);
  if (r + n <= 8) return (uint32_t)(b[0] >> (8 - n - r)) & vuq_bit_masks[n];
  if (r == 0 && n == 16) return (uint32_t)b[0] | ((uint32_t)b[1] << 8);
  return vuq_decode_read_bits(d, p, n);
}

// Subgraphs without CALL nodes are also generated as functions (indexed by their first
// node, null for every other node); the walk runs them in place of their nodes, with the
// same effect. They take the bit position and give back the bits consumed and the
// restart flag; 1: the subgraph accepted (or ended empty on an optional node), 0: failed.
typedef int (*VUQ_COMPILED_SUBGRAPH_T)(VUQ_DECODED_INST_T*, uint32_t* pos, uint32_t avail, uint32_t* bits,
                                       int* restart);
extern VUQ_COMPILED_SUBGRAPH_T vuq_decode_graph_compiled[];
void vuq_init_compiled_subgraphs(void);

// The printers' own tables; table initialisation runs it after the size names and the
// operand-field types.
void vuq_init_print_tables(void);
