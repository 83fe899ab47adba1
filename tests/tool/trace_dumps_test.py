"""Trace mode (-t) under Wine: the object dump holds one record per
allocation with its size and caller, in batches of 300000 and a last batch
written at exit; the module dump lists the modules with their ranges, an
unloaded one included; a run that collects nothing writes one empty batch;
stale dumps of the same name are removed at
start-up, in trace mode and outside it, and only trace mode makes new ones.
The reader (tools/hno_reader.py) is checked to refuse damaged files."""
import glob
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import hnxrun  # noqa: E402
import hno_reader  # noqa: E402

BATCH = 300000
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def dumps(out, app_base):
    hno = glob.glob(os.path.join(out, "%s_*.hno" % app_base))
    hnm = glob.glob(os.path.join(out, "%s_*.hnm" % app_base))
    return hno, hnm


def reader_refuses_damage():
    good = bytes([0xFE, 0xCA, 2, 1, 0, 0, 0]) + bytes(32)
    check(len(hno_reader.parse_objects(good)) == 1, "reader: a whole batch reads")
    for name, data in [("short batch", good[:-1]), ("bad magic", b"\xfe\xcb" + good[2:]),
                       ("bad kind", good[:2] + b"\x03" + good[3:])]:
        try:
            hno_reader.parse_objects(data)
            check(False, "reader accepts an object dump with a %s" % name)
        except hno_reader.FormatError:
            pass
    mod = bytes([0x0D, 0x1C, 1, 0, 0, 0, 1, 0, 0, 0]) + b"a" + bytes(28)
    check(len(hno_reader.parse_modules(mod)) == 1, "reader: a whole module dump reads")
    for name, data in [("short entry", mod[:-1]), ("trailing bytes", mod + b"x")]:
        try:
            hno_reader.parse_modules(data)
            check(False, "reader accepts a module dump with %s" % name)
        except hno_reader.FormatError:
            pass


def reader_command_line():
    """The reader as a program: each file that cannot be read gives one line
    naming it and what is wrong, the files after it are still read, and the
    exit status is 1; good files alone give status 0."""
    import subprocess
    import tempfile
    reader = os.path.join(HERE, "..", "..", "tools", "hno_reader.py")
    good_hno = bytes([0xFE, 0xCA, 2, 1, 0, 0, 0]) + bytes(32)
    good_hnm = bytes([0x0D, 0x1C, 1, 0, 0, 0, 1, 0, 0, 0]) + b"a" + bytes(28)
    with tempfile.TemporaryDirectory() as d:
        def put(name, data):
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
            return os.path.join(d, name)
        ok_hno, ok_hnm = put("ok.hno", good_hno), put("ok.hnm", good_hnm)
        os.mkdir(os.path.join(d, "folder.hno"))
        # (name, argument, expected error line, or None for a good file)
        cases = [
            ("short batch", put("short.hno", good_hno[:-1]), r"short\.hno: offset 7: batch of 1 records needs"),
            ("bad magic", put("magic.hno", b"\xfe\xcb" + good_hno[2:]), r"magic\.hno: offset 0: batch magic"),
            ("trailing bytes", put("trail.hnm", good_hnm + b"x"), r"trail\.hnm: offset 39: 1 bytes after"),
            ("missing file", os.path.join(d, "gone.hno"), r"gone\.hno: no such file"),
            ("missing base", os.path.join(d, "gone"), r"gone: no such file, nor"),
            ("folder", d, re.escape(d) + r": is a folder"),
            ("folder with suffix", os.path.join(d, "folder.hno"), r"folder\.hno: is a folder"),
            ("good dump", ok_hno, None),
            ("good base", os.path.join(d, "ok"), None),
        ]
        for name, arg, expected in cases:
            p = subprocess.run([sys.executable, reader, arg, ok_hnm], capture_output=True, text=True, timeout=60)
            lines = p.stderr.splitlines()
            if expected is None:
                check(p.returncode == 0 and lines == [], "reader %s: status 0, no error: %r" % (name, p.stderr))
            else:
                check(p.returncode == 1, "reader %s: status 1, got %d" % (name, p.returncode))
                check(len(lines) == 1 and re.match(r"hno_reader: .*" + expected, lines[0]) and
                      "Traceback" not in p.stderr, "reader %s: one line naming the fault: %r" % (name, p.stderr))
            # The good file after the bad one is still read.
            check("ok.hnm: 1 modules" in p.stdout, "reader %s: the next file read: %r" % (name, p.stdout))


def sites_and_modules(args):
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(args, "trace.exe", ["sites"], knobs=["-t"], result_dir=out)
        check(r.returncode == 0, "trace sites: exit status 0, " + r.describe())
        m = re.search(r"site ([0-9a-f]+) ([0-9a-f]+)", r.stdout)
        check(m is not None, "trace sites prints its call site range: %r" % r.stdout)
        hno, hnm = dumps(out, "trace")
        check(len(hno) == 1 and len(hnm) == 1, "one object and one module dump: %r %r" % (hno, hnm))
        check(not glob.glob(os.path.join(out, "*.vsk")), "no report in trace mode")
        if failures:
            return
        batches = hno_reader.read_objects(hno[0])
        check(len(batches) == 1 and len(batches[0]) < BATCH, "one last batch: %r" % [len(b) for b in batches])
        records = [rec for b in batches for rec in b]
        lo, hi = int(m.group(1), 16), int(m.group(2), 16)
        site = [rec for rec in records if lo <= rec.caller < hi]
        check(sorted(rec.size for rec in site) == sorted([24] + list(range(1000, 1010))),
              "the calls from the site, with their sizes (calloc 3 x 8 = 24): %r" % [rec.size for rec in site])
        check(len({rec.block for rec in site}) == len(site) and all(rec.block for rec in site),
              "each site record has its own block")
        check(len({rec.thread for rec in site}) == 1 and site[0].thread != 0, "one thread, with its id")
        stamps = [rec.stamp for rec in site]
        check(stamps == sorted(stamps) and stamps[0] != 0, "stamps in the order of the calls")
        modules = hno_reader.read_modules(hnm[0])
        check([mod.id for mod in modules] == list(range(1, len(modules) + 1)), "module ids from 1, ascending")
        exe = [mod for mod in modules if mod.name.lower().endswith("\\trace.exe")]
        check(len(exe) == 1 and exe[0].low <= lo < hi <= exe[0].high,
              "trace.exe listed with a range holding the site: %r" % (exe,))
        check(any(mod.name.lower().endswith("ntdll.dll") for mod in modules), "ntdll.dll listed")
        check(all(mod.low < mod.high for mod in modules), "every range is a range")


def many_batches(args):
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(args, "trace.exe", ["many", str(BATCH)], knobs=["-t"], result_dir=out)
        check(r.returncode == 0, "trace many: exit status 0, " + r.describe())
        hno, _ = dumps(out, "trace")
        if len(hno) != 1:
            check(False, "trace many: one object dump")
            return
        batches = hno_reader.read_objects(hno[0])
        sizes = [len(b) for b in batches]
        check(len(batches) >= 2 and all(n == BATCH for n in sizes[:-1]) and sizes[-1] < BATCH,
              "full batches of 300000 and a last one: %r" % sizes)
        marked = sum(1 for b in batches for rec in b if rec.size == 4099)
        check(marked == BATCH, "every allocation of 4099 bytes recorded once: %d" % marked)


def nothing_collected(args):
    # Collection stays paused (the executable of interest never loads): the
    # object dump is one empty batch, the module dump still lists modules.
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(args, "trace.exe", ["sites"], knobs=["-t", "-executable-of-interest", "absent.exe"],
                       result_dir=out)
        check(r.returncode == 0, "paused trace run: " + r.describe())
        hno, hnm = dumps(out, "trace")
        check(len(hno) == 1 and open(hno[0], "rb").read() == bytes([0xFE, 0xCA, 2, 0, 0, 0, 0]),
              "paused trace run: a 7-byte object dump: %r" % [open(p, "rb").read()[:16] for p in hno])
        check(len(hnm) == 1 and len(hno_reader.read_modules(hnm[0])) > 2, "paused trace run: modules listed")


def unloaded_module(args):
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(args, "trace.exe", ["module", hnxrun.win(os.path.join(args.apps, "leakmod.dll"))],
                       knobs=["-t"], result_dir=out)
        check(r.returncode == 0 and "module unloaded" in r.stdout, "trace module: " + r.describe())
        _, hnm = dumps(out, "trace")
        if len(hnm) == 1:
            names = [mod.name.lower() for mod in hno_reader.read_modules(hnm[0])]
            check(any(n.endswith("leakmod.dll") for n in names), "the unloaded library is listed: %r" % names)
        else:
            check(False, "trace module: one module dump")


def stale_dumps(args):
    # The child's name holds its process id, known once it exists: the
    # parent starts it suspended under the checker (-follow_execv), leaves
    # stale files of that name and resumes it.
    for trace in (False, True):
        with hnxrun.ResultDir() as out:
            knobs = ["-t"] if trace else []
            cmd = [args.winerun, args.zov, "-follow_execv", "-t", hnxrun.win(args.tool),
                   "-result-dir", hnxrun.win(out)] + knobs + \
                  ["--", hnxrun.win(os.path.join(args.apps, "trace.exe")), "stale", hnxrun.win(out)]
            import subprocess
            p = hnxrun.run_program(cmd, cwd=out)
            m = re.search(r"child (\d+)", p.stdout)
            check(p.returncode == 0 and m, "trace stale (trace %s): %r %r" % (trace, p.stdout, p.stderr[-1500:]))
            if not m:
                continue
            base = os.path.join(out, "trace_%s" % m.group(1))
            for ext in (".hno", ".hnm"):
                if trace:
                    ok = os.path.exists(base + ext) and open(base + ext, "rb").read() != b"stale"
                    check(ok, "trace mode: the stale %s is replaced by a new dump" % ext)
                else:
                    check(not os.path.exists(base + ext), "outside trace mode: the stale %s is removed" % ext)
            if trace and os.path.exists(base + ".hno"):
                hno_reader.read_objects(base + ".hno")  # whole batches only


def main():
    args = hnxrun.parse_args()
    reader_refuses_damage()
    reader_command_line()
    sites_and_modules(args)
    many_batches(args)
    nothing_collected(args)
    unloaded_module(args)
    stale_dumps(args)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("trace dumps: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
