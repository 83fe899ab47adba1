"""Many threads allocating and releasing at once under the checker, while
short-lived threads start and end beside them (their start and end run the
loader's notifications, which allocate and free with the loader's lock held).
Each run must end within its time limit, print the program's own result, and
report exactly the blocks the program leaked on purpose: one of 4242 bytes
per worker, allocated in leakOne(). Runs with no stacks, default stacks and
stack depth 16."""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402

APP = "perf_stress.exe"
THREADS = 8
OPS = 20000
# A run takes a few seconds; a run that goes on this long does not end.
RUN_TIMEOUT = hnxrun.HANG

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


def function_at(exe, rva):
    """The name of the program's function holding the relative address."""
    head = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True,
                          check=True).stdout
    base = int(re.search(r"ImageBase\s+([0-9a-fA-F]+)", head).group(1), 16)
    out = subprocess.run(["x86_64-w64-mingw32-nm", "-C", "--defined-only", exe], capture_output=True, text=True,
                         check=True).stdout
    best = None
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in ("t", "T") and not parts[2].startswith("."):
            start = int(parts[0], 16)
            if start <= base + rva and (best is None or start > best[0]):
                best = (start, parts[2])
    return best[1] if best else None


def check_report(label, report, exe):
    if report is None:
        fail("%s: no report" % label)
        return
    with open(report, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    diags = re.findall(r"<diag id=.*?</diag>", text, re.S)
    sizes = [re.search(r"<size>(\d+)</size>", d) for d in diags]
    sizes = [int(m.group(1)) if m else None for m in sizes]
    if sizes != [4242] * THREADS:
        fail("%s: leaks of sizes %r, expected %d of 4242" % (label, sizes, THREADS))
        return
    for d in diags:
        rva = re.search(r"<rva>(0x[0-9a-fA-F]+)</rva>", d)
        name = function_at(exe, int(rva.group(1), 16)) if rva else None
        if name is None or not name.startswith(("(anonymous namespace)::leakOne", "leakOne")):
            fail("%s: leak's first frame is in %r, expected leakOne()" % (label, name))
            return


def main():
    args = hnxrun.parse_args()
    exe = os.path.join(args.apps, APP)
    configs = [("no stacks", ["-no-stacks"]), ("no stacks", ["-no-stacks"]), ("default stacks", []),
               ("default stacks", []), ("stack depth 16", ["-stack-depth", "15"])]
    for label, knobs in configs:
        with hnxrun.ResultDir() as out:
            t0 = time.time()
            try:
                r = hnxrun.run(args, APP, [str(THREADS), str(OPS)], knobs=knobs, result_dir=out,
                               timeout=RUN_TIMEOUT)
            except subprocess.TimeoutExpired:
                fail("%s: the run did not end within %d s (hang)" % (label, RUN_TIMEOUT))
                continue
            print("%s: %.1f s" % (label, time.time() - t0), flush=True)
            expected = "done %d %d" % (THREADS, THREADS * OPS)
            if r.returncode != 0 or expected not in r.stdout:
                fail("%s: %s" % (label, r.describe()))
                continue
            check_report(label, r.report, exe)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
