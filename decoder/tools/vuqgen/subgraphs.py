"""The subgraphs shared by every instruction path: prefixes, VEX prefix,
effective sizes, size refinements, ModRM/SIB addressing, displacements and
immediates."""

from .graph import const, cap, lookup, ERROR_ACTION

CLEAR_REX = [const('REX', 0), const('REXW', 0), const('REXR', 0), const('REXX', 0), const('REXB', 0)]

ADDR_REGS = ['ARAX', 'ARCX', 'ARDX', 'ARBX', 'ARSP', 'ARBP', 'ARSI', 'ARDI',
             'AR8', 'AR9', 'AR10', 'AR11', 'AR12', 'AR13', 'AR14', 'AR15']


def build_shared(g, reg):
    """g: Graph; reg: register name -> number. Fills g.subgraphs."""
    S = g.subgraphs

    def leaf(nt, action=(), consume=0):
        S[nt] = g.accept(nt, action, consume)

    # --- immediates and displacements ------------------------------------------
    leaf('UIMM8', [cap('UIMM00', 0, 8), const('IMM_WIDTH', 8)], 8)
    leaf('SIMM8', [cap('UIMM00', 0, 8), const('IMM_WIDTH', 8), const('IMM0SIGNED', 1)], 8)
    leaf('UIMM8_1', [cap('UIMM1', 0, 8)], 8)
    leaf('UIMM16', [cap('UIMM00', 0, 16), const('IMM_WIDTH', 16)], 16)
    leaf('UIMM32', [cap('UIMM00', 0, 16), cap('UIMM01', 16, 16), const('IMM_WIDTH', 32)], 32)
    leaf('SE_IMM8', [cap('ESRC', 0, 4), cap('UIMM00', 4, 4), const('IMM_WIDTH', 4)], 8)
    leaf('BRDISP8', [cap('BRDISP0', 0, 8), const('BRDISP_WIDTH', 8)], 8)
    leaf('BRDISP32', [cap('BRDISP0', 0, 16), cap('BRDISP1', 16, 16), const('BRDISP_WIDTH', 32)], 32)

    def imm16(): return g.accept('UIMMV', [cap('UIMM00', 0, 16), const('IMM_WIDTH', 16)], 16)
    S['UIMMV'] = g.select('UIMMV', 'EOSZ', 3, {
        1: imm16(),
        2: g.accept('UIMMV', [cap('UIMM00', 0, 16), cap('UIMM01', 16, 16), const('IMM_WIDTH', 32)], 32),
        3: g.accept('UIMMV', [cap('UIMM00', 0, 16), cap('UIMM01', 16, 16), cap('UIMM02', 32, 16),
                              cap('UIMM03', 48, 16), const('IMM_WIDTH', 64)], 64)})
    z32 = g.accept('SIMMZ', [cap('UIMM00', 0, 16), cap('UIMM01', 16, 16), const('IMM_WIDTH', 32),
                             const('IMM0SIGNED', 1)], 32)
    S['SIMMZ'] = g.select('SIMMZ', 'EOSZ', 3, {
        1: g.accept('SIMMZ', [cap('UIMM00', 0, 16), const('IMM_WIDTH', 16), const('IMM0SIGNED', 1)], 16),
        2: z32, 3: z32})
    b32 = g.accept('BRDISPZ', [cap('BRDISP0', 0, 16), cap('BRDISP1', 16, 16), const('BRDISP_WIDTH', 32)], 32)
    S['BRDISPZ'] = g.select('BRDISPZ', 'EOSZ', 3, {
        1: g.accept('BRDISPZ', [cap('BRDISP0', 0, 16), const('BRDISP_WIDTH', 16)], 16), 2: b32, 3: b32})
    S['MEMDISPV'] = g.select('MEMDISPV', 'EASZ', 3, {
        1: g.accept('MEMDISPV', [cap('DISP0', 0, 16), const('DISP_WIDTH', 16)], 16),
        2: g.accept('MEMDISPV', [cap('DISP0', 0, 16), cap('DISP1', 16, 16), const('DISP_WIDTH', 32)], 32),
        3: g.accept('MEMDISPV', [cap('DISP0', 0, 16), cap('DISP1', 16, 16), cap('DISP2', 32, 16),
                                 cap('DISP3', 48, 16), const('DISP_WIDTH', 64)], 64)})
    S['MEMDISP'] = g.select('MEMDISP', 'NEED_MEMDISP', 32, {
        0: g.accept('MEMDISP', [const('DISP_WIDTH', 0)]),
        8: g.accept('MEMDISP', [cap('DISP0', 0, 8), const('DISP_WIDTH', 8)], 8),
        16: g.accept('MEMDISP', [cap('DISP0', 0, 16), const('DISP_WIDTH', 16)], 16),
        32: g.accept('MEMDISP', [cap('DISP0', 0, 16), cap('DISP1', 16, 16), const('DISP_WIDTH', 32)], 32)})

    # --- size refinements ------------------------------------------------------------
    def by_mode(nt, m16, m32, m64):
        return g.select(nt, 'MODE', 2, {0: m16, 1: m32, 2: m64})

    empty = lambda nt: g.accept(nt)
    S['DF64'] = by_mode('DF64', empty('DF64'), empty('DF64'), g.select('DF64', 'OSZ', 1, {
        0: g.accept('DF64', [const('DF64', 1), const('EOSZ', 3)]),
        1: g.select('DF64', 'REXW', 1, {0: g.accept('DF64', [const('DF64', 1), const('EOSZ', 1)]),
                                        1: g.accept('DF64', [const('DF64', 1), const('EOSZ', 3)])})}))
    for nt in ('FORCE64', 'IMMUNE66_LOOP64'):
        S[nt] = by_mode(nt, empty(nt), empty(nt), g.accept(nt, [const('OSZ', 0), const('EOSZ', 3)]))

    def w64(nt, pre=()):
        return g.select(nt, 'REXW', 1, {0: g.accept(nt, list(pre) + [const('OSZ', 0), const('EOSZ', 2)]),
                                        1: g.accept(nt, list(pre) + [const('OSZ', 0), const('EOSZ', 3)])})
    for nt in ('REFINING66', 'IGNORE66'):
        S[nt] = by_mode(nt, g.accept(nt, [const('OSZ', 0), const('EOSZ', 1)]),
                        g.accept(nt, [const('OSZ', 0), const('EOSZ', 2)]), w64(nt))
    i66 = g.accept('IMMUNE66', [const('OSZ', 0), const('EOSZ', 2)])
    S['IMMUNE66'] = by_mode('IMMUNE66', i66, i66, w64('IMMUNE66'))
    crw = g.accept('CR_WIDTH', [const('DF32', 1), const('OSZ', 0), const('EOSZ', 2)])
    S['CR_WIDTH'] = by_mode('CR_WIDTH', crw, crw,
                            g.accept('CR_WIDTH', [const('DF64', 1), const('OSZ', 0), const('EOSZ', 3)]))
    S['IMMUNE_REXW'] = by_mode('IMMUNE_REXW', empty('IMMUNE_REXW'), empty('IMMUNE_REXW'),
                               g.select('IMMUNE_REXW', 'OSZ', 1, {
                                   0: g.accept('IMMUNE_REXW', [const('EOSZ', 2)]),
                                   1: g.select('IMMUNE_REXW', 'REXW', 1, {
                                       0: g.accept('IMMUNE_REXW', [const('EOSZ', 1)]),
                                       1: g.accept('IMMUNE_REXW', [const('EOSZ', 2)])})}))
    leaf('REMOVE_SEGMENT', [const('SEG0', 0)])
    S['BRANCH_HINT'] = g.select('BRANCH_HINT', 'HINT', 4, {
        0: empty('BRANCH_HINT'), 1: g.accept('BRANCH_HINT', [const('HINT', 3)]),
        2: g.accept('BRANCH_HINT', [const('HINT', 4)]), 3: empty('BRANCH_HINT'), 4: empty('BRANCH_HINT')})
    leaf('OVERRIDE_SEG0')
    leaf('OVERRIDE_SEG1')
    leaf('ONE', [const('UIMM00', 1), const('IMM_WIDTH', 8)])

    # --- ModRM and SIB addressing ------------------------------------------------------
    # SIB_BASE0: the SIB base field (already captured in SIBBASE).
    def base_node(rexb, base):
        n = rexb * 8 + base
        if base == 5:
            bp = lookup(ADDR_REGS[n], 'BASE0')
            seg = lookup('FINAL_SSEG' if rexb == 0 else 'FINAL_DSEG', 'SEG0')
            m0 = [const('BASE0', 0), const('NEED_MEMDISP', 32), lookup('FINAL_DSEG', 'SEG0')]
            if rexb == 0:
                m0.append(const('ENCODER_PREFERRED', 1))
            return g.select('SIB_BASE0', 'MOD', 3, {
                0: g.accept('SIB_BASE0', m0),
                1: g.accept('SIB_BASE0', [bp, const('DISP_WIDTH', 8), seg]),
                2: g.accept('SIB_BASE0', [bp, const('DISP_WIDTH', 32), seg])})
        seg = 'FINAL_SSEG' if (base == 4 and rexb == 0) else 'FINAL_DSEG'
        return g.accept('SIB_BASE0', [lookup(ADDR_REGS[n], 'BASE0'), lookup(seg, 'SEG0')])
    S['SIB_BASE0'] = g.select('SIB_BASE0', 'REXB', 1, {
        rb: g.select('SIB_BASE0', 'SIBBASE', 7, {b: base_node(rb, b) for b in range(8)}) for rb in range(2)})

    def sib_for(rexx):
        br = {}
        for v in range(32):
            scale, idx = 1 << (v >> 3), v & 7
            if idx == 4 and rexx == 0:
                act = [const('SCALE', 1), const('INDEX', 0)]
                if scale == 1:
                    act.append(const('ENCODER_PREFERRED', 1))
            else:
                act = [const('SCALE', scale), lookup(ADDR_REGS[rexx * 8 + idx], 'INDEX')]
            br[v] = g.call('SIB', 'SIB_BASE0', g.accept('SIB', act), consume=3,
                           action=[cap('SIBBASE', 5, 3)])
        return g.read('SIB', 5, br)
    S['SIB'] = g.select('SIB', 'REXX', 1, {0: sib_for(0), 1: sib_for(1)})

    m16 = [('BX', 'SI', 0), ('BX', 'DI', 0), ('BP', 'SI', 1), ('BP', 'DI', 1),
           ('SI', None, 0), ('DI', None, 0), ('BP', None, 1), ('BX', None, 0)]

    r32 = ['EAX', 'ECX', 'EDX', 'EBX', 'ESP', 'EBP', 'ESI', 'EDI']

    def disp_need(mod):
        return [const('NEED_MEMDISP', 8 if mod == 1 else 32)] if mod else []

    def disp_need(mod):
        return [const('NEED_MEMDISP', 8 if mod == 1 else 32)] if mod else []

    def disp_take(nt, width):
        """Consume and capture a displacement of `width` bits in the accepting node."""
        if width == 0:
            return 0, [const('DISP_WIDTH', 0)]
        if width == 8:
            return 8, [cap('DISP0', 0, 8), const('DISP_WIDTH', 8)]
        if width == 16:
            return 16, [cap('DISP0', 0, 16), const('DISP_WIDTH', 16)]
        return 32, [cap('DISP0', 0, 16), cap('DISP1', 16, 16), const('DISP_WIDTH', 32)]

    def leaf_accept(nt, act, width):
        consume, take = disp_take(nt, width)
        need = [const('NEED_MEMDISP', width)] if width else []
        return g.accept(nt, need + act + take + [const('MODRM', 1)], consume=consume)

    def sib_path(nt, mod):
        # SIB byte, then the displacement that the ModRM and SIB bytes call for.
        return g.call(nt, 'SIB', g.call(nt, 'MEMDISP', g.accept(nt, [const('MODRM', 1)]),
                                        action=disp_need(mod)))

    def modrm16(mod, rm):
        base, index, ss = m16[rm]
        if mod == 0 and rm == 6:
            return leaf_accept('MODRM', [lookup('FINAL_DSEG', 'SEG0')], 16)
        act = [const('BASE0', reg[base])]
        if index:
            act += [const('INDEX', reg[index]), const('SCALE', 1)]
        act.append(lookup('FINAL_SSEG' if ss else 'FINAL_DSEG', 'SEG0'))
        return leaf_accept('MODRM', act, {0: 0, 1: 8, 2: 16}[mod])

    def modrm32(mod, rm):
        if rm == 4:
            return sib_path('MODRM', mod)
        if mod == 0 and rm == 5:
            return leaf_accept('MODRM', [const('ENCODER_PREFERRED', 1), lookup('FINAL_DSEG', 'SEG0')], 32)
        return leaf_accept('MODRM', [const('BASE0', reg[r32[rm]]),
                                     lookup('FINAL_SSEG' if rm == 5 else 'FINAL_DSEG', 'SEG0')],
                           {0: 0, 1: 8, 2: 32}[mod])

    def modrm64(mod, rm, rexb):
        if rm == 4:
            return sib_path('MODRM', mod)
        if mod == 0 and rm == 5:
            act = [lookup('RIP', 'BASE0'), lookup('FINAL_DSEG', 'SEG0')]
            if rexb == 0:
                act.append(const('ENCODER_PREFERRED', 1))
            return leaf_accept('MODRM', act, 32)
        seg = 'FINAL_SSEG' if (rm == 5 and rexb == 0) else 'FINAL_DSEG'
        return leaf_accept('MODRM', [lookup(ADDR_REGS[rexb * 8 + rm], 'BASE0'), lookup(seg, 'SEG0')],
                           {0: 0, 1: 8, 2: 32}[mod])

    # MODRM: the addressing forms by mode and address size (16-bit, 32-bit, and the
    # 64-bit mode forms with RIP-relative addressing and REX.B), flattened so that the
    # accepting node of a form without SIB byte also takes its displacement.
    f16 = g.select('MODRM', 'MOD', 2, {
        mod: g.select('MODRM', 'RM', 7, {rm: modrm16(mod, rm) for rm in range(8)}) for mod in range(3)})
    f32 = g.select('MODRM', 'MOD', 2, {
        mod: g.select('MODRM', 'RM', 7, {rm: modrm32(mod, rm) for rm in range(8)}) for mod in range(3)})
    f64 = g.select('MODRM', 'MOD', 2, {
        mod: g.select('MODRM', 'RM', 7, {
            rm: g.select('MODRM', 'REXB', 1, {rb: modrm64(mod, rm, rb) for rb in range(2)})
            for rm in range(8)}) for mod in range(3)})
    # By address size first: a 16-bit address size occurs only outside 64-bit mode and a
    # 64-bit one only in it; 32-bit addressing takes the forms of the mode.
    S['MODRM'] = g.select('MODRM', 'EASZ', 3, {
        1: f16, 2: g.select('MODRM', 'MODE', 2, {0: f32, 1: f32, 2: f64}), 3: f64})

    # --- effective sizes -------------------------------------------------------------
    def sz(nt, field, pfx, m64):
        a = lambda v: g.accept(nt, [const(field, v)])
        return g.select(nt, 'MODE', 2, {
            0: g.select(nt, pfx, 1, {0: a(1), 1: a(2)}),
            1: g.select(nt, pfx, 1, {0: a(2), 1: a(1)}),
            2: m64(a)})
    S['OSZ_NONTERM'] = sz('OSZ_NONTERM', 'EOSZ', 'OSZ', lambda a: g.select(
        'OSZ_NONTERM', 'REXW', 1, {1: a(3), 0: g.select('OSZ_NONTERM', 'OSZ', 1, {0: a(2), 1: a(1)})}))
    S['ASZ_NONTERM'] = sz('ASZ_NONTERM', 'EASZ', 'ASZ', lambda a: g.select(
        'ASZ_NONTERM', 'ASZ', 1, {0: a(3), 1: a(2)}))

    # --- legacy prefixes and REX -------------------------------------------------------
    nt = 'PREFIXES'

    def pfx(action):
        return g.accept(nt, action, restart=True)

    def rep(val, clear):
        setit = pfx(clear + [const('REP', val), const('REFINING', val)])
        keep = pfx(clear)
        return g.select(nt, 'MODE_FIRST_PREFIX', 1, {
            0: setit, 1: g.select(nt, 'REP', 3, {0: setit, 1: keep, 2: keep, 3: keep})})

    legacy_pfx = g.read(nt, 8, {
        0x26: pfx([const('SEG_OVD', 3)]), 0x2E: pfx([const('SEG_OVD', 1), const('HINT', 1)]),
        0x36: pfx([const('SEG_OVD', 6)]), 0x3E: pfx([const('SEG_OVD', 2), const('HINT', 2)]),
        0x64: pfx([const('SEG_OVD', 4)]), 0x65: pfx([const('SEG_OVD', 5)]),
        0x66: pfx([const('PREFIX66', 1), const('OSZ', 1)]), 0x67: pfx([const('ASZ', 1)]),
        0xF0: pfx([const('LOCK', 1)]), 0xF2: rep(2, []), 0xF3: rep(3, [])}, optional=1)
    c = CLEAR_REX
    lo = lambda br: g.read(nt, 4, br, optional=1)
    rex = g.accept(nt, [const('REX', 1), cap('REXW', 4, 1), cap('REXR', 5, 1), cap('REXX', 6, 1),
                        cap('REXB', 7, 1)], consume=4, restart=True)
    p64 = g.read(nt, 4, {
        0x2: lo({0x6: pfx(c), 0xE: pfx(c + [const('HINT', 1)])}),
        0x3: lo({0x6: pfx(c), 0xE: pfx(c + [const('HINT', 2)])}),
        0x4: rex,
        0x6: lo({0x4: pfx(c + [const('SEG_OVD', 4)]), 0x5: pfx(c + [const('SEG_OVD', 5)]),
                 0x6: pfx(c + [const('PREFIX66', 1), const('OSZ', 1)]), 0x7: pfx(c + [const('ASZ', 1)])}),
        0xF: lo({0x0: pfx(c + [const('LOCK', 1)]), 0x2: rep(2, c), 0x3: rep(3, c)})}, optional=1)
    S['PREFIXES'] = g.select(nt, 'MODE', 2, {0: legacy_pfx, 1: legacy_pfx, 2: p64})

    # --- VEX prefix ------------------------------------------------------------------
    leaf_sel = lambda nt, op, nxt, val=0, maxv=1: g.select(nt, op, maxv, {val: nxt}, optional=1)
    S['XB_INVERT'] = g.read('XB_INVERT', 2, {
        v: g.accept('XB_INVERT', [const('REXX', 1 - (v >> 1)), const('REXB', 1 - (v & 1))]) for v in range(4)})
    S['B_INVERT'] = g.read('B_INVERT', 1, {v: g.accept('B_INVERT', [const('REXB', 1 - v)]) for v in range(2)})
    S['VEXMAP'] = g.read('VEXMAP', 3, {
        v: g.accept('VEXMAP', [const('MAP', v)] if v in (1, 2, 3) else [ERROR_ACTION]) for v in range(8)})
    pp = {0: 0, 1: 1, 2: 3, 3: 2}
    S['ESCVL_NT'] = g.read('ESCVL_NT', 3, {
        v: g.accept('ESCVL_NT', [const('VL', v >> 2), const('VEX_PREFIX', pp[v & 3])]) for v in range(8)})
    nt = 'NEWVEX_PREFIX'

    def no_pfx(nxt, rex=True):
        n = nxt
        if rex:
            n = leaf_sel(nt, 'REX', n)
        n = leaf_sel(nt, 'OSZ', n)
        return leaf_sel(nt, 'REFINING', n, maxv=3)

    # two-byte VEX
    c5_64 = no_pfx(g.read(nt, 1, {
        bit: g.call(nt, 'ESCVL_NT', g.accept(nt, [const('MAP', 1), const('VEXVALID', 1), const('REXR', 1 - bit)]),
                    consume=4, action=[cap('VEXDEST3', 9, 1), cap('VEXDEST210', 10, 3)]) for bit in range(2)},
        optional=1))
    c5_32 = no_pfx(g.read(nt, 2, {3: g.call(nt, 'ESCVL_NT', g.accept(nt, [const('MAP', 1), const('VEXVALID', 1)]),
                                            consume=3, action=[const('VEXDEST3', 1), cap('VEXDEST210', 10, 3)])},
                          optional=1), rex=False)
    # three-byte VEX
    def c4_tail64(bit):
        tail = g.call(nt, 'ESCVL_NT', g.accept(nt, [const('VEXVALID', 1), const('REXR', 1 - bit)]), consume=5,
                      action=[cap('REXW', 11, 1, 2), cap('VEXDEST3', 12, 1, 2), cap('VEXDEST210', 13, 3, 2)])
        return g.call(nt, 'XB_INVERT', g.read(nt, 2, {0: g.call(nt, 'VEXMAP', tail)}, optional=1))
    c4_64 = no_pfx(g.read(nt, 1, {b: c4_tail64(b) for b in range(2)}, optional=1))
    tail32 = g.read(nt, 1, {1: g.call(nt, 'ESCVL_NT', g.accept(nt, [const('VEXVALID', 1)]), consume=3,
                                      action=[cap('VEXDEST210', 14, 3, 2)])},
                    consume=1, action=[cap('REXW', 12, 1, 2), const('VEXDEST3', 1)], optional=1)
    c4_32 = no_pfx(g.read(nt, 2, {3: g.call(nt, 'B_INVERT', g.read(nt, 2, {0: g.call(nt, 'VEXMAP', tail32)},
                                                                      optional=1))}, optional=1), rex=False)
    S['NEWVEX_PREFIX'] = g.read(nt, 8, {
        0xC5: g.select(nt, 'MODE', 2, {0: c5_32, 1: c5_32, 2: c5_64}, optional=1),
        0xC4: g.select(nt, 'MODE', 2, {0: c4_32, 1: c4_32, 2: c4_64}, optional=1)}, optional=1)
