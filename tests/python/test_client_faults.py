"""Clients that end their side with a fault rather than an end: a bare TCP
FIN under a TLS listener (no close_notify, so what came may be cut short)
and a WebSocket message over the 8 MiB limit (answered with Close 1009).
The service fails the tunnel, counts the failure and resets the target, as
for a client that resets, so the target never takes a cut request for a
whole one. The orderly ends beside them (close_notify, a Close, a FIN on
plain TCP) still reach the target as a FIN after every byte."""

import base64
import hashlib
import os
import select
import socket
import struct
import threading

import pytest

import peers
from test_half_close import TlsClient, back_listener, sha, trojan_request
from test_websocket_endings import masked

SIZE = 256 << 10
LIMIT = 8 << 20


class EndingTarget(peers.ThreadedTarget):
    """Reads each connection to its end, then tells how it ended: "reset",
    or "fin" when no reset follows within a second (a service may pass a FIN
    on before its reset: poll() alone looks, as a send would draw a reset
    from any closed socket). Records what it read."""

    def __init__(self):
        self.results = []
        self.done = threading.Condition()
        super().__init__()

    def _serve(self, conn):
        h = hashlib.sha256()
        n = 0
        end = "fin"
        with conn:
            conn.settimeout(30)
            try:
                while chunk := conn.recv(1 << 16):
                    h.update(chunk)
                    n += len(chunk)
                p = select.poll()
                p.register(conn, select.POLLERR | select.POLLHUP)
                if p.poll(1000):
                    end = "reset"
            except OSError:
                end = "reset"
        with self.done:
            self.results.append({"end": end, "bytes": n, "sha": h.hexdigest()})
            self.done.notify_all()

    def result(self, timeout=30):
        with self.done:
            assert self.done.wait_for(lambda: self.results, timeout), "the target saw no connection end"
            return self.results[0]


def failures(handle):
    for line in handle.metrics_text().splitlines():
        if line.startswith("corvane_connection_failures_total"):
            return float(line.split()[-1])
    return 0.0


def listener(kind, port, target_port, pki):
    tls = f'tls = {{ cert = "{pki["cert"]}", key = "{pki["key"]}" }}\n'
    head = f'[[listeners]]\nname = "front"\nbind = "127.0.0.1:{port}"\n'
    if kind in ("ws", "wss"):
        return (head + f'protocols = ["websocket"]\nfixed_target = "127.0.0.1:{target_port}"\n' +
                (tls if kind == "wss" else ""))
    if kind == "raw-tls":
        return head + f'protocols = ["raw"]\nfixed_target = "127.0.0.1:{target_port}"\n' + tls
    if kind == "raw":
        return head + f'protocols = ["raw"]\nfixed_target = "127.0.0.1:{target_port}"\n'
    return back_listener({"https": "http-tls"}.get(kind, kind), port, target_port, pki).replace(
        'name = "back"', 'name = "front"')


def upgrade():
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


class PlainClient:
    """The TlsClient's calls on a plain socket."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=peers.TIMEOUT)

    def sendall(self, data):
        self.sock.sendall(data)

    def recv_head(self):
        return peers.recv_head(self.sock)

    def close(self):
        self.sock.close()


def open_tunnel(kind, port, target_port, pki):
    """A client through the listener's preamble, ready to send tunnel bytes."""
    c = PlainClient(port) if kind in ("ws", "raw") else TlsClient(port, pki["ca"])
    if kind in ("ws", "wss"):
        c.sendall(upgrade())
        assert c.recv_head().startswith(b"HTTP/1.1 101 ")
    elif kind == "trojan":
        c.sendall(trojan_request(target_port))
    elif kind == "https":
        c.sendall(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert c.recv_head().startswith(b"HTTP/1.1 200 ")
    return c


def send(c, kind, payload):
    """The payload as tunnel bytes: in Binary messages on a WebSocket."""
    if kind in ("ws", "wss"):
        for at in range(0, len(payload), 60000):
            c.sendall(masked(0x2, payload[at:at + 60000]))
    else:
        c.sendall(payload)


def read_close_code(sock):
    """The code of the service's Close, skipping what comes before it."""
    pending = b""
    sock.settimeout(30)
    while True:
        while len(pending) < 2 or len(pending) < 2 + (pending[1] & 0x7F):
            chunk = sock.recv(1 << 16)
            assert chunk, "the connection ended without a Close"
            pending += chunk
        n = pending[1] & 0x7F
        assert n < 126, "no frame this large is expected before the Close"
        if pending[0] & 0x0F == 0x8:
            return struct.unpack("!H", pending[2:4])[0]
        pending = pending[2 + n:]


# (listener, how the client ends, how the target must see it end)
ENDS = [
    ("wss", "bare-fin", "reset"),
    ("raw-tls", "bare-fin", "reset"),
    ("trojan", "bare-fin", "reset"),
    ("https", "bare-fin", "reset"),
    ("ws", "over-limit", "reset"),
    ("wss", "close", "fin"),
    ("raw-tls", "close-notify", "fin"),
    ("trojan", "close-notify", "fin"),
    ("https", "close-notify", "fin"),
    ("ws", "close", "fin"),
    ("raw", "fin", "fin"),
]


@pytest.mark.parametrize("kind,how,expected", ENDS, ids=[f"{k}-{h}" for k, h, _ in ENDS])
def test_a_client_that_fails_resets_the_target_and_an_orderly_end_keeps_its_fin(start_service, pki, kind, how,
                                                                                  expected):
    target = EndingTarget()
    port = peers.free_port()
    try:
        handle = start_service("version = 1\n" + listener(kind, port, target.port, pki))
        before = failures(handle)
        c = open_tunnel(kind, port, target.port, pki)
        payload = os.urandom(SIZE)
        send(c, kind, payload)
        if how == "bare-fin":
            # The TCP connection's end with no close_notify before it.
            c.sock.shutdown(socket.SHUT_WR)
        elif how == "close-notify":
            c.close_notify()
        elif how == "close":
            c.sendall(masked(0x8, struct.pack("!H", 1000)))
        elif how == "fin":
            c.sock.shutdown(socket.SHUT_WR)
        elif how == "over-limit":
            # A message in fragments whose second one's header takes it one
            # byte over the limit: refused there, before its payload.
            c.sendall(masked(0x2, os.urandom(LIMIT // 2), fin=False))
            c.sendall(struct.pack("!BBQ", 0x00, 0x80 | 127, LIMIT // 2 + 1) + os.urandom(4) + b"12345")
            assert read_close_code(c.sock) == 1009
        seen = target.result()
        assert seen["end"] == expected, seen
        if expected == "fin":
            assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
            assert peers.wait_for_idle(handle, deadline=5), handle.status()
            assert failures(handle) == before
        else:
            assert peers.wait_for_idle(handle, deadline=5), handle.status()
            assert failures(handle) == before + 1
        c.close()
    finally:
        target.close()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("client-faults-pki")
    peers.make_server_pki(d, "Client Faults Test CA")
    return {"ca": str(d / "ca.pem"), "cert": str(d / "server.pem"), "key": str(d / "server.key")}
