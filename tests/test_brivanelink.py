"""The desktop client session against a real TCP peer on 127.0.0.1.

The test plays the desktop client on the accepted connection (socket time-outs bound
every read); calls that block on the session's queues run on a helper thread whose
result is awaited with a time limit.
"""
import collections
import errno
import gc
import json
import logging
import multiprocessing
import os
import queue
import signal
import socket
import string
import struct
import threading
import time
import tracemalloc
import weakref

import pytest

from lumora.mod.tradeapi.sdk.brivanelink import BrivaneSession
from lumora.mod.tradeapi.sdk.common.brivanetypes import PacketType
from lumora.mod.tradeapi.sdk.utils import NameDict
from lumora.utils.logger import system_log

WAIT = 5
LOST = (-1, "服务端连接断开。")


def frame(ptype, body=b"", marker=b"\xaa\0\0\0", length=None, end=b"\0"):
    n = len(body) if length is None else length
    return marker + struct.pack("<II", ptype, n) + body + end


def jbody(obj):
    return json.dumps(obj, ensure_ascii=False).encode("gbk")


class Peer:
    """The desktop client's end of one connection."""

    def __init__(self, conn):
        self.conn = conn

    def send(self, *chunks):
        for c in chunks:
            self.conn.sendall(c)

    def read(self, n):
        out = bytearray(n)
        view, got = memoryview(out), 0
        while got < n:
            k = self.conn.recv_into(view[got:])
            assert k, "connection ended"
            got += k
        return bytes(out)

    def packet(self):
        marker, ptype, n = struct.unpack("<4sII", self.read(12))
        rest = self.read(n + 1)
        assert rest[-1:] == b"\0"
        return marker, ptype, rest[:-1]

    def request(self):
        _, ptype, body = self.packet()
        assert ptype == PacketType.Request.value
        return json.loads(body)

    def reply(self, obj, ptype=PacketType.Response.value):
        self.send(frame(ptype, jbody(obj)))


class Call:
    """Runs a blocking call on a helper thread; result() waits a bounded time."""

    def __init__(self, fn, *args):
        self.done = threading.Event()
        self.value = self.error = None
        threading.Thread(target=self._run, args=(fn, args), daemon=True).start()

    def _run(self, fn, args):
        try:
            self.value = fn(*args)
        except BaseException as e:  # handed to the test thread
            self.error = e
        finally:
            self.done.set()

    def result(self):
        assert self.done.wait(WAIT), "call did not return"
        if self.error is not None:
            raise self.error
        return self.value


@pytest.fixture(autouse=True)
def records():
    """The calls on the package logger, with its debug records written."""
    logger = logging.getLogger(system_log.name)
    level = logger.level
    logger.setLevel(logging.DEBUG)
    system_log.records.clear()
    yield system_log.records
    system_log.records.clear()
    logger.setLevel(level)


@pytest.fixture
def listener():
    ls = socket.create_server(("127.0.0.1", 0))
    ls.settimeout(WAIT)
    yield ls
    ls.close()


@pytest.fixture
def connect(listener):
    made = []

    def make(cls=BrivaneSession, **kw):
        s = cls("127.0.0.1", listener.getsockname()[1], **kw)
        conn, _ = listener.accept()
        conn.settimeout(WAIT)
        made.append((s, conn))
        return s, Peer(conn)

    yield make
    for s, conn in made:
        Call(s.close).result()
        conn.close()
        assert not s._recv_d.is_alive()  # no session thread outlives close()


@pytest.fixture
def pair(connect):
    return connect()


def receiver_ended(s):
    s._recv_d.join(WAIT)
    return not s._recv_d.is_alive()


# ---- sending

def test_request_packet_exact_bytes_and_record(pair, records):
    s, peer = pair
    s.send_packet(PacketType.Request, {"a": 1})
    assert peer.read(20) == bytes.fromhex("AA 00 00 00 01 00 00 00 07 00 00 00 7B 22 61 22 3A 31 7D 00")
    assert records == [("debug", "send_packet", {"length": 7, "data": b'{"a":1}'})]


@pytest.mark.parametrize("begin, marker", [
    (b"", b"\0\0\0\0"),
    (b"\x10\x20", b"\x10\x20\0\0"),
    (b"\x01\x02\x03\x04\x05", b"\x01\x02\x03\x04"),
])
def test_marker_from_begin(connect, begin, marker):
    s, peer = connect(begin=begin)
    s.send_packet(PacketType.Response, [])
    assert peer.packet() == (marker, 2, b"[]")


@pytest.mark.parametrize("value, body", [
    ({"k": "认证"}, b'{"k":"\\u8ba4\\u8bc1"}'),  # 20 bytes
    ({"b": 1, "a": [1, 2.5, None, True, False]}, b'{"b":1,"a":[1,2.5,null,true,false]}'),
    ("\U0001F600", b'"\\ud83d\\ude00"'),
    ([float("nan"), float("inf"), -float("inf")], b"[NaN,Infinity,-Infinity]"),
    (0.1, b"0.1"),
])
def test_encode_body(value, body):
    assert BrivaneSession._encode_json_data(value) == body


def test_decode_body():
    assert BrivaneSession._decode_json_data(b'{"m":"' + bytes.fromhex("C8CFD6A4") + b'"}') == {"m": "认证"}
    empty = b""
    assert BrivaneSession._decode_json_data(empty) is empty
    with pytest.raises(UnicodeDecodeError):
        BrivaneSession._decode_json_data(b'"\xff\xff"')
    with pytest.raises(json.JSONDecodeError):
        BrivaneSession._decode_json_data(b"{bad")


@pytest.mark.parametrize("begin, data, error", [
    ("x", {"a": 1}, struct.error),
    (b"\xaa", b"bytes", TypeError),
    (b"\xaa", {"o": object()}, TypeError),
])
def test_failed_send_writes_nothing(connect, records, begin, data, error):
    s, peer = connect(begin=begin)
    with pytest.raises(error):
        s.send_packet(PacketType.Request, data)
    assert records == []
    s.begin = b"\xaa"
    s.send_packet(PacketType.Request, {"ok": 1})
    assert peer.packet() == (b"\xaa\0\0\0", 1, b'{"ok":1}')


# ---- receiving and routing

def test_routing_to_registered_and_default_queues(connect):
    pushes = queue.Queue()
    s, peer = connect(packet_queue={PacketType.Push: pushes})
    peer.send(frame(4, b'{"p":1}'), frame(2, b'{"r":1}'), frame(1, b'{"q":1}'))
    code, rec = pushes.get(timeout=WAIT)
    assert code == 4 and rec.packet_type is PacketType.Push and rec.data == b'{"p":1}'
    assert [s._queue.get(timeout=WAIT)[0] for _ in range(2)] == [2, 1]
    assert pushes.empty()


def test_routing_table_is_the_callers_mapping(connect):
    table = {}
    s, peer = connect(packet_queue=table)
    assert s.packet_queue is table
    peer.send(frame(4, b"1"))
    assert s._queue.get(timeout=WAIT)[0] == 4
    first, second = queue.Queue(), queue.Queue()
    table[PacketType.Push] = first
    peer.send(frame(4, b"2"))
    assert first.get(timeout=WAIT)[1].data == b"2"
    s.update_packet_queue({PacketType.Push: second})
    peer.send(frame(4, b"3"))
    assert second.get(timeout=WAIT)[1].data == b"3"


def test_integer_keys_never_match(connect):
    q = queue.Queue()
    s, peer = connect(packet_queue={4: q})
    peer.send(frame(4, b"1"))
    assert s._queue.get(timeout=WAIT)[0] == 4
    assert q.empty()


def test_marker_is_a_prefix_test_and_bad_headers_drop_alone(pair):
    s, peer = pair
    peer.send(frame(2, b"1", marker=b"\xaa\xff\xff\xff"),
              b"\xab\0\0\0" + b"\x02\0\0\0" + b"\x05\0\0\0",  # dropped alone, no body skipped
              frame(2, b"2"))
    assert s.recv_packet() == (PacketType.Response, 1)
    assert s.recv_packet() == (PacketType.Response, 2)


def test_empty_begin_accepts_every_marker(connect):
    s, peer = connect(begin=b"")
    peer.send(frame(2, b"7", marker=b"\x12\x34\x56\x78"))
    assert s.recv_packet() == (PacketType.Response, 7)


def test_header_in_pieces(pair):
    s, peer = pair
    whole = frame(2, b'{"a":1}')
    peer.send(whole[:5])
    time.sleep(0.05)  # let the first piece arrive alone
    peer.send(whole[5:12])
    time.sleep(0.05)
    peer.send(whole[12:])
    assert s.recv_packet() == (PacketType.Response, {"a": 1})


@pytest.mark.parametrize("body, length, end, data", [
    (b'{"a":1}\0\0', None, b"\0", b'{"a":1}'),
    (b"", None, b"\0", b""),
    (b"12", None, b"3", b"123"),
])
def test_trailing_zero_bytes_removed(pair, records, body, length, end, data):
    s, peer = pair
    peer.send(frame(2, body, end=end))
    code, rec = s._queue.get(timeout=WAIT)
    assert (code, rec.packet_type, rec.data) == (2, PacketType.Response, data)
    deadline = time.monotonic() + WAIT
    while not records and time.monotonic() < deadline:
        time.sleep(0.01)
    assert records == [("debug", "recv_data", {"length": len(body), "data": body + end})]


def test_received_body_is_held_at_most_twice(pair, records):
    s, peer = pair
    size = 8 << 20
    packet = frame(2, b"7" * size + b"\0")  # a zero to remove: the record's data is a second copy
    tracemalloc.start()
    try:
        peer.send(packet)
        code, rec = s._queue.get(timeout=WAIT)
        deadline = time.monotonic() + WAIT
        while not records and time.monotonic() < deadline:
            time.sleep(0.01)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(rec.data) == size and len(records[0][2]["data"]) == size + 2
    assert peak < 2.5 * size


def test_empty_body_and_gbk_text_through_recv_packet(pair):
    s, peer = pair
    peer.send(frame(2), frame(4, b'{"m":"' + bytes.fromhex("C8CFD6A4") + b'"}'))
    assert s.recv_packet() == (PacketType.Response, b"")
    assert s.recv_packet() == (PacketType.Push, {"m": "认证"})


def test_recv_packet_filters_by_kind_and_queue(connect):
    own = queue.Queue()
    s, peer = connect()
    peer.send(frame(4, b"1"), frame(4, b"2"), frame(2, b"3"), frame(1, b"4"))
    assert s.recv_packet(PacketType.Response) == (PacketType.Response, 3)  # both pushes discarded
    assert s.recv_packet() == (PacketType.Request, 4)
    own.put((4, NameDict({"packet_type": PacketType.Push, "data": b"5"})))
    assert s.recv_packet(None, own) == (PacketType.Push, 5)


def test_unknown_kind_is_skipped(pair):
    s, peer = pair
    peer.send(frame(3, b"1"), frame(8, b""), frame(2, b"2"))
    assert s.recv_packet() == (PacketType.Response, 2)


@pytest.mark.parametrize("body, error", [(b'"\xff\xff"', UnicodeDecodeError), (b"{bad", ValueError)])
def test_undecodable_body_is_logged_and_raised(pair, records, body, error):
    s, peer = pair
    peer.send(frame(2, body), frame(2, b"1"))
    with pytest.raises(error) as info:
        s.recv_packet()
    fails = [r for r in records if r[1] == "recv_packet_fail"]
    assert fails == [("error", "recv_packet_fail", {"reason": str(info.value)})]
    assert s.recv_packet() == (PacketType.Response, 1)


# ---- losing the connection

@pytest.mark.parametrize("before, reset", [
    (b"", False),
    (b"\xaa\0\0\0\x02", False),                        # inside a header
    (frame(2, b'{"a":1}')[:15], False),                # inside a body
    (frame(2, b"1"), True),                           # a reset after a whole packet
])
def test_lost_connection_item(pair, before, reset):
    s, peer = pair
    peer.send(before)
    if reset:
        peer.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.conn.close()
    if before.endswith(b"\0") and len(before) > 12:
        assert s.recv_packet() == (PacketType.Response, 1)
    assert receiver_ended(s)
    assert s._queue.get(timeout=WAIT) == LOST
    assert s._queue.empty() and s._closed is False


def test_lost_connection_ends_every_read(pair):
    s, peer = pair
    peer.conn.close()
    with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
        s.recv_packet(PacketType.Push)


def test_oversized_length_closes_the_session(pair, records):
    s, peer = pair
    peer.send(b"\xaa\0\0\0" + struct.pack("<II", 2, 64 * 1024 * 1024 + 1))
    assert s._queue.get(timeout=WAIT) == LOST
    assert receiver_ended(s) and s._closed is True
    assert records == [("error", "recv_packet_too_long", {"length": 64 * 1024 * 1024 + 1,
                                                           "limit": 64 * 1024 * 1024})]
    assert peer.conn.recv(1) == b""


# ---- requests

def test_request_ids_and_discarding(connect):
    pushes = queue.Queue()
    s, peer = connect()
    call = Call(s.request_json, {"x": 1})
    assert peer.request() == {"x": 1, "id": "6"}
    peer.reply({"id": "5"})
    peer.reply({"id": 6})
    peer.reply({"id": "6", "push": True}, ptype=4)
    peer.reply({"id": "6", "ok": True})
    assert call.result() == {"id": "6", "ok": True}
    assert s._queue.empty()

    s.update_packet_queue({PacketType.Push: pushes})
    call = Call(s.request_json, {})
    assert peer.request() == {"id": "7"}
    peer.reply({"kept": 1}, ptype=4)
    peer.reply({"id": "7"})
    assert call.result() == {"id": "7"}
    assert pushes.get(timeout=WAIT)[1].data == b'{"kept": 1}'


def test_request_keeps_callers_mapping_and_id_place(pair):
    s, peer = pair
    args = {"id": "mine", "x": 1}
    call = Call(s.request_json, args)
    sent = peer.request()
    assert list(sent.items()) == [("id", "6"), ("x", 1)]
    assert args == {"id": "mine", "x": 1}
    peer.reply({"id": "6"})
    call.result()


@pytest.mark.parametrize("args,kind", [(None, "NoneType"), ([("n", 1)], "list")])
def test_request_with_non_mapping_sends_nothing(pair, args, kind):
    s, peer = pair
    with pytest.raises(TypeError) as err:
        s.request_json(args)
    assert str(err.value) == "argument after ** must be a mapping, not " + kind
    call = Call(s.request_json, {"n": 2})
    assert peer.request()["n"] == 2
    peer.reply({"id": "7"})
    assert call.result() == {"id": "7"}


def test_request_fails_when_connection_is_lost(pair):
    s, peer = pair
    call = Call(s.request_json, {"x": 1})
    peer.request()
    peer.conn.close()
    with pytest.raises(RuntimeError, match="服务端连接断开。"):
        call.result()


def test_client_auth_request_and_grant(pair, records):
    s, peer = pair
    key = s._key
    assert len(key) == 8 and len(set(key)) == 8
    assert set(key) <= set(string.ascii_letters + string.digits)
    call = Call(s.client_auth)
    sent = peer.request()
    assert list(sent) == ["ReqType", "params", "id"]
    assert sent == {"ReqType": 594176,
                    "params": {"ProgramName": "brivane_sdk", "ProgramID": "brivane_sdk_" + key},
                    "id": "6"}
    peer.reply({"id": "6", "result": {"Permission": 1}})
    assert call.result() is None
    logged = b"".join(r[2]["data"] for r in records)
    assert key.encode() not in logged and b"brivane_sdk_********" in logged


class KeepsAll:
    """A logger that has no isEnabledFor and keeps every record."""

    def __init__(self):
        self.records = []

    def debug(self, key, extra):
        self.records.append(("debug", key, extra))

    error = debug


@pytest.mark.parametrize("own_logger", [False, True], ids=["package-logger-above-debug", "no-isEnabledFor"])
def test_every_record_masks_the_session_key(pair, records, own_logger):
    s, peer = pair
    logging.getLogger(system_log.name).setLevel(logging.INFO)  # it answers isEnabledFor(DEBUG) false
    if own_logger:
        s.logger = KeepsAll()
        records = s.logger.records
    call = Call(s.client_auth)
    program = peer.request()["params"]["ProgramID"]
    peer.reply({"id": "6", "result": {"Permission": 1}, "echo": [program, program]})
    call.result()
    deadline = time.monotonic() + WAIT
    while len(records) < 2 and time.monotonic() < deadline:  # recv_data follows the put
        time.sleep(0.01)
    data = {r[1]: r[2]["data"] for r in records}  # either may come first
    assert sorted(data) == ["recv_data", "send_packet"]
    key = s._key.encode()
    for d in data.values():
        assert key not in d and b"brivane_sdk_********" in d
    assert data["recv_data"].count(b"********") == 2


class ChosenKey(BrivaneSession):
    """A session whose key a subclass chooses, with characters the body writes escaped."""

    key = None

    def _gen_key(self):
        return self.key


@pytest.mark.parametrize("key", ['ab"cd"ef', "ab\\cd\\ef", "ab\x01c\x1fd\n", "认证ab密钥", 'k"\\\x07认证/é'],
                         ids=["quote", "backslash", "control", "gbk", "mixed"])
def test_every_spelling_of_the_key_is_masked(connect, records, monkeypatch, key):
    monkeypatch.setattr(ChosenKey, "key", key)
    s, peer = connect(cls=ChosenKey)
    assert s._key == key
    call = Call(s.client_auth)
    program = peer.request()["params"]["ProgramID"]
    assert program == "brivane_sdk_" + key
    # The peer echoes the key escaped as the session writes bodies, unescaped in GBK where it
    # can, and as raw UTF-8 bytes inside a string.
    echoes = [json.dumps(program).encode()]
    try:
        echoes.append(json.dumps(program, ensure_ascii=False).encode("gbk"))
    except UnicodeEncodeError:
        pass
    body = b'{"id":"6","result":{"Permission":1},"echo":[' + b",".join(echoes) + b']}'
    peer.send(frame(4, b'{"raw":"' + key.encode() + b'"}'), frame(2, body))
    call.result()
    deadline = time.monotonic() + WAIT
    while len(records) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    spellings = {key.encode(), json.dumps(key)[1:-1].encode(), json.dumps(key, ensure_ascii=False)[1:-1].encode()}
    for text in (key, json.dumps(key, ensure_ascii=False)[1:-1]):
        try:
            spellings.add(text.encode("gbk"))
        except UnicodeEncodeError:
            pass
    logged = [r[2]["data"] for r in records]
    assert len(logged) == 3
    for data in logged:
        assert not [k for k in spellings if k in data], data
        # nor in the text of the body as it decodes
        decoded = json.loads(data.rstrip(b"\0").decode("gbk", "replace"))
        assert key not in json.dumps(decoded, ensure_ascii=False)


@pytest.mark.parametrize("answer, error", [
    ({"result": {"Permission": False}}, AssertionError),
    ({"result": {"Permission": 0}}, AssertionError),
    ({"result": {"Permission": ""}}, AssertionError),
    ({"result": {"Permission": None}}, AssertionError),
    ({"result": {"Permission": []}}, AssertionError),
    ({"result": {}}, KeyError),
    ({}, KeyError),
])
def test_client_auth_refused(pair, answer, error):
    s, peer = pair
    call = Call(s.client_auth)
    peer.request()
    peer.reply(dict(answer, id="6"))
    with pytest.raises(error) as info:
        call.result()
    if error is AssertionError:
        assert str(info.value) == "认证失败，请确认客户端是否开启"


def test_session_keys_differ():
    keys = {BrivaneSession._gen_key(None) for _ in range(50)}
    assert len(keys) == 50


# ---- lifecycle

def test_session_state_after_construction(pair):
    s, _ = pair
    assert list(vars(s)) == ["ip", "port", "begin", "_id_counter", "_socket", "_closed", "packet_queue",
                             "logger", "_queue", "_recv_d", "_key"]
    assert (s.ip, s.begin, s._id_counter, s._closed, s.packet_queue) == ("127.0.0.1", b"\xaa", 5, False, {})
    assert s.logger is system_log
    assert s._socket.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) == 1
    assert s._recv_d.is_alive() and s._recv_d.daemon is False


def test_receiver_is_foreground_when_built_on_a_background_thread(listener):
    call = Call(BrivaneSession, "127.0.0.1", listener.getsockname()[1])
    s = call.result()
    conn, _ = listener.accept()
    try:
        assert s._recv_d.daemon is False  # built on the helper's daemon thread
    finally:
        s.close()
        conn.close()
        assert receiver_ended(s)


def test_close_ends_receiver_and_posts_nothing(pair):
    s, peer = pair
    Call(s.close).result()
    assert s._closed is True
    assert not s._recv_d.is_alive()
    assert peer.conn.recv(1) == b""
    assert s._queue.empty()
    assert s._socket.fileno() == -1
    s.close()


def test_destruction_closes_the_socket(listener):
    s = BrivaneSession("127.0.0.1", listener.getsockname()[1])
    conn, _ = listener.accept()
    conn.close()
    assert receiver_ended(s)
    assert s._queue.get(timeout=WAIT) == LOST
    sock, alive = s._socket, weakref.ref(s)
    del s
    gc.collect()
    assert alive() is None
    assert sock.fileno() == -1


def test_receiver_failure_still_tells_default_queue(connect, monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_type))
    s, peer = connect(packet_queue={PacketType.Push: "not a queue"})
    peer.send(frame(4, b"1"))
    assert s._queue.get(timeout=WAIT) == LOST
    assert receiver_ended(s)
    assert seen == [AttributeError]


def test_heartbeat_sends_empty_requests_until_closed(pair):
    s, peer = pair
    call = Call(s._heartbeat)
    assert peer.packet() == (b"\xaa\0\0\0", 1, b"")
    s.close()
    assert call.result() is None


def test_refused_connection_starts_no_thread():
    probe = socket.create_server(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    before = threading.active_count()
    with pytest.raises(ConnectionRefusedError):
        BrivaneSession("127.0.0.1", port)
    assert threading.active_count() == before


# ---- no reader waits on a session that is closed or whose connection is lost

def reader_of(s, peer, kind, pushes):
    """Starts a reader of `kind` and returns it once it waits."""
    if kind == "request_json":
        call = Call(s.request_json, {"x": 1})
        peer.request()
    elif kind == "recv_packet":
        call = Call(s.recv_packet)
    else:
        call = Call(s.recv_packet, PacketType.Push, pushes)
    time.sleep(0.1)  # let it block on its queue
    assert not call.done.is_set()
    return call


def later_readers_fail_at_once(s, pushes):
    for _ in range(2):
        for fn, args in [(s.recv_packet, ()), (s.request_json, ({"x": 1},)),
                         (s.recv_packet, (PacketType.Push, pushes))]:
            with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
                Call(fn, *args).result()


@pytest.mark.parametrize("kinds", [["request_json"], ["recv_packet"], ["registered"], ["recv_packet", "recv_packet"]])
def test_close_wakes_waiting_readers(connect, kinds):
    pushes = queue.Queue()
    s, peer = connect(packet_queue={PacketType.Push: pushes})
    calls = [reader_of(s, peer, kind, pushes) for kind in kinds]
    Call(s.close).result()
    for call in calls:
        with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
            call.result()
    later_readers_fail_at_once(s, pushes)
    assert s._queue.empty() and pushes.empty()


@pytest.mark.parametrize("how", ["half-close", "close"])
def test_every_reader_fails_once_the_connection_is_lost(connect, how):
    pushes = queue.Queue()
    s, peer = connect(packet_queue={PacketType.Push: pushes})
    waiting = reader_of(s, peer, "registered", pushes)
    peer.send(frame(2, b"1"))
    if how == "half-close":
        peer.conn.shutdown(socket.SHUT_WR)
    else:
        peer.conn.close()
    assert receiver_ended(s)
    with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
        waiting.result()
    assert s.recv_packet() == (PacketType.Response, 1)  # what came before the loss is still read
    later_readers_fail_at_once(s, pushes)
    assert s._closed is False


def test_close_ends_a_receiver_waiting_for_room_in_a_full_queue(connect):
    full = queue.Queue(maxsize=1)
    s, peer = connect(packet_queue={PacketType.Push: full})
    peer.send(frame(4, b"1"), frame(4, b"2"))
    deadline = time.monotonic() + WAIT
    while not full.full() and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)  # the receiver now waits to put the second packet
    Call(s.close).result()
    assert not s._recv_d.is_alive()
    assert full.get_nowait()[1].data == b"1" and full.empty()


def test_concurrent_large_sends_never_interleave(pair):
    s, peer = pair
    # Small buffers make each write wait for room many times, where another could slip in.
    s._socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
    s._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    peer.conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    bodies = [{"t": c * (512 << 10)} for c in "abcd"]
    start = threading.Barrier(len(bodies))

    def send(body):
        start.wait(WAIT)
        s.send_packet(PacketType.Request, body)

    calls = [Call(send, b) for b in bodies]
    got = [json.loads(peer.packet()[2]) for _ in bodies]
    assert sorted(got, key=lambda d: d["t"][0]) == bodies
    for call in calls:
        call.result()


# ---- callers' queues, the send lock, identity, sends after the end

class OneArgQueue(queue.Queue):
    def put(self, item):  # as a routed queue may be: put(item) only
        super().put(item)


class BoundedFifo:
    """A bounded FIFO of the caller's own, not a queue.Queue: put waits for room."""

    def __init__(self, size):
        self.items, self.size, self.cond = collections.deque(), size, threading.Condition()

    def put(self, item):
        with self.cond:
            # Bounded so that a failed test cannot leave the receiver here for ever.
            if not self.cond.wait_for(lambda: len(self.items) < self.size, 4 * WAIT):
                raise TimeoutError("no room")
            self.items.append(item)
            self.cond.notify_all()

    def full(self):
        with self.cond:
            return len(self.items) >= self.size

    def get(self, timeout=WAIT):
        with self.cond:
            if not self.cond.wait_for(lambda: self.items, timeout):
                raise queue.Empty
            item = self.items.popleft()
            self.cond.notify_all()
            return item


def test_registered_put_is_called_with_the_item_alone(connect):
    pushes = OneArgQueue()
    s, peer = connect(packet_queue={PacketType.Push: pushes})
    call = Call(s.request_json, {"x": 1})
    peer.request()
    peer.reply({"p": 1}, ptype=4)
    peer.reply({"id": "6"})
    assert call.result() == {"id": "6"}
    assert pushes.get(timeout=WAIT)[1].data == b'{"p": 1}'


@pytest.mark.parametrize("make", [lambda: BoundedFifo(1), lambda: multiprocessing.Queue(maxsize=1)],
                         ids=["own-fifo", "multiprocessing"])
def test_close_returns_while_a_callers_queue_holds_the_receiver(connect, make):
    held = make()
    s, peer = connect(packet_queue={PacketType.Push: held})
    try:
        peer.send(frame(4, b"1"), frame(4, b"2"))
        deadline = time.monotonic() + WAIT
        while not held.full() and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.1)  # the receiver now waits in put() for room for the second
        Call(s.close).result()
        assert s._recv_d.is_alive() and s._socket.fileno() != -1  # still the receiver's
        assert held.get(timeout=WAIT)[1].data == b"1"
        assert receiver_ended(s)  # as soon as its put returned
        assert s._socket.fileno() == -1
        assert held.get(timeout=WAIT)[1].data == b"2"
    finally:
        for _ in range(50):  # never leave the receiver in put()
            if not s._recv_d.is_alive():
                break
            try:
                held.get(timeout=0.1)
            except queue.Empty:
                pass
        if hasattr(held, "join_thread"):  # multiprocessing: its feeder thread ends
            held.close()
            held.join_thread()


def stuck_sender(s, peer):
    """A send that holds the session's send lock: the peer reads nothing of a large packet."""
    s._socket.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
    peer.conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    call = Call(s.send_packet, PacketType.Request, {"t": "x" * (8 << 20)})
    time.sleep(0.2)
    assert not call.done.is_set()
    return call


class Interrupted(Exception):
    pass


def raise_interrupted(signum, frame):
    raise Interrupted


@pytest.mark.parametrize("signum, handler, error", [
    (signal.SIGINT, signal.default_int_handler, KeyboardInterrupt),
    (signal.SIGTERM, raise_interrupted, Interrupted),
])
def test_waiting_for_the_send_lock_gives_way_to_signals(pair, signum, handler, error):
    s, peer = pair
    stuck = stuck_sender(s, peer)
    previous = signal.signal(signum, handler)
    signal_it = threading.Timer(0.2, os.kill, (os.getpid(), signum))
    unstick = threading.Timer(WAIT, s.close)  # a wait deaf to signals fails the test, not hangs it
    signal_it.start()
    unstick.start()
    try:
        with pytest.raises(error):
            s.send_packet(PacketType.Request, {"a": 1})
    finally:
        signal_it.cancel()
        unstick.cancel()
        signal.signal(signum, previous)
    assert not stuck.done.is_set()
    Call(s.close).result()
    with pytest.raises(OSError):  # the write's own error
        stuck.result()


def test_heartbeat_waiting_for_the_send_lock_ends_quietly_on_close(pair):
    s, peer = pair
    stuck = stuck_sender(s, peer)
    beat = Call(s._heartbeat)
    time.sleep(0.1)
    assert not beat.done.is_set()
    Call(s.close).result()
    assert beat.result() is None
    with pytest.raises(OSError):
        stuck.result()


class ValueEqual(BrivaneSession):
    def __eq__(self, other):
        return (self.ip, self.port) == (other.ip, other.port)

    def __hash__(self):
        return hash((self.ip, self.port))


class EqualityOnly(BrivaneSession):
    def __eq__(self, other):
        return True


@pytest.mark.parametrize("cls", [ValueEqual, EqualityOnly])
def test_a_session_state_is_its_own_whatever_equality_says(connect, cls):
    old, old_peer = connect(cls=cls)
    old_peer.conn.close()
    assert receiver_ended(old)
    s, peer = connect(cls=cls)
    assert s == old
    call = Call(s.request_json, {"x": 1})
    assert peer.request() == {"x": 1, "id": "6"}
    peer.reply({"id": "6"})
    assert call.result() == {"id": "6"}
    with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
        old.request_json({})


@pytest.mark.parametrize("how, error", [
    ("oversized packet", OSError), ("peer gone", BrokenPipeError), ("closed", OSError)])
def test_sends_on_a_lost_or_closed_session_raise_the_socket_error(pair, how, error):
    s, peer = pair
    if how == "oversized packet":  # the session closes itself
        peer.send(b"\xaa\0\0\0" + struct.pack("<II", 2, (64 << 20) + 1))
    elif how == "peer gone":
        peer.conn.close()
    else:
        s.close()
    assert receiver_ended(s)
    for _ in range(2):
        with pytest.raises(error) as info:
            s.send_packet(PacketType.Request, {"a": 1})
        assert type(info.value) is error
        assert info.value.errno == (errno.EPIPE if error is BrokenPipeError else errno.EBADF)
        if error is BrokenPipeError:
            assert "服务端连接断开。" in str(info.value)

    def sender():  # a caller's send thread: it ends on the first OSError
        while True:
            try:
                s.send_packet(PacketType.Push, {"beat": 1})
            except OSError:
                return "ended"
    assert Call(sender).result() == "ended"
    assert Call(s._heartbeat).result() is None  # ends quietly, nothing sent
    with pytest.raises(RuntimeError, match="^服务端连接断开。$"):  # requests and reads keep theirs
        s.request_json({"x": 1})
    with pytest.raises(RuntimeError, match="^服务端连接断开。$"):
        Call(s.recv_packet).result()
