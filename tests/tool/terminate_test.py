#!/usr/bin/env python3
"""TerminateThread on a busy thread: terminate.exe (tests/apps/app_terminate.cpp)
ends 300 threads that allocate and free without pause, each after its own
short delay, and allocates on the main thread after every end. Under the
checker no thread may die while it holds the checker's lock: the program
runs to its end ("terminate done", exit 0) instead of hanging at its next
allocation."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hnxrun  # noqa: E402


def main():
    args = hnxrun.parse_args()
    with hnxrun.ResultDir() as out:
        try:
            r = hnxrun.run(args, "terminate.exe", knobs=["-no-xml"], result_dir=out)
        except subprocess.TimeoutExpired as e:
            print("FAIL: terminate.exe did not end within %d s under the checker (output %r)" % (e.timeout, e.output))
            return 1
        if r.returncode != 0 or "terminate done" not in r.stdout:
            print("FAIL: " + r.describe())
            return 1
    print("300 busy threads ended with TerminateThread; the program ran to its end")
    return 0


if __name__ == "__main__":
    sys.exit(main())
