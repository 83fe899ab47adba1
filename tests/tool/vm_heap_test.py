#!/usr/bin/env python3
"""The checker's and the VM's own heap work stays out of the report: a program
that leaks nothing gets a report without a single entry, in both formats.
Before the tool and the VM libraries had heaps of their own, hello.exe's report
held thousands of blocks "in msvcrt.dll:malloc" that were the checker's."""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402


def entries(text):
    """The numbered entries of a text report and the blocks of an XML one."""
    return re.findall(r"^\s+\d{4} tid=.*$", text, re.M) + re.findall(r"<diag\b[^>]*>", text)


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
