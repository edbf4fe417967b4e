"""Futures gateway client: the call result and one gateway call, against the same class
written in plain Python. The platform's pieces are the same C-level no-ops on both sides:
the base class's `call_rpc_json` (and with it the session) is an instance attribute bound
to `"".format`, which takes any arguments and does nothing, so the rows show the client's
own cost, not the platform's."""
from harness import Row

from lumora.mod.tradeapi.sdk.client import GatewayClient as BaseClient, ReplyMeta
from lumora.mod.tradeapi.sdk.futgate import GatewayClient


class PyGatewayClient(BaseClient):
    """The same two methods as a platform developer writes them."""

    def make_return(self, meta, result):
        return {"success": meta.error_code == 0, "msg": meta.error_text.decode("utf-8"), "result": result}

    def call_rpc(self, method_name, args={}, stream=False, service_name="rpc.trader.futures"):
        return self.call_rpc_json(service_name, method_name, {"investor_key": self._investor_key, **args},
                                  stream=stream, channel_key=self._channel_key, service_type=self._service_type)


def logged_in(cls):
    client = cls.__new__(cls)  # construction collects terminal data: not what is measured
    client.call_rpc_json = "".format
    client._investor_key, client._channel_key, client._service_type = 123456, "1234", 8388608
    return client


def rows():
    native, python = logged_in(GatewayClient), logged_in(PyGatewayClient)
    # A successful reply as the gateway sends it: code 0, no error text.
    meta, result, args = ReplyMeta(0, b""), {"order_id": 7}, {"symbol": "IF2406", "amount": 1}
    assert native.make_return(meta, result) == python.make_return(meta, result)
    assert native.call_rpc("order", args) == python.call_rpc("order", args)
    return [
        Row("futgate", "make_return(meta, result)",
            lambda: native.make_return(meta, result), lambda: python.make_return(meta, result), 1.25, 20000),
        Row("futgate", "call_rpc(method, args) (call_rpc_json a C no-op)",
            lambda: native.call_rpc("order", args), lambda: python.call_rpc("order", args), 1.3, 20000),
    ]
