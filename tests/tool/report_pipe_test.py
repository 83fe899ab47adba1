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
        except TimeoutError:
            # What went wrong before the wait (a command that pipectl could
            # not deliver) says more than the wait itself.
            for f in failures:
                print("FAIL:", f)
            raise
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
        check("stop exit code", app.returncode in (255, -1, 0xFFFFFFFF),
              f"{app.returncode} {app.stderr.read()[-2000:]!r}")
        final = report_routines(reports()[0]) if reports() else None
        check("final report", final == {"leak_after_resume": 303}, f"{final}")
        check("one report file", len(reports()) == 1, f"{os.listdir(out)}")

    class Run:
        """pausable.exe under the checker into a result folder, with its own
        folder of marks."""

        def __init__(self, out, marks):
            self.out, self.marks = out, marks
            os.makedirs(marks)
            cmd = [a.winerun, a.zov, "-t", hnxrun.win(a.tool), "-result-dir", hnxrun.win(out), "--",
                   hnxrun.win(os.path.join(a.apps, "pausable.exe")), hnxrun.win(marks)]
            self.app = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                        errors="replace", cwd=out)

        def state(self, n):
            path = os.path.join(self.marks, f"state{n}")
            # Several runs start at once on a busy machine: a long wait.
            wait_for(lambda: os.path.exists(path), f"state{n}", timeout=240)
            return open(path).read().strip()

        def go(self, *ns):
            for n in ns:
                open(os.path.join(self.marks, f"go{n}"), "w").close()

        def ctl(self, pid, command):
            p = subprocess.run([a.winerun, os.path.join(a.apps, "pipectl.exe"), pid, command],
                               capture_output=True, text=True, timeout=60, errors="replace")
            check(f"pipectl {command}", p.returncode == 0, f"{p.returncode} {p.stdout!r}")

        def end(self):
            try:
                return self.app.wait(timeout=120)
            except subprocess.TimeoutExpired:
                check("run ends", False, "still running 120 s after its last command")
                return None
            finally:
                if self.app.poll() is None:
                    self.app.kill()
                    self.app.wait()

    def reports_in(out):
        return glob.glob(os.path.join(out, "pausable_*.vsk"))

    def starts(out, name="qr_pausable.log"):
        path = os.path.join(out, name)
        return open(path, errors="replace").read().count("Analysis started for") if os.path.exists(path) else 0

    # Two commands in one write: both run, in order. "pause" then "resume"
    # reports and collects afresh; "resume" (while collecting: nothing) then
    # "stop" ends the process with the report of the second period.
    with hnxrun.ResultDir() as out:
        run = Run(out, os.path.join(os.path.dirname(out), "marks"))
        try:
            pid = run.state(1)
            run.ctl(pid, "pause+resume")
            try:
                wait_for(lambda: starts(out) == 2, "resume after pause in one write")
            except TimeoutError:
                check("pause+resume: resume ran", False, f"{starts(out)} starts")
            got = report_routines(reports_in(out)[0]) if reports_in(out) else None
            check("pause+resume: pause report", got == {"leak_before_pause": 101}, f"{got}")
            run.go(1)
            run.state(2)
            run.ctl(pid, "resume+stop")
        finally:
            code = run.end()
        check("resume+stop: stopped", code in (255, -1, 0xFFFFFFFF), f"{code} {run.app.stderr.read()[-2000:]!r}")
        final = report_routines(reports_in(out)[0]) if reports_in(out) else None
        check("resume+stop: final report", final == {"leak_while_paused": 202}, f"{final}")

    # The program ends while paused: the pause's report stays, not replaced
    # by an empty final one.
    with hnxrun.ResultDir() as out:
        run = Run(out, os.path.join(os.path.dirname(out), "marks"))
        try:
            pid = run.state(1)
            run.ctl(pid, "pause")
            wait_for(lambda: (reports_in(out) and report_routines(reports_in(out)[0])) or None, "pause report")
            run.go(1, 2, 3)
        finally:
            code = run.end()
        check("ended while paused: exit", code == 0, f"{code}")
        final = report_routines(reports_in(out)[0]) if reports_in(out) else None
        check("ended while paused: pause report kept", final == {"leak_before_pause": 101}, f"{final}")

    # Four runs of one program into one result folder at the same time: each
    # leaves a well-formed status file of its own, the first the default
    # name, the others numbered.
    with hnxrun.ResultDir() as out:
        runs = [Run(out, os.path.join(os.path.dirname(out), f"marks{i}")) for i in range(4)]
        pids = []
        try:
            pids = [r.state(1) for r in runs]  # all four alive, their status files open
        except TimeoutError:
            check("concurrent runs start", False, "a run did not reach its first phase")
        finally:
            for r in runs:
                r.go(1, 2, 3)
            codes = [r.end() for r in runs]
        check("concurrent runs exit", codes == [0] * 4, f"{codes}")
        names = sorted(f for f in os.listdir(out) if f.startswith("qr_"))
        check("concurrent status files", names == ["qr_pausable.log", "qr_pausable_1.log", "qr_pausable_2.log",
                                                   "qr_pausable_3.log"], f"{names}")
        seen = []
        for name in names:
            text = open(os.path.join(out, name), "rb").read().decode("utf-8", "replace")
            try:
                root = ET.fromstring(text)
            except ET.ParseError as e:
                check(f"concurrent {name} well-formed", False, f"{e}: {text[:2000]!r}")
                continue
            started = [m for m in root.findall("msg") if m.findtext("type") == "2001"]
            ended = [m for m in root.findall("msg") if m.findtext("type") == "2009"]
            check(f"concurrent {name} one run", len(started) == 1 and len(ended) == 1, f"{len(started)} {len(ended)}")
            seen += [m.findall("arg")[1].text for m in started]
        check("concurrent runs each once", sorted(seen) == sorted(pids), f"{seen} {pids}")
        check("concurrent reports", len(reports_in(out)) == 4, f"{os.listdir(out)}")

    if failures:
        print("\n".join(failures))
        return 1
    print("pipe end to end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
