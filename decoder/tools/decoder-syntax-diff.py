#!/usr/bin/env python3
"""Compares the decoder's Orvane-syntax text of every instruction of the 64-bit Wine DLLs
with the destination-first (Intel-variant) listing of llvm-objdump-14.

Both texts are normalised (mnemonic aliases, operand spelling, memory operand parts)
before the comparison; numbers are compared exactly, at the width of the instruction's
operands (the same value after sign or zero extension, and one that fits). Our length
must be the listing's. Each remaining difference is a bug unless an entry of
decoder-syntax-listed.txt (exact byte shapes or precise predicates, with the reason and
a ceiling) lists it. A missing DLL, a failing llvm-objdump, or our printer answering a
different number of lines fails the run, and so does one that compares fewer
instructions than --min-count. The last line is `differences: N`.

    decoder-syntax-diff.py [--text PATH-TO-vuq_text] [--limit N] [--show N] [--min-count N]
                           [--listed FILE] [--self-test]
    decoder-syntax-diff.py --flags [...]   compares the flags read and written instead, with
                                           the oracle library's flag details, and lists the
                                           differences class by class
  --self-test  compares perturbed copies of our texts (an immediate +256, a register
               swapped, a length off by one, a prefix word dropped) and fails unless each
               perturbation is counted as a difference
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decoder_common import (ROOT, HarnessError, Listed, dll64_paths, import_capstone, objdump_listing, run_lines,
                            shape)

LISTED_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'decoder-syntax-listed.txt')

CC_ALIASES = {'e': 'z', 'ne': 'nz', 'a': 'nbe', 'ae': 'nb', 'c': 'b', 'nc': 'nb', 'na': 'be', 'nae': 'b',
              'g': 'nle', 'ge': 'nl', 'nge': 'l', 'ng': 'le', 'pe': 'p', 'po': 'np'}
MNEMONIC_ALIASES = {'xlatb': 'xlat', 'sal': 'shl', 'int1': 'int1', 'retq': 'ret', 'cwtl': 'cwde',
                    'movabs': 'mov', 'iretq': 'iretq', 'ud1': 'ud1', 'fwait': 'fwait', 'wait': 'fwait',
                    'int3': 'int3', 'movsxd': 'movsxd', 'ljmp': 'jmp far', 'lcall': 'call far',
                    'lret': 'ret far', 'retf': 'ret far'}
PREFIX_WORDS = ('lock', 'rep', 'repe', 'repz', 'repne', 'repnz', 'data16', 'data32', 'addr16', 'addr32',
                'hint-taken', 'hint-not-taken', 'notrack', 'bnd')
SIZE_WORDS = ('byte', 'word', 'dword', 'qword', 'xmmword', 'ymmword', 'tbyte', 'fword', 'zmmword')
SEGMENTS = ('cs', 'ds', 'es', 'fs', 'gs', 'ss')


def canon_mnemonic(m):
    m = MNEMONIC_ALIASES.get(m, m)
    for stem in ('j', 'set', 'cmov', 'fcmov'):
        if m.startswith(stem) and m[len(stem):] in CC_ALIASES:
            return stem + CC_ALIASES[m[len(stem):]]
    return m


def number(text):
    text = text.strip()
    neg = text.startswith('-')
    if neg:
        text = text[1:]
    v = int(text, 16) if text.lower().startswith('0x') else int(text)
    return -v if neg else v


def canon_memory(op):
    size = None
    words = op.split()
    while words and (words[0] in SIZE_WORDS or words[0] == 'ptr'):
        if words[0] != 'ptr':
            size = words[0]
        words = words[1:]
    rest = ''.join(words)
    seg = None
    m = re.match(r'(cs|ds|es|fs|gs|ss):(.*)$', rest)
    if m:
        seg, rest = m.group(1), m.group(2)
    inner = rest[rest.index('[') + 1:rest.rindex(']')]
    base = index = None
    scale = 1
    disp = 0
    for sign, term in re.findall(r'([+-]?)([^+-]+)', inner):
        if '*' in term:
            a, b = term.split('*')
            if re.match(r'^(0x)?[0-9a-f]+$', a):
                a, b = b, a
            index, scale = a, number(b)
        elif re.match(r'^(0x[0-9a-f]+|[0-9]+)$', term):
            disp += -number(term) if sign == '-' else number(term)
        elif base is None:
            base = term
        else:
            index = term
    return ('m', size, seg, base, index, scale if index else 1, disp & ((1 << 64) - 1))


def canon_operand(op):
    op = op.strip()
    if '[' in op:
        return canon_memory(op)
    if re.match(r'^-?(0x[0-9a-f]+|[0-9]+)$', op):
        return ('i', number(op) & ((1 << 64) - 1))
    op = re.sub(r'^st\((\d)\)$', r'st\1', op)
    if op == 'st':
        op = 'st0'
    op = re.sub(r'^mmx(\d)$', r'mm\1', op)
    return ('r', op)


def split_operands(text):
    out, depth, cur = [], 0, ''
    for c in text:
        if c == '[':
            depth += 1
        elif c == ']':
            depth -= 1
        if c == ',' and depth == 0:
            out.append(cur)
            cur = ''
        else:
            cur += c
    if cur.strip():
        out.append(cur)
    return out


def canon(text):
    text = re.sub(r'<[^>]*>', '', text.split('#')[0]).strip().lower()
    words = text.split()
    prefixes = set()
    while words and words[0] in PREFIX_WORDS:
        prefixes.add({'repe': 'rep', 'repz': 'rep', 'repnz': 'repne'}.get(words[0], words[0]))
        words = words[1:]
    if not words:
        return prefixes, '', []
    mnem = words[0]
    rest = ' '.join(words[1:])
    if mnem in ('call', 'jmp', 'ret') and rest.startswith('far'):
        mnem, rest = mnem + ' far', rest[3:]
    return prefixes, canon_mnemonic(mnem), [canon_operand(o) for o in split_operands(rest)]


FLAG_BITS = {'OF': 11, 'SF': 7, 'ZF': 6, 'AF': 4, 'PF': 2, 'CF': 0, 'DF': 10}


def oracle_flags(md, raw):
    """-> (read, written) bit sets of the arithmetic flags and DF, or None."""
    from capstone import x86 as cx
    insns = list(md.disasm(raw, 0x1000, 1))
    if not insns:
        return None
    ef = insns[0].eflags
    read = written = 0
    for f, bit in FLAG_BITS.items():
        if ef & getattr(cx, 'X86_EFLAGS_TEST_' + f, 0):
            read |= 1 << bit
        for k in ('MODIFY', 'RESET', 'SET', 'UNDEFINED', 'PRIOR'):
            if ef & getattr(cx, 'X86_EFLAGS_%s_%s' % (k, f if f != 'OF' or k != 'RESET' else '0F'), 0):
                written |= 1 << bit
    return read, written


def flag_names(bits):
    return ' '.join(f.lower() for f, b in FLAG_BITS.items() if bits & (1 << b)) or '-'


def compare_flags(exe, limit, show):
    capstone = import_capstone()
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64)
    md.detail = True
    mask = sum(1 << b for b in FLAG_BITS.values())
    by_class = {}
    total = 0
    for dll, path in dll64_paths():
        items = listing(path, limit)
        ours = run_lines([exe, 'flags'], ['64 %x %s' % (a, b.hex()) for a, b, _ in items], 'our printers')
        for (addr, raw, theirs), line in zip(items, ours):
            parts = line.split()
            if parts[0] != 'ok':
                continue
            total += 1
            theirs_flags = oracle_flags(md, raw)
            if theirs_flags is None:
                continue
            read, written = int(parts[3], 16) & mask, int(parts[4], 16) & mask
            if (read, written) != theirs_flags:
                key = (parts[2], read, written, theirs_flags)
                by_class[key] = by_class.get(key, 0) + 1
    print('%d instructions; the flags read and written differ for %d class and flag-set pairs:'
          % (total, len(by_class)))
    for (cls, r, w, (tr, tw)), n in sorted(by_class.items(), key=lambda kv: -kv[1])[:show]:
        print('  %7d x %-12s reads %-16s writes %-22s | oracle reads %-16s writes %s'
              % (n, cls, flag_names(r), flag_names(w), flag_names(tr), flag_names(tw)))
    print('flag differences: %d' % sum(by_class.values()))
    return 0


WIDTH_OF = {}
for _w, _names in ((8, 'al cl dl bl ah ch dh bh spl bpl sil dil r8b r9b r10b r11b r12b r13b r14b r15b'),
                   (16, 'ax cx dx bx sp bp si di r8w r9w r10w r11w r12w r13w r14w r15w'),
                   (32, 'eax ecx edx ebx esp ebp esi edi r8d r9d r10d r11d r12d r13d r14d r15d'),
                   (64, 'rax rcx rdx rbx rsp rbp rsi rdi r8 r9 r10 r11 r12 r13 r14 r15')):
    for _n in _names.split():
        WIDTH_OF[_n] = _w
SIZE_BITS = {'byte': 8, 'word': 16, 'dword': 32, 'qword': 64}


def operand_width(ops):
    """The width of an instruction's immediate: that of its general register or sized
    memory operand, else 64 bits."""
    for o in ops:
        if o[0] == 'r' and o[1] in WIDTH_OF:
            return WIDTH_OF[o[1]]
        if o[0] == 'm' and o[1] in SIZE_BITS:
            return SIZE_BITS[o[1]]
    return 64


def same_number(a, b, bits):
    """a and b (64-bit patterns) are one value of the given width: each is that value
    sign- or zero-extended, and they agree in the low bits."""
    m64 = (1 << 64) - 1

    def fits(v):
        return v < (1 << bits) or v >= (1 << 64) - (1 << (bits - 1))

    return fits(a & m64) and fits(b & m64) and (a - b) % (1 << bits) == 0


def compare(ocanon, tcanon):
    """Every difference, named and joined by "; " (a listed one cannot hide another)."""
    op_, om, oo = ocanon
    tp, tm, to = tcanon
    diffs = []
    if om != tm:
        diffs.append('mnemonic %s vs %s' % (om, tm))
    if len(oo) != len(to):
        diffs.append('operand count %d vs %d' % (len(oo), len(to)))
    if om == 'xchg' and len(oo) == 2 and all(o[0] == 'r' for o in oo + to) and oo == to[::-1]:
        to = oo  # XCHG is commutative: the oracle prints the ModRM.reg operand first
    bits = operand_width(oo)
    for a, b in zip(oo, to):
        if a[0] != b[0]:
            diffs.append('operand kind %s vs %s' % (a[0], b[0]))
        elif a[0] == 'i':
            if not same_number(a[1], b[1], bits):
                diffs.append('immediate %x vs %x' % (a[1], b[1]))
        elif a[0] == 'r':
            if a[1] != b[1]:
                diffs.append('register %s vs %s' % (a[1], b[1]))
        else:
            if a[2:6] != b[2:6]:
                diffs.append('memory %s vs %s' % (a, b))
            if not same_number(a[6], b[6], 64):
                diffs.append('displacement %x vs %x' % (a[6], b[6]))
            if a[1] != b[1]:
                diffs.append('memory size %s vs %s' % (a[1], b[1]))
    if {p for p in op_ if p != 'notrack'} != {p for p in tp if p != 'notrack'}:
        diffs.append('prefixes %s vs %s' % (sorted(op_), sorted(tp)))
    return '; '.join(diffs) if diffs else None


LONE_PREFIX = re.compile(r'^(lock|rep|repe|repne|repz|repnz|data16|addr32|cs|ds|es|fs|gs|ss|rex(\.[WRXB]+)?)$')


def listing(path, limit):
    """llvm-objdump's listing with a prefix it prints on a line of its own (it does so
    for LOCK) joined to the instruction that follows it."""
    items = objdump_listing(path, limit)
    out = []
    i = 0
    while i < len(items):
        addr, raw, text = items[i]
        if LONE_PREFIX.match(text.strip()) and i + 1 < len(items) and items[i + 1][0] == addr + len(raw) and \
                not LONE_PREFIX.match(items[i + 1][2].strip()):
            out.append((addr, raw + items[i + 1][1], text.strip() + ' ' + items[i + 1][2]))
            i += 2
            continue
        out.append(items[i])
        i += 1
    return out


def judge(raw, ours_line, theirs, listed):
    """-> None when the texts agree, else (listed entry or None, difference, fields)."""
    if not ours_line.startswith('ok '):
        why, otext, oc = 'we reject', '-', None
    else:
        parts = ours_line.split(' ', 2)
        otext = parts[2] if len(parts) > 2 else ''
        if int(parts[1]) != len(raw):
            why = 'length %s vs %d' % (parts[1], len(raw))
            oc = canon(otext)
        else:
            oc = canon(otext)
            why = compare(oc, canon(theirs))
    if why is None:
        return None
    tc = canon(theirs)
    fields = {'mode': 64, 'shape': shape(raw, 64), 'bytes': raw.hex(), 'ours': otext,
              'oracle': theirs, 'text': tc[1] or '', 'diff': why}
    return listed.match(fields), why, fields


def perturb_text(line, kind):
    """Our answer with one deliberate fault, or None when the line has no such part."""
    if not line.startswith('ok '):
        return None
    n, text = line.split(' ', 2)[1:] if line.count(' ') >= 2 else (line.split(' ')[1], '')
    if kind == 'length':
        return 'ok %d %s' % (int(n) + 1, text)
    if kind == 'immediate':
        m = re.search(r'(?<![\w\[+*-])(0x[0-9a-f]+|\d+)(?![\w\]])', text.split(' ', 1)[1] if ' ' in text else '')
        if not m or '[' in text.split(' ', 1)[1][:m.start()] and ']' not in text.split(' ', 1)[1][:m.start()]:
            return None
        rest = text.split(' ', 1)[1]
        v = int(m.group(1), 0) + 256
        return 'ok %s %s %s' % (n, text.split(' ', 1)[0], rest[:m.start()] + hex(v) + rest[m.end():])
    if kind == 'register':
        for a, b in (('rax', 'rbx'), ('eax', 'ebx'), ('rcx', 'rdx'), ('ecx', 'edx'), ('xmm0', 'xmm1'), ('rsi', 'rdi'),
                     ('r8', 'r9'), ('rbp', 'rsp'), ('esi', 'edi'), ('al', 'bl'), ('ymm0', 'ymm1'), ('st(1)', 'st(3)')):
            for x, y in ((a, b), (b, a)):
                m = re.search(r'(?<![\w(])' + re.escape(x) + r'(?![\w)])', text)
                if m:
                    return 'ok %s %s' % (n, text[:m.start()] + y + text[m.end():])
        return None
    if kind == 'prefix':
        words = text.split()
        if words and words[0] in ('lock', 'rep', 'repe', 'repne', 'repz', 'repnz'):
            return 'ok %s %s' % (n, ' '.join(words[1:]))
        return None
    return None


def self_test(exe, limit):
    """Runs the first instructions of each DLL with each perturbation of our texts; every perturbed answer
    that agreed before must be counted as a difference, by the comparison and with the
    listed differences applied."""
    items = []
    for _, path in dll64_paths():
        # every tenth instruction, and every one with a prefix word
        items += [it for i, it in enumerate(listing(path, limit))
                  if i % 10 == 0 or it[2].split()[0] in ('lock', 'rep', 'repe', 'repne', 'repz', 'repnz')]
    ours = run_lines([exe], ['64 %x %s' % (a, b.hex()) for a, b, _ in items], 'our printers')
    empty = _Empty()
    failures = 0
    for kind in ('immediate', 'register', 'length', 'prefix'):
        changed = counted = listed = listed_counted = 0
        for (addr, raw, theirs), line in zip(items, ours):
            p = perturb_text(line, kind)
            if p is None:
                continue
            clean = judge(raw, line, theirs, LISTED)
            if clean is None:
                # a text that agreed: a difference, and one no entry lists
                changed += 1
                a, b = judge(raw, p, theirs, empty), judge(raw, p, theirs, LISTED)
                if a is not None and b is not None and b[0] is None:
                    counted += 1
                elif changed - counted <= 5:
                    print('self-test: %s on %s (%s) not counted: ours "%s"' % (kind, raw.hex(), theirs, p))
            elif clean[0] is not None:
                # a listed difference: its entry must not excuse a further fault
                listed += 1
                b = judge(raw, p, theirs, LISTED)
                if b is not None and b[0] is None:
                    listed_counted += 1
                elif listed - listed_counted <= 5:
                    print('self-test: listed entry [%s] excuses %s on %s: ours "%s"' % (
                        b[0]['name'] if b else '-', kind, raw.hex(), p))
        ok = changed > 0 and counted == changed and listed_counted == listed
        failures += 0 if ok else 1
        print('self-test: %-10s %6d agreeing texts perturbed, %6d counted; %5d listed ones, %5d counted%s' % (
            kind, changed, counted, listed, listed_counted, '' if ok else '  FAILED'))
    return failures


class _Empty:
    def match(self, fields, verify=None):
        return None


LISTED = None


def arg(name, default, conv=str):
    return conv(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def main():
    global LISTED
    exe = arg('--text', os.path.join(ROOT, 'build', 'native', 'decoder', 'tests', 'vuq_text'))
    limit = arg('--limit', 0, int)
    show = arg('--show', 30, int)
    min_count = arg('--min-count', 2000 if limit else 500000, int)
    try:
        if not os.path.exists(exe):
            raise HarnessError('%s not found (build the native preset first)' % exe)
        if '--flags' in sys.argv:
            return compare_flags(exe, limit, show)
        LISTED = Listed(arg('--listed', LISTED_FILE))
        if '--self-test' in sys.argv:
            failed = self_test(exe, limit)
            print('differences: %d' % failed)
            return 0 if failed == 0 else 1
        total = diffs = 0
        samples = {}
        for dll, path in dll64_paths():
            items = listing(path, limit)
            ours = run_lines([exe], ['64 %x %s' % (a, b.hex()) for a, b, _ in items], 'our printers')
            n = k = d = 0
            for (addr, raw, theirs), line in zip(items, ours):
                n += 1
                r = judge(raw, line, theirs, LISTED)
                if r is None:
                    continue
                if r[0] is not None:
                    k += 1
                    continue
                d += 1
                why, f = r[1], r[2]
                key = why.split(' ')[0] + ' ' + (f['text'] or '?')
                samples.setdefault(key, []).append('%s [%s]: ours "%s" / oracle "%s" (%s)' % (
                    raw.hex(), f['shape'], f['ours'], theirs, why))
            print('%-16s %8d instructions, %6d listed, %6d differences' % (dll, n, k, d))
            total, diffs = total + n, diffs + d
    except HarnessError as e:
        print('decoder-syntax-diff: %s' % e)
        print('differences: 1')
        return 1
    print('listed differences (count / ceiling):')
    excess = LISTED.report(sys.stdout, not limit)
    for key, s in sorted(samples.items(), key=lambda kv: -len(kv[1]))[:show]:
        print('  %6d x %-28s e.g. %s' % (len(s), key, s[0]))
    if excess:
        print('decoder-syntax-diff: %d differences beyond the ceilings of their entries' % excess)
    if total < min_count:
        print('decoder-syntax-diff: only %d instructions compared (at least %d expected)' % (total, min_count))
        diffs += 1
    print('compared: %d' % total)
    print('differences: %d' % (diffs + excess))
    return 0 if diffs + excess == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
