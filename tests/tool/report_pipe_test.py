#!/usr/bin/env python3
"""The control pipe end to end: pausable.exe leaks in three phases under the
checker while pipectl.exe, a second program, writes commands into the pipe.
"pause" writes the report of the moment and forgets what was collected,
"resume" collects afresh, "stop" ends the process with exit code -1 and a
final report. A 128-byte message without a zero byte is ignored."""
import glob
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402
from report_leaks_test import Program, xml_entries  # noqa: E402

OURS = {"leak_before_pause": 101, "leak_while_paused": 202, "leak_after_resume": 303}


def wait_for(cond, what, timeout=hnxrun.HANG):
    end = time.time() + timeout
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise TimeoutError(what)


def main():
    a = hnxrun.parse_args()
    prog = Program(os.path.join(a.apps, "pausable.exe"))
    failures = []

    def check(name, cond, detail=""):
        if not cond:
            failures.append(f"{name}: {detail}")

    def report_routines(path):
        try:
            return {e[0]: e[1] for e in xml_entries(path, prog) if e[0] in OURS}
        except (ET.ParseError, OSError):
            return None

    with hnxrun.ResultDir() as out:
        marks = os.path.join(os.path.dirname(out), "marks")
        os.makedirs(marks)
        cmd = [a.winerun, a.zov, "-t", hnxrun.win(a.tool), "-result-dir", hnxrun.win(out), "--",
               hnxrun.win(os.path.join(a.apps, "pausable.exe")), hnxrun.win(marks)]
        app = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               errors="replace", cwd=out)

        def ctl(command):
            p = subprocess.run([a.winerun, os.path.join(a.apps, "pipectl.exe"), pid, command],
                               capture_output=True, text=True, timeout=hnxrun.HANG, errors="replace")
            check(f"pipectl {command}", p.returncode == 0, f"{p.returncode} {p.stdout!r}")
            return p.stdout.replace("\r\n", "\n")

        def state(n):
            path = os.path.join(marks, f"state{n}")
            # A program that ended early never gets there: no wait for it.
            wait_for(lambda: os.path.exists(path) or app.poll() is not None, f"state{n}")
            if not os.path.exists(path):
                raise RuntimeError(f"the program ended with status {app.returncode} before state{n}")
            return open(path).read().strip()

        def go(n):
            open(os.path.join(marks, f"go{n}"), "w").close()

        def reports():
            return glob.glob(os.path.join(out, "pausable_*.vsk"))

        status_file = os.path.join(out, "qr_pausable.log")

        def started():
            return open(status_file, errors="replace").read().count("Analysis started for") \
                if os.path.exists(status_file) else 0

        try:
            pid = state(1)
            # Only the current user may open the pipe.
            acl = ctl("--acl")
            check("pipe access list", acl.strip() == "aces 1 user-only 1", f"{acl!r}")
            # Junk first: ignored, the process goes on collecting; "resume"
            # while collecting changes nothing. The pipe serves one client
            # after another, so both are done once the pause report exists.
            ctl("--junk")
            ctl("resume")
            ctl("pause")
            got = wait_for(lambda: (reports() and report_routines(reports()[0])) or None,
                           "pause report")
            check("pause report", got == {"leak_before_pause": 101}, f"{got}")
            check("resume while running", started() == 1, f"{started()}")
            go(1)
            state(2)
            before = started()
            ctl("resume")
            wait_for(lambda: started() > before, "resume status message")
            go(2)
            state(3)
            ctl("stop")
            app.wait(timeout=hnxrun.HANG)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
        check("stop exit code", app.returncode in (255, -1, 0xFFFFFFFF),
              f"{app.returncode} {app.stderr.read()[-2000:]!r}")
        final = report_routines(reports()[0]) if reports() else None
        check("final report", final == {"leak_after_resume": 303}, f"{final}")
        check("one report file", len(reports()) == 1, f"{os.listdir(out)}")

    if failures:
        print("\n".join(failures))
        return 1
    print("pipe end to end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
