#!/usr/bin/env python3
"""Decodes the first instructions of every export of a set of 64-bit DLLs
into instruction objects (through a driver program) and checks the answers
of the instruction queries against a reference disassembler's listing:
call, branch, return, the length, and the target of a direct branch or call.

usage: export_corpus.py --driver PROG [--emulator RUNNER] [--objdump TOOL]
                        [--max-refused PERCENT] DLL...
"""
import argparse
import os
import re
import struct
import subprocess
import sys

PREFIXES = {"rep", "repz", "repnz", "repe", "repne", "lock", "notrack", "bnd", "data16", "data32",
            "addr32", "cs", "ds", "es", "fs", "gs", "ss", "rex", "rex.w", "rex.b", "rex.x", "rex.r",
            "rex.wb", "rex.wx", "rex.wr", "rex.wxb", "rex.wrb", "rex.wrx", "rex.wrxb", "rex.xb",
            "rex.rb", "rex.rx", "rex.rxb", "{disp32}"}
INS_PER_EXPORT = 6


class PeError(Exception):
    pass


def read_pe(path):
    """Image base, sections [(rva, size, file offset, raw size, executable)] and
    the RVAs of the exported functions that are code (forwarders left out)."""
    data = open(path, "rb").read()
    if data[:2] != b"MZ":
        raise PeError("%s: not an MZ file" % path)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise PeError("%s: no PE signature" % path)
    nsec, = struct.unpack_from("<H", data, pe + 6)
    optsize, = struct.unpack_from("<H", data, pe + 20)
    opt = pe + 24
    if struct.unpack_from("<H", data, opt)[0] != 0x20B:
        raise PeError("%s: not a 64-bit image" % path)
    image_base, = struct.unpack_from("<Q", data, opt + 24)
    exp_rva, exp_size = struct.unpack_from("<II", data, opt + 112)
    sections = []
    for i in range(nsec):
        s = opt + optsize + 40 * i
        vsize, rva, rawsize, rawoff = struct.unpack_from("<IIII", data, s + 8)
        chars, = struct.unpack_from("<I", data, s + 36)
        sections.append((rva, max(vsize, rawsize), rawoff, rawsize, bool(chars & 0x20000000)))

    def section_of(rva):
        for sec in sections:
            if sec[0] <= rva < sec[0] + sec[1]:
                return sec
        return None

    def file_offset(rva):
        sec = section_of(rva)
        if sec is None or rva - sec[0] >= sec[3]:
            raise PeError("%s: rva %#x has no file bytes" % (path, rva))
        return sec[2] + rva - sec[0]

    exports = set()
    if exp_rva:
        d = file_offset(exp_rva)
        nfuncs, = struct.unpack_from("<I", data, d + 20)
        funcs = file_offset(struct.unpack_from("<I", data, d + 28)[0])
        for i in range(nfuncs):
            rva, = struct.unpack_from("<I", data, funcs + 4 * i)
            if rva == 0 or exp_rva <= rva < exp_rva + exp_size:
                continue  # unused slot or forwarder
            sec = section_of(rva)
            if sec is not None and sec[4]:
                exports.add(rva)

    def code_bytes(rva, n):
        sec = section_of(rva)
        end = min(sec[0] + sec[3], rva + n)
        off = file_offset(rva)
        return data[off:off + (end - rva)]

    return image_base, sorted(exports), code_bytes


LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(.*)$")
TARGET = re.compile(r"^(?:0x)?([0-9a-f]+)(?:\s+<.*>)?$")


def classify(text):
    """(call, branch, ret, direct target or None, unconditional jump) from one
    listing line."""
    words = text.split()
    while words and words[0] in PREFIXES:
        words = words[1:]
    if not words:
        return False, False, False, None, False
    m = words[0]
    operands = " ".join(words[1:]).split("#")[0].strip()
    call = m in ("call", "callq", "lcall", "lcallq")
    ret = m in ("ret", "retq", "retw", "lret", "lretq", "lretw", "iret", "iretq", "iretl", "iretw")
    branch = not call and not ret and (m.startswith("j") or m.startswith("loop") or m.startswith("ljmp"))
    far = m.startswith("lcall") or m.startswith("ljmp")
    target = None
    if (call or branch) and not far:
        t = TARGET.match(operands)
        if t and "*" not in operands:
            target = int(t.group(1), 16)
    return call, branch, ret, target, m in ("jmp", "jmpq", "ljmp", "ljmpq")


def listing(objdump, path):
    """address -> (length, text) from a linear-sweep listing of the code."""
    out = subprocess.run([objdump, "-d", "-w", path], check=True, capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        m = LINE.match(line)
        if m:
            addr = int(m.group(1), 16)
            nbytes = len(m.group(2).split())
            result[addr] = (nbytes, m.group(3).strip())
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--objdump", default="objdump")
    ap.add_argument("--max-refused", type=float, default=1.0,
                    help="percent of reference instructions the decoder may refuse")
    ap.add_argument("dlls", nargs="+")
    args = ap.parse_args()

    jobs = []     # (dll, rva, expected [(length, call, branch, ret, target rva)])
    for dll in args.dlls:
        if not os.path.exists(dll):
            print("missing: %s" % dll)
            return 1
        base, exports, code_bytes = read_pe(dll)
        ref = listing(args.objdump, dll)
        for rva in exports:
            expected = []
            va = base + rva
            while len(expected) < INS_PER_EXPORT and va in ref:
                length, text = ref[va]
                if "(bad)" in text or text.startswith(".byte"):
                    break
                call, branch, ret, target, jump = classify(text)
                expected.append((length, call, branch, ret,
                                 None if target is None else target - base))
                va += length
                if ret or jump:
                    break
            if expected:
                jobs.append((dll, rva, expected, code_bytes(rva, 15 * len(expected) + 15)))

    job_text = "".join("%x %d %s\n" % (rva, len(exp), raw.hex()) for _, rva, exp, raw in jobs)
    cmd = ([args.emulator] if args.emulator else []) + [args.driver]
    run = subprocess.run(cmd, input=job_text, capture_output=True, text=True)
    if run.returncode != 0:
        print("driver failed with status %d\n%s%s" % (run.returncode, run.stdout[-2000:], run.stderr[-2000:]))
        return 1
    # Answers only: whatever else the libraries print is passed over.
    lines = [l for l in run.stdout.splitlines() if re.match(r"^[0-9a-f]+;", l)]
    if len(lines) != len(jobs):
        print("driver answered %d of %d exports" % (len(lines), len(jobs)))
        return 1

    checked = refused = 0
    mismatches = []
    for (dll, rva, expected, _), line in zip(jobs, lines):
        got = line.split(";")[1:]
        for k, exp in enumerate(expected):
            if k >= len(got):
                break
            fields = got[k].split()
            if fields[0] == "refused":
                refused += 1
                break
            length = int(fields[0])
            flags = fields[1]
            target = int(fields[2], 16) if len(fields) > 2 else None
            mine = (length, "C" in flags, "B" in flags, "R" in flags, target)
            checked += 1
            if mine != exp:
                mismatches.append("%s+%#x ins %d: decoder %s, reference %s" %
                                  (os.path.basename(dll), rva, k, mine, exp))
                break

    total = checked + refused
    print("exports: %d  instructions checked: %d  refused: %d  mismatches: %d" %
          (len(jobs), checked, refused, len(mismatches)))
    for m in mismatches[:40]:
        print(m)
    if mismatches:
        return 1
    if total == 0 or 100.0 * refused / total > args.max_refused:
        print("too many instructions refused: %d of %d (limit %.2f%%)" % (refused, total, args.max_refused))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
