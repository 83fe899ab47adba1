#!/usr/bin/env python3
"""Leak reports end to end: leaks.exe leaks on purpose under the checker; the
XML and text reports must hold exactly the leaks made by construction, with
the program's own routine as the innermost frame of each entry."""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402

# routine -> (reported size, block count) with aggregation (the default).
LEAKS = {
    "leak_small": (144, 3),
    "leak_holder": (200, 1),
    "leak_hidden": (72, 1),   # reachable only from the leaked holder
    "suppress_me": (33, 1),
    "exclude_me": (44, 1),
    "big_leak": (5000, 1),
    "leak_sized": (72, 3),    # 16 + 16 + 40 from one stack
}
REACHABLE = {"keep_global": (111, 1), "keep_chained": (64, 1)}
NEVER = {"free_me"}
# Exported routines of leakmod.dll, known by name to the checker without
# debug information.
LIBRARY = {"leakmod_excluded": (55, 1), "leakmod_suppressed": (66, 1), "leakmod_kept": (77, 1)}


win = hnxrun.win


class Program(hnxrun.ImageSymbols):
    """The symbols of the test program: routine of an image-relative address
    and source line of it, from binutils (an independent oracle)."""

    def __init__(self, exe):
        super().__init__(exe)
        self.exe = exe

    def line(self, rva):
        return self.source(rva)[1]


def expected_lines(src):
    """Line of the malloc call in each leaking routine of the source."""
    lines = {}
    current = None
    for no, text in enumerate(open(src), 1):
        m = re.match(r"NOINLINE \S+ (\w+)\(", text)
        if m:
            current = m.group(1)
        if current and "malloc(" in text and current not in lines:
            lines[current] = no
    return lines


def run(a, tmp, knobs, app="leaks.exe", args=(), timeout=None):
    res = os.path.join(tmp, "out")
    os.makedirs(res, exist_ok=True)
    r = hnxrun.run(a, app, args, knobs=knobs, result_dir=res, timeout=timeout)
    return r, res


def xml_entries(path, prog):
    """(routine, size, blocks, innermost rva, module) of every leak diag; prog
    is one Program or a list of them (matched by module file name)."""
    progs = prog if isinstance(prog, list) else [prog]
    root = ET.parse(path).getroot()
    out = []
    for d in root.findall("diag"):
        if d.findtext("type") != "1012":
            continue
        obj = d.find("message/object")
        locs = obj.findall("defined/stacktrace/loc")
        mod = locs[0].findtext("mod") if locs else ""
        rva = int(locs[0].findtext("rva"), 16) if locs else 0
        routine = None
        for p in progs:
            if mod.lower().endswith("\\" + os.path.basename(p.exe).lower()):
                routine = p.routine(rva)
        out.append((routine, int(obj.findtext("size")), int(obj.findtext("blocks")), rva, mod))
    return out


TEXT_ENTRY = re.compile(r"^  (\d{4,}) tid=\d+  (\d+) bytes allocated \((\d+) blocks(?:, each block "
                        r"of (\d+) bytes)?\)\n    in 0x([0-9a-f]{16}) (.*)$", re.M)


def text_sections(path, prog):
    """Entries of the text report by section: leaks, then reachable ones."""
    text = open(path, newline="").read()
    assert "\r\n" in text, "text report lines end in CR LF"
    text = text.replace("\r\n", "\n")
    base = None
    m = re.search(r"^Module: (.*?leaks\.exe) \(0x([0-9a-f]{16})-", text, re.M | re.I)
    if m:
        base = int(m.group(2), 16)
    split = text.find("Remaining reachable memory allocations:")
    sections = {"leaks": [], "reachable": []}
    for e in TEXT_ENTRY.finditer(text):
        callsite = int(e.group(5), 16)
        routine = prog.routine(callsite - base) if base is not None else None
        where = "reachable" if 0 <= split < e.start() else "leaks"
        sections[where].append((routine, int(e.group(2)), int(e.group(3)),
                                int(e.group(4)) if e.group(4) else None, e.group(6)))
    return text, sections


def main():
    a = hnxrun.parse_args()
    exe = os.path.join(a.apps, "leaks.exe")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "apps", "app_leaks.cpp")
    prog = Program(exe)
    lines = expected_lines(src)
    failures = []

    def check(name, cond, detail=""):
        if not cond:
            failures.append(f"{name}: {detail}")

    def entries_of(path, progs):
        try:
            return xml_entries(path, progs)
        except ET.ParseError as e:
            check("report parses", False, f"{path}: {e}")
            return []

    def ours(entries):
        return {e[0]: e for e in entries if e[0] in set(LEAKS) | set(REACHABLE) | NEVER | set(LIBRARY)}

    lib = Program(os.path.join(a.apps, "leakmod.dll"))
    both = [prog, lib]
    rootpg = Program(os.path.join(a.apps, "rootpg.dll"))

    with tempfile.TemporaryDirectory() as tmp:
        # 1. Default: the XML report.
        p, res = run(a, tmp, [])
        vsk = glob.glob(os.path.join(res, "*.vsk"))
        check("xml status", p.returncode == 0 and "leaks done" in p.stdout,
              f"{p.returncode} {p.stdout!r} {p.stderr[-2000:]!r}")
        check("xml file", len(vsk) == 1, f"{os.listdir(res)}")
        if vsk:
            entries = entries_of(vsk[0], prog)
            got = ours(entries)
            for r, (size, blocks) in LEAKS.items():
                e = got.get(r)
                check(f"xml {r}", e is not None and (e[1], e[2]) == (size, blocks),
                      f"{e} in {entries}")
                if e:
                    check(f"xml {r} line", prog.line(e[3]) == lines[r],
                          f"{prog.line(e[3])} != {lines[r]}")
            for r in list(REACHABLE) + list(NEVER):
                check(f"xml no {r}", r not in got, f"{entries}")
            got = ours(entries_of(vsk[0], both))
            for r, (size, blocks) in LIBRARY.items():
                e = got.get(r)
                check(f"xml {r}", e is not None and (e[1], e[2]) == (size, blocks), f"{e}")
            # A root page made inaccessible is not read: what only it refers to
            # is a leak, and the process still ends normally.
            guarded = sorted(e[1] for e in entries_of(vsk[0], [rootpg]) if e[0] == "rootpg_setup")
            check("inaccessible root page", guarded == [88], f"{guarded}")
            check("xml one entry per routine",
                  len([e for e in entries if e[0] in LEAKS]) == len(LEAKS), f"{entries}")

        # 2. Text report with the reachable section.
        p, res = run(a, os.path.join(tmp, "reach"), ["-no-xml", "-show-reachable-leak"])
        qrd = glob.glob(os.path.join(res, "*.qrd"))
        check("text file", len(qrd) == 1 and p.returncode == 0, f"{p.returncode} {p.stderr[-2000:]!r}")
        if qrd:
            text, sec = text_sections(qrd[0], prog)
            leaks, reach = ours(sec["leaks"]), ours(sec["reachable"])
            for r, (size, blocks) in LEAKS.items():
                e = leaks.get(r)
                check(f"text {r}", e is not None and (e[1], e[2]) == (size, blocks),
                      f"{e} in {text[:4000]}")
                check(f"text {r} not reachable", r not in reach, text[:4000])
            for r, (size, blocks) in REACHABLE.items():
                e = reach.get(r)
                check(f"reachable {r}", e is not None and (e[1], e[2]) == (size, blocks),
                      f"{e} in {text[:4000]}")
                check(f"reachable {r} not a leak", r not in leaks, text[:4000])
            check("banner", text.startswith(
                "Leak checker for 64-bit Windows applications - Hollin Tool version 1.0 build 0000\n"),
                text[:200])
            # The program itself is module 1, named in the header and listed first,
            # although Wine maps kernel32 below it.
            first = re.search(r'Analyzed for potential memory errors in "([^"]*)"', text)
            check("header names the program", first is not None and
                  first.group(1).lower().endswith("\\leaks.exe"), text[:600])
            mods = re.findall(r"^Module: (.*) \(0x", text, re.M)
            check("program listed first", mods[:1] == [first.group(1) if first else None], f"{mods}")

        # 3. Filter files: each removes what it names; bad lines warn in the
        #    log with file and line, and the rest of the file still loads.
        d = os.path.join(tmp, "filters")
        os.makedirs(d)
        excl = os.path.join(d, "my.exclude")
        with open(excl, "w") as f:
            f.write("[Function]\n" + "x" * 1500 + "\nleakmod_excluded\n[Bogus]\nleakmod_kept\n"
                    "[Function]\n  # a comment\nexclude_me\n")
        sup = os.path.join(d, "my.sup")
        with open(sup, "w") as f:
            f.write("{\n   mine\n   Quilmr:Leak\n   fun:leakmod_supp*\n}\n"
                    "{\n   untagged\n   fun:leakmod_kept\n}\n")
        p, res = run(a, d, ["-exclude-file", win(excl), "-suppression-file", win(sup),
                            "-include-file", win(os.path.join(d, "none.include"))])
        vsk = glob.glob(os.path.join(res, "*.vsk"))
        if vsk:
            got = ours(entries_of(vsk[0], both))
            for r in ("leakmod_excluded", "leakmod_suppressed"):
                check(f"filtered {r}", r not in got, f"{got}")
            for r in ("leakmod_kept", "big_leak", "leak_small", "leak_hidden"):
                check(f"kept {r}", r in got, f"{got}")
            log = open(p.log_file, errors="replace").read() if os.path.exists(p.log_file) else ""
            for where in ("my.exclude:2:", "my.exclude:4:", "my.sup:8:"):
                check(f"warned {where}", where in log, log[-3000:])
        else:
            check("filter report", False, f"{os.listdir(res)} {p.describe()}")
        inc = os.path.join(d, "only.include")
        with open(inc, "w") as f:
            f.write("[Module]\nleakmod.dll\n")
        p, res = run(a, os.path.join(d, "inc"), ["-include-file", win(inc),
                                                 "-exclude-file", win(os.path.join(d, "none"))])
        vsk = glob.glob(os.path.join(res, "*.vsk"))
        got = ours(entries_of(vsk[0], both)) if vsk else {}
        check("include keeps the library's leaks", set(got) == set(LIBRARY), f"{got}")
        # Nothing left to report: still a complete document that says so.
        with open(inc, "w") as f:
            f.write("[Module]\nnosuch.dll\n")
        p, res = run(a, os.path.join(d, "none"), ["-include-file", win(inc)])
        vsk = glob.glob(os.path.join(res, "*.vsk"))
        text = open(vsk[0]).read() if vsk else ""
        try:
            root = ET.fromstring(text)
            check("nothing reported", root.findall("diag") == [], text[:2000])
            check("says no leaks", "<!-- No leaks found" in text, text[:2000])
        except ET.ParseError as e:
            check("empty report parses", False, f"{e} {text[:2000]!r}")

        # 5. XML text escaping: the program and the result folder in a folder
        #    whose name holds '&' and quotes, a thread name with '<', '>',
        #    '&', quotes and a control character; format 2 lists threads.
        odd = os.path.join(tmp, "odd & 'dir'")
        os.makedirs(odd)
        for f in ("leaks.exe", "leakmod.dll", "rootpg.dll"):
            shutil.copy(os.path.join(a.apps, f), odd)
        p = hnxrun.run(argparse.Namespace(**dict(vars(a), apps=odd)), "leaks.exe",
                       knobs=["-vsk-format", "2"], result_dir=odd)
        vsk = glob.glob(os.path.join(odd, "*.vsk"))
        check("odd report", len(vsk) == 1, f"{os.listdir(odd)} {p.describe()}")
        if vsk:
            try:
                root = ET.parse(vsk[0]).getroot()
                mods = [m.text for m in root.iter("mod")]
                check("odd module path", any(m.endswith("odd & 'dir'\\leaks.exe") for m in mods),
                      f"{mods[:5]}")
                names = [t.text for t in root.iter("thrname")]
                check("thread name", "main <&\"'\ufffd> thread" in names, f"{names}")
                check("format 2", root.get("major") == "2", f"{root.attrib}")
            except ET.ParseError as e:
                check("odd report parses", False, f"{e}: {open(vsk[0], 'rb').read()[:2000]!r}")
        try:
            ET.parse(os.path.join(odd, "qr_leaks.log"))
        except (ET.ParseError, OSError) as e:
            check("status file parses", False, f"{e}")

        # 4. Grouping and order: every instance, sorted by size.
        p, res = run(a, os.path.join(tmp, "all"), ["-no-xml", "-report-all-instances",
                                                   "-sort-by-size"])
        qrd = glob.glob(os.path.join(res, "*.qrd"))
        if qrd:
            text, sec = text_sections(qrd[0], prog)
            sized = [e for e in sec["leaks"] if e[0] == "leak_sized"]
            check("all instances split by size",
                  sorted((e[1], e[2], e[3]) for e in sized) == [(32, 2, 16), (40, 1, 40)],
                  f"{sized}")
            small = [e for e in sec["leaks"] if e[0] == "leak_small"]
            check("all instances of one size", [(e[1], e[2], e[3]) for e in small] == [(144, 3, 48)],
                  f"{small}")
            sizes = [e[1] for e in sec["leaks"]]
            check("sorted by size", sizes == sorted(sizes, reverse=True), f"{sizes}")
        else:
            check("all-instances report", False, f"{p.stderr[-2000:]!r}")

        # 5. The default suppression file, shipped with the tool, holds the
        # system loader's per-thread copies of the modules' thread-local data
        # (kept for the threads alive at the end); an explicit empty file
        # shows they are there to suppress.
        empty = os.path.join(tmp, "empty.sup")
        open(empty, "w").close()
        loader = re.compile(r"^    in 0x[0-9a-f]+ \S*ntdll\.dll:LdrShutdownThread\b", re.M)
        for label, knobs, listed in (("default", [], False),
                                     ("empty file", ["-suppression-file", hnxrun.win(empty)], True)):
            p, res = run(a, os.path.join(tmp, "sup_" + label.replace(" ", "_")), ["-no-xml"] + knobs)
            qrd = glob.glob(os.path.join(res, "*.qrd"))
            text = hnxrun.read_text(qrd[0]) if qrd else ""
            check(f"loader's thread-local copies listed with the {label} suppressions: {listed}",
                  bool(qrd) and bool(loader.search(text)) == listed, text[-1500:] if qrd else p.describe())

    if failures:
        print("\n".join(failures))
        return 1
    print("report end to end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
