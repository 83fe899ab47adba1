"""Instruction grammar: one line per instruction form.

    CLASS | pattern | operands | properties

pattern     opcode bytes in hex (`0F AF`), a register-in-opcode byte (`50+r`),
            `/r` or `/0`..`/7` for a ModRM byte (with the reg field fixed),
            `modrm=XX` for a fixed ModRM byte, `VEX` for a VEX-encoded form,
            constraints `VAR=v[,v...]` on operand values (MODE, MOD, RM, REFINING,
            OSZ, REXW, EOSZ, ...), `mod=mem` (memory forms), and nonterminals
            called in order after the opcode and ModRM (`MODRM`, `SIMM8`, `DF64`, ...),
            and `suffix=XX` for an opcode byte that follows the operands (3DNow!).
            A ModRM form without `MODRM` and without a MOD constraint is a register
            form (MOD=3); with `MODRM` it is a memory form (MOD 0..2).
operands    NAME[=VALUE]:action:width[:visibility], visibility EXPL (default), IMPL
            or SUPP. VALUE is a register-lookup nonterminal or a fixed register;
            MEM0, MEM1, IMM0, IMM1, AGEN, PTR and RELBR have no value.
properties  `lock`, `rep`, `ring0`, `attr=BITS`, `form=NAME`, `cat=`, `ext=`,
            `isa=`, `prio=N`, and `set:FIELD=NT|number` for a store or a register
            lookup into a field that is not an operand (SEG0 of a string operand).
Directives  `@cat NAME`, `@ext NAME`, `@isa NAME` set the defaults of the lines below.
"""

import os
from .enums import GrammarError

# Decision variables in the order the decode tree tests them, with their domains.
VARS = [('MODE', 3), ('MOD', 4), ('REG', 8), ('RM', 8), ('REFINING', 4), ('OSZ', 2),
        ('VEX_PREFIX', 4), ('MAP', 4), ('VL', 2), ('REXW', 2), ('REXB', 2), ('REX', 2),
        ('EOSZ', 4), ('EASZ', 4), ('REP', 4), ('P4', 2), ('MODEP5', 2), ('MODEP55C', 2),
        ('VEXDEST3', 2), ('VEXDEST210', 8)]
DOMAIN = dict(VARS)

ISA_SETS = {
    'INVALID': 0, '3DNOW': 1, 'AES': 2, 'AMD': 3, 'AVX': 4, 'I186': 6, 'I286PROTECTED': 7,
    'I286REAL': 8, 'I386': 9, 'I486': 11, 'I486REAL': 12, 'I86': 13, 'LAHF': 14, 'LONGMODE': 15,
    'MOVBE': 17, 'PCLMULQDQ': 18, 'FXSAVE': 20, 'PAUSE': 21, 'MMX': 22, 'PENTIUMREAL': 23,
    'POPCNT': 24, 'PPRO': 25, 'RDPMC': 26, 'RDTSCP': 27, 'SMX': 28, 'SSE': 29, 'SSE2': 30,
    'SSE3': 31, 'SSE4': 32, 'SSE42': 33, 'SSE4A': 34, 'SSSE3': 36, 'SVM': 37, 'VTX': 38,
    'X87': 39, 'XSAVE': 40}

CONST_OPERANDS = ('MEM0', 'MEM1', 'IMM0', 'IMM1', 'AGEN', 'PTR', 'RELBR')
VIS = {'EXPL': 1, 'IMPL': 2, 'SUPP': 3}


class Operand:
    def __init__(self, name, vis, action, width, otype, value):
        self.name, self.vis, self.action, self.width, self.otype, self.value = \
            name, vis, action, width, otype, value


class Entry:
    def __init__(self):
        self.iclass = None
        self.where = None
        self.opcode = []        # list of byte values
        self.plus_r = None      # index of the register-in-opcode byte
        self.suffix = None      # opcode byte after the operands
        self.modrm = False
        self.vex = False
        self.cons = {}          # var -> frozenset of values
        self.calls = []         # nonterminals called after the opcode/ModRM
        self.operands = []
        self.sets = []          # ('lookup', nt, field) / ('const', field, value)
        self.lockable = self.rep_able = False
        self.ring0 = False
        self.attr = 0
        self.form = None
        self.cat = self.ext = self.isa = None
        self.prio = 0
        self.order = 0


def _ints(text, where):
    try:
        return frozenset(int(x, 0) for x in text.split(','))
    except ValueError:
        raise GrammarError('%s: bad value list %r' % (where, text))


def parse_file(path, enums, entries):
    defaults = {'cat': None, 'ext': None, 'isa': None}
    base = os.path.basename(path)
    with open(path) as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            where = '%s:%d' % (base, lineno)
            if line.startswith('@'):
                parts = line[1:].split()
                if len(parts) != 2 or parts[0] not in defaults:
                    raise GrammarError('%s: expected "@cat|@ext|@isa NAME", got %r' % (where, line))
                defaults[parts[0]] = parts[1]
                continue
            fields = [x.strip() for x in line.split('|')]
            if len(fields) < 3 or len(fields) > 4:
                raise GrammarError('%s: expected "CLASS | pattern | operands [| properties]"' % where)
            e = Entry()
            e.where = where
            e.order = len(entries)
            e.iclass = fields[0]
            if not enums.has('ICLASS', e.iclass) or e.iclass in ('INVALID', 'LAST'):
                raise GrammarError('%s: unknown instruction class %r' % (where, e.iclass))
            parse_pattern(e, fields[1], enums, where)
            parse_operands(e, fields[2], enums, where)
            parse_props(e, fields[3] if len(fields) > 3 else '', enums, where)
            for k in ('cat', 'ext', 'isa'):
                if getattr(e, k) is None:
                    setattr(e, k, defaults[k])
                if getattr(e, k) is None:
                    raise GrammarError('%s: no %s given (line or @%s directive)' % (where, k, k))
            enums.value('CATEGORY', e.cat)
            enums.value('EXTENSION', e.ext)
            if e.isa not in ISA_SETS:
                raise GrammarError('%s: unknown instruction-set subset %r' % (where, e.isa))
            entries.append(e)


def parse_pattern(e, text, enums, where):
    for tok in text.split():
        if tok == '/r':
            e.modrm = True
        elif len(tok) == 2 and tok[0] == '/' and tok[1] in '01234567':
            e.modrm = True
            e.cons['REG'] = frozenset([int(tok[1])])
        elif tok.startswith('modrm='):
            b = int(tok[6:], 16)
            e.modrm = True
            e.cons['MOD'] = frozenset([b >> 6])
            e.cons['REG'] = frozenset([(b >> 3) & 7])
            e.cons['RM'] = frozenset([b & 7])
        elif tok == 'VEX':
            e.vex = True
        elif tok.startswith('suffix='):
            if len(tok) != 9 or not all(c in '0123456789ABCDEFabcdef' for c in tok[7:]):
                raise GrammarError('%s: bad opcode suffix %r (two hex digits)' % (where, tok))
            e.suffix = int(tok[7:], 16)
        elif tok == 'mod=mem':
            e.cons['MOD'] = frozenset([0, 1, 2])
        elif '=' in tok:
            var, vals = tok.split('=', 1)
            if var not in DOMAIN:
                raise GrammarError('%s: unknown decode variable %r' % (where, var))
            vs = _ints(vals, where)
            if not vs or max(vs) >= DOMAIN[var] or min(vs) < 0:
                raise GrammarError('%s: value out of range in %r' % (where, tok))
            e.cons[var] = vs
        elif tok.endswith('+r') and len(tok) == 4:
            if e.plus_r is not None:
                raise GrammarError('%s: two register-in-opcode bytes' % where)
            e.plus_r = len(e.opcode)
            e.opcode.append(int(tok[:2], 16) & 0xF8)
        elif len(tok) == 2 and all(c in '0123456789ABCDEFabcdef' for c in tok):
            if e.modrm or e.calls:
                raise GrammarError('%s: opcode byte %s after ModRM or a nonterminal' % (where, tok))
            e.opcode.append(int(tok, 16))
        elif enums.has('NONTERMINAL', tok):
            e.calls.append(tok)
        else:
            raise GrammarError('%s: bad pattern token %r' % (where, tok))
    if not e.opcode:
        raise GrammarError('%s: no opcode byte' % where)
    if e.modrm and 'MOD' not in e.cons:
        e.cons['MOD'] = frozenset([0, 1, 2]) if 'MODRM' in e.calls else frozenset([3])
    if 'MODRM' in e.calls and not e.modrm:
        raise GrammarError('%s: MODRM called without a ModRM byte' % where)


def parse_operands(e, text, enums, where):
    for tok in text.split():
        parts = tok.split(':')
        if len(parts) not in (3, 4):
            raise GrammarError('%s: operand %r is not NAME[=VALUE]:action:width[:vis]' % (where, tok))
        name, val = (parts[0].split('=', 1) + [None])[:2]
        if not enums.has('OPERAND', name):
            raise GrammarError('%s: unknown operand name %r' % (where, name))
        action = enums.value('OPERAND_ACTION', parts[1].upper())
        width = enums.value('OPERAND_WIDTH', parts[2].upper())
        vis = VIS.get(parts[3].upper() if len(parts) == 4 else 'EXPL')
        if vis is None:
            raise GrammarError('%s: bad visibility in %r' % (where, tok))
        if name in CONST_OPERANDS:
            if val is not None:
                raise GrammarError('%s: %s takes no value' % (where, name))
            op = Operand(name, vis, action, width, 'IMM_CONST', 1)
        elif val is None:
            raise GrammarError('%s: %s needs a register or a nonterminal' % (where, name))
        elif enums.has('NONTERMINAL', val):
            op = Operand(name, vis, action, width, 'NT_LOOKUP_FN', val)
        elif enums.has('REG', val):
            op = Operand(name, vis, action, width, 'REG', val)
        else:
            raise GrammarError('%s: %r is neither a nonterminal nor a register' % (where, val))
        e.operands.append(op)


def parse_props(e, text, enums, where):
    for tok in text.split():
        if tok == 'lock':
            e.lockable = True
        elif tok == 'rep':
            e.rep_able = True
        elif tok == 'ring0':
            e.ring0 = True
        elif tok.startswith('attr='):
            e.attr |= int(tok[5:], 0)
        elif tok.startswith('form='):
            e.form = tok[5:]
        elif tok.startswith('cat='):
            e.cat = tok[4:]
        elif tok.startswith('ext='):
            e.ext = tok[4:]
        elif tok.startswith('isa='):
            e.isa = tok[4:]
        elif tok.startswith('prio='):
            e.prio = int(tok[5:])
        elif tok.startswith('set:'):
            field, val = tok[4:].split('=', 1)
            enums.value('OPERAND', field)
            if enums.has('NONTERMINAL', val):
                e.sets.append(('lookup', val, field))
            elif enums.has('REG', val):
                e.sets.append(('const', field, enums.value('REG', val)))
            else:
                e.sets.append(('const', field, int(val, 0)))
        else:
            raise GrammarError('%s: unknown property %r' % (where, tok))


# --- form names ---------------------------------------------------------------------
NT_DESC = {'GPRV_B': 'GPRv', 'GPRV_R': 'GPRv', 'GPR8_B': 'GPR8', 'GPR8_R': 'GPR8',
           'GPR16_B': 'GPR16', 'GPR16_R': 'GPR16', 'GPR32_B': 'GPR32', 'GPR32_R': 'GPR32',
           'GPR64_B': 'GPR64', 'GPR64_R': 'GPR64', 'GPRY_B': 'GPRy', 'GPRY_R': 'GPRy',
           'GPRZ_B': 'GPRz', 'GPRZ_R': 'GPRz', 'SEG': 'SEG', 'CR_R': 'CR', 'DR_R': 'DR',
           'X87': 'X87', 'ORAX': 'OrAX', 'OEAX': 'EAX', 'ARAX': 'ArAX',
           'MMX_R': 'MMX', 'MMX_B': 'MMX', 'XMM_R': 'XMM', 'XMM_B': 'XMM', 'XMM_N': 'XMM',
           'XMM_SE': 'XMM', 'YMM_R': 'YMM', 'YMM_B': 'YMM', 'YMM_N': 'YMM', 'YMM_SE': 'YMM'}


def descriptor(op, enums):
    wname = enums.lists['OPERAND_WIDTH'][op.width].lower()
    if op.name in ('MEM0', 'MEM1'):
        return 'MEM' + wname
    if op.name in ('IMM0', 'IMM1'):
        return 'IMM' + wname
    if op.name == 'RELBR':
        return 'RELBR' + wname
    if op.name == 'PTR':
        return 'PTRp'
    if op.name == 'AGEN':
        return 'AGEN'
    if op.otype == 'REG':
        return op.value
    d = NT_DESC.get(op.value, op.value)
    if d in ('MMX', 'XMM', 'YMM'):
        d += wname
    return d


def opcode_suffix(e):
    s = ''.join('%02X' % b for b in e.opcode)
    if e.modrm and 'REG' in e.cons and len(e.cons['REG']) == 1 and not (
            'RM' in e.cons and len(e.cons['RM']) == 1):
        s += 'r%d' % next(iter(e.cons['REG']))
    return s


def assign_form_names(entries, enums):
    by_class = {}
    for e in entries:
        by_class.setdefault(e.iclass, []).append(e)
    for cls, es in by_class.items():
        auto = []
        for e in es:
            if e.form:
                continue
            descs = [descriptor(op, enums) for op in e.operands if op.vis == 1 and op.name != 'IMM1'] + \
                    [descriptor(op, enums) for op in e.operands if op.vis == 1 and op.name == 'IMM1']
            e._base = '_'.join([cls] + descs)
            auto.append(e)
        counts = {}
        for e in auto:
            counts[e._base] = counts.get(e._base, 0) + 1
        for e in auto:
            e.form = e._base if counts[e._base] == 1 else e._base + '_' + opcode_suffix(e)
        seen = {}
        for e in es:
            if not (e.form == cls or e.form.startswith(cls + '_')):
                raise GrammarError('%s: form %s does not begin with its class %s' % (e.where, e.form, cls))
            seen.setdefault(e.form, []).append(e)
        for name, group in seen.items():
            if len(group) > 1:
                sig = set(tuple((o.name, o.vis, o.action, o.width, o.otype, o.value) for o in g.operands)
                          for g in group)
                if len(sig) > 1:
                    raise GrammarError('%s: form %s is given twice with different operands (%s)'
                                       % (group[1].where, name, group[0].where))
