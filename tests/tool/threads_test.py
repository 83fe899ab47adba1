"""Thread records: birth, start and end stacks and names.

threads.exe (tests/apps/app_threads.cpp) starts six threads one after
another: two with CreateThread and one with _beginthreadex that return from
their routine, one that calls ExitThread (from exit_from_cr), one that calls
_endthreadex (from end_from_bt), and two that name themselves, "worker A"
through __wxa_thread_set_nameA and "worker W" through __wxa_thread_set_nameW.
Each is created by its own function make_<routine>, and the program prints
"<routine> <thread id>" for each.

The internal-table dump (knob dump) gives every thread record: birth and
end times, birth and end stack ids. The tool log (knob verbose) gives the
start stack ids. The XML report lists each thread's birth and end stacks
with the program's frames (module, offset), which binutils maps to the
program's routines. Expected, for every thread of the program:
  - birth stack: innermost frame of the program in make_<routine>;
  - a start stack, recorded after the birth; no start stack for threads the
    program did not create (the main thread, the checker's pipe thread);
  - end stack: innermost frame in exit_from_cr / end_from_bt for the thread
    that ended there; for a thread that returned, its start stack, whose
    innermost frame is the first byte of the thread routine;
  - end time after birth time; the two names on their threads only.
"""
import argparse
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402

NO_STACK = 0xFFFFFFFF

# routine -> (creator, routine that ended it or None when it returned, name)
EXPECTED = {
    "cr_returns": ("make_cr_returns", None, None),
    "cr_exits": ("make_cr_exits", "exit_from_cr", None),
    "bt_returns": ("make_bt_returns", None, None),
    "bt_endsex": ("make_bt_endsex", "end_from_bt", None),
    "cr_named_a": ("make_cr_named_a", None, "worker A"),
    "bt_named_w": ("make_bt_named_w", None, "worker W"),
}

BIRTH_DIAG, END_DIAG = "201", "231"

# Threads whose end passes through the C runtime before the system's end of
# thread: with one-frame stacks (-no-stacks) their end stack holds no frame
# of the program.
ENDS_IN_CRT = {"bt_endsex"}


def parse_dump(text):
    """tid -> (birth, death, birth stack, death stack) from the thread section."""
    lines = text.replace("\r\n", "\n").split("\n")
    if "\tCHNThreadManager" not in lines:
        return None
    records = {}
    for line in lines[lines.index("\tCHNThreadManager") + 1:]:
        if not line:
            continue
        f = line.split(",")
        records[int(f[2])] = (int(f[0]), int(f[1]), int(f[3]), int(f[4]))
    return records


def parse_report(path, exe_name):
    """tid -> {diag type: (name, [offsets of the program's frames, innermost first])}."""
    threads = {}
    for diag in ET.parse(path).getroot().iter("diag"):
        thread = diag.find(".//thread")
        if thread is None:
            continue
        offsets = [int(loc.findtext("rva"), 16) for loc in thread.iter("loc")
                   if loc.findtext("mod").split("\\")[-1].lower() == exe_name]
        tid = int(thread.findtext("threadid"))
        threads.setdefault(tid, {})[diag.findtext("type")] = (thread.findtext("thrname"), offsets)
    return threads


def check_threads(tids, dump, starts, report, syms, tool_tids, one_frame=False):
    """Differences from the expectations, one text each; one_frame: the run
    recorded one-frame stacks."""
    bad = []
    sym_of = {name: addr - syms.base for addr, name in syms.syms}

    def routine(off):
        return syms.routine(off)

    for name, (creator, ender, thread_name) in EXPECTED.items():
        tid = tids.get(name)
        if tid is None:
            bad.append(f"{name}: no thread id printed")
            continue
        rec = dump.get(tid)
        if rec is None:
            bad.append(f"{name}: thread {tid} not in the dump")
            continue
        birth, death, birth_stack, death_stack = rec
        if birth_stack == NO_STACK or death_stack == NO_STACK:
            bad.append(f"{name}: birth stack {birth_stack}, end stack {death_stack}")
        if not 0 < birth < death:
            bad.append(f"{name}: birth {birth}, end {death}")
        start = starts.get(tid)
        if start is None or start == NO_STACK:
            bad.append(f"{name}: no start stack")
        elif start == birth_stack:
            bad.append(f"{name}: start stack {start} is the birth stack")
        events = report.get(tid, {})
        bname, bframes = events.get(BIRTH_DIAG, (None, []))
        ename, eframes = events.get(END_DIAG, (None, []))
        got = routine(bframes[0]) if bframes else None
        if got != creator:
            bad.append(f"{name}: birth stack leads to {got}, not {creator}")
        if ender is not None:
            got = routine(eframes[0]) if eframes else None
            if one_frame and name in ENDS_IN_CRT:
                got = ender if not eframes else got
            if got != ender:
                bad.append(f"{name}: end stack leads to {got}, not {ender}")
            if start == death_stack:
                bad.append(f"{name}: ended in {ender} but its end stack is its start stack")
        else:
            if death_stack != start:
                bad.append(f"{name}: returned, end stack {death_stack} is not its start stack {start}")
            first = eframes[0] if eframes else None
            if first != sym_of.get(name):
                bad.append(f"{name}: returned, end stack starts at {first and hex(first)} "
                           f"({first and routine(first)}), not at the routine's entry")
        if bname != thread_name or ename != thread_name:
            bad.append(f"{name}: names {bname!r} / {ename!r}, not {thread_name!r}")
    for tid in tool_tids:
        if tid in starts:
            bad.append(f"thread {tid}, not created by the program, has start stack {starts[tid]}")
    return bad


def run_and_check(args, apps, syms, label, knobs=()):
    """Runs threads.exe from the folder apps; the differences found, or a
    list with the one reason the run could not be checked."""
    run_args = argparse.Namespace(**dict(vars(args), apps=apps))
    one_frame = "-no-stacks" in knobs
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(run_args, "threads.exe", knobs=["-dump", "-verbose", "-vsk-format", "2"] + list(knobs),
                       result_dir=out)
        dumps = [f for f in os.listdir(out) if f.endswith("_dump")]
        if r.returncode != 0 or "threads done" not in r.stdout or not dumps or not r.report:
            return [f"{label}: run failed: {r.describe()} {os.listdir(out)}"]
        dump = parse_dump(r.read(os.path.join(out, dumps[0])))
        log = r.read(r.log_file)
        report = parse_report(r.report, "threads.exe")
    if dump is None:
        return [f"{label}: no thread section in the dump"]
    if "wrong exit code" in r.stdout or "not created" in r.stdout:
        return [f"{label}: a thread was not created or ended with the wrong code: {r.stdout}"]
    tids = {m[1]: int(m[2]) for m in re.finditer(r"^(\w+) (\d+)$", r.stdout, re.M)}
    starts = {int(m[2]): int(m[1]) for m in re.finditer(r"set start stack id=(\d+) for (\d+)", log)}
    # Where in the log each thread's birth and start were recorded.
    order = {}
    for m in re.finditer(r"set (birth|start) stack id=\d+ for (\d+)", log):
        order.setdefault((int(m[2]), m[1]), m.start())
    tool_tids = [int(m[1]) for m in re.finditer(r"Register pipe thread: tid=(\d+)", log)]
    main_tids = [t for t in dump if t not in tids.values()]
    if not tool_tids or not main_tids:
        return [f"{label}: pipe thread or main thread not found: {tool_tids} {sorted(dump)}"]

    bad = [f"{label}: {b}" for b in check_threads(tids, dump, starts, report, syms, tool_tids + main_tids, one_frame)]
    for name, tid in tids.items():
        if order.get((tid, "birth"), -1) > order.get((tid, "start"), -1):
            bad.append(f"{label}: {name}: start recorded before birth")

    # The comparison itself must notice a wrong record: the ids of two
    # threads swapped, and a returned thread whose end stack is not its start.
    swapped = dict(tids, cr_exits=tids.get("bt_endsex"), bt_endsex=tids.get("cr_exits"))
    if not check_threads(swapped, dump, starts, report, syms, tool_tids, one_frame):
        bad.append(f"{label}: self-check: swapped thread ids not noticed")
    t = tids.get("cr_returns")
    moved = dict(dump)
    if t in moved:
        moved[t] = moved[t][:3] + (moved[t][3] + 1,)
    if not check_threads(tids, moved, starts, report, syms, tool_tids, one_frame):
        bad.append(f"{label}: self-check: a wrong end stack not noticed")
    if bad:
        bad.append(f"{label}: program output: {r.stdout!r}")
    return bad


def main():
    args = hnxrun.parse_args()
    exe = os.path.join(args.apps, "threads.exe")
    syms = hnxrun.ImageSymbols(exe)
    bad = run_and_check(args, args.apps, syms, "with symbols")
    # One-frame stacks: the recorded end stack of a thread that returned
    # cannot show it; the thread's own stack tells it all the same.
    bad += run_and_check(args, args.apps, syms, "no stacks", ["-no-stacks"])
    # Without any symbol the checker knows no routine of the program: a
    # thread that returned is told by the module of its routine. Stripping
    # keeps every address, so the program's own symbols still name them.
    with hnxrun.ResultDir("apps") as stripped:
        strip = subprocess.run(["x86_64-w64-mingw32-strip", "-o", os.path.join(stripped, "threads.exe"), exe],
                               capture_output=True, text=True)
        if strip.returncode != 0:
            bad.append(f"strip failed: {strip.stderr}")
        else:
            bad += run_and_check(args, stripped, syms, "stripped")
    for b in bad:
        print("FAIL:", b)
    if bad:
        return 1
    print(f"{len(EXPECTED)} threads, with and without symbols and stacks: birth, start and end stacks and names "
          "as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
