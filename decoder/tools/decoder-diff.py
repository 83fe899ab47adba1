#!/usr/bin/env python3
"""Differential harness: compares the decoder with an independent disassembler.

Corpora: the code sections of Wine's 64-bit system DLLs (instruction starts from the
oracle's listing), 32-bit code of the i686 mingw-w64 runtime libraries, forms assembled
by llvm-mc (every register class and addressing form), and sweeps of the opcode maps x
ModRM x prefix sets in the three modes and of the VEX space.
Compared, each at full width: validity, length, class, register operands, immediates
(at the oracle's operand width: the same value after sign or zero extension, and a value
that fits that width), memory operands (base, index, displacement at the address width,
size) and branch targets.

Every difference is a bug unless an entry of decoder-diff-listed.txt (exact byte shapes
or precise predicates, with the reason and a ceiling on its count) lists it; counts
beyond a ceiling are bugs too. A missing corpus file, a missing or failing oracle, or a
dump program that answers fewer lines fails the run, and so does a run that compares
fewer instructions than --min-count.

usage: decoder-diff.py [--quick] [--dump PATH] [--limit N] [--listed FILE] [--show N]
                       [--min-count N] [--self-test] [--access] [--record FILE]
  --record     writes every unlisted difference to FILE, one tab-separated line of the
               fields the listed entries match (mode, shape, bytes, ours, oracle, text,
               groups, diff)
  --self-test  runs the comparison on perturbed copies of our decoder's answers (an
               immediate +256, a register swapped, a length off by one, a prefix
               dropped) and fails unless every perturbation is counted as a bug
Prints "bugs: N" as its last line; exits 1 when N is not 0.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decoder_common import (ROOT, HarnessError, Listed, assemble, dll32_paths, dll64_paths, import_capstone,
                            pe_code, run_lines, shape, starts_vector_prefix)

capstone = None
cx = None
LISTED_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'decoder-diff-listed.txt')

CC = {'o': 'O', 'no': 'NO', 'b': 'B', 'ae': 'NB', 'e': 'Z', 'ne': 'NZ', 'be': 'BE', 'a': 'NBE', 's': 'S',
      'ns': 'NS', 'p': 'P', 'np': 'NP', 'l': 'L', 'ge': 'NL', 'le': 'LE', 'g': 'NLE'}
MNEMONIC = {'pfrcpit1': 'PFCPIT1', 'pfrsqrt': 'PFSQRT', 'prefetch': 'PREFETCH_EXCLUSIVE', 'prefetchw': 'PREFETCH_MODIFIED', 'call': 'CALL_NEAR', 'lcall': 'CALL_FAR', 'ret': 'RET_NEAR', 'retf': 'RET_FAR',
            'ljmp': 'JMP_FAR', 'jrcxz': 'JRCXZ', 'jecxz': 'JRCXZ', 'jcxz': 'JRCXZ', 'int1': 'INT1',
            'icebp': 'INT1', 'sal': 'SHL', 'iretd': 'IRETD', 'iretq': 'IRETQ', 'iret': 'IRET',
            'fnstcw': 'FNSTCW', 'fnstenv': 'FNSTENV', 'fnsave': 'FNSAVE', 'fnclex': 'FNCLEX',
            'fninit': 'FNINIT', 'fstpnce': 'FSTPNCE', 'wait': 'FWAIT', 'fwait': 'FWAIT',
            'movsxd': 'MOVSXD', 'cmpsd': 'CMPSD', 'movsd': 'MOVSD', 'xlatb': 'XLAT', 'nop': 'NOP',
            'pushal': 'PUSHAD', 'popal': 'POPAD', 'pushaw': 'PUSHA', 'popaw': 'POPA',
            'pushfd': 'PUSHFD', 'popfd': 'POPFD', 'pushfq': 'PUSHFQ', 'popfq': 'POPFQ',
            'pushf': 'PUSHF', 'popf': 'POPF', 'fcmove': 'FCMOVE', 'fcmovne': 'FCMOVNE',
            'fcmovnbe': 'FCMOVNBE', 'fcmovnb': 'FCMOVNB', 'fcmovnu': 'FCMOVNU', 'fcmovbe': 'FCMOVBE',
            'fcmovu': 'FCMOVU', 'fcmovb': 'FCMOVB', 'fucompi': 'FUCOMIP', 'fcompi': 'FCOMIP',
            'fisttp': 'FISTTP', 'salc': 'SALC', 'ud2': 'UD2', 'loope': 'LOOPE', 'loopne': 'LOOPNE',
            'sysenter': 'SYSENTER', 'sysexit': 'SYSEXIT', 'lret': 'RET_FAR', 'retfq': 'RET_FAR', 'lretq': 'RET_FAR', 'movabs': 'MOV',
            'fdisi8087_nop': 'FDISI8087_NOP', 'feni8087_nop': 'FENI8087_NOP',
            'fsetpm287_nop': 'FSETPM287_NOP', 'fsetpm': 'FSETPM287_NOP', 'int3': 'INT3'}
for k, v in CC.items():
    MNEMONIC['j' + k] = 'J' + v
    MNEMONIC['set' + k] = 'SET' + v
    MNEMONIC['cmov' + k] = 'CMOV' + v


PREFIX_WORDS = ('rep ', 'repe ', 'repne ', 'repz ', 'repnz ', 'bnd ', 'xacquire ', 'xrelease ', 'lock ',
                'notrack ', 'data16 ', 'addr32 ')


def mnemonic(insn):
    m = insn.mnemonic
    changed = True
    while changed:
        changed = False
        for w in PREFIX_WORDS:
            if m.startswith(w):
                m = m[len(w):]
                changed = True
    return m


# Families the tables do not cover yet: the oracle's groups, as text for the listed
# differences (field "groups").
def group_names(insn):
    names = []
    for g in insn.groups:
        n = insn.group_name(g)
        if n:
            names.append(n.lower())
    return ' '.join(names)


def expected_class(insn, mode):
    m = mnemonic(insn)
    if m == 'mov':
        for op in insn.operands:
            if op.type == cx.X86_OP_REG:
                n = insn.reg_name(op.reg) or ''
                if n.startswith('cr'):
                    return 'MOV_CR'
                if n.startswith('dr'):
                    return 'MOV_DR'
    # the oracle spells the compare predicate into the mnemonic (vcmplt_oqps) and marks the
    # source width of some conversions (vcvtpd2psx)
    cmp = re.match(r'(v?cmp)[a-z_]*(ps|pd|ss|sd)$', m)
    if cmp and m not in ('cmpsd',):
        m = cmp.group(1) + cmp.group(2)
    if re.match(r'vcvt.*2.*[xy]$', m) and m[-2] in 'sqd':
        m = m[:-1]
    if m in MNEMONIC:
        c = MNEMONIC[m]
    else:
        c = m.upper()
    if c == 'SYSCALL' and mode != 64:
        c = 'SYSCALL_AMD'
    if c == 'SYSRET' and mode != 64:
        c = 'SYSRET_AMD'
    return c


def capstone_operands(insn):
    """The operands we compare: registers, immediates (with their width), memory parts."""
    out = []
    for op in insn.operands:
        if op.type == cx.X86_OP_REG:
            acc = ('r' if op.access & capstone.CS_AC_READ else '') + ('w' if op.access & capstone.CS_AC_WRITE else '')
            # the oracle spells the x87 registers ST(i)
            out.append(('r', re.sub(r'^ST\((\d)\)$', r'ST\1', (insn.reg_name(op.reg) or '').upper()), acc))
        elif op.type == cx.X86_OP_IMM:
            out.append(('i', op.imm, op.size))
        elif op.type == cx.X86_OP_MEM:
            out.append(('m', (insn.reg_name(op.mem.base) or '').upper() if op.mem.base else '-',
                        (insn.reg_name(op.mem.index) or '').upper() if op.mem.index else '-', op.mem.disp,
                        op.size))
    return out

def parse_ours(line):
    parts = line.split()
    if parts[0] != 'ok':
        return None
    length, iclass, iform = int(parts[1]), parts[2], parts[3]
    ops = []
    for p in parts[4:]:
        kind, _, rest = p.partition(':')
        f = rest.split(':')
        if kind == 'r':
            # the oracle names the MMX registers MM0..MM7
            r = 'MM' + f[0][3:] if f[0].startswith('MMX') else f[0]
            ops.append(('r', r, f[1] if len(f) > 1 else ''))
        elif kind == 'i' or kind == 'i1':
            ops.append(('i', int(f[0])))
        elif kind == 'b':
            ops.append(('b', int(f[0])))
        elif kind == 'p':
            ops.append(('p', int(f[0])))
        elif kind == 'm':
            ops.append(('m', f[1], f[2], int(f[4]), int(f[5])))
        elif kind == 'a':
            ops.append(('m', f[0], f[1], int(f[3]), 0))
    return length, iclass, iform, ops



def same_at_width(a, b, bits):
    """a and b are one value of the given width: each is that value sign- or zero-
    extended (so it fits the width) and they agree in the low bits."""
    lo, hi = -(1 << (bits - 1)), (1 << bits) - 1
    if not (lo <= a <= hi and lo <= b <= hi):
        return False
    return (a - b) % (1 << bits) == 0


def operand_size(insn, mode):
    """The operand size in bits of an instruction from its prefixes (for branch targets)."""
    pfx = list(insn.prefix)
    size = 16 if mode == 16 else 32
    if 0x66 in pfx:
        size = 32 if size == 16 else 16
    if mode == 64:
        size = 64
    return size


def address_size(insn, mode):
    a = {16: 16, 32: 32, 64: 64}[mode]
    if 0x67 in list(insn.prefix):
        a = {16: 32, 32: 16, 64: 32}[mode]
    return a


def compare(insn, mode, ours):
    """-> None when equal, else a text naming the difference. insn is the oracle's (or
    None: invalid)."""
    if insn is None:
        if ours is None:
            return None
        return 'oracle rejects, we decode %s' % ours[1]
    if ours is None:
        return 'we reject'
    length, iclass, iform, ops = ours
    if length != insn.size:
        return 'length %d vs %d' % (length, insn.size)
    exp = expected_class(insn, mode)
    if exp != iclass:
        if not (exp in ('CMPSD', 'MOVSD') and iclass == exp + '_XMM'):
            return 'class %s vs %s' % (iclass, exp)
    theirs = capstone_operands(insn)
    # every operand difference is named, so that a listed one cannot hide another
    diffs = []
    # branches: the target at the operand size
    ob = [o[1] for o in ops if o[0] == 'b']
    ti = [o for o in theirs if o[0] == 'i']
    if ob:
        if len(ti) != 1:
            diffs.append('branch operand missing in oracle')
        else:
            mask = (1 << operand_size(insn, mode)) - 1
            target = (insn.address + insn.size + ob[0]) & mask
            if target != ti[0][1] & ((1 << 64) - 1) & mask or ti[0][1] > mask:
                diffs.append('branch target %x vs %x' % (target, ti[0][1]))
        ti = []
    if not any(o[0] == 'p' for o in ops):
        oi = [o[1] for o in ops if o[0] == 'i']
        if len(oi) != len(ti):
            diffs.append('immediates %s vs %s' % (oi, [t[1] for t in ti]))
        else:
            for a, t in zip(oi, ti):
                bits = 8 * t[2] if t[2] else 64
                if not same_at_width(a, t[1], bits):
                    diffs.append('immediate %d vs %d (%d bits)' % (a, t[1], bits))
    orr = [o[1] for o in ops if o[0] == 'r']
    trr = [o[1] for o in theirs if o[0] == 'r']
    if sorted(orr) != sorted(trr):
        diffs.append('registers %s vs %s' % (orr, trr))
    elif ACCESS:
        oacc = dict((o[1], o[2]) for o in ops if o[0] == 'r')
        for o in theirs:
            if o[0] == 'r' and o[2] and oacc.get(o[1]) and oacc[o[1]] != o[2] and len(set(trr)) == len(trr):
                diffs.append('access of %s %s vs %s' % (o[1], oacc[o[1]], o[2]))
                break
    om = [o for o in ops if o[0] == 'm']
    tm = [o for o in theirs if o[0] == 'm']
    if len(om) != len(tm):
        diffs.append('memory operands %d vs %d' % (len(om), len(tm)))
    abits = address_size(insn, mode)
    for a, b in zip(om, tm):
        if a[1] != b[1]:
            diffs.append('memory base %s vs %s' % (a[1], b[1]))
        if a[2] != b[2]:
            diffs.append('memory index %s vs %s' % (a[2], b[2]))
        if not same_at_width(a[3], b[3], 64 if a[1] == 'RIP' else abits):
            diffs.append('displacement %d vs %d' % (a[3], b[3]))
        if a[4] and b[4] and a[4] != b[4]:
            diffs.append('memory width %d vs %d' % (a[4], b[4]))
    return '; '.join(diffs) if diffs else None


class Ours:
    def __init__(self, exe):
        self.exe = exe
        self.perturb = None

    def decode_many(self, items):
        """items: list of (mode, bytes) -> list of parsed results, one per item."""
        out = run_lines([self.exe], ['%d %s' % (m, b.hex()) for m, b in items], 'our decoder')
        res = [parse_ours(l) for l in out]
        if self.perturb:
            res = [self.perturb(r, b) for r, (_, b) in zip(res, items)]
        return res


class Tally:
    def __init__(self):
        self.n = 0
        self.bugs = 0
        self.listed = 0
        self.samples = {}


def classify(tally, insn, mode, ours, raw, listed):
    """Compares one instruction; a difference is listed or a bug."""
    tally.n += 1
    diff = compare(insn, mode, ours)
    if diff is None:
        return
    size = insn.size if insn is not None else (ours[0] if ours is not None else len(raw))
    fields = {
        'mode': mode,
        'shape': shape(raw, mode),
        'bytes': raw[:size].hex(),
        'ours': ours[1] if ours is not None else '-',
        'oracle': mnemonic(insn) if insn is not None else '-',
        'text': (insn.mnemonic + ' ' + insn.op_str).strip() if insn is not None else '-',
        'groups': group_names(insn) if insn is not None else '',
        'diff': diff,
    }
    def verify(kind):
        if kind == 'modrm-reg':
            return modrm_reg_agrees(raw, mode, ours, insn)
        if kind == 'target-low16':
            m = re.match(r'^branch target ([0-9a-f]+) vs ([0-9a-f]+)$', diff)
            return m is not None and int(m.group(1), 16) & 0xffff == int(m.group(2), 16)
        return retried_agrees(kind, raw, mode, ours, size)

    if listed.match(fields, verify):
        tally.listed += 1
        return
    tally.bugs += 1
    if RECORD is not None:
        RECORD.write('\t'.join(str(fields[k]) for k in ('mode', 'shape', 'bytes', 'ours', 'oracle', 'text',
                                                          'groups', 'diff')) + '\n')
    key = (fields['oracle'], fields['ours'], diff.split()[0])
    tally.samples.setdefault(key, []).append('%d-bit %s [%s]: %s / ours %s: %s' % (
        mode, fields['bytes'], fields['shape'], fields['text'], fields['ours'], diff))


def retried_agrees(retry, raw, mode, ours, size):
    """Takes the mishandled prefix bytes out of the legacy prefix run and asks the oracle
    again; True when it then agrees with our answer (our length shortened as much)."""
    if ours is None:
        return False
    drop = {'drop-f2f3': (0xf2, 0xf3), 'drop-66': (0x66,)}[retry]
    i = 0
    while i < len(raw) and raw[i] in (0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0, 0xf2, 0xf3):
        i += 1
    kept = bytes(b for b in raw[:i] if b not in drop)
    removed = i - len(kept)
    if removed == 0:
        return False
    insn = disasm_one(oracle(mode), kept + raw[i:])
    if insn is None:
        return False
    fixed = (ours[0] - removed,) + tuple(ours[1:])
    diff = compare(insn, mode, fixed)
    if diff is None:
        return True
    # what remains must be listed on its own (without a further retry)
    fields = {'mode': mode, 'shape': shape(kept + raw[i:], mode), 'bytes': (kept + raw[i:])[:insn.size].hex(),
              'ours': ours[1], 'oracle': mnemonic(insn), 'text': (insn.mnemonic + ' ' + insn.op_str).strip(),
              'groups': group_names(insn), 'diff': diff}
    return LISTED.match(fields, lambda kind: kind == 'modrm-reg' and modrm_reg_agrees(kept + raw[i:], mode, fixed,
                                                                                       insn), count=False) is not None


_ORACLES = {}
GPR = {16: ['AX', 'CX', 'DX', 'BX', 'SP', 'BP', 'SI', 'DI'] + ['R%dW' % i for i in range(8, 16)],
       32: ['EAX', 'ECX', 'EDX', 'EBX', 'ESP', 'EBP', 'ESI', 'EDI'] + ['R%dD' % i for i in range(8, 16)],
       64: ['RAX', 'RCX', 'RDX', 'RBX', 'RSP', 'RBP', 'RSI', 'RDI'] + ['R%d' % i for i in range(8, 16)]}


def modrm_reg_agrees(raw, mode, ours, insn):
    """Our registers, less those the oracle lists, are exactly the general register that
    ModRM.reg names at the operand size."""
    if ours is None or insn is None:
        return False
    pfx, rex, _, _, _, nxt = shape(raw, mode).split('|')
    if not nxt:
        return False
    rexv = int(rex, 16) if rex else 0
    if rexv & 8:
        size = 64
    else:
        size = 16 if mode == 16 else 32
        if any(pfx[i:i + 2] == '66' for i in range(0, len(pfx), 2)):
            size = 48 - size
    expected = GPR[size][((int(nxt, 16) >> 3) & 7) | (8 if rexv & 4 else 0)]
    left = [o[1] for o in ours[3] if o[0] == 'r']
    for o in capstone_operands(insn):
        if o[0] == 'r' and o[1] in left:
            left.remove(o[1])
    return left == [expected]


def disasm_one(md, b):
    insns = list(md.disasm(b, 0x1000, 1))
    return insns[0] if insns else None


def run_inputs(ours, tally, mode, items):
    md = oracle(mode)
    results = ours.decode_many([(mode, b) for b in items])
    for b, r in zip(items, results):
        classify(tally, disasm_one(md, b), mode, r, b, LISTED)


def oracle(mode):
    if mode in _ORACLES:
        return _ORACLES[mode]
    md = capstone.Cs(capstone.CS_ARCH_X86, {16: capstone.CS_MODE_16, 32: capstone.CS_MODE_32,
                                            64: capstone.CS_MODE_64}[mode])
    md.detail = True
    _ORACLES[mode] = md
    return md


def run_code(ours, tally, mode, chunks, limit):
    md = capstone.Cs(capstone.CS_ARCH_X86, {32: capstone.CS_MODE_32, 64: capstone.CS_MODE_64}[mode])
    md.detail = True
    md.skipdata = True
    batch = []
    for name, vaddr, code in chunks:
        for insn in md.disasm(code, vaddr):
            if insn.id == 0:  # skipped data
                continue
            batch.append((insn, bytes(code[insn.address - vaddr: insn.address - vaddr + 15])))
            if limit and len(batch) >= limit:
                break
        if limit and len(batch) >= limit:
            break
    results = ours.decode_many([(mode, b) for _, b in batch])
    for (insn, b), r in zip(batch, results):
        classify(tally, insn, mode, r, b[:insn.size], LISTED)


def sweep(ours, tally, quick):
    """One-byte and 0F maps x ModRM x prefix sets, each followed by filler bytes."""
    prefixes = [b'', b'\x66', b'\x67', b'\xf2', b'\xf3', b'\x48', b'\x41', b'\x4c',
                b'\x66\xf3', b'\x66\xf2', b'\xf3\x48', b'\x66\x48', b'\x67\x66', b'\xf0']
    tail = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa])
    for mode in (64, 32, 16):
        items = []
        for pfx in prefixes:
            if mode != 64 and any(0x40 <= p <= 0x4f for p in pfx):
                continue
            for esc in (b'', b'\x0f'):
                for op in range(256):
                    if esc == b'' and op in (0x0f, 0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0,
                                             0xf2, 0xf3) or (mode == 64 and esc == b'' and 0x40 <= op <= 0x4f):
                        continue
                    if esc and op in (0x38, 0x3a, 0x0f):
                        continue
                    step = 37 if quick else 1
                    for modrm in range(0, 256, step):
                        # C4, C5, 62 and 8F where they open a VEX, EVEX or XOP prefix are left to
                        # the VEX sweep or not swept; elsewhere they are LES, LDS, BOUND and POP.
                        if not esc and starts_vector_prefix(mode, op, modrm):
                            continue
                        items.append(pfx + esc + bytes([op, modrm]) + tail)
        run_inputs(ours, tally, mode, items)




def sweep_maps(ours, tally, quick):
    """The 0F 38 and 0F 3A maps x prefix sets, the 3DNow! suffixes, and the VEX space (C4 with maps 0F, 0F 38, 0F 3A,
    C5) x pp x L x W x two vvvv values, each x ModRM, followed by filler bytes."""
    tail = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa])
    step = 37 if quick else 7
    for mode in (64, 32):
        items = []
        legacy = [b'', b'\x66', b'\xf2', b'\xf3'] + ([b'\x66\x48', b'\xf2\x48'] if mode == 64 else [])
        for pfx in legacy:
            for esc in (b'\x0f\x38', b'\x0f\x3a'):
                for op in range(256):
                    for modrm in range(0, 256, step):
                        items.append(pfx + esc + bytes([op, modrm]) + tail)
        # 3DNow!: 0F 0F, ModRM and its address bytes, then the opcode suffix
        for suffix in range(256):
            for addr in (b'\xc1', b'\x00', b'\x44\x24\x10', b'\x80\x11\x22\x33\x44'):
                items.append(b'\x0f\x0f' + addr + bytes([suffix]) + tail)
        for mmmmm in (1, 2, 3):
            for w in (0, 1):
                for vvvv in (0xf, 0x6):
                    for l in (0, 1):
                        for pp in range(4):
                            # R, X and B clear (inverted 1s); in 32-bit mode they must be 1s anyway
                            vex = bytes([0xc4, 0xe0 | mmmmm, (w << 7) | (vvvv << 3) | (l << 2) | pp])
                            if mmmmm == 1 and w == 0:
                                vex2 = bytes([0xc5, 0x80 | (vvvv << 3) | (l << 2) | pp])
                            else:
                                vex2 = None
                            for op in range(256):
                                for modrm in range(0xc0 if mode == 32 else 0, 256, step):
                                    items.append(vex + bytes([op, modrm]) + tail)
                                    if vex2:
                                        items.append(vex2 + bytes([op, modrm]) + tail)
        run_inputs(ours, tally, mode, items)



def assembled_sources():
    """Assembly text (Intel syntax) covering every register class and addressing form."""
    g8 = ['al', 'cl', 'dl', 'bl', 'spl', 'bpl', 'sil', 'dil'] + ['r%db' % i for i in range(8, 16)]
    g16 = ['ax', 'cx', 'dx', 'bx', 'sp', 'bp', 'si', 'di'] + ['r%dw' % i for i in range(8, 16)]
    g32 = ['eax', 'ecx', 'edx', 'ebx', 'esp', 'ebp', 'esi', 'edi'] + ['r%dd' % i for i in range(8, 16)]
    g64 = ['rax', 'rcx', 'rdx', 'rbx', 'rsp', 'rbp', 'rsi', 'rdi'] + ['r%d' % i for i in range(8, 16)]
    out = {64: [], 32: [], 16: []}
    for mode in (64, 32, 16):
        n = 16 if mode == 64 else 8
        regs = [g8[:n] if mode == 64 else ['al', 'cl', 'dl', 'bl', 'ah', 'ch', 'dh', 'bh'], g16[:n], g32[:n]]
        if mode == 64:
            regs.append(g64)
            regs.append(['ah', 'ch', 'dh', 'bh'])
        for cls in regs:
            for a in cls:
                for b in cls:
                    out[mode].append('add %s, %s' % (a, b))
                out[mode].append('mov %s, 0x12' % a)
                out[mode].append('neg %s' % a)
                out[mode].append('shl %s, cl' % a)
        bases = (g64 if mode == 64 else g32[:8])
        for base in bases + [None]:
            for index in [None] + [r for r in bases if r not in ('rsp', 'esp')]:
                for scale in (1, 8) if index else (1,):
                    for disp in (0, 0x7f, -0x80, 0x12345678):
                        parts = [p for p in (base, '%s*%d' % (index, scale) if index else None) if p]
                        if not parts and disp == 0:
                            continue
                        addr = ' + '.join(parts)
                        if disp:
                            addr = (addr + (' - ' if disp < 0 else ' + ') + hex(abs(disp))) if addr else hex(disp)
                        out[mode].append('mov ecx, dword ptr [%s]' % addr)
                        out[mode].append('lea edx, [%s]' % addr)
        if mode == 64:
            out[mode] += ['mov rax, qword ptr [rip + 0x100]', 'lea rdx, [rip - 8]', 'mov eax, dword ptr [eax + 8]',
                          'mov ax, word ptr fs:[rax]', 'mov rax, qword ptr gs:[0x30]', 'movabs rax, qword ptr [0x1122334455667788]']
        if mode == 16:
            for m in ('bx + si', 'bx + di', 'bp + si', 'bp + di', 'si', 'di', 'bp', 'bx'):
                for disp in ('', ' + 4', ' + 0x1234'):
                    out[mode].append('mov ax, word ptr [%s%s]' % (m, disp))
        for seg in ('es', 'cs', 'ss', 'ds', 'fs', 'gs'):
            out[mode].append('mov ax, %s' % seg)
        for i in range(8):
            out[mode] += ['fadd st(0), st(%d)' % i, 'fxch st(%d)' % i, 'fld st(%d)' % i]
        for cr in ('cr0', 'cr2', 'cr3', 'cr4') + (('cr8',) if mode == 64 else ()):
            out[mode].append('mov %s, %s' % ('rax' if mode == 64 else 'eax', cr))
        for dr in range(8):
            out[mode].append('mov %s, dr%d' % ('rax' if mode == 64 else 'eax', dr))
        if mode != 16:
            # the SIMD register classes: MMX, XMM (legacy and VEX, three and four operands), YMM
            for i in range(8):
                out[mode] += ['paddb mm%d, mm%d' % (i, 7 - i), 'movq mm%d, qword ptr [%s]' % (i, bases[i]),
                              'psrlw mm%d, 3' % i]
            for i in range(n):
                j = n - 1 - i
                out[mode] += ['addps xmm%d, xmm%d' % (i, j), 'movdqu xmm%d, xmmword ptr [%s + 0x10]' % (i, bases[j]),
                              'pshufd xmm%d, xmm%d, 0x1b' % (i, j), 'vaddps ymm%d, ymm%d, ymm%d' % (i, j, i),
                              'vxorps xmm%d, xmm%d, xmmword ptr [%s]' % (j, i, bases[i]),
                              'vblendvps ymm%d, ymm%d, ymm%d, ymm%d' % (i, j, i, j % 8),
                              'movd xmm%d, %s' % (i, g32[j]), 'cvtsi2sd xmm%d, %s' % (i, g32[j])]
                if mode == 64:
                    out[mode] += ['movq xmm%d, %s' % (i, g64[j]), 'vpextrq %s, xmm%d, 1' % (g64[j], i)]
    return out




def run_assembled(ours, tally):
    for mode, lines in assembled_sources().items():
        encs = assemble(lines, mode)
        run_inputs(ours, tally, mode, encs)


# Self-test: each perturbation of our answers must be counted as a bug.
def perturb_immediate(r, raw):
    if r is None:
        return r
    ops = list(r[3])
    for i, o in enumerate(ops):
        if o[0] == 'i':
            ops[i] = ('i', o[1] + 256)
            return (r[0], r[1], r[2], ops)
    return r


def perturb_register(r, raw):
    if r is None:
        return r
    ops = list(r[3])
    for i, o in enumerate(ops):
        if o[0] == 'r' and o[1] in SWAP:
            ops[i] = ('r', SWAP[o[1]], o[2])
            return (r[0], r[1], r[2], ops)
    return r


def perturb_length(r, raw):
    return r if r is None else (r[0] + 1, r[1], r[2], r[3])


def perturb_prefix(r, raw):
    """As if a legacy prefix byte had not been read: one byte shorter."""
    if r is None or not raw or raw[0] not in (0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x36, 0x64, 0x65):
        return r
    return (r[0] - 1, r[1], r[2], r[3])


SWAP = {}
for _a, _b in (('RAX', 'RBX'), ('EAX', 'EBX'), ('AX', 'BX'), ('AL', 'BL'), ('RCX', 'RDX'), ('ECX', 'EDX'),
               ('XMM0', 'XMM1'), ('XMM2', 'XMM3'), ('YMM0', 'YMM1'), ('ST1', 'ST3'), ('MM0', 'MM1'), ('R8', 'R9'),
               ('RSI', 'RDI'), ('ESI', 'EDI'), ('CL', 'DL'), ('R10', 'R11'), ('RBP', 'RSP')):
    SWAP[_a], SWAP[_b] = _b, _a

PERTURBATIONS = [('immediate +256', perturb_immediate), ('register swapped', perturb_register),
                 ('length off by one', perturb_length), ('prefix dropped', perturb_prefix)]


def self_test(ours):
    """Runs a sample (the assembled forms and part of ntdll) with each perturbation;
    every perturbed answer must be counted as a bug."""
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64)
    md.detail = True
    md.skipdata = True
    items = []
    name, path = dll64_paths()[0]
    for _, vaddr, code in pe_code(path):
        for insn in md.disasm(code, vaddr):
            if insn.id:
                items.append((64, bytes(code[insn.address - vaddr: insn.address - vaddr + insn.size]), insn))
            if len(items) >= 3000:
                break
        break
    for mode, lines in assembled_sources().items():
        mdm = oracle(mode)
        for b in assemble(lines, mode)[::5]:
            insn = disasm_one(mdm, b)
            if insn is not None:
                items.append((mode, b, insn))
    # prefixed forms for the dropped prefix
    for b in (b'\xd9\xc9', b'\xd8\xc3', b'\xdc\xc1', b'\xde\xc9', b'\xdd\xd9', b'\xd9\x18', b'\xdf\xe0',
              b'\x0f\xb2\x00', b'\x0f\x1f\x44\x00\x00', b'\x48\x63\xc1', b'\x63\xc1', b'\x8e\xd8',
              b'\xf3\x48\xab', b'\x66\xf3\x05\x34\x12', b'\x66\x48\x05\x34\x12\x00\x00', b'\xc8\x10\x00\xb4',
              b'\x0f\xc2\xc1\x11', b'\xc5\xf8\xc2\xc1\x11', b'\x66\x0f\x2f\x00', b'\x0f\x60\x00',
              b'\x66\x89\x48\x10', b'\x66\x05\x34\x12', b'\xf3\xab', b'\xf2\x0f\x10\xc1', b'\x66\x0f\x6f\xf2',
              b'\xf0\x01\x08', b'\x67\x8b\x00', b'\x64\x48\x8b\x04\x25\x30\x00\x00\x00'):
        items.append((64, b, disasm_one(md, b)))
    clean = ours.decode_many([(m, b) for m, b, _ in items])
    failures = 0
    for label, fn in PERTURBATIONS:
        agreed = agreed_counted = listed = listed_counted = 0
        for (mode, b, insn), r in zip(items, clean):
            p = fn(r, b)
            if p == r:
                continue
            if compare(insn, mode, r) is None:
                # an answer that agreed: a bug with and without the listed differences
                agreed += 1
                t1, t2 = Tally(), Tally()
                classify(t1, insn, mode, p, b, EMPTY_LISTED)
                classify(t2, insn, mode, p, b, LISTED)
                if t1.bugs == 1 and t2.bugs == 1:
                    agreed_counted += 1
                elif agreed - agreed_counted <= 5:
                    print('self-test: %s on %d-bit %s (%s) not counted' % (label, mode, b.hex(), insn.mnemonic))
            else:
                t = Tally()
                classify(t, insn, mode, r, b, LISTED)
                if t.bugs:
                    continue  # not listed: counted anyway
                # a listed difference: the entry must not excuse a further fault
                listed += 1
                t = Tally()
                classify(t, insn, mode, p, b, LISTED)
                if t.bugs == 1:
                    listed_counted += 1
                elif listed - listed_counted <= 5:
                    print('self-test: listed entry excuses %s on %d-bit %s (%s)' % (
                        label, mode, b.hex(), insn.mnemonic if insn else '-'))
        ok = agreed > 0 and agreed_counted == agreed and listed_counted == listed
        failures += 0 if ok else 1
        print('self-test: %-18s %6d agreeing answers perturbed, %6d counted; %5d listed ones, %5d counted%s' % (
            label, agreed, agreed_counted, listed, listed_counted, '' if ok else '  FAILED'))
    return failures


class _Empty:
    def match(self, fields, verify=None):
        return None


EMPTY_LISTED = _Empty()
LISTED = None
RECORD = None
ACCESS = False
SHOW = 40


def arg(name, default, conv=str):
    return conv(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def main():
    global ACCESS, SHOW, LISTED, RECORD, capstone, cx
    quick = '--quick' in sys.argv
    ACCESS = '--access' in sys.argv
    SHOW = arg('--show', 40, int)
    exe = arg('--dump', os.path.join(ROOT, 'build', 'native', 'decoder', 'tests', 'vuq_dump'))
    limit = arg('--limit', 0, int)
    min_count = arg('--min-count', 5000 if (quick or limit) else 5000000, int)
    try:
        capstone = import_capstone()
        from capstone import x86
        cx = x86
        if not os.path.exists(exe):
            raise HarnessError('%s not found (build the native preset first)' % exe)
        LISTED = Listed(arg('--listed', LISTED_FILE))
        if '--record' in sys.argv:
            RECORD = open(arg('--record', ''), 'w')
        ours = Ours(exe)
        if '--self-test' in sys.argv:
            failed = self_test(ours)
            print('bugs: %d' % failed)
            return 0 if failed == 0 else 1
        total = Tally()
        parts = []
        for dll, path in dll64_paths():
            t = Tally()
            run_code(ours, t, 64, pe_code(path), limit)
            parts.append((dll, 'instructions', t))
        for dll, path in dll32_paths():
            t = Tally()
            run_code(ours, t, 32, pe_code(path), limit)
            parts.append((dll, 'instructions', t))
        t = Tally()
        run_assembled(ours, t)
        parts.append(('assembled', 'inputs', t))
        t = Tally()
        sweep(ours, t, quick)
        parts.append(('opcode sweep', 'inputs', t))
        t = Tally()
        sweep_maps(ours, t, quick)
        parts.append(('map/VEX sweep', 'inputs', t))
    except HarnessError as e:
        print('decoder-diff: %s' % e)
        print('bugs: 1')
        return 1
    for name, unit, t in parts:
        print('%-18s %8d %-12s %7d listed, %5d bugs' % (name, t.n, unit, t.listed, t.bugs))
        if t.n == 0:
            print('decoder-diff: %s compared nothing' % name)
            total.bugs += 1
        total.n += t.n
        total.bugs += t.bugs
        total.listed += t.listed
        for k, v in t.samples.items():
            total.samples.setdefault(k, []).extend(v)
    print('listed differences (count / ceiling):')
    excess = LISTED.report(sys.stdout, not quick and not limit)
    if excess:
        print('decoder-diff: %d differences beyond the ceilings of their entries' % excess)
    for key, samples in sorted(total.samples.items(), key=lambda kv: -len(kv[1]))[:SHOW]:
        print('  %6d x %-34s e.g. %s' % (len(samples), '%s/%s/%s' % key, samples[0]))
    if total.n < min_count:
        print('decoder-diff: only %d instructions compared (at least %d expected)' % (total.n, min_count))
        total.bugs += 1
    bugs = total.bugs + excess
    print('compared: %d' % total.n)
    print('bugs: %d' % bugs)
    return 0 if bugs == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
