#!/usr/bin/env python3
"""Round-trip harness of the instruction encoder.

Every input instruction is decoded, turned into an encoder request, encoded and decoded
again (decoder/encoder/tests/vuq_reencode); the second decode must give the class and
operands of the first. Where the encoder wrote other bytes than the input, a second,
independent decoder (llvm-mc) disassembles both byte strings and must print the same
instruction.

Corpora: the code sections of Wine's 64-bit system DLLs, 32-bit code from the i686
mingw-w64 libraries, assembled inputs covering the general register classes
and addressing forms, assembled inputs covering the MMX, XMM and YMM register classes in
legacy and VEX forms (every register number of the mode), and a sweep of the one-byte, 0F,
0F 38, 0F 3A and 3DNow! opcode maps x ModRM x prefix sets and of the VEX space (two- and
three-byte forms) in the three modes.

Counted: instructions whose class has encoding rules. A difference is a bug unless it is
listed below with its reason. Classes without rules yet are counted apart.

usage: encoder-diff.py [--quick] [--tool PATH] [--limit N] [--show N] [--no-oracle] [--longer]
       encoder-diff.py --self-test [--tool PATH]
Prints "bugs: N" as its last line; exits 1 when N is not 0. --self-test feeds the
classification deliberately wrong results (a second decode that differs, an encode that
fails, bytes that mean another instruction, assembled bytes that do not decode) and exits 1
unless each is counted as a bug, and checks that the assembler refuses a line that is no
instruction of its mode.
Every assembled line must be an instruction of its mode: a line llvm-mc refuses stops the run
naming it.
"""
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decoder_common import LLVM_MC, ROOT, HarnessError, assemble, dll32_paths, dll64_paths, pe_sections  # noqa: E402

# Differences that are expected, with the reason. Each entry: (class or '*', test on the
# Result, reason).
KNOWN = [
    # The memory operand names EIP (64-bit mode, 67 prefix, mod 00 rm 101): the encoder
    # accepts RIP as the only instruction-pointer base, so the encode fails cleanly.
    ('*', lambda r: r.kind == 'fail' and ':EIP:' in r.before,
     'EIP-relative addressing (67 prefix on a RIP-relative operand) is not encoded'),
    ('*', lambda r: r.kind == 'fail' and ':IP:' in r.before, 'IP-relative addressing is not encoded'),
    ('SYSRET', lambda r: r.kind == 'fail' and re.match(r'^(67)?66', r.inhex),
     'SYSRET has rules for 32- and 64-bit operand sizes only; 66 0F 07 is refused'),
]


def rule_classes():
    out = set()
    for path in glob.glob(os.path.join(ROOT, 'decoder', 'encoder', 'rules', '*.txt')):
        for line in open(path):
            line = line.split('#', 1)[0]
            if '|' in line:
                out.add(line.split('|')[0].strip())
    return out


class Result:
    __slots__ = ('kind', 'mode', 'inhex', 'outhex', 'iclass', 'error', 'before', 'after')

    def __init__(self, line):
        head, self.before, self.after = (line.split(' | ') + ['', ''])[:3]
        parts = head.split()
        self.kind = parts[0]
        self.mode = int(parts[1])
        self.inhex = parts[2]
        self.outhex = parts[3] if len(parts) > 3 else '-'
        self.iclass = parts[4] if len(parts) > 4 else ''
        self.error = parts[5] if len(parts) > 5 else ''


def run_tool(tool, text, inputs=None, keep_invalid=False):
    """The tool's results. With inputs (the number of single instructions in text) it must
    answer each; bytes it does not decode are left out unless keep_invalid."""
    out = subprocess.run([tool], input=text, capture_output=True, text=True, check=True).stdout
    lines = [l for l in out.splitlines() if l]
    if inputs is not None and len(lines) != inputs:
        raise HarnessError('%s gave %d results for %d inputs' % (tool, len(lines), inputs))
    return [Result(l) for l in lines if keep_invalid or not l.startswith('invalid')]


class Tally:
    def __init__(self, name):
        self.name = name
        self.n = self.same = self.bugs = self.known = self.norules = self.rewritten = self.oracle = self.longer = 0
        self.samples = {}
        self.longer_samples = {}
        self.reasons = {}

    def merge(self, t):
        for k in ('n', 'same', 'bugs', 'known', 'norules', 'rewritten', 'oracle', 'longer'):
            setattr(self, k, getattr(self, k) + getattr(t, k))
        for k, v in t.samples.items():
            self.samples.setdefault(k, []).extend(v)
        for k, v in t.longer_samples.items():
            self.longer_samples.setdefault(k, []).extend(v)
        for k, v in t.reasons.items():
            self.reasons[k] = self.reasons.get(k, 0) + v


def known(r):
    for cls, test, reason in KNOWN:
        if cls in (r.iclass, '*') and test(r):
            return reason
    return None


def classify(results, tally, classes, oracle_pairs):
    seen = set()
    for r in results:
        tally.n += 1
        if r.kind == 'invalid':
            # An assembled instruction that our decoder refuses.
            tally.bugs += 1
            tally.samples.setdefault(('-', 'does not decode'), []).append('%d-bit %s' % (r.mode, r.inhex))
            continue
        if r.iclass not in classes:
            tally.norules += 1
            continue
        # The harness compares the two decodes itself rather than take the tool's word.
        if r.kind in ('same', 'diff') and r.before == r.after and r.after:
            tally.same += 1
            if r.outhex != r.inhex:
                tally.rewritten += 1
                if len(r.outhex) > len(r.inhex):
                    tally.longer += 1
                    tally.longer_samples.setdefault(r.iclass, []).append('%d-bit %s -> %s' % (r.mode, r.inhex, r.outhex))
                key = (r.mode, r.inhex, r.outhex)
                if key not in seen:
                    seen.add(key)
                    oracle_pairs.append((r, tally))
            continue
        reason = known(r)
        if reason:
            tally.known += 1
            tally.reasons[reason] = tally.reasons.get(reason, 0) + 1
            continue
        tally.bugs += 1
        what = 'encode failed' if r.kind == 'fail' else 'decodes differently'
        tally.samples.setdefault((r.iclass, what), []).append(
            '%d-bit %s -> %s: %s | %s' % (r.mode, r.inhex, r.outhex, r.before, r.after))


def llvm_texts(mode, hexes):
    """llvm-mc's text of each byte string (None when it finds no single instruction)."""
    triple = {64: 'x86_64', 32: 'i386', 16: 'i386'}[mode]
    src = ''.join(' '.join('0x' + h[i:i + 2] for i in range(0, len(h), 2)) + '\n' for h in hexes)
    args = [LLVM_MC, '--disassemble', '-triple=' + triple, '-show-encoding', '-output-asm-variant=1']
    if mode == 16:
        args.append('-mattr=+16bit-mode')
    res = subprocess.run(args, input=src, capture_output=True, text=True)
    got = []
    for line in res.stdout.splitlines():
        m = re.match(r'\s+(.*?)\s*# encoding: \[([^\]]*)\]', line)
        if m:
            got.append((m.group(1), ''.join(x[2:] for x in m.group(2).split(','))))
    # Match the listing back to the inputs: each input is one instruction of exactly its bytes.
    out = []
    k = 0
    for h in hexes:
        if k < len(got) and got[k][1] == h:
            out.append(re.sub(r'\s+', ' ', got[k][0]))
            k += 1
        else:
            out.append(None)
            # skip whatever llvm-mc made of these bytes
            acc = ''
            while k < len(got) and len(acc) < len(h) and h.startswith(acc + got[k][1]):
                acc += got[k][1]
                k += 1
    return out


def normalise(text):
    # A segment override equal to the default segment is dropped, which the oracle may print.
    text = re.sub(r'\b(ds|ss|es|cs):', '', text)
    # A shift or rotate by 1 is written C0/C1 with the count byte 01 in place of D0/D1: the
    # same operation, which the oracle prints without and with the count.
    text = re.sub(r'^((?:rol|ror|rcl|rcr|shl|sal|shr|sar) .*), 1$', r'\1', text)
    return text


def check_oracle(pairs):
    if not pairs:
        return
    try:
        subprocess.run([LLVM_MC, '--version'], capture_output=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        # The second check cannot run: a fault of this run, not a pass.
        print('oracle: %s missing (tools/install-deps.sh installs it): counted as a bug' % LLVM_MC)
        pairs[0][1].bugs += 1
        return
    by_mode = {}
    for r, t in pairs:
        by_mode.setdefault(r.mode, []).append((r, t))
    for mode, items in by_mode.items():
        ins = llvm_texts(mode, [r.inhex for r, _ in items])
        outs = llvm_texts(mode, [r.outhex for r, _ in items])
        for (r, t), a, b in zip(items, ins, outs):
            if a is None:
                continue  # the oracle does not know the input: nothing to compare
            if b is not None and normalise(a) == normalise(b):
                continue
            t.oracle += 1
            t.bugs += 1
            t.samples.setdefault((r.iclass, 'oracle disagrees'), []).append(
                '%d-bit %s -> %s: %s | %s' % (mode, r.inhex, r.outhex, a, b))


def sweep_items(quick):
    tail = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa])
    prefixes = [b'', b'\x66', b'\x67', b'\xf2', b'\xf3', b'\x48', b'\x41', b'\x4c', b'\x66\xf3', b'\x66\xf2',
                b'\xf3\x48', b'\x66\x48', b'\x67\x66', b'\xf0', b'\x64', b'\x2e', b'\x26',
                b'\x66\x41', b'\xf2\x41', b'\xf3\x41', b'\x66\x44', b'\x45']
    step = 37 if quick else 1
    items = []
    for mode in (64, 32, 16):
        for pfx in prefixes:
            if mode != 64 and any(0x40 <= p <= 0x4f for p in pfx):
                continue
            for esc in (b'', b'\x0f'):
                for op in range(256):
                    if esc == b'' and op in (0x0f, 0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0, 0xf2,
                                             0xf3, 0xc4, 0xc5, 0x62, 0x8f):
                        continue
                    if mode == 64 and esc == b'' and 0x40 <= op <= 0x4f:
                        continue
                    if esc and op in (0x38, 0x3a, 0x0f):
                        continue
                    for modrm in range(0, 256, step):
                        items.append((mode, pfx + esc + bytes([op, modrm]) + tail))
    step = 37 if quick else 7
    for mode in (64, 32):
        legacy = [b'', b'\x66', b'\xf2', b'\xf3'] + ([b'\x66\x48', b'\xf2\x48'] if mode == 64 else [])
        for pfx in legacy:
            for esc in (b'\x0f\x38', b'\x0f\x3a'):
                for op in range(256):
                    for modrm in range(0, 256, step):
                        items.append((mode, pfx + esc + bytes([op, modrm]) + tail))
        for suffix in range(256):
            for addr in (b'\xc1', b'\x00', b'\x44\x24\x10', b'\x80\x11\x22\x33\x44'):
                items.append((mode, b'\x0f\x0f' + addr + bytes([suffix]) + tail))
        for mmmmm in (1, 2, 3):
            for w in (0, 1):
                for vvvv in (0xf, 0x6):
                    for l in (0, 1):
                        for pp in range(4):
                            vex = bytes([0xc4, 0xe0 | mmmmm, (w << 7) | (vvvv << 3) | (l << 2) | pp])
                            for op in range(256):
                                for modrm in range(0xc0 if mode == 32 else 0, 256, step * 2):
                                    items.append((mode, vex + bytes([op, modrm]) + tail))
        # The two-byte form, and in 64-bit mode the inverted R and B bits cleared (registers
        # 8-15 in ModRM.reg and ModRM.rm or the base).
        for r_bar in ((1, 0) if mode == 64 else (1,)):
            for vvvv in (0xf, 0x6):
                for l in (0, 1):
                    for pp in range(4):
                        vex = bytes([0xc5, (r_bar << 7) | (vvvv << 3) | (l << 2) | pp])
                        for op in range(256):
                            for modrm in range(0xc0 if mode == 32 else 0, 256, step * 2):
                                items.append((mode, vex + bytes([op, modrm]) + tail))
        if mode == 64:
            for mmmmm in (1, 2, 3):
                for w in (0, 1):
                    for l in (0, 1):
                        for pp in range(4):
                            vex = bytes([0xc4, 0x40 | mmmmm, (w << 7) | (0x6 << 3) | (l << 2) | pp])
                            for op in range(256):
                                for modrm in range(0, 256, step * 4):
                                    items.append((mode, vex + bytes([op, modrm]) + tail))
    return items


def assembled_lines(mode):
    """Intel-syntax lines of the general register classes and addressing forms, each one
    an instruction of the mode: no 16-bit addressing in 64-bit mode, no register 8-15 in
    the others, no 32-bit PUSH or POP in 64-bit mode, no BSWAP of a 16-bit register, no
    XCHG with an immediate."""
    g8 = ['al', 'cl', 'dl', 'bl', 'spl', 'bpl', 'sil', 'dil'] + ['r%db' % i for i in range(8, 16)] + ['ah', 'bh']
    g16 = ['ax', 'cx', 'dx', 'bx', 'sp', 'bp', 'si', 'di'] + ['r%dw' % i for i in range(8, 16)]
    g32 = ['eax', 'ecx', 'edx', 'ebx', 'esp', 'ebp', 'esi', 'edi'] + ['r%dd' % i for i in range(8, 16)]
    g64 = ['rax', 'rcx', 'rdx', 'rbx', 'rsp', 'rbp', 'rsi', 'rdi'] + ['r%d' % i for i in range(8, 16)]
    lines = []
    n = 16 if mode == 64 else 8
    regs = (g16[:n], g32[:n]) + ((g64,) if mode == 64 else ())
    r8 = [r for r in g8 if mode == 64 or r in ('al', 'cl', 'dl', 'bl', 'ah', 'bh')]
    for rs in regs:
        for i, a in enumerate(rs):
            b = rs[(i * 5 + 3) % len(rs)]
            for op in ('add', 'adc', 'sub', 'or', 'and', 'xor', 'cmp', 'mov', 'xchg', 'test'):
                lines.append('%s %s, %s' % (op, a, b))
                if op != 'xchg':
                    lines += ['%s %s, 0x12' % (op, a), '%s %s, 0x1234' % (op, a)]
            for op in ('inc', 'dec', 'neg', 'not', 'mul', 'push', 'pop', 'bswap'):
                if op in ('push', 'pop') and mode == 64 and rs is regs[1]:
                    continue
                if op == 'bswap' and rs is regs[0]:
                    continue
                lines.append('%s %s' % (op, a))
            for op in ('rol', 'ror', 'shl', 'sar'):
                lines += ['%s %s, 1' % (op, a), '%s %s, cl' % (op, a), '%s %s, 5' % (op, a)]
            # The address of LEA: in 64-bit mode R15D or R15 (a 16-bit one is not encodable
            # there), elsewhere the 32-bit register of the same number.
            if mode == 64:
                base = g64[-1] if rs is regs[0] else rs[-1]
            else:
                base = regs[-1][i]
            lines += ['imul %s, %s, 3' % (a, b), 'bsf %s, %s' % (a, b), 'cmovne %s, %s' % (a, b),
                      'lea %s, [%s + 8]' % (a, base)]
    for a in r8:
        lines += ['add %s, 7' % a, 'mov %s, 0x80' % a, 'sete %s' % a, 'inc %s' % a]
    addr = g64 if mode == 64 else g32[:8] if mode == 32 else None
    if addr:
        for i, base in enumerate(addr):
            idx = addr[(i + 3) % len(addr)]
            if idx in ('rsp', 'esp'):
                idx = addr[0]
            for mem in ('[%s]' % base, '[%s + 0x10]' % base, '[%s + 0x12345]' % base,
                        '[%s + %s*4 - 8]' % (base, idx), '[%s*8 + 0x100]' % idx):
                lines += ['mov eax, dword ptr %s' % mem, 'add dword ptr %s, 3' % mem,
                          'fld qword ptr %s' % mem, 'inc byte ptr %s' % mem]
    else:
        for mem in ('[bx + si]', '[bp + di + 4]', '[bp]', '[si + 0x1234]', '[0x1234]', '[bx]'):
            lines += ['mov ax, word ptr %s' % mem, 'add word ptr %s, 3' % mem, 'inc byte ptr %s' % mem]
    for i in range(8):
        lines += ['fadd st, st(%d)' % i, 'fxch st(%d)' % i, 'fucomi st, st(%d)' % i]
    lines += ['fld1', 'fldz', 'fchs', 'fsincos', 'fucompp', 'fdecstp', 'fnstcw word ptr [%s]' % (
        'rax' if mode == 64 else 'eax' if mode == 32 else 'bx'), 'rep movsb', 'rep stosd', 'repne scasb',
        'lodsb', 'cld', 'std', 'cpuid', 'rdtsc', 'pause', 'lfence', 'mfence', 'sfence', 'int3', 'int 0x2e',
        'ret', 'ret 8', 'leave', 'hlt']
    if mode != 64:
        lines += ['daa', 'das', 'aaa', 'pusha', 'popa', 'into']
    return lines


def assembled_items():
    """The general lines assembled by llvm-mc; a line it refuses stops the run."""
    return [(mode, enc) for mode in (64, 32, 16) for enc in assemble(assembled_lines(mode), mode)]


# MMX, XMM and YMM register classes in legacy and VEX forms, for every register number of
# the mode (XMM8-15 and YMM8-15 in 64-bit mode through REX and the VEX R, X, B bits).
# Placeholders: {a} {b} {c} registers of the line's class, {m} a memory operand, {g} {G}
# 32- and 64-bit general registers, {k} and {K} MMX registers, {z} an XMM register in a YMM line.
SIMD_LINES = {
    'mmx': [
        'paddb {k}, {K}', 'packsswb {k}, {K}', 'packsswb {k}, qword ptr {m}', 'pavgb {k}, {K}', 'pavgw {k}, {m}',
        'pmaxub {k}, {K}', 'pminub {k}, {m}', 'pmulhuw {k}, {K}', 'psubsb {k}, {K}', 'psubsw {k}, {m}',
        'punpckhdq {k}, {K}', 'punpckhwd {k}, {m}', 'punpcklbw {k}, {K}', 'punpcklbw {k}, dword ptr {m}',
        'psraw {k}, {K}', 'psraw {k}, 3', 'psraw {k}, {m}', 'psrad {k}, {K}', 'psrad {k}, 7', 'psrad {k}, {m}',
        'pshufw {k}, {K}, 0x1b', 'movq {k}, {K}', 'movq {k}, {m}', 'movq {m}, {k}', 'maskmovq {k}, {K}',
        'cvtpd2pi {k}, {a}', 'cvtpd2pi {k}, xmmword ptr {m}', 'cvttpd2pi {k}, {a}', 'cvttpd2pi {k}, {m}',
        'cvtps2pi {k}, {a}', 'pinsrw {k}, {g}, 2', 'pinsrw {k}, word ptr {m}, 2', 'pextrw {g}, {k}, 1',
        'pfadd {k}, {K}', 'pfadd {k}, {m}', 'pfsub {k}, {K}', 'pfsub {k}, {m}', 'pfpnacc {k}, {K}',
        'pfpnacc {k}, {m}', 'pswapd {k}, {K}', 'pswapd {k}, {m}', 'pf2iw {k}, {K}', 'pf2id {k}, {m}',
        'pfmul {k}, {K}'],
    'xmm': [
        'andpd {a}, {b}', 'andpd {a}, {m}', 'andps {a}, {b}', 'andps {a}, {m}', 'comisd {a}, {b}',
        'comisd {a}, qword ptr {m}', 'comiss {a}, {b}', 'comiss {a}, dword ptr {m}', 'cvtdq2ps {a}, {b}',
        'cvtdq2ps {a}, {m}', 'cvtpd2ps {a}, {b}', 'cvtpd2ps {a}, {m}', 'maxpd {a}, {b}', 'maxpd {a}, {m}',
        'maxps {a}, {b}', 'maxps {a}, {m}', 'rcpps {a}, {b}', 'rcpps {a}, {m}', 'ucomisd {a}, {b}',
        'ucomisd {a}, qword ptr {m}', 'ucomiss {a}, {b}', 'ucomiss {a}, dword ptr {m}', 'unpckhpd {a}, {b}',
        'unpckhpd {a}, {m}', 'unpckhps {a}, {b}', 'unpckhps {a}, {m}', 'blendvpd {a}, {b}, xmm0',
        'blendvpd {a}, {m}, xmm0', 'blendvps {a}, {b}, xmm0', 'blendvps {a}, {m}, xmm0',
        'pblendvb {a}, {b}, xmm0', 'pblendvb {a}, {m}, xmm0', 'pmaxud {a}, {b}', 'pmaxud {a}, {m}',
        'pminud {a}, {b}', 'pminud {a}, {m}', 'pminuw {a}, {b}', 'pminuw {a}, {m}', 'pmovzxwd {a}, {b}',
        'pmovzxwd {a}, qword ptr {m}', 'pmovzxwq {a}, {b}', 'pmovzxwq {a}, dword ptr {m}',
        'packsswb {a}, {b}', 'packsswb {a}, {m}', 'pavgb {a}, {b}', 'pavgw {a}, {m}', 'pmaxub {a}, {b}',
        'pminub {a}, {m}', 'pmulhuw {a}, {b}', 'psubsb {a}, {m}', 'psubsw {a}, {b}', 'punpckhdq {a}, {m}',
        'punpckhwd {a}, {b}', 'punpcklbw {a}, {b}', 'punpcklbw {a}, {m}', 'psraw {a}, {b}', 'psraw {a}, 4',
        'psraw {a}, {m}', 'psrad {a}, {b}', 'psrad {a}, 31', 'psrad {a}, {m}', 'blendps {a}, {b}, 5',
        'blendps {a}, {m}, 5', 'roundsd {a}, {b}, 4', 'roundsd {a}, qword ptr {m}, 4', 'roundss {a}, {b}, 1',
        'roundss {a}, dword ptr {m}, 1', 'pshufhw {a}, {b}, 0x1b', 'pshufhw {a}, {m}, 0x1b',
        'pshuflw {a}, {b}, 0x1b', 'pshuflw {a}, {m}, 0x1b', 'pextrb {g}, {a}, 3', 'pextrb byte ptr {m}, {a}, 3',
        'pextrd {g}, {a}, 1', 'pextrd dword ptr {m}, {a}, 1', 'pinsrb {a}, {g}, 7', 'pinsrb {a}, byte ptr {m}, 7',
        'pinsrd {a}, {g}, 2', 'pinsrd {a}, dword ptr {m}, 2', 'pinsrw {a}, {g}, 5', 'pinsrw {a}, word ptr {m}, 5',
        'movups {a}, {b}', 'movups {a}, {m}', 'movups {m}, {a}', 'movupd {a}, {b}', 'movupd {a}, {m}',
        'movupd {m}, {a}', 'movsd {a}, {b}', 'movsd {a}, qword ptr {m}', 'movsd qword ptr {m}, {a}',
        'movdqa {a}, {b}', 'movdqa {a}, {m}', 'movdqa {m}, {a}', 'movhlps {a}, {b}', 'movntps {m}, {a}',
        'movntpd {m}, {a}', 'stmxcsr dword ptr {m}', 'prefetchnta byte ptr {m}', 'addps {a}, {b}',
        'mulsd {a}, {m}', 'pxor {a}, {b}', 'pshufb {a}, {m}', 'movaps {m}, {a}', 'cvtsi2sd {a}, {g}',
        'cvttsd2si {g}, {a}', 'extrq {a}, {b}', 'extrq {a}, 4, 8', 'insertq {a}, {b}', 'insertq {a}, {b}, 4, 8',
        'movd {a}, {g}', 'movd {g}, {a}', 'pextrw {g}, {a}, 3', 'aesenc {a}, {m}', 'pclmulqdq {a}, {b}, 0x11',
        'vaddsd {a}, {b}, {c}', 'vaddsd {a}, {b}, qword ptr {m}', 'vaddss {a}, {b}, {c}',
        'vaddss {a}, {b}, dword ptr {m}', 'vmulsd {a}, {b}, {c}', 'vmulsd {a}, {b}, qword ptr {m}',
        'vmulss {a}, {b}, {c}', 'vmulss {a}, {b}, dword ptr {m}', 'vpackssdw {a}, {b}, {c}',
        'vpackssdw {a}, {b}, {m}', 'vpacksswb {a}, {b}, {c}', 'vpacksswb {a}, {b}, {m}', 'vpcmpgtd {a}, {b}, {c}',
        'vpcmpgtd {a}, {b}, {m}', 'vpcmpgtq {a}, {b}, {c}', 'vpcmpgtq {a}, {b}, {m}', 'vphaddd {a}, {b}, {c}',
        'vphaddd {a}, {b}, {m}', 'vphsubsw {a}, {b}, {c}', 'vphsubsw {a}, {b}, {m}', 'vpmaddwd {a}, {b}, {c}',
        'vpmaddwd {a}, {b}, {m}', 'vpmulhuw {a}, {b}, {c}', 'vpmulhuw {a}, {b}, {m}', 'vpsadbw {a}, {b}, {c}',
        'vpsadbw {a}, {b}, {m}', 'vpunpckhbw {a}, {b}, {c}', 'vpunpckhbw {a}, {b}, {m}', 'vmovhlps {a}, {b}, {c}',
        'vandpd {a}, {b}, {c}', 'vandpd {a}, {b}, xmmword ptr {m}', 'vmaxpd {a}, {b}, {c}', 'vmaxpd {a}, {b}, {m}',
        'vmulps {a}, {b}, {c}', 'vmulps {a}, {b}, {m}', 'vorpd {a}, {b}, {c}', 'vorpd {a}, {b}, {m}',
        'vunpcklpd {a}, {b}, {c}', 'vunpcklpd {a}, {b}, {m}', 'vphminposuw {a}, {b}', 'vphminposuw {a}, {m}',
        'vpmovsxwd {a}, {b}', 'vpmovsxwd {a}, qword ptr {m}', 'vpmovsxwq {a}, {b}', 'vpmovsxwq {a}, dword ptr {m}',
        'vpmovzxwd {a}, {b}', 'vpmovzxwd {a}, qword ptr {m}', 'vmaskmovdqu {a}, {b}', 'vrcpps {a}, {b}',
        'vrcpps {a}, xmmword ptr {m}', 'vcvtpd2ps {a}, {b}', 'vcvtpd2ps {a}, xmmword ptr {m}',
        'vcvttpd2dq {a}, {b}', 'vcvttpd2dq {a}, xmmword ptr {m}', 'vcvtps2pd {a}, {b}',
        'vcvtps2pd {a}, qword ptr {m}', 'vmovmskpd {g}, {a}', 'vmovntps xmmword ptr {m}, {a}',
        'vcvtsd2si {g}, {a}', 'vcvtsd2si {g}, qword ptr {m}', 'vcvttsd2si {g}, {a}', 'vcvttsd2si {g}, qword ptr {m}',
        'vcvtsi2ss {a}, {b}, {g}', 'vcvtsi2ss {a}, {b}, dword ptr {m}', 'vroundps {a}, {b}, 2',
        'vroundps {a}, xmmword ptr {m}, 2', 'vroundpd {a}, {b}, 3', 'vroundpd {a}, xmmword ptr {m}, 3',
        'vaeskeygenassist {a}, {b}, 0x40', 'vaeskeygenassist {a}, {m}, 0x40', 'vdppd {a}, {b}, {c}, 5',
        'vdppd {a}, {b}, {m}, 5', 'vpinsrb {a}, {b}, {g}, 9', 'vpinsrb {a}, {b}, byte ptr {m}, 9',
        'vmovss {a}, {b}, {c}', 'vmovss {a}, dword ptr {m}', 'vmovss dword ptr {m}, {a}', 'vaddpd {a}, {b}, {c}',
        'vpshufb {a}, {b}, {m}', 'vmovdqu {a}, {m}', 'vpextrd {g}, {a}, 2', 'vpinsrd {a}, {b}, {g}, 1',
        'vcvtsi2sd {a}, {b}, {g}', 'vmovd {a}, {g}', 'vpextrb {g}, {a}, 1'],
    'ymm': [
        'vandpd {a}, {b}, {c}', 'vandpd {a}, {b}, ymmword ptr {m}', 'vmaxpd {a}, {b}, {c}', 'vmaxpd {a}, {b}, {m}',
        'vmulps {a}, {b}, {c}', 'vmulps {a}, {b}, {m}', 'vorpd {a}, {b}, {c}', 'vorpd {a}, {b}, {m}',
        'vunpcklpd {a}, {b}, {c}', 'vunpcklpd {a}, {b}, {m}', 'vrcpps {a}, {b}', 'vrcpps {a}, ymmword ptr {m}',
        'vcvtpd2ps {z}, {b}', 'vcvtpd2ps {z}, ymmword ptr {m}', 'vcvttpd2dq {z}, {b}',
        'vcvttpd2dq {z}, ymmword ptr {m}', 'vcvtps2pd {a}, {z}', 'vcvtps2pd {a}, xmmword ptr {m}',
        'vmovmskpd {g}, {a}', 'vmovntps ymmword ptr {m}, {a}', 'vroundps {a}, {b}, 2',
        'vroundps {a}, ymmword ptr {m}, 2', 'vroundpd {a}, {b}, 3', 'vroundpd {a}, ymmword ptr {m}, 3',
        'vaddps {a}, {b}, {c}', 'vmovaps {m}, {a}', 'vperm2f128 {a}, {b}, {c}, 0x21', 'vextractf128 {z}, {a}, 1',
        'vbroadcastss {a}, dword ptr {m}', 'vzeroupper'],
}
SIMD_LINES64 = [
    'pextrq {G}, {a}, 1', 'pextrq qword ptr {m}, {a}, 1', 'pinsrq {a}, {G}, 1', 'pinsrq {a}, qword ptr {m}, 1',
    'vpextrq {G}, {a}, 1', 'vpextrq qword ptr {m}, {a}, 1', 'vcvtsd2si {G}, {a}', 'vcvtsd2si {G}, qword ptr {m}',
    'vcvttsd2si {G}, {a}', 'vcvttsd2si {G}, qword ptr {m}', 'vcvtsi2ss {a}, {b}, {G}',
    'vcvtsi2ss {a}, {b}, qword ptr {m}', 'vpinsrq {a}, {b}, {G}, 1', 'vmovq {a}, {G}', 'movq {a}, {G}',
    'cvtsi2sd {a}, {G}']


def simd_lines(mode):
    """Intel-syntax lines of the SIMD register classes for a 32- or 64-bit mode."""
    n = 16 if mode == 64 else 8
    g32 = ['eax', 'ecx', 'edx', 'ebx', 'esp', 'ebp', 'esi', 'edi'] + ['r%dd' % i for i in range(8, 16)]
    g64 = ['rax', 'rcx', 'rdx', 'rbx', 'rsp', 'rbp', 'rsi', 'rdi'] + ['r%d' % i for i in range(8, 16)]
    if mode == 64:
        mems = ['[rax]', '[r9 + 0x10]', '[rsp + rcx*4 - 8]', '[r13 + r14*2 + 0x12345]', '[rip + 0x100]']
    else:
        mems = ['[eax]', '[ebx + 0x10]', '[esp + ecx*4 - 8]', '[ebp + esi*2 + 0x12345]', '[0x1000]']
    lines = []
    for kind, templates in SIMD_LINES.items():
        for t in templates + (SIMD_LINES64 if mode == 64 and kind == 'xmm' else []):
            for i in range(n):
                regs = ['mm%d' % ((i + d) % 8) for d in (0, 5)] if kind == 'mmx' else None
                name = 'ymm' if kind == 'ymm' else 'xmm'
                lines.append(t.format(
                    a='%s%d' % (name, i), b='%s%d' % (name, (i * 5 + 3) % n), c='%s%d' % (name, (i * 3 + 7) % n),
                    z='xmm%d' % ((i * 7 + 1) % n), m=mems[i % len(mems)], g=g32[(i * 3 + 1) % n],
                    G=g64[(i * 3 + 1) % n], k=regs[0] if regs else 'mm%d' % (i % 8),
                    K=regs[1] if regs else 'mm%d' % ((i + 5) % 8)))
    return lines


def simd_items():
    """The SIMD lines assembled by llvm-mc; an error of the assembler stops the run."""
    return [(mode, enc) for mode in (64, 32) for enc in assemble(simd_lines(mode), mode)]


def report(t, label):
    print('%-18s %8d inputs, %7d same (%6d rewritten, %5d longer), %5d known, %5d without rules, %5d bugs (%d by the oracle)'
          % (label, t.n, t.same, t.rewritten, t.longer, t.known, t.norules, t.bugs, t.oracle))


def self_test(tool):
    classes = rule_classes()
    good = run_tool(tool, '64 4801d1\n64 d1c8\n32 87c8\n')
    assert [r.kind for r in good] == ['same', 'same', 'same'], [r.kind for r in good]
    failures = []

    def expect_bug(label, results, oracle=False):
        t = Tally(label)
        pairs = []
        classify(results, t, classes, pairs)
        if oracle:
            check_oracle(pairs)
        if t.bugs != 1:
            failures.append('%s: %d bugs counted, 1 expected' % (label, t.bugs))

    r = run_tool(tool, '64 4801d1\n')[0]
    r.after = r.after.replace('RDX', 'RBX')
    expect_bug('second decode differs', [r])
    r = run_tool(tool, '64 4801d1\n')[0]
    r.kind, r.outhex = 'fail', '-'
    expect_bug('encode fails', [r])
    r = run_tool(tool, '32 d1c8\n')[0]  # written as C1 C8 01; make it ROL instead of ROR
    r.outhex = 'c1c001'
    expect_bug('bytes of another instruction', [r], oracle=True)
    expect_bug('assembled bytes that do not decode', run_tool(tool, '64 06\n', 1, keep_invalid=True))
    # The assembler refuses a line that is no instruction of the mode.
    try:
        assemble(['add eax, 1', 'bswap ax'], 32)
        failures.append('a line that is no instruction was assembled')
    except HarnessError as e:
        if "'bswap ax'" not in str(e):
            failures.append('the refused line is not named: %s' % e)
    t = Tally('good')
    classify(good, t, classes, [])
    if t.bugs:
        failures.append('good results: %d bugs counted' % t.bugs)
    for f in failures:
        print('self-test: ' + f)
    print('self-test: %s' % ('failed' if failures else 'ok'))
    return 1 if failures else 0


def main():
    quick = '--quick' in sys.argv
    show = int(sys.argv[sys.argv.index('--show') + 1]) if '--show' in sys.argv else 40
    limit = int(sys.argv[sys.argv.index('--limit') + 1]) if '--limit' in sys.argv else 0
    tool = os.path.join(ROOT, 'build', 'native', 'decoder', 'encoder', 'tests', 'vuq_reencode')
    if '--tool' in sys.argv:
        tool = sys.argv[sys.argv.index('--tool') + 1]
    if not os.path.exists(tool):
        print('encoder-diff: %s not found (build the native preset first)' % tool)
        print('bugs: 1')
        return 1
    if '--self-test' in sys.argv:
        return self_test(tool)
    classes = rule_classes()
    total = Tally('total')
    tallies = []
    pairs = []
    for dll, path in dll64_paths():
        t = Tally(dll)
        text = ''.join('walk 64 %s %d %d\n' % (path, off, min(size, limit * 4) if limit else size)
                       for _name, _address, off, size in pe_sections(path))
        classify(run_tool(tool, text), t, classes, pairs)
        tallies.append(t)
    for dll, path in dll32_paths():
        t = Tally(dll)
        text = ''.join('walk 32 %s %d %d\n' % (path, off, min(size, limit * 4) if limit else size)
                       for _name, _address, off, size in pe_sections(path))
        classify(run_tool(tool, text), t, classes, pairs)
        tallies.append(t)
    # Every assembled line is an instruction, which must decode; sweep bytes that are no
    # instruction are left out.
    for label, items, assembled in (('assembled', assembled_items(), True), ('assembled SIMD', simd_items(), True),
                                    ('opcode sweep', sweep_items(quick), False)):
        if limit:
            items = items[::max(1, len(items) // limit)]
        t = Tally(label)
        text = ''.join('%d %s\n' % (m, b.hex()) for m, b in items)
        classify(run_tool(tool, text, len(items), keep_invalid=assembled), t, classes, pairs)
        tallies.append(t)
    if '--no-oracle' not in sys.argv:
        check_oracle(pairs)
    for t in tallies:
        report(t, t.name)
        total.merge(t)
    report(total, 'total')
    for reason, count in sorted(total.reasons.items(), key=lambda kv: -kv[1]):
        print('  %6d known: %s' % (count, reason))
    if '--longer' in sys.argv:
        for cls, samples in sorted(total.longer_samples.items(), key=lambda kv: -len(kv[1])):
            print('  %6d x %-12s longer               e.g. %s' % (len(samples), cls, samples[0]))
    for (cls, what), samples in sorted(total.samples.items(), key=lambda kv: -len(kv[1]))[:show]:
        print('  %6d x %-12s %-20s e.g. %s' % (len(samples), cls, what, samples[0]))
    print('bugs: %d' % total.bugs)
    return 0 if total.bugs == 0 else 1


if __name__ == '__main__':
    try:
        sys.exit(main())
    except HarnessError as e:
        print('encoder-diff: %s' % e)
        print('bugs: 1')
        sys.exit(1)
