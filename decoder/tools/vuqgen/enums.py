"""Reads decoder/grammar/enums.txt: the enumerations with their fixed numbering."""


class GrammarError(Exception):
    pass


def load_enums(path):
    enums = {}
    order = []
    cur = None
    with open(path) as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            if line.startswith('enum '):
                cur = line.split()[1]
                if cur in enums:
                    raise GrammarError('%s:%d: enumeration %s defined twice' % (path, lineno, cur))
                enums[cur] = []
                order.append(cur)
                continue
            if cur is None:
                raise GrammarError('%s:%d: expected "enum NAME"' % (path, lineno))
            enums[cur].extend(line.split())
    for name, vals in enums.items():
        if len(set(vals)) != len(vals):
            raise GrammarError('%s: enumeration %s has duplicate names' % (path, name))
        if vals[-1] != 'LAST':
            raise GrammarError('%s: enumeration %s does not end in LAST' % (path, name))
    return enums, order


class Enums:
    def __init__(self, path):
        self.lists, self.order = load_enums(path)
        self.index = {k: {n: i for i, n in enumerate(v)} for k, v in self.lists.items()}

    def value(self, enum, name):
        try:
            return self.index[enum][name]
        except KeyError:
            raise GrammarError('unknown %s name %r' % (enum, name))

    def has(self, enum, name):
        return name in self.index[enum]
