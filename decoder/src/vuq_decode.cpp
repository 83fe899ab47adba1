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

// A subgraph called from frame f succeeded with b bits: its result joins f's token list
// (added to the last token when the previous result restarted the frame).
static inline void take_result(Frame* f, uint32_t b, int restart) {
  if (f->merge_pending) {
    f->tokens[f->ntokens - 1] = (uint8_t)(f->tokens[f->ntokens - 1] + b);
  } else if (f->ntokens < MAX_TOKENS) {
    f->tokens[f->ntokens++] = (uint8_t)b;
  }
  f->merge_pending = restart;
  f->bits += b;
}

// The walk over the nodes themselves, for a subgraph that has no generated function.
static __attribute__((noinline)) int walk_nodes(const VUQ_DECODE_NODE_T* graph, uint32_t start,
                                                VUQ_DECODED_INST_T* d, const VUQ_COMPILED_SUBGRAPH_T* compiled,
                                                uint32_t* bits_out, int* restart_out);

int vuq_decode_graph_walk(const VUQ_DECODE_NODE_T* graph, uint32_t start, VUQ_DECODED_INST_T* d,
                          uint32_t* bits_out, int* restart_out) {
  VUQ_DECODE_STATE_T* st = (VUQ_DECODE_STATE_T*)d->scratch;
  // The generated subgraph functions stand for subgraphs of this library's own graph.
  const VUQ_COMPILED_SUBGRAPH_T* compiled = graph == vuq_decode_graph ? vuq_decode_graph_compiled : nullptr;
  *bits_out = 0;
  *restart_out = 0;
  if (VUQ_COMPILED_SUBGRAPH_T c = compiled ? compiled[start] : nullptr) {
    uint32_t p = st->bit_position, b = 0;
    int r = 0;
    int ok = c(d, &p, st->bits_available, &b, &r);
    st->bit_position = p;
    if (ok) {
      *bits_out = b;
      *restart_out = r;
    }
    return ok;
  }
  return walk_nodes(graph, start, d, compiled, bits_out, restart_out);
}

static int walk_nodes(const VUQ_DECODE_NODE_T* graph, uint32_t start, VUQ_DECODED_INST_T* d,
                      const VUQ_COMPILED_SUBGRAPH_T* compiled, uint32_t* bits_out, int* restart_out) {
  VUQ_DECODE_STATE_T* st = (VUQ_DECODE_STATE_T*)d->scratch;
  uint16_t* ov = d->operand_values.value;
  const int32_t* next_table = vuq_decode_graph_next;
  const uint32_t avail = st->bits_available;
  uint32_t pos = st->bit_position;  // kept here; actions never read it
  Frame frames[MAX_DEPTH];
  unsigned depth = 0;
  Frame* f = &frames[0];
  f->entry = pos;
  f->bits = 0;
  f->ntokens = 1;
  f->merge_pending = 0;
  f->tokens[0] = (uint8_t)(pos & 0xFF);
  st->tokens = f->tokens;
  uint32_t cur = start;
  const VUQ_DECODE_NODE_T* n;
  uint32_t index;
  int restart;

  // Each node kind has its own handler; every handler ends by dispatching the next node,
  // which keeps the branch history of one kind apart from another's.
  static const void* const handlers[16] = {&&bad,      &&do_read, &&bad,       &&do_accept,
                                           &&do_accept, &&do_found, &&do_call, &&do_select,
                                           &&do_equals, &&bad,      &&bad,     &&bad,
                                           &&bad,       &&bad,      &&bad,     &&bad};
#define VUQ_DISPATCH()                                                                       \
  do {                                                                                       \
    n = &graph[cur];                                                                         \
    if (n->consume) {                                                                        \
      if (pos + n->consume > avail) {                                                        \
        ov[VUQ_OPERAND_ERROR] = avail < 120 ? VUQ_ERROR_BUFFER_TOO_SHORT : VUQ_ERROR_GENERAL_ERROR; \
        goto fail;                                                                           \
      }                                                                                      \
      pos += n->consume;                                                                     \
      f->bits += n->consume;                                                                 \
    }                                                                                        \
    goto* handlers[n->kind & 15];                                                            \
  } while (0)
#define VUQ_RUN_ACTION() \
  do {                    \
    if (n->action) n->action(d); \
  } while (0)
#define VUQ_SUCCESSOR()                     \
  do {                                      \
    int32_t succ = next_table[index];       \
    if (succ == 0) goto no_successor;       \
    cur = (uint32_t)succ;                   \
    VUQ_DISPATCH();                         \
  } while (0)

  VUQ_DISPATCH();

do_select : {
  VUQ_RUN_ACTION();
  uint32_t v = ov[n->operand];
  index = n->next + (v < n->value ? v : n->value);
  VUQ_SUCCESSOR();
}
do_read : {
  uint32_t w = n->width;
  if (pos + w > avail) {
    ov[VUQ_OPERAND_ERROR] = VUQ_ERROR_BUFFER_TOO_SHORT;
    goto fail;
  }
  VUQ_RUN_ACTION();
  uint32_t v = read_bits(d, pos, w);
  pos += w;
  f->bits += w;
  index = n->next + (v < n->value ? v : n->value);
  VUQ_SUCCESSOR();
}
do_equals : {
  VUQ_RUN_ACTION();
  index = n->next + (ov[n->operand] == n->value ? 1 : 0);
  VUQ_SUCCESSOR();
}
do_call : {
  VUQ_RUN_ACTION();
  if (VUQ_COMPILED_SUBGRAPH_T c = compiled ? compiled[n->value] : nullptr) {
    uint32_t b;
    int r;
    if (!c(d, &pos, avail, &b, &r)) goto fail;
    take_result(f, b, r);
    cur = r ? 0 : n->next;
    VUQ_DISPATCH();
  }
  if (++depth >= MAX_DEPTH) goto fail;
  Frame* callee = &frames[depth];
  callee->entry = pos;
  callee->bits = 0;
  callee->ret = cur;
  callee->ntokens = 1;
  callee->merge_pending = 0;
  callee->tokens[0] = (uint8_t)(pos & 0xFF);
  f = callee;
  st->tokens = f->tokens;
  cur = n->value;
  VUQ_DISPATCH();
}
do_found : {
  VUQ_RUN_ACTION();
  if (ov[VUQ_OPERAND_ERROR]) goto fail;
  const VUQ_INST_T* row = &vuq_inst_table[n->value];
  d->inst_row = row;
  ov[VUQ_OPERAND_ICLASS] = (uint16_t)(row->iform < vuq_iform_count ? vuq_iform_info_table[row->iform].iclass : 0);
  if (!vuq_decode_check_prefixes(d)) goto fail;
  restart = 0;
  goto frame_done;
}
do_accept : {
  VUQ_RUN_ACTION();
  if (ov[VUQ_OPERAND_ERROR]) goto fail;
  restart = n->kind == VUQ_DECODE_NODE_KIND_ACCEPT_RESTART;
  goto frame_done;
}
frame_done : {
  // The activation succeeds with its bit count.
  uint32_t b = f->bits;
  if (depth == 0) {
    st->bit_position = pos;
    *bits_out = b;
    *restart_out = restart;
    return 1;
  }
  uint32_t call = f->ret;
  f = &frames[--depth];
  st->tokens = f->tokens;
  take_result(f, b, restart);
  cur = restart ? 0 : graph[call].next;
  VUQ_DISPATCH();
}
no_successor : {
  // Undo what this activation consumed; an optional node ends it as an empty success,
  // any other node fails the whole walk.
  pos = f->entry;
  if (!n->optional) goto fail;
  f->bits = 0;
  restart = 0;
  goto frame_done;
}
bad:
fail:
  st->bit_position = pos;
  return 0;
#undef VUQ_DISPATCH
#undef VUQ_RUN_ACTION
#undef VUQ_SUCCESSOR
}

int vuq_decode_check_prefixes(VUQ_DECODED_INST_T* d) {
  uint16_t* ov = d->operand_values.value;
  if (ov[VUQ_OPERAND_MEM0]) ov[VUQ_OPERAND_MEM_WIDTH] = (uint16_t)vuq_memory_operand_bytes(d, 0);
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
  const uint32_t max_bytes = VUQ_MAX_INSTRUCTION_BYTES;
  st.bits_available = 8 * (length < max_bytes ? length : max_bytes);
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
