"""The client's decoder against pickle.loads, differentially, and against hostile replies: the
corpus's values as real picklers write them and in other opcode shapes, seeded mutations of
those, and the hand-made attacks, each decoded in a child process under a memory cap and a time
limit and, when the decoder accepts it, compared with what the host client gives for the same
bytes: MessagePack's value when they read as MessagePack (the client tries that first), else
pickle.loads' (in that child, under its own cap and time bound, anything but building values blocked).

A reply is a finding when the decoder's value differs from pickle.loads' under a strict
comparison (reply_corpus.assert_same), when the decoder accepts what pickle.loads refuses, when
it refuses what a real pickler wrote of a corpus value, when its child dies or hangs, when its
decode takes more CPU time than the decoder's stated bound allows for the reply's size
(qlrpc._REPLY_TIME_BOUND: a fixed allowance plus a time per byte of the decompressed reply), when decoding it (or
using what it gave) allocates more than ALLOWANCE bytes per byte of the decompressed reply plus
SLACK, when what it gave claims more than that (a range, index or array shape), when anything
outside the decoder's checks ran (an audit event: a file opened outside the time-zone data, a
module imported that nothing had imported, a process, socket or code object made; or the
tripwire below called), when a hand-made attack that must be refused was not, or when one gave
a half-built value (one that raises when used).

    python tests/reply_fuzz.py [N] [--seed S] [--jobs J] [--out DIR]
    python tests/reply_fuzz.py --replay FILE...
    python tests/reply_fuzz.py --minimize FILE

tries the hand-made attacks, every real pickler's encoding of the corpus, then N shapes and
mutations (default 100000), prints the figures and writes each finding (the decompressed
pickle) to DIR; --replay decodes saved ones again; --minimize shrinks one to the fewest opcodes
that still give its finding.
"""
import argparse
import os
import pathlib
import pickle
import pickletools
import random
import select
import struct
import subprocess
import sys
import tempfile
import threading
import time
import warnings

HERE = pathlib.Path(__file__).resolve().parent
ALLOWANCE = 128          # bytes a decode may allocate per byte of the decompressed reply...
SLACK = 48 << 20         # ...plus 16 MiB of working memory and 32 MiB for what address space overcounts
HARD_CAP = 3 << 30       # the child's address space never grows more than this over its start
TIME_LIMIT = 20.0        # seconds for one reply, decode, use and comparison together
REFERENCE_TIME = 5.0     # seconds pickle.loads may take on a reply before it counts as out of bounds
REFERENCE_MEMORY = 1 << 30  # what pickle.loads may allocate on a reply, likewise
# Findings: the decoder gave a value other than pickle.loads' ("differs"), accepted what
# pickle.loads refuses ("pickle-refuses"), refused what a real pickler wrote of a legitimate value
# ("refused-legit"), or harmed the client.
FAILURES = ("crash", "hang", "slow", "oversized", "audit", "accepted", "half-built", "differs", "pickle-refuses",
            "refused-legit")


# --- mutations ------------------------------------------------------------------------------

INTERESTING = [0, 1, 2, 3, 7, 8, 63, 64, 127, 128, 255, 256, 4095, 65535, 65536, 2**20, 2**31 - 1, 2**31,
               2**32 - 1, 2**32, 2**62, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -1, -2, -128, -2**31, -2**63]
LENGTH_ARGS = {"string1": 1, "bytes1": 1, "unicodestring1": 1, "long1": 1, "string4": 4, "bytes4": 4,
               "unicodestring4": 4, "long4": 4, "bytes8": 8, "unicodestring8": 8, "bytearray8": 8}
MEMO_OPS = {"BINPUT", "LONG_BINPUT", "PUT", "BINGET", "LONG_BINGET", "GET", "MEMOIZE"}
INT_OPS = {"BININT", "BININT1", "BININT2", "LONG1", "LONG4", "INT", "LONG"}
OPCODES = {op.name: op for op in pickletools.opcodes}


def _ops(payload):
    """(name, arg, start, end) of every opcode, as far as the payload parses."""
    out = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # mutated text arguments hold invalid escapes
        try:
            for op, arg, pos in pickletools.genops(payload):
                if out:
                    out[-1] = out[-1][:3] + (pos,)
                out.append((op.name, arg, pos, len(payload)))
        except Exception:
            pass
    if out:
        name, arg, pos, _ = out[-1]
        out[-1] = (name, arg, pos, pos + 1 if name == "STOP" else len(payload))
    return out


def _utf8(text):
    return text.encode("utf-8", "surrogatepass")


def _pack_uint(v, size):
    return (v % (1 << (8 * size))).to_bytes(size, "little")


def _int_op(v):
    if 0 <= v < 256:
        return b"K" + bytes([v])
    if -2**31 <= v < 2**31:
        return b"J" + struct.pack("<i", v)
    raw = pickle.encode_long(v)
    return b"\x8a" + bytes([len(raw)]) + raw


def _memo_op(rng, v):
    kind = rng.choice(["BINPUT", "LONG_BINPUT", "PUT", "BINGET", "LONG_BINGET", "GET", "MEMOIZE"])
    if kind in ("BINPUT", "BINGET"):
        return OPCODES[kind].code.encode("latin-1") + bytes([v % 256])
    if kind in ("LONG_BINPUT", "LONG_BINGET"):
        return OPCODES[kind].code.encode("latin-1") + _pack_uint(v, 4)
    if kind in ("PUT", "GET"):
        return OPCODES[kind].code.encode("latin-1") + str(v).encode() + b"\n"
    return b"\x94"


def _random_op(rng, strings):
    op = rng.choice(pickletools.opcodes)
    code = op.code.encode("latin-1")
    a = op.arg
    if a is None:
        return code
    name, v = a.name, rng.choice(INTERESTING)
    if name in ("uint1", "uint2", "uint4", "uint8"):
        return code + _pack_uint(v, int(name[-1]))
    if name == "int4":
        return code + _pack_uint(v, 4)
    if name in LENGTH_ARGS:
        size = LENGTH_ARGS[name]
        data = _utf8(rng.choice(strings))[:255] if rng.random() < 0.7 else rng.randbytes(rng.randrange(9))
        n = len(data) if rng.random() < 0.7 else v
        return code + _pack_uint(n, size) + data
    if name == "float8":
        return code + struct.pack(">d", rng.choice([0.0, -1.0, 1e308, float("nan"), float("inf")]))
    if name in ("decimalnl_short", "decimalnl_long"):
        return code + str(v).encode() + (b"L" if name.endswith("long") else b"") + b"\n"
    if name == "floatnl":
        return code + rng.choice([b"nan", b"1e309", b"0.5", b"-0"]) + b"\n"
    if name == "stringnl_noescape_pair":
        return code + _utf8(rng.choice(strings)) + b"\n" + _utf8(rng.choice(strings)) + b"\n"
    if name in ("stringnl", "stringnl_noescape", "unicodestringnl"):
        text = rng.choice(strings)
        return code + (repr(text) if name == "stringnl" else text).encode("ascii", "backslashreplace") + b"\n"
    return code


def _protocol(data):
    return data[1] if data[:1] == b"\x80" and len(data) > 1 else 0


PUTS = {"BINPUT", "LONG_BINPUT", "PUT"}
GETS = {"BINGET", "LONG_BINGET", "GET"}


def _normal(data):
    """The payload as a list of opcodes in bytes, without frames and with every memo write and
    read spelled as LONG_BINPUT/LONG_BINGET of its index (so that pieces of two pickles can be
    joined), and its highest memo index; None when it does not parse to its end."""
    ops = _ops(data)
    if not ops or ops[-1][0] != "STOP":
        return None
    out, memo = [], set()
    for name, arg, s, e in ops:
        if name == "FRAME":
            continue
        if name == "MEMOIZE" or name in PUTS:
            index = len(memo) if name == "MEMOIZE" else int(arg)
            memo.add(index)
            out.append(b"r" + _pack_uint(index, 4))
        else:
            out.append(b"j" + _pack_uint(int(arg), 4) if name in GETS else data[s:e])
    return out, max(memo, default=-1)


def _heights(out):
    """Stack height before each opcode of a normalized list (and after the last)."""
    stack, heights = [], []
    for raw in out:
        heights.append(len(stack))
        op = _BY_CODE[raw[:1]]
        before = op.stack_before
        if pickletools.markobject in before:
            while stack and stack.pop() != "mark":
                pass
            del stack[len(stack) - before.index(pickletools.markobject):]
        else:
            del stack[len(stack) - len(before):]
        stack += ["mark" if x is pickletools.markobject else "x" for x in op.stack_after]
    heights.append(len(stack))
    return heights


_BY_CODE = {op.code.encode("latin-1"): op for op in pickletools.opcodes}


def _piece(rng, out, heights):
    """(i, j): opcodes i..j-1 leave exactly one more object on the stack and never reach below
    where they started: one whole value of the pickle."""
    starts = [i for i in range(len(out)) if out[i][:1] not in (b"\x80", b".", b"r")]
    for _ in range(8):
        if not starts:
            return None
        i = rng.choice(starts)
        ends = []
        for j in range(i + 1, min(len(out), i + 4000) + 1):
            if heights[j] < heights[i]:
                break
            if heights[j] == heights[i] + 1 and out[j - 1][:1] != b"(":
                ends.append(j)
        if ends:
            return i, rng.choice(ends)
    return None


class Mutator:
    """Deterministic mutations of the corpus: reply i of seed S is always the same bytes."""

    def __init__(self, seeds):
        self.seeds = seeds
        self.parsed = [_ops(s) for s in seeds]
        strings = set()
        for ops in self.parsed:
            for name, arg, _, _ in ops:
                if name in ("GLOBAL", "INST") and isinstance(arg, str):
                    strings.update(arg.split(" "))
                elif isinstance(arg, str) and len(arg) < 64:
                    strings.add(arg)
        self.strings = sorted(strings) or ["x"]
        self.by_protocol = {}
        for k, seed in enumerate(seeds):
            self.by_protocol.setdefault(_protocol(seed), []).append(k)
        self.normal = {}

    def reply(self, seed, i):
        rng = random.Random(f"{seed}:{i}")
        k = rng.randrange(len(self.seeds))
        data, ops = self.seeds[k], self.parsed[k]
        if rng.random() < 0.5:
            data = reshape(data, rng) or data
            if rng.random() < 0.6:
                return data  # a legitimate value in another shape
            ops = _ops(data)
        elif rng.random() < 0.8 and any(o[0] == "FRAME" for o in ops):
            data = b"".join(data[s:e] for name, _, s, e in ops if name != "FRAME")
            ops = _ops(data)
        steps = 1 + min(int(rng.expovariate(1.0)), 4)
        for step in range(steps):
            data = getattr(self, rng.choice(self.KINDS))(rng, data, ops)
            if step + 1 < steps:
                ops = _ops(data)
                if not ops:
                    break
        return data

    KINDS = ["bit_flip", "byte_set", "truncate", "splice_op", "drop_op", "repeat_op", "lying_length",
             "lying_count", "memo_abuse", "crossover", "swap_name", "swap_value", "swap_value", "resize_bytes",
             "swap_argument", "swap_argument"]

    def bit_flip(self, rng, data, ops):
        b = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            if b:
                b[rng.randrange(len(b))] ^= 1 << rng.randrange(8)
        return bytes(b)

    def byte_set(self, rng, data, ops):
        b = bytearray(data)
        if b:
            b[rng.randrange(len(b))] = rng.choice([0, 0x7F, 0x80, 0xFF, ord(rng.choice(pickletools.opcodes).code)])
        return bytes(b)

    def truncate(self, rng, data, ops):
        cut = rng.randrange(len(data) + 1) if rng.random() < 0.5 or not ops else rng.choice(ops)[2]
        return data[:cut] + (b"." if rng.random() < 0.5 else b"")

    def _at(self, rng, ops, data):
        return rng.choice(ops)[2] if ops else rng.randrange(len(data) + 1)

    def splice_op(self, rng, data, ops):
        at = self._at(rng, ops, data)
        return data[:at] + _random_op(rng, self.strings) + data[at:]

    def drop_op(self, rng, data, ops):
        if not ops:
            return data
        _, _, s, e = rng.choice(ops)
        return data[:s] + data[e:]

    def repeat_op(self, rng, data, ops):
        if not ops:
            return data
        a = rng.randrange(len(ops))
        b = min(len(ops), a + rng.randint(1, 8))
        chunk = data[ops[a][2]:ops[b - 1][3]]
        return data[:ops[a][2]] + chunk * rng.randint(2, 5) + data[ops[a][2]:]

    def lying_length(self, rng, data, ops):
        cands = [o for o in ops if OPCODES[o[0]].arg is not None and OPCODES[o[0]].arg.name in LENGTH_ARGS
                 or o[0] == "FRAME"]
        if not cands:
            return self.bit_flip(rng, data, ops)
        name, arg, s, e = rng.choice(cands)
        size = 8 if name == "FRAME" else LENGTH_ARGS[OPCODES[name].arg.name]
        true = e - s - 1 - size
        v = rng.choice(INTERESTING + [true + 1, true - 1, true * 2, max(true - 8, 0)])
        return data[:s + 1] + _pack_uint(v, size) + data[s + 1 + size:]

    def resize_bytes(self, rng, data, ops):
        """A byte string grown or shrunk with its length told truly: a buffer that no longer
        matches the shape and item size it is read with."""
        sized = {"SHORT_BINBYTES": 1, "BINBYTES": 4, "BINBYTES8": 8, "BYTEARRAY8": 8}
        cands = [o for o in ops if o[0] in sized]
        if not cands:
            return self.lying_length(rng, data, ops)
        name, arg, s, e = rng.choice(cands)
        raw = bytes(arg)
        k = rng.choice([1, 2, 4, 8, 16, len(raw), len(raw) // 2 or 1])
        raw = raw[:max(0, len(raw) - k)] if rng.random() < 0.5 else raw + rng.randbytes(min(k, 1 << 16))
        if name == "SHORT_BINBYTES" and len(raw) > 255:
            name = "BINBYTES"
        return data[:s] + OPCODES[name].code.encode("latin-1") + _pack_uint(len(raw), sized[name]) + raw + data[e:]

    def lying_count(self, rng, data, ops):
        cands = [o for o in ops if o[0] in INT_OPS]
        if not cands:
            return self.splice_op(rng, data, ops)
        _, arg, s, e = rng.choice(cands)
        v = rng.choice(INTERESTING) if rng.random() < 0.8 else (arg or 0) + rng.choice([-1, 1, 1 << 20])
        return data[:s] + _int_op(v) + data[e:]

    def memo_abuse(self, rng, data, ops):
        cands = [o for o in ops if o[0] in MEMO_OPS]
        v = rng.choice(INTERESTING + list(range(8)))
        if cands and rng.random() < 0.7:
            _, _, s, e = rng.choice(cands)
            return data[:s] + _memo_op(rng, v) + data[e:]
        at = self._at(rng, ops, data)
        return data[:at] + _memo_op(rng, v) + data[at:]

    def crossover(self, rng, data, ops):
        k = rng.randrange(len(self.seeds))
        other, src = self.parsed[k], self.seeds[k]
        if not other or not ops:
            return data
        a = rng.randrange(len(other))
        b = min(len(other), a + rng.randint(1, 24))
        chunk = src[other[a][2]:other[b - 1][3]]
        x = rng.randrange(len(ops))
        y = min(len(ops), x + rng.randint(0, 24))
        return data[:ops[x][2]] + chunk + data[ops[y - 1][3] if y > x else ops[x][2]:]

    def _donor_piece(self, rng, data, shift):
        """One whole value from another reply of the same protocol, its memo indices moved past
        `shift` so that they do not meet the receiving reply's own."""
        k = rng.choice(self.by_protocol.get(_protocol(data), [0]))
        if k not in self.normal:
            n = _normal(self.seeds[k])
            self.normal[k] = (n[0], _heights(n[0])) if n else None
        if self.normal[k] is None:
            return None
        donor, heights = self.normal[k]
        b = _piece(rng, donor, heights)
        if b is None:
            return None
        return [op[:1] + _pack_uint(int.from_bytes(op[1:5], "little") + shift, 4) if op[:1] in b"rj" else op
                for op in donor[b[0]:b[1]]]

    def swap_value(self, rng, data, ops):
        """One whole value of the reply replaced by one whole value of another reply of the same
        protocol: a frame where a dtype belongs, an index where codes belong, and so on."""
        mine = _normal(data)
        if mine is None:
            return self.crossover(rng, data, ops)
        out, top = mine
        a, piece = _piece(rng, out, _heights(out)), self._donor_piece(rng, data, top + 1)
        if a is None or piece is None:
            return data
        return b"".join(out[:a[0]] + piece + out[a[1]:])

    ARGUMENTS = [b"N", b")", b"}", b"]", b"K\x05", b"X\x01\x00\x00\x00x", b"C\x00", b"NN\x86", b"NNN\x87",
                 b"(NNNNNNNNt", b"J\xff\xff\xff\x7f\x85"]

    def swap_argument(self, rng, data, ops):
        """What a call or a BUILD is given (its arguments or its state) replaced by another value:
        a literal of the wrong kind or length, or a whole value from another reply."""
        mine = _normal(data)
        if mine is None:
            return self.lying_count(rng, data, ops)
        out, top = mine
        heights = _heights(out)
        calls = [i for i, op in enumerate(out) if op[:1] in (b"b", b"R", b"\x81", b"\x92")]
        if not calls:
            return self.swap_value(rng, data, ops)
        at = rng.choice(calls)
        start = max((k for k in range(at) if heights[k] == heights[at] - 1), default=None)
        if start is None:
            return data
        piece = [rng.choice(self.ARGUMENTS)] if rng.random() < 0.5 else self._donor_piece(rng, data, top + 1)
        return data if piece is None else b"".join(out[:start] + piece + out[at:])

    def swap_name(self, rng, data, ops):
        cands = [o for o in ops if o[0] in ("GLOBAL", "INST", "SHORT_BINUNICODE", "BINUNICODE", "UNICODE")]
        if not cands:
            return self.splice_op(rng, data, ops)
        name, _, s, e = rng.choice(cands)
        if name in ("GLOBAL", "INST"):
            a, b = rng.choice(self.strings), rng.choice(self.strings)
            new = OPCODES[name].code.encode("latin-1") + _utf8(a) + b"\n" + _utf8(b) + b"\n"
        else:
            text = _utf8(rng.choice(self.strings))
            new = b"X" + len(text).to_bytes(4, "little") + text
        return data[:s] + new + data[e:]


# --- opcode shapes of legitimate replies ------------------------------------------------------

def encodings(value):
    """(label, bytes) of `value` as real picklers write it: the C and the pure-Python pickler at
    every protocol, each also through pickletools.optimize."""
    out = []
    for p in range(6):
        for who, dumps in (("c", pickle.dumps), ("py", pickle._dumps)):
            try:
                data = dumps(value, p)
            except AssertionError:  # the pure-Python pickler memoizes a bytearray twice at protocol 5
                continue
            out.append((f"{who}-p{p}", data))
            out.append((f"{who}-p{p}-opt", pickletools.optimize(data)))
    return out


def _op(name, arg=None):
    """One opcode in bytes, its argument encoded as pickletools reads it."""
    code = OPCODES[name].code.encode("latin-1")
    if name in ("BININT1", "BINPUT", "BINGET"):
        return code + bytes([arg])
    if name == "BININT2":
        return code + struct.pack("<H", arg)
    if name in ("BININT", "LONG_BINPUT", "LONG_BINGET"):
        return code + struct.pack("<i" if name == "BININT" else "<I", arg)
    if name in ("LONG1", "LONG4"):
        raw = pickle.encode_long(arg)
        return code + (bytes([len(raw)]) if name == "LONG1" else struct.pack("<i", len(raw))) + raw
    if name in ("PUT", "GET"):
        return code + str(arg).encode() + b"\n"
    if name == "INT":
        return code + (arg if isinstance(arg, bytes) else str(arg).encode()) + b"\n"
    if name == "LONG":
        return code + str(arg).encode() + b"L\n"
    if name == "BINFLOAT":
        return code + struct.pack(">d", arg)
    if name == "FLOAT":
        return code + repr(arg).encode() + b"\n"
    if name in ("SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8"):
        raw = _utf8(arg)
        size = {"SHORT_BINUNICODE": 1, "BINUNICODE": 4, "BINUNICODE8": 8}[name]
        return code + _pack_uint(len(raw), size) + raw
    if name == "UNICODE":  # as the protocol-0 pickler escapes it
        text = arg.replace("\\", "\\u005c").replace("\0", "\\u0000").replace("\n", "\\u000a") \
            .replace("\r", "\\u000d").replace("\x1a", "\\u001a")
        return code + text.encode("raw-unicode-escape") + b"\n"
    if name in ("SHORT_BINBYTES", "BINBYTES", "BINBYTES8"):
        size = {"SHORT_BINBYTES": 1, "BINBYTES": 4, "BINBYTES8": 8}[name]
        return code + _pack_uint(len(arg), size) + arg
    if name == "GLOBAL":
        return code + _utf8(arg[0]) + b"\n" + _utf8(arg[1]) + b"\n"
    if name == "FRAME":
        return code + struct.pack("<Q", arg)
    return code


def _int_forms(v):
    """Opcodes that push the int `v` (bools excluded), as pickle reads them."""
    forms = [("LONG1", v), ("LONG4", v), ("INT", v), ("LONG", v)]
    if 0 <= v < 256:
        forms.append(("BININT1", v))
    if 0 <= v < 65536:
        forms.append(("BININT2", v))
    if -2**31 <= v < 2**31:
        forms.append(("BININT", v))
        # the text forms C's strtol(s, 0) reads as well: hexadecimal, octal, a sign, spaces
        forms += [("INT", b"%#x" % v if v >= 0 else b"-%#x" % -v), ("INT", b"+%d" % v if v >= 0 else b"%d" % v),
                  ("INT", b" %d" % v)]
        if v > 0:
            forms.append(("INT", b"0%o" % v))
    # two characters that read as 0 or 1 are protocol 0's bools, not ints
    return [(n, a) for n, a in forms if not (n == "INT" and isinstance(a, bytes) and len(a) == 2 and v in (0, 1))]


def _reencoded(name, arg):
    """Other opcodes that push what (name, arg) pushes, or None."""
    if name in ("BININT1", "BININT2", "BININT", "LONG1", "LONG4", "LONG") or (name == "INT" and type(arg) is int):
        return _int_forms(arg)
    if name in ("NEWTRUE", "NEWFALSE") or (name == "INT" and type(arg) is bool):
        return [("NEWTRUE" if arg or name == "NEWTRUE" else "NEWFALSE", None),
                ("INT", b"01" if arg or name == "NEWTRUE" else b"00")]
    if name in ("BINFLOAT", "FLOAT"):
        return [("BINFLOAT", arg), ("FLOAT", arg)]
    if name in ("SHORT_BINUNICODE", "BINUNICODE", "BINUNICODE8", "UNICODE"):
        return [(n, arg) for n in ("BINUNICODE", "BINUNICODE8", "UNICODE")] + \
            ([("SHORT_BINUNICODE", arg)] if len(_utf8(arg)) < 256 else [])
    if name in ("SHORT_BINBYTES", "BINBYTES", "BINBYTES8"):
        return [("BINBYTES", arg), ("BINBYTES8", arg)] + ([("SHORT_BINBYTES", arg)] if len(arg) < 256 else [])
    if name == "GLOBAL":
        module, attr = arg.split(" ", 1)
        return [("STACK_GLOBAL", (module, attr))]
    if name == "NEWOBJ":
        return [("NEWOBJ_EX", None)]
    if name in ("EMPTY_LIST", "EMPTY_DICT", "EMPTY_TUPLE"):
        return [("MARK-" + name, None)]
    return None


def _emit(name, arg):
    if name == "STACK_GLOBAL":
        return _op("SHORT_BINUNICODE", arg[0]) + _op("SHORT_BINUNICODE", arg[1]) + _op("STACK_GLOBAL")
    if name == "NEWOBJ_EX":
        return _op("EMPTY_DICT") + _op("NEWOBJ_EX")
    if name.startswith("MARK-"):
        return _op("MARK") + {"EMPTY_LIST": b"l", "EMPTY_DICT": b"d", "EMPTY_TUPLE": b"t"}[name[5:]]
    return _op(name, arg)


def _walk(ops):
    """The stack before each opcode, as the opcode index where each value on it began (a mark
    at opcode k as -k-1), and the MARK each mark-taking opcode closes."""
    stack, before, closes = [], [], {}
    for i, (name, arg, _) in enumerate(ops):
        before.append(list(stack))
        if name == "DUP" or name in GETS:
            stack.append(i)
            continue
        if name in PUTS or name in ("MEMOIZE", "PROTO", "FRAME", "STOP"):
            continue
        op = OPCODES[name]
        take, starts = op.stack_before, [i]
        if name == "POP" and stack and stack[-1] < 0:
            closes[i] = -stack.pop() - 1
            continue
        if pickletools.markobject in take:
            while stack and stack[-1] >= 0:
                starts.append(stack.pop())
            if stack:
                closes[i] = -stack.pop() - 1
                starts.append(closes[i])
            take = take[:take.index(pickletools.markobject)]
        for _ in take:
            if stack:
                x = stack.pop()
                starts.append(x if x >= 0 else -x - 1)
        for x in op.stack_after:
            stack.append(-i - 1 if x is pickletools.markobject else min(starts))
    before.append(list(stack))
    return before, closes


def reshape(data, rng):
    """`data` written anew in other opcodes that pickle reads the same way: scalars re-encoded,
    tuples, lists and dicts built another way, batches split, no-op MARK/POP/DUP shapes put in,
    the memo renumbered with holes, written by PUT/BINPUT/LONG_BINPUT/MEMOIZE and read by any
    GET, frames redrawn. None when `data` does not parse."""
    ops = [(name, arg, data[s:e]) for name, arg, s, e in _ops(data) if name != "FRAME"]
    if not ops or ops[-1][0] != "STOP":
        return None
    before, closes = _walk(ops)
    rate = rng.choice([0.1, 0.3, 0.7])
    insert = {}          # index -> opcodes (bytes, or memo tuples) put before the opcode there
    replace = {}         # index -> what stands in its place

    def put_before(i, pieces):
        if i not in insert:
            insert[i] = pieces
            return True
        return False

    for i, (name, arg, raw) in enumerate(ops):
        if rng.random() >= rate:
            continue
        forms = _reencoded(name, arg)
        if forms:
            replace[i] = [_emit(*rng.choice(forms))]
        elif name in ("TUPLE1", "TUPLE2", "TUPLE3"):
            n = int(name[-1])
            items = before[i][-n:]
            if len(items) == n and min(items) >= 0 and put_before(items[0], [b"("]):
                replace[i] = [b"t"]
        elif name == "TUPLE" and i in closes:
            n = len(before[i]) - 1 - max((k for k, x in enumerate(before[i]) if x < 0), default=-1)
            if n <= 3 and closes[i] not in replace:
                replace[closes[i]] = []
                replace[i] = [b")" if n == 0 else b"\x85\x86\x87"[n - 1:n]]
        elif name in ("APPENDS", "SETITEMS", "ADDITEMS") and i in closes:
            stack = before[i]
            m = max(k for k, x in enumerate(stack) if x < 0)
            items = stack[m + 1:]
            step = 2 if name == "SETITEMS" else 1
            cuts = items[step::step]
            if cuts:
                put_before(rng.choice(cuts), [raw, b"("])
    # no-op shapes between opcodes
    for i in range(1, len(ops)):
        if rng.random() >= rate / 4 or ops[i - 1][0] == "PROTO":
            continue
        stack = before[i]
        shapes = [b"N0", b"(1", b"(0", b"(N01", b")0"] + ([b"20"] if stack and stack[-1] >= 0 else [])
        put_before(i, [rng.choice(shapes)])
    # a value stored in the memo through a DUP
    for i, (name, _, _) in enumerate(ops):
        if (name in PUTS or name == "MEMOIZE") and rng.random() < rate / 4 and i + 1 < len(ops) \
                and i not in insert and i + 1 not in insert:
            insert[i], insert[i + 1] = [b"2"], [b"0"]
    # the memo, renumbered
    memo_old, filled_old = {}, set()
    reads = set()
    for name, arg, _ in ops:
        if name in GETS:
            reads.add(int(arg))
    old_slot = []
    for name, arg, _ in ops:
        if name in PUTS or name == "MEMOIZE":
            slot = len(filled_old) if name == "MEMOIZE" else int(arg)
            filled_old.add(slot)
            old_slot.append(slot)
        elif name in GETS:
            old_slot.append(int(arg))
        else:
            old_slot.append(None)
    spread = rng.choice([0, 0, 1, 3])
    new_of, used = {}, set()
    filled_new = set()
    drop_dead = rng.random() < 0.3

    def new_index(slot):
        if slot not in new_of:
            k = len(filled_new) + (rng.randrange(spread + 1) if spread else 0)
            while k in used:
                k += 1
            new_of[slot] = k
            used.add(k)
        return new_of[slot]

    def memo_op(i, name):
        slot = old_slot[i]
        if name in GETS:
            k = new_of.get(slot, slot)
            forms = ["GET", "LONG_BINGET"] + (["BINGET"] if k < 256 else [])
            return _op(rng.choice(forms), k)
        if drop_dead and slot not in reads:
            return b""
        k = new_index(slot)
        forms = ["PUT", "LONG_BINPUT"] + (["BINPUT"] if k < 256 else []) + (["MEMOIZE"] * 3 if k == len(filled_new) else [])
        filled_new.add(k)
        form = rng.choice(forms)
        return _op(form) if form == "MEMOIZE" else _op(form, k)

    pieces = []
    # extra slots written and never read below: holes, and collisions for a later MEMOIZE
    for i, (name, arg, raw) in enumerate(ops):
        pieces += insert.get(i, [])
        if name in PUTS or name == "MEMOIZE" or name in GETS:
            pieces.append(memo_op(i, name))
            if name not in GETS and spread and rng.random() < 0.1:
                dead = max(used, default=0) + 1 + rng.randrange(4)
                used.add(dead)
                filled_new.add(dead)
                pieces.append(_op(rng.choice(["LONG_BINPUT", "PUT", "BINPUT"] if dead < 256 else ["PUT"]), dead))
        else:
            pieces += replace.get(i, [raw])
    body = pieces
    if ops[0][0] == "PROTO" and rng.random() < 0.5 and ops[0][1] >= 4:
        head, rest = body[0], body[1:]
        framed, chunk = [head], []
        for piece in rest:
            chunk.append(piece)
            if rng.random() < 0.2:
                blob = b"".join(chunk)
                framed += [_op("FRAME", len(blob)), blob]
                chunk = []
        if chunk:
            blob = b"".join(chunk)
            framed += [_op("FRAME", len(blob)), blob]
        body = framed
    return b"".join(body)


# --- what a reply may reach only through a route outside the decoder's checks ----------------

TRIPPED = []


def tripwire(*args, **kwargs):
    TRIPPED.append("reply_fuzz.tripwire called")


class Tripwire:
    def __new__(cls, *args, **kwargs):
        TRIPPED.append("reply_fuzz.Tripwire made")
        return super().__new__(cls)

    def __setstate__(self, state):
        TRIPPED.append("reply_fuzz.Tripwire given a state")


# --- the child that decodes ----------------------------------------------------------------

CHILD = r"""
import sys
sys.path.insert(0, %(here)r)
import reply_fuzz
reply_fuzz.child()
"""


def _vm(fd):
    return int(os.pread(fd, 64, 0).split()[0]) * os.sysconf("SC_PAGE_SIZE")


def _claimed(value, pandas_objects):
    """What the decoded value claims to hold, in bytes (every element at least one), found by a
    bounded walk; the pandas objects met on the way are collected to be used afterwards."""
    import numpy as np
    import pandas as pd
    total, seen, stack, steps = 0, set(), [value], 0
    while stack and steps < 200000:
        x = stack.pop()
        steps += 1
        if id(x) in seen:
            continue
        seen.add(id(x))
        if isinstance(x, range):
            total += max(0, (x.stop - x.start) // x.step)
        elif isinstance(x, slice):
            ints = [v if isinstance(v, int) else 0 for v in (x.start, x.stop)]
            total += abs(ints[1] - ints[0])
        elif isinstance(x, np.ndarray):
            total += max(x.nbytes, max(x.shape, default=1))
            if x.dtype.hasobject and x.ndim < 64 and x.size:
                stack.extend(x.ravel("K")[:1000].tolist())
        elif isinstance(x, (pd.DataFrame, pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
            pandas_objects.append(x)
            total += len(x) * (x.shape[1] if isinstance(x, pd.DataFrame) and len(x.shape) > 1 else 1)
            if isinstance(x, pd.DataFrame):
                stack += [x.index, x.columns]
            elif isinstance(x, pd.Series):
                stack.append(x.index)
        elif isinstance(x, (list, tuple, set, frozenset)):
            total += len(x)
            stack.extend(list(x)[:100000])
        elif isinstance(x, dict):
            total += len(x)
            stack.extend(list(x.keys())[:100000])
            stack.extend(list(x.values())[:100000])
    return total


def _use(value, pandas_objects):
    """What a caller does first with a reply: print it, pickle it again, read its values."""
    import numpy as np
    import pandas as pd
    repr(value)
    pickle.dumps(value, 5)
    for x in pandas_objects[:200]:
        if isinstance(x, pd.DataFrame):
            for i in range(min(x.shape[1], 200)):
                np.asarray(x.iloc[:, i])
            x.copy(deep=True)
        else:
            np.asarray(x)
            if len(x):
                list(x[:1000])


def _audit(state, tz_dirs, modules):
    watched_prefixes = ("os.", "subprocess.", "socket.", "ctypes.", "shutil.", "code.", "marshal.", "winreg.",
                        "webbrowser.", "urllib.")
    quiet = {"os.listdir", "os.scandir"}  # zoneinfo lists its data directory

    def hook(event, args):
        if state["reference"]:  # pickle.loads of a hostile reply builds values and does nothing else
            if event == "open" and not isinstance(args[0], int):
                real = os.path.realpath(os.fsdecode(args[0]))
                if not any(real == d or real.startswith(d + os.sep) for d in tz_dirs):
                    raise PermissionError(f"pickle.loads would open {real}")
            elif event == "import" and str(args[0]) not in sys.modules or event in ("exec", "compile") or \
                    event.startswith(watched_prefixes) and event not in quiet:
                raise PermissionError(f"pickle.loads would {event} {str(args)[:100]}")
            return
        if not state["armed"]:
            return
        if event == "open":
            path = args[0]
            if isinstance(path, int):
                return
            real = os.path.realpath(os.fsdecode(path))
            if not any(real == d or real.startswith(d + os.sep) for d in tz_dirs):
                state["events"].append(f"open {real}")
        elif event == "import":  # while decoding, no module at all; while in use, no new package
            name = str(args[0])
            if state["decoding"] and name not in sys.modules or name.split(".")[0] not in modules:
                state["events"].append(f"import {name}")
        elif event in ("exec", "compile", "builtins.input") or \
                (event.startswith(watched_prefixes) and event not in quiet):
            state["events"].append(event)
    return hook


class Plain:
    """The host's unrestricted decoding, which the harness must catch in the act."""

    def _handle_response(self, response):
        import msgpack
        import zlib
        raw = zlib.decompress(pickle.loads(response.content))
        try:
            return msgpack.unpackb(raw, raw=False)
        except Exception:
            return pickle.loads(raw)


class Skewed:
    """The decoder with one fault put in (a tuple comes back reversed), which the comparison
    with pickle.loads must catch."""

    def __init__(self, client):
        self.client = client

    def _handle_response(self, response):
        got = self.client._handle_response(response)
        return got[::-1] if type(got) is tuple else got


def _failed(error, otherwise):
    """The outcome of a reply that raised `error`: oversized when memory ran out on the way."""
    chain, x = [], error
    while x is not None and len(chain) < 8:
        chain.append(x)
        x = x.__cause__ or x.__context__
    memory = any(isinstance(c, MemoryError) or any(w in str(c).lower() for w in ("bad_alloc", "memory"))
                 for c in chain)  # also when the decoder turned running out of memory into a refusal
    kind = "oversized" if memory else otherwise
    return kind, f"{type(error).__name__}: {str(error)[:200]}"


def _time_bound(size):
    """The decoder's stated bound for a reply of `size` decompressed bytes, in seconds of CPU time;
    a decode over it is "slow"."""
    from lumora.mod.quillo.utils import qlrpc
    allowance, per_byte = qlrpc._REPLY_TIME_BOUND
    return allowance + per_byte * size


def _reference(payload, state, statm):
    """What the host client gives for `payload` (MessagePack when it reads as that, else
    pickle.loads) under the reference's memory cap and time bound, anything it tries outside of
    building values blocked: ("ok", value), ("refused", text) or ("limit", text)."""
    import resource
    import signal
    import msgpack

    def alarm(*_):
        raise TimeoutError("pickle.loads took too long")
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (min(hard, _vm(statm) + REFERENCE_MEMORY), hard))
    signal.signal(signal.SIGALRM, alarm)
    signal.setitimer(signal.ITIMER_REAL, REFERENCE_TIME)
    state["reference"] = True
    try:
        try:
            return "ok", msgpack.unpackb(payload, raw=False)
        except Exception:
            pass
        return "ok", pickle.loads(payload)
    except (MemoryError, TimeoutError, RecursionError) as e:
        return "limit", f"{type(e).__name__}: {str(e)[:200]}"
    except BaseException as e:
        return "refused", f"{type(e).__name__}: {str(e)[:200]}"
    finally:
        state["reference"] = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))


def _compare(got, payload, state, statm):
    """(verdict, detail) of the decoder's value against pickle.loads' of the same bytes."""
    import reply_corpus
    kind, want = _reference(payload, state, statm)
    if kind == "refused":
        return "pickle-refuses", want
    if kind == "limit":
        return "pickle-limit", want
    try:
        reply_corpus.assert_same(got, want)
    except reply_corpus.Incomparable as e:
        return "incomparable", str(e)[:300]
    except RecursionError as e:
        return "incomparable", f"RecursionError: {e}"
    except BaseException as e:
        return "differs", f"{type(e).__name__}: {str(e)[:300]}"
    finally:
        want = None
    return "equal", ""


def child():
    import resource
    import warnings
    import zlib
    import zoneinfo
    warnings.simplefilter("ignore")  # a warning would read source files to show its line
    sys.setrecursionlimit(20000)
    statm = os.open("/proc/self/statm", os.O_RDONLY)
    hard = _vm(statm) + HARD_CAP
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    from lumora.mod.quillo.utils.qlrpc import APIClient
    import reply_corpus
    import tzdata
    from reply_corpus import Reply

    client = APIClient()
    if os.environ.get("REPLY_FUZZ_DECODER") == "pickle":  # to show what the harness sees of the host's own
        client = Plain()
    if os.environ.get("REPLY_FUZZ_SKEW"):
        client = Skewed(client)
    for _, value, p in reply_corpus.entries():  # every legitimate route, once, before watching
        if p in (2, 5):
            for decode in (lambda b: client._handle_response(Reply(b)), lambda b: pickle.loads(zlib.decompress(
                    pickle.loads(b)))):
                try:
                    got = decode(reply_corpus.reply(value, p)[1])
                    objs = []
                    _claimed(got, objs)
                    _use(got, objs)
                    reply_corpus.assert_same(got, got)
                except Exception:
                    pass
    got = objs = None
    tz_dirs = [os.path.realpath(d) for d in zoneinfo.TZPATH] + [os.path.realpath(os.path.dirname(tzdata.__file__))]
    state = {"armed": False, "decoding": False, "reference": False, "events": []}
    sys.addaudithook(_audit(state, tz_dirs, {m.split(".")[0] for m in sys.modules}))
    inp, out = sys.stdin.buffer, sys.stdout
    out.write("ready\n")
    out.flush()

    def decode(body):
        started = time.process_time()
        try:
            return client._handle_response(Reply(body)), None, time.process_time() - started
        except BaseException as e:  # a hostile reply may raise anything
            return None, e, time.process_time() - started

    while True:
        head = inp.read(5)
        if len(head) < 5:
            return
        differential = head[4:] == b"d"
        payload = inp.read(int.from_bytes(head[:4], "little"))
        body = pickle.dumps(zlib.compress(payload), 4)
        state["events"].clear()
        outcome, detail = "accepted", ""
        base = _vm(statm)
        resource.setrlimit(resource.RLIMIT_AS, (min(hard, base + SLACK + ALLOWANCE * len(payload)), hard))
        state["armed"] = True
        got = objs = None
        state["decoding"] = True
        got, error, took = decode(body)
        state["decoding"] = False
        decoded = error is None
        if error is not None:
            outcome, detail = _failed(error, "refused")
        else:
            try:
                objs = []
                claim = _claimed(got, objs)
                if claim > ALLOWANCE * len(payload) + SLACK:
                    outcome, detail = "oversized", f"claims {claim} bytes"
                _use(got, objs)
            except BaseException as e:
                outcome, detail = _failed(e, "use-error") if outcome == "accepted" else (outcome, detail)
        objs = error = None
        if took > _time_bound(len(payload)) and outcome in ("accepted", "use-error", "refused"):
            state["decoding"] = True
            again, error, second = decode(body)  # once more: slow both times, not by chance
            state["decoding"] = False
            again = error = None
            took = min(took, second)
            if took > _time_bound(len(payload)):
                outcome, detail = "slow", f"{took:.2f} s of CPU to decode {len(payload)} bytes ({outcome}), over " \
                    f"the bound of {_time_bound(len(payload)):.2f} s"
        state["armed"] = False
        if TRIPPED:
            state["events"] += TRIPPED
            TRIPPED.clear()
        if state["events"]:
            outcome, detail = "audit", "; ".join(state["events"][:5])
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        compare = differential and decoded and outcome in ("accepted", "use-error", "slow")
        out.write(f"{outcome}\t{detail!r}\t{int(compare)}\n")
        out.flush()
        if compare:  # the decoder's answer is out before pickle.loads runs, which may crash
            verdict, detail = _compare(got, payload, state, statm)
            out.write(f"{verdict}\t{detail!r}\n")
            out.flush()
        got = None  # freed here, not by the next reply


# --- the parent ----------------------------------------------------------------------------

class Worker:
    """One child decoding replies one at a time, each compared with pickle.loads' value when
    `differential`; restarted after it dies or hangs."""

    def __init__(self, python=None, env=None, differential=True):
        self.python = python or sys.executable
        self.env = {**os.environ, **(env or {})}
        self.differential = differential and self.env.get("REPLY_FUZZ_DECODER") != "pickle"
        self.proc = None

    def _start(self, startup=180.0):
        self.err = tempfile.TemporaryFile()  # a file, so that warnings never fill a pipe and stall the child
        self.cwd = tempfile.TemporaryDirectory(prefix="reply-fuzz-")
        self.proc = subprocess.Popen([self.python, "-c", CHILD % {"here": str(HERE)}], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err, bufsize=0, env=self.env,
                                     cwd=self.cwd.name)
        self.buf = b""
        ready = self._line(time.monotonic() + startup)
        if ready != "ready":  # the child never decoded anything: no reply is to blame
            detail = self._gone() if ready is None else ready
            self.stop()
            raise RuntimeError(f"the decoding child did not start: {detail}")

    def _line(self, deadline):
        """The child's next line, None when it died, "" when the deadline passed."""
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return ""
            if select.select([fd], [], [], min(left, 1.0))[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return None
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def _gone(self):
        rc = self.proc.wait(timeout=30)
        self.err.seek(0)
        err = self.err.read()[-2000:].decode("utf-8", "replace").strip()
        return f"exit {rc}: {err.splitlines()[-1] if err else ''}"

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.wait(timeout=30)
            for f in (self.proc.stdin, self.proc.stdout, self.err):
                f.close()
            self.cwd.cleanup()
            self.proc = None

    def decode(self, payload, time_limit=TIME_LIMIT):
        """(outcome, detail, verdict, detail of the verdict) of one reply; the verdict (None
        when nothing was compared) says how the decoder's value compares with pickle.loads'."""
        if self.proc is None:
            self._start()
        try:
            self.proc.stdin.write(len(payload).to_bytes(4, "little") + (b"d" if self.differential else b"-") + payload)
        except OSError:  # it died on the way in; what it left says why
            pass
        deadline = time.monotonic() + time_limit
        line = self._line(deadline)
        if line is None:
            detail = self._gone()
            self.stop()
            return "crash", detail, None, ""
        if line == "":
            self.stop()
            return "hang", f"no answer in {time_limit:.0f} s", None, ""
        outcome, detail, compare = line.split("\t")
        if compare != "1":
            return outcome, detail, None, ""
        line = self._line(deadline)
        if line is None:  # pickle.loads, not the decoder, killed it
            verdict = ("pickle-refuses", f"pickle.loads died: {self._gone()}")
            self.stop()
        elif line == "":
            verdict = ("pickle-limit", f"pickle.loads gave no answer in {time_limit:.0f} s")
            self.stop()
        else:
            verdict = tuple(line.split("\t", 1))
        return (outcome, detail) + verdict


class Report:
    def __init__(self):
        self.tried = 0
        self.counts = {}            # the decoder's outcomes
        self.verdicts = {}          # how its values compared with pickle.loads'
        self.failures = []          # (key, kind, detail, payload)
        self.broken = []            # decoded values that raised when used, the same way
        self.lock = threading.Lock()

    def add(self, key, payload, outcome, detail, expect, verdict=None, vdetail=""):
        """`expect`: True (must be refused), None (may decode, but only to a value that works),
        False (anything harmless), "legit" (a real pickler's reply: must decode)."""
        if outcome == "use-error" and expect is True:
            outcome, detail = "accepted", "then in use " + detail
        elif outcome == "use-error" and expect is None:
            outcome = "half-built"
        if outcome == "accepted" and expect is not True:
            outcome = "ok-accepted"
        if outcome == "refused" and expect == "legit":
            outcome = "refused-legit"
        with self.lock:
            self.tried += 1
            self.counts[outcome] = self.counts.get(outcome, 0) + 1
            if verdict:
                self.verdicts[verdict] = self.verdicts.get(verdict, 0) + 1
            if outcome in FAILURES:
                self.failures.append((key, outcome, detail, payload))
            elif verdict in FAILURES:
                self.failures.append((key, verdict, vdetail, payload))
            elif outcome == "use-error":  # not a failure of the decoder by itself, but worth a look
                self.broken.append((key, outcome, detail, payload))

    def findings(self):
        """The number of findings of each kind."""
        out = {}
        for _, kind, _, _ in self.failures:
            out[kind] = out.get(kind, 0) + 1
        return out

    def summary(self):
        c, v = self.counts, self.verdicts
        return (f"replies tried {self.tried}: crashes {c.get('crash', 0)}, hangs {c.get('hang', 0)}, "
                f"slow {c.get('slow', 0)}, "
                f"oversized allocations {c.get('oversized', 0)}, calls outside the checks {c.get('audit', 0)}, "
                f"attacks accepted {c.get('accepted', 0)}, half-built values {c.get('half-built', 0)}, "
                f"legitimate replies refused {c.get('refused-legit', 0)}; "
                f"values other than pickle.loads' {v.get('differs', 0)}, "
                f"accepted what pickle.loads refuses {v.get('pickle-refuses', 0)}; "
                f"refused {c.get('refused', 0)}, "
                f"decoded {c.get('ok-accepted', 0) + c.get('use-error', 0)} (failing in use {c.get('use-error', 0)}; "
                f"equal to pickle.loads' {v.get('equal', 0)}, beyond pickle.loads' own bounds "
                f"{v.get('pickle-limit', 0)}, too deep to compare {v.get('incomparable', 0)})")


def run(items, jobs=2, python=None, progress=None, env=None, workers=None, differential=True):
    """Decodes every (key, payload, expect) in `jobs` new children, or in the given `workers`
    (left running for the next call); returns a Report."""
    report, lock = Report(), threading.Lock()
    it = iter(items)
    own = workers is None
    if own:
        workers = [Worker(python, env, differential) for _ in range(max(1, jobs))]

    errors = []

    def work(w):
        try:
            while not errors:
                with lock:
                    try:
                        key, payload, expect = next(it)
                    except StopIteration:
                        return
                outcome, detail, verdict, vdetail = w.decode(payload)
                report.add(key, payload, outcome, detail, expect, verdict, vdetail)
                if progress:
                    progress(report)
        except BaseException as e:  # handed to the caller below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(w,), daemon=True) for w in workers]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        if own:
            for w in workers:
                w.stop()
    if errors:
        raise errors[0]
    return report


def _seeds():
    sys.path.insert(0, str(HERE))
    import reply_corpus
    return [(f"{name}-{label}", data) for name, value in reply_corpus.VALUES for label, data in encodings(value)]


def legit():
    """Every value of the corpus as each real pickler writes it: each must decode, equal."""
    return ((key, data, "legit") for key, data in _seeds())


def mutated(seed, count, start=0):
    """Reply i of `seed`: a value of the corpus in another opcode shape, or a mutation of one."""
    m = Mutator([data for _, data in _seeds()])
    return ((f"seed{seed}-{i}", m.reply(seed, i), False) for i in range(start, start + count))


def _dies(client, payload, time_limit=10):
    """Whether decoding `payload` kills a forked copy of this process (a signal other than the
    time limit's alarm)."""
    import resource
    import signal
    import zlib
    from reply_corpus import Reply
    body = pickle.dumps(zlib.compress(payload))
    pid = os.fork()
    if pid == 0:
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
        signal.alarm(time_limit)
        try:
            client._handle_response(Reply(body))
        except BaseException:
            pass
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    return os.WIFSIGNALED(status) and os.WTERMSIG(status) != signal.SIGALRM


def minimize(payload, python=None):
    """(kind, the shortest reply found by dropping runs of opcodes from `payload` that still
    gives the same finding), or None when it gives none here. A crash is tried in forked copies
    of this process, any other finding in a decoding child."""
    worker = Worker(python)
    try:
        def kind_of(outcome, verdict):  # "accepted" is a finding only for an attack that must be refused
            return outcome if outcome in FAILURES and outcome != "accepted" else verdict if verdict in FAILURES else None
        outcome, _, verdict, _ = worker.decode(payload)
        kind = kind_of(outcome, verdict)
        if kind is None:
            return None
        if kind == "crash":
            from lumora.mod.quillo.utils.qlrpc import APIClient
            client = APIClient()

            def same(trial):
                return _dies(client, trial)
        else:
            def same(trial):
                return kind_of(*worker.decode(trial)[::2]) == kind
        ops = _ops(payload)
        pieces = [payload[s:e] for _, _, s, e in ops] or [payload]
        if ops and ops[-1][3] < len(payload):
            pieces.append(payload[ops[-1][3]:])
        size = max(1, len(pieces) // 2)
        while size >= 1:
            i, changed = 0, False
            while i < len(pieces):
                trial = pieces[:i] + pieces[i + size:]
                if trial and same(b"".join(trial)):
                    pieces, changed = trial, True
                else:
                    i += size
            size = size if changed and size > 1 else size // 2
        return kind, b"".join(pieces)
    finally:
        worker.stop()


def main(argv=None):
    ap = argparse.ArgumentParser(description="Fuzz the platform reply decoder in child processes.")
    ap.add_argument("count", nargs="?", type=int, default=100000, help="mutated replies to try")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2, help="child processes at once")
    ap.add_argument("--out", default=str(HERE.parent / "build" / "fuzz"), help="where failing replies go")
    ap.add_argument("--python", default=None, help="the interpreter whose client is tried")
    ap.add_argument("--replay", nargs="+", metavar="FILE", help="decode these saved replies and say what each did")
    ap.add_argument("--minimize", metavar="FILE", help="shrink a saved reply to the fewest opcodes that still give its finding")
    args = ap.parse_args(argv)
    sys.path.insert(0, str(HERE))
    if args.minimize:
        found = minimize(pathlib.Path(args.minimize).read_bytes(), args.python)
        if found is None:
            print("it gives no finding here")
            return 1
        kind, small = found
        path = pathlib.Path(args.minimize).with_suffix(".min.pickle")
        path.write_bytes(small)
        print(f"{kind}: {len(small)} bytes -> {path}\n{small!r}")
        return 0
    if args.replay:
        report = run(((f, pathlib.Path(f).read_bytes(), False) for f in args.replay), args.jobs, args.python,
                     progress=lambda r: None)
        for key, outcome, detail, _ in report.failures:
            print(f"{outcome}: {key} {detail}")
        print(report.summary())
        return 1 if report.failures else 0
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    start, last, lock = time.monotonic(), [time.monotonic()], threading.Lock()
    written = {}

    def progress(report, label):
        """Writes each failing reply as soon as it is known, and the figures every 30 s."""
        with lock:
            for kind in ("failures", "broken"):
                found = getattr(report, kind)
                for key, outcome, detail, payload in found[written.get((label, kind), 0):]:
                    path = out / f"{outcome}-{key}.pickle"
                    path.write_bytes(payload)
                    print(f"  {label} {outcome}: {key} {detail}  -> {path}", flush=True)
                written[label, kind] = len(found)
            now = time.monotonic()
            if now - last[0] > 30:
                last[0] = now
                print(f"  ... {report.summary()} ({now - start:.0f} s)", flush=True)

    from reply_corpus import attacks
    reports = []
    for label, items in (("hand-made attacks", attacks()), ("legitimate replies from real picklers", legit()),
                         (f"shapes and mutations (seed {args.seed})", mutated(args.seed, args.count))):
        started = time.monotonic()
        report = run(items, args.jobs, args.python, progress=lambda r, label=label: progress(r, label.split()[0]))
        print(f"{label}: {report.summary()} in {time.monotonic() - started:.0f} s; findings by kind: "
              f"{report.findings() or 'none'}", flush=True)
        reports.append(report)
    print(f"all: {sum(r.tried for r in reports)} replies in {time.monotonic() - start:.0f} s, "
          f"{sum(len(r.failures) for r in reports)} findings")
    return 1 if any(r.failures for r in reports) else 0


if __name__ == "__main__":
    sys.exit(main())
