// Shared by the encoder's hand-written core and its generated per-class functions.
#pragma once

#include <string.h>

#include "vuq_encoder.h"

// One operand value of the request `r` in scope, by name.
#define OV(X) (r->operand_values.value[VUQ_OPERAND_##X])

// A rule attempt that fails leaves the request and the working variables as they were
// before it: the class's BIND takes a snapshot once and puts it back after each failed
// attempt, remembering the first error a refused operand reported.
typedef struct {
  VUQ_OPERAND_VALUES_T values;
  VUQ_ENCODER_VARS_T vars;
} VUQ_ENCODE_SNAPSHOT_T;

static inline void vuq_encode_snapshot_take(const VUQ_ENCODE_REQUEST_T* r, VUQ_ENCODE_SNAPSHOT_T* s) {
  s->values = r->operand_values;
  s->vars = *(const VUQ_ENCODER_VARS_T*)r->scratch;
}

static inline void vuq_encode_snapshot_restore(VUQ_ENCODE_REQUEST_T* r, const VUQ_ENCODE_SNAPSHOT_T* s,
                                               uint16_t* error) {
  if (*error == 0 && OV(ERROR) != s->values.value[VUQ_OPERAND_ERROR]) *error = OV(ERROR);
  r->operand_values = s->values;
  *(VUQ_ENCODER_VARS_T*)r->scratch = s->vars;
}

extern const unsigned vuq_encode_rule_class_count;
