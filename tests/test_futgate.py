import base64
import hashlib
import inspect
import json
import pickle
import platform
import types
import xml.etree.ElementTree
import zlib

import msgpack
import pytest
import requests
from werkzeug import Response

import lumora
import lumora.mod.tradeapi.sdk.futgate as futgate
from lumora.mod.quillo import setting
from lumora.mod.quillo.utils import qlrpc
from lumora.mod.tradeapi.sdk import client as base
from lumora.mod.tradeapi.sdk.client import GatewaySession, ReplyMeta
from lumora.mod.tradeapi.sdk.common.encryption import EncryptionDesBase64
from lumora.mod.tradeapi.sdk.futgate import GatewayClient
from lumora.utils import logger
from lumora.utils.exception import APIException

USER = "u1001"
EXP = "20991231235959"
AUTH_CODE = "TERMINAL-AUTH-7f3a"
PASSWORD = "s3cret-Pass"
BROKERS = """<?xml version="1.0" encoding="UTF-8"?>
<ctp>
  <broker qsname="宏源期货" qsid="1001" wtid="7" area="bj"><site ip="9.9.9.9"/>ignored text</broker>
  <broker qsname="中信期货" qsid="1002" wtid="8"/>
  <broker qsname="Alpha Futures" qsid="2001" wtid="9"/>
</ctp>"""
SITES = {"1001": {"code": 0, "data": [{"tel": [{"ip": "127.0.0.2", "port": "41205"}], "name": "x"}]},
         "1002": {"code": 0, "data": [{"tel": [{"ip": "127.0.0.3", "port": 41206}]}]},
         "2001": {"code": 0, "data": [{"tel": [{"ip": "127.0.0.4", "port": 41207}]}]}}


def auth_record(user=USER, exp=EXP, code=AUTH_CODE, version=lumora.__version__):
    """The terminal auth record as the platform hands it out for `user`."""
    key = hashlib.md5((user + exp + version).encode("utf-8")).hexdigest()[8:16]
    enciphered = EncryptionDesBase64.encode(code.encode("utf-8"), key).decode("utf-8")
    data = base64.b16encode(json.dumps({"auth_code": enciphered}).encode("utf-8")).decode("ascii")
    return {"data": data, "exp": exp}


class Recorder:
    def __init__(self, result=None):
        self.calls, self.result = [], result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


class FakeApi:
    """Stands for the platform client: records `trade_api` calls, hands out one auth record."""

    def __init__(self):
        self.record = auth_record()
        self.trade_api = Recorder(self.record)


class Config:
    """The broker-list and gateway-configuration services on loopback."""

    def __init__(self, server):
        self.server, self.brokers, self.sites, self.seen = server, BROKERS, dict(SITES), []
        server.expect_request("/futures/ctp_address.xml").respond_with_handler(self._brokers)
        server.expect_request("/futgwapi/api/trade/v1/trade/gateway/config").respond_with_handler(self._sites)

    def _brokers(self, request):
        self.seen.append(request.full_path)
        body = self.brokers.encode("utf-8") if isinstance(self.brokers, str) else self.brokers
        return Response(body, content_type="application/xml")

    def _sites(self, request):
        self.seen.append(request.full_path)
        return Response(json.dumps(self.sites[request.args["qsidList"]]), content_type="application/json")

    def broker_downloads(self):
        return sum(1 for p in self.seen if p.startswith("/futures/"))


@pytest.fixture(scope="module")
def server(loopback_http):
    return loopback_http


@pytest.fixture
def config(server, monkeypatch):
    """Both services on the loopback server (plain http there), the broker cache empty."""
    server.clear()
    monkeypatch.setattr(GatewayClient, "qs_info_url", server.url_for("/futures/ctp_address.xml"))
    monkeypatch.setattr(GatewayClient, "qs_site_url",
                        server.url_for("/futgwapi/api/trade/v1/trade/gateway/config") + "?qsidList={}")
    monkeypatch.setattr(GatewayClient, "_qs_info", {})
    return Config(server)


@pytest.fixture
def gateway(monkeypatch):
    """The stand-in gateway with a fresh session list and its default answers."""
    monkeypatch.setattr(GatewaySession, "sessions", [])
    return GatewaySession


@pytest.fixture
def env(config, gateway, monkeypatch):
    api = FakeApi()
    monkeypatch.setattr(futgate, "ql_api", api)
    monkeypatch.setattr(futgate, "get_user_id", lambda: USER)
    monkeypatch.setattr(futgate, "user_log", types.SimpleNamespace(info=Recorder()))
    return types.SimpleNamespace(api=api, config=config, gateway=gateway)


def answer_login(monkeypatch, meta, data):
    monkeypatch.setattr(GatewaySession, "answer", staticmethod(lambda session, m, a: (meta, data)))


# ---- load and shape

def test_class_and_module_shape():
    assert GatewayClient.__bases__ == (base.GatewayClient,) and futgate._GatewayClient is base.GatewayClient
    assert futgate.GatewaySession is GatewaySession and futgate.ET is xml.etree.ElementTree
    assert futgate.ql_api is qlrpc.ql_api and futgate.__version__ == lumora.__version__
    own = [k for k in vars(GatewayClient) if not k.startswith("__") or k == "__init__"]
    assert own == ["_qs_info", "qs_info_url", "_qs_site", "qs_site_url", "get_qs_info", "get_qs_site",
                   "select_site_auto", "get_system_info", "__init__", "_make_session", "make_return", "call_rpc"]
    assert GatewayClient._qs_site == {}
    for name in ("get_qs_info", "get_qs_site", "select_site_auto", "get_system_info"):
        assert isinstance(vars(GatewayClient)[name], classmethod)
    assert str(inspect.signature(GatewayClient.call_rpc)) == \
        "(self, method_name, args={}, stream=False, service_name='rpc.trader.futures')"
    assert str(inspect.signature(GatewayClient._make_session)) == "(self, **kwargs)"


def test_service_addresses_are_https_on_the_host_settings():
    # Loaded before any test changed them; tests reach the loopback server by replacing them.
    assert GatewayClient.qs_info_url == "https://%s/futures/ctp_address.xml" % setting.FUTURES_CONFIG_HOST
    assert GatewayClient.qs_site_url == ("https://%s/futgwapi/api/trade/v1/trade/gateway/config?qsidList={}"
                                         % setting.FUTURES_GATEWAY_CONFIG_HOST)


# ---- construction

def test_construction(env):
    c = GatewayClient("宏源", 880001, PASSWORD)
    assert c.broker_id == "宏源" and c.account_id == 880001
    assert EncryptionDesBase64.decode(c.password, setting.FUTURES_PASSWORD_KEY) == PASSWORD
    assert PASSWORD not in repr(vars(c))
    assert c.logger is logger.system_log
    assert list(c.system_info) == ["collect_info", "client_info"]
    assert (c._investor_key, c._channel_key, c._service_type) == (0, "", 0)
    assert not hasattr(c, "qsinfo") and not hasattr(c, "site")
    # The base initialiser got none three times and the enciphered password.
    assert (c.ip, c.port, c.user, c._password) == (None, None, None, c.password)
    assert env.config.seen == [] and env.api.trade_api.calls == []


def test_password_key_is_read_from_the_setting(env, monkeypatch):
    monkeypatch.setattr(setting, "FUTURES_PASSWORD_KEY", "Other-K8")
    c = GatewayClient("宏源", 1, PASSWORD)
    assert EncryptionDesBase64.decode(c.password, "Other-K8") == PASSWORD


@pytest.mark.parametrize("password, error", [(987654321, AttributeError), (b"Zq-Secret7", AttributeError),
                                             ("Zq\udc80Secret7", UnicodeEncodeError)])
def test_bad_password_keeps_it_out_of_the_error(env, password, error):
    with pytest.raises(error) as info:
        GatewayClient("宏源", 1, password)
    # The host's error and text, without the password among its attributes.
    assert str(info.value) in ("'%s' object has no attribute 'encode'" % type(password).__name__,
                               "'utf-8' codec can't encode character '\\udc80' in position 2: surrogates not allowed")
    text = repr(info.value) + repr(vars(info.value)) + repr([getattr(info.value, a, None) for a in ("obj", "object")])
    assert "Secret7" not in text and "987654321" not in text
    assert info.value.__context__ is None and info.value.__cause__ is None


# ---- login

def test_login_handshake_and_request(env, monkeypatch):
    choices = []
    monkeypatch.setattr(futgate, "random", types.SimpleNamespace(choice=lambda seq: choices.append(seq) or seq[0]))
    c = GatewayClient("宏源", 880001, PASSWORD)
    session = c._make_session(timeout=5)

    assert env.api.trade_api.calls == [((), {"atype": "futures"})]
    assert env.gateway.sessions == [session]
    assert (session.ip, session.port, session.begin, session.options) == ("127.0.0.2", 41205, b"", {"timeout": 5})
    names = [call[0] for call in session.calls]
    assert names == ["protocol_comfirm", "protocol_auth", "client_auth", "client_login", "request_json"]
    assert session.calls[2] == ("client_auth", AUTH_CODE)       # deciphered with the per-login key
    assert session.calls[3] == ("client_login", USER, "lumora")
    _, meta, args = session.calls[4]
    assert list(meta.items()) == [("service_name", "rpc.account"), ("method_name", "login")]
    assert list(args) == ["client_id", "qsid", "wtid", "login"]
    assert (args["client_id"], args["qsid"], args["wtid"]) == (USER, "1001", "7")
    assert list(args["login"].items()) == [("investor_id", 880001), ("trade_password", c.password),
                                           *c.system_info.items(), ("is_auto_confirm", True)]
    assert PASSWORD not in repr(session.calls)

    assert c.qsinfo is GatewayClient._qs_info["宏源期货"]
    assert c.site == {"ip": "127.0.0.2", "port": 41205} and choices == [[{"ip": "127.0.0.2", "port": "41205"}]]
    assert (c._investor_key, c._channel_key, c._service_type) == (123456, "1234", 2 ** 23)
    # The line names the broker as the list does, not as the user wrote it.
    assert futgate.user_log.info.calls == [(("登录券商[宏源期货]账号[880001]成功",), {})]


def test_auth_key_depends_on_user_record_and_version(env, monkeypatch):
    env.api.trade_api.result = auth_record(user="someone-else")
    with pytest.raises(ValueError, match="cannot decipher"):
        GatewayClient("宏源", 1, PASSWORD)._make_session()
    env.api.trade_api.result = auth_record(version="0.0.1")
    monkeypatch.setattr(futgate, "__version__", "0.0.1")
    assert GatewayClient("宏源", 1, PASSWORD)._make_session().calls[2] == ("client_auth", AUTH_CODE)


@pytest.mark.parametrize("investor_key, channel_key, service_type", [
    (123456, "1234", 8388608), (1999, "19", 512), (1000, "10", 1), (-12345, "-124", 4096)])
def test_channel_key_and_service_type(env, monkeypatch, investor_key, channel_key, service_type):
    answer_login(monkeypatch, ReplyMeta(0, b""), {"login": {"investor_key": investor_key}})
    c = GatewayClient("宏源", 1, PASSWORD)
    c._make_session()
    assert (c._investor_key, c._channel_key, c._service_type) == (investor_key, channel_key, service_type)


def test_short_channel_key_fails_after_two_keys_are_stored(env, monkeypatch):
    answer_login(monkeypatch, ReplyMeta(0, b""), {"login": {"investor_key": 999}})
    c = GatewayClient("宏源", 1, PASSWORD)
    with pytest.raises(ValueError, match="invalid literal for int"):
        c._make_session()
    assert (c._investor_key, c._channel_key, c._service_type) == (999, "9", 0)
    assert futgate.user_log.info.calls == []


@pytest.mark.parametrize("code, text, error", [
    (3, "密码错误".encode("utf-8"), "登录失败: 密码错误"),
    ("E1", b"locked", "登录失败: locked"),
    (7, b"\xff\xfe", None),                   # not UTF-8: the host's decoding error instead
])
def test_rejected_login(env, monkeypatch, code, text, error):
    answer_login(monkeypatch, ReplyMeta(code, text), {})
    c = GatewayClient("宏源", 1, PASSWORD)
    with pytest.raises(UnicodeDecodeError if error is None else ValueError) as info:
        c._make_session()
    if error:
        assert str(info.value) == error
    assert (c._investor_key, c._channel_key, c._service_type) == (0, "", 0)
    assert c.site == {"ip": "127.0.0.2", "port": 41205} and c.qsinfo["qsname"] == "宏源期货"


def test_error_code_none_passes_the_login(env, monkeypatch):
    answer_login(monkeypatch, ReplyMeta(None, b""), {"login": {"investor_key": 1000}})
    c = GatewayClient("宏源", 1, PASSWORD)
    c._make_session()
    assert c._service_type == 1


@pytest.mark.parametrize("reply, error", [((ReplyMeta(),), ValueError), ((ReplyMeta(), {}, {}), ValueError),
                                          (None, TypeError)])
def test_reply_must_be_a_pair(env, monkeypatch, reply, error):
    monkeypatch.setattr(GatewaySession, "answer", staticmethod(lambda session, m, a: reply))
    with pytest.raises(error, match="unpack"):
        GatewayClient("宏源", 1, PASSWORD)._make_session()


def test_lower_case_auth_data_fails_before_any_gateway_contact(env):
    env.api.trade_api.result = dict(auth_record(), data=auth_record()["data"].lower())
    c = GatewayClient("宏源", 1, PASSWORD)
    with pytest.raises(ValueError):
        c._make_session()
    assert env.config.seen == [] and env.gateway.sessions == [] and not hasattr(c, "qsinfo")


@pytest.mark.parametrize("keyword", ["begin", "ip", "port"])
def test_session_keyword_given_twice(env, keyword):
    with pytest.raises(TypeError, match="got multiple values for keyword argument '%s'" % keyword):
        GatewayClient("宏源", 1, PASSWORD)._make_session(**{keyword: 1})
    assert env.gateway.sessions == []


def test_positional_arguments_are_refused(env):
    with pytest.raises(TypeError):
        GatewayClient("宏源", 1, PASSWORD)._make_session("x")


def test_two_logins_each_choose_anew(env, monkeypatch):
    env.config.sites["1001"] = {"code": 0, "data": [{"a": [{"ip": "h1", "port": 1}, {"ip": "h2", "port": 2}]}]}
    picks = iter([1, 0])
    monkeypatch.setattr(futgate, "random", types.SimpleNamespace(choice=lambda seq: seq[next(picks)]))
    c = GatewayClient("宏源", 1, PASSWORD)
    s1 = c._make_session()
    assert c.site == {"ip": "h2", "port": 2}
    answer_login(monkeypatch, ReplyMeta(0, b""), {"login": {"investor_key": 1999}})
    s2 = c._make_session()
    assert s2 is not s1 and c.site == {"ip": "h1", "port": 1} and c._service_type == 512
    assert env.config.broker_downloads() == 1 and len(env.api.trade_api.calls) == 2


# ---- calls and call results

@pytest.fixture
def sent(env, monkeypatch):
    c = GatewayClient("宏源", 1, PASSWORD)
    c.call_rpc_json = Recorder("reply")
    return c


def test_call_before_login_sends_the_initial_keys(sent):
    assert sent.call_rpc("query_position") == "reply"
    (positional, keywords), = sent.call_rpc_json.calls
    assert positional == ("rpc.trader.futures", "query_position", {"investor_key": 0})
    assert keywords == {"stream": False, "channel_key": "", "service_type": 0}
    positional[2]["spoiled"] = True          # what the base class does with it never reaches the default
    sent.call_rpc("query_position")
    assert sent.call_rpc_json.calls[1][0][2] == {"investor_key": 0}


def test_call_merges_the_callers_args(sent):
    args = {"symbol": "IF2506", "investor_key": 42}
    sent._investor_key, sent._channel_key, sent._service_type = 123456, "1234", 8388608
    sent.call_rpc("order", args, True, "rpc.other")
    (positional, keywords), = sent.call_rpc_json.calls
    assert positional == ("rpc.other", "order", {"investor_key": 42, "symbol": "IF2506"})
    assert list(keywords.items()) == [("stream", True), ("channel_key", "1234"), ("service_type", 8388608)]
    assert args == {"symbol": "IF2506", "investor_key": 42}


@pytest.mark.parametrize("args", [None, [("a", 1)], "text"])
def test_call_args_must_be_a_mapping(sent, args):
    with pytest.raises(TypeError, match="not a mapping"):
        sent.call_rpc("order", args)
    assert sent.call_rpc_json.calls == []


@pytest.mark.parametrize("code, text, success, msg", [
    (0, b"", True, ""), (0.0, "成功".encode("utf-8"), True, "成功"), (None, b"x", False, "x"), (5, b"bad", False, "bad")])
def test_make_return(code, text, success, msg):
    result = object()
    out = GatewayClient.make_return(None, ReplyMeta(code, text), result)
    assert list(out.items()) == [("success", success), ("msg", msg), ("result", result)]


@pytest.mark.parametrize("meta", [ReplyMeta(0, "text"), types.SimpleNamespace(error_code=0)])
def test_make_return_needs_a_byte_error_text(meta):
    with pytest.raises(AttributeError):
        GatewayClient.make_return(None, meta, None)


def test_calls_through_the_base_class(env):
    c = GatewayClient("中信", 7, PASSWORD)
    with pytest.raises(RuntimeError, match="not connected"):
        c.call_rpc("query_account")
    c.connect()
    first = c.call_rpc("query_account", {"currency": "CNY"})
    second = c.call_rpc("query_account")
    (session,) = env.gateway.sessions
    assert session.ip == "127.0.0.3" and c.qsinfo["qsid"] == "1002"
    assert first == {"success": True, "msg": "",
                     "result": {"meta": {"service_name": "rpc.trader.futures", "method_name": "query_account",
                                         "stream": False, "channel_key": "1234", "service_type": 8388608},
                                "args": {"investor_key": 123456, "currency": "CNY"}}}
    assert second["result"]["args"] == {"investor_key": 123456}


# ---- broker list and site selection

def test_broker_records(config):
    brokers = GatewayClient.get_qs_info()
    assert brokers is GatewayClient._qs_info
    assert list(brokers) == ["宏源期货", "中信期货", "Alpha Futures"]
    # All attributes, in the element's order; nested elements and text are not read.
    assert list(brokers["宏源期货"].items()) == [("qsname", "宏源期货"), ("qsid", "1001"), ("wtid", "7"), ("area", "bj")]


def test_broker_cache_is_downloaded_again_only_while_empty(config):
    config.brokers = "<ctp></ctp>"
    assert GatewayClient.get_qs_info() == {}
    config.brokers = BROKERS
    client = object.__new__(GatewayClient)
    assert len(client.get_qs_info()) == 3 and "_qs_info" not in vars(client)
    config.brokers = "<ctp><b qsname='other' qsid='9'/></ctp>"
    assert len(GatewayClient.get_qs_info()) == 3
    assert config.broker_downloads() == 2


def test_same_name_later_wins_and_missing_name_is_the_null_key(config):
    config.brokers = "<r><b qsname='A' qsid='1'/><b qsname='A' qsid='2'/><b qsid='3'/></r>"
    brokers = GatewayClient.get_qs_info()
    assert brokers == {"A": {"qsname": "A", "qsid": "2"}, None: {"qsid": "3"}}
    with pytest.raises(TypeError):
        GatewayClient.select_site_auto("A")


@pytest.mark.parametrize("broker_id, qsname", [
    ("宏源期货", "宏源期货"), ("宏源", "宏源期货"), ("中信", "中信期货"), ("alpha", "Alpha Futures"),
    ("期", "宏源期货"),         # one shared character is enough; equal ratios take the name that sorts last
])
def test_closest_broker_name(config, broker_id, qsname):
    record, site = GatewayClient.select_site_auto(broker_id)
    assert record is GatewayClient._qs_info[qsname]
    assert list(site) == ["ip", "port"] and type(site["port"]) is int


@pytest.mark.parametrize("broker_id, brokers", [("xyz", BROKERS), ("宏源", "<ctp/>")])
def test_no_broker_matches(config, broker_id, brokers):
    config.brokers = brokers
    with pytest.raises(ValueError) as info:
        GatewayClient.select_site_auto(broker_id)
    assert str(info.value) == "未匹配到支持的券商: %s" % broker_id


def test_selection_hands_out_the_cached_record(config):
    record, _ = GatewayClient.select_site_auto("宏源")
    record["note"] = "changed by the caller"
    assert GatewayClient.select_site_auto("宏源")[0]["note"] == "changed by the caller"


def test_sites_are_pooled_from_every_array(config):
    config.sites["1001"] = {"code": 0.0, "data": [
        {"a": [{"ip": "h1", "port": 1}], "b": "text", "c": 5, "d": [{"ip": "h2", "port": "2"}, {"ip": "h3", "port": 3.9}],
         "e": {"ip": "h4", "port": 4}}, {"ignored": [{"ip": "h5", "port": 5}]}]}
    assert GatewayClient.get_qs_site("1001") == [{"ip": "h1", "port": 1}, {"ip": "h2", "port": "2"},
                                                 {"ip": "h3", "port": 3.9}]
    assert config.seen[-1] == "/futgwapi/api/trade/v1/trade/gateway/config?qsidList=1001"


@pytest.mark.parametrize("site, expected", [({"ip": " h ", "port": "8080"}, {"ip": " h ", "port": 8080}),
                                            ({"port": 7.9, "ip": 3, "x": 1}, {"ip": 3, "port": 7}),
                                            ({"ip": "h", "port": True}, {"ip": "h", "port": 1})])
def test_site_mapping_port_conversion(config, site, expected):
    config.sites["1001"] = {"code": 0, "data": [{"a": [site]}]}
    _, chosen = GatewayClient.select_site_auto("宏源")
    assert list(chosen.items()) == list(expected.items()) and type(chosen["port"]) is int


@pytest.mark.parametrize("reply, error, text", [
    ({"code": 1, "data": [{"a": [{"ip": "h", "port": 1}]}]}, ValueError, "该券商无可用站点!"),
    ({"code": 0, "data": []}, ValueError, "该券商无可用站点!"),
    ({"code": 0, "data": [{"a": "no array"}]}, IndexError, None),     # empty pool: the random choice fails
    ({"code": 0, "data": [{"a": [{"ip": "h", "port": "x"}]}]}, ValueError, "invalid literal"),
    ({"code": 0, "data": [{"a": [{"port": 1}]}]}, KeyError, None),
    ({"data": []}, KeyError, None),
])
def test_site_errors(config, reply, error, text):
    config.sites["1001"] = reply
    with pytest.raises(error) as info:
        GatewayClient.select_site_auto("宏源")
    if text:
        assert text in str(info.value)


@pytest.mark.parametrize("document", [
    '<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e "x">]><r><b qsname="&e;" qsid="1"/></r>',
    '<!DOCTYPE r SYSTEM "file:///etc/passwd"><r/>',
])
def test_broker_list_with_a_dtd_is_refused(config, document):
    config.brokers = document
    with pytest.raises(ValueError, match="DTD or an entity declaration"):
        GatewayClient.get_qs_info()
    assert GatewayClient._qs_info == {}


@pytest.mark.parametrize("document, error", [(b"<r><b qsname='\xff'/></r>", UnicodeDecodeError),
                                             ("<r><b qsname='x'></r>", xml.etree.ElementTree.ParseError)])
def test_broken_broker_list(config, document, error):
    config.brokers = document
    with pytest.raises(error):
        GatewayClient.get_qs_info()
    assert GatewayClient._qs_info == {}


def test_every_download_has_a_time_limit(config, monkeypatch):
    gets = []

    def get(*args, **kwargs):
        gets.append(kwargs)
        return requests.get(*args, **kwargs)
    monkeypatch.setattr(futgate, "requests", types.SimpleNamespace(get=get))
    GatewayClient.select_site_auto("宏源")
    assert len(gets) == 2 and all(0 < kw["timeout"] <= 60 for kw in gets)


# ---- terminal information

@pytest.mark.parametrize("node, mac", [(0x0000_0A0B_0C0D, "00:00:0a:0b:0c:0d"),
                                       (0xABCDEF012345, "ab:cd:ef:01:23:45"), (0, "00:00:00:00:00:00")])
def test_client_info(monkeypatch, node, mac):
    monkeypatch.setattr(futgate, "uuid", types.SimpleNamespace(getnode=lambda: node))
    info = GatewayClient.get_system_info()
    assert info["client_info"] == "mac=%s|osv=%s|clientver=%s" % (mac, platform.platform(), lumora.__version__)


@pytest.mark.parametrize("mode, record", [(None, None), ("zero", b"HEAD"), ("empty", b"")])
def test_collect_info_is_the_base64_of_the_record(monkeypatch, mode, record):
    from lumora.mod.tradeapi.ctp import datacollect
    if mode:
        monkeypatch.setenv("LUMORA_DATACOLLECT_MODE", mode)
    record = datacollect.get_system_info() if record is None else record
    assert GatewayClient.get_system_info()["collect_info"] == base64.b64encode(record).decode("ascii")


def test_every_call_collects_anew(monkeypatch):
    collected = Recorder(b"rec")
    monkeypatch.setattr(futgate, "datacollect", types.SimpleNamespace(get_system_info=collected))
    a, b = GatewayClient.get_system_info(), object.__new__(GatewayClient).get_system_info()
    assert a == b and a is not b and len(collected.calls) == 2


def test_encoder_result_must_be_utf8(monkeypatch):
    monkeypatch.setattr(futgate, "EncryptionBase64", types.SimpleNamespace(encode=lambda data: b"\xff"))
    with pytest.raises(UnicodeDecodeError):
        GatewayClient.get_system_info()


# ---- through the real platform client

def test_login_with_the_real_platform_client(env, server, tmp_path, monkeypatch):
    bodies = []

    def refresh(request):
        return Response(json.dumps({"meta": {"code": 200, "message": "ok"}, "data": {"token": "B1"}}),
                        content_type="application/json")

    def trade_api(request):
        bodies.append((request.headers.get("Authorization"), request.get_data()))
        raw = msgpack.packb(auth_record(), use_bin_type=True)
        return Response(pickle.dumps(zlib.compress(raw)), status=200)
    server.expect_request("/sdk/login", method="POST").respond_with_handler(refresh)
    server.expect_request("/sdk/api/sdk_trade_api", method="POST").respond_with_handler(trade_api)
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))
    (tmp_path / "auth").write_text("held-token")
    monkeypatch.setattr(futgate, "ql_api", qlrpc.APIClient(base_url=server.url_for("/sdk/")))
    try:
        session = GatewayClient("宏源", 880001, PASSWORD)._make_session()
    finally:
        qlrpc.APIClient._get_token.cache_clear()
    assert session.calls[2] == ("client_auth", AUTH_CODE)
    assert [(h, pickle.loads(b)) for h, b in bodies] == [("Bearer B1", {"atype": "futures"})]


def test_login_without_a_platform_token_sends_nothing(env, server, tmp_path, monkeypatch):
    monkeypatch.setattr(setting, "ROOT_PATH", str(tmp_path))          # no `auth` file here
    monkeypatch.setattr(futgate, "ql_api", qlrpc.APIClient(base_url=server.url_for("/sdk/")))
    c = GatewayClient("宏源", 880001, PASSWORD)
    with pytest.raises(APIException, match="^账号未登录, 请先登录!$"):
        c._make_session()
    assert server.log == [] and env.config.seen == [] and env.gateway.sessions == []
    assert not hasattr(c, "qsinfo") and (c._investor_key, c._channel_key, c._service_type) == (0, "", 0)
