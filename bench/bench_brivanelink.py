"""The desktop client session against a plain-Python session doing the same steps
(framing, JSON, GBK, routing, log record, key masking on every record, a send lock) over the same kind of connection: a TCP pair on 127.0.0.1.

The receiver loop runs on the timing thread: the peer writes a batch of small packets,
then `_recv_data` reads them and returns when the last one has been routed (the queue
that takes it marks the session closed). The logger is a no-op that writes no debug
records, on both sides.
"""
import json
import queue
import socket
import struct
import sys
import threading

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness import Row  # noqa: E402

from lumora.mod.tradeapi.sdk.brivanelink import BrivaneSession  # noqa: E402
from lumora.mod.tradeapi.sdk.common.brivanetypes import PacketType  # noqa: E402
from lumora.mod.tradeapi.sdk.utils import NameDict  # noqa: E402

LOST = (-1, "服务端连接断开。")


class PySession:
    """The session written in plain Python (the parts the rows time)."""

    def __init__(self, sock, begin=b"\xaa"):
        self.begin = begin
        self._socket = sock
        self._closed = False
        self.packet_queue = {}
        self.logger = None
        self._queue = queue.Queue()
        self._key = "abcdefgh"
        self._send_lock = threading.Lock()

    def _masked(self, data):
        key = self._key.encode()
        return data.replace(key, b"*" * len(key)) if key in data else data

    def _recv_exact(self, n):
        data = self._socket.recv(n)
        while len(data) < n:
            more = self._socket.recv(n - len(data))
            if not more:
                return None
            data += more
        return data if data else None

    def _recv_data(self):
        try:
            while not self._closed:
                header = self._recv_exact(12)
                if header is None:
                    break
                marker, ptype, n = struct.unpack("<4sII", header)
                if not marker.startswith(self.begin):
                    continue
                body = self._recv_exact(n + 1)
                if body is None:
                    break
                try:
                    member = PacketType(ptype)
                except ValueError:
                    continue
                record = NameDict({"packet_type": member, "data": body.rstrip(b"\0")})
                self.packet_queue.get(member, self._queue).put((ptype, record))
                self.logger.debug("recv_data", extra={"length": n, "data": self._masked(body)})
            else:
                return
        except OSError:
            pass
        if not self._closed:
            self._queue.put(LOST)

    @staticmethod
    def _encode_json_data(d):
        return json.dumps(d, separators=(",", ":")).encode("gbk")

    @staticmethod
    def _decode_json_data(d):
        if not d:
            return d
        return json.loads(d.decode("gbk"))

    def send_packet(self, packet_type, data):
        body = self._encode_json_data(data)
        n = len(body)
        packet = struct.pack("<4sII", self.begin, packet_type.value, n) + body + b"\0"
        with self._send_lock:
            self._socket.sendall(packet)
        self.logger.debug("send_packet", extra={"length": n, "data": self._masked(body)})

    def recv_packet(self, packet_type=None, queue=None):
        q = self._queue if queue is None else queue
        while True:
            code, record = q.get()
            if code < 0:
                raise RuntimeError(record)
            if packet_type is not None and record.packet_type is not packet_type:
                continue
            return record.packet_type, self._decode_json_data(record.data)


class QuietLogger:
    def debug(self, text, *args, extra=None):
        pass

    error = debug


class StopAfter:
    """A queue that keeps nothing and closes the session after `count` items."""

    def __init__(self, session, count):
        self.session, self.count, self.left = session, count, count

    def put(self, item):
        self.left -= 1
        if not self.left:
            self.session._closed = True
            self.left = self.count


def tcp_pair():
    ls = socket.create_server(("127.0.0.1", 0))
    a = socket.create_connection(ls.getsockname())
    b, _ = ls.accept()
    ls.close()
    return a, b


def native_session():
    ls = socket.create_server(("127.0.0.1", 0))
    s = BrivaneSession("127.0.0.1", ls.getsockname()[1])
    conn, _ = ls.accept()
    s.close()  # the receiver ends; the rows drive _recv_data on the timing thread
    conn.close()
    ls.close()
    mine, peer = tcp_pair()
    s._socket, s._closed, s._key = mine, False, "abcdefgh"
    return s, peer


def frame(ptype, body):
    return b"\xaa\0\0\0" + struct.pack("<II", ptype, len(body)) + body + b"\0"


SMALL = {"id": "6", "result": {"Permission": 1}, "msg": "ok"}
REQUEST = {"ReqType": 594176, "params": {"ProgramName": "brivane_sdk", "ProgramID": "brivane_sdk_abcdefgh"},
           "id": "6"}


def sides(keep):
    """(name, session, peer) for the native and the plain-Python session."""
    out = []
    for side in ("native", "python"):
        if side == "native":
            s, peer = native_session()
        else:
            mine, peer = tcp_pair()
            s = PySession(mine)
        keep.append((s, peer))
        s.logger = QuietLogger()
        out.append((side, s, peer))
    return out


def receive_rows(label, count, keep, own_cost):
    """The receiver loop over `count` small packets a call. With `own_cost`, the ratio is of
    what each side adds to the socket work alone (the peer's write and the two reads a
    packet takes, on a pair of its own)."""
    body = json.dumps(SMALL).encode("gbk")
    batch = frame(2, body) * count
    run = {}
    for side, s, peer in sides(keep):
        s._queue = StopAfter(s, count)

        def go(s=s, peer=peer):
            peer.sendall(batch)
            s._closed = False
            s._recv_data()
        run[side] = go
    baseline = None
    if own_cost:
        mine, peer = tcp_pair()
        keep.append((mine, peer))

        def baseline():
            peer.sendall(batch)
            for _ in range(count):
                mine.recv(12)
                mine.recv(len(body) + 1)
    return [Row("brivanelink", label, run["native"], run["python"], target=1.0, number=max(20, 2000 // count),
                baseline=baseline)]


def send_rows(label, count, keep, own_cost):
    """send_packet of `count` small requests a call, the peer reading them all. With
    `own_cost`, the ratio is of what each side adds to writing the same bytes whole."""
    run = {}
    size = len(frame(1, PySession._encode_json_data(REQUEST)))
    for side, s, peer in sides(keep):
        view = memoryview(bytearray(size * count))

        def go(s=s, peer=peer, view=view):
            for _ in range(count):
                s.send_packet(PacketType.Request, REQUEST)
            got, want = 0, len(view)
            while got < want:
                got += peer.recv_into(view[got:])
        run[side] = go
    baseline = None
    if own_cost:
        mine, peer = tcp_pair()
        keep.append((mine, peer))
        packet = frame(1, PySession._encode_json_data(REQUEST))
        view = memoryview(bytearray(size * count))

        def baseline():
            for _ in range(count):
                mine.sendall(packet)
            got, want = 0, len(view)
            while got < want:
                got += peer.recv_into(view[got:])
    return [Row("brivanelink", label, run["native"], run["python"], target=1.0, number=max(20, 2000 // count),
                baseline=baseline)]


def recv_packet_row(keep):
    body = json.dumps(SMALL).encode("gbk")
    run = {}
    for side, s, _ in sides(keep):
        s._queue = queue.Queue()
        item = (2, NameDict({"packet_type": PacketType.Response, "data": body}))

        def go(s=s, item=item):
            s._queue.put(item)
            return s.recv_packet(PacketType.Response)
        run[side] = go
    return [Row("brivanelink", "recv_packet(Response) of a queued small packet", run["native"], run["python"],
                target=1.0)]


_keep = []  # the sessions and peers live as long as the rows


def rows():
    body = PySession._encode_json_data(REQUEST)
    return [
        Row("brivanelink", "_encode_json_data of the auth request", lambda: BrivaneSession._encode_json_data(REQUEST),
            lambda: PySession._encode_json_data(REQUEST), target=1.0, number=20000),
        Row("brivanelink", "_decode_json_data of the auth request", lambda: BrivaneSession._decode_json_data(body),
            lambda: PySession._decode_json_data(body), target=1.0, number=20000),
        *receive_rows("receiving one packet, own cost over the socket work", 1, _keep, True),
        *receive_rows("receiving 64 small packets (packets per second)", 64, _keep, False),
        *send_rows("send_packet of one small request, own cost over the write", 1, _keep, True),
        *send_rows("send_packet of 64 small requests (packets per second)", 64, _keep, False),
        *recv_packet_row(_keep),
    ]
