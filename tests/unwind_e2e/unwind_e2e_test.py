#!/usr/bin/env python3
"""Runs the unwinder's test tool on a program with known call chains and
checks the captured stacks: every frame of the program's own routines is the
call instruction that its return address decodes to, named by the symbol
cache and by the symbol engine; a corrupted frame-pointer chain ends a stack
early and the program runs on."""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tool"))
import hnxrun  # noqa: E402

# tag -> (routines of the program, innermost first, that the stack shows;
#          number of return addresses the program noted)
CHAINS = {
    1: (["fpInner", "fpMiddle", "fpOuter", "main"], 3),       # frame pointers on
    2: (["noFpInner", "noFpOuter", "main"], 2),               # frame pointers off
    3: (["leafCaller", "main"], 1),                           # a leaf that jumps on
    4: (["allocaInner", "allocaOuter", "main"], 2),           # alloca
    5: (["pointerTarget", "pointerCaller", "main"], 2),       # through a pointer
    10: (["loopCaller", "main"], 1),                          # twice from a loop
    11: (["loopCaller", "main"], 1),
}
GARBAGE = (20, 21)


win = hnxrun.win


def call_sites(app):
    """Return address -> (address, text) of the instruction before it, from
    the disassembly of the program's code."""
    insns = hnxrun.instructions(app)
    return {insns[i + 1][0]: insns[i] for i in range(len(insns) - 1)}


def parse(out):
    stacks = {}
    for line in out.splitlines():
        m = re.match(r"tool: stack (\d+) (\d+) (\d+) (0x[0-9a-f]+)$", line)
        if m:
            stacks[int(m[1])] = {"id": int(m[2]), "n": int(m[3]), "ret": int(m[4], 16),
                                 "frames": [], "expect": []}
            continue
        m = re.match(r"tool: frame (\d+) (\d+) (0x[0-9a-f]+) (\S+) (\S+)$", line)
        if m:
            stacks[int(m[1])]["frames"].append((int(m[3], 16), m[4], m[5]))
            continue
        m = re.match(r"tool: expect (\d+) (\d+) (0x[0-9a-f]+)$", line)
        if m:
            stacks[int(m[1])]["expect"].append(int(m[3], 16))
    return stacks


def check_chain(tag, stack, names, noted, sites):
    """Differences between a captured stack and the chain it must show."""
    problems = []

    def site(ret):
        before = sites.get(ret)
        if before is None or not before[1].startswith("call"):
            problems.append(f"{ret:#x} follows no call instruction: {before}")
            return None
        return before[0]

    frames = stack["frames"]
    if len(frames) < len(names):
        return [f"{len(frames)} frames, fewer than the chain's {len(names)}: {frames}"]
    if len(stack["expect"]) != noted:
        problems.append(f"{len(stack['expect'])} noted return addresses instead of {noted}")
    # Innermost: the call of the probe; outer: the calls that the program's
    # own return addresses follow. Both from the disassembly.
    for k, ret in enumerate([stack["ret"]] + stack["expect"]):
        want = site(ret)
        if want is not None and frames[k][0] != want:
            problems.append(f"frame {k} at {frames[k][0]:#x} instead of the call at {want:#x}")
    for k, name in enumerate(names):
        _, cached, engine = frames[k]
        if cached != name:
            problems.append(f"frame {k} named {cached!r} by the symbol cache instead of {name!r}")
        if engine != name:
            problems.append(f"frame {k} named {engine!r} by the symbol engine instead of {name!r}")
    return problems


def main():
    ap = argparse.ArgumentParser()
    for name in ("winerun", "zov", "tool", "app"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    p = subprocess.run([a.winerun, a.zov, "-t", win(a.tool), "-stack-depth", "12", "--", win(a.app)],
                       capture_output=True, text=True, timeout=600, errors="replace")
    out = p.stdout.replace("\r\n", "\n")
    detail = f"stdout {out!r}, stderr {p.stderr!r}"
    failures = []
    if p.returncode != 0:
        failures.append(f"status {p.returncode}")
    if not re.search(r"^app: done \d+$", out, re.M):
        failures.append("the program did not run to its end")
    stacks = parse(out)
    sites = call_sites(a.app)
    for tag, (names, noted) in CHAINS.items():
        if tag not in stacks:
            failures.append(f"chain {tag}: no stack")
            continue
        failures += [f"chain {tag}: {p}" for p in check_chain(tag, stacks[tag], names, noted, sites)]
    # The loop's second call reuses the first one's stack.
    if 10 in stacks and 11 in stacks and stacks[10]["id"] != stacks[11]["id"]:
        failures.append(f"loop: stack ids {stacks[10]['id']} and {stacks[11]['id']} differ")
    # Corrupt frame-pointer chains: the stack starts right and ends early,
    # before it could reach the program's main routine through the garbage.
    for tag in GARBAGE:
        s = stacks.get(tag)
        if s is None:
            failures.append(f"garbage {tag}: no stack")
            continue
        if not s["frames"] or s["frames"][0][1] != "garbageFrame":
            failures.append(f"garbage {tag}: first frame {s['frames'][:1]} is not garbageFrame")
        # The frame above may still be found; nothing beyond it can be.
        names = [f[1] for f in s["frames"]]
        if len(names) > 2 or (len(names) == 2 and names[1] != "main"):
            failures.append(f"garbage {tag}: the stack went on past the corrupt chain: {names}")
    if failures:
        print("\n".join(failures))
        print(detail)
        return 1
    print(f"{len(stacks)} stacks checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
