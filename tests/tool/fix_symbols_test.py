#!/usr/bin/env python3
"""Symbols of a program whose folder name is not plain ASCII: a copy of
qa_threads.exe in a folder named with blanks, '&', a quote and a letter
outside ASCII. The checker must leave the program's standard error as it is
without the checker (no complaint about symbols) and the text report must
name the leaking routines with their source lines, as for the program in an
ordinary folder."""
import argparse
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "apps", "app_qa_threads.cpp")
# The names and lines of the report come from the framework's symbol server,
# which must open the program by its wide name as the tool's own symbol
# engine does.
ROUTINES = ("thread_malloc_leak", "thread_new_leak", "thread_heap_leak", "thread_realloc_leak")


def marked_lines():
    lines = {}
    for no, text in enumerate(open(SOURCE), 1):
        m = re.match(r"NOINLINE [\w*]+ (\w+)\(", text)
        if m:
            current = m.group(1)
        if "// LEAK" in text:
            lines[current] = no
    return lines


def main():
    a = hnxrun.parse_args()
    marked = marked_lines()
    failures = []
    base = tempfile.mkdtemp(prefix="hnx_sym_")
    try:
        folder = os.path.join(base, "dir & it's \u00fc")
        os.makedirs(folder)
        shutil.copy(os.path.join(a.apps, "qa_threads.exe"), folder)
        native = hnxrun.run_program([a.winerun, os.path.join(folder, "qa_threads.exe")])
        args = argparse.Namespace(**vars(a))
        args.apps = folder
        with hnxrun.ResultDir() as out:
            r = hnxrun.run(args, "qa_threads.exe", knobs=["-no-xml"], result_dir=out)
            report = r.read(r.report) if r.report else ""
        if r.returncode != 4:
            failures.append("exit status: " + r.describe())
        if r.stderr != native.stderr.replace("\r\n", "\n"):
            failures.append("standard error %r, without the checker %r" % (r.stderr[-500:], native.stderr))
        if not report:
            failures.append("no report")
        named = [routine for routine in ROUTINES if re.search(
            r"qa_threads\.exe:%s \(.*app_qa_threads\.cpp:%d\)" % (routine, marked[routine]), report)]
        if named != list(ROUTINES):
            failures.append("named %r of %r in the report" % (named, ROUTINES))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
