"""Register-lookup nonterminals: tables, segment tables and dispatchers."""


def _seq(prefix, n, start=0):
    return ['%s%d' % (prefix, i) for i in range(start, start + n)]


GPR16 = ['AX', 'CX', 'DX', 'BX', 'SP', 'BP', 'SI', 'DI'] + ['R%dW' % i for i in range(8, 16)]
GPR32 = ['EAX', 'ECX', 'EDX', 'EBX', 'ESP', 'EBP', 'ESI', 'EDI'] + ['R%dD' % i for i in range(8, 16)]
GPR64 = ['RAX', 'RCX', 'RDX', 'RBX', 'RSP', 'RBP', 'RSI', 'RDI'] + ['R%d' % i for i in range(8, 16)]
GPR8 = ['AL', 'CL', 'DL', 'BL', 'SPL', 'BPL', 'SIL', 'DIL'] + ['R%dB' % i for i in range(8, 16)]
LEGACY8 = ['AL', 'CL', 'DL', 'BL', 'AH', 'CH', 'DH', 'BH']


def interleave_b(regs):
    """Index RM*2 + REXB."""
    return [regs[(i >> 1) + 8 * (i & 1)] for i in range(16)]


def gpr8_b():
    out = []
    for rm in range(8):
        for rex in range(2):
            for rexb in range(2):
                if rexb:
                    out.append(GPR8[8 + rm])
                else:
                    out.append(GPR8[rm] if rex else LEGACY8[rm])
    return out


EASZ = 'V(EASZ)'
EOSZ = 'V(EOSZ)'
R_IDX = 'V(REXR) * 8 + V(REG)'
B_IDX = 'V(RM) * 2 + V(REXB)'

# name -> (index expression, entries)
TABLES = {}
for i, name in enumerate(['ARAX', 'ARCX', 'ARDX', 'ARBX', 'ARSP', 'ARBP', 'ARSI', 'ARDI',
                          'AR8', 'AR9', 'AR10', 'AR11', 'AR12', 'AR13', 'AR14', 'AR15']):
    TABLES[name] = (EASZ, ['INVALID', GPR16[i], GPR32[i], GPR64[i]])
TABLES['RIP'] = (EASZ, ['INVALID', 'IP', 'EIP', 'RIP'])
TABLES['SRSP'] = ('V(SMODE)', ['SP', 'ESP', 'RSP'])
for name, i in [('OEAX', 0), ('OEBX', 3), ('OECX', 1), ('OEDX', 2), ('OESI', 6), ('OEDI', 7),
                ('OESP', 4), ('OEBP', 5)]:
    TABLES[name] = (EOSZ, ['INVALID', GPR16[i], GPR32[i], GPR32[i]])
for name, i in [('ORAX', 0), ('ORDX', 2), ('ORSP', 4), ('ORBP', 5)]:
    TABLES[name] = (EOSZ, ['INVALID', GPR16[i], GPR32[i], GPR64[i]])
TABLES['RFLAGS'] = ('V(MODE)', ['FLAGS', 'EFLAGS', 'RFLAGS'])
TABLES['MMX_R'] = ('V(REG)', _seq('MMX', 8))
TABLES['MMX_B'] = ('V(RM)', _seq('MMX', 8))
TABLES['X87'] = ('V(RM)', _seq('ST', 8))
TABLES['SEG'] = ('V(REG)', ['ES', 'CS', 'SS', 'DS', 'FS', 'GS', 'ERROR', 'ERROR'])
TABLES['GPR16_R'] = (R_IDX, GPR16)
TABLES['GPR32_R'] = (R_IDX, GPR32)
TABLES['GPR64_R'] = (R_IDX, GPR64)
TABLES['CR_R'] = (R_IDX, ['CR0', 'ERROR', 'CR2', 'CR3', 'CR4', 'ERROR', 'ERROR', 'ERROR', 'CR8'] + ['ERROR'] * 7)
TABLES['DR_R'] = (R_IDX, _seq('DR', 16))
TABLES['XMM_R'] = (R_IDX, _seq('XMM', 16))
TABLES['YMM_R'] = (R_IDX, _seq('YMM', 16))
TABLES['GPR16_B'] = (B_IDX, interleave_b(GPR16))
TABLES['GPR32_B'] = (B_IDX, interleave_b(GPR32))
TABLES['GPR64_B'] = (B_IDX, interleave_b(GPR64))
TABLES['XMM_B'] = (B_IDX, interleave_b(_seq('XMM', 16)))
TABLES['YMM_B'] = (B_IDX, interleave_b(_seq('YMM', 16)))
TABLES['GPR8_R'] = ('V(REX) * 16 + V(REXR) * 8 + V(REG)', LEGACY8 + GPR8[8:] + GPR8)
TABLES['GPR8_B'] = ('V(RM) * 4 + V(REX) * 2 + V(REXB)', gpr8_b())
TABLES['XMM_N'] = ('V(VEXDEST3) * 8 + V(VEXDEST210)', list(reversed(_seq('XMM', 16))))
TABLES['YMM_N'] = ('V(VEXDEST3) * 8 + V(VEXDEST210)', list(reversed(_seq('YMM', 16))))
TABLES['XMM_SE64'] = ('V(ESRC)', _seq('XMM', 16))
# Outside 64-bit mode the top bit of the register number is ignored.
TABLES['XMM_SE32'] = ('V(ESRC) & 7', _seq('XMM', 8))
TABLES['YMM_SE64'] = ('V(ESRC)', _seq('YMM', 16))
TABLES['YMM_SE32'] = ('V(ESRC) & 7', _seq('YMM', 8))

# Segment lookups: name -> (index, registers, default flags, default-flag field)
SEG_NOT64 = ['DS', 'CS', 'DS', 'ES', 'FS', 'GS', 'SS']
SEG_64 = ['INVALID', 'INVALID', 'INVALID', 'INVALID', 'FS', 'GS', 'INVALID']
SEGS = {
    'FINAL_DSEG_NOT64': ('V(SEG_OVD)', SEG_NOT64, [1, 0, 1, 0, 0, 0, 0], 'USING_DEFAULT_SEGMENT0'),
    'FINAL_DSEG_MODE64': ('V(SEG_OVD)', SEG_64, [1, 1, 1, 1, 0, 0, 1], 'USING_DEFAULT_SEGMENT0'),
    'FINAL_DSEG1_NOT64': ('V(SEG_OVD)', SEG_NOT64, [1, 0, 1, 0, 0, 0, 0], 'USING_DEFAULT_SEGMENT1'),
    'FINAL_DSEG1_MODE64': ('V(SEG_OVD)', SEG_64, [1, 1, 1, 1, 0, 0, 1], 'USING_DEFAULT_SEGMENT1'),
    'FINAL_SSEG_NOT64': ('V(SEG_OVD)', ['SS', 'CS', 'DS', 'ES', 'FS', 'GS', 'SS'], [1, 0, 0, 0, 0, 0, 1],
                         'USING_DEFAULT_SEGMENT0'),
    'FINAL_SSEG_MODE64': ('V(SEG_OVD)', SEG_64, [1, 1, 1, 1, 0, 0, 1], 'USING_DEFAULT_SEGMENT0'),
    'FINAL_ESEG': ('V(MODE)', ['ES', 'ES', 'INVALID'], [1, 1, 1], 'USING_DEFAULT_SEGMENT0'),
    'FINAL_ESEG1': ('V(MODE)', ['ES', 'ES', 'INVALID'], [1, 1, 1], 'USING_DEFAULT_SEGMENT1'),
    'FINAL_SSEG0': ('V(MODE)', ['SS', 'SS', 'INVALID'], [1, 1, 1], 'USING_DEFAULT_SEGMENT0'),
    'FINAL_SSEG1': ('V(MODE)', ['SS', 'SS', 'INVALID'], [1, 1, 1], 'USING_DEFAULT_SEGMENT1'),
}

# Dispatchers: name -> (index, slots)
DISPATCH = {
    'GPRV_R': ('V(EOSZ)', [None, 'GPR16_R', 'GPR32_R', 'GPR64_R']),
    'GPRZ_R': ('V(EOSZ)', [None, 'GPR16_R', 'GPR32_R', 'GPR32_R']),
    'GPRY_R': ('V(EOSZ)', [None, 'GPR32_R', 'GPR32_R', 'GPR64_R']),
    'GPRV_B': ('V(EOSZ)', [None, 'GPR16_B', 'GPR32_B', 'GPR64_B']),
    'GPRZ_B': ('V(EOSZ)', [None, 'GPR16_B', 'GPR32_B', 'GPR32_B']),
    'GPRY_B': ('V(EOSZ)', [None, 'GPR32_B', 'GPR32_B', 'GPR64_B']),
    'FINAL_DSEG': ('V(MODE)', ['FINAL_DSEG_NOT64', 'FINAL_DSEG_NOT64', 'FINAL_DSEG_MODE64']),
    'FINAL_DSEG1': ('V(MODE)', ['FINAL_DSEG1_NOT64', 'FINAL_DSEG1_NOT64', 'FINAL_DSEG1_MODE64']),
    'FINAL_SSEG': ('V(MODE)', ['FINAL_SSEG_NOT64', 'FINAL_SSEG_NOT64', 'FINAL_SSEG_MODE64']),
    'XMM_SE': ('V(MODE)', ['XMM_SE32', 'XMM_SE32', 'XMM_SE64']),
    'YMM_SE': ('V(MODE)', ['YMM_SE32', 'YMM_SE32', 'YMM_SE64']),
}


def all_names():
    return set(TABLES) | set(SEGS) | set(DISPATCH)


def table_with_init(out, table, init, values):
    """A table of 32-bit entries and the function that fills it."""
    out.append('static int32_t %s[%d];' % (table, len(values)))
    out.append('void %s(void) {' % init)
    for i, v in enumerate(values):
        out.append('  %s[%d] = %s;' % (table, i, v))
    out.append('}')


def emit(out, enums):
    """Writes the lookup functions and vuq_init_lookup_tables into the list of lines `out`."""
    reg = lambda n: 'VUQ_REG_' + n
    inits = []
    for name, (idx, entries) in sorted(TABLES.items()):
        n = len(entries)
        for e in entries:
            enums.value('REG', e)
        table_with_init(out, 'vuq_lookup_table_' + name, 'vuq_init_lookup_' + name, [reg(e) for e in entries])
        out.append('void vuq_lookup_%s(VUQ_DECODED_INST_T* d) {' % name)
        out.append('  unsigned i = %s;' % idx)
        out.append('  int32_t r = i < %du ? vuq_lookup_table_%s[i] : 0;' % (n, name))
        out.append('  V(OUTREG) = (uint16_t)r;')
        out.append('  if (r == VUQ_REG_ERROR) V(ERROR) = VUQ_ERROR_BAD_REGISTER;')
        out.append('}')
        inits.append('vuq_init_lookup_%s' % name)
    for name, (idx, regs, dflt, field) in sorted(SEGS.items()):
        n = len(regs)
        table_with_init(out, 'vuq_lookup_table_' + name, 'vuq_init_lookup_' + name, [reg(e) for e in regs])
        table_with_init(out, 'vuq_lookup_default_' + name, 'vuq_init_lookup_default_' + name,
                        [str(v) for v in dflt])
        out.append('void vuq_lookup_%s(VUQ_DECODED_INST_T* d) {' % name)
        out.append('  unsigned i = %s;' % idx)
        out.append('  if (i >= %du) { V(OUTREG) = 0; return; }' % n)
        out.append('  int32_t r = vuq_lookup_table_%s[i];' % name)
        out.append('  V(OUTREG) = (uint16_t)r;')
        out.append('  if (r == VUQ_REG_ERROR) V(ERROR) = VUQ_ERROR_BAD_REGISTER;')
        out.append('  V(%s) = (uint16_t)vuq_lookup_default_%s[i];' % (field, name))
        out.append('}')
        inits += ['vuq_init_lookup_%s' % name, 'vuq_init_lookup_default_%s' % name]
    for name, (idx, slots) in sorted(DISPATCH.items()):
        n = len(slots)
        out.append('static VUQ_LOOKUP_FUNCTION_T vuq_lookup_dispatch_%s[%d];' % (name, n))
        out.append('void vuq_init_lookup_%s(void) {' % name)
        for i, s in enumerate(slots):
            if s:
                out.append('  vuq_lookup_dispatch_%s[%d] = vuq_lookup_%s;' % (name, i, s))
        out.append('}')
        out.append('void vuq_lookup_%s(VUQ_DECODED_INST_T* d) {' % name)
        out.append('  unsigned i = %s;' % idx)
        out.append('  VUQ_LOOKUP_FUNCTION_T f = i < %du ? vuq_lookup_dispatch_%s[i] : nullptr;' % (n, name))
        out.append('  if (f) f(d); else V(OUTREG) = 0;')
        out.append('}')
        inits.append('vuq_init_lookup_%s' % name)
    out.append('void vuq_init_lookup_tables(void) {')
    for f in inits:
        out.append('  %s();' % f)
    out.append('}')
    return len(TABLES) + len(SEGS), len(DISPATCH), len(inits)
