"""Many threads allocating and releasing at once under the checker, while
short-lived threads start and end beside them (their start and end run the
loader's notifications, which allocate and free with the loader's lock held).
Each run must end within its time limit, print the program's own result, and
report exactly the blocks the program leaked on purpose: one of 4242 bytes
per worker, allocated in leakOne(). Runs with no stacks, default stacks and
stack depth 16. Then handles made in a library's DllMain (the loader's lock
held) while another thread keeps the checker busy: the run must end, with
exactly the handles DllMain leaked."""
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
    # The program's own frames of each leak, innermost first: leakOne()
    # called by worker(), whatever the stacks' numbering after the
    # compactions the run makes and whichever thread's cached frames the
    # capture continued. Without stacks: leakOne() alone.
    want = ["leakOne"] if "-no-stacks" in label else ["leakOne", "worker"]
    app = os.path.basename(exe).lower()
    for d in diags:
        names = []
        for loc in re.findall(r"<loc>(.*?)</loc>", d, re.S):
            mod = re.search(r"<mod>(.*?)</mod>", loc)
            rva = re.search(r"<rva>(0x[0-9a-fA-F]+)</rva>", loc)
            if mod is None or rva is None or not mod.group(1).lower().endswith("\\" + app):
                continue
            name = function_at(exe, int(rva.group(1), 16)) or "?"
            names.append(name.replace("(anonymous namespace)::", "").split("(")[0])
        if names != want:
            fail("%s: the program's frames of a leak are %r, expected %r" % (label, names, want))
            return


# Handle entries of a text report: (kind, first routine of the test library).
HANDLE_ENTRY = re.compile(r"^  \d{4,} tid=\d+  (?:timestamp=\d+  )?(.+?): 0x[0-9a-f]{16}$")
LIB_FRAME = re.compile(r"dllmainhandles\.dll:(\w+)")
DLLMAIN_LOADS = 12


def handle_entries(text):
    text = text.replace("\r\n", "\n")
    start = text.find("\nChecking for possible handle leaks\n")
    if start < 0:
        return None
    entries = []
    for line in text[start:].split("\n"):
        m = HANDLE_ENTRY.match(line)
        if m:
            entries.append([m.group(1), None])
        elif entries and entries[-1][1] is None:
            f = LIB_FRAME.search(line)
            if f:
                entries[-1][1] = f.group(1)
    return sorted((k, r or "") for k, r in entries)


def check_dllmain_handles(args):
    """A library's DllMain makes handles (the loader's lock held) while
    another thread makes and releases handles, blocks and threads under the
    checker: the run ends, and exactly the handles DllMain leaked are
    reported, charged to the routine that made them."""
    label = "handles made in DllMain"
    with hnxrun.ResultDir() as out:
        try:
            r = hnxrun.run(args, "dllmain_handles.exe", [str(DLLMAIN_LOADS)],
                           knobs=["-check-resource-leaks", "-no-xml"], result_dir=out, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            fail("%s: the run did not end within %d s (hang)" % (label, RUN_TIMEOUT))
            return
        if r.returncode != 0 or "dllmain_handles: done %d" % DLLMAIN_LOADS not in r.stdout:
            fail("%s: %s" % (label, r.describe()))
            return
        entries = handle_entries(r.read(r.report)) if r.report else None
    want = sorted([("Synchronization Object handle", "leakedByDllMain")] * DLLMAIN_LOADS +
                  [("Critical Section object", "leakedByDllMain")] * DLLMAIN_LOADS)
    if entries != want:
        fail("%s: handle entries %r, expected %r" % (label, entries, want))


def main():
    args = hnxrun.parse_args()
    exe = os.path.join(args.apps, APP)
    configs = [("-no-stacks", ["-no-stacks"]), ("-no-stacks", ["-no-stacks"]), ("default stacks", []),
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
    check_dllmain_handles(args)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
