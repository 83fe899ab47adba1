#!/usr/bin/env python3
"""Runs zov.exe under Wine with the symbols test tool, the symbol-manager
server and a program with static routines, an inline-heavy file and a library
that it loads and frees. Checks, against the binutils oracle (nm, objdump,
addr2line): routines found by name that no export directory names, and the
file and line of every instruction of the test routines; the library's
unload reaching the server; one server for two processes, ending with the
last one."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

APP_ROUTINES = ["SymStaticAlpha", "SymStaticBeta", "SymInlineEntry", "SymDwarf5Routine", "main",
                "__tmainCRTStartup"]
LIB_ROUTINES = ["SymLibHidden", "SymLibExported"]
TOOL_ROUTINES = ["SymStaticAlpha", "SymStaticBeta", "SymInlineEntry", "SymDwarf5Routine", "SymLibHidden",
                 "SymLibExported", "main", "__tmainCRTStartup"]
# Instructions whose lines are compared, per module.
LINE_ROUTINES = {"sym_e2e_app.exe": ["SymStaticAlpha", "SymStaticBeta", "SymInlineEntry", "SymDwarf5Routine",
                                     "SymRelPathRoutine", "__tmainCRTStartup"],
                 "sym_e2e_lib.dll": ["SymLibHidden", "SymLibExported"]}
PREFIX = "x86_64-w64-mingw32-"


def win(path):
    return "Z:" + path.replace("/", "\\")


def unix(path):
    """The Windows form of a path in this prefix back in the host's form; a
    relative one keeps its place, its separators turned."""
    if re.match(r"^[Zz]:\\", path):
        return path[2:].replace("\\", "/")
    if not re.match(r"^[A-Za-z]:", path):
        return path.replace("\\", "/")
    return path


def tool(name):
    return shutil.which(PREFIX + name) or sys.exit(f"{PREFIX}{name} not found")


def image_base(path):
    out = subprocess.run([tool("objdump"), "-p", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", out, re.M).group(1), 16)


def symbols(path):
    out = subprocess.run([tool("nm"), path], capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3 and f[1] in "tT":
            table.setdefault(f[2], int(f[0], 16))
    return table


def instructions(path, routine):
    out = subprocess.run([tool("objdump"), "-d", "--no-show-raw-insn", "--disassemble=" + routine, path],
                         capture_output=True, text=True, check=True).stdout
    return [int(m.group(1), 16) for m in re.finditer(r"^\s+([0-9a-f]+):\s", out, re.M)]


def oracle_lines(path, addresses):
    """addr2line's file and line for each address; line 0 when it has none."""
    out = subprocess.run([tool("addr2line"), "-e", path] + [hex(a) for a in addresses],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    result = []
    for line in out:
        line = re.sub(r" \(discriminator \d+\)$", "", line)
        file, _, number = line.rpartition(":")
        result.append((file, int(number) if number.isdigit() else 0))
    return result


# Bound of one run: it only catches a hang.
HANG = 600


def run(a, cwd, env, args, timeout=HANG):
    return subprocess.run([a.winerun, a.zov, "-t", win(a.tool), "-quomb", "-log_server", "1", "--",
                           win(a.app)] + args, cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout, errors="replace")


def main():
    ap = argparse.ArgumentParser()
    for name in ("winerun", "zov", "tool", "app", "lib", "server"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    failures = []

    def check(name, cond, detail):
        if not cond:
            failures.append(f"{name}: {detail}")

    modules = {"sym_e2e_app.exe": a.app, "sym_e2e_lib.dll": a.lib}
    queries = []      # (module, rva)
    expected = {}     # (module, rva) -> (file, line)
    for module, path in modules.items():
        base = image_base(path)
        addrs = [x for r in LINE_ROUTINES[module] for x in instructions(path, r)]
        check(f"{module} instructions", len(addrs) >= 10, f"only {len(addrs)} found")
        for addr, fl in zip(addrs, oracle_lines(path, addrs)):
            queries.append((module, addr - base))
            expected[(module, addr - base)] = fl

    with tempfile.TemporaryDirectory() as tmp:
        # A Wine prefix of this test's own (in the build tree, where the
        # prefixes are hard-link copies of one template): its wineserver is
        # the session in which symbol servers are found, and no other test's
        # processes share it.
        base_env = dict(os.environ, ZOV_WINEPREFIX=os.path.join(os.getcwd(), "symbols_e2e_prefix"))
        try:
            failures.extend(scenarios(a, tmp, base_env, queries, expected))
        finally:
            subprocess.run([a.winerun, "--stop-server"], env=base_env, capture_output=True, timeout=60)
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print(f"ok: {len(queries)} addresses, routines and unload checked")
    return 0


def scenarios(a, tmp, base_env, queries, expected):
    failures = []

    def check(name, cond, detail):
        if not cond:
            failures.append(f"{name}: {detail}")

    qfile = os.path.join(tmp, "queries.txt")
    with open(qfile, "w") as f:
        for m, rva in queries:
            f.write(f"{m} {rva:x}\n")
    env = dict(base_env, SYM_E2E_QUERIES=win(qfile))
    p = run(a, tmp, env, [win(a.lib)])
    log_path = os.path.join(tmp, "zovtool.log.server")
    server_log = open(log_path, errors="replace").read() if os.path.exists(log_path) else ""

    # Two processes at once: the second registers with the first one's
    # server, which ends when both have gone. The first stays until the file
    # "release" exists, made once the second has run to its end.
    tmp2 = os.path.join(tmp, "two")
    os.mkdir(tmp2)
    release = os.path.join(tmp, "release")
    results = {}

    def one(key, args, timeout=HANG):
        try:
            results[key] = run(a, tmp2, base_env, args, timeout=timeout)
        except subprocess.TimeoutExpired as e:
            results[key] = subprocess.CompletedProcess(e.cmd, "timed out after %ds" % timeout,
                                                       e.output or "", e.stderr or "")

    first = threading.Thread(target=one, args=("first", [win(a.lib), "hold", win(release)], 2 * HANG))
    first.start()
    try:
        log2 = os.path.join(tmp2, "zovtool.log.server")
        registered = False
        while first.is_alive() and not registered:
            registered = os.path.exists(log2) and "records of" in open(log2, errors="replace").read()
            first.join(0.1)
        check("first registered", registered, "the first process ended before its server had its records")
        if registered:
            one("second", [win(a.lib)])
    finally:
        open(release, "w").close()
        first.join()
    log2_path = os.path.join(tmp2, "zovtool.log.server")
    server_log2 = open(log2_path, errors="replace").read() if os.path.exists(log2_path) else ""

    out = p.stdout.replace("\r\n", "\n")
    lines = out.splitlines()
    detail = f"stdout {out[-3000:]!r}, stderr {p.stderr[-2000:]!r}"
    check("status", p.returncode == 0, f"status {p.returncode}, {detail}")
    check("no warning", "Can not start debug info manager" not in out + p.stderr, detail)

    # Routines by name: the program's static ones and the library's hidden
    # one are in no export directory.
    for module, path, names in (("sym_e2e_app.exe", a.app, APP_ROUTINES), ("sym_e2e_lib.dll", a.lib, LIB_ROUTINES)):
        base = image_base(path)
        table = symbols(path)
        for name in TOOL_ROUTINES:
            want = f"{table[name] - base:x}" if name in names else "none"
            check(f"rtn {module} {name}", f"tool: rtn {module} {name} {want}" in lines,
                  f"expected {want}: {[l for l in lines if f'rtn {module} {name} ' in l]}")

    # Exports of a library without debug information.
    for name in ("NtMapViewOfSection", "RtlAllocateHeap", "NtClose"):
        check(f"export {name}", f"tool: export ntdll.dll {name} same" in lines,
              [l for l in lines if l.startswith("tool: export")])

    # Lines of every instruction of the test routines, against addr2line.
    got = {}
    for l in lines:
        m = re.match(r"tool: line (\S+) ([0-9a-f]+) (.*):(-?\d+)$", l)
        if m:
            got[(m.group(1), int(m.group(2), 16))] = (unix(m.group(3)), int(m.group(4)))
    mismatches = []
    for key in queries:
        want = expected[key]
        have = got.get(key)
        if want[1] == 0:
            want = ("?", 0)  # no line known to the oracle: none from the client either
        if have != want:
            mismatches.append(f"{key[0]}+{key[1]:x}: {have} instead of {want}")
    check("lines", not mismatches, f"{len(mismatches)} of {len(queries)}: " + "; ".join(mismatches[:10]))
    for source in ("sym_e2e_inline.cpp", "sym_e2e_dwarf5.cpp"):
        check(f"lines of {source}", any(f.endswith(source) for f, _ in got.values()), str(got)[:500])
    # A name relative to a relative compilation folder stays relative, as
    # the oracle gives it: never resolved against the current folder.
    relative = {f for f, _ in got.values() if f.endswith("sym_e2e_relpath.cpp")}
    check("relative source path", relative == {"./relpath/sym_e2e_relpath.cpp"}, str(relative))

    # dbghelp reads the program's functions from a copy without its line
    # tables (the lines above come from the server's own reading).
    check("functions read without the line tables",
          re.search(r"loaded \S*sym_e2e_app\.exe symbol type \d+, its line tables read here", server_log, re.I)
          is not None, server_log[-2000:])

    # The library's unload reaches the server, which drops the module.
    ids = re.findall(r"load \S*sym_e2e_lib\.dll as (0x[0-9a-f]+)", server_log, re.I)
    check("library notified", len(ids) == 1, server_log[-2000:])
    if ids:
        unload = [i for i, l in enumerate(server_log.splitlines()) if l.endswith(f" unload {ids[0]}")]
        dropped = [i for i, l in enumerate(server_log.splitlines())
                   if re.search(r"dropped \S*sym_e2e_lib\.dll \(" + ids[0] + r"\)$", l, re.I)]
        check("library dropped", len(unload) == 1 and len(dropped) == 1 and dropped[0] == unload[0] + 1,
              server_log[-2000:])
        gone = server_log.find(" gone")
        check("dropped while running", dropped and gone > 0 and
              server_log.splitlines()[dropped[0]] in server_log[:gone], server_log[-2000:])
    check("server ends", server_log.rstrip().endswith("server ends"), server_log[-500:])

    # Two processes, one server.
    for key in ("first", "second"):
        r = results.get(key)
        check(f"{key} status", r is not None and r.returncode == 0,
              r and f"{r.returncode} {r.stdout[-1000:]!r} {r.stderr[-1000:]!r}")
        check(f"{key} found routines", r is not None and "tool: rtn sym_e2e_lib.dll SymLibHidden none" not in r.stdout,
              r and r.stdout[-1000:])
    first = results.get("first")
    check("first held until released", first is not None and "app: released" in first.stdout,
          first and first.stdout[-1000:])
    check("one server", server_log2.count("] server for ") == 1, server_log2[-2000:])
    check("second registered", re.search(r"registration RegisterClient 0x3 IPC_TYPE_SYMBOL_64 0x\S+ \S+: accepted",
                                         server_log2) is not None, server_log2[-2000:])
    check("both gone, then the end", server_log2.count(" gone\n") == 2 and
          server_log2.rstrip().endswith("server ends"), server_log2[-2000:])

    return failures


if __name__ == "__main__":
    sys.exit(main())
