"""Runs every benchmark program listed by the build trees given (the bench
presets), Windows ones under Wine, and prints their output as it comes, then
the lines whose ratio misses its aim.

A tree without its list of benchmarks, an empty list, a missing program or
one that exits with an error fails the run: nothing is skipped silently.
Missing an aim is reported, not a failure (benchmarks measure, tests check).
"""
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
# "ratio 1.54 (aim: at most 1.5)" and the like, wherever a benchmark prints one.
AIM = re.compile(r'ratio[^0-9]*([0-9]+(?:\.[0-9]+)?)\s*\(aim: at (most|least) ([0-9]+(?:\.[0-9]+)?)')


def misses_aim(line):
    if 'BELOW AIM' in line:
        return True
    m = AIM.search(line)
    if not m:
        return False
    value, kind, aim = float(m.group(1)), m.group(2), float(m.group(3))
    return value > aim if kind == 'most' else value < aim


# Whole-run lines ("... whole run ratio R (aim: ...); work alone W") also
# give the ratio of the work alone, without the checker's fixed start-up and
# exit cost. A miss of the whole-run aim whose work alone meets it is told as
# such in the summary.
WORK_ALONE = re.compile(r'whole run ratio.*\(aim: at most ([0-9]+(?:\.[0-9]+)?)\); work alone ([0-9]+(?:\.[0-9]+)?)')


def whole_run_note(line):
    m = WORK_ALONE.search(line)
    if not m or float(m.group(2)) > float(m.group(1)):
        return ''
    return ' [the work alone meets the aim: the miss is the fixed start-up and exit cost]'


def main(trees):
    if not trees:
        print('usage: run-benches.py BUILD_TREE...')
        return 2
    status = 0
    below = []
    for tree in trees:
        listing = os.path.join(tree, 'benches.txt')
        if not os.path.exists(listing):
            print('run-benches: %s has no benches.txt (configure it with a bench preset)' % tree)
            status = 1
            continue
        progs = [p for p in open(listing).read().splitlines() if p]
        if not progs:
            print('run-benches: %s lists no benchmark' % tree)
            status = 1
        for prog in progs:
            print('== %s' % os.path.basename(prog), flush=True)
            if not os.path.exists(prog):
                print('   missing (build the bench_all target)')
                status = 1
                continue
            cmd = [prog]
            if prog.lower().endswith('.exe'):
                cmd = [os.path.join(here, 'winerun'), prog]
            proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, errors='replace')
            for line in proc.stdout:
                sys.stdout.write(line)
                sys.stdout.flush()
                if misses_aim(line):
                    below.append('%s: %s%s' % (os.path.basename(prog), line.strip(), whole_run_note(line)))
            rc = proc.wait()
            if rc != 0:
                print('   exited with %d' % rc)
                status = 1
    print('== summary')
    if below:
        print('ratios below their aim:')
        for line in below:
            print('  ' + line)
    else:
        print('every ratio meets its aim')
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
