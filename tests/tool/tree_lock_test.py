"""The lock file under Wine, with -executable-of-interest treekid.exe and
-follow_execv, on tree.exe (which starts treekid.exe, then treeother.exe):

- a lock file whose number is not 0, or which holds no digits at all, is
  free: treekid claims the analysis by writing "0\\n" over the first two
  bytes (the rest stays) and is the only process to report;
- a lock file that reads as 0 ("-0", "0x5") is claimed already: both
  children run natively, the parent's status file says so, nobody reports;
- a lock file held locked by another process makes the waits end after a
  bounded time with an error line in the log; the child still claims and
  reports, and the run ends;
- a lock file that cannot be opened (a folder of that name) gives an error
  line at once and counts as unreadable: treekid claims and reports;
- with no executable of interest the file is made but never written, and
  the process reports for itself.
Outputs and exit statuses stay those of the native run."""
import glob
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hnxrun  # noqa: E402

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


read = hnxrun.read_text


def run(args, out, app, app_args=(), interest=("-executable-of-interest", "treekid.exe")):
    cmd = [args.winerun, args.zov, "-follow_execv", "-t", hnxrun.win(args.tool), "-result-dir", hnxrun.win(out)] + \
        list(interest) + ["--", hnxrun.win(os.path.join(args.apps, app))] + list(app_args)
    start = time.time()
    p = hnxrun.run_program(cmd, cwd=out)
    return p.returncode, p.stdout, p.stderr, time.time() - start


def reports(out):
    return sorted(os.path.basename(p).rsplit("_", 1)[0] for p in glob.glob(os.path.join(out, "*.vsk"))
                  if os.path.getsize(p) > 0)


# initial content -> (claimed by treekid, content afterwards)
CASES = [
    (b"1\nxyz", True, b"0\nxyz"),
    (b"abc\n", True, b"0\nc\n"),
    (b"", True, b"0\n"),
    (b"  -0\n", False, b"  -0\n"),
    (b"0x5", False, b"0x5"),
]


def main():
    args = hnxrun.parse_args()
    native = hnxrun.run_program([args.winerun, os.path.join(args.apps, "tree.exe")])
    expected = "parent: treekid 11 treeother 22\n"
    check(native.returncode == 7 and expected in native.stdout.replace("\r\n", "\n"), "native run of tree.exe")

    for content, claimed, after in CASES:
        with hnxrun.ResultDir() as out:
            lock = os.path.join(out, ".hnx.lck")
            with open(lock, "wb") as f:
                f.write(content)
            code, stdout, stderr, _ = run(args, out, "tree.exe")
            what = "lock file %r: " % content
            check(code == 7 and expected in stdout, what + "output and status unchanged: %r %r" % (stdout, stderr[-800:]))
            check(open(lock, "rb").read() == after, what + "holds %r afterwards: %r" % (after, open(lock, "rb").read()))
            check(reports(out) == (["treekid"] if claimed else []), what + "reports %r" % reports(out))
            kid_status = glob.glob(os.path.join(out, "qr_treekid.exe_*.log"))
            check(bool(kid_status) == claimed, what + "treekid under the checker: %r" % os.listdir(out))
            check(not glob.glob(os.path.join(out, "qr_treeother*")), what + "treeother runs natively")
            status = os.path.join(out, "qr_tree.log")
            if os.path.exists(status):
                natives = re.findall(r"<!-- Start process natively: (\S+) -->", read(status))
                names = sorted(os.path.basename(n.replace("\\", "/")) for n in natives)
                check(names == (["treeother.exe"] if claimed else ["treekid.exe", "treeother.exe"]),
                      what + "the parent's status file names the native starts: %r" % names)
            else:
                check(False, what + "parent status file")

    # Another process holds the lock for the whole run.
    with hnxrun.ResultDir() as out:
        lock = os.path.join(out, ".hnx.lck")
        code, stdout, stderr, took = run(args, out, "treelock.exe",
                                         [hnxrun.win(lock), hnxrun.win(os.path.join(args.apps, "treekid.exe"))])
        check(code == 9 and "treelock: child 11" in stdout, "held lock: output and status: %r %r" % (stdout, stderr[-800:]))
        for log in ("treelock_hnx.log", "treekid_hnx.log"):
            path = os.path.join(out, log)
            text = read(path) if os.path.exists(path) else ""
            check("ERROR: Could not lock the lock file" in text, "held lock: error line in %s: %r" % (log, text))
        check(reports(out) == ["treekid"], "held lock: treekid claims and reports: %r" % reports(out))

    # The lock file cannot be opened.
    with hnxrun.ResultDir() as out:
        os.makedirs(os.path.join(out, ".hnx.lck"))
        code, stdout, stderr, took = run(args, out, "tree.exe")
        check(code == 7 and expected in stdout, "unopenable lock file: output and status: %r %r" % (stdout, stderr[-800:]))
        path = os.path.join(out, "treekid_hnx.log")
        text = read(path) if os.path.exists(path) else ""
        errors = re.findall(r"ERROR: Could not open lock file \(error (\d+)\)", text)
        check(errors, "unopenable lock file: error line in treekid's log: %r" % text[:400])
        # No long waits: the open is not retried as for a file another
        # process has open (sharing or lock violation, 32 and 33), and no
        # lock is waited for on the file that was never opened.
        check(errors and not set(errors) & {"32", "33"},
              "unopenable lock file: given up at once, not retried: errors %r" % errors)
        check("Could not lock the lock file" not in text,
              "unopenable lock file: no wait for the lock: %r" % text[:400])
        check("treekid" in reports(out), "unopenable lock file: treekid claims and reports: %r" % reports(out))

    # No executable of interest: nobody claims; a process that starts no
    # child makes the file at its first image and leaves it empty.
    with hnxrun.ResultDir() as out:
        lock = os.path.join(out, ".hnx.lck")
        code, stdout, stderr, _ = run(args, out, "treekid.exe", interest=())
        check(code == 11, "no interest: treekid's status: %r %r" % (code, stderr[-800:]))
        check(os.path.isfile(lock) and os.path.getsize(lock) == 0,
              "no interest: the lock file is made and left empty: %r" % os.listdir(out))
        check(reports(out) == ["treekid"], "no interest: treekid reports: %r" % reports(out))

    if failures:
        print("%d failures" % len(failures))
        return 1
    print("lock file: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
