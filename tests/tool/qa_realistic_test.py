#!/usr/bin/env python3
"""The checker on everyday programs, as a user runs it: an inventory program in
plain C++ (strings, containers, streams, exceptions; qa_stl.exe), eight worker
threads mixing malloc, new, HeapAlloc and realloc (qa_threads.exe), and a
program that loads, uses and unloads its plug-in and leaves through exit()
from a nested routine (qa_dll.exe with qa_plugin.dll).

Each program runs under the checker with the default knobs and with each of
the common ones. Every run must leave the program's output and exit status as
they are without the checker, end in bounded time, and write a report that
parses and holds exactly the program's deliberate leaks (marked "LEAK" in the
sources): size, block count, innermost frame and its source line, found with
binutils. No other entry may have its innermost frame in the programs' own
sources; the C++ runtime's one-time blocks are accepted only under the
runtime routines listed in RUNTIME_LEAKS, frames of Wine's DLLs are not
looked at."""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
APPS_SRC = os.path.join(HERE, "..", "apps")

# program -> (arguments, exit status, {routine: (total bytes, blocks)} of its
# leaks, {routine: (bytes, blocks)} of what it keeps reachable).
PROGRAMS = {
    "qa_stl": ([], 3,
               {"make_orphan_record": (64, 1), "copy_name": (120, 3), "parse_or_throw": (96, 1)},
               {"cache_line": (256, 1)}),
    "qa_threads": ([], 4,
                   {"thread_malloc_leak": (8 * 96, 8), "thread_new_leak": (8 * 48, 8),
                    "thread_heap_leak": (8 * 160, 8), "thread_realloc_leak": (8 * 320, 8)},
                   {}),
    "qa_dll": ([], 5, {"leak_before_exit": (72, 1), "plugin_leak": (128, 1)}, {}),
    # The same with every worker reallocating while the others allocate: a
    # block the reallocation frees may be handed to another thread at once.
    "qa_threads_race": (["race"], 4,
                        {"thread_malloc_leak": (8 * 96, 8), "thread_new_leak": (8 * 48, 8),
                         "thread_heap_leak": (8 * 160, 8), "thread_realloc_leak": (8 * 320, 8)},
                        {}),
}
# Each entry is a ctest entry of its own (its runs with every knob).
PARTS = ("qa_stl", "qa_threads", "qa_dll", "qa_threads_race")
assert set(PARTS) == set(PROGRAMS), "every entry of PROGRAMS is a part"
# The program of each entry, when the entry is not named after it.
EXECUTABLE = {"qa_threads_race": "qa_threads"}
# The routine that calls each leaking routine of the threads program: every
# entry's second frame, on every thread.
CALLERS = {"thread_malloc_leak": "worker", "thread_new_leak": "worker",
           "thread_heap_leak": "worker", "thread_realloc_leak": "worker",
           "leak_before_exit": "finish"}
# Blocks the C++ runtime linked into the programs allocates once and never
# frees (the exception globals of the throwing thread), by innermost routine.
RUNTIME_LEAKS = {"__emutls_get_address"}

KNOB_RUNS = [
    ("default", []),
    ("text", ["-no-xml"]),
    ("reachable", ["-show-reachable-leak"]),
    ("reachable-text", ["-no-xml", "-show-reachable-leak"]),
    ("all-instances", ["-report-all-instances"]),
    ("all-instances-text", ["-no-xml", "-report-all-instances"]),
    ("depth20", ["-stack-depth", "20"]),
    ("no-stacks", ["-no-stacks"]),
    ("resources", ["-check-resource-leaks"]),
    ("double-free", ["-check-double-deallocation"]),
]
BANNER_END = "Hollin Tool version 1.0 build 0000"
TIMEOUT = hnxrun.HANG  # one run


# Routine and source line of an image-relative address, from binutils.
Image = hnxrun.ImageSymbols


def leak_lines():
    """routine -> (source file, line) of each line marked LEAK in the sources."""
    lines = {}
    for name in ("app_qa_stl.cpp", "app_qa_threads.cpp", "app_qa_dll.cpp", "lib_qa_plugin.cpp"):
        current = None
        for no, text in enumerate(open(os.path.join(APPS_SRC, name)), 1):
            m = re.match(r"(?:extern \"C\" __declspec\(dllexport\) )?NOINLINE [\w*]+ (\w+)\(", text)
            if m:
                current = m.group(1)
            if "// LEAK" in text:
                lines[current] = (name, no)
    return lines


OWN_SOURCES = {"app_qa_stl.cpp", "app_qa_threads.cpp", "app_qa_dll.cpp", "lib_qa_plugin.cpp"}


class Entry:
    def __init__(self, size, blocks, frames, section="leaks", each=None, text_where=None):
        self.size, self.blocks, self.frames, self.section = size, blocks, frames, section
        self.each, self.text_where = each, text_where   # text report only

    def __repr__(self):
        return "%s %d/%d %s" % (self.section, self.size, self.blocks, self.frames[:3])


def xml_entries(path):
    """Leak entries of an XML report: frames as (module path, rva)."""
    root = ET.parse(path).getroot()
    out, types, frees = [], set(), []
    for d in root.findall("diag"):
        types.add(d.findtext("type"))
        if d.findtext("type") == "1010":
            frees.append([l.findtext("mod") for l in d.findall("message/thread/stacktrace/loc")])
        if d.findtext("type") != "1012":
            continue
        obj = d.find("message/object")
        locs = obj.findall("defined/stacktrace/loc")
        frames = [(l.findtext("mod"), int(l.findtext("rva"), 16)) for l in locs]
        depth = int(obj.find("defined/stacktrace").get("depth"))
        assert depth == len(frames), "stack depth attribute %d, %d frames" % (depth, len(frames))
        out.append(Entry(int(obj.findtext("size")), int(obj.findtext("blocks")), frames))
    return out, types, frees


TEXT_ENTRY = re.compile(r"^  (\d{4,}) tid=\d+  (\d+) bytes allocated \((\d+) blocks(?:, each block of "
                        r"(\d+) bytes)?\)\n    in 0x([0-9a-f]{16}) (.*)\n((?:   \[\d+\] 0x[0-9a-f]{16} .*\n)*)",
                        re.M)


def text_entries(path):
    """Leak entries of a text report: frames as (module path, rva) from the
    module list; the leak and reachable sections told apart."""
    raw = open(path, newline="", encoding="utf-8", errors="replace").read()
    assert "\r\n" in raw and "\n" not in raw.replace("\r\n", ""), "text report lines end in CR LF"
    text = raw.replace("\r\n", "\n")
    mods = [(int(lo, 16), int(hi, 16), p) for p, lo, hi in
            re.findall(r"^Module: (.*) \(0x([0-9a-f]{16})-0x([0-9a-f]{16})\)", text, re.M)]

    def locate(addr):
        for lo, hi, p in mods:
            if lo <= addr <= hi:
                return (p, addr - lo)
        return ("?", addr)

    reach = text.find("Remaining reachable memory allocations:")
    handles = text.find("Checking for possible handle leaks")
    out = []
    for e in TEXT_ENTRY.finditer(text):
        if 0 <= handles < e.start():
            break
        frames = [locate(int(e.group(5), 16))]
        frames += [locate(int(a, 16)) for a in re.findall(r"\] 0x([0-9a-f]{16}) ", e.group(7))]
        section = "reachable" if 0 <= reach < e.start() else "leaks"
        out.append(Entry(int(e.group(2)), int(e.group(3)), frames, section,
                         int(e.group(4)) if e.group(4) else None, e.group(6)))
    return text, out


def main():
    a = hnxrun.parse_args(parts=PARTS)
    programs = [prog for prog in PROGRAMS if hnxrun.runs_part(a, prog)]
    images = {}
    for n in ("qa_stl.exe", "qa_threads.exe", "qa_dll.exe", "qa_plugin.dll"):
        images[n] = Image(os.path.join(a.apps, n))
    marked = leak_lines()
    failures = []

    def check(what, cond, detail=""):
        if not cond:
            failures.append("%s: %s" % (what, detail))

    def image_of(mod):
        return images.get(mod.replace("/", "\\").split("\\")[-1].lower())

    def describe(frame):
        """(routine, source file, line) of a frame in the programs' images,
        None for frames of other modules (Wine's)."""
        img = image_of(frame[0])
        if img is None:
            return None
        f, line = img.source(frame[1])
        return (img.routine(frame[1]), f, line)

    # Output and exit status without the checker.
    native = {}
    for prog in programs:
        args, status, _, _ = PROGRAMS[prog]
        p = hnxrun.run_program([a.winerun, os.path.join(a.apps, EXECUTABLE.get(prog, prog) + ".exe")] + args,
                               timeout=TIMEOUT)
        check(prog + " without the checker", p.returncode == status, "status %d" % p.returncode)
        native[prog] = (p.stdout.replace("\r\n", "\n"), p.stderr.replace("\r\n", "\n"))

    def one_run(job):
        prog, (name, knobs) = job
        with hnxrun.ResultDir() as out:
            try:
                r = hnxrun.run(a, EXECUTABLE.get(prog, prog) + ".exe", PROGRAMS[prog][0], knobs=knobs,
                               result_dir=out,
                               timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                return job, None, "timed out after %ds (hang?)" % TIMEOUT
            report = r.read(r.report) if r.report else None
            try:
                if report is None:
                    parsed = None
                elif "-no-xml" in knobs:
                    parsed = text_entries(r.report)
                else:
                    parsed = xml_entries(r.report)
            except (ET.ParseError, AssertionError) as e:
                parsed = e
            return job, r, (report, parsed)

    jobs = [(prog, kr) for prog in programs for kr in KNOB_RUNS]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(one_run, jobs))

    for (prog, (name, knobs)), r, payload in results:
        what = "%s %s" % (prog, " ".join(knobs) or "(default knobs)")
        if r is None:
            check(what, False, payload)
            continue
        args, status, leaks, reachable = PROGRAMS[prog]
        text_mode = "-no-xml" in knobs
        check(what + " exit status", r.returncode == status, r.describe())
        expected_out, expected_err = native[prog]
        check(what + " standard error", r.stderr == expected_err,
              "%r, without the checker %r" % (r.stderr[-1000:], expected_err))
        stdout = r.stdout
        if text_mode:
            # The banner goes to the console first in text mode.
            head, sep, rest = stdout.partition(BANNER_END + "\n")
            check(what + " banner", sep and head.count("\n") == 0, repr(stdout[:200]))
            stdout = rest.split("\n", 2)[2] if rest.count("\n") >= 2 else rest
        check(what + " program output", stdout == expected_out,
              "%r, without the checker %r" % (stdout, expected_out))
        report, parsed = payload
        if report is None or parsed is None:
            check(what + " report", False, "no report in the result folder")
            continue
        if isinstance(parsed, Exception):
            check(what + " report is well-formed", False, str(parsed))
            continue
        if text_mode:
            text, entries = parsed
            types = {"1012"}
            frees = [[m] for m in re.findall(r"^Invalid deallocation of address .*\n\tin 0x[0-9a-f]{16} (.*?):",
                                             text, re.M)]
        else:
            entries, types, frees = parsed
        # The programs free every block once: no invalid deallocation at all
        # (also not the C runtime's own release of a new thread's start block,
        # whose address an ending thread's release kept aside may have held).
        for stack in frees:
            check(what + " invalid deallocation", False, "freed in %r" % (stack[:3],))
        types.discard("1010")
        allowed = {"1012"}
        if "-check-resource-leaks" in knobs:
            allowed |= {"1027", "1028", "1029", "1030", "1031", "1032", "1033"}
        check(what + " diag types", types <= allowed, sorted(types))

        found = {}      # routine -> [bytes, blocks] by section
        depth = 7 if "-stack-depth" not in knobs else 20
        for e in entries:
            inner = describe(e.frames[0])
            if inner is None:
                continue          # innermost frame in Wine's own DLLs
            routine, src, line = inner
            if src not in OWN_SOURCES:
                # The XML report does not mark where the reachable blocks start.
                if e.section == "leaks" and (text_mode or "-show-reachable-leak" not in knobs):
                    check(what + " runtime leak", routine in RUNTIME_LEAKS,
                          "entry %r with innermost frame %s (%s:%d)" % (e, routine, src, line))
                continue
            key = (e.section, routine)
            tot = found.setdefault(key, [0, 0])
            tot[0] += e.size
            tot[1] += e.blocks
            check(what + " source line of " + routine, marked.get(routine) == (src, line),
                  "report %s:%d, marked %s" % (src, line, marked.get(routine)))
            if e.text_where is not None:
                # The checker's own symbols for the innermost frame.
                check(what + " text frame of " + routine,
                      (":%s (" % routine) in e.text_where and
                      e.text_where.endswith("%s:%d)" % (src, line)), e.text_where)
            if e.each is not None:
                check(what + " size of each block", e.each * e.blocks == e.size, repr(e))
            limit = 1 if "-no-stacks" in knobs else depth + 1
            check(what + " stack depth of " + routine, len(e.frames) <= limit,
                  "%d frames, at most %d" % (len(e.frames), limit))
            if "-no-stacks" in knobs:
                continue
            if routine in CALLERS:
                caller = describe(e.frames[1]) if len(e.frames) > 1 else None
                check(what + " caller of " + routine, caller and caller[0] == CALLERS[routine],
                      "second frame %r" % (caller,))
            if routine == "leak_before_exit":
                # finish, nested x4, main, then the start-up code: cut at the
                # depth asked for.
                names = [describe(f) for f in e.frames]
                names = [n[0] if n else None for n in names]
                want = ["leak_before_exit", "finish"] + ["nested"] * 4 + ["main", "__tmainCRTStartup"]
                deep = len(names) > 8 if depth == 20 else len(names) == 8
                check(what + " stack of leak_before_exit", names[:8] == want and deep, "%r" % names)

        got_leaks = {r: tuple(v) for (s, r), v in found.items() if s == "leaks"}
        made = dict(leaks)
        if "-show-reachable-leak" in knobs and not text_mode:
            made.update(reachable)   # the XML report has no section marks
        check(what + " leaks", got_leaks == made, "found %r, made %r" % (got_leaks, made))
        got_reach = {r: tuple(v) for (s, r), v in found.items() if s == "reachable"}
        if "-show-reachable-leak" in knobs and text_mode:
            check(what + " reachable", got_reach == reachable,
                  "found %r, kept %r" % (got_reach, reachable))
        elif "-show-reachable-leak" not in knobs:
            check(what + " no reachable section", not got_reach, repr(got_reach))

    for f in failures:
        print("FAIL", f)
    print("%d runs, %d failures" % (len(results), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
