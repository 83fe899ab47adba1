"""Runs base_child (under the cross-build emulator when there is one) for each
path that ends the process and checks its output, log file and exit status."""
import os
import re
import subprocess
import sys
import tempfile

emulator = [a for a in sys.argv[1:-1] if a]
child = sys.argv[-1]
failures = []


def run(*args, log=None):
    work = tempfile.mkdtemp(prefix="base_child_", dir=os.getcwd())
    cmd = emulator + [child] + list(args)
    if log:
        cmd.append(log)
    p = subprocess.run(cmd, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    out = p.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    text = None
    if log and os.path.exists(os.path.join(work, log)):
        with open(os.path.join(work, log), "rb") as f:
            text = f.read().decode("utf-8", "replace")
    return p.returncode, out, text


def check(name, cond, detail):
    if not cond:
        failures.append(f"{name}: {detail}")


ASSERT_LINE = r"Source\\zov\\base\\tests\\base_child:(?:\{anonymous\}::)?FailingCheck:\d+: assertion failed: 1 == 2\n"

rc, out, log = run("assert", log="a.log")
check("assert", rc == 255, f"exit {rc}")
check("assert", re.fullmatch("A:" + ASSERT_LINE + r"\nNO STACK TRACE AVAILABLE\n", out), repr(out))
check("assert log", log is not None and re.fullmatch(r"Zov \d+\.\d+ kit \d+\nA: " + ASSERT_LINE + r"\n", log), repr(log))

rc, out, log = run("assert-hook-false", log="h.log")
check("hook false", rc == 255 and out == "", f"exit {rc} {out!r}")
check("hook false log", log is not None and "assertion failed: 1 == 2" in log, repr(log))

rc, out, _ = run("pause-abort")
check("pause_abort", rc == 255 and re.search(r"\nProcess \d+ will abort in 1 seconds\.\nAborting\n$", out), repr(out))

rc, out, log = run("error", log="e.log")
check("error", rc == 255 and out == "E:fatal thing\n", f"exit {rc} {out!r}")
check("error log", log is not None and log.endswith("\nE: fatal thing\n"), repr(log))

rc, out, _ = run("error-disabled")
check("error disabled", rc == 0 and out == "went on\n", f"exit {rc} {out!r}")

for case, text in [("uint32-empty", "E:Empty string passed to string conversion function\n"),
                   ("uint32-bad", "E:Error in string conversion function\n")]:
    rc, out, _ = run(case)
    check(case, rc == 255 and out == text, f"exit {rc} {out!r}")

rc, out, _ = run("write-once")
check("write-once", rc == 255 and re.match(
    r"A:Source\\zov\\base\\knob:LEVEL_BASE::KNOB<class std::basic_string<char,struct std::char_traits<char>,"
    r"class std::allocator<char> > >::AddValue:\d+: trying to overwrite write-once knob 'logfile'\n", out), repr(out))

rc, out, _ = run("panic-twice")
check("panic twice", rc == 255 and re.match(
    r"A:Source\\zov\\base\\message:LEVEL_BASE::MESSAGE_TYPE::RegisterPanicCallBack:\d+: "
    r"assertion failed: _panic_callback == 0\n\nNO STACK TRACE AVAILABLE\npanic callback\n$", out), repr(out))

rc, out, _ = run("dup-msgtype")
check("duplicate type", rc == 255 and re.match(r"A:.*: duplicate option console\n", out), repr(out))

for case, text in [("knob-space", "space not allowed in knob name has space\n"),
                   ("knob-duplicate", "duplicate option >unique_logfile<\n"),
                   ("knob-family", "option with missing family>orphan,nofamily<\n")]:
    rc, out, _ = run(case)
    check(case, rc == 255 and re.match(r"A:Source\\zov\\base\\knob:LEVEL_BASE::KNOB_BASE::CheckAllKnobs:\d+: "
                                       + re.escape(text), out), repr(out))

rc, out, log = run("emergency", log="m.log")
check("emergency", rc == 255 and out == "E: allocator gave up\n", f"exit {rc} {out!r}")
check("emergency log", log is not None and log.endswith("\nE: allocator gave up\n"), repr(log))

rc, out, log = run("messages", log="g.log")
check("messages", rc == 0 and out == "C:to the console\nE: to both\n", f"exit {rc} {out!r}")
check("messages log", log is not None and re.fullmatch(r"Zov \d+\.\d+ kit \d+\n to the log\nE:  to both\n", log),
      repr(log))

rc, out, _ = run("cmdline", "x", "-t", "tool", "-h", "--", "app")
check("cmdline", rc == 255, f"exit {rc}")
for piece in ["usage: tool [switches]\n", "\nZov tools switches\n\n", "-logfile  [default zovtool.log]\n",
              "\tThe log file path and file name\n", "\nStatistic switches\n\n", "-statistic  [default 0]\n",
              "\nSymbols controls\n\n", "-help  [default 0]\n\tPrint help message"]:
    check("cmdline summary", piece in out, f"{piece!r} missing in {out!r}")
check("cmdline summary", "-checklocks" not in out, "developer knob listed")

rc, out, _ = run("cmdline", "x", "-t", "tool", "-quomb", "-checklocks", "0", "--")
check("cmdline developer switch", rc == 0 and out == "parsed\n", f"exit {rc} {out!r}")

rc, out, _ = run("cmdline", "x", "-t", "tool", "-bogus", "--")
check("cmdline error", rc == 255 and out.startswith('unknown option "-bogus"\nusage:'), repr(out))

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all child checks passed")
