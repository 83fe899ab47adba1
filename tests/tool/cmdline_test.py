#!/usr/bin/env python3
"""The checker's command line under Wine: knobs a careless user writes are
refused before the program runs, each with one error line that names the
knob and its value and without any file left behind; filter files that the
user named but that cannot be read are warned about on the console and in
the log, and the run goes on."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402

failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append("%s: %s" % (name, detail))
    return cond


def main():
    args = hnxrun.parse_args()

    # Command lines a careless user writes: each is refused before the
    # program runs, with one error line naming the knob and the value, no
    # internal assertion, and no file left behind.
    # (name, knobs given a fresh result folder "out", words the error line holds)
    cases = [
        ("depth then a knob", lambda out: ["-stack-depth", "-no-xml"], lambda out: ["-stack-depth", "-no-xml"]),
        ("depth not a number", lambda out: ["-stack-depth", "abc"],
         lambda out: ["-stack-depth", '"abc"', "a number is expected"]),
        ("knob given twice", lambda out: ["-stack-depth", "5", "-stack-depth", "6"],
         lambda out: ["-stack-depth", '"5"', '"6"', "given twice"]),
        ("unknown knob", lambda out: ["-no-such-knob"], lambda out: ['"-no-such-knob"', "unknown option"]),
        ("result folder too long", lambda out: ["-result-dir", deep(out)],
         lambda out: ["-result-dir", deep(out), "too long"]),
        ("status file in a missing folder", lambda out: ["-status-file", missing(out)],
         lambda out: ["-status-file", missing(out), "does not exist"]),
        ("status file a folder", lambda out: ["-status-file", hnxrun.win(out)],
         lambda out: ["-status-file", hnxrun.win(out), "a folder"]),
        ("log file with a path", lambda out: ["-log-file", "..\\..\\x.log"],
         lambda out: ["-log-file", "..\\..\\x.log", "without a path"]),
    ]

    def deep(out):
        path = os.path.join(out, "d" * 100, "e" * 100, "f" * 60)
        os.makedirs(path, exist_ok=True)
        return hnxrun.win(path)

    def missing(out):
        return hnxrun.win(os.path.join(out, "missing", "status.log"))

    for name, knobs, words in cases:
        with hnxrun.ResultDir() as out:
            k, w = knobs(out), words(out)
            r = hnxrun.run(args, "spine.exe", ["return"], knobs=k, result_dir=out)
            check(name + " status", r.returncode == 255 and "spine:" not in r.stdout, r.describe())
            errors = [l for l in r.stderr.splitlines() if l.startswith("Error: ")]
            check(name + " one error line", len(errors) == 1 and all(x in errors[0] for x in w),
                  (w, r.stderr[-1500:]))
            check(name + " no assertion",
                  all(x not in r.stderr for x in ("assertion", "write-once", "NO STACK TRACE")), r.stderr[-1500:])
            left = [os.path.join(d, f) for d, _, fs in os.walk(os.path.dirname(out)) for f in fs]
            check(name + " no files", left == [], left)
    # The same value twice is no conflict.
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(args, "spine.exe", ["return"], knobs=["-stack-depth", "5", "-stack-depth", "5"], result_dir=out)
        check("same value twice", r.returncode == 7 and "spine: mode return" in r.stdout, r.describe())

    # Filter files named on the command line that are missing, or folders:
    # one warning each, naming the knob, the file and the fault, on the
    # console once and in the log; the program runs and is reported.
    with hnxrun.ResultDir() as out:
        gone = hnxrun.win(os.path.join(out, "gone.exclude"))
        folder = hnxrun.win(out)
        gone_sup = hnxrun.win(os.path.join(out, "gone.sup"))
        r = hnxrun.run(args, "spine.exe", ["return"], result_dir=out,
                       knobs=["-exclude-file", gone, "-include-file", folder, "-suppression-file", gone_sup])
        check("filter files status", r.returncode == 7 and "spine: mode return" in r.stdout, r.describe())
        expected = ['Warning: -exclude-file "%s": not found; its rules are not applied' % gone,
                    'Warning: -include-file "%s": is a folder, not a file; its rules are not applied' % folder,
                    'Warning: -suppression-file "%s": not found; its rules are not applied' % gone_sup]
        shown = [l for l in r.stderr.splitlines() if l.startswith("Warning: -")]
        check("filter files on the console", shown == expected, r.stderr[-2000:])
        log = r.read(r.log_file).replace("\r\n", "\n") if os.path.exists(r.log_file) else ""
        for line in expected:
            check("filter files in the log", line + "\n" in log, (line, log[-2000:]))
        check("filter files report", r.report is not None and os.path.getsize(r.report) > 0, os.listdir(out))
    # The default names, absent, are looked for quietly.
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(args, "spine.exe", ["return"], result_dir=out)
        check("default filter files quiet", r.returncode == 7 and "Warning:" not in r.stderr, r.describe())

    for f in failures:
        print("FAIL", f)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
