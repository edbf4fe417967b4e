"""Stand-in for the trading SDK's ciphers `lumora.mod.tradeapi.sdk.common.encryption`.

`EncryptionBase64` is plain Base64. `EncryptionDesBase64` stands in for DES with a Base64
text form: the platform's DES is not available here, so the stand-in keeps DES's shape (an
8-character key, 8-byte blocks with PKCS#5 padding, Base64 text) but enciphers by XOR with a
key stream made of SHA-256(key || block number) blocks. It is reversible and depends on the
key; it is not a cipher to protect anything with. A wrong key almost always fails the padding
check on `decode`. No error text shows the key or the plain text.
"""
import base64
import binascii
import hashlib

_BLOCK = 8


class EncryptionBase64(object):
    @staticmethod
    def encode(data):
        return base64.b64encode(data)

    @staticmethod
    def decode(data):
        return base64.b64decode(data)


def _key_bytes(key_text):
    if not isinstance(key_text, str) or len(key_text) != 8:
        raise ValueError("the cipher key must be a text of 8 characters")
    return key_text.encode("utf-8")


def _xor_stream(data, key):
    out = bytearray(len(data))
    for start in range(0, len(data), 32):
        block = hashlib.sha256(key + (start // 32).to_bytes(8, "big")).digest()
        for i, b in enumerate(data[start:start + 32]):
            out[start + i] = b ^ block[i]
    return bytes(out)


class EncryptionDesBase64(object):
    @staticmethod
    def encode(data, key_text):
        """Bytes -> the Base64 text (as bytes) of the enciphered, padded bytes."""
        key = _key_bytes(key_text)
        pad = _BLOCK - len(data) % _BLOCK
        return base64.b64encode(_xor_stream(bytes(data) + bytes([pad]) * pad, key))

    @staticmethod
    def decode(data, key_text):
        """The Base64 text (text or bytes) of `encode` -> the plain text (UTF-8)."""
        key = _key_bytes(key_text)
        try:
            raw = base64.b64decode(data, validate=True)
        except (binascii.Error, ValueError):
            raise ValueError("the enciphered text is not Base64") from None
        if not raw or len(raw) % _BLOCK:
            raise ValueError("the enciphered text has a wrong length")
        plain = _xor_stream(raw, key)
        pad = plain[-1]
        if not 1 <= pad <= _BLOCK or plain[-pad:] != bytes([pad]) * pad:
            raise ValueError("cannot decipher: wrong key or damaged text")
        return plain[:-pad].decode("utf-8")
