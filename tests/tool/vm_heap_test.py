#!/usr/bin/env python3
"""The checker's and the VM's own heap work stays out of the report: a program
that leaks nothing gets a report without a single entry, in both formats.
Before the tool and the VM libraries had heaps of their own, hello.exe's report
held thousands of blocks "in msvcrt.dll:malloc" that were the checker's."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402


def entries(text):
    """The numbered entries of a text report and the blocks of an XML one."""
    return re.findall(r"^\s+\d{4} tid=.*$", text, re.M) + re.findall(r"<diag\b[^>]*>", text)


def heap_imports_of_text(text, names):
    """Names of `names` that an objdump -p listing imports from msvcrt.dll."""
    found, dll = set(), None
    for line in text.splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            dll = m.group(1).lower()
            continue
        m = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)$", line)
        if m and dll == "msvcrt.dll" and m.group(1) in names:
            found.add(m.group(1))
    return found


def heap_imports(path, names):
    out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], capture_output=True, text=True)
    if out.returncode != 0:
        return {"(objdump failed: %s)" % out.stderr.strip()[:200]}
    return heap_imports_of_text(out.stdout, names)


def main():
    a = hnxrun.parse_args()
    failures = []

    def check(name, cond, detail):
        if not cond:
            failures.append("%s: %s" % (name, detail))

    # hello.exe mallocs and frees once. (A program that loads a library keeps
    # a few blocks of ntdll's loader: its own, and reported.)
    cases = [
        ("hello text", "hello.exe", [], ["-no-xml"], 3, "No leaks found."),
        ("hello xml", "hello.exe", [], [], 3, "No leaks found"),
    ]
    for name, app, app_args, knobs, status, empty in cases:
        with hnxrun.ResultDir() as out:
            r = hnxrun.run(a, app, app_args, knobs=knobs, result_dir=out)
            check(name + ": status", r.returncode == status, r.describe())
            if r.report is None:
                check(name + ": report", False, "no report in %s" % os.listdir(out))
                continue
            text = r.read(r.report)
            found = entries(text)
            check(name + ": no entries", not found, "%d entries, first %r" % (len(found), found[:3]))
            check(name + ": says so", empty in text, text[-1500:])
            check(name + ": nothing of msvcrt", "msvcrt.dll:malloc" not in text, text[-1500:])

    # With handle and window checking the window-destroy helper is loaded too:
    # still nothing.
    with hnxrun.ResultDir() as out:
        r = hnxrun.run(a, "hello.exe", [], knobs=["-no-xml", "-check-resource-leaks", "-check-window-handles"],
                       result_dir=out)
        text = r.read(r.report) if r.report else ""
        check("hello handles: no entries", r.report is not None and not entries(text) and
              "No leaks found." in text, r.describe() + " " + text[-1500:])

    # The cause, at its root: none of our libraries in the process imports
    # the C runtime's heap entries (they would land in the application's heap).
    heap = {"malloc", "calloc", "realloc", "free", "_strdup", "_wcsdup"}
    bin_dir = os.path.dirname(a.tool)
    for lib in ("hnx.dll", "zovvm.dll", "zovvm_core.dll"):
        found = heap_imports(os.path.join(bin_dir, lib), heap)
        check(lib + ": no C runtime heap imports", found == set(), str(sorted(found)))
    check("self-test: heap imports are seen", heap_imports_of_text(
        "\tDLL Name: msvcrt.dll\n\t1ac030\t 1018  malloc\n", heap) == {"malloc"}, "the import reader misses imports")

    # The comparison itself: an entry of a report is found.
    sample = "  0001 tid=276  353592 bytes allocated (8577 blocks)\n    in 0x1 msvcrt.dll:malloc\n"
    check("self-test", len(entries(sample)) == 1 and len(entries('<diag kind="x">')) == 1,
          "the entry pattern misses entries")

    for f in failures:
        print("FAIL", f)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
