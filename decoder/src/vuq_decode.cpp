// The decode entry and the walk of the decode graph.
#include "vuq_internal.h"

namespace {

enum { MAX_TOKENS = 32 };

inline uint32_t read_bits(const VUQ_DECODED_INST_T* d, uint32_t pos, uint32_t n) {
  uint32_t r = pos & 7;
  if (r + n <= 8) return (uint32_t)(d->inst_bytes[pos >> 3] >> (8 - n - r)) & vuq_bit_masks[n];
  return vuq_decode_read_bits(d, pos, n);
}

}  // namespace

int vuq_decode_graph_walk(const VUQ_DECODE_NODE_T* graph, uint32_t start, VUQ_DECODED_INST_T* d,
                          uint32_t* bits_out, int* restart_out) {
  VUQ_DECODE_STATE_T* st = (VUQ_DECODE_STATE_T*)d->scratch;
  const uint32_t entry = st->bit_position;
  uint8_t tokens[MAX_TOKENS];
  unsigned ntokens = 1;
  tokens[0] = (uint8_t)(entry & 0xFF);
  int merge_pending = 0;
  uint32_t frame_bits = 0;
  uint32_t cur = start;
  *bits_out = 0;
  *restart_out = 0;
  uint16_t* ov = d->operand_values.value;

  for (;;) {
    const VUQ_DECODE_NODE_T* n = &graph[cur];
    if (n->consume) {
      if (st->bit_position + n->consume > st->bits_available) {
        ov[VUQ_OPERAND_ERROR] = st->bits_available < 120 ? VUQ_ERROR_BUFFER_TOO_SHORT : VUQ_ERROR_GENERAL_ERROR;
        return 0;
      }
      st->bit_position += n->consume;
      frame_bits += n->consume;
    }
    if (n->kind == VUQ_DECODE_NODE_KIND_READ && st->bit_position + n->width > st->bits_available) {
      ov[VUQ_OPERAND_ERROR] = VUQ_ERROR_BUFFER_TOO_SHORT;
      return 0;
    }
    if (n->action) {
      st->tokens = tokens;
      n->action(d);
    }
    uint32_t index;
    switch (n->kind) {
      case VUQ_DECODE_NODE_KIND_READ: {
        uint32_t v = read_bits(d, st->bit_position, n->width);
        st->bit_position += n->width;
        frame_bits += n->width;
        index = n->next + (v < n->value ? v : n->value);
        break;
      }
      case VUQ_DECODE_NODE_KIND_SELECT: {
        uint32_t v = ov[n->operand];
        index = n->next + (v < n->value ? v : n->value);
        break;
      }
      case VUQ_DECODE_NODE_KIND_EQUALS:
        index = n->next + (ov[n->operand] == n->value ? 1 : 0);
        break;
      case VUQ_DECODE_NODE_KIND_CALL: {
        uint32_t b = 0;
        int r = 0;
        if (!vuq_decode_graph_walk(graph, n->value, d, &b, &r)) return 0;
        if (merge_pending) {
          tokens[ntokens - 1] = (uint8_t)(tokens[ntokens - 1] + b);
        } else if (ntokens < MAX_TOKENS) {
          tokens[ntokens++] = (uint8_t)b;
        }
        merge_pending = r;
        frame_bits += b;
        cur = r ? 0 : n->next;
        continue;
      }
      case VUQ_DECODE_NODE_KIND_ACCEPT:
      case VUQ_DECODE_NODE_KIND_ACCEPT_RESTART:
        if (ov[VUQ_OPERAND_ERROR]) return 0;
        *bits_out = frame_bits;
        *restart_out = n->kind == VUQ_DECODE_NODE_KIND_ACCEPT_RESTART;
        return 1;
      case VUQ_DECODE_NODE_KIND_FOUND: {
        if (ov[VUQ_OPERAND_ERROR]) return 0;
        const VUQ_INST_T* row = &vuq_inst_table[n->value];
        d->inst_row = row;
        const VUQ_IFORM_INFO_T* info = vuq_iform_get_info((int)row->iform);
        ov[VUQ_OPERAND_ICLASS] = (uint16_t)(info ? info->iclass : 0);
        if (!vuq_decode_check_prefixes(d)) return 0;
        *bits_out = frame_bits;
        return 1;
      }
      default:
        return 0;
    }
    int32_t succ = vuq_decode_graph_next[index];
    if (succ != 0) {
      cur = (uint32_t)succ;
      continue;
    }
    st->bit_position = entry;
    if (n->optional) {
      *bits_out = 0;
      return 1;
    }
    return 0;
  }
}

int vuq_decode_check_prefixes(VUQ_DECODED_INST_T* d) {
  uint16_t* ov = d->operand_values.value;
  if (ov[VUQ_OPERAND_MEM0]) ov[VUQ_OPERAND_MEM_WIDTH] = (uint16_t)vuq_decoded_inst_get_memory_operand_length(d, 0);
  if (ov[VUQ_OPERAND_LOCK] && !ov[VUQ_OPERAND_LOCKABLE]) {
    ov[VUQ_OPERAND_ERROR] = VUQ_ERROR_BAD_LOCK_PREFIX;
    return 0;
  }
  uint16_t rep_able = ov[VUQ_OPERAND_REP_ABLE];
  if (rep_able == 0) return 1;
  if (rep_able == 1) {
    if (ov[VUQ_OPERAND_REP] == 2 || ov[VUQ_OPERAND_REP] == 3) ov[VUQ_OPERAND_REFINING] = 0;
    return 1;
  }
  if (ov[VUQ_OPERAND_REP] == rep_able) {
    ov[VUQ_OPERAND_REFINING] = 0;
    return 1;
  }
  ov[VUQ_OPERAND_ERROR] = VUQ_ERROR_BAD_REP_PREFIX;
  return 0;
}

VUQ_ERROR_ENUM_T vuq_decode(VUQ_DECODED_INST_T* d, const uint8_t* bytes, uint32_t length) {
  uint16_t* ov = d->operand_values.value;
  uint32_t chip = ov[VUQ_OPERAND_CHIP];
  if (chip >= 1 && chip <= 16) {
    ov[VUQ_OPERAND_MODE_FIRST_PREFIX] = 1;
    if (chip >= 13) ov[VUQ_OPERAND_MODEP5] = 1;
    if (chip >= 15) ov[VUQ_OPERAND_MODEP55C] = 1;
  }
  if (chip == 0) ov[VUQ_OPERAND_P4] = 1;
  else ov[VUQ_OPERAND_P4] = chip < VUQ_CHIP_COUNT ? (uint16_t)((vuq_chip_masks[chip] >> 21) & 1) : 0;

  VUQ_DECODE_STATE_T st;
  st.tokens = nullptr;
  st.bits_available = 8 * (length < VUQ_MAX_INSTRUCTION_BYTES ? length : VUQ_MAX_INSTRUCTION_BYTES);
  st.bit_position = 0;
  d->scratch = &st;
  d->inst_bytes = bytes;

  uint32_t bits = 0;
  int restart = 0;
  VUQ_ERROR_ENUM_T result;
  if (vuq_decode_graph_walk(vuq_decode_graph, 0, d, &bits, &restart)) {
    if (chip != 0 && !vuq_chip_supports_isa_set(d, chip)) {
      result = VUQ_ERROR_INVALID_FOR_CHIP;
    } else {
      d->decoded_length = (uint8_t)(st.bit_position / 8);
      result = VUQ_ERROR_NONE;
    }
  } else {
    result = ov[VUQ_OPERAND_ERROR] ? (VUQ_ERROR_ENUM_T)ov[VUQ_OPERAND_ERROR] : VUQ_ERROR_GENERAL_ERROR;
  }
  d->scratch = nullptr;
  return result;
}
