"""`APIClient` reply decoding and operation look-up against the plain Python a developer
of the platform would write for them: a restricted unpickler (an allow-list of packages in
`find_class` over a file of the reply bytes), the same decompression limit, and
`functools.partial` for an operation; and reply decoding against plain `pickle.loads`."""
import functools
import io
import pickle
import zlib

import msgpack
import numpy as np
import pandas as pd

from harness import Row
from lumora.mod.quillo import setting
from lumora.mod.quillo.utils.qlrpc import APIClient

# The packages whose globals the twin lets a reply name.
ALLOWED_ROOTS = {"numpy", "pandas", "builtins", "__builtin__", "copyreg", "copy_reg", "_codecs", "datetime",
                 "decimal", "zoneinfo"}


class PyUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        if module.split(".")[0] not in ALLOWED_ROOTS:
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


def plain_decode(response):
    """The host's own decoding of a reply: both layers through plain `pickle.loads`."""
    return pickle.loads(zlib.decompress(pickle.loads(response.content)))


def frame_reply(n, rng):
    """A minute-bar frame as the data API sends it (default protocol): four price columns, the
    volume and the instrument code as a categorical, on a DatetimeIndex."""
    frame = pd.DataFrame({name: rng.random(n) * 100 for name in ("open", "high", "low", "close")},
                         index=pd.date_range("2000-01-03", periods=n, freq="min", name="datetime"))
    frame["volume"] = rng.integers(0, 10**7, n)
    frame["code"] = pd.Categorical(rng.choice(["000001.XSHE", "600000.XSHG"], n))
    inner = pickle.dumps(frame)
    return Response(pickle.dumps(zlib.compress(inner, 1))), len(inner)


def rows():
    native, python = APIClient(base_url=PyClient.base_url), PyClient()
    small = Response(pickle.dumps(zlib.compress(msgpack.packb({"data": "7b7d", "exp": "2030-01-01", "n": [1, 2]}))))
    rng = np.random.default_rng(1)
    n = 1 << 15
    frame = pd.DataFrame({"a": rng.random(n), "b": rng.random(n), "c": np.arange(n), "d": rng.random(n)})
    big = Response(pickle.dumps(zlib.compress(pickle.dumps(frame, protocol=2)), protocol=2))
    assert native._handle_response(big).equals(python._handle_response(big))
    large, size = frame_reply(800_000, rng)
    assert size >= 30 << 20
    small_frame, _ = frame_reply(20, rng)
    for r in (large, small_frame):
        pd.testing.assert_frame_equal(native._handle_response(r), plain_decode(r))
    return [
        Row("qlrpc", f"decode a {size >> 20} MiB DataFrame reply vs pickle.loads",
            lambda: native._handle_response(large), lambda: plain_decode(large), 1.1, number=1),
        Row("qlrpc", "decode a 20-row DataFrame reply vs pickle.loads",
            lambda: native._handle_response(small_frame), lambda: plain_decode(small_frame), 1.5, number=200),
        Row("qlrpc", "_handle_response of a small msgpack reply",
            lambda: native._handle_response(small), lambda: python._handle_response(small), 1.0, number=2000),
        Row("qlrpc", "api.instruments (the __getattr__ partial)",
            lambda: native.instruments, lambda: python.instruments, 1.0, number=20000),
        Row("qlrpc", "_handle_response of a 1 MiB DataFrame, protocol 2",
            lambda: native._handle_response(big), lambda: python._handle_response(big), 1.0, number=20),
    ]
