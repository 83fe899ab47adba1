"""Checks the Wine wrapper: exit statuses pass through, output reaches the
caller, and a crash ends the program at once instead of hanging."""
import subprocess
import sys
import time

winerun, prog = sys.argv[1], sys.argv[2]
failures = 0


def run(*args, timeout=60):
    return subprocess.run([winerun, prog, *args], capture_output=True, text=True, timeout=timeout)


def check(what, cond, detail=""):
    global failures
    if not cond:
        failures += 1
        print(f"FAIL {what} {detail}")
    else:
        print(f"ok   {what}")


for arg, want in (("0", 0), ("3", 3), ("-1", 255), ("200", 200)):
    r = run(arg)
    check(f"exit {arg} -> {want}", r.returncode == want, f"got {r.returncode}")

r = run("echo", "hello world")
check("stdout passes through", "echo:hello world" in r.stdout, repr(r.stdout))

start = time.monotonic()
try:
    r = run("crash", timeout=90)
    check("crash ends with non-zero status", r.returncode != 0, f"got {r.returncode}")
    check("crash ends promptly", time.monotonic() - start < 60)
except subprocess.TimeoutExpired:
    check("crash ends promptly", False, "timed out: a debugger is waiting")

print(f"{5 + 2 - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
