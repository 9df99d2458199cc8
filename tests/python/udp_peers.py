"""UDP counterparts of the UDP relay tests: a socat UDP echo, Dante with UDP
ASSOCIATE allowed, a raw SOCKS5 UDP client for what PySocks cannot send, and
a client of the standalone Shadowsocks relay's chunked datagram form."""

import contextlib
import hashlib
import os
import socket
import struct
import subprocess
import time

import pytest

import peers
from peers import TIMEOUT

SOCAT = "/usr/bin/socat"


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SocatEcho:
    """socat answering every datagram with itself, from the port it came to."""

    def __init__(self):
        peers.need_program(SOCAT)
        self.port = free_udp_port()
        # One forked socat per datagram source: stop() ends them with it.
        self.proc = peers.spawn([SOCAT, f"UDP4-RECVFROM:{self.port},bind=127.0.0.1,reuseaddr,fork", "PIPE"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.settimeout(0.2)
            while time.monotonic() < deadline:
                probe.sendto(b"probe", ("127.0.0.1", self.port))
                with contextlib.suppress(OSError):
                    if probe.recv(64) == b"probe":
                        return
        self.close()
        raise RuntimeError("socat UDP echo did not answer")

    def close(self):
        peers.stop(self.proc)


def start_udp_danted(log=None, extra=""):
    """Dante serving SOCKS5 CONNECT and UDP ASSOCIATE on loopback; with `log`
    a file path, every session it passes is logged there ("udp/udpassociate"
    for an association); `extra` adds server settings."""
    peers.need_program(peers.DANTED)
    if os.geteuid() != 0:
        pytest.skip("danted needs root to switch to its unprivileged user")
    logged = "\n log: connect" if log else ""
    return peers.Daemon(
        lambda port: [peers.DANTED, "-f", "{config}", "-N", "1"],
        lambda port: (f"logoutput: {log or '/dev/null'}\n"
                      f"internal: 127.0.0.1 port = {port}\n"
                      "external: 127.0.0.1\n"
                      "socksmethod: none\n"
                      "clientmethod: none\n"
                      "user.privileged: root\n"
                      "user.unprivileged: nobody\n"
                      f"{extra}"
                      "client pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                      "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect udpassociate"
                      f"{logged}\n}}\n"
                      "socks pass {\n from: 0.0.0.0/0 to: 127.0.0.0/8\n command: udpreply\n}\n"),
        name="danted-udp",
    )


def udp_header(host, port):
    """The SOCKS5 UDP request header for an IPv4 literal or a name."""
    try:
        return b"\0\0\0\x01" + socket.inet_aton(host) + struct.pack("!H", port)
    except OSError:
        raw = host.encode()
        return b"\0\0\0\x03" + bytes([len(raw)]) + raw + struct.pack("!H", port)


def parse_udp_header(datagram):
    """(host, port, payload) of a SOCKS5 UDP datagram."""
    atyp = datagram[3]
    if atyp == 1:
        host, rest = socket.inet_ntoa(datagram[4:8]), datagram[8:]
    elif atyp == 4:
        host, rest = socket.inet_ntop(socket.AF_INET6, datagram[4:20]), datagram[20:]
    else:
        n = datagram[4]
        host, rest = datagram[5:5 + n].decode(), datagram[5 + n:]
    return host, struct.unpack("!H", rest[:2])[0], rest[2:]


class RawAssociation:
    """A SOCKS5 control connection with its UDP association, and a UDP socket
    to speak to the relay with."""

    def __init__(self, proxy, login=None, bind="127.0.0.1"):
        self.control = socket.create_connection(proxy, timeout=TIMEOUT)
        if login:
            self.control.sendall(b"\x05\x01\x02")
            assert self.control.recv(2) == b"\x05\x02"
            user, password = (x.encode() for x in login)
            self.control.sendall(b"\x01" + bytes([len(user)]) + user + bytes([len(password)]) + password)
            assert self.control.recv(2) == b"\x01\x00"
        else:
            self.control.sendall(b"\x05\x01\x00")
            assert self.control.recv(2) == b"\x05\x00"
        self.control.sendall(b"\x05\x03\x00\x01\0\0\0\0\0\0")
        reply = peers.recv_exactly(self.control, 4)
        self.rep = reply[1]
        self.relay = None
        if reply[3] == 1:
            rest = peers.recv_exactly(self.control, 6)
            self.relay = (socket.inet_ntoa(rest[:4]), struct.unpack("!H", rest[4:])[0])
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind((bind, 0))
        self.udp.settimeout(TIMEOUT)

    def send(self, host, port, payload, sock=None):
        (sock or self.udp).sendto(udp_header(host, port) + payload, self.relay)

    def recv(self, timeout=TIMEOUT, sock=None):
        s = sock or self.udp
        s.settimeout(timeout)
        data, source = s.recvfrom(70000)
        assert source == self.relay
        return parse_udp_header(data)

    def close(self):
        self.udp.close()
        self.control.close()


class ChunkedClient:
    """A client of the standalone relay's chunked datagram form, written from
    the form itself with python3-cryptography: a fresh salt per datagram,
    then the address header and payload as AEAD stream chunks (a sealed
    2-byte length, then the sealed piece) under nonces 0, 1, 2, ..."""

    KEY_LEN = {"aes-128-gcm": 16, "aes-192-gcm": 24, "aes-256-gcm": 32, "chacha20-ietf-poly1305": 32}

    def __init__(self, relay_port, method, password):
        try:
            from cryptography.hazmat.primitives.ciphers import aead
        except ImportError:
            pytest.skip("python3-cryptography is not installed")
        self.n = self.KEY_LEN[method]
        self.cipher = aead.ChaCha20Poly1305 if method.startswith("chacha20") else aead.AESGCM
        master, prev = b"", b""
        while len(master) < self.n:
            prev = hashlib.md5(prev + password.encode()).digest()
            master += prev
        self.master = master[:self.n]
        self.relay = ("127.0.0.1", relay_port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(TIMEOUT)

    def _aead(self, salt):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.kdf.hkdf import HKDF
        key = HKDF(algorithm=hashes.SHA1(), length=self.n, salt=salt, info=b"ss-subkey").derive(self.master)
        return self.cipher(key)

    def seal(self, target, payload):
        """`target`: (IPv4 address, port), or the address header's raw bytes."""
        if isinstance(target, tuple):
            target = b"\x01" + socket.inet_aton(target[0]) + target[1].to_bytes(2, "big")
        plain = target + payload
        salt = os.urandom(self.n)
        box, nonce, out = self._aead(salt), 0, [salt]
        for at in range(0, max(len(plain), 1), 16383):
            piece = plain[at:at + 16383]
            out.append(box.encrypt(nonce.to_bytes(12, "little"), len(piece).to_bytes(2, "big"), None))
            out.append(box.encrypt((nonce + 1).to_bytes(12, "little"), piece, None))
            nonce += 2
        return b"".join(out)

    def open(self, datagram):
        salt, rest = datagram[:self.n], datagram[self.n:]
        box, nonce, plain = self._aead(salt), 0, b""
        while rest:
            size = int.from_bytes(box.decrypt(nonce.to_bytes(12, "little"), rest[:18], None), "big")
            plain += box.decrypt((nonce + 1).to_bytes(12, "little"), rest[18:18 + size + 16], None)
            rest, nonce = rest[18 + size + 16:], nonce + 2
        assert plain[0] == 1, plain[:8]
        return plain[7:], (socket.inet_ntoa(plain[1:5]), int.from_bytes(plain[5:7], "big"))

    def sendto(self, payload, target):
        self.sock.sendto(self.seal(target, payload), self.relay)

    def recvfrom(self):
        data, _ = self.sock.recvfrom(70000)
        return self.open(data)

    def roundtrip(self, echo_port, payloads=(b"one", b"two" * 300)):
        got = []
        for p in payloads:
            self.sendto(p, ("127.0.0.1", echo_port))
            got.append(self.recvfrom())
        return got

    def close(self):
        self.sock.close()
