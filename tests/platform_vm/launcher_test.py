#!/usr/bin/env python3
"""Runs zov.exe under Wine with the test tool and the test application and
checks what reaches the user: output, messages and exit status."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile


def win(path):
    return "Z:" + path.replace("/", "\\")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--winerun", required=True)
    ap.add_argument("--zov", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--app", required=True)
    ap.add_argument("--notool", help="a library without main")
    ap.add_argument("--e2e", action="store_true",
                    help="the tool is built on the client library and counts malloc calls")
    a = ap.parse_args()

    failures = []

    def run(args, timeout=600):
        p = subprocess.run([a.winerun] + args, capture_output=True, text=True,
                           timeout=timeout, errors="replace")
        return p.returncode, p.stdout.replace("\r\n", "\n"), p.stderr.replace("\r\n", "\n")

    def check(name, cond, detail):
        if not cond:
            failures.append(f"{name}: {detail}")

    tool, app = win(a.tool), win(a.app)

    # The program alone, for comparison.
    rc0, out0, _ = run([a.app, "25", "7", "with space"])
    check("native", rc0 == 7, f"status {rc0}")

    if a.e2e:
        return end_to_end(a, run, check, failures, tool, app, out0)

    # Through the launcher, with the malloc count.
    rc, out, err = run([a.zov, "-t", tool, "-count-malloc", "-threads", "--", app, "25", "7",
                        "with space"])
    check("count: status", rc == 7, f"status {rc}, stderr {err!r}")
    app_lines = [l for l in out.splitlines() if l.startswith("app:")]
    check("count: app output", app_lines == [l for l in out0.splitlines()], f"{out!r} vs {out0!r}")
    check("count: main args", f"[-t] [{tool}] [-count-malloc] [-threads] [--] [{app}] [25] [7] "
          "[with space]" in out, out)
    check("count: replaced", "tool: malloc replaced" in out, out)
    check("count: threads", "tool: thread ids ok" in out, out)
    counted = re.findall(r"tool: malloc calls from the program: (\d+)\n", out)
    check("count: reported", len(counted) == 1, out)
    check("count: order", out.find("tool: main") < out.find("app:") < out.find("tool: malloc calls"),
          out)

    # The program's start-up code makes calls of its own (some per argument):
    # the difference to a run with the same arguments and no calls is exact.
    rc, out, err = run([a.zov, "-t", tool, "-count-malloc", "--", app, "0", "7", "with space"])
    base = re.findall(r"tool: malloc calls from the program: (\d+)\n", out)
    check("count: exact", counted and base and int(counted[0]) - int(base[0]) == 25,
          f"{counted} and {base}")

    # The VM's log: the probe and the start of the program.
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "vm.log")
        rc, out, err = run([a.zov, "-vmlog", win(log), "-t", tool, "-count-malloc", "--", app, "1"])
        text = open(log).read() if os.path.exists(log) else ""
    check("vmlog: status", rc == 0, f"status {rc}")
    check("vmlog: probe", "to bridge" in text and "application starts in probe mode" in text, text)

    # Without the replacement the program's output is its own.
    rc, out, err = run([a.zov, "-t", tool, "--", app, "3", "0"])
    check("plain: status", rc == 0, f"status {rc}")
    check("plain: output", [l for l in out.splitlines() if not l.startswith("tool:")] ==
          ["app: argc=3 [3] [0]"], out)

    # Thread ids: those of threads ended by TerminateThread (no detach
    # notification) are taken back; more live threads than there are ids end
    # the process with a message, never with two threads on one id.
    rc, out, err = run([a.zov, "-t", tool, "-terminated-threads", "2100", "--", app, "1", "0"])
    check("terminated threads: status", rc == 0, f"status {rc}, stderr {err!r}")
    check("terminated threads: every one has an id",
          "tool: terminated threads: 2100, without an id: 0\n" in out, out[-500:])
    rc, out, err = run([a.zov, "-t", tool, "-live-threads", "2100", "--", app, "1", "0"])
    check("live threads: status", rc != 0, f"status {rc}")
    check("live threads: message", "zov: more than 2048 threads are alive at once" in err, err)
    check("live threads: never all started", "tool: live threads: 2100 started" not in out, out[-500:])

    # Leaving main for the program unwinds nothing: the object main holds is
    # never destroyed, not at the jump, not at exit; the program runs as usual.
    rc, out, err = run([a.zov, "-t", tool, "--", app, "2", "6"])
    check("main left: status", rc == 6, f"status {rc}, stderr {err!r}")
    check("main left: object held", "tool: main holds an object of 100 bytes" in out, out)
    check("main left: program ran", "app: argc=3 [2] [6]" in out, out)
    check("main left: no destructor", "destructor" not in out and "slot 3 returned" not in out, out)

    # main returning ends the process with its value; the program never runs.
    rc, out, err = run([a.zov, "-t", tool, "-return", "5", "--", app])
    check("return: status", rc == 5, f"status {rc}")
    check("return: no app", "app:" not in out, out)

    # Errors: one line on the console that names the file and the cause,
    # and a non-zero status.
    with tempfile.TemporaryDirectory() as tmp:
        bad_tool = os.path.join(tmp, "bad.dll")
        bad_app = os.path.join(tmp, "bad.exe")
        for path in (bad_tool, bad_app):
            with open(path, "w") as f:
                f.write("not a program\n")
        bin_dir = os.path.dirname(a.notool)
        # Launchers beside an incomplete VM: without zovvm.dll, without
        # zovvm_core.dll, with a zovvm.dll that is no library.
        vms = {}
        for name, parts in (("no vm", []), ("no core", ["zovvm.dll"]), ("bad vm", ["zovvm_core.dll"])):
            d = os.path.join(tmp, name.replace(" ", "_"))
            os.makedirs(d)
            shutil.copy(a.zov, d)
            for part in parts:
                shutil.copy(os.path.join(bin_dir, part), d)
            vms[name] = os.path.join(d, os.path.basename(a.zov))
        with open(os.path.join(os.path.dirname(vms["bad vm"]), "zovvm.dll"), "w") as f:
            f.write("not a library\n")
        cases = [
            ("no tool", [a.zov, "--", app], "no tool given"),
            ("no app", [a.zov, "-t", tool], "no application given"),
            ("missing tool", [a.zov, "-t", win(a.tool + ".missing"), "--", app], "tool not found: " + tool),
            ("bad tool", [a.zov, "-t", win(bad_tool), "--", app], "cannot load the tool " + win(bad_tool)),
            ("no main", [a.zov, "-t", win(a.notool), "--", app], "exports no main"),
            ("missing app", [a.zov, "-t", tool, "--", win(a.app + ".missing")], "application not found"),
            ("bad app", [a.zov, "-t", tool, "--", win(bad_app)], "cannot start " + win(bad_app)),
            ("bad option", [a.zov, "-x", "-t", tool, "--", app], "unknown option -x"),
            ("no vm", [vms["no vm"], "-t", tool, "--", app], "a part of the VM is missing: "),
            ("no core", [vms["no core"], "-t", tool, "--", app],
             "a part of the VM is missing: " + win(os.path.join(os.path.dirname(vms["no core"]),
                                                                 "zovvm_core.dll"))),
            ("bad vm", [vms["bad vm"], "-t", tool, "--", app], "cannot load the VM part "),
        ]
        for name, args, text in cases:
            rc, out, err = run(args)
            lines = [l for l in err.splitlines() if l.strip()]
            check(name + ": status", rc != 0, f"status {rc}")
            check(name + ": one line", len(lines) == 1 and lines[0].startswith("zov: "), f"stderr {err!r}")
            check(name + ": message", text.lower() in err.lower(), f"stderr {err!r}, expected {text!r}")
            check(name + ": no placeholder", "%1" not in err, f"stderr {err!r}")
            check(name + ": program not run", "app:" not in out, out)

    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


def end_to_end(a, run, check, failures, tool, app, out0):
    """The client library's own road: the count of the program's malloc
    calls is exact, its output and exit status are its own."""
    counts = []
    for n in ("25", "0"):
        rc, out, err = run([a.zov, "-t", tool, "--", app, n, "7", "with space"])
        check(f"e2e {n}: status", rc == 7, f"status {rc}, stderr {err!r}")
        check(f"e2e {n}: output", [l for l in out.splitlines() if l.startswith("app:")] ==
              [f"app: argc=4 [{n}] [7] [with space]"], out)
        found = re.findall(r"e2e tool: malloc calls from the program: (\d+)\n", out)
        check(f"e2e {n}: reported", len(found) == 1, f"{out!r} {err!r}")
        counts.append(int(found[0]) if found else None)
    check("e2e: exact", None not in counts and counts[0] - counts[1] == 25, f"{counts}")

    # A library loaded while the program runs reaches the tool's image callback.
    rc, out, err = run([a.zov, "-t", tool, "--", app, "0", "3", "load"])
    check("e2e load: status", rc == 3, f"status {rc}, stderr {err!r}")
    check("e2e load: reported", "e2e tool: version.dll reported" in out, f"{out!r} {err!r}")

    # A holder of the client lock that loads a library while another thread
    # is inside a load of its own: neither waits for the other for ever, and
    # both loads reach the tool.
    try:
        rc, out, err = run([a.zov, "-t", tool, "--", app, "0", "4", "race"])
    except subprocess.TimeoutExpired:
        rc, out, err = None, "", "timed out: the two loads deadlocked"
    check("e2e race: status", rc == 4, f"status {rc}, stderr {err!r}")
    for line in ("app: race done", "e2e tool: mpr.dll loaded holding the client lock",
                 "e2e tool: imagehlp.dll reported", "e2e tool: mpr.dll reported"):
        check("e2e race: " + line, line in out, f"{out!r} {err!r}")

    # A load queued because the client lock was busy reaches the tool when
    # the lock is released, although nothing is mapped after it.
    try:
        rc, out, err = run([a.zov, "-t", tool, "--", app, "0", "5", "late"])
    except subprocess.TimeoutExpired:
        rc, out, err = None, "", "timed out"
    check("e2e late: status", rc == 5, f"status {rc}, stderr {err!r}")
    for line in ("e2e tool: imagehlp.dll load returned while holding the client lock",
                 "app: late load done, seen by the tool", "e2e tool: imagehlp.dll reported"):
        check("e2e late: " + line, line in out, f"{out!r} {err!r}")
    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
