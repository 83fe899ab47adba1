#!/usr/bin/env python3
"""Generates the encoder's per-class BIND and EMIT functions and its class table from
the rule files in decoder/encoder/rules/.

usage: gen_encoder.py RULES_DIR ENUMS_TXT OUT_DIR [--quiet] [--list-unreachable]

Writes OUT_DIR/vuq_encode_gen.cpp (only when its contents change) and prints the counts
of classes and rules. Stops with the file and line on an unknown class, operand, register,
width, field or nonterminal name, on a duplicate class or rule number, on a rule that no
request can reach without its `never` mark, and on a `never` mark on a reachable rule.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vuqgen.enums import Enums, GrammarError  # noqa: E402
from vuqgen.output import write_if_changed  # noqa: E402

# The complete instruction set, for comparison with the counts printed: 908 classes (760
# in the rule tables of the per-class parts, 64 general-purpose, control, string, system and
# x87 classes and 103 MMX, SSE, 3DNow! and AVX classes in the member-rule parts, 18 of the
# latter's first group also in the tables), 808 distinct BIND functions, 908 EMIT functions.
REFERENCE_COUNTS = ('reference: 908 classes (760 from the rule tables, 46 further general-purpose, control, '
                    'string, system and x87 classes, 103 further MMX, SSE, 3DNow! and AVX classes: 62 legacy-encoded, '
                    '41 VEX-encoded), '
                    '808 distinct BIND functions, 908 EMIT functions')

REG_BINDERS = {
    'GPR8_R', 'GPR8_B', 'GPR16_R', 'GPR16_B', 'GPR32_R', 'GPR32_B', 'GPR64_R', 'GPR64_B',
    'GPRV_R', 'GPRV_B', 'GPRZ_R', 'GPRZ_B', 'GPRY_R', 'GPRY_B', 'CR_R', 'DR_R', 'SEG', 'X87',
    'MMX_R', 'MMX_B', 'XMM_R', 'XMM_B', 'XMM_N', 'XMM_SE', 'XMM_SE64', 'YMM_R', 'YMM_B', 'YMM_N',
    'YMM_SE', 'YMM_SE64', 'OEAX', 'ORAX', 'ARAX', 'ARCX', 'ARDX', 'ARBX', 'ARSP', 'ARBP', 'ARSI', 'ARDI'}
IMM_BINDERS = {'SIMM8', 'UIMM8', 'UIMM16', 'SIMMZ', 'UIMMV', 'UIMM8_1', 'BRDISP8', 'BRDISP32', 'BRDISPZ'}
CALLS = {
    'FORCE64': 'vuq_encode_nt_FORCE64_bind(r)',
    'DF64': 'vuq_encode_nt_DF64_bind(r)',
    'CR_WIDTH': 'vuq_encode_nt_CR_WIDTH_bind(r)',
    'memory': 'vuq_encode_modrm_bind(r)',
    'MEMDISPV': 'vuq_encode_nt_MEMDISPV_bind(r)',
    'OVERRIDE_SEG0': 'vuq_encode_nt_OVERRIDE_SEG0_bind(r)',
    'OVERRIDE_SEG1': 'vuq_encode_nt_OVERRIDE_SEG1_bind(r)',
    'SE_IMM8': 'vuq_encode_nt_SE_IMM8_bind(r)',
    'AGEN_NO_SEGMENT': 'vuq_encode_agen_no_segment_bind(r)',
}
# Calls that always succeed in a valid mode; they do not change what a rule accepts.
TOTAL_CALLS = {'FORCE64', 'DF64', 'CR_WIDTH'}
EMITTERS = {'UIMM8', 'SIMM8', 'SIMMZ', 'UIMMV', 'UIMM16', 'UIMM8_1', 'SE_IMM8', 'BRDISP8', 'BRDISPZ',
            'BRDISP32', 'MEMDISPV'}
ORDER_NAMES = {'REG0', 'REG1', 'REG2', 'REG3', 'MEM0', 'MEM1', 'IMM0', 'IMM1', 'RELBR', 'PTR', 'AGEN'}
MODES = {'16': 0, '32': 1, '64': 2}
SIZES = {'16': 1, '32': 2, '64': 3}
# Operand-order patterns compared in one step by the three- and four-name rules.
PATTERNS = [
    ['MEM0'], ['REG0'], [], ['REG0', 'MEM0'], ['REG0', 'REG1'], ['RELBR'], ['REG0', 'REG1', 'MEM0'],
    ['REG0', 'REG1', 'REG2'], ['MEM0', 'REG0'], ['REG0', 'REG1', 'REG2', 'IMM0'],
    ['REG0', 'REG1', 'MEM0', 'IMM0'], ['REG0', 'REG1', 'IMM0'], ['REG0', 'MEM0', 'IMM0'], ['MEM0', 'IMM0'],
    ['REG0', 'IMM0'], ['REG0', 'REG1', 'IMM0', 'IMM1'], ['IMM0'], ['IMM0', 'REG0'], ['PTR', 'IMM0'],
    ['REG0', 'REG1', 'MEM0', 'REG2'], ['REG0', 'REG1', 'REG2', 'REG3'], ['MEM0', 'REG0', 'REG1'],
    ['MEM0', 'REG0', 'IMM0'], ['IMM0', 'IMM1'], ['MEM0', 'REG1'], ['REG0', 'IMM0', 'IMM1'],
    ['MEM0', 'REG1', 'IMM0'], ['REG0', 'AGEN']]


class Rule:
    def __init__(self, where, cls, num):
        self.where = where
        self.cls = cls
        self.num = num
        self.order = []
        self.tests = []     # C conditions without side effects, in order
        self.binds = []     # (kind, text): register binders, with writes
        self.sig_ops = []   # normalised operand tests, for the reachability check
        self.conds = []     # normalised conditions
        self.stores = []    # (field, value)
        self.calls = []     # names of CALLS, in order
        self.imms = []      # immediate and displacement binders, in operand order
        self.emit = []      # ('byte', v) ('modrm', reg or None, use_mod) ('plus', byte, field) ('emit', name)
        self.never = False
        self.emit_only = False  # a case of the EMIT that the BIND never chooses
        self.memory = False

    def accept_sig(self):
        calls = tuple(c for c in self.calls if c not in TOTAL_CALLS)
        return (tuple(self.order), tuple(self.sig_ops), calls)


def fail(where, msg):
    raise GrammarError('%s: %s' % (where, msg))


def norm_binder(b):
    return b[:-2] if b.endswith(('_R', '_B')) and b not in ('CR_R', 'DR_R') else b


class Parser:
    def __init__(self, enums):
        self.e = enums
        self.regs = set(enums.lists['REG'])
        self.ops = set(enums.lists['OPERAND'])
        self.widths = set(enums.lists['OPERAND_WIDTH'])

    def operand(self, r, item):
        m = re.match(r'^(REG[0-3])=([A-Z0-9]+)$', item)
        if m:
            name, reg = m.groups()
            if reg not in self.regs:
                fail(r.where, 'unknown register %r' % reg)
            r.order.append(name)
            r.tests.append('OV(%s) == VUQ_REG_%s' % (name, reg))
            r.sig_ops.append((name, '=' + reg))
            return
        m = re.match(r'^(REG[0-3]):([A-Z0-9_]+)$', item)
        if m:
            name, b = m.groups()
            if b not in REG_BINDERS:
                fail(r.where, 'unknown register nonterminal %r' % b)
            r.order.append(name)
            r.tests.append('vuq_encode_nt_%s_bind(r, OV(%s))' % (b, name))
            r.sig_ops.append((name, ':' + norm_binder(b)))
            return
        m = re.match(r'^(MEM[01]):([A-Z0-9_]+)( \(no base, no index\))?$', item)
        if m:
            name, w, shape = m.groups()
            if w not in self.widths:
                fail(r.where, 'unknown width code %r' % w)
            r.order.append(name)
            r.tests.append('OV(%s) == 1' % name)
            r.tests.append('vuq_encode_check_memory_width(r, VUQ_OPERAND_WIDTH_%s)' % w)
            if shape:
                r.tests.append('OV(BASE0) == 0 && OV(INDEX) == 0')
            r.sig_ops.append((name, w + (shape or '')))
            return
        m = re.match(r'^(IMM[01]|RELBR|PTR):([A-Z0-9_]+)$', item)
        if m:
            name, b = m.groups()
            if b not in IMM_BINDERS:
                fail(r.where, 'unknown immediate nonterminal %r' % b)
            r.order.append(name)
            r.tests.append('OV(%s) == 1' % name)
            r.imms.append(b)
            r.sig_ops.append((name, b))
            return
        if re.match(r'^IMM0=1 \(ONE\)$', item):
            r.order.append('IMM0')
            r.tests.append('OV(IMM0) == 1')
            r.imms.append('ONE')
            r.sig_ops.append(('IMM0', 'ONE'))
            return
        if item == 'AGEN':
            r.order.append('AGEN')
            r.tests.append('OV(AGEN) == 1')
            r.sig_ops.append(('AGEN', ''))
            return
        fail(r.where, 'cannot read operand %r' % item)

    def bind(self, r, item):
        if item in ('-', ''):
            return
        m = re.match(r'^(MODE|EOSZ|REP|MODEP5) (not )?(\d+)$', item)
        if m:
            f, neg, v = m.groups()
            val = MODES.get(v) if f == 'MODE' else SIZES.get(v) if f == 'EOSZ' else int(v)
            if val is None:
                fail(r.where, 'bad condition %r' % item)
            r.tests.insert(self.ncond(r), 'OV(%s) %s %d' % (f, '!=' if neg else '==', val))
            r.conds.append(item)
            return
        m = re.match(r'^(REG[0-3]) not ([A-Z0-9]+)$', item)
        if m:
            name, reg = m.groups()
            if reg not in self.regs:
                fail(r.where, 'unknown register %r' % reg)
            r.tests.insert(self.ncond(r), 'OV(%s) != VUQ_REG_%s' % (name, reg))
            r.conds.append(item)
            return
        m = re.match(r'^VEX\(VL=(\d), VEX_PREFIX=(\d), MAP=(\d)\)$', item)
        if m:
            vl, pp, mp = m.groups()
            r.stores += [('VEXVALID', 1), ('VL', int(vl)), ('VEX_PREFIX', int(pp)), ('MAP', int(mp))]
            return
        m = re.match(r'^([A-Z0-9_]+)=(\d+)$', item)
        if m:
            f, v = m.groups()
            if f not in self.ops:
                fail(r.where, 'unknown field %r' % f)
            r.stores.append((f, int(v)))
            return
        if item in CALLS:
            r.calls.append(item)
            if item == 'memory':
                r.memory = True
            return
        fail(r.where, 'cannot read bind item %r' % item)

    @staticmethod
    def ncond(r):
        # Conditions run right after the order test, before the operand tests.
        return r.ncond_count if hasattr(r, 'ncond_count') else 0

    def emit(self, r, text):
        for tok in text.split():
            if re.match(r'^[0-9A-F]{2}$', tok):
                r.emit.append(('byte', int(tok, 16)))
            elif tok == '/r':
                r.emit.append(('modrm', None, False))
            elif re.match(r'^/[0-7]$', tok):
                r.emit.append(('modrm', int(tok[1]), False))
            elif re.match(r'^[0-9A-F]{2}\+r(\(REG\))?$', tok):
                r.emit.append(('plus', int(tok[:2], 16), 'REG' if tok.endswith('(REG)') else 'RM'))
            elif tok in EMITTERS:
                r.emit.append(('emit', tok))
            else:
                fail(r.where, 'cannot read emit item %r' % tok)

    def rule(self, where, cells):
        cls, num, ops, binds, emit = cells[:5]
        if not self.e.has('ICLASS', cls) or cls in ('INVALID', 'LAST'):
            fail(where, 'unknown class %r' % cls)
        if not num.isdigit():
            fail(where, 'bad rule number %r' % num)
        r = Rule(where, cls, int(num))
        if ops != 'none':
            for item in re.split(r',\s*(?![^()]*\))', ops):
                self.operand(r, item.strip())
        for item in re.split(r',\s*(?![^()]*\))', binds):
            before = len(r.tests)
            self.bind(r, item.strip())
            if len(r.tests) != before:
                r.ncond_count = getattr(r, 'ncond_count', 0) + 1
        self.emit(r, emit)
        if len(cells) > 5:
            if cells[5] == 'never':
                r.never = True
            elif cells[5] == 'emit-only':
                r.emit_only = True
            else:
                fail(where, 'unknown mark %r' % cells[5])
        if len(r.order) > 4:
            fail(where, 'more than four operands')
        if any(n not in ORDER_NAMES for n in r.order):
            fail(where, 'bad operand')
        return r


def read_rules(rules_dir, parser):
    classes = {}
    order = []
    for fn in sorted(os.listdir(rules_dir)):
        if not fn.endswith('.txt'):
            continue
        path = os.path.join(rules_dir, fn)
        with open(path) as f:
            for lineno, raw in enumerate(f, 1):
                line = raw.split('#', 1)[0].strip()
                if not line:
                    continue
                cells = [c.strip() for c in line.split('|')]
                where = '%s:%d' % (path, lineno)
                if len(cells) not in (5, 6):
                    fail(where, 'expected CLASS | RULE | OPERANDS | BIND | EMIT [| never or emit-only]')
                r = parser.rule(where, cells)
                rules = classes.setdefault(r.cls, [])
                if not rules:
                    order.append(r.cls)
                elif rules[-1].where.split(':')[0] != path or r.num != rules[-1].num + 1:
                    if r.num <= rules[-1].num:
                        fail(where, 'duplicate rule %d of %s (first at %s)' % (r.num, r.cls, rules[r.num - 1].where
                                                                             if r.num <= len(rules) else '?'))
                    fail(where, 'rules of %s out of order or split over files' % r.cls)
                if not rules and r.num != 1:
                    fail(where, 'the rules of %s must start at 1' % r.cls)
                rules.append(r)
    return classes, order


def check_reachable(classes):
    """A rule is never chosen when an earlier rule of its class tests the same operands the
    same way, with no more conditions and no more calls that can fail."""
    unreachable = []
    for cls, rules in classes.items():
        for j, rj in enumerate(rules):
            if rj.emit_only:
                continue
            hit = None
            for ri in rules[:j]:
                if ri.emit_only:
                    continue
                if ri.accept_sig() == rj.accept_sig() and set(ri.conds) <= set(rj.conds):
                    hit = ri
                    break
                # An immediate of value 1 is also an 8-bit immediate.
                si, sj = ri.accept_sig(), rj.accept_sig()
                if si[0] == sj[0] and si[2] == sj[2] and set(ri.conds) <= set(rj.conds) and \
                        all(a == b or (a[1] in ('UIMM8', 'SIMM8') and b[1] == 'ONE' and a[0] == b[0])
                            for a, b in zip(si[1], sj[1])) and len(si[1]) == len(sj[1]):
                    hit = ri
                    break
            if hit and not rj.never:
                fail(rj.where, 'rule %d of %s is never chosen (rule %d accepts all it accepts): mark it never'
                     % (rj.num, cls, hit.num))
            if rj.never and not hit:
                fail(rj.where, 'rule %d of %s is marked never but is reachable' % (rj.num, cls))
            if hit:
                unreachable.append((cls, rj.num, hit.num))
    return unreachable


def order_test(r):
    n = len(r.order)
    parts = ['r->noperand_order == %d' % n]
    if n in (1, 2):
        parts += ['r->operand_order[%d] == VUQ_OPERAND_%s' % (i, o) for i, o in enumerate(r.order)]
    elif n >= 3:
        try:
            p = PATTERNS.index(r.order)
        except ValueError:
            fail(r.where, 'operand order %s is not one of the patterns' % ' '.join(r.order))
        parts.append('memcmp(r->operand_order, vuq_encode_operand_order_patterns[%d].names, %d) == 0' % (p, n))
    return ' && '.join(parts)


def bind_body(rules):
    out = ['  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);',
           '  VUQ_ENCODE_SNAPSHOT_T snapshot;',
           '  vuq_encode_snapshot_take(r, &snapshot);',
           '  uint16_t error = 0;']
    for r in rules:
        if r.emit_only:
            continue
        tests = r.tests or ['1']
        out.append('  if (%s) {  // rule %d' % (order_test(r), r.num))
        out.append('    if (%s) {' % ' &&\n        '.join(tests))
        for f, v in r.stores:
            out.append('      OV(%s) = %d;' % (f, v))
        calls = [CALLS[c] for c in r.calls] + ['vuq_encode_nt_%s_bind(r)' % i for i in r.imms]
        out.append('      int ok = %s;' % (' &&\n          '.join(calls) if calls else '1'))
        out.append('      v->rule = %d;' % r.num)
        out.append('      if (ok) return 1;')
        out.append('    }')
        out.append('    vuq_encode_snapshot_restore(r, &snapshot, &error);')
        out.append('  }')
    out.append('  if (error) OV(ERROR) = error;')
    out.append('  return 0;')
    return '\n'.join(out)


def emit_case(r):
    out = []
    helper = False
    for item in r.emit:
        if item[0] == 'byte':
            out.append('vuq_encode_emit_bits(r, 8, 0x%02X);' % item[1])
        elif item[0] == 'modrm':
            reg = '(OV(REG) & 7) << 3' if item[1] is None else '0x%02X' % (item[1] << 3)
            # Register rules store MOD=3; the few that do not (moves to and from control and
            # debug registers) write the mod bits the request holds, as memory rules do.
            mod = '0xC0' if ('MOD', 3) in r.stores and not r.memory else '(OV(MOD) & 3) << 6'
            out.append('vuq_encode_emit_bits(r, 8, %s | %s | (OV(RM) & 7));' % (mod, reg))
            if r.memory:
                out.append('if (ok) ok = vuq_encode_modrm_emit(r);')
                helper = True
        elif item[0] == 'plus':
            out.append('vuq_encode_emit_bits(r, 8, 0x%02X | (OV(%s) & 7));' % (item[1] & 0xF8, item[2]))
        elif item[0] == 'emit':
            out.append('if (ok) ok = vuq_encode_nt_%s_emit(r);' % item[1])
            helper = True
    if r.memory and not any(i[0] == 'modrm' for i in r.emit):
        fail(r.where, 'a memory rule needs a ModRM byte in its emit')
    del helper
    return out


def emit_body(rules):
    out = ['  VUQ_ENCODER_VARS_T* v = vuq_encode_vars(r);', '  int ok = 1;', '  switch (v->rule) {']
    for r in rules:
        out.append('    case %d:' % r.num)
        out += ['      ' + s for s in emit_case(r)]
        out.append('      break;')
    out += ['    default:', '      return 0;', '  }', '  return OV(ERROR) ? 0 : ok;']
    return '\n'.join(out)


def generate(classes, order, enums):
    lines = ['// Generated by decoder/tools/gen_encoder.py from decoder/encoder/rules/*.txt. Do not edit.',
             '#include <string.h>', '', '#include "vuq_encode_internal.h"', '']
    bodies = {}
    bind_fn = {}
    emit_fn = {}
    for cls in order:
        body = bind_body(classes[cls])
        if body in bodies:
            bind_fn[cls] = bodies[body]
        else:
            name = 'vuq_encode_%s_bind' % cls
            bodies[body] = name
            bind_fn[cls] = name
            lines += ['int %s(VUQ_ENCODE_REQUEST_T* r) {' % name, body, '}', '']
        name = 'vuq_encode_%s_emit' % cls
        emit_fn[cls] = name
        lines += ['int %s(VUQ_ENCODE_REQUEST_T* r) {' % name, emit_body(classes[cls]), '}', '']
    lines.append('void vuq_encode_init_iclass_table(void) {')
    for cls in order:
        lines.append('  vuq_encode_iclass_table[VUQ_ICLASS_%s].bind = %s;' % (cls, bind_fn[cls]))
        lines.append('  vuq_encode_iclass_table[VUQ_ICLASS_%s].emit = %s;' % (cls, emit_fn[cls]))
    lines.append('}')
    lines.append('')
    lines.append('void vuq_encode_init_operand_order_patterns(void) {')
    for i, p in enumerate(PATTERNS):
        names = ['VUQ_OPERAND_%s' % n for n in p] + ['0'] * (4 - len(p))
        lines.append('  vuq_encode_operand_order_patterns[%d] = {{%s}};' % (i, ', '.join(names)))
    lines.append('}')
    lines.append('')
    lines.append('const unsigned vuq_encode_rule_class_count = %d;' % len(order))
    return '\n'.join(lines) + '\n', len(bodies)


def main(argv):
    args = [a for a in argv[1:] if not a.startswith('--')]
    if len(args) != 3:
        sys.stderr.write(__doc__)
        return 2
    rules_dir, enums_txt, out_dir = args
    try:
        enums = Enums(enums_txt)
        classes, order = read_rules(rules_dir, Parser(enums))
        unreachable = check_reachable(classes)
        text, nbind = generate(classes, order, enums)
    except GrammarError as e:
        sys.stderr.write('gen_encoder: %s\n' % e)
        return 1
    os.makedirs(out_dir, exist_ok=True)
    write_if_changed(os.path.join(out_dir, 'vuq_encode_gen.cpp'), text)
    if '--list-unreachable' in argv:
        for cls, j, i in unreachable:
            print('  %s rule %d never chosen (rule %d first)' % (cls, j, i))
    if '--quiet' not in argv:
        nrules = sum(len(v) for v in classes.values())
        per_file = {}
        for cls in order:
            f = os.path.basename(classes[cls][0].where.split(':')[0])
            c, n = per_file.get(f, (0, 0))
            per_file[f] = (c + 1, n + len(classes[cls]))
        print('encoder rule files: ' + ', '.join('%s %d classes/%d rules' % (f, c, n)
                                                 for f, (c, n) in sorted(per_file.items())))
        missing = [c for c in enums.lists['ICLASS'][1:-1] if c not in classes]
        print('classes without rules: %d' % len(missing))
        print('encoder rules: %d classes, %d rules (%d never chosen), %d distinct BIND functions, %d EMIT functions'
              % (len(order), nrules, len(unreachable), nbind, len(order)))
        print(REFERENCE_COUNTS)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
