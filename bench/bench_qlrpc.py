"""`APIClient` reply decoding and operation look-up against the plain Python a developer
of the platform would write for them: the same restricted unpickler (an allow-list in
`find_class` over a file of the reply bytes), the same decompression limit, and
`functools.partial` for an operation."""
import functools
import io
import pickle
import zlib

import msgpack
import numpy as np
import pandas as pd

from harness import Row
from lumora.mod.quillo import setting
from lumora.mod.quillo.utils.qlrpc import APIClient, _DataUnpickler


class PyUnpickler(pickle.Unpickler):
    allowed = _DataUnpickler.allowed

    def find_class(self, module, name):
        if (module, name) not in self.allowed:
            raise pickle.UnpicklingError(f"global '{module}.{name}' is forbidden in a platform reply")
        return super().find_class(module, name)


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
        raw = d.decompress(PyUnpickler(io.BytesIO(response.content)).load(), setting.REPLY_SIZE_LIMIT + 1)
        if len(raw) > setting.REPLY_SIZE_LIMIT:
            raise Exception("too large")
        try:
            return msgpack.unpackb(raw, raw=False)
        except Exception:
            return PyUnpickler(io.BytesIO(raw)).load()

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
    return [
        Row("qlrpc", "_handle_response of a small msgpack reply",
            lambda: native._handle_response(small), lambda: python._handle_response(small), 1.0, number=2000),
        Row("qlrpc", "api.instruments (the __getattr__ partial)",
            lambda: native.instruments, lambda: python.instruments, 1.0, number=20000),
        Row("qlrpc", "_handle_response of a 1 MiB DataFrame, protocol 2",
            lambda: native._handle_response(big), lambda: python._handle_response(big), 1.0, number=20),
    ]
