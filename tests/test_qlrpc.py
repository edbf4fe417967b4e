import base64
import datetime
import decimal
import inspect
import json
import os
import pickle
import re
import stat
import subprocess
import sys
import threading
import time
import zlib

import msgpack
import numpy as np
import pandas as pd
import pytest
import requests
from werkzeug import Response

import lumora
import lumora.mod.quillo.utils.qlrpc as qlrpc
from lumora.mod.quillo import setting
from lumora.mod.quillo.utils.qlrpc import APIClient
from lumora.utils.exception import APIException

NOT_LOGGED_IN = "账号未登录, 请先登录!"
AUTH_FAILED = "账号认证失败, 请重新登录!"
TABLE = [("api_usage", 10), ("instruments", 10), ("trading_dates", 10), ("extra_hdf_store", 10),
         ("arsenal_request", 10), ("data_array", 10), ("all_api", 30), ("run_api", 30), ("trade_api", 30),
         ("upload_file", 30), ("download_file", 30), ("get_fundamentals", 60)]
OUR_HEADERS = ["serialize-type", "x-consumer-sdk-version", "authorization"]


def wire(value, codec="msgpack"):
    """A 200 reply as the platform sends it: pickled bytes of a zlib stream."""
    raw = msgpack.packb(value, use_bin_type=True) if codec == "msgpack" else pickle.dumps(value)
    return Response(pickle.dumps(zlib.compress(raw)), status=200)


def ok(token="B1", **extra):
    return {"meta": {"code": 200, "message": "ok"}, "data": {"token": token, **extra}}


class Platform:
    """The SDK API on loopback: records every login/refresh body and every operation."""

    def __init__(self, server):
        self.server = server
        self.logins, self.ops = [], []
        self.login_reply = ok()
        self.reply = lambda request: wire({"ok": True})
        server.expect_request("/sdk/login", method="POST").respond_with_handler(self._login)
        server.expect_request(re.compile("/sdk/api/.*"), method="POST").respond_with_handler(self._op)

    def url(self, path="/sdk/"):
        return self.server.url_for(path)

    def _login(self, request):
        self.logins.append(request.get_json())
        return Response(json.dumps(self.login_reply), content_type="application/json")

    def _op(self, request):
        self.ops.append({"path": request.path, "headers": list(request.headers.items()),
                         "body": request.get_data()})
        return self.reply(request)

    def header(self, i, name):
        return [v for k, v in self.ops[i]["headers"] if k.lower() == name.lower()]


@pytest.fixture(scope="module")
def server(loopback_http):
    return loopback_http


@pytest.fixture
def platform(server):
    server.clear()
    yield Platform(server)
    APIClient._get_token.cache_clear()


@pytest.fixture
def root(tmp_path, monkeypatch):
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))
    return tmp_path


@pytest.fixture
def client(platform, root):
    def make(token=None, **kw):
        if token is not None:
            (root / "auth").write_text(token)
        return APIClient(base_url=platform.url(), **kw)
    return make


def run_fresh(env, code):
    env = {**os.environ, **env}
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


LOAD = """
import json, os, pickle
import lumora.mod.quillo.utils.qlrpc as q
out = {"base_url": q.APIClient.base_url, "held": q.ql_api._refresh_token, "file": q.ql_api._token_file}
if "LUMORA_URL" in os.environ:
    out["reply"] = q.ql_api.trade_api(atype="futures")
print(json.dumps(out))
"""


def test_load_reads_the_environment_and_creates_ql_api(platform, tmp_path):
    (tmp_path / "auth").write_text("held\n")
    platform.reply = lambda request: wire({"data": "7b7d", "exp": "2030-01-01"})
    out = run_fresh({"LUMORA_URL": platform.url(), "LUMORA_ROOT_PATH": str(tmp_path)}, LOAD)
    assert out == {"base_url": platform.url(), "held": "held\n", "file": str(tmp_path / "auth"),
                   "reply": {"data": "7b7d", "exp": "2030-01-01"}}
    # The held token goes out as it is stored, line end included.
    assert platform.logins == [{"passport": "held\n", "action": "refresh"}]
    assert platform.ops[0]["path"] == "/sdk/api/sdk_trade_api"
    assert pickle.loads(platform.ops[0]["body"]) == {"atype": "futures"}

    env = {k: v for k, v in os.environ.items() if k != "LUMORA_URL"}
    env.update(LUMORA_ROOT_PATH=str(tmp_path / "empty"), LUMORA_SDK_API_HOST="api.platform.test")
    done = subprocess.run([sys.executable, "-c", LOAD], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["base_url"] == "https://api.platform.test/sdk/" and out["held"] is None


def test_class_shape():
    own = [k for k in vars(APIClient) if not k.startswith("__") or k in ("__init__", "__getattr__")]
    assert own == ["base_url", "request_methods", "__init__", "_get_token", "login", "logout", "_compose_url",
                   "_handle_response", "_request", "__getattr__"]
    expected = {}
    for name, limit in TABLE:
        entry = {"_method": "POST", "_path": "api/sdk_" + name}
        if limit != 10:
            entry["_timeout"] = limit
        expected[name] = entry
    assert APIClient.request_methods == expected
    assert [list(e) for e in APIClient.request_methods.values()][-1] == ["_method", "_path", "_timeout"]
    sig = inspect.signature(APIClient._request)
    assert str(sig) == "(self, _method='POST', _path='', _headers={}, _timeout=10, _timeout_retry=1, **kwargs)"
    assert str(inspect.signature(APIClient)) == "(encoding='utf-8', base_url=None)"
    assert type(qlrpc.ql_api) is APIClient and qlrpc.__file__.endswith(".so")


@pytest.mark.parametrize("base_url", [None, ""])
def test_empty_base_url_takes_the_class_address(root, base_url):
    c = APIClient("gbk", base_url)
    assert (c.encoding, c.base_url, c._refresh_token) == ("gbk", APIClient.base_url, None)
    assert (c._token_file, c._notice_file) == (str(root / "auth"), str(root / "notice"))
    assert c._compose_url("login") == APIClient.base_url + "login"


@pytest.mark.parametrize("code", [200, 200.0])
@pytest.mark.parametrize("old_mode", [None, 0o644])
def test_login_stores_an_owner_only_token(client, platform, root, code, old_mode):
    if old_mode is not None:
        (root / "auth").write_text("old")
        os.chmod(root / "auth", old_mode)
    c = client()
    platform.login_reply = {"meta": {"code": code}, "data": {"token": "T1", "notice": "维护通知"}}
    assert c.login("alice", "s3cret") is True
    (body,) = platform.logins
    assert body["action"] == "login" and list(body) == ["passport", "action"]
    assert pickle.loads(base64.b64decode(body["passport"], validate=True)) == ("alice", "s3cret")
    assert c._refresh_token == "T1" and (root / "auth").read_text() == "T1"
    assert stat.S_IMODE(os.stat(root / "auth").st_mode) == 0o600
    assert (root / "notice").read_text() == "维护通知"
    assert sorted(os.listdir(root)) == ["auth", "notice"]  # no temporary file left behind


@pytest.mark.parametrize("reply, text", [
    ({"meta": {"code": 401, "message": "m"}, "data": "用户名或密码错误"}, "用户名或密码错误"),
    ({"meta": {"code": 401, "message": "m"}, "data": ""}, "m"),
    ({"meta": {"code": 401, "message": "m"}, "data": None}, "m"),
    ({"meta": {"code": "200", "message": "m"}, "data": None}, "m"),
])
def test_rejected_login_changes_nothing(client, platform, root, reply, text):
    c = client("kept")
    platform.login_reply = reply
    with pytest.raises(APIException) as e:
        c.login("alice", "s3cret")
    assert e.value.args == (text,) and "s3cret" not in str(e.value)
    assert c._refresh_token == "kept" and (root / "auth").read_text() == "kept"
    assert not (root / "notice").exists()


def test_refresh_bearer_and_headers(client, platform, root):
    c = client("held")
    platform.login_reply = ok("B1", notice=None)
    assert c.instruments(b=1, a="x") == {"ok": True}
    assert platform.logins == [{"passport": "held", "action": "refresh"}]
    headers = [k.lower() for k, _ in platform.ops[0]["headers"]]
    assert [h for h in headers if h in OUR_HEADERS] == OUR_HEADERS
    assert platform.header(0, "Authorization") == ["Bearer B1"]
    assert platform.header(0, "serialize-type") == ["0"]
    assert platform.header(0, "x-consumer-sdk-version") == [lumora.__version__]
    assert platform.ops[0]["body"] == pickle.dumps({"b": 1, "a": "x"})
    # Refresh keeps the new token in memory only; a null notice writes nothing.
    assert c._refresh_token == "B1" and (root / "auth").read_text() == "held"
    assert not (root / "notice").exists()

    # Cached: no second refresh. Caller headers replace ours in place, new ones follow.
    c.all_api(_headers={"Authorization": "Mine", "X-Extra": "1"})
    assert len(platform.logins) == 1 and platform.ops[1]["body"] == pickle.dumps({})
    headers = [k.lower() for k, _ in platform.ops[1]["headers"]]
    assert [h for h in headers if h in OUR_HEADERS + ["x-extra"]] == OUR_HEADERS + ["x-extra"]
    assert platform.header(1, "Authorization") == ["Mine"]

    # Once the entry is gone the next refresh sends the newer token.
    APIClient._get_token.cache_clear()
    platform.login_reply = ok("B2", notice="")
    c.data_array()
    assert platform.logins[-1] == {"passport": "B1", "action": "refresh"}
    assert platform.header(2, "Authorization") == ["Bearer B2"]
    assert (root / "notice").read_text() == ""


@pytest.mark.parametrize("kw", [{}, {"_headers": {"Authorization": "Bearer x"}}])
def test_not_logged_in_sends_nothing(client, platform, kw):
    c = client()
    with pytest.raises(APIException) as e:
        c.trade_api(atype="futures", **kw)
    assert e.value.args == (NOT_LOGGED_IN,)
    assert platform.logins == [] and platform.ops == []


def test_rejected_refresh_is_not_cached(client, platform):
    c = client("")
    platform.login_reply = {"meta": {"code": 401, "message": "expired"}, "data": None}
    for _ in range(2):
        with pytest.raises(APIException) as e:
            c.instruments()
        assert e.value.args == (AUTH_FAILED,)
    assert platform.logins == [{"passport": "", "action": "refresh"}] * 2 and platform.ops == []
    assert c._refresh_token == ""
    platform.login_reply = ok()
    assert c.instruments() == {"ok": True} and len(platform.logins) == 3


def test_operations_by_name(client):
    c = client("held")
    op = c.trade_api
    assert op is not c.trade_api and op.func == c._request
    assert op.keywords == {"_method": "POST", "_path": "api/sdk_trade_api", "_timeout": 30}
    for name, access in (("no_such_op", lambda: c.no_such_op), ("missing", lambda: hasattr(c, "missing"))):
        with pytest.raises(APIException) as e:
            access()
        assert e.value.args == ("该方法(%s)暂不支持." % name,)
    with pytest.raises(TypeError, match="multiple values for argument '_method'"):
        c.instruments("GET")


FRAME = pd.DataFrame({"close": [10.5, 11.0], "volume": np.array([100, 200], dtype=np.int64),
                      "code": ["000001.XSHE", "600000.XSHG"]},
                     index=pd.DatetimeIndex(["2024-01-02", "2024-01-03"], name="date"))


def test_reply_decoding(client, platform):
    c = client("held")
    platform.reply = lambda request: wire({"s": "文本", "b": b"\x00\xff", "n": [1, 2.5, None]})
    got = c.data_array()
    assert got == {"s": "文本", "b": b"\x00\xff", "n": [1, 2.5, None]} and type(got["b"]) is bytes

    value = {"frame": FRAME, "series": FRAME["close"], "array": np.arange(6.0).reshape(2, 3),
             "when": datetime.datetime(2024, 1, 2, 9, 30), "price": decimal.Decimal("1.25"),
             "stamp": pd.Timestamp("2024-01-02 09:30"), "codes": {"a", "b"}, "scalar": np.float64(2.5)}
    for protocol in (2, pickle.DEFAULT_PROTOCOL, 5):
        platform.reply = lambda request: Response(
            pickle.dumps(zlib.compress(pickle.dumps(value, protocol=protocol)), protocol=protocol))
        got = c.get_fundamentals()
        pd.testing.assert_frame_equal(got.pop("frame"), FRAME)
        pd.testing.assert_series_equal(got.pop("series"), FRAME["close"])
        np.testing.assert_array_equal(got.pop("array"), value["array"])
        assert got == {k: v for k, v in value.items() if k not in ("frame", "series", "array")}


@pytest.mark.parametrize("encoding, body", [("utf-8", "服务繁忙".encode()), ("gbk", "服务繁忙".encode("gbk"))])
def test_error_status_raises_the_body_text(client, platform, encoding, body):
    c = client("held", encoding=encoding)
    platform.reply = lambda request: Response(body, status=500)
    with pytest.raises(APIException) as e:
        c.instruments()
    assert e.value.args == ("服务繁忙",)


class Evil:
    """Pickles to a call of os.mkdir: a reply that would run code when loaded unrestricted."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return os.mkdir, (self.path,)


class Eval:
    def __reduce__(self):
        return eval, ("1 + 1",)


@pytest.mark.parametrize("make", [
    lambda marker: pickle.dumps(Evil(marker)),                                  # outer layer
    lambda marker: pickle.dumps([b"x", Evil(marker)]),                          # outer layer, nested
    lambda marker: pickle.dumps(zlib.compress(pickle.dumps({"a": Evil(marker)}))),  # inner payload
    lambda marker: pickle.dumps(zlib.compress(pickle.dumps(Eval()))),
    lambda marker: pickle.dumps(zlib.compress(pickle.dumps(getattr))),
])
def test_malicious_replies_are_refused(client, platform, tmp_path, make):
    marker = str(tmp_path / "ran")
    c = client("held")
    platform.reply = lambda request: Response(make(marker))
    with pytest.raises(pickle.UnpicklingError, match="is forbidden"):
        c.instruments()
    assert not os.path.exists(marker)


@pytest.mark.parametrize("body, error", [
    (pickle.dumps("text"), TypeError),                       # not a byte string
    (pickle.dumps(None), TypeError),
    (pickle.dumps(b"not a zlib stream"), zlib.error),
    (b"not a pickle", pickle.UnpicklingError),
    (pickle.dumps(zlib.compress(b"\xc1")), pickle.UnpicklingError),  # neither MessagePack nor pickle
])
def test_undecodable_replies_raise_the_host_error(client, platform, body, error):
    c = client("held")
    platform.reply = lambda request: Response(body)
    with pytest.raises(error):
        c.instruments()


@pytest.fixture
def sends(monkeypatch):
    """Records the arguments of every request the module makes, then sends it for real."""
    calls = []
    real_request, real_post = requests.request, requests.post

    def request(*args, **kwargs):
        calls.append(("request", args, kwargs))
        return real_request(*args, **kwargs)

    def post(*args, **kwargs):
        calls.append(("post", args, kwargs))
        return real_post(*args, **kwargs)

    monkeypatch.setattr(requests, "request", request)
    monkeypatch.setattr(requests, "post", post)
    return calls


def test_every_wait_has_its_time_limit(client, platform, sends):
    c = client("held")
    for name, limit in TABLE:
        c.__getattr__(name)(x=1)
        kind, args, kwargs = sends[-1]
        assert (kind, args[:2], kwargs["timeout"]) == ("request", ("POST", platform.url() + "api/sdk_" + name), limit)
    c.instruments(_timeout=3, _method="post")
    assert sends[-1][1][0] == "POST" and sends[-1][2]["timeout"] == 3
    logins = [kwargs for kind, args, kwargs in sends if kind == "post"]
    assert len(logins) == 1 and 0 < logins[0]["timeout"] <= 60
    c.login("alice", "pw")
    assert 0 < sends[-1][2]["timeout"] <= 60


def test_other_transport_errors_are_not_retried(client, platform, monkeypatch):
    c = client("held")
    c._get_token()
    calls = []

    def refuse(*args, **kwargs):
        calls.append(args)
        raise requests.ConnectionError("refused")

    monkeypatch.setattr(requests, "request", refuse)
    with pytest.raises(requests.ConnectionError):
        c.instruments(_timeout_retry=3)
    assert len(calls) == 1


@pytest.mark.parametrize("retry, slow, sends, answered", [
    (None, 1, 2, True),    # default: one retry
    (None, 2, 2, False),
    (0, 1, 1, False),
    (3, 3, 4, True),
    (3, 4, 4, False),
])
def test_read_timeout_retry(client, platform, retry, slow, sends, answered):
    c = client("held")
    release = threading.Event()
    seen = []

    def reply(request):
        seen.append(request.get_data())
        if len(seen) <= slow:
            release.wait(10)
        return wire("done")

    platform.reply = reply
    kw = {} if retry is None else {"_timeout_retry": retry}
    try:
        if answered:
            assert c.instruments(_timeout=0.3, q=1, **kw) == "done"
        else:
            with pytest.raises(requests.exceptions.ReadTimeout):
                c.instruments(_timeout=0.3, q=1, **kw)
        deadline = time.monotonic() + 5
        while len(seen) < sends and time.monotonic() < deadline:
            time.sleep(0.01)
    finally:
        release.set()
    assert seen == [pickle.dumps({"q": 1})] * sends
    assert len(platform.logins) == 1  # every send carries the same bearer token
    assert len({tuple(platform.header(i, "Authorization")) for i in range(len(platform.ops))}) <= 1


def test_login_keeps_the_cached_bearer_and_logout_clears_it(client, platform, root):
    c = client("held")
    platform.login_reply = ok("B1", notice="n")
    c.instruments()
    platform.login_reply = ok("T2")
    c.login("alice", "pw")
    c.instruments()
    assert platform.header(1, "Authorization") == ["Bearer B1"]  # login leaves the cache alone

    assert c.logout() is None
    assert not (root / "auth").exists() and (root / "notice").exists() and c._refresh_token is None
    with pytest.raises(APIException) as e:
        c.instruments()
    assert e.value.args == (NOT_LOGGED_IN,)
    assert c.logout() is False

    platform.login_reply = ok("B3")
    c.login("alice", "pw")
    c.instruments()
    assert platform.logins[-1] == {"passport": "B3", "action": "refresh"}
    assert platform.header(-1, "Authorization") == ["Bearer B3"]


def test_failed_file_write_leaves_no_partial_files(client, platform, root):
    (root / "notice").mkdir()  # the notice cannot be replaced
    c = client()
    platform.login_reply = ok("T1", notice="n")
    with pytest.raises(OSError):
        c.login("alice", "pw")
    # The token was already taken and stored whole; the failed write left nothing behind.
    assert c._refresh_token == "T1" and (root / "auth").read_text() == "T1"
    assert sorted(os.listdir(root)) == ["auth", "notice"] and not os.listdir(root / "notice")


def test_reply_size_limit(client, platform, monkeypatch):
    monkeypatch.setattr(setting, "REPLY_SIZE_LIMIT", 1000)
    c = client("held")
    platform.reply = lambda request: wire(b"x" * 990)
    assert c.instruments() == b"x" * 990
    platform.reply = lambda request: Response(pickle.dumps(zlib.compress(b"\0" * 100_000)))  # a short body
    with pytest.raises(APIException, match="more than 1000 bytes .*REPLY_SIZE_LIMIT"):
        c.instruments()
    platform.reply = lambda request: Response(pickle.dumps(zlib.compress(b"\x80\x04K\x01.")[:-3]))
    with pytest.raises(zlib.error):
        c.instruments()
