#!/usr/bin/env python3
"""Runs zov.exe under Wine with the image test tool and a program that loads
and frees a library while it runs; checks the tool's image callbacks and the
client's probes of ntdll, and the VM's log of those probes."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

NTDLL_ROUTINES = ["NtMapViewOfSection", "NtUnmapViewOfSection", "NtCreateProcess",
                  "NtCreateProcessEx", "NtCreateUserProcess", "NtCreateThread",
                  "NtCreateThreadEx", "NtResumeThread", "NtTerminateProcess"]


def win(path):
    return "Z:" + path.replace("/", "\\")


def main():
    ap = argparse.ArgumentParser()
    for name in ("winerun", "zov", "tool", "app", "lib"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    failures = []

    def check(name, cond, detail):
        if not cond:
            failures.append(f"{name}: {detail}")

    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "vm.log")
        p = subprocess.run([a.winerun, a.zov, "-vmlog", win(log), "-t", win(a.tool), "--",
                            win(a.app), win(a.lib)],
                           capture_output=True, text=True, timeout=600, errors="replace")
        vmlog = open(log, errors="replace").read() if os.path.exists(log) else ""
    out = p.stdout.replace("\r\n", "\n")
    lines = out.splitlines()
    detail = f"stdout {out!r}, stderr {p.stderr!r}"
    check("status", p.returncode == 0, f"status {p.returncode}, {detail}")

    # One load callback for the first LoadLibrary (the second only counts a
    # reference), one unload callback for the FreeLibrary that unmaps.
    steps = [l for l in lines
             if l.startswith("app:") or re.match(r"tool: (un)?load image_e2e_lib\.dll", l)]
    offset = re.findall(r"app: ImageE2eAnswer at \+(\d+) gives 42", out)
    expected = ["app: load 1",
                f"tool: load image_e2e_lib.dll ImageE2eAnswer at +{offset[0] if offset else '?'}",
                "app: load 2",
                f"app: ImageE2eAnswer at +{offset[0] if offset else '?'} gives 42",
                "app: free 1", "app: free 2", "tool: unload image_e2e_lib.dll", "app: done"]
    check("callbacks", steps == expected, f"{steps} instead of {expected}")
    check("counts", "tool: library loads 1, unloads 1" in lines, detail)

    # Every routine that this ntdll exports is probed when ntdll is processed,
    # before the program runs, and its bytes are back once the process ends.
    missing = [r for r in NTDLL_ROUTINES if f"tool: ntdll exports no {r}" in lines]
    exported = len(NTDLL_ROUTINES) - len(missing)
    check("ntdll exports", exported >= 7, f"missing {missing}")
    probed = [l for l in lines if l.startswith("tool: ntdll routines probed")]
    check("probed", probed == [f"tool: ntdll routines probed: {exported}"], detail)
    check("probed first", probed and lines.index(probed[0]) < lines.index("app: load 1")
          if "app: load 1" in lines else False, detail)
    check("restored", f"tool: ntdll routines restored at exit: {exported}" in lines, detail)
    check("restored last", lines and lines[-1].startswith("tool: library loads"), detail)

    # The VM's log: each probe passed the safety check just before it was
    # planted, and none was refused.
    log_lines = vmlog.splitlines()
    for r in NTDLL_ROUTINES:
        if r in missing:
            continue
        # The routine carries one of the routine's names: Nt or its Zw alias.
        at = [i for i, l in enumerate(log_lines)
              if re.search(f"RTN_InsertProbe: replacing routine (Nt|Zw){r[2:]}$", l.rstrip())]
        check(f"vmlog {r}", len(at) == 1 and any(
            "RTN_CheckForSafeProbe: tag = PROBE_TAG_OK" in l for l in log_lines[max(0, at[0] - 3):at[0]]),
            f"{at} in {vmlog!r}")
    check("vmlog refusals", "cannot probe" not in vmlog and "not fully functional" not in out + p.stderr,
          vmlog)

    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
