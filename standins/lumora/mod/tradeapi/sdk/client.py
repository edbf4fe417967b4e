"""Stand-in for the trading SDK's gateway client base `lumora.mod.tradeapi.sdk.client`.

`GatewaySession` stands in for one session with a broker's trading gateway. It opens no
socket: it records every call in `calls` (in order, as tuples), insists that the four
handshake steps come in their order before any request, and answers `request_json` through
the class-level hook `GatewaySession.answer(session, meta, args) -> (meta, data)`. The
default hook plays a gateway that accepts every login with the investor key
`GatewaySession.LOGIN_INVESTOR_KEY` and echoes every other request. Every session made is
appended to the class-level list `GatewaySession.sessions`.

`GatewayClient` is the base of a gateway client: a four-value initialiser, `connect`, which
logs in through the subclass's `_make_session` and keeps the session, and `call_rpc_json`,
which sends a call on that session and hands the reply to the subclass's `make_return`.
"""

HANDSHAKE = ("protocol_comfirm", "protocol_auth", "client_auth", "client_login")


class ReplyMeta(object):
    """The meta part of a gateway reply: `error_code` (0 on success) and `error_text` (bytes)."""

    def __init__(self, error_code=0, error_text=b""):
        self.error_code = error_code
        self.error_text = error_text

    def __repr__(self):
        return "ReplyMeta(%r, %r)" % (self.error_code, self.error_text)


def default_answer(session, meta, args):
    if (meta.get("service_name"), meta.get("method_name")) == ("rpc.account", "login"):
        return ReplyMeta(), {"login": {"investor_key": GatewaySession.LOGIN_INVESTOR_KEY}}
    return ReplyMeta(), {"meta": dict(meta), "args": args}


class GatewaySession(object):
    LOGIN_INVESTOR_KEY = 123456
    sessions = []
    answer = staticmethod(default_answer)

    def __init__(self, ip, port, begin=b"", **options):
        if not isinstance(port, int):
            raise TypeError("port must be an integer, got %r" % (port,))
        self.ip = ip
        self.port = port
        self.begin = begin
        self.options = options
        self.calls = []
        GatewaySession.sessions.append(self)

    def _step(self, name, *args):
        done = [c[0] for c in self.calls if c[0] in HANDSHAKE]
        expected = HANDSHAKE[len(done)] if len(done) < len(HANDSHAKE) else None
        if name != expected:
            raise RuntimeError("gateway handshake out of order: %s after %s" % (name, done))
        self.calls.append((name,) + args)

    def protocol_comfirm(self):
        self._step("protocol_comfirm")

    def protocol_auth(self):
        self._step("protocol_auth")

    def client_auth(self, auth_code):
        self._step("client_auth", auth_code)

    def client_login(self, user_id, product):
        self._step("client_login", user_id, product)

    def request_json(self, meta, args):
        if len([c for c in self.calls if c[0] in HANDSHAKE]) < len(HANDSHAKE):
            raise RuntimeError("gateway request before the handshake is complete")
        self.calls.append(("request_json", meta, args))
        return type(self).answer(self, meta, args)


class GatewayClient(object):
    def __init__(self, ip, port, user, password):
        self.ip = ip
        self.port = port
        self.user = user
        self._password = password
        self.session = None

    def _make_session(self, **kwargs):
        raise NotImplementedError

    def make_return(self, meta, result):
        raise NotImplementedError

    def connect(self, **kwargs):
        self.session = self._make_session(**kwargs)
        return self.session

    def call_rpc_json(self, service_name, method_name, args, stream=False, channel_key="", service_type=0):
        if self.session is None:
            raise RuntimeError("the gateway client is not connected: call connect() first")
        meta = {"service_name": service_name, "method_name": method_name, "stream": stream,
                "channel_key": channel_key, "service_type": service_type}
        reply_meta, data = self.session.request_json(meta=meta, args=args)
        return self.make_return(reply_meta, data)
