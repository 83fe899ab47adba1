"""Interception of allocation and release routines, end to end: each case of
alloc_cases.exe runs under the checker with the internal-table dump, and the
live blocks whose call site lies in one of the program's own case functions
must be exactly the blocks the program says it left (address, size and the
function that called the allocation routine): nothing it freed, nothing
missing. Also: double-deallocation checking, thread records and names."""
import glob
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402

APP = "alloc_cases.exe"
# The program's own allocating functions; blocks with call sites elsewhere
# (the runtime's start-up, Wine's libraries) are not the case's.
OWN = re.compile(r"(?:^|::)(case_\w+|custom_\w+|beginBody|namedThread)\(")

# Groups of runs, each a ctest entry of its own.
PARTS = ("cases-a", "cases-b", "double-free", "names")
CASES = {"cases-a": ("malloc", "threads", "cpp", "heap", "global", "realloc"),
         "cases-b": ("calloc", "exception", "custom", "beginthread", "pause", "large")}

failures = []


def fail(text):
    failures.append(text)
    print("FAIL: " + text, flush=True)


class Symbols:
    """Function ranges of the program, from its symbol table."""

    def __init__(self, exe):
        out = subprocess.run(["x86_64-w64-mingw32-nm", "-C", "--defined-only", exe],
                             capture_output=True, text=True, check=True).stdout
        self.funcs = []
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in ("t", "T"):
                self.funcs.append((int(parts[0], 16), parts[2]))
        self.funcs.sort()
        head = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True,
                              check=True).stdout
        self.image_base = int(re.search(r"ImageBase\s+([0-9a-fA-F]+)", head).group(1), 16)

    def function_at(self, address, load_base):
        a = address - load_base + self.image_base
        best = None
        for start, name in self.funcs:
            if start > a:
                break
            best = name
        return best


def parse_dump(path):
    """Sections of the internal-table dump: live blocks and thread lines."""
    with open(path, "rb") as f:
        lines = f.read().decode("latin-1").split("\r\n")
    blocks = []
    threads = []
    section = None
    for i, line in enumerate(lines):
        if line.startswith("\t"):
            section = line.strip()
            if section == "AllocationEntry" and i + 1 < len(lines):
                f = lines[i + 1].split(",")
                blocks.append({"block": int(f[0]), "site": int(f[1]), "size": int(f[4])})
            continue
        if section == "CHNThreadManager" and line:
            f = line.split(",")
            threads.append({"birth": int(f[0]), "death": int(f[1]), "tid": int(f[2]),
                            "birthStack": int(f[3]), "deathStack": int(f[4])})
    return blocks, threads


def run_case(args, symbols, case, knobs=()):
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(args, APP, [case], knobs=["-dump"] + list(knobs), result_dir=out)
        dumps = glob.glob(os.path.join(out, "*_dump"))
        log = r.read(r.log_file) if os.path.exists(r.log_file) else ""
        if r.returncode != 0 or "DONE" not in r.stdout:
            fail("%s: the program did not finish: %s" % (case, r.describe()))
            return None
        if not dumps:
            fail("%s: no internal-table dump in %s" % (case, os.listdir(out)))
            return None
        blocks, threads = parse_dump(dumps[0])
        report = r.read(r.report) if r.report else ""
    base = int(re.search(r"^BASE ([0-9A-Fa-f]+)$", r.stdout, re.M).group(1), 16)
    kept = set()
    for m in re.finditer(r"^KEEP ([0-9A-Fa-f]+) (\d+) (\w+)$", r.stdout, re.M):
        kept.add((int(m.group(1), 16), int(m.group(2)), m.group(3)))
    live = set()
    for b in blocks:
        name = symbols.function_at(b["site"], base) or ""
        own = OWN.search(name)
        if own:
            live.add((b["block"], b["size"], own.group(1)))
    return {"stdout": r.stdout, "report": report, "kept": kept, "live": live, "threads": threads, "log": log,
            "blocks": blocks, "base": base}


def fmt(entries):
    return ", ".join("%#x/%d/%s" % e for e in sorted(entries))


def expect_exact(case, res):
    if res is None:
        return
    if not res["kept"]:
        fail("%s: the program kept no block" % case)
    missing = res["kept"] - res["live"]
    extra = res["live"] - res["kept"]
    if missing:
        fail("%s: blocks the program left, not recorded as live: %s" % (case, fmt(missing)))
    if extra:
        fail("%s: live blocks the program did not leave: %s" % (case, fmt(extra)))
    for line in res["stdout"].splitlines():
        if line.startswith("unexpected"):
            fail("%s: %s" % (case, line))


def main():
    args = hnxrun.parse_args(parts=PARTS)
    symbols = Symbols(os.path.join(args.apps, APP))

    # The live blocks of each case are exactly those the program left.
    for case in [c for part, cases in CASES.items() if hnxrun.runs_part(args, part) for c in cases]:
        res = run_case(args, symbols, case)
        expect_exact(case, res)
        if case == "large" and res is not None:
            # Blocks of 4 GiB and more (a real malloc and realloc, custom-heap
            # sizes told through the annotation API): recorded with all 64
            # bits of their size, and the report lists each with that size.
            reported = [int(v) for v in re.findall(r"<size>(\d+)</size>", res["report"])]
            big = [(size, function) for _, size, function in sorted(res["kept"]) if size >= 1 << 32]
            if len(big) != 4:
                fail("large: expected 4 blocks of 4 GiB and more, the program kept %r" % big)
            for size, function in big:
                if size not in reported:
                    fail("large: the report lists no leak of %d bytes (from %s); its sizes: %r" %
                         (size, function, reported))
    # Stack levels compare as unsigned 64-bit addresses: a stack whose
    # addresses have bit 31 set is recorded like any other.
    if hnxrun.runs_part(args, "cases-b"):
        expect_exact("high_stack", run_case(args, symbols, "high_stack", ["-no-stacks"]))

    # Double deallocation: the second free is kept from the heap (the run
    # finishes) and reported once; reused memory is no double free.
    # Then two repeated releases in a row (free, then HeapFree): each report
    # names the repeated release and the program's own first release of that
    # block, with the block's size, although both addresses are used and
    # released again before the end.
    res = None
    if hnxrun.runs_part(args, "double-free"):
        res = run_case(args, symbols, "double_free", ["-check-double-deallocation"])
        expect_exact("double_free", res)
    if res is not None:
        addresses = [int(a, 16) for a in re.findall(r"^DOUBLE ([0-9A-Fa-f]+)$", res["stdout"], re.M)]
        if len(addresses) != 3:
            fail("double_free: the program did not get past the second frees: %r" % res["stdout"])
        else:
            # One invalid deallocation (diag 1010) at each address freed twice.
            found = re.findall(r"<type>1010</type>\s*<message>\s*<addr_arg>(\d+)</addr_arg>", res["report"])
            if sorted(int(a) for a in found) != sorted(addresses):
                fail("double_free: invalid deallocations reported %r, expected one at each of %r" %
                     (found, addresses))
        expected = {addresses[1]: ("second_free", "first_free", 40),
                    addresses[2]: ("second_heap_free", "first_heap_free", 124)} if len(addresses) == 3 else {}
        seen = {}
        for diag in re.findall(r"<diag id=\"\d+\">.*?</diag>", res["report"], re.S):
            if "<type>1010</type>" not in diag:
                continue
            address = int(re.search(r"<addr_arg>(\d+)</addr_arg>", diag).group(1))
            first_frame = lambda part: (
                lambda m: symbols.function_at(int(m.group(2), 16) + symbols.image_base, symbols.image_base)
                if m and m.group(1).lower().endswith("alloc_cases.exe") else None)(
                re.search(r"<loc>\s*<mod>([^<]*)</mod>\s*<rva>(0x[0-9a-fA-F]+)</rva>", part))
            thread = re.search(r"<thread>.*?</thread>", diag, re.S)
            freed = re.search(r"<object>.*?<size>(\d+)</size>.*?<destroyed>(.*?)</destroyed>", diag, re.S)
            seen[address] = (first_frame(thread.group(0)) if thread else None,
                             first_frame(freed.group(2)) if freed else None,
                             int(freed.group(1)) if freed else None)
        for address, (repeat, first, size) in expected.items():
            got = seen.get(address)
            name = lambda n: n and (lambda m: m.group(1) if m else n)(re.search(r"(\w+)\(", n))
            got = got and (name(got[0]), name(got[1]), got[2])
            if got != (repeat, first, size):
                fail("double_free: at %#x expected repeated release in %s, first release in %s of %d "
                     "bytes; the report has %r" % (address, repeat, first, size, got))

    # Thread records: every thread created by the program has a birth stack,
    # and names given through the annotation API and the naming exception.
    res = run_case(args, symbols, "names", ["-verbose"]) if hnxrun.runs_part(args, "names") else None
    if res is not None:
        if "NAMES DONE" not in res["stdout"]:
            fail("names: the malformed naming exceptions hurt the program")
        tids = {}
        for m in re.finditer(r"^THREAD (\d+) (\d)$", res["stdout"], re.M):
            tids[int(m.group(2))] = int(m.group(1))
        by_tid = {t["tid"]: t for t in res["threads"]}
        for which, tid in sorted(tids.items()):
            t = by_tid.get(tid)
            if t is None:
                fail("names: thread %d (%d) has no record" % (tid, which))
            elif t["birthStack"] == 0xFFFFFFFF:
                fail("names: thread %d has no birth stack: %r" % (tid, t))

        # The thread that ends the process gets its death stack there.
        main_tid = int(re.search(r"^MAIN (\d+)$", res["stdout"], re.M).group(1))
        if by_tid.get(main_tid, {}).get("deathStack", 0xFFFFFFFF) == 0xFFFFFFFF:
            fail("names: the main thread has no death stack: %r" % by_tid.get(main_tid))
        expected = {0: "worker-ansi", 1: "worker-wide", 2: "worker-raised"}
        named = dict((int(m.group(2)), m.group(1)) for m in
                     re.finditer(r"setThreadName: set thread name=(.*) for (\d+)", res["log"]))
        for which, name in expected.items():
            tid = tids.get(which)
            if tid is None or named.get(tid) != name:
                fail("names: thread %s not named %r: %r" % (tid, name, named))
        for which in (3, 4):
            if tids.get(which) in named:
                fail("names: a malformed naming exception named a thread: %r" % named)
        if any(n not in expected.values() for n in named.values()):
            fail("names: names from malformed exceptions: %r" % named)

    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("all probe cases passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
