"""Runs the leak checker on a test program under Wine, for the tool tests.

    import hnxrun
    args = hnxrun.parse_args()          # --winerun --zov --tool --apps
    with hnxrun.ResultDir() as out:     # a fresh folder, removed afterwards
        r = hnxrun.run(args, "spine.exe", ["return"], knobs=[...], result_dir=out)
        r.returncode, r.stdout, r.stderr, r.status_file, r.log_file, r.report

Paths handed to Windows are Z: paths; run() passes -result-dir itself unless
the knobs already hold one, and finds the status file, the tool log and the
report in the result folder by their names."""
import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile


# Bound of one program's run: only a hang takes this long, also on a busy
# machine with two cores.
HANG = 600


def win(path):
    """The Z: path under Wine of a host path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class ImageSymbols:
    """The routines of a test program or DLL, from binutils (an independent
    oracle): base is its preferred image base, syms its code symbols as
    sorted (address, name without argument list) pairs."""

    def __init__(self, path):
        self.path = path
        head = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True,
                              text=True, check=True).stdout
        self.base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", head, re.M).group(1), 16)
        self.syms = []
        nm = subprocess.run(["x86_64-w64-mingw32-nm", "-C", path], capture_output=True, text=True,
                            check=True).stdout
        for line in nm.splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3 and parts[1] in "Tt":
                self.syms.append((int(parts[0], 16), parts[2].split("(")[0]))
        self.syms.sort()
        self._sources = {}

    def routine(self, rva):
        """The routine holding an image-relative address, or None."""
        addr, best = self.base + rva, None
        for a, name in self.syms:
            if a > addr:
                break
            best = name
        return best

    def source(self, rva):
        """(file base name, line) of an image-relative address, or (None, 0)."""
        if rva not in self._sources:
            out = subprocess.run(["x86_64-w64-mingw32-addr2line", "-e", self.path,
                                  hex(self.base + rva)], capture_output=True, text=True).stdout
            m = re.search(r"([^/\\]+):(\d+)", out.strip())
            self._sources[rva] = (m.group(1), int(m.group(2))) if m else (None, 0)
        return self._sources[rva]


def read_text(path):
    """A file's text as UTF-8, undecodable bytes replaced."""
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def instructions(path):
    """(address, text) of every instruction of a test image, in order, from
    binutils' disassembly."""
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", path],
                             capture_output=True, text=True, check=True).stdout
    insns = []
    for line in listing.splitlines():
        m = re.match(r"\s+([0-9a-f]+):\s+(.*)$", line)
        if m:
            insns.append((int(m[1], 16), m[2].strip()))
    return insns


def parse_args(extra=None, parts=None):
    """The paths every tool test gets; with parts (the script's PARTS), also
    --part, which runs one of them (every part runs without it)."""
    ap = argparse.ArgumentParser()
    for name in ("winerun", "zov", "tool", "apps"):
        ap.add_argument("--" + name, required=True)
    for name in extra or ():
        ap.add_argument("--" + name)
    if parts:
        ap.add_argument("--part", choices=parts)
    a = ap.parse_args()
    for name in ("winerun", "zov", "tool", "apps"):
        setattr(a, name, os.path.abspath(getattr(a, name)))
    return a


def runs_part(args, name):
    """Whether this run of a script with parts runs the part named."""
    return getattr(args, "part", None) in (None, name)


def part_dir(args, name, dir_name="out"):
    """A fresh result folder (see ResultDir) once when this run runs the
    part named, none otherwise: "for out in part_dir(args, 'xml'):" runs
    its body in one ctest entry of the script only."""
    if runs_part(args, name):
        with ResultDir(dir_name) as out:
            yield out


class ResultDir:
    """A fresh temporary folder; the name may hold text (blanks, '&')."""

    def __init__(self, name="out"):
        self.name = name

    def __enter__(self):
        self.base = tempfile.mkdtemp(prefix="hnx_")
        path = os.path.join(self.base, self.name)
        os.makedirs(path)
        return path

    def __exit__(self, *exc):
        shutil.rmtree(self.base, ignore_errors=True)


def run_program(cmd, timeout=None, cwd=None, env=None):
    """Runs a command (a program under winerun, say) to its end and returns a
    CompletedProcess with its exit status and text output, line ends read as
    a text-mode pipe reads them.

    The output goes to files, not pipes, and only the command's own end is
    waited for: a Wine system process that the program happened to start
    (the desktop process at its first window, say) inherits the standard
    handles and outlives it, and would hold a pipe open until the timeout.
    At the timeout (HANG by default) the command's whole process group is
    ended and TimeoutExpired raised, with the output so far."""
    timeout = timeout or HANG
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, cwd=cwd, env=env, start_new_session=True)

        def text(f):
            f.seek(0)
            # As a text-mode pipe reads it: every line end becomes "\n".
            return f.read().decode("utf-8", errors="replace").replace("\r\n", "\n").replace("\r", "\n")

        try:
            code = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
            proc.wait()
            raise subprocess.TimeoutExpired(cmd, timeout, output=text(out), stderr=text(err))
        return subprocess.CompletedProcess(cmd, code, text(out), text(err))


class Result:
    def __init__(self, proc, result_dir, app_base):
        self.returncode = proc.returncode
        self.stdout = proc.stdout.replace("\r\n", "\n")
        self.stderr = proc.stderr.replace("\r\n", "\n")
        self.result_dir = result_dir
        self.status_file = os.path.join(result_dir, "qr_%s.log" % app_base)
        self.log_file = os.path.join(result_dir, "%s_hnx.log" % app_base)
        reports = sorted(glob.glob(os.path.join(result_dir, "%s_*.vsk" % app_base)) +
                         glob.glob(os.path.join(result_dir, "%s_*.qrd" % app_base)))
        self.report = reports[0] if reports else None

    def read(self, path):
        return read_text(path)

    def describe(self):
        return "status %r, stdout %r, stderr %r" % (self.returncode, self.stdout, self.stderr[-2000:])


def run(args, app, app_args=(), knobs=(), result_dir=None, timeout=None, env=None):
    """Runs zov.exe -t hnx.dll [knobs] -- <apps>/<app> [app_args]; with a
    result folder, -result-dir names it (unless the knobs name one)."""
    knobs = list(knobs)
    if result_dir is not None and "-result-dir" not in knobs:
        knobs = ["-result-dir", win(result_dir)] + knobs
    cmd = [args.winerun, args.zov, "-t", win(args.tool)] + knobs + ["--", win(os.path.join(args.apps, app))]
    cmd += list(app_args)
    proc = run_program(cmd, timeout=timeout, cwd=result_dir or None, env=env)
    base = os.path.splitext(os.path.basename(app))[0]
    return Result(proc, result_dir or os.getcwd(), base)
