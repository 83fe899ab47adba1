"""Runs every benchmark program listed by the build trees given, Windows ones
under Wine, and prints their output as it comes."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
status = 0
for tree in sys.argv[1:]:
    listing = os.path.join(tree, "benches.txt")
    if not os.path.exists(listing):
        continue
    for prog in filter(None, open(listing).read().splitlines()):
        cmd = [prog]
        if prog.lower().endswith(".exe"):
            cmd = [os.path.join(here, "winerun"), prog]
        print(f"== {os.path.basename(prog)}", flush=True)
        rc = subprocess.call(cmd)
        if rc != 0:
            print(f"   exited with {rc}")
            status = 1
sys.exit(status)
