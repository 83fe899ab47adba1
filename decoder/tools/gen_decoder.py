#!/usr/bin/env python3
"""Generates the decoder's tables, decode graph and actions from the
instruction grammar in decoder/grammar/.

usage: gen_decoder.py GRAMMAR_DIR OUT_DIR [--quiet]

Writes OUT_DIR/vuq_enums.h and OUT_DIR/vuq_tables_gen.cpp (only when their
contents change) and prints the table counts.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vuqgen.enums import Enums, GrammarError          # noqa: E402
from vuqgen import grammar as gr                        # noqa: E402
from vuqgen import graph as gg                          # noqa: E402
from vuqgen.graph import const, cap, lookup             # noqa: E402
from vuqgen.subgraphs import build_shared               # noqa: E402
from vuqgen import lookups                              # noqa: E402
from vuqgen.output import write_if_changed              # noqa: E402
from vuqgen import flags                                # noqa: E402

# Sizes of the flags tables (entry 0 of each unused).
FLAG_SET_TABLE, COMPLEX_FLAGS_TABLE = 869, 53
# The complete tables of the instruction set, for comparison with the counts printed.
REFERENCE_COUNTS = 'reference: 2382 forms, 2463 instruction rows, 6595 operand rows, 832 flag sets + 52 complex'

MAX_CALL_DEPTH = 8
MAX_TOKENS = 32


# --- instruction subgraphs ----------------------------------------------------------
def specificity(e):
    return sum(gr.DOMAIN[v] - len(vals) for v, vals in e.cons.items())


class Builder:
    def __init__(self, g, enums):
        self.g = g
        self.enums = enums
        self.reg = {n: i for i, n in enumerate(enums.lists['REG'])}

    def found_action(self, e, nbytes):
        act = []
        if e.plus_r is not None:
            act.append(cap('RM', 8 * e.plus_r + 5, 3))
        if e.lockable:
            act.append(const('LOCKABLE', 1))
        if e.rep_able:
            act.append(const('REP_ABLE', 1))
        looks = []
        for op in e.operands:
            if op.otype == 'IMM_CONST':
                act.append(const(op.name, 1))
            elif op.otype == 'REG':
                act.append(const(op.name, self.reg[op.value]))
            else:
                looks.append(lookup(op.value, op.name))
        for s in e.sets:
            if s[0] == 'const':
                act.append(const(s[1], s[2]))
            else:
                looks.append(lookup(s[1], s[2]))
        return act + looks

    def chain(self, e, nbytes):
        n = self.g.found(e, self.found_action(e, nbytes))
        for c in reversed(e.calls):
            n = self.g.call('INSTRUCTIONS' if not e.vex else 'AVX_INSTRUCTIONS', c, n)
        return n

    def suffix_chain(self, entries):
        """Forms told apart by an opcode byte after their operands: the calls, then that byte."""
        calls = entries[0].calls
        if any(e.suffix is None or e.calls != calls for e in entries) or \
                len(set(e.suffix for e in entries)) != len(entries):
            raise GrammarError('%s and %s: forms with an opcode suffix need the same operands and distinct suffixes'
                               % (entries[0].where, entries[-1].where))
        n = self.g.read('INSTRUCTIONS', 8, {e.suffix: self.g.found(e, self.found_action(e, 0)) for e in entries})
        for c in reversed(calls):
            n = self.g.call('INSTRUCTIONS', c, n)
        return n

    def decide(self, entries, tested, nbytes, nt):
        if not entries:
            return None
        for var, dom in gr.VARS:
            if var in tested or not any(var in e.cons for e in entries):
                continue
            branches = {}
            for val in range(dom):
                sub = [e for e in entries if var not in e.cons or val in e.cons[var]]
                child = self.decide(sub, tested | {var}, nbytes, nt)
                if child is not None:
                    branches[val] = child
            if not branches:
                return None
            kids = set(id(c) for c in branches.values())
            if len(branches) == dom and len(kids) == 1:
                return next(iter(branches.values()))
            return self.g.select(nt, var, dom - 1, branches)
        ranked = sorted(entries, key=lambda e: (e.prio, specificity(e)), reverse=True)
        if ranked[0].suffix is not None:
            return self.suffix_chain([e for e in ranked if (e.prio, specificity(e)) ==
                                      (ranked[0].prio, specificity(ranked[0]))])
        if len(ranked) > 1 and (ranked[0].prio, specificity(ranked[0])) == (ranked[1].prio, specificity(ranked[1])):
            raise GrammarError('%s and %s: the same bytes decode as both (%s, %s); add a constraint or prio='
                               % (ranked[0].where, ranked[1].where, ranked[0].form, ranked[1].form))
        return self.chain(ranked[0], nbytes)

    def group(self, entries, nbytes, nt):
        modrm = set(e.modrm for e in entries)
        if len(modrm) > 1:
            raise GrammarError('%s and %s: the same opcode with and without a ModRM byte'
                               % (entries[0].where, entries[1].where))
        n = self.decide(entries, frozenset(), nbytes, nt)
        if n is None:
            return None
        if modrm.pop():
            p = 8 * nbytes
            n = self.g.with_head(n, 8, [cap('MOD', p, 2), cap('REG', p + 2, 3), cap('RM', p + 5, 3)])
        return n

    def opcode_map(self, entries, depth, nt):
        branches = {}
        for b in range(256):
            here = [e for e in entries if len(e.opcode) > depth and
                    (e.opcode[depth] == b if e.plus_r != depth else e.opcode[depth] == b & 0xF8)]
            if not here:
                continue
            final = [e for e in here if len(e.opcode) == depth + 1]
            deeper = [e for e in here if len(e.opcode) > depth + 1]
            if final and deeper:
                raise GrammarError('%s: opcode byte %02X both ends %s and continues %s'
                                   % (final[0].where, b, final[0].form, deeper[0].form))
            child = self.opcode_map(deeper, depth + 1, nt) if deeper else self.group(final, depth + 1, nt)
            if child is not None:
                branches[b] = child
        return self.g.read(nt, 8, branches)

    def build(self, entries):
        g = self.g
        legacy = [e for e in entries if not e.vex]
        vex = [e for e in entries if e.vex]
        g.subgraphs['INSTRUCTIONS'] = self.opcode_map(legacy, 0, 'INSTRUCTIONS')
        g.subgraphs['AVX_INSTRUCTIONS'] = g.equals('AVX_INSTRUCTIONS', 'VEXVALID', 1,
                                                   self.opcode_map(vex, 0, 'AVX_INSTRUCTIONS'))
        # The splitter continues straight into the instruction subgraph it selects.
        g.subgraphs['AVX_SPLITTER'] = g.select('AVX_SPLITTER', 'VEXVALID', 1, {
            0: g.subgraphs['INSTRUCTIONS'], 1: g.subgraphs['AVX_INSTRUCTIONS']})
        root = g.accept('ISA')
        for nt in reversed(['PREFIXES', 'NEWVEX_PREFIX', 'OSZ_NONTERM', 'ASZ_NONTERM', 'AVX_SPLITTER']):
            root = g.call('ISA', nt, root)
        return root


# --- checks -------------------------------------------------------------------------
def check_graph(nodes, enums, rows_of):
    if nodes[0].kind != gg.CALL or nodes[0].nonterminal != 'ISA':
        raise GrammarError('node 0 is not the root subgraph')
    starts = set()
    for n in nodes:
        if n.kind == gg.CALL:
            starts.add(n.value.id)
            if n.next.id == 0:
                raise GrammarError('a CALL continues at node 0')
        if n.branches:
            for _, c in n.branches:
                if c.id == 0:
                    raise GrammarError('a successor names node 0')
        if n.kind == gg.READ and not (1 <= n.width <= 32):
            raise GrammarError('READ width %d out of range' % n.width)
        if n.consume > 64:
            raise GrammarError('consume %d out of range' % n.consume)
        if n.kind == gg.ACCEPT_RESTART and n.nonterminal != 'PREFIXES':
            raise GrammarError('ACCEPT_RESTART outside the prefix subgraph')
    # Frames: nodes reachable from a start without crossing CALL edges.
    def frame(start):
        seen, stack, calls, ncalls_max = set(), [start], set(), 0
        while stack:
            n = stack.pop()
            if id(n) in seen:
                continue
            seen.add(id(n))
            if n.kind == gg.CALL:
                calls.add(n.value.id)
                stack.append(n.next)
            elif n.branches:
                stack.extend(c for _, c in n.branches)
        return calls
    callees = {s: frame(nodes[s]) for s in starts | {0}}
    depth = {}

    def d(s, path):
        if s in path:
            raise GrammarError('subgraph at node %d calls itself' % s)
        if s not in depth:
            depth[s] = 1 + max([d(c, path | {s}) for c in callees[s]] + [0])
        return depth[s]
    maxdepth = d(0, frozenset())
    if maxdepth > MAX_CALL_DEPTH:
        raise GrammarError('subgraphs nest %d deep' % maxdepth)
    # The longest chain of CALLs within one frame bounds its token list.
    longest = {}

    def calls_from(n):
        if id(n) not in longest:
            if n.kind == gg.CALL:
                longest[id(n)] = 1 + calls_from(n.next)
            elif n.branches:
                longest[id(n)] = max([calls_from(c) for _, c in n.branches] + [0])
            else:
                longest[id(n)] = 0
        return longest[id(n)]
    sys.setrecursionlimit(100000)
    for s in starts | {0}:
        if s != 0 and 1 + calls_from(nodes[s]) > MAX_TOKENS:
            raise GrammarError('the subgraph at node %d needs more than %d tokens' % (s, MAX_TOKENS))
    noperands = len(enums.lists['OPERAND']) - 1
    for n in nodes:
        if n.kind == gg.FOUND and n.id not in rows_of:
            raise GrammarError('FOUND node without a row')
        if n.kind in (gg.SELECT, gg.EQUALS) and enums.value('OPERAND', n.operand) >= noperands:
            raise GrammarError('a node tests operand %s, outside the record' % n.operand)
        if n.branches and any(k > n.value and n.kind != gg.EQUALS for k, _ in n.branches):
            raise GrammarError('a branch index is above the node\'s largest index')
    return len(starts) + 1, maxdepth


# --- C++ output -----------------------------------------------------------------------
def cname(s):
    return s


def enum_prefix(name):
    return 'VUQ_%s_' % name


def emit_header(enums, forms):
    L = ['// Generated by decoder/tools/gen_decoder.py from decoder/grammar/. Do not edit.',
         '#pragma once', '']
    lists = dict(enums.lists)
    lists['IFORM'] = ['INVALID'] + [f for f in forms] + ['LAST']
    for name in enums.order + ['IFORM']:
        vals = lists[name]
        L.append('typedef enum {')
        for i, v in enumerate(vals):
            L.append('  %s%s = %d,' % (enum_prefix(name), v, i))
        L.append('} VUQ_%s_ENUM_T;' % name)
        L.append('')
    # The longest names, for the printers' fixed-size copies of them.
    for name in ('REG', 'ICLASS'):
        L.append('enum { VUQ_%s_NAME_MAX = %d };' % (name, max(len(v) for v in lists[name])))
    L.append('')
    return '\n'.join(L) + '\n', lists


def emit_action(fn, act, enums):
    L = ['static void %s(VUQ_DECODED_INST_T* d) {' % fn]
    if any(p[0] == 'cap' for p in act):
        L.append('  const uint8_t* tk = ((const VUQ_DECODE_STATE_T*)d->scratch)->tokens;')
    for p in act:
        if p[0] == 'const':
            L.append('  V(%s) = %d;' % (p[1], p[2]))
        elif p[0] == 'cap':
            _, op, ntok, pos, n = p
            expr = ' + '.join(['tk[%d]' % i for i in range(ntok + 1)] + ([str(pos)] if pos else []))
            L.append('  V(%s) = (uint16_t)vuq_decode_capture(d, %s, %d);' % (op, expr, n))
        elif p[0] == 'lookup':
            L.append('  vuq_lookup_%s(d);' % p[1])
            L.append('  V(%s) = V(OUTREG);' % p[2])
        elif p[0] == 'error':
            L.append('  V(ERROR) = VUQ_ERROR_GENERAL_ERROR;')
    L.append('}')
    return L


def compiled_subgraphs(nodes):
    """Every subgraph (node 0 and each node that a CALL names) is also generated as a
    function; the walk runs a function in place of the subgraph's nodes, with the same
    effect on the record and the bit position. Returns {start node id: member nodes} with
    callees before their callers."""
    byid = {n.id: n for n in nodes}
    starts = sorted(set([0] + [n.value.id for n in nodes if n.kind == gg.CALL]))
    members, callees, restarting = {}, {}, set()
    for s in starts:
        seen, stack, ids, calls = [], [byid[s]], set(), set()
        while stack:
            n = stack.pop()
            if n.id in ids:
                continue
            ids.add(n.id)
            seen.append(n)
            if n.kind in (gg.SELECT, gg.EQUALS, gg.READ):
                stack.extend(c for _, c in n.branches)
            elif n.kind == gg.CALL:
                calls.add(n.value.id)
                stack.append(n.next)
            elif n.kind == gg.ACCEPT_RESTART:
                restarting.add(s)
            elif n.kind not in (gg.ACCEPT, gg.FOUND):
                raise GrammarError('node %d: kind %d cannot be generated as code' % (n.id, n.kind))
        members[s] = sorted(seen, key=lambda n: n.id)
        callees[s] = calls
    # A restart continues the calling frame at node 0, so only the frame of node 0 may
    # call a subgraph that restarts.
    for s in starts:
        for c in callees[s]:
            if c in restarting and 0 not in set(n.id for n in members[s]):
                raise GrammarError('subgraph %d calls the restarting subgraph %d away from node 0' % (s, c))
    out, done = {}, set()

    def visit(s, path):
        if s in done:
            return
        if s in path:
            raise GrammarError('subgraph %d calls itself' % s)
        for c in sorted(callees[s]):
            visit(c, path | {s})
        done.add(s)
        out[s] = members[s]
    for s in starts:
        visit(s, frozenset())
    return out


def emit_action_inline(L, act, indent='  '):
    """The primitives of an action, written in place (the frame's tokens are tk[])."""
    for p in act:
        if p[0] == 'const':
            L.append('%sV(%s) = %d;' % (indent, p[1], p[2]))
        elif p[0] == 'cap':
            _, op, ntok, pos, n = p
            expr = ' + '.join(['tk[%d]' % i for i in range(ntok + 1)] + ([str(pos)] if pos else []))
            L.append('%sV(%s) = (uint16_t)vuq_decode_capture(d, %s, %d);' % (indent, op, expr, n))
        elif p[0] == 'lookup':
            L.append('%svuq_lookup_%s(d);' % (indent, p[1]))
            L.append('%sV(%s) = V(OUTREG);' % (indent, p[2]))
        elif p[0] == 'error':
            L.append('%sV(ERROR) = VUQ_ERROR_GENERAL_ERROR;' % indent)


def emit_compiled(L, start, members, rows_of, inline=False):
    fn = 'vuq_decode_compiled_%d' % start
    # The token list: entry 0 is the frame's entry position; each CALL result appends
    # one entry (added to the last one after a result that restarted the frame).
    tokens = any(n.kind == gg.CALL for n in members) and any(
        p[0] == 'cap' and p[2] > 0 for n in members for p in n.action)
    restarts = any(n.kind == gg.CALL for n in members) and any(n.id == 0 for n in members)
    L.append('%sstatic int %s(VUQ_DECODED_INST_T* d, uint32_t* pos_io, uint32_t avail, uint32_t* bits_out, '
             'int* restart_out) {' % ('__attribute__((always_inline)) inline ' if inline else '', fn))
    L.append('  uint32_t pos = *pos_io;')
    L.append('  const uint32_t entry = pos;')
    L.append('  uint32_t bits = 0;')
    if tokens:
        L.append('  uint8_t tk[32] = {(uint8_t)(entry & 0xFF)};')
        L.append('  unsigned ntk = 1;')
    else:
        L.append('  const uint8_t tk[1] = {(uint8_t)(entry & 0xFF)};')
    if restarts:
        L.append('  int merge = 0;')
        L.append('  (void)merge;')
    L.append('  unsigned v;')
    L.append('  (void)v; (void)tk; (void)avail;')
    L.append('  goto n%d;' % start)

    def miss(n):
        if n.optional:
            return 'goto empty'
        return 'goto nomatch'
    for n in members:
        L.append(' n%d:' % n.id)
        if n.consume:
            L.append('  if (pos + %d > avail) { V(ERROR) = avail < 120 ? VUQ_ERROR_BUFFER_TOO_SHORT : '
                     'VUQ_ERROR_GENERAL_ERROR; goto fail; }' % n.consume)
            L.append('  pos += %d; bits += %d;' % (n.consume, n.consume))
        if n.kind == gg.CALL:
            emit_action_inline(L, n.action)
            L.append('  {')
            L.append('    uint32_t b;')
            L.append('    int r = 0;')
            L.append('    if (!vuq_decode_compiled_%d(d, &pos, avail, &b, &r)) goto fail;' % n.value.id)
            L.append('    bits += b;')
            if restarts:
                if tokens:
                    L.append('    if (merge) tk[ntk - 1] = (uint8_t)(tk[ntk - 1] + b);')
                    L.append('    else if (ntk < 32) tk[ntk++] = (uint8_t)b;')
                L.append('    merge = r;')
                L.append('    if (r) goto n0;')
            elif tokens:
                L.append('    if (ntk < 32) tk[ntk++] = (uint8_t)b;')
            L.append('  }')
            L.append('  goto n%d;' % n.next.id)
            continue
        if n.kind == gg.FOUND:
            emit_action_inline(L, n.action)
            L.append('  if (V(ERROR)) goto fail;')
            L.append('  d->inst_row = &vuq_inst_table[%d];' % rows_of[n.id])
            L.append('  V(ICLASS) = VUQ_ICLASS_%s;' % n.entry.iclass)
            L.append('  if (!vuq_decode_check_prefixes(d)) goto fail;')
            L.append('  *restart_out = 0;')
            L.append('  goto done;')
            continue
        if n.kind in (gg.ACCEPT, gg.ACCEPT_RESTART):
            emit_action_inline(L, n.action)
            L.append('  if (V(ERROR)) goto fail;')
            L.append('  *restart_out = %d;' % (1 if n.kind == gg.ACCEPT_RESTART else 0))
            L.append('  goto done;')
            continue
        br = dict(n.branches)
        if n.kind == gg.READ:
            L.append('  if (pos + %d > avail) { V(ERROR) = VUQ_ERROR_BUFFER_TOO_SHORT; goto fail; }' % n.width)
            emit_action_inline(L, n.action)
            L.append('  v = vuq_decode_capture(d, pos, %d);' % n.width)
            L.append('  pos += %d; bits += %d;' % (n.width, n.width))
        elif n.kind == gg.SELECT:
            emit_action_inline(L, n.action)
            L.append('  v = V(%s);' % n.operand)
            L.append('  if (v > %du) v = %du;' % (n.value, n.value))
        else:  # EQUALS
            emit_action_inline(L, n.action)
            L.append('  v = V(%s) == %d;' % (n.operand, n.value))
        L.append('  switch (v) {')
        for k, c in sorted(br.items()):
            L.append('    case %d: goto n%d;' % (k, c.id))
        L.append('    default: %s;' % miss(n))
        L.append('  }')
    L.append(' done:')
    L.append('  *bits_out = bits;')
    L.append('  *pos_io = pos;')
    L.append('  return 1;')
    L.append(' empty:')
    L.append('  *bits_out = 0;')
    L.append('  *restart_out = 0;')
    L.append('  *pos_io = entry;')
    L.append('  return 1;')
    L.append(' nomatch:')
    L.append('  pos = entry;')
    L.append(' fail:')
    L.append('  *pos_io = pos;')
    L.append('  return 0;')
    L.append('}')
    return fn


def emit_array(L, ctype, name, rows, count=None):
    """A constant table (`rows` are its lines) and its entry count."""
    count = len(rows) if count is None else count
    L.append('const %s %s[%d] = {' % (ctype, name, count))
    L += rows
    L.append('};')
    L.append('const unsigned %s_count = %d;' % (name.replace('_table', ''), count))


def main(argv):
    quiet = '--quiet' in argv
    args = [a for a in argv[1:] if not a.startswith('--')]
    if len(args) != 2:
        sys.stderr.write(__doc__)
        return 2
    gdir, odir = args
    try:
        enums = Enums(os.path.join(gdir, 'enums.txt'))
        entries = []
        files = sorted(f for f in os.listdir(gdir) if f.endswith('.txt') and f not in ('enums.txt', 'flags.txt'))
        for f in files:
            gr.parse_file(os.path.join(gdir, f), enums, entries)
        for e in entries:
            for c in e.calls:
                pass
        gr.assign_form_names(entries, enums)
        g = gg.Graph()
        build_shared(g, {n: i for i, n in enumerate(enums.lists['REG'])})
        for e in entries:
            for c in e.calls:
                if c not in g.subgraphs:
                    raise GrammarError('%s: nonterminal %s has no subgraph' % (e.where, c))
        b = Builder(g, enums)
        root = b.build(entries)
        nodes = g.number(root)

        # forms, ordered class by class then by name
        iclass_val = lambda c: enums.value('ICLASS', c)
        form_entry = {}
        for e in entries:
            form_entry.setdefault(e.form, e)
        forms = sorted(form_entry, key=lambda f: (iclass_val(form_entry[f].iclass), f.encode()))
        form_num = {f: i + 1 for i, f in enumerate(forms)}
        founds = [n for n in nodes if n.kind == gg.FOUND]
        founds.sort(key=lambda n: (form_num[n.entry.form], n.id))
        rows_of = {n.id: i + 1 for i, n in enumerate(founds)}
        nsub, depth = check_graph(nodes, enums, rows_of)
        used = set(e.form for e in (n.entry for n in founds))
        unused = [e for e in entries if e.form not in used]
        if unused:
            raise GrammarError('%s: form %s is never reached by the decode graph (shadowed?)'
                               % (unused[0].where, unused[0].form))
        flag_sets, complex_flags = flags.assign(os.path.join(gdir, 'flags.txt'), entries, enums)
        if len(flag_sets) > FLAG_SET_TABLE or len(complex_flags) > COMPLEX_FLAGS_TABLE:
            raise GrammarError('flags.txt: %d flag sets and %d complex records exceed the tables (%d, %d)'
                               % (len(flag_sets) - 1, len(complex_flags) - 1, FLAG_SET_TABLE - 1,
                                  COMPLEX_FLAGS_TABLE - 1))
    except GrammarError as ex:
        sys.stderr.write('gen_decoder: error: %s\n' % ex)
        return 1

    header, lists = emit_header(enums, forms)
    os.makedirs(odir, exist_ok=True)
    write_if_changed(os.path.join(odir, 'vuq_enums.h'), header)

    L = ['// Generated by decoder/tools/gen_decoder.py from decoder/grammar/. Do not edit.',
         '#include "vuq_decoder.h"', '#include "vuq_internal.h"', '']
    # name tables
    for name in enums.order + ['IFORM']:
        vals = lists[name]
        L.append('const VUQ_ENUM_NAME_T vuq_%s_names[%d] = {' % (name.lower(), len(vals) + 1))
        for i, v in enumerate(vals):
            L.append('  {"%s", %d},' % (v, i))
        L.append('  {nullptr, %d}};' % (len(vals) - 1))
    # form info
    L.append('const VUQ_IFORM_INFO_T vuq_iform_info_table[%d] = {' % (len(forms) + 1))
    L.append('  {0, 0, 0, 0},')
    for f in forms:
        e = form_entry[f]
        L.append('  {VUQ_ICLASS_%s, VUQ_CATEGORY_%s, VUQ_EXTENSION_%s, %d},  // %s'
                 % (e.iclass, e.cat, e.ext, gr.ISA_SETS[e.isa], f))
    L.append('};')
    L.append('const unsigned vuq_iform_count = %d;' % (len(forms) + 1))  # forms and row 0
    # instruction rows and operands
    oprows = []
    inst = ['  {0, 0, 0, 0, 0, 0, 0},']
    for n in founds:
        e = n.entry
        first = len(oprows)
        for op in e.operands:
            if op.otype == 'REG':
                val = 'VUQ_REG_' + op.value
                otype = 'VUQ_OPERAND_TYPE_REG'
            elif op.otype == 'NT_LOOKUP_FN':
                val = 'VUQ_NONTERMINAL_' + op.value
                otype = 'VUQ_OPERAND_TYPE_NT_LOOKUP_FN'
            else:
                val = '1'
                otype = 'VUQ_OPERAND_TYPE_IMM_CONST'
            oprows.append('  {VUQ_OPERAND_%s, %d, %d, %d, %s, 0, {0, 0, 0}, %s},'
                          % (op.name, op.vis, op.action, op.width, otype, val))
        attr = e.attr
        if any(op.vis == 1 and op.width == enums.value('OPERAND_WIDTH', 'B') and
               op.name not in ('IMM0', 'IMM1', 'RELBR') for op in e.operands):
            attr |= 0x10
        inst.append('  {%d, %d, %d, VUQ_IFORM_%s, %d, %d, 0x%xull},  // row %d'
                    % (len(e.operands), 0 if e.ring0 else 3, e.flags_index, e.form, first, e.complex_flags, attr,
                       rows_of[n.id]))
    oprows.append('  {0, 0, 0, 0, 0, 0, {0, 0, 0}, 0},')
    emit_array(L, 'VUQ_INST_T', 'vuq_inst_table', inst)
    emit_array(L, 'VUQ_OPERAND_T', 'vuq_operand_table', oprows)
    # lookups
    L.append('')
    nt_tables, nt_disp, nt_inits = lookups.emit(L, enums)
    # actions
    actions = {}
    for n in nodes:
        if n.action and n.action not in actions:
            actions[n.action] = 'vuq_decode_graph_action_%d' % len(actions)
    for act, fn in actions.items():
        L += emit_action(fn, act, enums)
    # next table and graph
    nxt = [0]
    rows = []
    kinds = {}
    for n in nodes:
        kinds[n.kind] = kinds.get(n.kind, 0) + 1
        base = 0
        if n.branches is not None:
            base = len(nxt)
            tbl = [0] * (n.value + 1)
            for k, c in n.branches:
                tbl[k] = c.id
            nxt += tbl
        if n.kind == gg.CALL:
            value, nx = n.value.id, n.next.id
        elif n.kind == gg.FOUND:
            value, nx = rows_of[n.id], 0
        elif n.kind in (gg.ACCEPT, gg.ACCEPT_RESTART):
            value, nx = 0, 0
        else:
            value, nx = n.value, base
        op = ('VUQ_OPERAND_' + n.operand) if n.operand else '0'
        ntv = ('VUQ_NONTERMINAL_' + n.nonterminal) if (n.nonterminal and n.kind not in (
            gg.ACCEPT, gg.ACCEPT_RESTART, gg.FOUND)) else '0'
        rows.append('  {%s, %d, %d, %d, %d, %d, %d, %s, %s},'
                    % (actions[n.action] if n.action else 'nullptr', value, nx, n.kind, n.optional,
                       n.width, n.consume, op, ntv))
    try:
        compiled = compiled_subgraphs(nodes)
    except GrammarError as ex:
        sys.stderr.write('gen_decoder: error: %s\n' % ex)
        return 1
    # A subgraph with one caller, and a leaf of a few nodes, is written into its callers.
    call_sites = {}
    for n in nodes:
        if n.kind == gg.CALL:
            call_sites[n.value.id] = call_sites.get(n.value.id, 0) + 1
    cfns = {}
    for start, members in compiled.items():
        inline = start != 0 and ((call_sites.get(start, 0) == 1 and len(members) <= 300) or len(members) <= 4)
        cfns[start] = emit_compiled(L, start, members, rows_of, inline)
    L.append('VUQ_COMPILED_SUBGRAPH_T vuq_decode_graph_compiled[%d];' % len(nodes))
    L.append('void vuq_init_compiled_subgraphs(void) {')
    for start, fn in sorted(cfns.items()):
        L.append('  vuq_decode_graph_compiled[%d] = %s;' % (start, fn))
    L.append('}')
    emit_array(L, 'VUQ_DECODE_NODE_T', 'vuq_decode_graph', rows)
    emit_array(L, 'int32_t', 'vuq_decode_graph_next',
               ['  ' + ', '.join(str(x) for x in nxt[i:i + 16]) + ',' for i in range(0, len(nxt), 16)], len(nxt))
    write_if_changed(os.path.join(odir, 'vuq_tables_gen.cpp'), '\n'.join(L) + '\n')
    write_if_changed(os.path.join(odir, 'vuq_flags_gen.cpp'),
                     '\n'.join(flags.emit(flag_sets, complex_flags, enums)) + '\n')

    if not quiet:
        print('gen_decoder: %d grammar lines, %d classes, %d forms, %d instruction rows, %d operand rows'
              % (len(entries), len(set(e.iclass for e in entries)), len(forms), len(founds), len(oprows)))
        print('gen_decoder: %d nodes (%s), %d next entries, %d actions, %d subgraphs nesting %d deep'
              % (len(nodes), ', '.join('%s %d' % (gg.KIND_NAMES[k], v) for k, v in sorted(kinds.items())),
                 len(nxt), len(actions), nsub, depth))
        print('gen_decoder: %d register lookups, %d dispatchers, %d lookup initialisers, %d compiled subgraphs'
              % (nt_tables, nt_disp, nt_inits, len(compiled)))
        print('gen_decoder: %d flag sets, %d complex flag records, %d rows with flags'
              % (len(flag_sets) - 1, len(complex_flags) - 1, sum(1 for e in entries if e.flags_index)))
        print('gen_decoder: %s' % REFERENCE_COUNTS)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
