import datetime
import io
import json
import types

import pytest
import requests

import lumora.mod.stock.utils.pickwise as pw
from lumora.mod.quillo import setting
from lumora.mod.stock.utils.pickwise import PickWise

FAILED = "初始化pickwise股票池失败."
START, END = datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 31, 15, 0)


class WarnLog:
    def __init__(self):
        self.lines = []

    def warn(self, text):
        self.lines.append(text)


@pytest.fixture(autouse=True)
def warned(monkeypatch):
    """The body's warnings, through the module's `log` looked up at each warning."""
    log = WarnLog()
    monkeypatch.setattr(pw, "log", log)
    return log


@pytest.fixture
def service(httpserver, monkeypatch):
    monkeypatch.setattr(setting, "PICKWISE_URL", httpserver.url_for("/pick"))
    return httpserver


def warnings():
    return pw.log.lines


def answer(service, body, status=200, times=2):
    data = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
    for _ in range(times):
        service.expect_ordered_request("/pick").respond_with_data(data, status=status)


def test_interface():
    assert PickWise.__init__.__doc__ == (
        "params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版")
    assert [k for k in vars(PickWise) if not k.startswith("__") or k == "__init__"] == ["__init__", "question"]
    assert "PickWise" in vars(pw) and not hasattr(pw, "__all__")


@pytest.mark.parametrize("args, version", [((), ""), ((None,), ""), ((0,), ""), ((False,), ""),
                                           (("online",), "online"), (("stable",), "stable")])
def test_version(args, version):
    assert PickWise(*args).version == version


def test_request_on_the_wire(service):
    answer(service, {"status_code": 0, "result": {"a": "000001.XSHE,600000.XSHG,"}}, times=1)
    got = PickWise().question("市盈率小于10", START, END)
    assert got == {"a": ["000001.XSHE", "600000.XSHG"]}
    request = service.log[0][0]
    assert request.method == "GET" and request.path == "/pick"
    assert request.query_string.decode() == (
        "query=%E5%B8%82%E7%9B%88%E7%8E%87%E5%B0%8F%E4%BA%8E10&startDate=20240102&endDate=20240131&parserVersion=")
    assert not request.data and "Cookie" not in request.headers


def test_call_arguments_and_time_limit(monkeypatch):
    calls = []

    def get(*args, **kwargs):
        calls.append((args, kwargs))
        reply = requests.Response()
        reply.status_code, reply.raw = 200, io.BytesIO(b' {"status_code": 0} ')
        return reply

    monkeypatch.setattr(pw, "requests", types.SimpleNamespace(get=get))
    monkeypatch.setattr(setting, "PICKWISE_URL", "http://screen.invalid/q")
    assert PickWise("online").question(question_str="q", start_dt=START, end_dt=END) == {}
    (args, kwargs), = calls        # an empty mapping is a success: one try only
    assert args == ("http://screen.invalid/q",)
    assert kwargs == {"params": {"query": "q", "startDate": "20240102", "endDate": "20240131",
                                 "parserVersion": "online"}, "timeout": 8,
                      "stream": True, "hooks": {"response": pw._keep_origin}}
    assert list(kwargs["params"]) == ["query", "startDate", "endDate", "parserVersion"]


@pytest.mark.parametrize("value, codes", [
    ("000001.XSHE,600000.XSHG,", ["000001.XSHE", "600000.XSHG"]),
    (",a,,b,", ["a", "", "b"]),
    (",", [""]),
    (" a , b", [" a ", " b"]),
    ("", []),
    (None, []),
    (0, []),
    ([], []),
])
def test_result_values(service, value, codes):
    answer(service, {"status_code": 0, "result": {"k": value, "z": "x"}}, times=1)
    got = PickWise().question("q", START, END)
    assert got == {"k": codes, "z": ["x"]} and list(got) == ["k", "z"]
    assert warnings() == []


@pytest.mark.parametrize("status_code", [0, 0.0, False])
def test_success_codes(service, status_code):
    answer(service, {"status_code": status_code, "result": {"k": "a"}}, times=1)
    assert PickWise().question("q", START, END) == {"k": ["a"]}


@pytest.mark.parametrize("status, body, warning", [
    (204, b"", FAILED),
    (500, {"status_code": 0, "result": {}}, FAILED),
    (200, b"not json", FAILED),
    (200, b"\xff\xfe", FAILED),
    (200, [1, 2], FAILED),
    (200, {"status_code": 0, "result": None}, FAILED),
    (200, {"status_code": 0, "result": [1]}, FAILED),
    (200, {"status_code": 0, "result": {"k": 5}}, FAILED),
    (200, {"status_code": "0", "status_msg": "busy"}, "初始化pickwise股票池失败: busy."),
    (200, {"status_code": 3, "status_msg": "问句无法解析"}, "初始化pickwise股票池失败: 问句无法解析."),
    (200, {}, "初始化pickwise股票池失败: None."),
])
def test_failed_tries_are_warned_and_retried_once(service, status, body, warning):
    answer(service, body, status=status)
    got = PickWise().question("q", START, END)
    assert got == {}
    assert len(service.log) == 2
    assert warnings() == [warning, warning]


def test_all_failures_give_the_fallback_mapping(service):
    answer(service, b"", status=500, times=4)
    assert PickWise().question("q", START, END) == {}
    assert PickWise("online").question("q", START, END) == {}
    assert len(service.log) == 4


def test_nothing_is_sent_for_a_bad_date(service):
    assert PickWise().question("q", "20240102", END) == {}
    assert len(service.log) == 0
    assert warnings() == [FAILED, FAILED]


def test_unreachable_service(monkeypatch):
    monkeypatch.setattr(setting, "PICKWISE_URL", "http://127.0.0.1:9/none")
    assert PickWise().question("q", START, END) == {}
    assert warnings() == [FAILED, FAILED]


def test_address_is_read_at_every_try(httpserver, monkeypatch):
    httpserver.expect_request("/one").respond_with_json({"status_code": 0, "result": {"a": "1"}})
    httpserver.expect_request("/two").respond_with_json({"status_code": 0, "result": {"b": "2"}})
    monkeypatch.setattr(setting, "PICKWISE_URL", httpserver.url_for("/one"))
    assert PickWise().question("q", START, END) == {"a": ["1"]}
    monkeypatch.setattr(setting, "PICKWISE_URL", httpserver.url_for("/two"))
    assert PickWise().question("q", START, END) == {"b": ["2"]}


def test_interrupts_pass_through(monkeypatch):
    def get(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(pw, "requests", types.SimpleNamespace(get=get))
    with pytest.raises(KeyboardInterrupt):
        PickWise().question("q", START, END)


def test_wrong_arguments():
    with pytest.raises(TypeError):
        PickWise().question("q", START)
    with pytest.raises(TypeError):
        PickWise(1, 2)


def test_a_failing_warning_chains_to_the_error_caught(monkeypatch):
    class Broken:
        def warn(self, text):
            raise RuntimeError("log down")

    monkeypatch.setattr(pw, "log", Broken())
    monkeypatch.setattr(setting, "PICKWISE_URL", "http://127.0.0.1:9/none")
    with pytest.raises(RuntimeError, match="log down") as e:
        PickWise().question("q", "not a date", END)
    assert isinstance(e.value.__context__, AttributeError)
