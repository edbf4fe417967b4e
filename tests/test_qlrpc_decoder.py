"""The reply decoder on its own, against pickle.loads: every value of the corpus, as each real
pickler writes it and in other opcode shapes that pickle reads the same way (memo renumbered with
holes, MEMOIZE, DUP, POP and MARK shapes, re-encoded opcodes, frames), decodes to what
pickle.loads gives for the same bytes, or is refused; what real picklers write always decodes."""
import pickle
import random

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
