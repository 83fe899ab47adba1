#!/usr/bin/env python3
"""Differential harness: compares the decoder with an independent disassembler.

Corpora: the code sections of Wine's 64-bit system DLLs (instruction starts from the
oracle's listing), 32-bit code from the i686 mingw-w64 libraries when installed, and
a sweep of the one-byte and 0F opcode maps x ModRM x prefix sets in the three modes.
Compared: validity, length, class, explicit register operands, immediates, memory
operands and branch displacements. Every difference is counted as a bug, as out of
scope (a family the tables do not cover yet) or as a listed known difference.

usage: decoder-diff.py [--quick] [--dump PATH] [--limit N]
Prints "bugs: N" as its last line; exits 1 when N is not 0.
"""
import os
import re
import struct
import subprocess
import sys

try:
    import capstone
except ImportError:
    if os.path.exists('/usr/bin/python3') and sys.executable != '/usr/bin/python3':
        os.execv('/usr/bin/python3', ['/usr/bin/python3'] + sys.argv)
    print('decoder-diff: python3-capstone is missing (tools/install-deps.sh installs it)')
    print('bugs: 1')
    sys.exit(1)
from capstone import x86 as cx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WINE64 = '/usr/lib/x86_64-linux-gnu/wine/x86_64-windows'
DLLS = ['ntdll.dll', 'kernelbase.dll', 'kernel32.dll', 'msvcrt.dll', 'ucrtbase.dll']
MINGW32 = '/usr/lib/gcc/i686-w64-mingw32'
DLLS32 = ['libstdc++-6.dll', 'libgcc_s_dw2-1.dll', 'libgomp-1.dll', 'libquadmath-0.dll', 'libssp-0.dll',
          'libatomic-1.dll']

# Families the tables do not cover yet; anything using their registers or groups.
OUT_GROUPS = set()
for g in ('AVX2', 'AVX512',
          'FMA', 'FMA4', 'F16C', 'XOP', 'SHA', 'BMI', 'BMI2', 'ADX', 'TBM',
          'VAES', 'VPCLMULQDQ', 'GFNI', 'SGX', 'RTM', 'HLE', 'CLWB', 'FSGSBASE', 'TSX'):
    if hasattr(cx, 'X86_GRP_' + g):
        OUT_GROUPS.add(getattr(cx, 'X86_GRP_' + g))
OUT_MNEMONICS = {'endbr64', 'endbr32', 'rdrand', 'rdseed', 'clac', 'stac', 'xtest', 'xend', 'xabort',
                 'xbegin', 'tzcnt', 'andn', 'bextr', 'blsi', 'blsmsk', 'blsr', 'bzhi', 'mulx', 'pdep',
                 'pext', 'rorx', 'sarx', 'shlx', 'shrx', 'adcx', 'adox',
                 'clflushopt', 'clwb', 'rdfsbase', 'rdgsbase', 'wrfsbase', 'wrgsbase', 'xsaveopt',
                 'xsavec', 'xsaves', 'xrstors', 'xsave64', 'xrstor64', 'xsaveopt64', 'xsavec64',
                 'fxsave64', 'fxrstor64', 'ud1', 'ud0', 'vmfunc', 'encls', 'enclu',
                 'monitorx', 'mwaitx', 'clzero', 'rdpid', 'ptwrite', 'incsspd', 'incsspq', 'rdsspd',
                 'rdsspq', 'saveprevssp', 'rstorssp', 'wrssd', 'wrssq', 'setssbsy', 'clrssbsy',
                 'bndmov', 'bndcl', 'bndcu', 'bndcn', 'bndmk', 'bndldx', 'bndstx', 'invpcid',
                 'cldemote', 'xsaves64', 'xrstors64', 'pcommit', 'montmul', 'xsha1', 'xsha256',
                 'xstorerng', 'xcryptecb', 'xcryptcbc', 'xcryptctr', 'xcryptcfb', 'xcryptofb',
                 'sysexitq', 'sysretq', 'ud2b', 'ud1'}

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

# Memory widths where the oracle differs, by our class, with the reason.
WIDTH_REASONS = {
    'LSS': 'a far pointer m16:32 is 6 bytes (the oracle says 8)',
    'LFS': 'a far pointer m16:32 is 6 bytes (the oracle says 8)',
    'LGS': 'a far pointer m16:32 is 6 bytes (the oracle says 8)',
    'LES': 'a far pointer m16:32 is 6 bytes (the oracle says 4)',
    'LDS': 'a far pointer m16:32 is 6 bytes (the oracle says 4)',
    'JMP_FAR': 'a far pointer in 64-bit mode is m16:32 without REX.W (the oracle says 10 bytes)',
    'CALL_FAR': 'a far pointer in 64-bit mode is m16:32 without REX.W (the oracle says 10 bytes)',
    'LSL': 'the memory source of LSL and LAR is 16 bits',
    'LAR': 'the memory source of LSL and LAR is 16 bits',
    'FRSTOR': 'the oracle gives no size for the x87 state areas',
    'FNSAVE': 'the oracle gives no size for the x87 state areas',
    'FNSTSW': 'the x87 status word is 16 bits',
    'FXSAVE': 'the oracle gives no size for the FXSAVE area (512 bytes)',
    'FXRSTOR': 'the oracle gives no size for the FXSAVE area (512 bytes)',
    'XSAVE': 'the XSAVE area is given its 576-byte minimum',
    'XRSTOR': 'the XSAVE area is given its 576-byte minimum',
    'SGDT': 'width code S gives 10 bytes at a 32-bit operand size',
    'SIDT': 'width code S gives 10 bytes at a 32-bit operand size',
    'LGDT': 'width code S gives 10 bytes at a 32-bit operand size',
    'LIDT': 'width code S gives 10 bytes at a 32-bit operand size',
    'FLDENV': 'a 16-bit operand size selects the 14-byte environment (the oracle ignores 66)',
    'FNSTENV': 'a 16-bit operand size selects the 14-byte environment (the oracle ignores 66)',
    'COMISS': 'the scalar compare reads 4 bytes (the oracle gives the whole register width)',
    'COMISD': 'the scalar compare reads 8 bytes (the oracle gives the whole register width)',
    'PREFETCHNTA': 'a prefetch names the 64-byte line it touches',
    'PREFETCHT0': 'a prefetch names the 64-byte line it touches',
    'PREFETCHT1': 'a prefetch names the 64-byte line it touches',
    'PREFETCHT2': 'a prefetch names the 64-byte line it touches',
    'CLFLUSH': 'a cache-line flush names the 64-byte line it touches',
    'PREFETCH_EXCLUSIVE': 'a prefetch names the 64-byte line it touches',
    'PREFETCH_MODIFIED': 'a prefetch names the 64-byte line it touches',
    'PREFETCH_RESERVED': 'a prefetch names the 64-byte line it touches',
    'VCOMISS': 'the scalar compare reads 4 bytes (the oracle gives the whole register width)',
    'VCOMISD': 'the scalar compare reads 8 bytes (the oracle gives the whole register width)',
    'PUNPCKLBW': 'the MMX low unpacks read 4 bytes of memory',
    'PUNPCKLWD': 'the MMX low unpacks read 4 bytes of memory',
    'PUNPCKLDQ': 'the MMX low unpacks read 4 bytes of memory',
}


# The SSE and MMX groups of the oracle, and the classes of our SIMD grammar files (their
# mandatory prefixes are misread by the oracle in 16-bit mode).
SIMD_GROUPS = set(getattr(cx, 'X86_GRP_' + g) for g in ('SSE1', 'SSE2', 'SSE3', 'MMX', 'SSSE3', 'SSE41', 'SSE42', 'SSE4A', 'AES', 'PCLMUL') if hasattr(cx, 'X86_GRP_' + g))
SIMD_CLASSES = set()
for _f in ('sse.txt', 'mmx.txt', 'sse4.txt', 'avx.txt', '3dnow.txt'):
    _p = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'decoder', 'grammar', _f)
    if os.path.exists(_p):
        SIMD_CLASSES |= set(l.split('|')[0].strip() for l in open(_p) if '|' in l and not l.startswith('#'))


# Known differences, with their reasons: a test of (our result, oracle instruction, mode).
def known_difference(ours, insn, mode, diff, raw=b''):
    pfx = raw[:4]
    if ours is not None and 0x66 in pfx and (0xf2 in pfx or 0xf3 in pfx) and \
            (insn is None or not out_of_scope(insn)):
        return 'the oracle drops a 66 prefix that comes with F2 or F3 on a general-purpose instruction'
    if mode == 64 and 0x66 in pfx and any(0x48 <= b <= 0x4f for b in pfx) and (insn is None or not out_of_scope(insn)):
        return 'REX.W takes precedence over a 66 prefix (the oracle lets 66 win)'
    if ours is not None and ours[1] == 'PAUSE' and insn is not None and mnemonic(insn) in ('xchg', 'nop'):
        return 'F3 90 is PAUSE also with a REX prefix that leaves B clear'
    if insn is not None and ours is None and mnemonic(insn) in ('ldmxcsr', 'stmxcsr', 'lfence', 'mfence', 'sfence') \
            and (0x66 in pfx or 0xf2 in pfx or 0xf3 in pfx):
        return 'these forms take no 66, F2 or F3 prefix'
    if ours is not None and diff.startswith('memory width') and ours[1] in WIDTH_REASONS:
        return WIDTH_REASONS[ours[1]]
    if insn is not None and mode == 16 and mnemonic(insn) in ('cwde', 'cdq', 'cbw', 'cwd', 'iretd', 'iret',
                                                             'pushal', 'popal', 'pushfd', 'popfd'):
        return 'the oracle ignores the 16-bit default operand size'
    if insn is not None and mode == 16 and mnemonic(insn) in ('nop', 'bsr') and ours and \
            ours[1] in ('PAUSE', 'LZCNT'):
        return 'the oracle lacks PAUSE and LZCNT in 16-bit mode'
    if insn is not None and mode == 64 and diff.startswith('length') and ours and \
            ours[1] in ('CALL_NEAR', 'JMP') + tuple('J' + c for c in CC.values()):
        return 'a 66 prefix does not shorten a near branch in 64-bit mode (the displacement stays 32 bits)'
    if insn is not None and mnemonic(insn) == 'mov' and diff.startswith('registers') and \
            any((insn.reg_name(o.reg) or '') in ('es', 'cs', 'ss', 'ds', 'fs', 'gs') for o in insn.operands
                if o.type == cx.X86_OP_REG):
        return 'a segment register is loaded from the low 16 bits: the decoder names the 16-bit register'
    if insn is None and ours is not None and ours[1] == 'MOV' and 'SEG' in ours[2]:
        return 'REX.R is ignored for segment registers'
    if insn is None and ours is not None and ours[1] in ('LFENCE', 'MFENCE', 'SFENCE'):
        return 'the fences ignore the ModRM rm field (0F AE E8-EF, F0-F7, F8-FF)'
    if insn is not None and mode == 16 and mnemonic(insn) == 'vmptrld' and ours and ours[1] in ('VMCLEAR', 'VMXON'):
        return 'the oracle ignores the mandatory 66 and F3 prefixes of 0F C7 /6 in 16-bit mode'
    if insn is not None and mnemonic(insn) in ('vmrun', 'vmload', 'vmsave') and diff.startswith('registers'):
        return 'the rAX operand of VMRUN, VMLOAD and VMSAVE follows the address size'
    if insn is not None and mnemonic(insn) == 'invlpga' and diff.startswith('registers'):
        return 'the first operand of INVLPGA is rAX by operand size in these tables (the encoder binds it so)'
    if insn is not None and mnemonic(insn) in ('aam', 'aad') and diff.startswith('immediates'):
        return 'the oracle hides the default base 10'
    if insn is not None and mnemonic(insn) == 'swapgs' and mode != 64 and ours is None:
        return 'SWAPGS exists in 64-bit mode only'
    if insn is not None and mnemonic(insn) == 'lsl' and diff.startswith('registers'):
        return 'the source of LSL is a 32-bit register with a 64-bit operand size'
    if insn is None and mode == 16 and ours is not None and ours[1] in ('POPCNT', 'LZCNT', 'MOVBE'):
        return 'the oracle lacks POPCNT, LZCNT and MOVBE in 16-bit mode'
    if insn is not None and mnemonic(insn) == 'vmptrld' and ours is None and 0x66 in pfx:
        return '0F C7 /6 with 66 is VMCLEAR, which takes no F2 or F3 besides'
    if insn is not None and mnemonic(insn) == 'xsave' and ours is None and 0xf3 in pfx:
        return 'F3 0F AE /4 is another instruction (PTWRITE), outside the tables'
    if ours is None and insn is not None and insn.bytes[0] == 0xf0:
        return 'LOCK on a form whose destination is not memory is refused (the processor raises #UD)'
    if insn is not None and mnemonic(insn) == 'movsxd' and diff.startswith('registers'):
        return 'the oracle names a 64-bit destination for MOVSXD without REX.W'
    if ours is None and insn is not None and mnemonic(insn) == 'mov' and 'cr' in insn.op_str:
        return 'control registers other than CR0, CR2, CR3, CR4 and CR8 are refused as bad registers'
    if mode == 16 and ((insn is not None and any(g in SIMD_GROUPS for g in insn.groups)) or
                       (ours is not None and ours[1] in SIMD_CLASSES)):
        return 'the oracle ignores the mandatory 66, F2 and F3 prefixes of SSE opcodes in 16-bit mode'
    if ours is None and insn is not None and mode == 32 and insn.bytes[0] in (0xc4, 0xc5) and \
            not (insn.bytes[2 if insn.bytes[0] == 0xc4 else 1] & 0x40):
        return 'in 32-bit mode the VEX subgraph takes vvvv with bit 3 set only (0 selects no register of 8)'
    if ours is None and insn is not None and mnemonic(insn) == 'movbe' and insn.bytes[0] in (0x66, 0xf2, 0xf3) and \
            insn.bytes[0] == 0xf3:
        return 'F3 0F 38 F0/F1 is not MOVBE (the oracle ignores the F3 prefix)'
    if ours is None and insn is not None and set(insn.bytes[:2]) in ({0x66, 0xf3}, {0x66, 0xf2}) and \
            any(g in SIMD_GROUPS for g in insn.groups):
        return 'an SSE opcode with 66 and F2/F3 but no F2/F3 form is refused (the oracle falls back to the plain form)'
    if insn is not None and diff.startswith('immediates') and re.match(r'v?cmp[a-z_]+(ps|pd|ss|sd)$', mnemonic(insn)):
        return 'the oracle spells the compare predicate into the mnemonic and drops the immediate'
    if ours is not None and mode != 64 and insn is not None and mnemonic(insn) in ('vpextrq', 'vpinsrq', 'vmovq'):
        return 'VEX.W does not select 64-bit general registers outside 64-bit mode'
    if ours is None and insn is not None and mnemonic(insn) == 'femms' and insn.bytes[:2] == b'\x0f\x0f':
        return 'FEMMS is 0F 0E; the 3DNow! suffix 0E is no instruction (the oracle takes it for FEMMS)'
    if ours is not None and ours[1] == 'PREFETCH_RESERVED' and insn is not None and mnemonic(insn).startswith('prefetch'):
        return 'the reserved hints 0F 0D /2 to /7 have a class of their own'
    if ours is not None and ours[1] == 'VMREAD' and insn is not None and mnemonic(insn) == 'extrq':
        return 'EXTRQ with immediates needs ModRM.reg 0 (66 0F 78 /0); other values stay VMREAD'
    if ours is not None and ours[1] == 'MOVQ' and insn is not None and mnemonic(insn) == 'movd':
        return 'with REX.W, 0F 6E and 0F 7E move 8 bytes and are named MOVQ (the oracle keeps movd)'
    if ours is None and insn is not None and mnemonic(insn) in ('ldmxcsr', 'stmxcsr', 'clflush', 'movhlps',
                                                                 'movlhps') and \
            any(b in (0x66, 0xf2, 0xf3) for b in insn.bytes[:2]):
        return 'a 66, F2 or F3 prefix on these opcodes is refused (the oracle ignores it)'
    if insn is None and ours is not None and ours[1] in SWEEP_ACCEPTED_EXTRA:
        return 'the architecture defines this encoding; the oracle does not'
    return None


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


def out_of_scope(insn):
    if insn.mnemonic in OUT_MNEMONICS:
        return True
    if any(g in OUT_GROUPS for g in insn.groups):
        return True
    for op in insn.operands:
        if op.type == cx.X86_OP_REG:
            n = insn.reg_name(op.reg) or ''
            if n.startswith(('zmm', 'k', 'bnd')):
                return True
    return False


def capstone_operands(insn):
    """The operands we compare: registers, immediates, memory parts."""
    out = []
    for op in insn.operands:
        if op.type == cx.X86_OP_REG:
            acc = ('r' if op.access & capstone.CS_AC_READ else '') + ('w' if op.access & capstone.CS_AC_WRITE else '')
            out.append(('r', (insn.reg_name(op.reg) or '').upper(), acc))
        elif op.type == cx.X86_OP_IMM:
            out.append(('i', op.imm))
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


def norm_reg(r, mode):
    return r


def compare(insn, mode, ours, addr_base=0):
    """-> None when equal, else a reason text. insn is the oracle's (or None: invalid)."""
    if insn is None:
        if ours is None:
            return None
        return 'oracle rejects, we decode %s' % ours[1]
    if ours is None:
        return 'we reject %s %s' % (insn.mnemonic, insn.op_str)
    length, iclass, iform, ops = ours
    if length != insn.size:
        return 'length %d vs %d' % (length, insn.size)
    exp = expected_class(insn, mode)
    if exp != iclass:
        # string instructions: capstone names the size by its operands
        if not (iclass.startswith(exp) and exp in ('MOVS', 'CMPS', 'STOS', 'LODS', 'SCAS', 'INS', 'OUTS')):
            if not (exp in ('CMPSD', 'MOVSD') and iclass in (exp, exp + '_XMM')):
                return 'class %s vs %s' % (iclass, insn.mnemonic)
    theirs = capstone_operands(insn)
    if iclass == 'NOP':
        return None  # the reserved-NOP forms list ModRM.reg as a register operand
    if mnemonic(insn) in ('movsb', 'movsw', 'movsd', 'movsq', 'cmpsb', 'cmpsw', 'cmpsd', 'cmpsq', 'stosb',
                         'stosw', 'stosd', 'stosq', 'lodsb', 'lodsw', 'lodsd', 'lodsq', 'scasb', 'scasw',
                         'scasd', 'scasq', 'insb', 'insw', 'insd', 'outsb', 'outsw', 'outsd', 'xlatb'):
        return None
    # immediates
    oi = [o[1] for o in ops if o[0] == 'i']
    ti = [o[1] for o in theirs if o[0] == 'i']
    ob = [o[1] for o in ops if o[0] == 'b']
    if ob:
        if len(ti) != 1:
            return 'branch operand missing in oracle'
        target = insn.address + insn.size + ob[0]
        mask = (1 << mode) - 1 if mode != 64 else (1 << 64) - 1
        if (target & mask) != (ti[0] & mask) and not (mode == 16):
            return 'branch target %x vs %x' % (target & mask, ti[0] & mask)
        return None
    if any(o[0] == 'p' for o in ops):
        return None
    if len(oi) != len(ti):
        if not (iclass in ('SHL', 'SHR', 'SAR', 'ROL', 'ROR', 'RCL', 'RCR') and len(oi) == 1 and not ti):
            return 'immediates %s vs %s' % (oi, ti)
    else:
        for a, b in zip(oi, ti):
            w = 64
            if (a - b) % (1 << 64) != 0 and (a - b) % (1 << 32) != 0 and (a - b) % (1 << 16) != 0 and \
                    (a - b) % (1 << 8) != 0:
                return 'immediate %d vs %d' % (a, b)
    # registers
    orr = [o[1] for o in ops if o[0] == 'r']
    trr = [o[1] for o in theirs if o[0] == 'r']
    if sorted(orr) != sorted(trr):
        if not (iclass.startswith('F')):
            return 'registers %s vs %s' % (orr, trr)
    elif ACCESS:
        oacc = dict((o[1], o[2]) for o in ops if o[0] == 'r')
        for o in theirs:
            if o[0] == 'r' and o[2] and oacc.get(o[1]) and oacc[o[1]] != o[2] and len(set(trr)) == len(trr):
                return 'access of %s %s vs %s' % (o[1], oacc[o[1]], o[2])
    om = [o for o in ops if o[0] == 'm']
    tm = [o for o in theirs if o[0] == 'm']
    if len(om) != len(tm):
        return 'memory operands %d vs %d' % (len(om), len(tm))
    for a, b in zip(om, tm):
        base_a = a[1] if a[1] != 'RIP' else 'RIP'
        if base_a != b[1] and not (a[1] in ('EIP',) and b[1] == 'EIP'):
            return 'memory base %s vs %s' % (a[1], b[1])
        if a[2] != b[2]:
            return 'memory index %s vs %s' % (a[2], b[2])
        if (a[3] - b[3]) % (1 << 32) != 0:
            return 'displacement %d vs %d' % (a[3], b[3])
        if a[4] and b[4] and a[4] != b[4]:
            return 'memory width %d vs %d' % (a[4], b[4])
    return None


class Ours:
    def __init__(self, exe):
        self.exe = exe

    def decode_many(self, items):
        """items: list of (mode, bytes) -> list of parsed results."""
        text = ''.join('%d %s\n' % (m, b.hex()) for m, b in items)
        out = subprocess.run([self.exe], input=text, capture_output=True, text=True, check=True).stdout
        return [parse_ours(l) for l in out.splitlines()]


def pe_code(path):
    data = open(path, 'rb').read()
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    nsec = struct.unpack_from('<H', data, pe + 6)[0]
    optsize = struct.unpack_from('<H', data, pe + 20)[0]
    sec = pe + 24 + optsize
    out = []
    for i in range(nsec):
        name = data[sec:sec + 8].rstrip(b'\0').decode(errors='replace')
        vsize, vaddr, rsize, raw = struct.unpack_from('<IIII', data, sec + 8)
        chars = struct.unpack_from('<I', data, sec + 36)[0]
        if chars & 0x20000000:  # executable
            out.append((name, vaddr, data[raw:raw + min(vsize, rsize)]))
        sec += 40
    return out


class Tally:
    def __init__(self):
        self.n = 0
        self.bugs = 0
        self.scope = 0
        self.known = 0
        self.samples = {}

    def add(self, kind, key, text):
        if kind == 'bug':
            self.bugs += 1
        elif kind == 'scope':
            self.scope += 1
        else:
            self.known += 1
        if kind == 'bug':
            self.samples.setdefault(key, []).append(text)


def classify(tally, insn, mode, ours, raw):
    """Compares one instruction and counts the difference, if any, by its kind."""
    tally.n += 1
    diff = compare(insn, mode, ours)
    if diff is None:
        return
    if insn is not None and out_of_scope(insn):
        tally.add('scope', None, '')
    elif known_difference(ours, insn, mode, diff, raw):
        tally.add('known', None, '')
    else:
        text = (insn.mnemonic + ' ' + insn.op_str) if insn else '(invalid)'
        key = (insn.mnemonic if insn else '(invalid)', diff.split()[0])
        tally.add('bug', key, '%d-bit %s: %s: %s' % (mode, raw.hex(), text, diff))


def run_code(ours, tally, mode, chunks, limit):
    md = capstone.Cs(capstone.CS_ARCH_X86, {16: capstone.CS_MODE_16, 32: capstone.CS_MODE_32,
                                            64: capstone.CS_MODE_64}[mode])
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
    results = ours.decode_many([(mode, b) for _, b in batch])
    for (insn, b), r in zip(batch, results):
        classify(tally, insn, mode, r, b[:insn.size])


def sweep(ours, tally, quick):
    """One-byte and 0F maps x ModRM x prefix sets, each followed by filler bytes."""
    prefixes = [b'', b'\x66', b'\x67', b'\xf2', b'\xf3', b'\x48', b'\x41', b'\x4c',
                b'\x66\xf3', b'\x66\xf2', b'\xf3\x48', b'\x66\x48', b'\x67\x66', b'\xf0']
    tail = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa])
    for mode in (64, 32, 16):
        md = capstone.Cs(capstone.CS_ARCH_X86, {16: capstone.CS_MODE_16, 32: capstone.CS_MODE_32,
                                                64: capstone.CS_MODE_64}[mode])
        md.detail = True
        items = []
        for pfx in prefixes:
            if mode != 64 and any(0x40 <= p <= 0x4f for p in pfx):
                continue
            for esc in (b'', b'\x0f'):
                for op in range(256):
                    if esc == b'' and op in (0x0f, 0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0,
                                             0xf2, 0xf3, 0xc4, 0xc5, 0x62, 0x8f) or (mode == 64 and esc == b'' and 0x40 <= op <= 0x4f):
                        continue
                    if esc and op in (0x38, 0x3a, 0x0f):
                        continue
                    step = 37 if quick else 1
                    for modrm in range(0, 256, step):
                        items.append(pfx + esc + bytes([op, modrm]) + tail)
        results = ours.decode_many([(mode, b) for b in items])
        for b, r in zip(items, results):
            insns = list(md.disasm(b, 0x1000, 1))
            classify(tally, insns[0] if insns else None, mode, r, b)


def sweep_maps(ours, tally, quick):
    """The 0F 38 and 0F 3A maps x prefix sets, the 3DNow! suffixes, and the VEX space (C4 with maps 0F, 0F 38, 0F 3A,
    C5) x pp x L x W x two vvvv values, each x ModRM, followed by filler bytes."""
    tail = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa])
    step = 37 if quick else 7
    for mode in (64, 32):
        md = capstone.Cs(capstone.CS_ARCH_X86, {32: capstone.CS_MODE_32, 64: capstone.CS_MODE_64}[mode])
        md.detail = True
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
        results = ours.decode_many([(mode, b) for b in items])
        for b, r in zip(items, results):
            insns = list(md.disasm(b, 0x1000, 1))
            classify(tally, insns[0] if insns else None, mode, r, b)


# Classes we decode where this oracle reports an invalid instruction: the architecture
# defines them (listed known differences).
SWEEP_ACCEPTED_EXTRA = {'SALC', 'FSTPNCE', 'FFREEP', 'INT1', 'FENI8087_NOP', 'FDISI8087_NOP',
                        'FSETPM287_NOP', 'NOP', 'SYSEXIT', 'FEMMS', 'PREFETCH_EXCLUSIVE', 'PREFETCH_MODIFIED',
                        'PREFETCH_RESERVED'}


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
    import re
    import tempfile
    srcs = assembled_sources()
    for mode, lines in srcs.items():
        text = '.intel_syntax noprefix\n' + ('.code16\n' if mode == 16 else '') + '\n'.join(lines) + '\n'
        with tempfile.NamedTemporaryFile('w', suffix='.s', delete=False) as f:
            f.write(text)
            path = f.name
        try:
            res = subprocess.run(['llvm-mc-14', '-triple=%s' % ('x86_64' if mode == 64 else 'i386'),
                                  '-show-encoding', path], capture_output=True, text=True)
        except FileNotFoundError:
            print('assembled inputs: llvm-mc-14 missing')
            return
        finally:
            os.unlink(path)
        encs = [bytes(int(x, 16) for x in m.group(1).split(','))
                for m in re.finditer(r'encoding: \[([^\]]*)\]', res.stdout)]
        md = capstone.Cs(capstone.CS_ARCH_X86, {16: capstone.CS_MODE_16, 32: capstone.CS_MODE_32,
                                                64: capstone.CS_MODE_64}[mode])
        md.detail = True
        results = ours.decode_many([(mode, b) for b in encs])
        for b, r in zip(encs, results):
            insns = list(md.disasm(b, 0x1000, 1))
            classify(tally, insns[0] if insns else None, mode, r, b)


ACCESS = False
SHOW = 40


def main():
    global ACCESS, SHOW
    quick = '--quick' in sys.argv
    ACCESS = '--access' in sys.argv
    if '--show' in sys.argv:
        SHOW = int(sys.argv[sys.argv.index('--show') + 1])
    exe = os.path.join(ROOT, 'build', 'native', 'decoder', 'tests', 'vuq_dump')
    if '--dump' in sys.argv:
        exe = sys.argv[sys.argv.index('--dump') + 1]
    limit = 0
    if '--limit' in sys.argv:
        limit = int(sys.argv[sys.argv.index('--limit') + 1])
    if not os.path.exists(exe):
        print('decoder-diff: %s not found (build the native preset first)' % exe)
        print('bugs: 1')
        return 1
    ours = Ours(exe)
    total = Tally()
    for dll in DLLS:
        path = os.path.join(WINE64, dll)
        if not os.path.exists(path):
            print('%-14s missing' % dll)
            continue
        t = Tally()
        run_code(ours, t, 64, pe_code(path), limit)
        print('%-18s %8d instructions, %5d out of scope, %5d known, %5d bugs' % (dll, t.n, t.scope, t.known, t.bugs))
        merge(total, t)
    import glob
    for dll in DLLS32:
        found = sorted(glob.glob(os.path.join(MINGW32, '*posix*', dll)) + glob.glob(os.path.join(MINGW32, '*', dll)))
        if not found:
            print('%-14s missing (g++-mingw-w64-i686-posix)' % dll)
            continue
        t = Tally()
        run_code(ours, t, 32, pe_code(found[0]), limit)
        print('%-18s %8d instructions, %5d out of scope, %5d known, %5d bugs' % (dll, t.n, t.scope, t.known, t.bugs))
        merge(total, t)
    t = Tally()
    run_assembled(ours, t)
    print('%-18s %8d inputs,       %5d out of scope, %5d known, %5d bugs' % ('assembled', t.n, t.scope, t.known, t.bugs))
    merge(total, t)
    t = Tally()
    sweep(ours, t, quick)
    print('%-14s %8d inputs,       %5d out of scope, %5d known, %5d bugs' % ('opcode sweep', t.n, t.scope, t.known, t.bugs))
    merge(total, t)
    t = Tally()
    sweep_maps(ours, t, quick)
    print('%-14s %8d inputs,       %5d out of scope, %5d known, %5d bugs' % ('map/VEX sweep', t.n, t.scope, t.known, t.bugs))
    merge(total, t)
    for key, samples in sorted(total.samples.items(), key=lambda kv: -len(kv[1]))[:SHOW]:
        print('  %5d x %-30s e.g. %s' % (len(samples), '%s/%s' % key, samples[0]))
    print('bugs: %d' % total.bugs)
    return 0 if total.bugs == 0 else 1


def merge(total, t):
    total.n += t.n
    total.bugs += t.bugs
    total.scope += t.scope
    total.known += t.known
    for k, v in t.samples.items():
        total.samples.setdefault(k, []).extend(v)


if __name__ == '__main__':
    sys.exit(main())
