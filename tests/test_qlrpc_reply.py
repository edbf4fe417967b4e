"""The client decodes what a data API sends, at every pickle protocol, to exactly what
`pickle.loads` of the same bytes gives."""
import pickle

import pytest

from lumora.mod.quillo.utils.qlrpc import APIClient
from reply_corpus import VALUES, Reply, assert_same, entries, reply


@pytest.fixture(scope="module")
def client():
    return APIClient()


@pytest.mark.parametrize("value, protocol", [pytest.param(v, p, id=i) for i, v, p in entries()])
def test_reply_decodes_as_pickle_does(client, value, protocol):
    inner, body = reply(value, protocol)
    assert_same(client._handle_response(Reply(body)), pickle.loads(inner))


@pytest.mark.parametrize("protocol", range(6))
def test_a_value_met_twice_is_one_object(client, protocol):
    got = client._handle_response(Reply(reply(dict(VALUES)["shared-references"], protocol)[1]))
    assert got[0] is got[1] and got[2] is got[3]
