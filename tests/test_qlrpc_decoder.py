"""The reply decoder on its own, against pickle.loads: every value of the corpus, as each real
pickler writes it and in other opcode shapes that pickle reads the same way (memo renumbered with
holes, MEMOIZE, DUP, POP and MARK shapes, re-encoded opcodes, frames), decodes to what
pickle.loads gives for the same bytes, or is refused; what real picklers write always decodes."""
import pickle
import random

import numpy as np
import pytest

import reply_corpus
from lumora.mod.quillo.utils.qlrpc import _decode_pickle
from reply_corpus import assert_same
from reply_fuzz import encodings, reshape

SHAPES = 4  # other opcode shapes tried per real pickler's encoding


@pytest.mark.parametrize("name, value", reply_corpus.VALUES, ids=[n for n, _ in reply_corpus.VALUES])
def test_every_shape_decodes_as_pickle_does(name, value):
    refused = []
    for label, data in encodings(value):
        assert_same(_decode_pickle(data), pickle.loads(data), f"{name} {label}")
        for k in range(SHAPES):
            shaped = reshape(data, random.Random(f"{name}:{label}:{k}"))
            want = pickle.loads(shaped)  # our own value in other opcodes, not a hostile reply
            try:
                got = _decode_pickle(shaped)
            except pickle.UnpicklingError as e:
                refused.append((label, k, str(e)))
                continue
            assert_same(got, want, f"{name} {label} shape {k}: {shaped!r}")
    assert not refused, refused[:3]


def test_shapes_are_reproducible_and_varied():
    data = pickle.dumps(dict(reply_corpus.VALUES)["ohlc-frame"], 2)
    shapes = [reshape(data, random.Random(i)) for i in range(20)]
    assert shapes == [reshape(data, random.Random(i)) for i in range(20)] and len(set(shapes)) == 20


# A plain dtype's state in protocol 0, and parts of it changed: each change is refused, also
# when the same dtype has just decoded (what was built for it is kept and reused).
DTYPES = {"f8": b"cnumpy\ndtype\n(Vf8\nI00\nI01\ntR(I3\nV<\nNNNI-1\nI-1\nI0\ntb.",
          "M8": b"cnumpy\ndtype\n(VM8\nI00\nI01\ntR(I4\nV<\nNNNI-1\nI-1\nI0\n(N(C\x02usI1\nI1\nI1\ntttb."}


@pytest.mark.parametrize("kind, part, lie", [
    ("f8", b"I-1\nI-1\nI0\nt", b"I8\nI-1\nI0\nt"),        # an item size numpy ignores, but never writes
    ("f8", b"I-1\nI-1\nI0\nt", b"I-1\nI-1\nI16\nt"),      # flags
    ("f8", b"I-1\nI-1\nI0\nt", b"F-1.0\nI-1\nI0\nt"),     # a float where numpy reads an int
    ("f8", b"(I3\n", b"(I4\n"),                           # the state's version
    ("M8", b"C\x02usI1\n", b"C\x02usF1.0\n"),             # the unit's count as a float
])
def test_a_dtype_met_before_is_checked_again(kind, part, lie):
    legit = DTYPES[kind]
    assert _decode_pickle(legit) == pickle.loads(legit)
    data = legit.replace(part, lie)
    assert data != legit
    for _ in range(2):
        with pytest.raises(pickle.UnpicklingError):
            _decode_pickle(data)
        assert _decode_pickle(legit) == pickle.loads(legit)


def test_many_dtypes_leave_the_checks_whole():
    # more plain dtypes than are kept: the kept ones are dropped and built again when met
    for n in range(1, 200):
        data = pickle.dumps(np.dtype(f"S{n}"), 2)
        assert _decode_pickle(data) == pickle.loads(data)
    legit = DTYPES["f8"]
    with pytest.raises(pickle.UnpicklingError):
        _decode_pickle(legit.replace(b"(I3\n", b"(I4\n"))
    assert _decode_pickle(legit) == pickle.loads(legit)
