#!/usr/bin/env python3
"""The decoder's comparison harnesses fail where they must: each case below gives one
harness one deliberately wrong input and expects a failing exit and its message.

    decoder_harness_test.py VUQ_DUMP VUQ_TEXT
"""
import os
import shutil
import subprocess
import sys
import tempfile

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'tools')
DIFF = os.path.join(TOOLS, 'decoder-diff.py')
SYNTAX = os.path.join(TOOLS, 'decoder-syntax-diff.py')
LISTED = os.path.join(TOOLS, 'decoder-diff-listed.txt')


def script(folder, name, body):
    path = os.path.join(folder, name)
    with open(path, 'w') as f:
        f.write('#!/bin/sh\n' + body + '\n')
    os.chmod(path, 0o755)
    return path


def run(args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([sys.executable] + args, capture_output=True, text=True, env=e)
    return p.returncode, p.stdout + p.stderr


def main():
    dump, text = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix='harness-test-')
    failures = 0
    try:
        empty = os.path.join(tmp, 'empty')
        os.mkdir(empty)
        damaged = os.path.join(tmp, 'damaged')
        os.mkdir(damaged)
        for dll in ('ntdll.dll', 'kernelbase.dll', 'kernel32.dll', 'msvcrt.dll', 'ucrtbase.dll'):
            open(os.path.join(damaged, dll), 'wb').write(b'not a program\n')
        short = script(tmp, 'short_dump', '"%s" | sed \'$d\'' % dump)
        crash = script(tmp, 'crash_dump', 'cat >/dev/null; exit 3')
        bin_dir = os.path.join(tmp, 'bin')
        os.mkdir(bin_dir)
        script(bin_dir, 'llvm-mc-14', 'exit 1')
        script(bin_dir, 'llvm-objdump-14', 'exit 1')
        over = os.path.join(tmp, 'over.txt')
        lines = open(LISTED).read().split('\n')
        i = lines.index('[string-implicit-operands]')
        j = next(k for k in range(i, len(lines)) if lines[k].startswith('max = '))
        lines[j] = 'max = 0'
        open(over, 'w').write('\n'.join(lines))
        bad = os.path.join(tmp, 'bad.txt')
        open(bad, 'w').write('[no-ceiling]\nshape = ^66\nreason = a reason\n')
        quick = ['--quick', '--limit', '300']
        fake_path = {'PATH': bin_dir + os.pathsep + os.environ.get('PATH', '')}
        cases = [
            ('missing 64-bit corpus', [DIFF, '--dump', dump] + quick, {'ZOV_CORPUS_WINE64': empty},
             'corpus file'),
            ('damaged 64-bit corpus', [DIFF, '--dump', dump] + quick, {'ZOV_CORPUS_WINE64': damaged},
             'is not a PE file'),
            ('missing 32-bit corpus', [DIFF, '--dump', dump] + quick, {'ZOV_CORPUS_MINGW32': empty},
             'corpus file'),
            ('dump answers one line less', [DIFF, '--dump', short] + quick, None, 'answers for'),
            ('dump fails', [DIFF, '--dump', crash] + quick, None, 'exited with 3'),
            ('llvm-mc fails', [DIFF, '--dump', dump] + quick, fake_path, 'llvm-mc-14 failed'),
            ('too few instructions', [DIFF, '--dump', dump] + quick + ['--min-count', '100000000'], None,
             'instructions compared'),
            ('listed entry over its ceiling', [DIFF, '--dump', dump, '--listed', over] + quick, None,
             'OVER CEILING'),
            ('listed entry without max', [DIFF, '--dump', dump, '--listed', bad] + quick, None, 'has no max'),
            ('syntax: missing corpus', [SYNTAX, '--text', text, '--limit', '300'], {'ZOV_CORPUS_WINE64': empty},
             'corpus file'),
            ('syntax: objdump fails', [SYNTAX, '--text', text, '--limit', '300'], fake_path,
             'llvm-objdump-14 failed'),
            ('syntax: printer answers one line less', [SYNTAX, '--text',
                                                       script(tmp, 'short_text', '"%s" | sed \'$d\'' % text),
                                                       '--limit', '300'], None, 'answers for'),
        ]
        for name, args, env, expect in cases:
            rc, out = run(args, env)
            ok = rc != 0 and expect in out
            failures += 0 if ok else 1
            print('%-40s %s' % (name, 'fails as it must' if ok else 'NOT CAUGHT (exit %d)\n%s' % (rc, out[-800:])))
        # and the real inputs pass
        rc, out = run([DIFF, '--dump', dump] + quick)
        ok = rc == 0
        failures += 0 if ok else 1
        print('%-40s %s' % ('the real decoder, sampled', 'passes' if ok else 'FAILS\n' + out[-1500:]))
    finally:
        shutil.rmtree(tmp)
    print('harness checks failed: %d' % failures)
    return 0 if failures == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
