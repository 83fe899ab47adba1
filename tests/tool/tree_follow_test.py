"""Process trees under Wine, with the launcher's -follow_execv: tree.exe
starts treekid.exe and then treeother.exe (each leaks a block of a known
size and exits with its own status).

- Without executables of interest every process runs under the checker,
  each child with the status file qr_<exe>_<pid>.log that the parent
  announces, and each process writes its own report.
- With -executable-of-interest treekid.exe only treekid claims the analysis
  (the lock file holds "0\\n" afterwards) and only it reports its leak; the
  parent stays paused and treeother, started after the claim, runs natively.
- In both, the outputs and exit statuses are those of the native run.
- Without -follow_execv no child runs under the checker.
- A 32-bit child (built here with the 32-bit cross compiler) runs natively,
  with a line in the VM's log, and keeps its native exit status. That part
  fails when the 32-bit Wine is missing; on a kernel built without IA-32
  emulation, where no i386 program can run at all, it says so and ends with
  NOT_RUN, which ctest shows as a test that did not run."""
import errno
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hnxrun  # noqa: E402

# Groups of runs, each a ctest entry of its own.
PARTS = ("tree", "thirty-two")
# Exit status of a part that could not run on this machine (ctest's
# SKIP_RETURN_CODE of that entry).
NOT_RUN = 77

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run_tree(args, out, knobs, follow=True):
    cmd = [args.winerun, args.zov] + (["-follow_execv"] if follow else []) + \
          ["-t", hnxrun.win(args.tool), "-result-dir", hnxrun.win(out)] + knobs + \
          ["--", hnxrun.win(os.path.join(args.apps, "tree.exe"))]
    p = hnxrun.run_program(cmd, cwd=out)
    return p.returncode, p.stdout.replace("\r\n", "\n"), p.stderr


def without_ids(text):
    return re.sub(r"^(treekid|treeother) \d+ argc", r"\1 <id> argc", text, flags=re.M)


read = hnxrun.read_text


def child_ids(stdout):
    ids = dict(re.findall(r"^(treekid|treeother) (\d+) ", stdout, re.M))
    return ids.get("treekid"), ids.get("treeother")


def leaks_of(report_path):
    return sorted(int(n) for n in re.findall(r"<size>(\d+)</size>", read(report_path)))


def reports(out):
    """{program base: [report paths]} of the non-empty reports."""
    found = {}
    for path in glob.glob(os.path.join(out, "*.vsk")):
        if os.path.getsize(path) == 0:
            continue
        base = os.path.basename(path).rsplit("_", 1)[0]
        found.setdefault(base, []).append(path)
    return found


def missing_32_bit():
    """What this machine lacks to run 32-bit programs under Wine, as text."""
    loader = "/usr/lib/wine/wine"
    if not os.path.exists(loader):
        return "the 32-bit Wine (Debian's wine32:i386) is not installed: run tools/install-deps.sh"
    if kernel_runs_no_i386():
        return "this machine's kernel does not run i386 programs (%s: exec format error): it needs IA-32 emulation" \
            % loader
    return "the 32-bit Wine is installed and starts; the prefix or the loader is at fault"


def kernel_runs_no_i386():
    """Whether the kernel refuses every i386 program: the installed 32-bit
    Wine loader cannot even be executed (ENOEXEC)."""
    try:
        subprocess.run(["/usr/lib/wine/wine", "--version"], capture_output=True, timeout=60)
    except OSError as e:
        return e.errno == errno.ENOEXEC
    return False


def thirty_two_bit(args):
    cc = shutil.which("i686-w64-mingw32-gcc-posix") or shutil.which("i686-w64-mingw32-gcc")
    if cc is None:
        check(False, "32-bit child: no i686-w64-mingw32-gcc (tools/install-deps.sh installs it)")
        return True
    work = tempfile.mkdtemp(prefix="hnx32_")
    try:
        src = os.path.join(work, "small32.c")
        exe = os.path.join(work, "small32.exe")
        with open(src, "w") as f:
            f.write('#include <stdio.h>\nint main(void) { puts("small32"); return 5; }\n')
        subprocess.run([cc, "-static", "-o", exe, src], check=True)
        alone = hnxrun.run_program([args.winerun, exe])
        if alone.returncode != 5 or alone.stdout != "small32\n":
            if os.path.exists("/usr/lib/wine/wine") and kernel_runs_no_i386():
                print("NOT RUN: 32-bit child: %s; no project file can change that, so this case did not run" %
                      missing_32_bit(), flush=True)
                return False
            check(False, "32-bit child: Wine cannot start a 32-bit program here (status %r, %r); %s" %
                  (alone.returncode, (alone.stdout + alone.stderr)[-300:], missing_32_bit()))
            return True
        tree = os.path.join(args.apps, "tree.exe")
        native = hnxrun.run_program([args.winerun, tree, hnxrun.win(exe)])
        out = os.path.join(work, "out")
        os.makedirs(out)
        vmlog = os.path.join(out, "vm.log")
        cmd = [args.winerun, args.zov, "-vmlog", hnxrun.win(vmlog), "-follow_execv", "-t", hnxrun.win(args.tool),
               "-result-dir", hnxrun.win(out), "--", hnxrun.win(tree), hnxrun.win(exe)]
        p = hnxrun.run_program(cmd, cwd=out)
        check(p.returncode == native.returncode == 7 and p.stdout == native.stdout,
              "32-bit child: output and status unchanged: %r %r / %r" % (p.returncode, p.stdout, native.stdout))
        text = read(vmlog) if os.path.exists(vmlog) else ""
        check(re.search(r"child process \d+ is a 32-bit process; there is no 32-bit VM, it runs natively", text),
              "32-bit child: the VM's log says it runs natively: %r" % text[-600:])
        check(not glob.glob(os.path.join(out, "qr_small32*")), "32-bit child: no status file of its own")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return True


def main():
    args = hnxrun.parse_args(parts=PARTS)
    ran = True
    if hnxrun.runs_part(args, "tree"):
        trees(args)
    if hnxrun.runs_part(args, "thirty-two"):
        ran = thirty_two_bit(args)

    if failures:
        print("%d failures" % len(failures))
        return 1
    if not ran:
        return NOT_RUN
    print("process trees: ok")
    return 0


def trees(args):
    native = hnxrun.run_program([args.winerun, os.path.join(args.apps, "tree.exe")])
    native_out = without_ids(native.stdout.replace("\r\n", "\n"))
    check(native.returncode == 7 and "parent: treekid 11 treeother 22" in native_out,
          "native run: %r %r" % (native.returncode, native.stdout))

    # Every process under the checker.
    with hnxrun.ResultDir() as out:
        code, stdout, stderr = run_tree(args, out, [])
        check(code == 7 and without_ids(stdout) == native_out,
              "all followed: output and status unchanged: %r %r %r" % (code, stdout, stderr[-1500:]))
        kid, other = child_ids(stdout)
        parent_status = os.path.join(out, "qr_tree.log")
        check(os.path.exists(parent_status), "parent status file qr_tree.log: %r" % os.listdir(out))
        for name, pid in (("treekid.exe", kid), ("treeother.exe", other)):
            status = os.path.join(out, "qr_%s_%s.log" % (name, pid))
            check(os.path.exists(status), "%s has its status file %s: %r" % (name, status, os.listdir(out)))
            if os.path.exists(parent_status):
                check(("qr_%s_%s.log" % (name, pid)) in read(parent_status),
                      "the parent's status file announces %s's status file" % name)
            if os.path.exists(status):
                check("Analysis started for" in read(status) or "analysis" in read(status).lower(),
                      "%s's status file records its analysis" % name)
        found = reports(out)
        check(sorted(found) == ["tree", "treekid", "treeother"] and all(len(v) == 1 for v in found.values()),
              "one report per process: %r" % found)
        expected = {"tree": 333, "treekid": 111, "treeother": 222}
        for base, paths in found.items():
            check(expected[base] in leaks_of(paths[0]), "%s reports its leak of %d bytes: %r" %
                  (base, expected[base], leaks_of(paths[0])))
        if kid:
            check(os.path.exists(os.path.join(out, "treekid_%s.vsk" % kid)), "treekid's report carries its id")
        lock = os.path.join(out, ".hnx.lck")
        check(not os.path.exists(lock) or read(lock) == "", "no claim without executables of interest")

    # One executable of interest.
    with hnxrun.ResultDir() as out:
        code, stdout, stderr = run_tree(args, out, ["-executable-of-interest", "treekid.exe"])
        check(code == 7 and without_ids(stdout) == native_out,
              "one of interest: output and status unchanged: %r %r %r" % (code, stdout, stderr[-1500:]))
        kid, other = child_ids(stdout)
        found = reports(out)
        check(sorted(found) == ["treekid"], "only treekid reports: %r" % found)
        if "treekid" in found:
            check(leaks_of(found["treekid"][0]).count(111) == 1, "treekid's leak reported")
        lock = os.path.join(out, ".hnx.lck")
        check(os.path.exists(lock) and open(lock, "rb").read() == b"0\n", "the lock file holds 0")
        check(os.path.exists(os.path.join(out, "qr_treekid.exe_%s.log" % kid)), "treekid ran under the checker")
        check(not glob.glob(os.path.join(out, "qr_treeother*")), "treeother ran natively: %r" % os.listdir(out))
        parent_status = os.path.join(out, "qr_tree.log")
        if os.path.exists(parent_status):
            text = read(parent_status)
            check("Start process natively: " in text and "treeother.exe" in text,
                  "the parent's status file says treeother started natively")
        else:
            check(False, "parent status file")

    # A -status-file of the parent's own is replaced in the children's copy.
    with hnxrun.ResultDir() as out:
        mine = os.path.join(out, "parent status.log")
        vmlog = os.path.join(out, "vm.log")
        cmd = [args.winerun, args.zov, "-vmlog", hnxrun.win(vmlog), "-follow_execv", "-t", hnxrun.win(args.tool),
               "-result-dir", hnxrun.win(out), "-status-file", hnxrun.win(mine), "--",
               hnxrun.win(os.path.join(args.apps, "tree.exe"))]
        p = hnxrun.run_program(cmd, cwd=out)
        kid, other = child_ids(p.stdout.replace("\r\n", "\n"))
        check(p.returncode == 7 and os.path.exists(mine), "own status file: the parent writes it")
        check(os.path.exists(os.path.join(out, "qr_treekid.exe_%s.log" % kid)), "own status file: the child has its own")
        lines = [ln for ln in read(vmlog).splitlines() if "starts under the VM" in ln] if os.path.exists(vmlog) else []
        check(len(lines) == 2 and all(ln.count("-status-file") == 1 and "parent status.log" not in ln for ln in lines),
              "own status file: one switch in each child's command line, with the child's name: %r" % lines)

    # A child whose path holds blanks: its command line is split as the C
    # runtime splits it, so the tool sees the whole path as its program.
    with hnxrun.ResultDir("out dir") as out:
        folder = os.path.join(out, "kid & co")
        os.makedirs(folder)
        kid_exe = os.path.join(folder, "treekid.exe")
        shutil.copy(os.path.join(args.apps, "treekid.exe"), kid_exe)
        cmd = [args.winerun, args.zov, "-follow_execv", "-t", hnxrun.win(args.tool), "-result-dir", hnxrun.win(out),
               "--", hnxrun.win(os.path.join(args.apps, "tree.exe")), hnxrun.win(kid_exe)]
        p = hnxrun.run_program(cmd, cwd=out)
        kid, _ = child_ids(p.stdout.replace("\r\n", "\n"))
        check(p.returncode == 7 and kid and "parent: %s 11" % hnxrun.win(kid_exe) in p.stdout,
              "blanks in the path: output and status: %r %r" % (p.stdout, p.stderr[-800:]))
        status = os.path.join(out, "qr_treekid.exe_%s.log" % kid)
        check(os.path.exists(status), "blanks in the path: the child's status file: %r" % os.listdir(out))
        parent = os.path.join(out, "qr_tree.log")
        check(os.path.exists(parent) and "<arg>%s</arg>" % hnxrun.win(kid_exe).replace("&", "&amp;") in read(parent),
              "blanks in the path: the parent announces the child by its whole path")
        check(reports(out).get("treekid") is not None, "blanks in the path: the child reports")

    # Without the switch the children are not followed.
    with hnxrun.ResultDir() as out:
        code, stdout, stderr = run_tree(args, out, [], follow=False)
        check(code == 7 and without_ids(stdout) == native_out, "not followed: output unchanged")
        check(sorted(reports(out)) == ["tree"], "not followed: only the parent reports: %r" % reports(out))
        check(not glob.glob(os.path.join(out, "qr_tree*.exe_*")), "not followed: no child status files")


if __name__ == "__main__":
    sys.exit(main())
