#!/usr/bin/env python3
"""Handle leaks end to end: handles.exe opens handles of every family under
the checker with -check-resource-leaks (and -check-window-handles), leaks
some on purpose, each from a routine of its own, and closes the rest.

Checked, from the text report (entry kind and the program's own routine),
the XML report (diag codes) and the tool log (handle summary):
- exactly the leaks made on purpose are reported, each with its kind's name
  and its routine, and nothing the program closed;
- nothing of the checker's own threads or of the process itself;
- a child window destroyed with its parent is released by the window-destroy
  helper; a window created inside another window's creation is not recorded;
- without -check-window-handles no window is recorded; without
  -check-resource-leaks there is no handle section at all."""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402

# Routine of the program -> kind name, for each handle leaked on purpose. The
# registry key of leak_registry_key has no kind of the checker's and is not
# followed.
LEAKS = {
    "leak_event_a": "Synchronization Object handle",
    "leak_event_b": "Synchronization Object handle",
    "leak_file": "File handle",
    "leak_thread": "Thread handle",
    "leak_mapping": "FileMapping handle",
    "leak_process": "Process handle",
    "leak_brush": "GDI object handle",
    "leak_dc": "Device Context handle",
    "leak_window": "Window handle",
    "leak_nesting_parent": "Window handle",
}
WINDOW_LEAKS = {k for k, v in LEAKS.items() if v == "Window handle"}
# Mode "more": one handle of each further family. Closed there and not
# reported: an event log, a bitmap and a region deleted with DeleteObject, a
# region handed to a window with SetWindowRgn, a private heap with a block
# (neither the heap nor the block is reported).
MORE = {
    "leak_pipe": "Pipe handle",            # two: both ends, one stack
    "leak_named_pipe": "Pipe handle",
    "leak_find": "FindFirst Object handle",
    "leak_find_ex": "FindFirst Object handle",
    "leak_change_notification": "Change Notification handle",
    "leak_mailslot": "Mailslot handle",
    "leak_heap": "Memory resource handle",
    "leak_snapshot": "Snapshot Object handle",
    "leak_job": "Job Object handle",
    "leak_port": "Synchronization Object handle",
    "leak_semaphore": "Synchronization Object handle",
    "leak_critical_section": "Critical Section object",
    "leak_token": "Token handle",
    "leak_duplicate_of_event": "Synchronization Object handle",  # the kind of its source
    "leak_own_process": "Process handle",
    "leak_menu_bitmap": "Menu Object handle",
    "leak_screen_dc": "Device Context handle",
    "leak_font": "GDI object handle",
    # reuses the value of a handle closed behind the checker's back: a record
    # of its own, not the stale one of stale_event
    "leak_reused_value": "Synchronization Object handle",
    # brought back from another process (its way there is not recorded)
    "leak_duplicate_from_other_process": "Duplicated handle",
    # GetDCEx with the last error 0 (with another last error it is not recorded)
    "leak_getdcex": "Device Context handle",
}
# Report codes of the kinds above (XML diag type).
CODES = {
    "Synchronization Object handle": 1031,
    "File handle": 1025,
    "Thread handle": 1030,
    "FileMapping handle": 1025,
    "Process handle": 1030,
    "GDI object handle": 1041,
    "Device Context handle": 1040,
    "Window handle": 1056,
}
# Each run below is a ctest entry of its own.
PARTS = ("text", "xml", "no-windows", "more", "badptr", "unknown", "default")
# Diag codes that are not handle leaks.
NOT_HANDLES = {201, 231, 1010, 1012}

ENTRY = re.compile(r"^  \d{4,} tid=\d+  (?:timestamp=\d+  )?(.+?): 0x[0-9a-f]{16}$")
FRAME = re.compile(r"handles\.exe:(\w+) \(")
# Helpers of the program that are never the routine a leak is charged to.
HELPERS = {"createWindow"}


def text_entries(report):
    """[(kind name, [program routines innermost first])] of the handle
    section of a text report."""
    text = open(report, "rb").read().decode("utf-8", "replace").replace("\r\n", "\n")
    start = text.find("\nChecking for possible handle leaks\n")
    if start < 0:
        return None
    entries = []
    for line in text[start:].split("\n"):
        m = ENTRY.match(line)
        if m:
            entries.append((m.group(1), []))
        elif entries and line.strip():
            f = FRAME.search(line)
            if f:
                entries[-1][1].append(f.group(1))
    return entries


def charged_routine(routines):
    for r in routines:
        if r not in HELPERS:
            return r
    return None


def compare(entries, expected, twice=()):
    """Differences between the reported (kind, routine) pairs and the
    expected ones, as text lines (empty when they agree); the routines in
    twice leak two handles."""
    got = collections.Counter((kind, charged_routine(rs)) for kind, rs in entries)
    want = collections.Counter()
    for routine, kind in expected.items():
        want[(kind, routine)] = 2 if routine in twice else 1
    out = []
    for key in sorted(set(got) | set(want), key=str):
        if got[key] != want[key]:
            out.append("%s from %s: reported %d, expected %d" % (key[0], key[1], got[key], want[key]))
    return out


def xml_codes(report):
    root = ET.parse(report).getroot()
    codes = collections.Counter()
    for diag in root.iter("diag"):
        code = int(diag.findtext("type"))
        if code not in NOT_HANDLES:
            codes[code] += 1
    return codes


def main():
    a = hnxrun.parse_args(parts=PARTS)
    failures = []

    def check(name, cond, detail=""):
        print("%s: %s%s" % ("ok" if cond else "FAIL", name, "" if cond else " -- " + detail))
        if not cond:
            failures.append(name)

    # The comparison itself must see a wrong expectation.
    sample = [("File handle", ["leak_file", "main"]), ("Window handle", ["createWindow", "leak_window"])]
    check("comparison accepts what it is given",
          compare(sample, {"leak_file": "File handle", "leak_window": "Window handle"}) == [])
    check("comparison sees a wrong kind", compare(sample, {"leak_file": "Pipe handle",
                                                           "leak_window": "Window handle"}) != [])
    check("comparison sees a missing leak", compare(sample, {"leak_file": "File handle"}) != [])

    helper = os.path.join(os.path.dirname(a.tool), "hnxhelper.dll")
    child = hnxrun.win(os.path.join(a.apps, "hello.exe"))

    def run(out, knobs, mode="all", env=None):
        r = hnxrun.run(a, "handles.exe", [hnxrun.win(out), child, mode], knobs=knobs, result_dir=out, env=env)
        ok = r.returncode == 0 and "handles done" in r.stdout
        check("program runs to its end (%s)" % " ".join(knobs), ok, r.describe())
        return r if ok else None

    check("window-destroy helper is built beside the tool", os.path.exists(helper), helper)

    # 1. Everything, text report, verbose: entries and the summary.
    for out in hnxrun.part_dir(a, "text"):
        r = run(out, ["-check-resource-leaks", "-check-window-handles", "-no-xml", "-verbose"])
        if r:
            entries = text_entries(r.report) if r.report else None
            check("text report has a handle section", entries is not None, str(r.report))
            if entries is not None:
                diff = compare(entries, LEAKS)
                check("handles reported are exactly those leaked on purpose", not diff, "; ".join(diff))
                routines = {x for _, rs in entries for x in rs}
                check("window made inside another window's creation is not recorded",
                      "create_nested_child" not in routines, str(routines))
                check("child window destroyed with its parent is released",
                      "create_child_of_parent" not in routines, str(routines))
                check("every entry is charged to the program",
                      all(charged_routine(rs) for _, rs in entries), str(entries))
                check("a block the window procedure frees at the window's destruction is not a leak",
                      "alloc_freed_by_window" not in r.read(r.report))
            log = r.read(r.log_file).replace("\r\n", "\n")
            n = len(LEAKS)
            check("summary counts reported handles", "Total leaks reported: %d\n" % n in log,
                  log[log.find("=====") - 10:][:600])
            check("summary counts recorded handles", "Total leaks found:    %d\n" % n in log)
            check("helper loaded without a failure", "hnxhelper library failed" not in log)
            check("the tool's log says it loaded the helper", "Window-destroy helper loaded: " in log)
            # The program closes one handle the checker never saw; the system
            # answers 0 open handles at the start under Wine.
            m = re.search(r"Starting handles:   (\d+)\nUndefined released: (\d+)\n", log)
            check("summary counts releases of unknown handles", m and int(m.group(2)) >= 1, str(m))
            if m:
                warned = ("WARNING: number of unknown released resources is more than \n\t"
                          "number of resource allocated on analysis start\n") in log
                check("summary warns when unknown releases outnumber the handles at the start",
                      warned == (int(m.group(1)) < int(m.group(2))), log[log.find("====="):][:500])

    # 2. XML report: the diag code of each kind.
    for out in hnxrun.part_dir(a, "xml"):
        r = run(out, ["-check-resource-leaks", "-check-window-handles"])
        if r:
            want = collections.Counter(CODES[k] for k in LEAKS.values())
            got = xml_codes(r.report) if r.report else None
            check("XML report holds each leaked handle with its kind's code", got == want,
                  "got %s, expected %s" % (got, want))

    # 3. Without -check-window-handles: no window is recorded, the rest is.
    for out in hnxrun.part_dir(a, "no-windows"):
        r = run(out, ["-check-resource-leaks", "-no-xml"])
        if r:
            entries = text_entries(r.report) if r.report else None
            expected = {k: v for k, v in LEAKS.items() if k not in WINDOW_LEAKS}
            diff = compare(entries or [], expected)
            check("without window checking no window is recorded", entries is not None and not diff,
                  "; ".join(diff))

    # 4. One handle of each further family; closed ones are not reported.
    for out in hnxrun.part_dir(a, "more"):
        r = run(out, ["-check-resource-leaks", "-check-window-handles", "-no-xml"], mode="more")
        if r:
            entries = text_entries(r.report) if r.report else None
            diff = compare(entries or [], MORE, twice={"leak_pipe"})
            check("one handle of each further family, with its kind", entries is not None and not diff,
                  "; ".join(diff))
            check("blocks of a destroyed private heap are not leaks",
                  "alloc_in_destroyed_heap" not in r.read(r.report))

    # 5. A duplicate into a variable the program cannot write: the call fails
    # as it would without the checker, the program goes on, nothing is left.
    for out in hnxrun.part_dir(a, "badptr"):
        r = run(out, ["-check-resource-leaks", "-no-xml"], mode="badptr")
        if r:
            check("duplicate into an unwritable variable fails with ERROR_NOACCESS",
                  "bad target: 0 998" in r.stdout, r.stdout)
            entries = text_entries(r.report) if r.report else None
            check("nothing of it is reported", entries is not None and not compare(entries, {}),
                  str(entries))

    # 6. Calls from code in no module are not recorded (the program itself
    # checks that the last error of a failing one reaches it).
    for out in hnxrun.part_dir(a, "unknown"):
        r = run(out, ["-check-resource-leaks", "-no-xml", "-verbose"], mode="unknown")
        if r:
            log = r.read(r.log_file).replace("\r\n", "\n")
            check("calls from code in no module are not recorded", "Total leaks found:    0\n" in log,
                  log[log.find("====="):][:300])

    # 7. Default run: no handle section, the helper not loaded. In a Wine
    # session of its own: the helper's desktop-wide hook that another test's
    # run sets maps the helper into every process of its session, so only
    # there do the modules of the status file show what the tool loaded.
    for out in hnxrun.part_dir(a, "default"):
        env = dict(os.environ, ZOV_WINEPREFIX=os.path.join(os.getcwd(), "handles_default_prefix"))
        try:
            r = run(out, ["-no-xml"], mode="windows", env=env)
        finally:
            subprocess.run([a.winerun, "--stop-server"], env=env, capture_output=True, timeout=hnxrun.HANG)
        if r:
            text = r.read(r.report) if r.report else ""
            check("default run has no handle section", "Checking for possible handle leaks" not in text,
                  text[-800:])
            # (A run that logs nothing leaves no log.)
            log = r.read(r.log_file) if os.path.exists(r.log_file) else ""
            check("default run does not load the helper", "Window-destroy helper loaded" not in log,
                  "\n".join(l for l in log.splitlines() if "helper" in l))

    # 8. A helper that loads but lacks its entry points is loaded once: one
    # failure in the log, not one per image the program loads afterwards.
    with hnxrun.ResultDir() as out:
        framework = os.path.join(os.path.dirname(out), "framework")
        os.makedirs(framework)
        bin_dir = os.path.dirname(a.tool)
        for name in ("zov.exe", "zovvm.dll", "zovvm_core.dll", "hnx.dll", "symserver.exe"):
            if os.path.exists(os.path.join(bin_dir, name)):
                shutil.copy(os.path.join(bin_dir, name), framework)
        shutil.copy(os.path.join(a.apps, "unloadwalk.dll"), os.path.join(framework, "hnxhelper.dll"))
        copy = argparse.Namespace(**dict(vars(a), zov=os.path.join(framework, "zov.exe"),
                                         tool=os.path.join(framework, "hnx.dll")))
        r = hnxrun.run(copy, "handles.exe", [hnxrun.win(out), child, "windows"],
                       knobs=["-check-resource-leaks", "-check-window-handles", "-no-xml"], result_dir=out)
        check("program runs to its end with a helper lacking its entry points",
              r.returncode == 0 and "handles done" in r.stdout, r.describe())
        log = r.read(r.log_file) if os.path.exists(r.log_file) else ""
        tries = log.count("Get setWinCallback failed")
        check("a helper lacking its entry points is tried once", tries == 1,
              "%d failures logged: %s" % (tries, "\n".join(l for l in log.splitlines() if "helper" in l or "Win" in l)))

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
