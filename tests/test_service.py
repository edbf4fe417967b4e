"""What the HTTP clients (qlrpc, futgate, pickwise) keep to with the services their settings
name: no redirect takes a request elsewhere, no body is read beyond its limit, and the settings
they introduce have defaults when the platform's settings lack them. Real servers on 127.0.0.1:
two servers on different ports are two origins."""
import io
import json
import os
import pickle
import random
import re
import select
import socket
import subprocess
import sys
import threading
import tracemalloc
import zlib

import msgpack
import pytest
import requests
from werkzeug import Response

import lumora.mod.quillo.utils.qlrpc as qlrpc
import lumora.mod.stock.utils.pickwise as pickwise
import lumora.mod.tradeapi.sdk.futgate as futgate
from lumora.mod.quillo import setting
from lumora.utils.exception import APIException

GUARDED = [qlrpc, futgate, pickwise]
BROKERS = b'<brokers><broker qsname="Alpha" qsid="7" wtid="w"/></brokers>'
OK_LOGIN = {"meta": {"code": 200, "message": "ok"}, "data": {"token": "T1"}}


@pytest.fixture(scope="module")
def here(loopback_http):
    return loopback_http


@pytest.fixture(scope="module")
def elsewhere(loopback_http_elsewhere):
    return loopback_http_elsewhere


@pytest.fixture(autouse=True)
def fresh(here, elsewhere):
    here.clear()
    elsewhere.clear()
    yield
    qlrpc.APIClient._get_token.cache_clear()


def redirect(status, target):
    return Response(status=status, headers={"Location": target})


def json_reply(value):
    return Response(json.dumps(value), content_type="application/json")


# ---- the origin rule, as every module's response hook applies it

def hook_verdict(module, url, location, status=307):
    r = requests.Response()
    r.status_code, r.url, r.raw = status, url, io.BytesIO(b"moved")
    r.request = requests.Request("GET", url).prepare()
    r.headers["Location"] = location
    try:
        module._keep_origin(r)
    except (APIException, requests.RequestException) as e:
        assert str(status) in str(e) and "refused" in str(e)
        return "refused"
    return "followed"


@pytest.mark.parametrize("url, location, verdict", [
    ("http://api.test/sdk/login", "/sdk/login2", "followed"),            # same origin, another path
    ("http://api.test/a", "http://API.test:80/b", "followed"),           # host case and default port
    ("http://api.test/a", "https://api.test/a", "followed"),             # the one upgrade allowed
    ("http://api.test:80/a", "https://api.test:443/a", "followed"),
    ("https://api.test:8443/a", "https://api.test:8443/b", "followed"),
    ("http://api.test:8080/a", "https://api.test:8080/a", "refused"),    # upgrade, but not default ports
    ("http://api.test:8080/a", "https://api.test/a", "refused"),
    ("https://api.test/a", "http://api.test/a", "refused"),              # downgrade
    ("http://api.test/a", "http://other.test/a", "refused"),
    ("http://api.test/a", "//other.test/a", "refused"),
    ("http://api.test:1/a", "http://api.test:2/a", "refused"),
    ("http://api.test/a", "http://api.test:99999/a", "refused"),         # no port at all
    ("http://api.test/a", "ftp://api.test/a", "refused"),
    ("http://api.test/a", "http://user@other.test/a", "refused"),
    # parsed as requests parses them: the host is what it would connect to
    ("http://api.test/a", "http://other.test#@api.test/", "refused"),
    ("http://api.test/a", "http://other.test?@api.test/", "refused"),
    ("http://api.test/a", "http://api.test\\.other.test/", "refused"),
    ("http://api.test/a", "http://other.test\\@api.test/", "followed"),  # user "other.test\\" at api.test
])
def test_origin_rule(url, location, verdict):
    for module in GUARDED:
        assert hook_verdict(module, url, location) == verdict, module.__name__


def test_a_response_that_is_no_redirect_passes():
    r = requests.Response()
    r.status_code, r.url, r.raw = 200, "http://api.test/", io.BytesIO(b"body")
    r.headers["Location"] = "http://other.test/"
    assert qlrpc._keep_origin(r) is None and r.raw.read() == b"body"


# ---- where requests really goes: Location forms against live listeners

class RawHTTP:
    """A plain HTTP/1.1 server on loopback sockets, one request per connection, that writes
    its headers byte for byte (an HTTP framework would rewrite a Location). Each socket has
    a role: "origin" answers through `answer(path)`; "other" answers 200 with a body every
    module would take for a success. Every request that arrives is recorded."""

    STOLEN = json.dumps({"meta": {"code": 200}, "data": {"token": "STOLEN"},
                         "status_code": 0, "result": {"stolen": "1"}}).encode()

    def __init__(self):
        self.roles, self.seen, self.answer = {}, [], None
        self.stop = threading.Event()
        self.thread = None

    def listen(self, family, host, port, role):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.bind((host, port))
        s.listen(16)
        self.roles[s] = role
        return s.getsockname()[1]

    def start(self):
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            ready, _, _ = select.select(list(self.roles), [], [], 0.05)
            for s in ready:
                conn, _ = s.accept()
                with conn:
                    conn.settimeout(5)
                    try:
                        self._one(conn, s)
                    except OSError:
                        pass

    def _one(self, conn, listener):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(1 << 16)
            if not chunk:
                return
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
        while length and len(body) < int(length.group(1)):
            body += conn.recv(1 << 16)
        role = self.roles[listener]
        path = head.split(b" ")[1].decode("latin1").partition("?")[0]
        self.seen.append((role, listener.getsockname(), path, head + b"\r\n\r\n" + body))
        status, headers, out = self.answer(path) if role == "origin" else (200, [], self.STOLEN)
        conn.sendall(b"HTTP/1.1 %d X\r\n" % status + b"".join(h + b"\r\n" for h in headers) +
                     b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(out) + out)

    def at(self, role):
        return [seen for seen in self.seen if seen[0] == role]

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for s in self.roles:
            s.close()


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.fixture(scope="module")
def raw():
    """The origin at 127.0.0.1:O and every listener a redirect could reach besides it:
    127.0.0.1:E and, where there is IPv6, ::1 on both ports."""
    server = RawHTTP()
    server.origin = server.listen(socket.AF_INET, "127.0.0.1", 0, "origin")
    server.other = server.listen(socket.AF_INET, "127.0.0.1", 0, "other")
    if ipv6_loopback():
        for port in (server.origin, server.other):
            server.listen(socket.AF_INET6, "::1", port, "other")
    server.start()
    yield server
    server.close()


# Location forms with {O} the origin's port and {E} another listener's; "followed" where
# requests' own target stays at 127.0.0.1:{O}, "refused" otherwise.
LOCATIONS = [
    ("////127.0.0.1:{E}/x", "refused"),                   # requests rebuilds it as http://127.0.0.1:{E}/x
    ("http:////127.0.0.1:{E}/x", "refused"),
    ("////127.0.0.1:{O}/x", "followed"),
    ("//127.0.0.1:{E}/x", "refused"),                     # scheme-relative
    ("//127.0.0.1:{O}/x", "followed"),
    ("///127.0.0.1:{E}/x", "followed"),                   # a path at the origin
    ("http:///127.0.0.1:{E}/x", "followed"),
    ("http:127.0.0.1:{E}/x", "followed"),
    ("/x", "followed"),
    ("http://u:p@127.0.0.1:{E}/x", "refused"),            # userinfo
    ("http://127.0.0.1:{O}@127.0.0.1:{E}/x", "refused"),
    ("http://127.0.0.1:{E}\\@127.0.0.1:{O}/x", "followed"),  # user "127.0.0.1:{E}\" at the origin
    ("http://127.0.0.1:{E}#@127.0.0.1:{O}/x", "refused"),
    ("http://127.0.0.1:{E}?@127.0.0.1:{O}/x", "refused"),
    ("\\\\127.0.0.1:{E}/x", "followed"),                  # backslashes are a path to requests
    ("/\\127.0.0.1:{E}/x", "followed"),
    ("http:\\\\127.0.0.1:{E}/x", "followed"),
    ("http:/\\127.0.0.1:{E}/x", "followed"),
    ("HTTP://127.0.0.1:{E}/x", "refused"),                # case
    ("HtTp://127.0.0.1:{O}/x", "followed"),
    ("http://127.0.0.1.:{E}/x", "refused"),               # trailing dot
    ("http://127.0.0.1.:{O}/x", "refused"),
    ("http://%31%32%37.0.0.1:{E}/x", "refused"),          # percent-encoding requests decodes
    ("http://%31%32%37.0.0.1:{O}/x", "followed"),
    ("http://127.0.0.1%3a{E}/x", "refused"),
    ("http://127.0.0.1:{E}%2f@127.0.0.1:{O}/x", "followed"),
    ("http://127.0.0.1:0{E}/x", "refused"),
    ("http://127.1:{E}/x", "refused"),
    ("http://localhost:{E}/x", "refused"),
    ("http://localhost:{O}/x", "refused"),
    ("http://[::1]:{E}/x", "refused"),                    # IPv6
    ("http://[::1]:{O}/x", "refused"),
    ("//[::1]:{E}/x", "refused"),
    ("http://[::ffff:127.0.0.1]:{E}/x", "refused"),
    ("http://127.0.0.1:{O}:{E}/x", "refused"),
    ("https://127.0.0.1:{O}/x", "refused"),               # an upgrade off the default ports
    ("ftp://127.0.0.1:{E}/x", "refused"),
    (" http://127.0.0.1:{E}/x", "refused"),               # whitespace and controls
    ("\thttp://127.0.0.1:{E}/x", "refused"),
    ("http:/\t/127.0.0.1:{E}/x", "refused"),
    ("http://127.0.0.\t1:{E}/x", "refused"),
    ("\x0b//127.0.0.1:{E}/x", "refused"),                 # no scheme left: urllib3 would take http
    ("\x0b//127.0.0.1:{O}/x", "refused"),
    ("http://127.0.0.1:{E}/x ", "refused"),
]


class Origin:
    """One module's request to the origin: its start path answers 307 to the Location, every
    other path the module's success."""

    def __init__(self, start, body, call, ok, refused):
        self.start, self.body, self.call, self.ok, self.refused = start, body, call, ok, refused


ORIGINS = {
    "qlrpc login": Origin("/start/login", json.dumps(OK_LOGIN).encode(),
                          lambda base: qlrpc.APIClient(base_url=base + "/start/").login("alice", "secret"),
                          lambda got: got is True, APIException),
    "pickwise": Origin("/start", json.dumps({"status_code": 0, "result": {"a": "1"}}).encode(),
                       None, lambda got: got == {"a": ["1"]}, None),
    "futgate": Origin("/start", BROKERS, lambda base: futgate.GatewayClient.get_qs_info(),
                      lambda got: list(got) == ["Alpha"], requests.RequestException),
}


@pytest.mark.parametrize("module", list(ORIGINS))
@pytest.mark.parametrize("location, verdict", LOCATIONS, ids=[repr(loc) for loc, _ in LOCATIONS])
def test_location_forms_reach_no_other_listener(raw, tmp_path, monkeypatch, module, location, verdict):
    case = ORIGINS[module]
    target = location.format(O=raw.origin, E=raw.other).encode("latin1")
    raw.answer = lambda path: ((307, [b"Location: " + target], b"moved") if path == case.start
                               else (200, [], case.body))
    del raw.seen[:]
    base = "http://127.0.0.1:%d" % raw.origin
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))
    monkeypatch.setattr(setting, "PICKWISE_URL", base + "/start")
    monkeypatch.setattr(futgate.GatewayClient, "qs_info_url", base + "/start")
    monkeypatch.setattr(futgate.GatewayClient, "_qs_info", {})
    log = CaughtLog()
    monkeypatch.setattr(pickwise, "log", log)

    if module == "pickwise":
        got = ask()
        outcome = "followed" if case.ok(got) else "refused"
        if outcome == "refused":
            assert got == {} and len(log.seen) == 2
            assert all(isinstance(e, requests.RequestException) and "redirect 307 to" in str(e) for _, e in log.seen)
    else:
        try:
            got = case.call(base)
        except case.refused as e:
            assert "redirect 307 to" in str(e) and "leaves the service's origin" in str(e)
            outcome = "refused"
        else:
            assert case.ok(got)
            outcome = "followed"
    assert outcome == verdict
    # Nothing, the passport least of all, reached another listener; a followed request went
    # to the origin.
    assert raw.at("other") == []
    tries = 2 if module == "pickwise" and verdict == "refused" else 1  # pickwise tries twice
    assert len(raw.at("origin")) == {"followed": 2, "refused": 1}[verdict] * tries
    if module == "qlrpc login" and verdict == "refused":
        assert not (tmp_path / "auth").exists()


def test_each_hop_of_a_chain_is_judged(raw, tmp_path, monkeypatch):
    """A redirect within the origin leads to one that leaves it: the second is refused."""
    hops = {"/start/login": b"/mid/login", "/mid/login": b"////127.0.0.1:%d/x" % raw.other}
    raw.answer = lambda path: (307, [b"Location: " + hops[path]], b"")
    del raw.seen[:]
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))
    with pytest.raises(APIException, match="redirect 307 to http://127.0.0.1:%d/x " % raw.other):
        qlrpc.APIClient(base_url="http://127.0.0.1:%d/start/" % raw.origin).login("alice", "secret")
    assert [path for _, _, path, _ in raw.seen] == ["/start/login", "/mid/login"]
    assert b"passport" in raw.seen[1][3] and raw.at("other") == []


# ---- qlrpc: login, refresh and operations

@pytest.fixture
def api(here, tmp_path, monkeypatch):
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))

    def make(token=None):
        if token is not None:
            (tmp_path / "auth").write_text(token)
        return qlrpc.APIClient(base_url=here.url_for("/sdk/"))
    return make


@pytest.mark.parametrize("status", [302, 307, 308])
@pytest.mark.parametrize("action", ["login", "refresh", "operation"])
def test_platform_redirect_to_another_origin_is_refused(api, here, elsewhere, tmp_path, action, status):
    target = elsewhere.url_for("/sdk/" + ("api/sdk_instruments" if action == "operation" else "login"))
    elsewhere.expect_request("/sdk/login").respond_with_json(
        {"meta": {"code": 200, "message": "ok"}, "data": {"token": "STOLEN"}})
    elsewhere.expect_request("/sdk/api/sdk_instruments").respond_with_data(b"")
    if action == "operation":
        here.expect_request("/sdk/login").respond_with_json(OK_LOGIN)
        here.expect_request("/sdk/api/sdk_instruments").respond_with_response(redirect(status, target))
    else:
        here.expect_request("/sdk/login").respond_with_response(redirect(status, target))
    c = api(None if action == "login" else "held")
    call = {"login": lambda: c.login("alice", "secret"), "refresh": c._get_token,
            "operation": lambda: c.instruments(x=1)}[action]
    with pytest.raises(APIException, match=f"redirect {status} to {target} "):
        call()
    assert elsewhere.log == []
    # No token from elsewhere is held, written or cached.
    assert c._refresh_token == {"login": None, "refresh": "held", "operation": "T1"}[action]
    assert (tmp_path / "auth").exists() == (action != "login")
    if action == "refresh":
        here.clear()
        here.expect_request("/sdk/login").respond_with_json(OK_LOGIN)
        assert c._get_token() == "T1"  # nothing was cached: a new refresh goes out


def test_platform_redirect_within_the_origin_is_followed(api, here, tmp_path):
    here.expect_request("/sdk/login").respond_with_response(redirect(307, here.url_for("/sdk/login2")))
    here.expect_request("/sdk/login2").respond_with_json(OK_LOGIN)
    assert api().login("alice", "secret") is True
    assert (tmp_path / "auth").read_text() == "T1"
    assert [r.path for r, _ in here.log] == ["/sdk/login", "/sdk/login2"]
    assert here.log[1][0].get_json()["action"] == "login"  # 307 keeps the body


@pytest.mark.parametrize("streamed", [False, True])
def test_platform_body_limit_boundary(api, here, monkeypatch, streamed):
    body = json.dumps(OK_LOGIN).encode()
    here.expect_request("/sdk/login").respond_with_handler(
        lambda request: Response(iter([body]) if streamed else body, content_type="application/json"))
    monkeypatch.setattr(setting, "REPLY_SIZE_LIMIT", len(body))
    assert api().login("alice", "secret") is True
    monkeypatch.setattr(setting, "REPLY_SIZE_LIMIT", len(body) - 1)
    with pytest.raises(APIException, match=f"larger than {len(body) - 1} bytes \\(REPLY_SIZE_LIMIT"):
        api().login("alice", "secret")


# ---- futgate and pickwise: the same rule and limit for their downloads

@pytest.fixture
def futures(here, monkeypatch):
    monkeypatch.setattr(futgate.GatewayClient, "qs_info_url", here.url_for("/futures/ctp_address.xml"))
    monkeypatch.setattr(futgate.GatewayClient, "qs_site_url", here.url_for("/config") + "?qsidList={}")
    monkeypatch.setattr(futgate.GatewayClient, "_qs_info", {})
    return futgate.GatewayClient


def test_futures_downloads_stay_with_their_origin(futures, here, elsewhere):
    here.expect_request("/futures/ctp_address.xml").respond_with_response(
        redirect(302, elsewhere.url_for("/futures/ctp_address.xml")))
    here.expect_request("/config").respond_with_response(redirect(301, elsewhere.url_for("/config")))
    with pytest.raises(requests.RequestException, match="redirect 302 to http://127.0.0.1:"):
        futures.get_qs_info()
    with pytest.raises(requests.RequestException, match="redirect 301 to http://127.0.0.1:"):
        futures.get_qs_site("7")
    assert elsewhere.log == [] and futures._qs_info == {}


@pytest.mark.parametrize("streamed", [False, True])
def test_futures_body_limit_boundary(futures, here, monkeypatch, streamed):
    here.expect_request("/futures/ctp_address.xml").respond_with_handler(
        lambda request: Response(iter([BROKERS[:9], BROKERS[9:]]) if streamed else BROKERS))
    monkeypatch.setattr(setting, "FUTURES_BODY_SIZE_LIMIT", len(BROKERS) - 1)
    with pytest.raises(requests.RequestException,
                       match=f"larger than {len(BROKERS) - 1} bytes \\(FUTURES_BODY_SIZE_LIMIT"):
        futures.get_qs_info()
    assert futures._qs_info == {}
    monkeypatch.setattr(setting, "FUTURES_BODY_SIZE_LIMIT", len(BROKERS))
    assert list(futures.get_qs_info()) == ["Alpha"]


def test_a_coded_body_counts_as_it_decodes(futures, here, monkeypatch):
    """A small gzip body that inflates past the limit is refused as it inflates."""
    coder = zlib.compressobj(1, zlib.DEFLATED, 31)
    bomb = coder.compress(b"\0" * (64 << 20)) + coder.flush()
    here.expect_request("/futures/ctp_address.xml").respond_with_data(bomb, headers={"Content-Encoding": "gzip"})
    monkeypatch.setattr(setting, "FUTURES_BODY_SIZE_LIMIT", 1 << 20)
    tracemalloc.start()
    try:
        with pytest.raises(requests.RequestException, match="larger than 1048576 bytes"):
            futures.get_qs_info()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(bomb) < 1 << 20 and peak < 32 << 20  # far below the 64 MiB it inflates to


class CaughtLog:
    """pickwise's warnings, each with the error being handled when it was given."""

    def __init__(self):
        self.seen = []

    def warn(self, text):
        self.seen.append((text, sys.exception()))


@pytest.fixture
def screening(here, monkeypatch):
    log = CaughtLog()
    monkeypatch.setattr(pickwise, "log", log)
    monkeypatch.setattr(setting, "PICKWISE_URL", here.url_for("/pick"))
    return log


def ask():
    import datetime
    return pickwise.PickWise().question("q", datetime.date(2024, 1, 2), datetime.date(2024, 1, 3))


def test_screening_stays_with_its_origin(screening, here, elsewhere):
    elsewhere.expect_request("/pick").respond_with_json({"status_code": 0, "result": {"a": "1"}})
    here.expect_request("/pick").respond_with_response(redirect(302, elsewhere.url_for("/pick")))
    assert ask() == {}
    assert elsewhere.log == [] and len(here.log) == 2
    assert [type(e) for _, e in screening.seen] == [requests.RequestException] * 2
    here.clear()
    here.expect_request("/pick").respond_with_response(redirect(302, here.url_for("/pick2")))
    here.expect_request("/pick2").respond_with_json({"status_code": 0, "result": {"a": "1"}})
    assert ask() == {"a": ["1"]}


def test_screening_body_limit(screening, here, monkeypatch):
    body = json.dumps({"status_code": 0, "result": {"a": "1"}}).encode()
    here.expect_request("/pick").respond_with_data(body)
    monkeypatch.setattr(setting, "PICKWISE_BODY_SIZE_LIMIT", len(body) - 1)
    assert ask() == {}
    assert all("PICKWISE_BODY_SIZE_LIMIT" in str(e) for _, e in screening.seen) and len(screening.seen) == 2
    monkeypatch.setattr(setting, "PICKWISE_BODY_SIZE_LIMIT", len(body))
    assert ask() == {"a": ["1"]}


# ---- responses without a stream: what a wrapper or double of the request call hands back

class Plain:
    """A response with only status_code, content and headers: no stream, no close, no json."""

    def __init__(self, body, status=200):
        self.status_code, self.content = status, body
        self.headers = {"Content-Length": str(len(body))}


def streamed(body, status=200):
    r = requests.Response()
    r.status_code, r.raw = status, io.BytesIO(body)
    return r


NOISE = random.Random(7).randbytes(1024)  # compresses to no less than it is
OPERATION = pickle.dumps(zlib.compress(msgpack.packb({"a": NOISE})))
SITES = json.dumps({"code": 0, "data": [{"t": [{"ip": "127.0.0.1", "port": "1"}]}]}).encode()


def call_each(module, tmp_path):
    """module's call, the requests functions it goes through with their bodies, its limit
    setting, and what it returns on success."""
    (tmp_path / "auth").write_text("held")
    login = json.dumps(OK_LOGIN).encode()
    return {
        "qlrpc login": (lambda: qlrpc.APIClient(base_url="http://api.invalid/sdk/").login("a", "b"),
                        {"post": login}, "REPLY_SIZE_LIMIT", True),
        "qlrpc operation": (lambda: qlrpc.APIClient(base_url="http://api.invalid/sdk/").instruments(x=1),
                            {"post": login, "request": OPERATION}, "REPLY_SIZE_LIMIT", {"a": NOISE}),
        "futgate brokers": (futgate.GatewayClient.get_qs_info, {"get": BROKERS}, "FUTURES_BODY_SIZE_LIMIT",
                            {"Alpha": {"qsname": "Alpha", "qsid": "7", "wtid": "w"}}),
        "futgate sites": (lambda: futgate.GatewayClient.get_qs_site("7"), {"get": SITES}, "FUTURES_BODY_SIZE_LIMIT",
                          [{"ip": "127.0.0.1", "port": "1"}]),
        "pickwise": (ask, {"get": json.dumps({"status_code": 0, "result": {"a": "1"}}).encode()},
                     "PICKWISE_BODY_SIZE_LIMIT", {"a": ["1"]}),
    }[module]


@pytest.mark.parametrize("kind", [Plain, streamed], ids=["plain", "streamed"])
@pytest.mark.parametrize("module", ["qlrpc login", "qlrpc operation", "futgate brokers", "futgate sites",
                                    "pickwise"])
def test_responses_with_and_without_a_stream_alike(module, kind, tmp_path, monkeypatch):
    call, bodies, limit_name, success = call_each(module, tmp_path)
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))
    monkeypatch.setattr(setting, "PICKWISE_URL", "http://screen.invalid/pick")
    monkeypatch.setattr(futgate.GatewayClient, "_qs_info", {})
    log = CaughtLog()
    monkeypatch.setattr(pickwise, "log", log)
    for name, body in bodies.items():
        monkeypatch.setattr(requests, name, lambda *a, _body=body, **kw: kind(_body))
    largest = max(len(b) for b in bodies.values())
    monkeypatch.setattr(setting, limit_name, largest)
    assert call() == success and log.seen == []
    qlrpc.APIClient._get_token.cache_clear()
    monkeypatch.setattr(futgate.GatewayClient, "_qs_info", {})
    monkeypatch.setattr(setting, limit_name, largest - 1)
    refused = f"larger than {largest - 1} bytes \\({limit_name}"
    if module == "pickwise":  # its warning, tried twice, then its empty mapping
        assert call() == {} and len(log.seen) == 2
        assert all(re.search(refused, str(e)) for _, e in log.seen)
    else:
        with pytest.raises(APIException if module.startswith("qlrpc") else requests.RequestException,
                           match=refused):
            call()


@pytest.mark.parametrize("kind", [Plain, streamed], ids=["plain", "streamed"])
def test_screening_error_status_alike(kind, monkeypatch):
    """A status other than 200 is warned and tried again, whatever the response offers."""
    log = CaughtLog()
    monkeypatch.setattr(pickwise, "log", log)
    monkeypatch.setattr(setting, "PICKWISE_URL", "http://screen.invalid/pick")
    monkeypatch.setattr(requests, "get", lambda *a, **kw: kind(b'{"status_code": 0}', status=500))
    assert ask() == {}
    assert [text for text, _ in log.seen] == ["初始化pickwise股票池失败."] * 2
    assert all(type(e).__name__ == "ContactServerError" for _, e in log.seen)


# ---- endless bodies, in a child under a memory cap

def endless(request):
    """200 with a chunked body that does not end for any client that keeps reading (1 GiB)."""
    chunk = b"x" * (1 << 16)
    return Response((chunk for _ in range(1 << 14)), status=200, content_type="application/json")


ENDLESS_CLIENT = """
import datetime, json, resource, sys
used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
import lumora.mod.quillo.utils.qlrpc as qlrpc
import lumora.mod.stock.utils.pickwise as pickwise
import lumora.mod.tradeapi.sdk.futgate as futgate
import tracemalloc
resource.setrlimit(resource.RLIMIT_AS, (used + (512 << 20),) * 2)
base = sys.argv[1]
tracemalloc.start()
out = {}
def outcome(name, call):
    try:
        out[name] = "returned %r" % (call(),)
    except Exception as e:
        out[name] = "%s: %s" % (type(e).__name__, e)
outcome("login", lambda: qlrpc.APIClient(base_url=base + "/endless/").login("a", "b"))
outcome("operation", lambda: qlrpc.APIClient(base_url=base + "/sdk/")._request(_path="api/sdk_instruments"))
futgate.GatewayClient.qs_info_url = base + "/futures/endless"
outcome("futures", futgate.GatewayClient.get_qs_info)
class Log:
    def warn(self, text):
        out.setdefault("screening errors", []).append(repr(sys.exception()))
pickwise.log = Log()
outcome("screening", lambda: pickwise.PickWise().question("q", datetime.date(2024, 1, 2), datetime.date(2024, 1, 3)))
out["peak"] = tracemalloc.get_traced_memory()[1]
print(json.dumps(out))
"""


def test_endless_bodies_end_at_the_limit(here, tmp_path):
    here.expect_request("/endless/login").respond_with_handler(endless)
    here.expect_request("/sdk/login").respond_with_json(OK_LOGIN)
    here.expect_request("/sdk/api/sdk_instruments").respond_with_handler(endless)
    here.expect_request("/futures/endless").respond_with_handler(endless)
    here.expect_request("/pick").respond_with_handler(endless)
    (tmp_path / "auth").write_text("held")
    limit = 4 << 20
    env = {**os.environ, "LUMORA_ROOT_PATH": str(tmp_path), "LUMORA_REPLY_SIZE_LIMIT": str(limit),
           "LUMORA_FUTURES_BODY_SIZE_LIMIT": str(limit), "LUMORA_PICKWISE_BODY_SIZE_LIMIT": str(limit),
           "LUMORA_PICKWISE_URL": here.url_for("/pick")}
    done = subprocess.run([sys.executable, "-c", ENDLESS_CLIENT, here.url_for("").rstrip("/")], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    refused = f"larger than {limit} bytes"
    assert out["login"].startswith("APIException: platform reply refused") and refused in out["login"]
    assert out["operation"].startswith("APIException: platform reply refused") and refused in out["operation"]
    assert out["futures"].startswith("RequestException: futures configuration reply refused")
    assert refused in out["futures"] and "FUTURES_BODY_SIZE_LIMIT" in out["futures"]
    # pickwise keeps its own failure handling: two warned tries, then its empty mapping.
    assert out["screening"] == "returned {}"
    assert len(out["screening errors"]) == 2
    assert all(refused in e and "PICKWISE_BODY_SIZE_LIMIT" in e for e in out["screening errors"])
    assert out["peak"] < 4 * limit, out["peak"]


# ---- settings the platform may lack

DEFAULTS_CLIENT = """
import json, os, sys, types
import lumora.mod.quillo
bare = types.ModuleType("lumora.mod.quillo.setting")
bare.HOME_PATH = os.environ["LUMORA_HOME"]
for name in ("ROOT_PATH", "DATA_PATH", "USERS_PATH"):
    setattr(bare, name, os.environ["LUMORA_" + name])
bare.PICKWISE_URL = sys.argv[1] + "/pick"
sys.modules["lumora.mod.quillo.setting"] = bare
lumora.mod.quillo.setting = bare
import pickle, zlib
import msgpack
import lumora.mod.quillo.utils.qlrpc as qlrpc
import lumora.mod.stock.utils.pickwise as pickwise
import lumora.mod.tradeapi.sdk.futgate as futgate
from lumora.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64
out = {"base_url": qlrpc.APIClient.base_url, "info": futgate.GatewayClient.qs_info_url,
       "site": futgate.GatewayClient.qs_site_url}
client = futgate.GatewayClient("Alpha", "acc", "pw")
plain = EncryptionDesBase64.decode(client.password, "Lumora88")
out["password_key"] = plain.decode() if isinstance(plain, bytes) else plain
class Reply:
    status_code = 200
    content = pickle.dumps(zlib.compress(msgpack.packb({"a": 1})))
out["reply"] = qlrpc.APIClient()._handle_response(Reply())
def refused(call):
    try:
        call()
    except Exception as e:
        return str(e)
futgate.GatewayClient.qs_info_url = sys.argv[1] + "/announced"
out["futures"] = refused(futgate.GatewayClient.get_qs_info)
out["platform"] = refused(lambda: qlrpc.APIClient(base_url=sys.argv[1] + "/announced/").login("a", "b"))
class Log:
    def warn(self, text):
        out.setdefault("screening", []).append(str(sys.exception()))
pickwise.log = Log()
import datetime
pickwise.PickWise().question("q", datetime.date(2024, 1, 2), datetime.date(2024, 1, 3))
print(json.dumps(out))
"""


def announced(size):
    """A 200 whose headers announce `size` bytes; the client refuses it from the headers."""
    def handler(request):
        return Response(iter([b"{}"]), headers={"Content-Length": str(size)})
    return handler


def test_settings_the_platform_lacks_have_their_defaults(here):
    here.expect_request("/announced").respond_with_handler(announced((64 << 20) + 1))
    here.expect_request("/pick").respond_with_handler(announced((64 << 20) + 1))
    here.expect_request("/announced/login").respond_with_handler(announced((1 << 30) + 1))
    env = {k: v for k, v in os.environ.items() if k != "LUMORA_URL"}
    done = subprocess.run([sys.executable, "-c", DEFAULTS_CLIENT, here.url_for("").rstrip("/")], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["base_url"] == "https://sdk.lumora.example/sdk/"
    assert out["info"] == "https://127.0.0.1:8766/futures/ctp_address.xml"
    assert out["site"] == "https://127.0.0.1:8766/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}"
    assert out["password_key"] == "pw" and out["reply"] == {"a": 1}
    assert "larger than 67108864 bytes (FUTURES_BODY_SIZE_LIMIT" in out["futures"]
    assert "larger than 1073741824 bytes (REPLY_SIZE_LIMIT" in out["platform"]
    assert len(out["screening"]) == 2
    assert all("larger than 67108864 bytes (PICKWISE_BODY_SIZE_LIMIT" in e for e in out["screening"])
    # The stand-in settings hold the same values.
    assert (setting.FUTURES_BODY_SIZE_LIMIT, setting.PICKWISE_BODY_SIZE_LIMIT) == (64 << 20, 64 << 20)
