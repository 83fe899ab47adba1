#!/usr/bin/env python3
"""Ways a program ends or unwinds that the checker must survive, under Wine:

- exit_race.exe: a side thread calls ExitProcess(42) while 8 threads
  allocate and free without pause. Run many times (the fault it guards
  against came in about one run of five): every run ends with 42, its
  report lists the 31 bytes main leaked at the program's own frame, and its
  status file is closed.
- nothrow_new.exe: a request of 2^61 bytes through the nothrow forms of
  operator new (array and scalar) gives null, and through the throwing forms
  throws std::bad_alloc to the program's own catch: the exception passes the
  checker's replacement of operator new on its way.
- crash.exe: a program that leaks 21 bytes and then writes to address 0, on
  its main thread or a second thread, ends with the same status as without
  the checker, and leaves a complete report, a closed status file and a log
  line naming the exception; with -t, the object dump holding the 21-byte
  block and the module dump naming the program."""
import concurrent.futures
import glob
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import hnxrun  # noqa: E402
import hno_reader  # noqa: E402

failures = []
EXIT_RACE_RUNS = 16
EXIT_RACE_PARALLEL = 4


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)
    return cond


def report_blocks(report_path):
    """(size, [(module base name, rva)]) of every entry of an XML report."""
    text = hnxrun.read_text(report_path)
    entries = []
    for obj in re.findall(r"<object>(.*?)</object>", text, re.S):
        size = int(re.search(r"<size>(\d+)</size>", obj).group(1))
        frames = [(os.path.basename(m.replace("\\", "/")).lower(), int(rva, 16))
                  for m, rva in re.findall(r"<mod>([^<]*)</mod>\s*<rva>(0x[0-9a-fA-F]+)</rva>", obj)]
        entries.append((size, frames))
    return entries


def leak_at(report_path, size, exe_path, routine):
    """True when the report holds a block of `size` bytes whose stack has a
    frame of `routine` in the program."""
    if report_path is None or not os.path.exists(report_path):
        return False
    syms = hnxrun.ImageSymbols(exe_path)
    exe = os.path.basename(exe_path).lower()
    for s, frames in report_blocks(report_path):
        if s == size and any(m == exe and (syms.routine(rva) or "").endswith(routine) for m, rva in frames):
            return True
    return False


def status_closed(r):
    return os.path.exists(r.status_file) and hnxrun.read_text(r.status_file).rstrip().endswith("</log>")


def exit_race_once(args, i):
    with hnxrun.ResultDir() as out:
        try:
            r = hnxrun.run(args, "exit_race.exe", ["8"], result_dir=out, timeout=600)
        except subprocess.TimeoutExpired:
            return "run %d: no end within 600 s" % i
        problems = []
        if r.returncode != 42:
            problems.append("exit status %r, %s" % (r.returncode, r.describe()))
        if not leak_at(r.report, 31, os.path.join(args.apps, "exit_race.exe"), "leakOne"):
            problems.append("no 31-byte leak at leakOne in the report %r" % r.report)
        if not status_closed(r):
            problems.append("status file not closed")
        return "run %d: %s" % (i, "; ".join(problems)) if problems else None


def exit_race(args):
    with concurrent.futures.ThreadPoolExecutor(EXIT_RACE_PARALLEL) as pool:
        results = list(pool.map(lambda i: exit_race_once(args, i), range(EXIT_RACE_RUNS)))
    bad = [r for r in results if r]
    check(not bad, "ExitProcess from a side thread while 8 threads allocate: %d of %d runs failed: %s" %
          (len(bad), EXIT_RACE_RUNS, bad))


def nothrow_new(args):
    exe = os.path.join(args.apps, "nothrow_new.exe")
    for which in ("nothrow", "throw", "both"):
        with hnxrun.ResultDir() as out:
            try:
                r = hnxrun.run(args, "nothrow_new.exe", [which], result_dir=out, timeout=300)
            except subprocess.TimeoutExpired as e:
                check(False, "nothrow_new %s: no end within %d s (output %r)" % (which, e.timeout, e.output))
                continue
            check(r.returncode == 0 and "nothrow_new done" in r.stdout, "nothrow_new %s: %s" % (which, r.describe()))
            if which != "throw":
                check(r.stdout.count("nothrow: null") == 3, "nothrow_new %s: null three times: %r" % (which, r.stdout))
            if which != "nothrow":
                check(r.stdout.count("throw: bad_alloc caught") == 3,
                      "nothrow_new %s: bad_alloc caught three times: %r" % (which, r.stdout))
            check(leak_at(r.report, 17, exe, "leakOne"), "nothrow_new %s: the 17-byte leak is reported" % which)


def crash(args):
    exe = os.path.join(args.apps, "crash.exe")
    native = hnxrun.run_program([args.winerun, exe], timeout=300)
    check(native.returncode != 0 and "writing to address 0" in native.stdout,
          "crash.exe without the checker fails: status %r" % native.returncode)
    for where, knobs in (("main", []), ("thread", []), ("main", ["-t"]), ("thread", ["-t"])):
        what = "crash %s%s" % (where, " -t" if knobs else "")
        with hnxrun.ResultDir() as out:
            try:
                r = hnxrun.run(args, "crash.exe", [where], knobs=knobs, result_dir=out, timeout=300)
            except subprocess.TimeoutExpired as e:
                check(False, "%s: no end within %d s" % (what, e.timeout))
                continue
            check(r.returncode == native.returncode, "%s: exit status %r, without the checker %r; %s" %
                  (what, r.returncode, native.returncode, r.describe()))
            check("crash: still running" not in r.stdout, "%s: the program went on after the fault" % what)
            check(status_closed(r), "%s: status file closed" % what)
            log = hnxrun.read_text(r.log_file) if os.path.exists(r.log_file) else ""
            check(re.search(r"unhandled exception \(code 0xC0000005", log) is not None,
                  "%s: the log names the exception: %r" % (what, log))
            if not knobs:
                check(leak_at(r.report, 21, exe, "leakOne"), "%s: the 21-byte leak is reported (%r)" % (what, r.report))
                continue
            hno = glob.glob(os.path.join(out, "crash_*.hno"))
            hnm = glob.glob(os.path.join(out, "crash_*.hnm"))
            if not check(len(hno) == 1 and len(hnm) == 1, "%s: one object and one module dump: %r %r" %
                         (what, hno, hnm)):
                continue
            with open(hno[0], "rb") as f:
                records = [rec for batch in hno_reader.parse_objects(f.read()) for rec in batch]
            check(any(rec.size == 21 for rec in records), "%s: the 21-byte block is in the object dump" % what)
            with open(hnm[0], "rb") as f:
                modules = hno_reader.parse_modules(f.read())
            check(any(m.name.lower().endswith("crash.exe") for m in modules),
                  "%s: the module dump names the program" % what)


def main():
    args = hnxrun.parse_args()
    nothrow_new(args)
    crash(args)
    exit_race(args)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("exit race, nothrow new and crash: all held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
