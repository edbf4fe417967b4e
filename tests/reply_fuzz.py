"""Hostile platform replies for the client's decoder: seeded mutations of the reply corpus and
hand-made attacks, each decoded in a child process under a memory cap and a time limit.

A reply fails when its child dies or hangs, when decoding it takes seconds, when decoding it
(or using what it gave) allocates more than ALLOWANCE bytes per byte of the decompressed reply
plus SLACK, when what it gave claims more than that (a range, index or array shape), when
anything outside the decoder's checks ran (an audit event: a file opened outside the time-zone
data, a module imported that nothing had imported, a process, socket or code object made; or
the tripwire below called), when a hand-made attack that must be refused was not, or when one
gave a half-built value (one that raises when used).

    python tests/reply_fuzz.py [N] [--seed S] [--jobs J] [--out DIR]
    python tests/reply_fuzz.py --replay FILE...
    python tests/reply_fuzz.py --minimize FILE

tries N mutated replies (default 100000) after the hand-made ones, prints the figures and
writes each failing reply (the decompressed pickle) to DIR; --replay decodes saved ones again;
--minimize shrinks one that kills the decoder.
"""
import argparse
import io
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
TIME_LIMIT = 20.0        # seconds for one reply, decode and use together
SLOW = 2.0               # seconds a decode may take, plus a microsecond per byte of the reply
FAILURES = ("crash", "hang", "slow", "oversized", "audit", "accepted", "half-built")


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
        if rng.random() < 0.8 and any(o[0] == "FRAME" for o in ops):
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


# --- hand-made attacks ---------------------------------------------------------------------

class _Forge:
    """Pickles as `f(*args)` with an optional BUILD state, as a crafted reply would hold it."""

    def __init__(self, f, args, state=None):
        self.f, self.args, self.state = f, args, state

    def __reduce__(self):
        return (self.f, self.args) if self.state is None else (self.f, self.args, self.state)


def _g(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def _x(text):
    raw = text.encode("utf-8")
    return b"X" + len(raw).to_bytes(4, "little") + raw


_STATES = {}


def _newobj(cls, state):
    """A stand-in that pickles as a `cls` made by NEWOBJ and given `state` by BUILD."""
    carrier = cls.__new__(cls)
    _STATES[id(carrier)] = (carrier, state)
    return carrier


class _Pickler(pickle.Pickler):
    def reducer_override(self, obj):
        import copyreg
        hit = _STATES.get(id(obj))
        return (copyreg.__newobj__, (type(obj),), hit[1]) if hit and hit[0] is obj else NotImplemented


def _dumps(value, protocol=4):
    buf = io.BytesIO()
    _Pickler(buf, protocol).dump(value)
    return buf.getvalue()


def attacks():
    """(name, decompressed reply, must be refused: True, False, or None for "may decode, but only
    to a value that works"): nothing in any of them may crash the client, allocate beyond the
    bound or run anything outside the checks."""
    import numpy as np
    import pandas as pd
    from pandas.core.internals.managers import BlockManager, SingleBlockManager
    from pandas._libs.internals import _unpickle_block
    from pandas._libs.arrays import __pyx_unpickle_NDArrayBacked as ndarray_backed
    from pandas.core.indexes.base import _new_Index
    from pandas.core.indexes.interval import _new_IntervalIndex
    import datetime
    from numpy._core.multiarray import _reconstruct
    from numpy._core.numeric import _frombuffer
    import dateutil.tz

    out = []

    def add(name, data, refuse=True):
        out.append((name, data, refuse))
    dt_reduce = b"\x89\x88\x87R"
    add("dtype-state-text", b"\x80\x02" + _g("numpy", "dtype") + _x("M8") + dt_reduce + _x("123456789") + b"b.")
    add("dtype-state-bytes", b"\x80\x03" + _g("numpy", "dtype") + _x("f8") + dt_reduce + b"C\x09123456789b.")
    add("dtype-state-int", b"\x80\x02" + _g("numpy", "dtype") + _x("i8") + dt_reduce + b"K\x05b.")
    add("dtype-state-short-tuple", b"\x80\x02" + _g("numpy", "dtype") + _x("M8") + dt_reduce + b"K\x03\x85b.")
    add("dtype-huge-void", b"\x80\x02" + _reconstruct_state(_g("numpy", "dtype") + _x("V2147483647") + b"\x89\x88\x87R",
                                                           b"K\x01\x85", b"C\x00"))
    add("dtype-huge-subarray", _dumps(_Forge(np.dtype, (("f8", (1 << 20, 1 << 20)),)), 2))

    cat = pd.Categorical(["a", "b"])
    f, args, (dtype, codes) = cat.__reduce__()
    add("categorical-code-high", _dumps(_Forge(f, args, (dtype, np.array([0, 90], "i1"))), 4))
    add("categorical-code-low", _dumps(_Forge(f, args, (dtype, np.array([0, -7], "i1"))), 4))
    add("categorical-index-code-high", _dumps(_Forge(_new_Index, (pd.CategoricalIndex, {
        "data": _Forge(f, args, (dtype, np.array([0, 90], "i1"))), "name": None})), 4))
    mi = pd.MultiIndex.from_arrays([[10, 20], ["a", "b"]])
    f, (cls, d), _ = mi.__reduce__()
    add("multiindex-code-high", _dumps(_Forge(f, (cls, {**d, "codes": [np.array([0, 60], "i1"), d["codes"][1]]})), 4))
    add("multiindex-code-low", _dumps(_Forge(f, (cls, {**d, "codes": [np.array([0, -3], "i1"), d["codes"][1]]})), 4))
    add("multiindex-codes-short", _dumps(_Forge(f, (cls, {**d, "codes": [np.array([0], "i1"), d["codes"][1]]})), 4))
    add("range-index-huge", _dumps(_Forge(_new_Index, (pd.RangeIndex, {"start": 0, "stop": 2**62, "step": 1,
                                                                               "name": None})), 4))
    add("range-index-step-zero", _dumps(_Forge(_new_Index, (pd.RangeIndex, {"start": 0, "stop": 5, "step": 0,
                                                                                   "name": None})), 4))

    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
    fstate = frame.__reduce_ex__(2)[2]
    cols, rows = frame.columns, frame.index

    def forged_frame(blocks, axes):
        mgr = _Forge(BlockManager, (tuple(_Forge(_unpickle_block, b) for b in blocks), axes))
        return _dumps(_newobj(pd.DataFrame, {**fstate, "_mgr": mgr}))
    vals = np.arange(6.0).reshape(2, 3)
    add("blocks-placement-outside", forged_frame([(vals, slice(5, 7, 1), 2)], [cols, rows]))
    add("blocks-placement-negative", forged_frame([(vals, np.array([0, -9]), 2)], [cols, rows]))
    add("blocks-placement-overlap", forged_frame([(vals, np.array([0, 0]), 2)], [cols, rows]))
    add("blocks-too-few-rows", forged_frame([(vals, slice(0, 2, 1), 2)], [cols, pd.RangeIndex(300)]))
    add("blocks-too-many-rows", forged_frame([(np.arange(600.0).reshape(2, 300), slice(0, 2, 1), 2)], [cols, rows]))
    add("blocks-missing-column", forged_frame([(vals[:1], slice(0, 1, 1), 2)], [cols, rows]))
    add("blocks-step-zero", forged_frame([(vals, slice(0, 2, 0), 2)], [cols, rows]))
    add("blocks-wide-axes", forged_frame([], [pd.RangeIndex(1 << 31), pd.RangeIndex(0)]))
    sstate = pd.Series([1.0, 2.0]).__reduce_ex__(2)[2]
    smgr = _Forge(SingleBlockManager, (), (None, None, None, {"0.14.1": {"axes": [pd.RangeIndex(50)], "blocks": [
        {"values": np.arange(2.0), "mgr_locs": slice(0, 50, 1)}]}}))
    add("series-values-short", _dumps(_newobj(pd.Series, {**sstate, "_mgr": smgr})))

    # OBJ and INST build what REDUCE would
    add("obj-series-huge", b"\x80\x02(" + _g("pandas", "Series") + b"G?\xf0\x00\x00\x00\x00\x00\x00"
        + _g("__builtin__", "xrange") + b"J\xff\xff\xff\x7f\x85Ro.")
    add("obj-frame-huge", b"\x80\x02(" + _g("pandas", "DataFrame") + b"G\x00\x00\x00\x00\x00\x00\x00\x00"
        + _g("__builtin__", "xrange") + b"M\x30\x75\x85R\x94" + b"h\x00o.")
    add("obj-series-huge-p4", b"\x80\x04(" + _g("pandas", "Series") + b"G?\xf0\x00\x00\x00\x00\x00\x00"
        + _g("builtins", "range") + b"J\xff\xff\xff\x7f\x85Ro.")
    add("obj-frame-huge-p4", b"\x80\x04(" + _g("pandas", "DataFrame") + b"G\x00\x00\x00\x00\x00\x00\x00\x00"
        + _g("builtins", "range") + b"M\x30\x75\x85R\x94" + b"h\x00o.")
    add("inst-series-huge", b"(G?\xf0\x00\x00\x00\x00\x00\x00(J\xff\xff\xff\x7fi__builtin__\nxrange\n"
        b"ipandas\nSeries\n.")
    add("inst-frame", b"(ipandas\nDataFrame\n.")
    add("obj-single-manager", b"\x80\x02(" + _g("pandas.core.internals.managers", "SingleBlockManager") + b"o.")
    add("range-huge-p2", _dumps(range(2**31 - 1), 2))
    add("range-huge-p4", _dumps(range(2**31 - 1), 4))
    add("range-huger", _dumps(range(-2**62, 2**62), 4))
    add("slice-huge", _dumps(slice(2**31 - 1), 4))
    add("slice-huge-p2", _dumps(slice(0, 1 << 40), 2))

    # NEWOBJ_EX keywords
    add("timestamp-dateutil-path", b"\x80\x04" + _g("pandas", "Timestamp") + _x("2024") + b"\x85}"
        + _x("tz") + _x("dateutil//etc/hostname") + b"s\x92.")
    add("timestamp-kwargs-unit", b"\x80\x04" + _g("pandas", "Timestamp") + b"J\x00\x00\x00\x40\x85}"
        + _x("unit") + _x("D") + b"s\x92.")
    add("frame-newobj-ex-kwargs", b"\x80\x04" + _g("pandas", "DataFrame") + b")}" + _x("index")
        + _g("__builtin__", "xrange") + b"J\xff\xff\xff\x7f\x85R" + _x("columns") + b"(K\x00K\x01ls\x92.")
    add("series-newobj-args", b"\x80\x04" + _g("pandas", "Series") + b"G?\xf0\x00\x00\x00\x00\x00\x00\x85}\x92.")
    add("dateutil-tzfile-called", _dumps(
        _Forge(_unpickle_ts(), (0, None, _Forge(dateutil.tz.tzfile, ("/etc/hostname",)), 9)), 4))
    add("zoneinfo-parent-path", _zone_key("../../../../etc/passwd"))
    add("zoneinfo-absolute-path", _zone_key("/etc/localtime"))
    add("zoneinfo-not-a-zone", _zone_key("zone1970.tab"))

    # object arrays whose list does not fill the shape
    add("object-list-short", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                 (1, (1000,), np.dtype("O"), False, [1, 2])), 2))
    add("object-list-short-2d", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                    (1, (40, 40), np.dtype("O"), True, [None] * 3)), 2))
    add("object-list-long", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                (1, (1,), np.dtype("O"), False, [1, 2, 3])), 2))
    add("object-state-bytes", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                  (1, (2,), np.dtype("O"), False, b"\x00" * 16)), 2))
    add("array-bytes-short", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                 (1, (1 << 28,), np.dtype("f8"), False, b"\x00" * 8)), 2))
    add("array-shape-overflow", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                    (1, (2**32, 2**32, 2**32), np.dtype("f8"), False, b"")), 2))
    add("array-shape-negative", _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                    (1, (-1,), np.dtype("f8"), False, b"\x00" * 8)), 2))
    add("array-zero-width-rows", _dumps(np.empty((1 << 31, 0)), 5))
    add("frombuffer-shape-lies", _dumps(_Forge(_frombuffer, (bytearray(8), np.dtype("f8"), (1 << 30,), "C")), 5))
    add("frombuffer-order-k", _dumps(_Forge(_frombuffer, (bytearray(48), np.dtype("f8"), (2, 3), "K", (0, 0))), 5))
    add("masked-mask-short", _masked_short_mask())
    add("nullable-mask-short", _dumps(_newobj(pd.arrays.IntegerArray, {
        "_data": np.arange(50, dtype="i8"), "_mask": np.zeros(2, bool)})))
    add("nullable-data-2d", _dumps(_newobj(pd.arrays.IntegerArray, {
        "_data": np.zeros((2, 2), "i8"), "_mask": np.zeros((2, 2), bool)})))
    iv = pd.arrays.IntervalArray.from_breaks([0, 1, 2])
    f, args, (d,) = iv.__reduce__()[:3] if len(iv.__reduce__()) >= 3 else (None, None, (None,))
    add("interval-lengths-differ", _dumps(_Forge(f, args, ({**d, "_left": np.arange(40.0)},)), 4))
    dta = pd.array(pd.date_range("2024-01-01", periods=2))._ndarray
    f, args, _ = pd.arrays.DatetimeArray._from_sequence(dta).__reduce__()[:3]
    add("datetime-array-unit-lies", _dumps(_Forge(f, args, (np.dtype("M8[ns]"), dta.view("i8"))), 4))
    sa = pd.array(["a", "b"], dtype=pd.StringDtype("python"))
    f, args, st = sa.__reduce__()[:3]
    add("string-array-holds-ints", _dumps(_Forge(f, args, (st[0], np.array([1, 2], dtype=object))), 4))
    add("ndarray-backed-no-build", _dumps(_Forge(ndarray_backed, args), 4))
    f, args, _ = pd.array(pd.date_range("2024-01-01", periods=2, tz="UTC")).__reduce__()[:3]
    pathzone = _newobj(pd.DatetimeTZDtype, {"unit": "ns", "tz": "dateutil//etc/hostname"})
    add("datetime-tz-dtype-path", _dumps(pd.Series(_Forge(f, args, (pathzone, dta)))))
    add("datetime-tz-dtype-text", _dumps(_Forge(f, args, (_newobj(pd.DatetimeTZDtype, {
        "unit": "ns", "tz": "Asia/Shanghai"}), dta))))
    add("datetime-tz-dtype-unit", _dumps(_Forge(f, args, (_newobj(pd.DatetimeTZDtype, {
        "unit": "D", "tz": datetime.timezone.utc}), dta))))
    add("timestamp-tz-text", _dumps(_Forge(_unpickle_ts(), (0, None, "dateutil//etc/hostname", 9))))
    add("interval-index-lengths-differ", _dumps(_Forge(_new_IntervalIndex, (pd.IntervalIndex, {
        "left": pd.Index(np.arange(50.0)), "right": pd.Index(np.arange(2.0) + 1), "closed": "left", "name": None}))))
    add("period-index-ordinals-huge", _dumps(_Forge(_new_Index, (pd.PeriodIndex, {
        "data": _Forge(*pd.period_range("2024-01", periods=2, freq="M").array.__reduce__()[:2], (
            pd.PeriodDtype("M"), np.array([2**62, -2**62], "i8"))), "name": None}))), refuse=False)

    # each reconstructor given what it does not check
    add("reconstruct-huge-shape", _dumps(_Forge(_reconstruct, (np.ndarray, (1 << 40,), b"b")), 2))
    add("dtype-comma-text", b"\x80\x02" + _g("numpy", "dtype") + _x("(2,3)f8,i4") + dt_reduce + b".")
    add("dtype-nested-text", b"\x80\x02" + _g("numpy", "dtype") + _x("(" * 5000 + "1" + ")" * 5000 + "f8")
        + dt_reduce + b".")
    add("scalar-bytes-short", _dumps(_Forge(_scalar(), (np.dtype("f8"), b"\x00\x01")), 2))
    add("reconstructor-base-dict", b"ccopy_reg\n_reconstructor\n(cpandas\nDataFrame\nc__builtin__\ndict\n(dtR.")
    add("frame-state-extra-key", _dumps(_newobj(pd.DataFrame, {**fstate, "_mgr": frame._mgr, "_item_cache": {}})))
    add("frame-state-series-typ", _dumps(_newobj(pd.DataFrame, {**fstate, "_mgr": frame._mgr, "_typ": "series"})))
    add("new-index-wrong-class", _dumps(_Forge(_new_Index, (pd.DataFrame, {"data": np.arange(3), "name": None}))))
    add("new-index-kwargs", _dumps(_Forge(_new_Index, (pd.Index, {"data": np.arange(3), "name": None,
                                                                  "copy": True, "tupleize_cols": False}))))
    add("ndarray-backed-wrong-class", _dumps(_Forge(ndarray_backed, (pd.Series, args[1], None),
                                                    (np.dtype("f8"), np.arange(2.0)))))
    add("ndarray-backed-wrong-checksum", _dumps(_Forge(ndarray_backed, (args[0], 12345, None), st)))
    add("categorical-dtype-duplicates", _dumps(_newobj(pd.CategoricalDtype, {
        "categories": pd.Index(["a", "a"], dtype=object), "ordered": False})))
    add("interval-dtype-object", _dumps(_newobj(pd.IntervalDtype, {"subtype": np.dtype("O"), "closed": "left"})))
    add("interval-left-above-right", _dumps(_Forge(pd.Interval, (5, 1, "left"))))
    add("interval-closed-text", _dumps(_Forge(pd.Interval, (0, 1, "sideways"))))
    add("timestamp-reso-unknown", _dumps(_Forge(_unpickle_ts(), (0, None, None, 99))))
    add("timezone-offset-25h", _dumps(_Forge(datetime.timezone, (datetime.timedelta(hours=25),))))
    add("string-dtype-pyarrow", _dumps(_Forge(pd.StringDtype, ("pyarrow", np.nan))))
    add("period-dtype-text", _dumps(_Forge(pd.PeriodDtype, ("period[((((]",))))
    for name, offset in (("wraps", 2**31 - 4), ("wraps-unsigned", 2**32 - 8), ("negative", -8), ("huge", 2**62)):
        field = _Forge(np.dtype, ("V8", False, True), (3, "|", None, ("a",), {"a": (np.dtype("<f8"), offset)}, 8, 1, 16))
        add("struct-field-offset-" + name, _dumps(_Forge(_reconstruct, (np.ndarray, (0,), b"b"),
                                                         (1, (1,), field, False, b"\x00" * 8)), 2))
    # memo indices and lengths the reply chooses
    add("long-binput-2-31", b"\x80\x02Nr\x00\x00\x00\x80.")
    add("long-binput-max", b"\x80\x02Nr\xff\xff\xff\x7f.")
    add("binput-then-get", b"\x80\x02Nq\xfe0h\xfd.")
    add("put-huge", b"N p999999999\n.")
    add("get-unknown", b"\x80\x02h\x05.")
    add("frame-length-lies", b"\x80\x04\x95\x00\x00\x00\x00\x00\x00\x00\x40N.")
    add("binbytes8-length-lies", b"\x80\x04\x8e\x00\x00\x00\x00\x00\x00\x00\x40abc.")
    add("bytearray8-length-lies", b"\x80\x05\x96\xff\xff\xff\xff\xff\xff\xff\x7fabc.")
    add("binunicode8-length-lies", b"\x80\x04\x8d\x00\x00\x00\x80\x00\x00\x00\x00abc.")
    add("long4-length-lies", b"\x80\x02\x8b\x00\x00\x00\x40\x01.")
    add("bytes-called-huge", b"\x80\x02" + _g("__builtin__", "bytes") + b"J\x00\x00\x00\x80\x85R.")
    add("codecs-encode-hex", b"\x80\x02" + _g("_codecs", "encode") + _x("x") + _x("hex") + b"\x86R.")
    add("slice-called-huge", b"\x80\x02" + _g("__builtin__", "slice") + b"\x8a\x05\x00\x00\x00\x00\x01\x85R.")
    add("getattr-other", b"\x80\x02" + _g("__builtin__", "getattr") + _g("pandas", "DataFrame") + _x("to_csv")
        + b"\x86R.")
    # a tripwire the child can import: any route that reaches it calls outside the checks
    trip, wire = _g("reply_fuzz", "tripwire"), _g("reply_fuzz", "Tripwire")
    add("tripwire-reduce", b"\x80\x02" + trip + b")R.")
    add("tripwire-obj", b"\x80\x02(" + wire + b"o.")
    add("tripwire-inst", b"(ireply_fuzz\nTripwire\n.")
    add("tripwire-newobj", b"\x80\x02" + wire + b")\x81.")
    add("tripwire-newobj-ex", b"\x80\x04" + wire + b")}\x92.")
    add("tripwire-build", b"\x80\x02" + _g("pandas", "Series") + b")\x81" + trip + b"b.")
    add("tripwire-getattr", b"\x80\x02" + _g("__builtin__", "getattr") + _g("zoneinfo", "ZoneInfo") + _x("_unpickle")
        + b"\x86R" + _x("UTC") + b"K\x01\x86R\x94" + _g("__builtin__", "getattr") + _g("reply_fuzz", "Tripwire")
        + _x("__new__") + b"\x86R.")
    add("tripwire-p0-reconstructor", b"ccopy_reg\n_reconstructor\n(" + wire + b"c__builtin__\nobject\nNtR.")
    # what pickle.loads takes too, and which stays harmless whether refused or not
    add("offset-huge-n", _dumps(_Forge(type(pd.offsets.Day(1)), (2**62, False)), 4), refuse=False)
    add("period-huge-ordinal", _dumps(_Forge(pd.Period, (None, pd.offsets.MonthEnd(1), 2**62)), 4),
        refuse=False)
    add("deep-lists", b"\x80\x02" + b"]" * 200000 + b"a" * 199999 + b".", refuse=False)
    add("deep-tuples", b"\x80\x02" + b"(" * 100000 + b"t" * 100000 + b".", refuse=False)
    add("self-containing-list", b"\x80\x02]q\x00h\x00a.", refuse=False)
    return out + _called_badly()


TRIPPED = []


def tripwire(*args, **kwargs):
    TRIPPED.append("reply_fuzz.tripwire called")


class Tripwire:
    def __new__(cls, *args, **kwargs):
        TRIPPED.append("reply_fuzz.Tripwire made")
        return super().__new__(cls)

    def __setstate__(self, state):
        TRIPPED.append("reply_fuzz.Tripwire given a state")


def _corpus_globals():
    """Every (module, name) the corpus's replies name, at any protocol."""
    import reply_corpus
    found = set()
    for data in reply_corpus.payloads():
        pushed, memo = [], {}  # what each opcode pushed, when it was text; the memo's texts
        for name, arg, _, _ in _ops(data):
            if name in ("GLOBAL", "INST"):
                found.add(tuple(arg.split(" ", 1)))
            elif name == "STACK_GLOBAL" and len(pushed) >= 2 and None not in pushed[-2:]:
                found.add((pushed[-2], pushed[-1]))
            if name == "MEMOIZE" or name in PUTS:
                memo[len(memo) if name == "MEMOIZE" else int(arg)] = pushed[-1] if pushed else None
            elif name in GETS:
                pushed.append(memo.get(int(arg)))
            else:
                pushed.append(arg if isinstance(arg, str) and OPCODES[name].stack_after else None)
    return sorted(found)


def _called_badly():
    """Every global the corpus names, called or built with the wrong number or kind of
    arguments: a decoder must check what it hands on before reading it."""
    out = []
    for module, name in _corpus_globals():
        g = _g(module, name)
        for how, tail in (("no-args", b"(tR."), ("none", b"N\x85R."), ("three-nones", b"NNN\x87R."),
                          ("obj", None), ("newobj", b")\x81."), ("newobj-none", b"N\x85\x81."),
                          ("build-none", b"(tRNb."), ("build-text", b"(tR" + _x("x") + b"b.")):
            data = b"\x80\x02(" + g + b"o." if tail is None else b"\x80\x02" + g + tail
            out.append((f"called-badly-{module}.{name}-{how}", data, None))
    return out


def _reconstruct_state(dtype_ops, shape_ops, data_ops):
    return (_g("numpy._core.multiarray", "_reconstruct") + _g("numpy", "ndarray") + b"K\x00\x85C\x01b\x87R"
            + b"(K\x01" + shape_ops + dtype_ops + b"\x89" + data_ops + b"tb.")


def _scalar():
    from numpy._core.multiarray import scalar
    return scalar


def _unpickle_ts():
    from pandas._libs.tslibs.timestamps import _unpickle_timestamp
    return _unpickle_timestamp


def _zone_key(key):
    return (b"\x80\x04" + _g("builtins", "getattr") + _g("zoneinfo", "ZoneInfo") + _x("_unpickle") + b"\x86R"
            + _x(key) + b"K\x01\x86R.")


def _masked_short_mask():
    import numpy as np
    m = np.ma.masked_array(np.arange(40.0), mask=np.zeros(40, bool))
    f, args, state = m.__reduce__()
    state = state[:4] + (state[4], b"\x00\x01", state[6])
    return pickle.dumps(_Forge(f, args, state), 2)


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
        import zlib
        return pickle.loads(zlib.decompress(pickle.loads(response.content)))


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


def child():
    import resource
    import warnings
    import zlib
    import zoneinfo
    warnings.simplefilter("ignore")  # a warning would read source files to show its line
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
    for _, value, p in reply_corpus.entries():  # every legitimate route, once, before watching
        if p in (2, 5):
            try:
                got = client._handle_response(Reply(reply_corpus.reply(value, p)[1]))
                objs = []
                _claimed(got, objs)
                _use(got, objs)
            except Exception:
                pass
    tz_dirs = [os.path.realpath(d) for d in zoneinfo.TZPATH] + [os.path.realpath(os.path.dirname(tzdata.__file__))]
    state = {"armed": False, "decoding": False, "events": []}
    sys.addaudithook(_audit(state, tz_dirs, {m.split(".")[0] for m in sys.modules}))
    inp, out = sys.stdin.buffer, sys.stdout
    out.write("ready\n")
    out.flush()
    while True:
        head = inp.read(4)
        if len(head) < 4:
            return
        payload = inp.read(int.from_bytes(head, "little"))
        body = pickle.dumps(zlib.compress(payload), 4)
        state["events"].clear()
        outcome, detail = "accepted", ""
        base = _vm(statm)
        resource.setrlimit(resource.RLIMIT_AS, (min(hard, base + SLACK + ALLOWANCE * len(payload)), hard))
        state["armed"] = True
        got = objs = None
        started = time.perf_counter()
        state["decoding"] = True
        try:
            got = client._handle_response(Reply(body))
        except BaseException as e:  # a hostile reply may raise anything
            took = time.perf_counter() - started
            outcome, detail = _failed(e, "refused")
        else:
            took = time.perf_counter() - started
            state["decoding"] = False
            try:
                objs = []
                claim = _claimed(got, objs)
                if claim > ALLOWANCE * len(payload) + SLACK:
                    outcome, detail = "oversized", f"claims {claim} bytes"
                _use(got, objs)
            except BaseException as e:
                outcome, detail = _failed(e, "use-error") if outcome == "accepted" else (outcome, detail)
        finally:
            got = objs = None  # freed here, under the cap and the watch, not by the next reply
            state["armed"] = state["decoding"] = False
            resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
        if took > SLOW + len(payload) * 1e-6 and outcome in ("accepted", "refused"):
            outcome, detail = "slow", f"{took:.1f} s to decode {len(payload)} bytes ({outcome})"
        if TRIPPED:
            state["events"] += TRIPPED
            TRIPPED.clear()
        if state["events"]:
            outcome, detail = "audit", "; ".join(state["events"][:5])
        out.write(f"{outcome}\t{detail!r}\n")
        out.flush()


# --- the parent ----------------------------------------------------------------------------

class Worker:
    """One child decoding replies one at a time; restarted after it dies or hangs."""

    def __init__(self, python=None, env=None):
        self.python = python or sys.executable
        self.env = {**os.environ, **(env or {})}
        self.proc = None

    def _start(self, startup=120.0):
        self.err = tempfile.TemporaryFile()  # a file, so that warnings never fill a pipe and stall the child
        self.proc = subprocess.Popen([self.python, "-c", CHILD % {"here": str(HERE)}], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err, bufsize=0, env=self.env)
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
            self.proc = None

    def decode(self, payload, time_limit=TIME_LIMIT):
        """(outcome, detail) of one reply."""
        if self.proc is None:
            self._start()
        try:
            self.proc.stdin.write(len(payload).to_bytes(4, "little") + payload)
        except OSError:  # it died on the way in; what it left says why
            pass
        line = self._line(time.monotonic() + time_limit)
        if line is None:
            detail = self._gone()
            self.stop()
            return "crash", detail
        if line == "":
            self.stop()
            return "hang", f"no answer in {time_limit:.0f} s"
        outcome, detail = line.split("\t", 1)
        return outcome, detail


class Report:
    def __init__(self):
        self.tried = 0
        self.counts = {}
        self.failures = []          # (key, outcome, detail, payload)
        self.broken = []            # decoded values that raised when used, the same way
        self.lock = threading.Lock()

    def add(self, key, payload, outcome, detail, must_refuse):
        """`must_refuse`: True, or None when a value may be given only whole (usable), or False."""
        if outcome == "use-error" and must_refuse:
            outcome, detail = "accepted", "then in use " + detail
        elif outcome == "use-error" and must_refuse is None:
            outcome = "half-built"
        if outcome == "accepted" and not must_refuse:
            outcome = "ok-accepted"
        with self.lock:
            self.tried += 1
            self.counts[outcome] = self.counts.get(outcome, 0) + 1
            if outcome in FAILURES:
                self.failures.append((key, outcome, detail, payload))
            elif outcome == "use-error":  # not a failure of the decoder by itself, but worth a look
                self.broken.append((key, outcome, detail, payload))

    def summary(self):
        c = self.counts
        return (f"replies tried {self.tried}: crashes {c.get('crash', 0)}, hangs {c.get('hang', 0)} "
                f"(slow {c.get('slow', 0)}), "
                f"oversized allocations {c.get('oversized', 0)}, calls outside the checks {c.get('audit', 0)}, "
                f"attacks accepted {c.get('accepted', 0)}, half-built values {c.get('half-built', 0)}; "
                f"refused {c.get('refused', 0)}, "
                f"decoded {c.get('ok-accepted', 0) + c.get('use-error', 0)} (failing in use {c.get('use-error', 0)})")


def run(items, jobs=2, python=None, progress=None, env=None, workers=None):
    """Decodes every (key, payload, must be refused) in `jobs` new children, or in the given
    `workers` (left running for the next call); returns a Report."""
    report, lock = Report(), threading.Lock()
    it = iter(items)
    own = workers is None
    if own:
        workers = [Worker(python, env) for _ in range(max(1, jobs))]

    errors = []

    def work(w):
        try:
            while not errors:
                with lock:
                    try:
                        key, payload, must_refuse = next(it)
                    except StopIteration:
                        return
                outcome, detail = w.decode(payload)
                report.add(key, payload, outcome, detail, must_refuse)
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


def mutated(seed, count, start=0):
    sys.path.insert(0, str(HERE))
    import reply_corpus
    m = Mutator(reply_corpus.payloads())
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


def minimize(payload):
    """The shortest reply found by dropping runs of opcodes from `payload` that still kills the
    decoder, tried in forked copies of this process."""
    from lumora.mod.quillo.utils.qlrpc import APIClient
    client = APIClient()
    if not _dies(client, payload):
        return None
    ops = _ops(payload)
    pieces = [payload[s:e] for _, _, s, e in ops] or [payload]
    if ops and ops[-1][3] < len(payload):
        pieces.append(payload[ops[-1][3]:])
    size = max(1, len(pieces) // 2)
    while size >= 1:
        i, changed = 0, False
        while i < len(pieces):
            trial = pieces[:i] + pieces[i + size:]
            if trial and _dies(client, b"".join(trial)):
                pieces, changed = trial, True
            else:
                i += size
        size = size if changed and size > 1 else size // 2
    return b"".join(pieces)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Fuzz the platform reply decoder in child processes.")
    ap.add_argument("count", nargs="?", type=int, default=100000, help="mutated replies to try")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=2, help="child processes at once")
    ap.add_argument("--out", default=str(HERE.parent / "build" / "fuzz"), help="where failing replies go")
    ap.add_argument("--python", default=None, help="the interpreter whose client is tried")
    ap.add_argument("--replay", nargs="+", metavar="FILE", help="decode these saved replies and say what each did")
    ap.add_argument("--minimize", metavar="FILE", help="shrink a saved reply that kills the decoder, by forking")
    args = ap.parse_args(argv)
    sys.path.insert(0, str(HERE))
    if args.minimize:
        small = minimize(pathlib.Path(args.minimize).read_bytes())
        if small is None:
            print("it does not kill the decoder here")
            return 1
        path = pathlib.Path(args.minimize).with_suffix(".min.pickle")
        path.write_bytes(small)
        print(f"{len(small)} bytes -> {path}\n{small!r}")
        return 0
    if args.replay:
        report = run(((f, pathlib.Path(f).read_bytes(), False) for f in args.replay), 1, args.python,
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

    hand = run(attacks(), args.jobs, args.python, progress=lambda r: progress(r, "attack"))
    print("hand-made attacks: " + hand.summary(), flush=True)
    fuzz = run(mutated(args.seed, args.count), args.jobs, args.python, progress=lambda r: progress(r, "mutation"))
    print(f"mutations (seed {args.seed}): " + fuzz.summary() + f" in {time.monotonic() - start:.0f} s")
    return 1 if hand.failures or fuzz.failures else 0


if __name__ == "__main__":
    sys.exit(main())
