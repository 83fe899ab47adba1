#!/usr/bin/env python3
"""Reads the leak checker's trace dumps: the object dump (.hno) and the
module dump (.hnm), both little-endian without padding.

  .hno: batches of  u16 0xCAFE (bytes FE CA), u8 kind 2, u32 count n,
        n records of {u64 block, u64 caller return address, u64 time-stamp
        counter, u32 size, u32 thread id}
  .hnm: u16 0x1C0D (bytes 0D 1C), u32 count m, m entries of {u32 name
        length L, L name bytes, u64 low, u64 high (inclusive), u64 load
        stamp, u32 module id}

As a module: read_objects(path) -> list of batches (each a list of
ObjectRecord), read_modules(path) -> list of ModuleRecord. Both raise
FormatError, naming the file and the offset, on anything that does not
follow the format. As a program: prints both files of a base name.

  python3 tools/hno_reader.py <file.hno|file.hnm|base> ..."""
import collections
import os
import struct
import sys

OBJECT_MAGIC = 0xCAFE
OBJECT_KIND = 2
MODULE_MAGIC = 0x1C0D
RECORD = struct.Struct("<QQQII")

ObjectRecord = collections.namedtuple("ObjectRecord", "block caller stamp size thread")
ModuleRecord = collections.namedtuple("ModuleRecord", "name low high stamp id")


class FormatError(ValueError):
    pass


def _need(data, at, n, path, what):
    if at + n > len(data):
        raise FormatError("%s: offset %d: %s needs %d bytes, %d left" % (path, at, what, n, len(data) - at))


def parse_objects(data, path="<object dump>"):
    batches = []
    at = 0
    while at < len(data):
        _need(data, at, 7, path, "batch head")
        magic, kind, count = struct.unpack_from("<HBI", data, at)
        if magic != OBJECT_MAGIC:
            raise FormatError("%s: offset %d: batch magic 0x%04x, expected 0x%04x" % (path, at, magic, OBJECT_MAGIC))
        if kind != OBJECT_KIND:
            raise FormatError("%s: offset %d: batch kind %d, expected %d" % (path, at + 2, kind, OBJECT_KIND))
        at += 7
        _need(data, at, RECORD.size * count, path, "batch of %d records" % count)
        batches.append([ObjectRecord(*RECORD.unpack_from(data, at + i * RECORD.size)) for i in range(count)])
        at += RECORD.size * count
    return batches


def parse_modules(data, path="<module dump>"):
    _need(data, 0, 6, path, "head")
    magic, count = struct.unpack_from("<HI", data, 0)
    if magic != MODULE_MAGIC:
        raise FormatError("%s: offset 0: magic 0x%04x, expected 0x%04x" % (path, magic, MODULE_MAGIC))
    at = 6
    modules = []
    for i in range(count):
        _need(data, at, 4, path, "name length of module %d" % i)
        (length,) = struct.unpack_from("<I", data, at)
        at += 4
        _need(data, at, length + 28, path, "module %d" % i)
        name = data[at:at + length].decode("utf-8", "replace")
        at += length
        low, high, stamp, ident = struct.unpack_from("<QQQI", data, at)
        at += 28
        modules.append(ModuleRecord(name, low, high, stamp, ident))
    if at != len(data):
        raise FormatError("%s: offset %d: %d bytes after the last module" % (path, at, len(data) - at))
    return modules


def read_objects(path):
    with open(path, "rb") as f:
        return parse_objects(f.read(), path)


def read_modules(path):
    with open(path, "rb") as f:
        return parse_modules(f.read(), path)


def _print_objects(path):
    batches = read_objects(path)
    print("%s: %d batches" % (path, len(batches)))
    for n, batch in enumerate(batches):
        print("  batch %d: %d records" % (n, len(batch)))
        for r in batch:
            print("    block 0x%x caller 0x%x stamp %d size %d thread %d" % r)


def _print_modules(path):
    modules = read_modules(path)
    print("%s: %d modules" % (path, len(modules)))
    for m in modules:
        print("  %d %s 0x%x-0x%x stamp %d" % (m.id, m.name, m.low, m.high, m.stamp))


def _problem(path):
    """Why a dump cannot be read as a file, or None."""
    if os.path.isdir(path):
        return "%s: is a folder, not a trace dump" % path
    if not os.path.exists(path):
        return "%s: no such file" % path
    return None


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    failed = 0
    for arg in argv[1:]:
        base, ext = os.path.splitext(arg)
        if ext in (".hno", ".hnm"):
            jobs = [(arg, _print_objects if ext == ".hno" else _print_modules)]
        elif os.path.isdir(arg):
            jobs = [(arg, None)]
        else:
            # A base name: both dumps that exist, and at least one of them.
            jobs = [(p, f) for p, f in ((arg + ".hno", _print_objects), (arg + ".hnm", _print_modules))
                    if os.path.exists(p)]
            if not jobs:
                print("hno_reader: %s: no such file, nor %s.hno or %s.hnm" % (arg, arg, arg), file=sys.stderr)
                failed += 1
                continue
        for path, show in jobs:
            # One line per file that cannot be read; the other files are
            # still read.
            problem = _problem(path)
            try:
                if problem is None:
                    show(path)
            except FormatError as e:
                problem = str(e)
            except OSError as e:
                problem = "%s: %s" % (path, e.strerror or e)
            if problem is not None:
                sys.stdout.flush()
                print("hno_reader: " + problem, file=sys.stderr)
                failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
