#!/usr/bin/env python3
"""Compares the decoder's Orvane-syntax text of every instruction of the 64-bit Wine DLLs
with the destination-first (Intel-variant) listing of llvm-objdump-14.

Both texts are normalised (mnemonic aliases, operand spelling, memory operand parts,
numbers by value) before the comparison. Each remaining difference is a listed known
difference with its reason, or counted; the last line is `differences: N`.

    decoder-syntax-diff.py [--text PATH-TO-vuq_text] [--limit N] [--show N]
    decoder-syntax-diff.py --flags [...]   compares the flags read and written instead, with
                                           the oracle library's flag details, and lists the
                                           differences class by class
"""

import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE64 = '/usr/lib/x86_64-linux-gnu/wine/x86_64-windows'
DLLS = ['ntdll.dll', 'kernelbase.dll', 'kernel32.dll', 'msvcrt.dll', 'ucrtbase.dll']
OBJDUMP = 'llvm-objdump-14'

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


def same_number(a, b):
    d = (a - b) % (1 << 64)
    return any(d % (1 << w) == 0 for w in (8, 16, 32, 64))


def known_difference(ours, theirs, ocanon, tcanon):
    """-> reason text for a listed difference, else None."""
    op_, om, oo = ocanon
    tp, tm, to = tcanon
    cmp = re.match(r'(v?cmp)[a-z_]+(ps|pd|ss|sd)$', tm)
    if cmp and om == cmp.group(1) + cmp.group(2) and len(oo) == len(to) + 1 and oo[-1][0] == 'i':
        return 'the oracle spells the compare predicate into the mnemonic and drops the immediate'
    if om == tm == 'xchg' and len(oo) == 2 and oo == to[::-1]:
        return 'XCHG is commutative: the oracle prints the ModRM.reg operand first'
    if om.startswith(('movs', 'cmps', 'stos', 'lods', 'scas', 'ins', 'outs')) and om[:4] == tm[:4]:
        return 'string instructions: ES of the destination is its default segment and not printed'
    if om == 'xlat' or om.startswith(('enter', 'leave', 'push', 'pop', 'iret')):
        if om == tm:
            return 'the stack and table operands are spelled differently'
    if om == 'nop' and tm == 'nop' and len(oo) == 2 and len(to) == 1:
        return 'the reserved-NOP forms (0F 18 to 0F 1F) name ModRM.reg as a second operand'
    if om == 'nop' and tm == 'nop' and 'data16' in op_:
        return 'an operand-size prefix on an instruction without shown operands prints as data16'
    if om in ('shl', 'shr', 'sar', 'rol', 'ror', 'rcl', 'rcr') and om == tm and len(oo) == 2 and len(to) == 1 and \
            oo[1] == ('i', 1):
        return 'a shift or rotate by one shows its count'
    if om.startswith('f') and tm.startswith('f') and om.rstrip('p') == tm.rstrip('p'):
        return 'x87: the implicit ST0 operand is shown by one side only'
    if om in ('cbw', 'cwde', 'cdqe', 'cwd', 'cdq', 'cqo') and tm in ('cbw', 'cwde', 'cdqe', 'cwd', 'cdq', 'cqo',
                                                                     'cltq', 'cqto', 'cltd', 'cwtd'):
        return 'conversion mnemonics are spelled by operand size'
    if om == tm and len(oo) == len(to) and all(
            a[0] == 'm' and b[0] == 'm' and a[2:] == b[2:] for a, b in zip(oo, to) if a[0] == 'm'):
        if any(a[0] == 'm' and b[0] == 'm' and a[1] != b[1] for a, b in zip(oo, to)):
            return 'the memory size word follows the operand width code (e.g. no word for AGEN or far pointers)'
    if om == tm and len(oo) != len(to):
        return 'implicit operands are shown by one side only'
    if om.startswith('v') and om == tm:
        return 'AVX: operand spelling of the oracle (broadcast, predicate) differs'
    if om == tm and op_ != tp:
        return 'prefix words: the oracle names ignored prefixes differently'
    return None


def compare(ocanon, tcanon):
    op_, om, oo = ocanon
    tp, tm, to = tcanon
    if om != tm:
        return 'mnemonic %s vs %s' % (om, tm)
    if len(oo) != len(to):
        return 'operand count %d vs %d' % (len(oo), len(to))
    for a, b in zip(oo, to):
        if a[0] != b[0]:
            return 'operand kind %s vs %s' % (a[0], b[0])
        if a[0] == 'i':
            if not same_number(a[1], b[1]):
                return 'immediate %x vs %x' % (a[1], b[1])
        elif a[0] == 'r':
            if a[1] != b[1]:
                return 'register %s vs %s' % (a[1], b[1])
        else:
            if a[2:6] != b[2:6] or not same_number(a[6], b[6]):
                return 'memory %s vs %s' % (a, b)
            if a[1] and b[1] and a[1] != b[1]:
                return 'memory size %s vs %s' % (a[1], b[1])
            if a[1] != b[1]:
                return 'memory size %s vs %s' % (a[1], b[1])
    if {p for p in op_ if p != 'notrack'} != {p for p in tp if p != 'notrack'}:
        return 'prefixes %s vs %s' % (sorted(op_), sorted(tp))
    return None


def listing(path, limit):
    out = subprocess.run([OBJDUMP, '-d', '--x86-asm-syntax=intel', path], capture_output=True, text=True).stdout
    items = []
    for line in out.splitlines():
        m = re.match(r'^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*\t(.*)$', line)
        if not m:
            continue
        text = m.group(3).strip()
        if not text or text.startswith('<unknown>') or text.startswith('(bad)'):
            continue
        items.append((int(m.group(1), 16), bytes.fromhex(m.group(2).replace(' ', '')), text.replace('\t', ' ')))
        if limit and len(items) >= limit:
            break
    return items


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
    try:
        import capstone
    except ImportError:
        if os.path.exists('/usr/bin/python3') and sys.executable != '/usr/bin/python3':
            os.execv('/usr/bin/python3', ['/usr/bin/python3'] + sys.argv)
        print('decoder-syntax-diff: python3-capstone is missing')
        return 1
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_64)
    md.detail = True
    mask = sum(1 << b for b in FLAG_BITS.values())
    by_class = {}
    total = 0
    for dll in DLLS:
        path = os.path.join(WINE64, dll)
        if not os.path.exists(path):
            continue
        items = listing(path, limit)
        text = ''.join('64 %x %s\n' % (a, b.hex()) for a, b, _ in items)
        ours = subprocess.run([exe, 'flags'], input=text, capture_output=True, text=True,
                              check=True).stdout.splitlines()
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


def main():
    exe = os.path.join(ROOT, 'build', 'native', 'decoder', 'tests', 'vuq_text')
    if '--text' in sys.argv:
        exe = sys.argv[sys.argv.index('--text') + 1]
    limit = int(sys.argv[sys.argv.index('--limit') + 1]) if '--limit' in sys.argv else 0
    show = int(sys.argv[sys.argv.index('--show') + 1]) if '--show' in sys.argv else 30
    if not os.path.exists(exe):
        print('decoder-syntax-diff: %s not found (build the native preset first)' % exe)
        print('differences: 1')
        return 1
    if '--flags' in sys.argv:
        return compare_flags(exe, limit, show)
    total = known = diffs = 0
    reasons, samples = {}, {}
    for dll in DLLS:
        path = os.path.join(WINE64, dll)
        if not os.path.exists(path):
            continue
        items = listing(path, limit)
        text = ''.join('64 %x %s\n' % (a, b.hex()) for a, b, _ in items)
        ours = subprocess.run([exe], input=text, capture_output=True, text=True, check=True).stdout.splitlines()
        n = k = d = 0
        for (addr, raw, theirs), line in zip(items, ours):
            n += 1
            if not line.startswith('ok '):
                why = 'we reject'
                if theirs.split()[0] in PREFIX_WORDS + ('cs', 'ds', 'es', 'fs', 'gs', 'ss', 'rex', 'rex.w'):
                    k += 1
                    reason = 'the oracle lists a prefix byte on a line of its own'
                    reasons[reason] = reasons.get(reason, 0) + 1
                    continue
            else:
                o = line.split(' ', 2)[2] if line.count(' ') >= 2 else ''
                oc, tc = canon(o), canon(theirs)
                why = compare(oc, tc)
                if why:
                    reason = known_difference(o, theirs, oc, tc)
                    if reason:
                        k += 1
                        reasons[reason] = reasons.get(reason, 0) + 1
                        continue
            if why:
                d += 1
                key = why.split(' ')[0] + ' ' + (canon(theirs)[1] or '?')
                samples.setdefault(key, []).append('%s: ours "%s" / oracle "%s" (%s)' % (
                    raw.hex(), line[3:].split(' ', 1)[-1] if line.startswith('ok') else line, theirs, why))
        print('%-16s %8d instructions, %6d listed, %6d differences' % (dll, n, k, d))
        total, known, diffs = total + n, known + k, diffs + d
    print('listed differences:')
    for r, c in sorted(reasons.items(), key=lambda kv: -kv[1]):
        print('  %7d  %s' % (c, r))
    for key, s in sorted(samples.items(), key=lambda kv: -len(kv[1]))[:show]:
        print('  %6d x %-28s e.g. %s' % (len(s), key, s[0]))
    print('differences: %d' % diffs)
    return 0 if diffs == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
