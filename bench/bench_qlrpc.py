"""`APIClient` reply decoding and operation look-up against the plain Python a developer
of the platform would write for them: plain `pickle.loads` of the same bytes (which checks
nothing), the same decompression limit, and `functools.partial` for an operation."""
import functools
import pickle
import zlib

import msgpack
import numpy as np
import pandas as pd

from harness import Row
from lumora.mod.quillo import setting
from lumora.mod.quillo.utils.qlrpc import APIClient, _decode_pickle


class PyClient:
    base_url = "http://127.0.0.1:1/sdk/"
    request_methods = APIClient.request_methods
    encoding = "utf-8"

    def _request(self, _method="POST", _path="", _headers={}, _timeout=10, _timeout_retry=1, **kwargs):
        return None

    def _handle_response(self, response):
        if response.status_code != 200:
            raise Exception(response.content.decode(self.encoding))
        d = zlib.decompressobj()
        raw = d.decompress(pickle.loads(response.content), setting.REPLY_SIZE_LIMIT + 1)
        if len(raw) > setting.REPLY_SIZE_LIMIT:
            raise Exception("too large")
        try:
            return msgpack.unpackb(raw, raw=False)
        except Exception:
            return pickle.loads(raw)

    def __getattr__(self, func):
        try:
            params = self.request_methods[func]
        except KeyError:
            raise Exception("该方法(%s)暂不支持." % func)
        return functools.partial(self._request, **params)


class Response:
    status_code = 200

    def __init__(self, content):
        self.content = content


def rows():
    native, python = APIClient(base_url=PyClient.base_url), PyClient()
    small = Response(pickle.dumps(zlib.compress(msgpack.packb({"data": "7b7d", "exp": "2030-01-01", "n": [1, 2]}))))
    rng = np.random.default_rng(1)
    n = 1 << 15
    frame = pd.DataFrame({"a": rng.random(n), "b": rng.random(n), "c": np.arange(n), "d": rng.random(n)})
    big = Response(pickle.dumps(zlib.compress(pickle.dumps(frame, protocol=2)), protocol=2))
    assert native._handle_response(big).equals(python._handle_response(big))
    # A reply of 32 MiB (prices, volumes and a code column) and a small frame, decoded alone.
    rows_ = 1 << 19
    large = pd.DataFrame({f"p{i}": rng.random(rows_) for i in range(7)})
    large["volume"] = np.arange(rows_)
    large["code"] = np.array([f"{i % 4000:06d}.XSHE" for i in range(rows_)], dtype=object)
    large = pickle.dumps(large, protocol=4)
    small_frame = pickle.dumps(pd.DataFrame(
        {"close": [10.5, 11.0], "volume": np.array([100, 200]), "code": ["000001.XSHE", "600000.XSHG"]},
        index=pd.DatetimeIndex(["2024-01-02", "2024-01-03"], name="date")), protocol=4)
    assert len(large) >= 30 << 20
    return [
        Row("qlrpc", "_handle_response of a small msgpack reply",
            lambda: native._handle_response(small), lambda: python._handle_response(small), 1.0, number=2000),
        Row("qlrpc", "api.instruments (the __getattr__ partial)",
            lambda: native.instruments, lambda: python.instruments, 1.0, number=20000),
        Row("qlrpc", "_handle_response of a 1 MiB DataFrame, protocol 2",
            lambda: native._handle_response(big), lambda: python._handle_response(big), 1.1, number=20),
        Row("qlrpc", "decode a 32 MiB DataFrame pickle (vs pickle.loads)",
            lambda: _decode_pickle(large), lambda: pickle.loads(large), 1.1, number=2),
        Row("qlrpc", "decode a small DataFrame pickle (vs pickle.loads)",
            lambda: _decode_pickle(small_frame), lambda: pickle.loads(small_frame), 1.5, number=500),
    ]
