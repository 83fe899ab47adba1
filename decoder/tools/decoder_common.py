"""What the decoder's and the encoder's comparison harnesses share: the corpora (code
sections of PE files), the reference disassemblers, our decoder's dump programs, the
reading of an instruction's prefix shape, and the file of listed differences.

Nothing here passes quietly: a missing corpus file, a missing or failing oracle, or a
dump program that answers a different number of lines raises HarnessError.
"""
import glob
import os
import re
import struct
import subprocess
import sys
import tempfile

# The source tree (this file is decoder/tools/decoder_common.py).
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The corpus folders (the harnesses' own test points them elsewhere).
WINE64 = os.environ.get('ZOV_CORPUS_WINE64', '/usr/lib/x86_64-linux-gnu/wine/x86_64-windows')
DLLS64 = ['ntdll.dll', 'kernelbase.dll', 'kernel32.dll', 'msvcrt.dll', 'ucrtbase.dll']
MINGW32 = os.environ.get('ZOV_CORPUS_MINGW32', '/usr/lib/gcc/i686-w64-mingw32')
DLLS32 = ['libstdc++-6.dll', 'libgcc_s_dw2-1.dll', 'libgomp-1.dll', 'libquadmath-0.dll', 'libssp-0.dll',
          'libatomic-1.dll']
LLVM_MC = 'llvm-mc-14'
OBJDUMP = 'llvm-objdump-14'


class HarnessError(Exception):
    """A corpus, an oracle or our dump program is missing or failed."""


def import_capstone():
    """The capstone module (Debian's python3-capstone), re-running under the system
    Python when another interpreter lacks it."""
    try:
        import capstone
        return capstone
    except ImportError:
        if os.path.exists('/usr/bin/python3') and os.path.realpath(sys.executable) != os.path.realpath(
                '/usr/bin/python3'):
            os.execv('/usr/bin/python3', ['/usr/bin/python3'] + sys.argv)
        raise HarnessError('python3-capstone is missing (tools/install-deps.sh installs it)')


def dll64_paths():
    """The 64-bit corpus: every listed Wine DLL must be there."""
    out = []
    for dll in DLLS64:
        path = os.path.join(WINE64, dll)
        if not os.path.exists(path):
            raise HarnessError('corpus file %s is missing (wine64)' % path)
        out.append((dll, path))
    return out


def dll32_paths():
    """The 32-bit corpus: the i686 mingw-w64 runtime libraries, each required."""
    out = []
    for dll in DLLS32:
        found = sorted(glob.glob(os.path.join(MINGW32, '*posix*', dll)) + glob.glob(os.path.join(MINGW32, '*', dll)))
        if not found:
            raise HarnessError('corpus file %s is missing under %s (g++-mingw-w64-i686-posix)' % (dll, MINGW32))
        out.append((dll, found[0]))
    return out


def pe_sections(path):
    """The executable sections of a PE file: [(name, virtual address, file offset, size)],
    size being the part of the section the file holds."""
    try:
        data = open(path, 'rb').read()
    except OSError as e:
        raise HarnessError('%s: %s' % (path, e.strerror))
    if data[:2] != b'MZ' or len(data) < 0x40:
        raise HarnessError('%s is not a PE file' % path)
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    if data[pe:pe + 4] != b'PE\0\0':
        raise HarnessError('%s: no PE header' % path)
    nsec = struct.unpack_from('<H', data, pe + 6)[0]
    optsize = struct.unpack_from('<H', data, pe + 20)[0]
    sec = pe + 24 + optsize
    if sec + 40 * nsec > len(data):
        raise HarnessError('%s: section table past the end of the file' % path)
    out = []
    for _ in range(nsec):
        name = data[sec:sec + 8].rstrip(b'\0').decode(errors='replace')
        vsize, vaddr, rsize, raw = struct.unpack_from('<IIII', data, sec + 8)
        chars = struct.unpack_from('<I', data, sec + 36)[0]
        if chars & 0x20000000:  # executable
            size = min(vsize, rsize)
            if raw + size > len(data):
                raise HarnessError('%s: section %s past the end of the file' % (path, name))
            out.append((name, vaddr, raw, size))
        sec += 40
    if not out:
        raise HarnessError('%s has no executable section' % path)
    return out


def pe_code(path):
    """The executable sections of a PE file: [(name, virtual address, bytes)]."""
    data = open(path, 'rb').read()
    return [(name, vaddr, data[raw:raw + size]) for name, vaddr, raw, size in pe_sections(path)]


def run_lines(cmd, lines, what):
    """Feeds one input line per item to a dump program and returns exactly as many
    output lines."""
    text = ''.join(l + '\n' for l in lines)
    try:
        res = subprocess.run(cmd, input=text, capture_output=True, text=True)
    except FileNotFoundError:
        raise HarnessError('%s: %s not found' % (what, cmd[0]))
    if res.returncode != 0:
        raise HarnessError('%s: %s exited with %d: %s' % (what, cmd[0], res.returncode, res.stderr.strip()[:300]))
    out = res.stdout.splitlines()
    if len(out) != len(lines):
        raise HarnessError('%s: %d answers for %d inputs' % (what, len(out), len(lines)))
    return out


def assemble(lines, mode):
    """Encodes Intel-syntax lines with llvm-mc; every line must give one encoding, of
    fixed bytes (a name that is neither a register nor a mnemonic would be taken for a
    symbol, its bytes left to the linker)."""
    head = ['.intel_syntax noprefix'] + (['.code16'] if mode == 16 else [])
    text = '\n'.join(head + list(lines)) + '\n'
    with tempfile.NamedTemporaryFile('w', suffix='.s', delete=False) as f:
        f.write(text)
        path = f.name
    try:
        res = subprocess.run([LLVM_MC, '-triple=%s' % ('x86_64' if mode == 64 else 'i386'), '-show-encoding', path],
                             capture_output=True, text=True)
    except FileNotFoundError:
        raise HarnessError('%s is missing (llvm-14)' % LLVM_MC)
    finally:
        os.unlink(path)
    if res.returncode != 0:
        # Name the refused lines themselves rather than lines of a deleted file.
        refused = {}
        for m in re.finditer(r'^%s:(\d+):\d+: error: (.*)$' % re.escape(path), res.stderr, re.M):
            no = int(m.group(1)) - len(head)
            what = '%r' % lines[no - 1] if 1 <= no <= len(lines) else 'line %d' % int(m.group(1))
            refused.setdefault(no, '%s: %s' % (what, m.group(2)))
        refused = [refused[no] for no in sorted(refused)]
        if refused:
            raise HarnessError('%s refused %d of %d lines (%d-bit): %s%s' % (
                LLVM_MC, len(refused), len(lines), mode, '; '.join(refused[:5]), '; ...' if len(refused) > 5 else ''))
        raise HarnessError('%s failed (%d): %s' % (LLVM_MC, res.returncode, res.stderr.strip()[:300]))
    encs = []
    for m in re.finditer(r'encoding: \[([^\]]*)\]', res.stdout):
        parts = m.group(1).split(',')
        if not all(re.match(r'^0x[0-9a-f]{1,2}$', x) for x in parts):
            no = len(encs) + 1
            raise HarnessError('%s left bytes of %r to the linker (%s): a name it took for a symbol' % (
                LLVM_MC, lines[no - 1] if no <= len(lines) else '?', m.group(1)))
        encs.append(bytes(int(x, 16) for x in parts))
    if len(encs) != len(lines):
        raise HarnessError('%s gave %d encodings for %d lines' % (LLVM_MC, len(encs), len(lines)))
    return encs


def objdump_listing(path, limit=0):
    """(address, bytes, text) of every instruction llvm-objdump lists, Intel syntax."""
    try:
        res = subprocess.run([OBJDUMP, '-d', '--x86-asm-syntax=intel', path], capture_output=True, text=True)
    except FileNotFoundError:
        raise HarnessError('%s is missing (llvm-14)' % OBJDUMP)
    if res.returncode != 0:
        raise HarnessError('%s failed on %s (%d): %s' % (OBJDUMP, path, res.returncode, res.stderr.strip()[:300]))
    items = []
    for line in res.stdout.splitlines():
        m = re.match(r'^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*\t(.*)$', line)
        if not m:
            continue
        text = m.group(3).strip()
        if not text or text.startswith('<unknown>') or text.startswith('(bad)'):
            continue
        items.append((int(m.group(1), 16), bytes.fromhex(m.group(2).replace(' ', '')), text.replace('\t', ' ')))
        if limit and len(items) >= limit:
            break
    if not items:
        raise HarnessError('%s listed no instruction of %s' % (OBJDUMP, path))
    return items


LEGACY = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0, 0xf2, 0xf3}


def starts_vector_prefix(mode, op, nxt):
    """True when the one-byte opcode op, followed by the byte nxt, opens a VEX, EVEX or XOP
    prefix rather than an instruction of the one-byte map: C4/C5 (VEX) and 62 (EVEX) always
    in 64-bit mode and elsewhere when nxt has mod 11 (else they are LES, LDS and BOUND); 8F
    (XOP) when the map select bits of nxt (its low five) are 8 or more (else POP)."""
    if op in (0xc4, 0xc5, 0x62):
        return mode == 64 or nxt >= 0xc0
    if op == 0x8f:
        return (nxt & 0x1f) >= 8
    return False


def shape(raw, mode):
    """The parts of an encoding as text: "PREFIXES|REX|VEX|MAP|OPCODE|NEXT", each in hex
    ("" when absent). PREFIXES are the legacy prefix bytes in order; REX the byte right
    before the opcode (64-bit mode); VEX the C4/C5 prefix with its payload; MAP "0f",
    "0f38", "0f3a" or "0f0f"; NEXT the byte after the opcode (the ModRM byte when there
    is one). Listed differences are matched against it, so that a prefix is a prefix and
    never a ModRM or immediate byte that happens to have its value."""
    i = 0
    pfx = ''
    while i < len(raw) and raw[i] in LEGACY:
        pfx += '%02x' % raw[i]
        i += 1
    rex = ''
    if mode == 64 and i < len(raw) and 0x40 <= raw[i] <= 0x4f:
        rex = '%02x' % raw[i]
        i += 1
    vex = ''
    if i + 1 < len(raw) and raw[i] in (0xc4, 0xc5) and (mode == 64 or raw[i + 1] >= 0xc0):
        n = 3 if raw[i] == 0xc4 else 2
        vex = raw[i:i + n].hex()
        i += n
    mp = ''
    if vex:
        mp = {1: '0f', 2: '0f38', 3: '0f3a'}.get(raw[i - 2] & 0x1f, '?') if vex[:2] == 'c4' else '0f'
    elif i < len(raw) and raw[i] == 0x0f:
        i += 1
        if i < len(raw) and raw[i] in (0x38, 0x3a):
            mp = '0f%02x' % raw[i]
            i += 1
        elif i < len(raw) and raw[i] == 0x0f:
            mp = '0f0f'
            i += 1
        else:
            mp = '0f'
    op = '%02x' % raw[i] if i < len(raw) else ''
    nxt = '%02x' % raw[i + 1] if i + 1 < len(raw) else ''
    return '|'.join((pfx, rex, vex, mp, op, nxt))


class Listed:
    """The file of listed differences: blocks of "key = value" lines, each block
    opened by "[name]". Keys: reason and max (required); mode (a list of 16, 32, 64);
    shape, bytes, ours, oracle, text, groups, diff (regular expressions searched in the
    fields of a difference; all that are given must match). Each entry names its bytes
    (shape or bytes). retry names a check by the oracle itself (drop-f2f3: without
    its F2/F3 prefixes, drop-66: without its 66 prefix, the oracle agrees with us);
    check one by the harness (modrm-reg: the register the oracle does not list is the
    one ModRM.reg names at the operand size; target-low16: the oracle's branch target is
    the low 16 bits of ours).
    A difference that no entry matches is a bug, and so is every difference beyond an
    entry's max."""

    KEYS = {'reason', 'max', 'mode', 'shape', 'bytes', 'ours', 'oracle', 'diff', 'text', 'groups', 'retry', 'check'}
    RETRIES = {'drop-f2f3', 'drop-66'}
    CHECKS = {'modrm-reg', 'target-low16'}

    def __init__(self, path):
        self.path = path
        self.entries = []
        cur = None
        for no, line in enumerate(open(path), 1):
            line = line.rstrip('\n')
            if not line.strip() or line.lstrip().startswith('#'):
                continue
            m = re.match(r'^\[([A-Za-z0-9_.-]+)\]$', line.strip())
            if m:
                if cur is not None:
                    self._finish(cur)
                if any(e['name'] == m.group(1) for e in self.entries):
                    raise HarnessError('%s:%d: entry [%s] given twice' % (path, no, m.group(1)))
                cur = {'name': m.group(1), 'line': no}
                continue
            m = re.match(r'^\s*([a-z]+)\s*=\s*(.*?)\s*$', line)
            if not m or cur is None:
                raise HarnessError('%s:%d: expected "[name]" or "key = value", got %r' % (path, no, line))
            key, value = m.group(1), m.group(2)
            if key not in self.KEYS:
                raise HarnessError('%s:%d: unknown key %r (expected one of %s)' % (path, no, key,
                                                                                    ', '.join(sorted(self.KEYS))))
            if key in cur:
                raise HarnessError('%s:%d: key %r given twice in [%s]' % (path, no, key, cur['name']))
            if key == 'max':
                if not value.isdigit():
                    raise HarnessError('%s:%d: max must be a count, got %r' % (path, no, value))
                cur[key] = int(value)
            elif key == 'mode':
                try:
                    cur[key] = {int(v) for v in value.split()}
                except ValueError:
                    raise HarnessError('%s:%d: mode must list 16, 32 or 64, got %r' % (path, no, value))
            elif key == 'reason':
                cur[key] = value
            elif key == 'retry':
                if value not in self.RETRIES:
                    raise HarnessError('%s:%d: retry must be one of %s, got %r' % (path, no, ', '.join(
                        sorted(self.RETRIES)), value))
                cur[key] = value
            elif key == 'check':
                if value not in self.CHECKS:
                    raise HarnessError('%s:%d: check must be one of %s, got %r' % (path, no, ', '.join(
                        sorted(self.CHECKS)), value))
                cur[key] = value
            else:
                try:
                    cur[key] = re.compile(value)
                except re.error as e:
                    raise HarnessError('%s:%d: bad regular expression for %s: %s' % (path, no, key, e))
        if cur is not None:
            self._finish(cur)
        for e in self.entries:
            e['count'] = 0

    def _finish(self, e):
        for k in ('reason', 'max'):
            if k not in e:
                raise HarnessError('%s:%d: entry [%s] has no %s' % (self.path, e['line'], e['name'], k))
        if not any(k in e for k in ('shape', 'bytes')):
            raise HarnessError('%s:%d: entry [%s] names no bytes (shape or bytes)' % (self.path, e['line'],
                                                                                      e['name']))
        self.entries.append(e)

    def match(self, fields, verify=None, count=True):
        """fields: mode, shape, bytes, ours, oracle, text, groups, diff. An entry with a
        retry also needs verify(retry) to hold: the oracle, asked again about the bytes
        with the prefix it mishandles taken out, agrees with us. -> the entry or None."""
        for e in self.entries:
            if 'mode' in e and fields['mode'] not in e['mode']:
                continue
            ok = True
            for k in ('shape', 'bytes', 'ours', 'oracle', 'diff', 'text', 'groups'):
                if k in e and not e[k].search(fields.get(k, '')):
                    ok = False
                    break
            for k in ('retry', 'check'):
                if ok and k in e and (verify is None or not verify(e[k])):
                    ok = False
            if ok:
                if count:
                    e['count'] += 1
                return e
        return None

    def over_ceiling(self):
        return [e for e in self.entries if e['count'] > e['max']]

    def report(self, out, full):
        """Prints each entry's count against its ceiling; -> number of differences beyond
        the ceilings."""
        excess = 0
        for e in self.entries:
            flag = ''
            if e['count'] > e['max']:
                flag = '  OVER CEILING'
                excess += e['count'] - e['max']
            elif full and e['count'] == 0:
                flag = '  (not seen)'
            out.write('  %7d / %-7d %-28s %s%s\n' % (e['count'], e['max'], e['name'], e['reason'], flag))
        return excess
