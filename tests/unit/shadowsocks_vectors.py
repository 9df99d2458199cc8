#!/usr/bin/python3
"""Prints the Shadowsocks known-answer vectors of shadowsocks_crypto_test.cpp.

Computed with python3-cryptography alone (MD5 stretching, HKDF-SHA1,
AES-GCM and ChaCha20-Poly1305), independent of the C++ code under test.
"""
import hashlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

PASSWORD = b"corvane-test-password"
METHODS = [("aes-128-gcm", 16), ("aes-192-gcm", 24), ("aes-256-gcm", 32), ("chacha20-ietf-poly1305", 32)]


def master_key(password: bytes) -> bytes:
    out, prev = b"", b""
    while len(out) < 48:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:48]


def subkey(master: bytes, salt: bytes, n: int) -> bytes:
    return HKDF(algorithm=hashes.SHA1(), length=n, salt=salt, info=b"ss-subkey").derive(master[:n])


def aead(name: str, key: bytes):
    return ChaCha20Poly1305(key) if name.startswith("chacha") else AESGCM(key)


def nonce(n: int) -> bytes:
    return n.to_bytes(12, "little")


print("master(empty)", master_key(b"").hex())
print("master", master_key(PASSWORD).hex())
payload = b"GET / HTTP/1.1\r\n\r\n"
for name, n in METHODS:
    salt = bytes(range(1, n + 1))
    key = subkey(master_key(PASSWORD), salt, n)
    c = aead(name, key)
    chunk = c.encrypt(nonce(0), len(payload).to_bytes(2, "big"), None) + c.encrypt(nonce(1), payload, None)
    print(name, "subkey", key.hex())
    print(name, "chunk", chunk.hex())
