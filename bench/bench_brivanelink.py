"""Body codec of the desktop client session against the same steps written in Python."""
import json
import timeit

from lumora.mod.tradeapi.sdk.brivanelink import BrivaneSession


def py_encode(d):
    return json.dumps(d, separators=(",", ":")).encode("gbk")


def py_decode(d):
    if not d:
        return d
    return json.loads(d.decode("gbk"))


def best(fn, arg, rounds=15, number=20000):
    return min(timeit.repeat(lambda: fn(arg), number=number, repeat=rounds)) / number


def main():
    request = {"ReqType": 594176, "params": {"ProgramName": "brivane_sdk", "ProgramID": "brivane_sdk_abcdefgh"},
               "id": "6"}
    body = py_encode(request)
    for name, native, plain, arg in [
        ("encode", BrivaneSession._encode_json_data, py_encode, request),
        ("decode", BrivaneSession._decode_json_data, py_decode, body),
    ]:
        n, p = best(native, arg), best(plain, arg)
        print(f"brivanelink {name}: native {n * 1e9:.0f} ns, python {p * 1e9:.0f} ns, ratio {n / p:.2f}")


if __name__ == "__main__":
    main()
