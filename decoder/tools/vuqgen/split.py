"""Spreading the generated subgraph functions over several C++ files.

One subgraph (the one that reaches every instruction form) is most of the generated
code; one function of that size takes the compiler minutes and most of a gigabyte. It is
written as a small head function, holding the dispatch nodes next to its start, that
continues into one function per subtree below them ("root functions"); the root
functions are spread over the part files by size. A subtree's function holds every node
it reaches, so the few nodes two subtrees share are written into both.
"""

from . import graph as gg

# A subgraph function of more nodes than this is split.
SPLIT_MIN_NODES = 2000
BRANCHING = (gg.SELECT, gg.EQUALS, gg.READ)


def successors(n):
    """The nodes a node continues to within its frame (not into a called subgraph)."""
    if n.kind in BRANCHING:
        return [c for _, c in n.branches]
    if n.kind == gg.CALL:
        return [n.next]
    return []


def reach(n):
    """The ids of the nodes reachable from n within its frame, n included."""
    seen, stack = set(), [n]
    while stack:
        m = stack.pop()
        if m.id in seen:
            continue
        seen.add(m.id)
        stack.extend(successors(m))
    return seen


def splittable(members):
    """Only a frame without a token list and without restarts is split: a root function
    finds the frame's entry position as pos - bits (every step of a frame moves both
    alike), which is all the state such a frame has besides pos and bits."""
    calls = any(n.kind == gg.CALL for n in members)
    tokens = calls and any(p[0] == 'cap' and p[2] > 0 for n in members for p in n.action)
    restarts = calls and any(n.id == 0 for n in members)
    return len(members) > SPLIT_MIN_NODES and not tokens and not restarts


def node_cost(n, inline_cost):
    """A rough measure of the code a node becomes (lines, with inlined callees)."""
    c = 3 + len(n.action)
    if n.branches:
        c += len(n.branches)
    if n.kind == gg.CALL:
        c += 6 + inline_cost.get(n.value.id, 0)
    elif n.kind == gg.FOUND:
        c += 6
    return c


class Split:
    """The split of one subgraph function: its head nodes, the root nodes the head
    continues to, and the part file (1..nparts) of each root."""

    def __init__(self, start, head, roots, part_of, cost_of):
        self.start, self.head, self.roots, self.part_of, self.cost_of = start, head, roots, part_of, cost_of

    def root_fn(self, r):
        return 'vuq_decode_compiled_%d_at_%d' % (self.start, r)


def plan(start, members, byid, inline_cost, nparts):
    """Chooses the head of the subgraph at `start` and spreads its roots over nparts part
    files. inline_cost: the code size of each subgraph function written into its callers."""
    cost = {n.id: node_cost(n, inline_cost) for n in members}
    reach_of = {}

    def subtree_cost(i):
        if i not in reach_of:
            reach_of[i] = sum(cost[m] for m in reach(byid[i]))
        return reach_of[i]
    total = subtree_cost(start)
    # Dispatch nodes join the head while the largest subtree below it is more than a
    # small share of one part file.
    limit = total / (4.0 * nparts)
    head = {start}
    while True:
        roots = set(c.id for h in head for c in successors(byid[h])) - head
        big = max(roots, key=lambda i: (subtree_cost(i), -i), default=None)
        if big is None or subtree_cost(big) <= limit or byid[big].kind not in BRANCHING:
            break
        head.add(big)
    # Largest subtrees first, each to the part file with the least so far.
    load = [0] * nparts
    part_of = {}
    for r in sorted(roots, key=lambda i: (-subtree_cost(i), i)):
        p = min(range(nparts), key=lambda k: (load[k], k))
        part_of[r] = p + 1
        load[p] += subtree_cost(r)
    return Split(start, head, sorted(roots), part_of, {r: subtree_cost(r) for r in roots})
