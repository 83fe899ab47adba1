#!/usr/bin/env python3
"""The stacks the checker records for heap blocks, through its internal-table
dump (knob dump, fields separated by tabs): a block allocated at the end of
a known call chain has a stack whose frames, from the allocating call
outwards, are the call instructions of that chain, found in the program's
own disassembly after the return addresses it prints. The dump's sections
come in order, its symbol lines name the chain's routines, and its thread
lines end with the delimiter. Then a stack walked after the unload of a
library whose pages held frames of an earlier walk (unload_walk.exe), and
the unwinder's counters in the same run's -log output; and blocks of the
runtime's aligned allocation, also from a library's initialisation."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402


def call_before(app):
    """Return address -> address of the call instruction that ends there."""
    insns = hnxrun.instructions(app)
    return {insns[i + 1][0]: insns[i][0] for i in range(len(insns) - 1)
            if insns[i][1].startswith("call")}


SECTIONS = ["\tModules", "\tCHNAllocationHandler", "\tCTWKShadowStackMap", "\tCTWKCallSiteMap",
            "\tCHNSymbols", "\tReadWriteSections", "\tAllocationTable", "\tCHNThreadManager"]


def check_layout(text):
    """Differences of the dump's sections from the expected layout."""
    problems = []
    lines = text.replace("\r\n", "\n").split("\n")
    titles = [l for l in lines if l in SECTIONS]
    if titles != SECTIONS:
        problems.append(f"sections {titles}")
    if "\tCHandleMap" in lines:
        problems.append("handle section without check-resource-leaks")
    if "\tCHNSymbols" in lines and "\tReadWriteSections" in lines:
        symbols = lines[lines.index("\tCHNSymbols") + 1:lines.index("\tReadWriteSections")]
        names = {l.split("\t")[2] for l in symbols if l.count("\t") == 4}
        missing = {"deepest", "middle", "outer", "noFrame", "otherRbp"} - names
        if missing:
            problems.append(f"symbol lines name none of {sorted(missing)}")
    if "\tCHNThreadManager" in lines:
        threads = [l for l in lines[lines.index("\tCHNThreadManager") + 1:] if l]
        if not threads or any(not l.endswith("\t") or l.count("\t") != 5 for l in threads):
            problems.append(f"thread lines {threads}")
    return problems


def parse_dump(text, delimiter="\t"):
    """Stack id -> frame addresses (outermost first); block -> stack id."""
    stacks, blocks = {}, {}
    lines = text.replace("\r\n", "\n").split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line == "\tCTWKShadowStack":
            sid = int(lines[i + 1])
            frames = []
            i += 2
            while i + 1 < len(lines) and lines[i] == "\tTWKSSEntry":
                frames.append(int(lines[i + 1].split(delimiter)[0]))
                i += 2
            stacks[sid] = frames
            continue
        if line == "\tAllocationEntry":
            block = int(lines[i + 1].split(delimiter)[0])
            if lines[i + 2] == "\t\tAllocationStack":
                blocks[block] = int(lines[i + 3].split(delimiter)[1])
            i += 4
            continue
        i += 1
    return stacks, blocks


UNWIND_COUNTERS = ["walks", "frames stepped by unwind data", "frames stepped by the symbol engine",
                   "unwind rules read", "first frames from the cache", "first frames from the symbol engine",
                   "size of the first-frame cache", "fails"]


def unwind_statistics(log):
    """The unwinder's counters of a -log run, by name; None when missing."""
    text = log.replace("\r\n", "\n")
    at = text.find("\nUNWIND INFO:\n")
    if at < 0:
        return None
    counters = {}
    for line in text[at:].split("\n")[2:2 + len(UNWIND_COUNTERS)]:
        m = re.match(r"^(.+?) (\d+)(?: \(without usable data (\d+)\))?$", line)
        if not m:
            return None
        counters[m[1]] = int(m[2])
    return counters if list(counters) == UNWIND_COUNTERS else None


def report_stack(text, size):
    """Program routines of the one entry of a text report with blocks of the
    given size, innermost first; None when there is not exactly one."""
    entries = re.findall(r"^  \d{4,} tid=\d+  %d bytes allocated \(1 blocks\)\n((?:    in .*\n)(?:   \[\d+\] .*\n)*)"
                         % size, text.replace("\r\n", "\n"), re.M)
    if len(entries) != 1:
        return None
    return re.findall(r"unload_walk\.exe:(\w+)", entries[0])


def check_unload_walk(args):
    """A stack walked after a library whose pages held frames of it was
    unloaded: the run ends, and both blocks have the program's frames. The
    same -log run reports the unwinder's counters, which must show its work."""
    failures = []
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(args, "unload_walk.exe", knobs=["-no-xml", "-show-reachable-leak", "-log"], result_dir=out)
        if r.returncode != 0 or "unload_walk: done" not in r.stdout:
            return [f"unload walk: the run did not end well: {r.describe()}"]
        if "library range unmapped" not in r.stdout:
            failures.append(f"unload walk: the library stayed mapped: {r.stdout!r}")
        text = r.read(r.report) if r.report else ""
        log = r.read(r.log_file)
    want = {41: ["allocateOnLibraryStack", "callOnStack", "onOwnStack", "outerOnOwnStack", "callOnStack"],
            43: ["allocateAfterUnload", "callOnStack", "onOwnStack", "outerOnOwnStack", "callOnStack"]}
    for size, routines in want.items():
        got = report_stack(text, size)
        if got != routines:
            failures.append(f"unload walk: block of {size} bytes has the program frames {got}, expected {routines}")
    stats = unwind_statistics(log)
    if stats is None:
        failures.append("unwind statistics missing from the -log run's log")
    else:
        # Every block of the run has a walk; the program's frames are left by
        # their unwind data (mingw's code has it throughout).
        for name in ("walks", "frames stepped by unwind data", "unwind rules read"):
            if stats[name] <= 0:
                failures.append(f"unwind statistics: {name} is {stats[name]}: {stats}")
        if stats["walks"] < 2 or stats["frames stepped by unwind data"] < 8:
            failures.append(f"unwind statistics below the program's own two walks of four steps: {stats}")
    return failures


def aligned_entries(text):
    """[program routines, innermost first] of each entry of a text report
    whose block comes from the runtime's aligned allocation."""
    entries = re.findall(r"^    in .*:_aligned_offset_malloc .*\n((?:   \[\d+\] .*\n)*)",
                         text.replace("\r\n", "\n"), re.M)
    return sorted(re.findall(r"(?:aligned\.exe|alignedinit\.dll):(\w+)", e) for e in entries)


def check_aligned(args):
    """Blocks of _aligned_malloc, in the program and in a library's
    initialisation (the loader's lock held): each stack reaches the
    program's own frames."""
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(args, "aligned.exe", knobs=["-no-xml"], result_dir=out)
        if r.returncode != 0 or "aligned: done" not in r.stdout:
            return [f"aligned: the run did not end well: {r.describe()}"]
        text = r.read(r.report) if r.report else ""
    got = [frames[:2] for frames in aligned_entries(text)]
    want = [["alignedLeak", "middle"], ["alignedOffsetLeak", "middle"], ["initAligned", "initMiddle"]]
    if got != want:
        return [f"aligned: the entries' first program frames are {got}, expected {want}"]
    return []


def main():
    args = hnxrun.parse_args()
    app = os.path.join(args.apps, "book_stacks.exe")
    calls = call_before(app)
    failures = []
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(args, "book_stacks.exe", knobs=["-dump", "-stack-depth", "12", "-csv-delimiter", "tab"], result_dir=out)
        dumps = [f for f in os.listdir(out) if f.endswith("_dump")]
        if r.returncode != 0 or "app: done" not in r.stdout or not dumps:
            print("run failed or wrote no dump:", r.describe(), os.listdir(out))
            return 1
        text = r.read(os.path.join(out, dumps[0]))
    stacks, blocks = parse_dump(text)
    failures += check_layout(text)
    ids = {}
    for m in re.finditer(r"^app: (\w+) block ([0-9A-Fa-f]+)((?: [0-9A-Fa-f]+)+)$", r.stdout, re.M):
        chain, block = m[1], int(m[2], 16)
        rets = [int(x, 16) for x in m[3].split()]
        if block not in blocks:
            failures.append(f"{chain}: block {block:#x} not in the dump")
            continue
        sid = blocks[block]
        frames = list(reversed(stacks.get(sid, [])))  # innermost first
        want = [calls.get(ret) for ret in rets]
        if None in want:
            failures.append(f"{chain}: a return address follows no call: {[hex(x) for x in rets]}")
            continue
        # The allocating call comes first, then the chain's calls in order.
        if len(frames) < len(want) + 1 or frames[1:len(want) + 1] != want:
            failures.append(f"{chain}: stack {sid} is {[hex(f) for f in frames]}, "
                            f"the chain's calls are {[hex(w) for w in want]} after the allocating call")
        ids.setdefault(chain, set()).add(sid)
    if set(ids) != {"chain", "noframe", "otherrbp"}:
        failures.append(f"chains seen: {sorted(ids)}; stdout {r.stdout!r}")
    # The two blocks of one chain share one interned stack.
    if len(ids.get("chain", ())) != 1:
        failures.append(f"the chain's blocks have stacks {ids.get('chain')}")
    failures += check_unload_walk(args)
    failures += check_aligned(args)
    if failures:
        print("\n".join(failures))
        return 1
    print(f"{len(blocks)} blocks, {len(stacks)} stacks in the dump; chains checked; unload walk checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
