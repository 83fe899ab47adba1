"""Decode-graph nodes, actions and their interning.

Nodes are built bottom-up and interned: two nodes with the same fields and
successors are one node, so identical decode paths (for example the eight
opcodes of a register-in-opcode form) share their subtree and their row.
"""

READ, ACCEPT, ACCEPT_RESTART, FOUND, CALL, SELECT, EQUALS = 1, 3, 4, 5, 6, 7, 8
KIND_NAMES = {READ: 'READ', ACCEPT: 'ACCEPT', ACCEPT_RESTART: 'ACCEPT_RESTART',
              FOUND: 'FOUND', CALL: 'CALL', SELECT: 'SELECT', EQUALS: 'EQUALS'}


def const(op, v):
    return ('const', op, v)


def cap(op, pos, n, ntok=0):
    """op := n bits at t0 (+ t1 [+ t2] when ntok is 1 [2]) + pos."""
    return ('cap', op, ntok, pos, n)


def lookup(nt, dest):
    return ('lookup', nt, dest)


ERROR_ACTION = ('error',)


class Node:
    __slots__ = ('kind', 'action', 'value', 'next', 'width', 'consume', 'operand',
                 'nonterminal', 'optional', 'branches', 'entry', 'key', 'id')

    def __init__(self, **kw):
        for k in self.__slots__:
            setattr(self, k, kw.get(k))
        self.id = None


class Graph:
    def __init__(self):
        self.interned = {}
        self.subgraphs = {}      # nonterminal name -> start node

    def node(self, kind, nt, action=(), value=0, next=None, width=0, consume=0,
             operand=None, optional=0, branches=None, entry=None):
        action = tuple(action) if action else ()
        br = None
        if branches is not None:
            br = tuple(sorted((int(k), v) for k, v in branches.items() if v is not None))
        key = (kind, nt, action, value if kind != FOUND else None, id(next) if next else None,
               width, consume, operand, optional,
               tuple((k, id(v)) for k, v in br) if br is not None else None,
               id(entry) if entry is not None else None)
        n = self.interned.get(key)
        if n is None:
            n = Node(kind=kind, action=action, value=value, next=next, width=width,
                     consume=consume, operand=operand, nonterminal=nt, optional=optional,
                     branches=br, entry=entry, key=key)
            self.interned[key] = n
        return n

    # Convenience constructors -------------------------------------------------
    def accept(self, nt, action=(), consume=0, restart=False):
        return self.node(ACCEPT_RESTART if restart else ACCEPT, nt, action, consume=consume)

    def read(self, nt, width, branches, action=(), consume=0, optional=0):
        return self.node(READ, nt, action, value=(1 << width) - 1, width=width,
                         consume=consume, optional=optional, branches=branches)

    def select(self, nt, operand, maxval, branches, action=(), consume=0, optional=0):
        return self.node(SELECT, nt, action, value=maxval, operand=operand,
                         consume=consume, optional=optional, branches=branches)

    def equals(self, nt, operand, val, yes, no=None, action=(), consume=0, optional=0):
        return self.node(EQUALS, nt, action, value=val, operand=operand, consume=consume,
                         optional=optional, branches={1: yes, 0: no})

    def call(self, nt, callee, nxt, action=(), consume=0):
        start = self.subgraphs[callee] if isinstance(callee, str) else callee
        return self.node(CALL, nt, action, value=start, next=nxt, consume=consume)

    def found(self, entry, action=(), consume=0):
        return self.node(FOUND, None, action, consume=consume, entry=entry)

    def with_head(self, n, consume, action):
        """A copy of node n that first consumes bits and runs extra action primitives."""
        assert n.consume == 0
        return self.node(n.kind, n.nonterminal, tuple(action) + tuple(n.action), value=n.value,
                         next=n.next, width=n.width, consume=consume, operand=n.operand,
                         optional=n.optional,
                         branches=dict(n.branches) if n.branches is not None else None,
                         entry=n.entry)

    # Numbering -------------------------------------------------------------------
    def number(self, root):
        """Assigns node ids in depth-first order from the root (node 0)."""
        order = []
        seen = set()
        stack = [root]
        while stack:
            n = stack.pop()
            if id(n) in seen:
                continue
            seen.add(id(n))
            n.id = len(order)
            order.append(n)
            succ = []
            if n.kind == CALL:
                succ = [n.value, n.next]
            elif n.branches:
                succ = [c for _, c in n.branches]
            for c in reversed(succ):
                if id(c) not in seen:
                    stack.append(c)
        return order
