#!/usr/bin/env python3
"""The encoder's rule generator: faults in a rule file name the file, the line and the
fault; the real rule files generate."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
GEN = os.path.join(ROOT, 'decoder', 'tools', 'gen_encoder.py')
ENUMS = os.path.join(ROOT, 'decoder', 'grammar', 'enums.txt')
RULES = os.path.join(ROOT, 'decoder', 'encoder', 'rules')


def run(rules_text, rules_dir=None):
    d = tempfile.mkdtemp()
    try:
        if rules_dir is None:
            rules_dir = os.path.join(d, 'rules')
            os.mkdir(rules_dir)
            with open(os.path.join(rules_dir, 'gp.txt'), 'w') as f:
                f.write('# test rules\n' + rules_text)
        return subprocess.run([sys.executable, GEN, rules_dir, ENUMS, os.path.join(d, 'out')],
                              capture_output=True, text=True)
    finally:
        shutil.rmtree(d)


GOOD = 'NEG | 1 | REG0:GPR8_B | MOD=3 | F6 /3\nNEG | 2 | MEM0:B | LOCKABLE=1, memory | F6 /3\n'


class GeneratorErrors(unittest.TestCase):
    def check(self, text, line, message):
        r = run(text)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn('gp.txt:%d' % line, r.stderr)
        self.assertIn(message, r.stderr)

    def test_a_good_file_generates(self):
        r = run(GOOD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('encoder rules: 1 classes, 2 rules (0 never chosen)', r.stdout)

    def test_faults_name_file_line_and_fault(self):
        self.check('NEGX | 1 | REG0:GPR8_B | MOD=3 | F6 /3\n', 2, "unknown class 'NEGX'")
        self.check('NEG | 1 | REG0:GPR9_B | MOD=3 | F6 /3\n', 2, "unknown register nonterminal 'GPR9_B'")
        self.check('NEG | 1 | REG0=ALX | MOD=3 | F6 /3\n', 2, "unknown register 'ALX'")
        self.check('NEG | 1 | MEM0:BYTE | memory | F6 /3\n', 2, "unknown width code 'BYTE'")
        self.check('NEG | 1 | REG0:GPR8_B | MODX=3 | F6 /3\n', 2, "unknown field 'MODX'")
        self.check('NEG | 1 | REG0:GPR8_B | MOD=3, FORCE65 | F6 /3\n', 2, "cannot read bind item 'FORCE65'")
        self.check('NEG | 1 | REG0:GPR8_B | MOD=3 | F6 /3 SIMM9\n', 2, "cannot read emit item 'SIMM9'")
        self.check('NEG | 1 | REG0:GPR8_B | MOD=3\n', 2, 'expected CLASS | RULE')
        self.check('NEG | 2 | REG0:GPR8_B | MOD=3 | F6 /3\n', 2, 'must start at 1')

    def test_duplicate_and_unreachable_rules(self):
        self.check(GOOD + 'NEG | 2 | MEM0:V | memory | F7 /3\n', 4, 'duplicate rule 2 of NEG')
        # the same tests as rule 1, and a condition more: never chosen unless marked so
        self.check(GOOD + 'NEG | 3 | REG0:GPR8_R | MODE not 64, MOD=3 | F6 /3\n', 4,
                   'rule 3 of NEG is never chosen (rule 1 accepts all it accepts)')
        self.check(GOOD + 'NEG | 3 | REG0:GPRV_B | MOD=3 | F7 /3 | never\n', 4, 'marked never but is reachable')
        r = run(GOOD + 'NEG | 3 | REG0:GPR8_R | MODE not 64, MOD=3 | F6 /3 | never\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('(1 never chosen)', r.stdout)

    def test_the_rule_files_generate_with_their_counts(self):
        r = run(None, RULES)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('encoder rules: ', r.stdout)
        self.assertIn('reference: 908 classes', r.stdout)
        # every class of the instruction set has its rules
        self.assertIn('classes without rules: 0\n', r.stdout)
        self.assertIn('encoder rules: 908 classes, ', r.stdout)
        self.assertIn('legacy_simd.txt 62 classes/', r.stdout)
        self.assertIn('vex_simd.txt 41 classes/', r.stdout)


if __name__ == '__main__':
    unittest.main()
