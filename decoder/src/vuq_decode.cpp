// The decode entry and the walk of the decode graph.
#include "vuq_internal.h"

namespace {

enum { MAX_TOKENS = 32, MAX_DEPTH = 16 };

inline uint32_t read_bits(const VUQ_DECODED_INST_T* d, uint32_t pos, uint32_t n) {
  uint32_t r = pos & 7;
  if (r + n <= 8) return (uint32_t)(d->inst_bytes[pos >> 3] >> (8 - n - r)) & vuq_bit_masks[n];
  return vuq_decode_read_bits(d, pos, n);
}

}  // namespace

// One activation of a subgraph. The walk keeps the activations in an array instead of
// recursing: a CALL pushes one, an accepting node pops it and hands its bit count and
// restart flag to the caller, and a failure ends every activation at once.
struct Frame {
  uint32_t entry;
  uint32_t bits;
  uint32_t ret;  // the CALL node of the caller
  uint32_t ntokens;
  int merge_pending;
  uint8_t tokens[MAX_TOKENS];
};

int vuq_decode_graph_walk(const VUQ_DECODE_NODE_T* graph, uint32_t start, VUQ_DECODED_INST_T* d,
                          uint32_t* bits_out, int* restart_out) {
  VUQ_DECODE_STATE_T* st = (VUQ_DECODE_STATE_T*)d->scratch;
  uint16_t* ov = d->operand_values.value;
  Frame frames[MAX_DEPTH];
  unsigned depth = 0;
  Frame* f = &frames[0];
  f->entry = st->bit_position;
  f->bits = 0;
  f->ntokens = 1;
  f->merge_pending = 0;
  f->tokens[0] = (uint8_t)(f->entry & 0xFF);
  uint32_t cur = start;
  *bits_out = 0;
  *restart_out = 0;

  for (;;) {
    const VUQ_DECODE_NODE_T* n = &graph[cur];
    if (n->consume) {
      if (st->bit_position + n->consume > st->bits_available) {
        ov[VUQ_OPERAND_ERROR] = st->bits_available < 120 ? VUQ_ERROR_BUFFER_TOO_SHORT : VUQ_ERROR_GENERAL_ERROR;
        return 0;
      }
      st->bit_position += n->consume;
      f->bits += n->consume;
    }
    uint32_t index;
    switch (n->kind) {
      case VUQ_DECODE_NODE_KIND_READ: {
        uint32_t pos = st->bit_position;
        if (pos + n->width > st->bits_available) {
          ov[VUQ_OPERAND_ERROR] = VUQ_ERROR_BUFFER_TOO_SHORT;
          return 0;
        }
        if (n->action) {
          st->tokens = f->tokens;
          n->action(d);
        }
        uint32_t v = read_bits(d, pos, n->width);
        st->bit_position = pos + n->width;
        f->bits += n->width;
        index = n->next + (v < n->value ? v : n->value);
        break;
      }
      case VUQ_DECODE_NODE_KIND_SELECT: {
        if (n->action) {
          st->tokens = f->tokens;
          n->action(d);
        }
        uint32_t v = ov[n->operand];
        index = n->next + (v < n->value ? v : n->value);
        break;
      }
      case VUQ_DECODE_NODE_KIND_EQUALS:
        if (n->action) {
          st->tokens = f->tokens;
          n->action(d);
        }
        index = n->next + (ov[n->operand] == n->value ? 1 : 0);
        break;
      case VUQ_DECODE_NODE_KIND_CALL: {
        if (n->action) {
          st->tokens = f->tokens;
          n->action(d);
        }
        if (++depth >= MAX_DEPTH) return 0;
        Frame* callee = &frames[depth];
        callee->entry = st->bit_position;
        callee->bits = 0;
        callee->ret = cur;
        callee->ntokens = 1;
        callee->merge_pending = 0;
        callee->tokens[0] = (uint8_t)(callee->entry & 0xFF);
        f = callee;
        cur = n->value;
        continue;
      }
      case VUQ_DECODE_NODE_KIND_ACCEPT:
      case VUQ_DECODE_NODE_KIND_ACCEPT_RESTART:
      case VUQ_DECODE_NODE_KIND_FOUND: {
        if (n->action) {
          st->tokens = f->tokens;
          n->action(d);
        }
        if (ov[VUQ_OPERAND_ERROR]) return 0;
        int restart = n->kind == VUQ_DECODE_NODE_KIND_ACCEPT_RESTART;
        if (n->kind == VUQ_DECODE_NODE_KIND_FOUND) {
          const VUQ_INST_T* row = &vuq_inst_table[n->value];
          d->inst_row = row;
          const VUQ_IFORM_INFO_T* info = vuq_iform_get_info((int)row->iform);
          ov[VUQ_OPERAND_ICLASS] = (uint16_t)(info ? info->iclass : 0);
          if (!vuq_decode_check_prefixes(d)) return 0;
        }
        // The activation succeeds with its bit count.
        uint32_t b = f->bits;
        if (depth == 0) {
          *bits_out = b;
          *restart_out = restart;
          return 1;
        }
        uint32_t call = f->ret;
        f = &frames[--depth];
        if (f->merge_pending) {
          f->tokens[f->ntokens - 1] = (uint8_t)(f->tokens[f->ntokens - 1] + b);
        } else if (f->ntokens < MAX_TOKENS) {
          f->tokens[f->ntokens++] = (uint8_t)b;
        }
        f->merge_pending = restart;
        f->bits += b;
        cur = restart ? 0 : graph[call].next;
        continue;
      }
      default:
        return 0;
    }
    int32_t succ = vuq_decode_graph_next[index];
    if (succ != 0) {
      cur = (uint32_t)succ;
      continue;
    }
    // No successor: undo what this activation consumed; an optional node ends it as an
    // empty success, any other node fails the whole walk.
    st->bit_position = f->entry;
    if (!n->optional) return 0;
    if (depth == 0) return 1;
    uint32_t call = f->ret;
    f = &frames[--depth];
    if (!f->merge_pending && f->ntokens < MAX_TOKENS) f->tokens[f->ntokens++] = 0;
    f->merge_pending = 0;
    cur = graph[call].next;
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
