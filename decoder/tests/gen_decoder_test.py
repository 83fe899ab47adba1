#!/usr/bin/env python3
"""The table generator: errors in the grammar name the file, the line and the fault;
the real grammar generates."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GEN = os.path.join(ROOT, 'decoder', 'tools', 'gen_decoder.py')
ENUMS = os.path.join(ROOT, 'decoder', 'grammar', 'enums.txt')

HEADER = '@cat BINARY\n@ext BASE\n@isa I86\n'


def run(grammar_text):
    d = tempfile.mkdtemp()
    try:
        shutil.copy(ENUMS, d)
        with open(os.path.join(d, 'base.txt'), 'w') as f:
            f.write(HEADER + grammar_text)
        return subprocess.run([sys.executable, GEN, d, os.path.join(d, 'out')], capture_output=True, text=True)
    finally:
        shutil.rmtree(d)


class GeneratorErrors(unittest.TestCase):
    def check(self, text, line, message):
        r = run(text)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn('base.txt:%d' % line, r.stderr)
        self.assertIn(message, r.stderr)

    def test_faults_name_file_line_and_fault(self):
        self.check('ADDX | 01 /r | REG0=GPRV_B:rw:v\n', 4, "unknown instruction class 'ADDX'")
        self.check('ADD | 01 /r FOO | REG0=GPRV_B:rw:v\n', 4, "bad pattern token 'FOO'")
        self.check('ADD | 01 /r | REG0=NOPE:rw:v\n', 4, 'neither a nonterminal nor a register')
        self.check('ADD | 01 /r MODE=3 | REG0=GPRV_B:rw:v\n', 4, 'value out of range')
        self.check('ADD | /r | REG0=GPRV_B:rw:v\n', 4, 'no opcode byte')
        self.check('ADD 01 /r REG0=GPRV_B:rw:v\n', 4, 'expected "CLASS | pattern | operands')

    def test_ambiguous_and_shadowed_forms(self):
        r = run('ADD | 01 /r | REG0=GPRV_B:rw:v\nSUB | 01 /r | REG0=GPRV_B:rw:v\n')
        self.assertEqual(r.returncode, 1)
        self.assertIn('the same bytes decode as both', r.stderr)
        r = run('ADD | 01 /r | REG0=GPRV_B:rw:v\nADD | 01 | REG0=GPRV_B:rw:v\n')
        self.assertEqual(r.returncode, 1)
        self.assertIn('with and without a ModRM byte', r.stderr)

    def test_real_grammar_generates_and_counts(self):
        out = tempfile.mkdtemp()
        try:
            r = subprocess.run([sys.executable, GEN, os.path.join(ROOT, 'decoder', 'grammar'), out],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn('instruction rows', r.stdout)
            self.assertIn('65 register lookups, 11 dispatchers, 86 lookup initialisers', r.stdout)
            for name in ['vuq_tables_gen.cpp', 'vuq_tables_gen.h'] + ['vuq_tables_gen_%d.cpp' % n for n in range(1, 8)]:
                self.assertTrue(os.path.exists(os.path.join(out, name)), name)
            self.assertFalse(os.path.exists(os.path.join(out, 'vuq_tables_gen_8.cpp')))
            for bad, message in (('--parts=1', '--parts wants a count from 2 to 64'), ('--part=4', '--part=4')):
                r = subprocess.run([sys.executable, GEN, os.path.join(ROOT, 'decoder', 'grammar'), out, bad],
                                   capture_output=True, text=True)
                self.assertNotEqual(r.returncode, 0, bad)
                self.assertIn(message, r.stderr)
        finally:
            shutil.rmtree(out)


if __name__ == '__main__':
    unittest.main()
