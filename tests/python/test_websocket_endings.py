"""WebSocket clients of our listener that end their side towards a target
reading slowly: with a Close (plain and over TLS) every byte they sent
reaches the target, then its end; with a TCP half-close under a plain
connection the target's answer comes back whole, then a Close (1000); a
silent target is still cut about a second after it had the last byte; a
client that resets after its Close still lets the tunnel go at once."""

import base64
import contextlib
import os
import socket
import ssl
import struct
import threading
import time

import pytest

import peers
from test_half_close import ANSWER, RATE, SlowTarget, TlsClient, sha

SIZE = 3 << 20
# Bytes per Binary message the client sends.
MESSAGE = 60000


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("ws-endings-pki")
    peers.make_server_pki(d, "WebSocket Endings Test CA")
    return {"ca": str(d / "ca.pem"), "cert": str(d / "server.pem"), "key": str(d / "server.key")}


def listener_toml(target_port, pki=None):
    tls = f'tls = {{ cert = "{pki["cert"]}", key = "{pki["key"]}" }}\n' if pki else ""
    return f"""version = 1
[[listeners]]
name = "ws"
bind = "127.0.0.1:0"
protocols = ["websocket"]
fixed_target = "127.0.0.1:{target_port}"
{tls}"""


def failures(handle):
    for line in handle.metrics_text().splitlines():
        if line.startswith("corvane_connection_failures_total"):
            return float(line.split()[-1])
    return 0.0


def idle_at(handle, deadline=10):
    """When the service counted no active connection any more (polled), or None."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if handle.status()["active_connections"] == 0:
            return time.monotonic()
        time.sleep(0.01)
    return None


def masked(opcode, payload, fin=True):
    """One client frame, masked with a fresh key; `fin` False leaves its
    message unfinished."""
    key = os.urandom(4)
    n = len(payload)
    first = (0x80 if fin else 0) | opcode
    if n < 126:
        head = struct.pack("!BB", first, 0x80 | n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, n)
    keys = (key * (n // 4 + 1))[:n]
    body = (int.from_bytes(payload, "little") ^ int.from_bytes(keys, "little")).to_bytes(n, "little")
    return head + key + body


class WsClient:
    """A WebSocket client on a plain socket, so that it can end in any way:
    a Close, a half-close of its TCP connection, a reset."""

    def __init__(self, addr, tls=None):
        host, port = addr.rsplit(":", 1)
        raw = socket.create_connection((host, int(port)), timeout=peers.TIMEOUT)
        self.sock = tls.wrap_socket(raw, server_hostname="localhost") if tls else raw
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(f"GET / HTTP/1.1\r\nHost: {addr}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        head = peers.recv_head(self.sock)
        assert head.startswith(b"HTTP/1.1 101 "), head
        self.pending = bytearray()

    def send(self, payload):
        for at in range(0, len(payload), MESSAGE):
            self.sock.sendall(masked(0x2, payload[at:at + MESSAGE]))

    def close(self, code):
        self.sock.sendall(masked(0x8, struct.pack("!H", code)))

    def _take(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                return None
            self.pending += chunk
        out = bytes(self.pending[:n])
        del self.pending[:n]
        return out

    def read_until_close(self, deadline=30):
        """The payloads of the Binary messages until the service's Close, and
        the Close's code (None: the connection ended without one)."""
        self.sock.settimeout(deadline)
        data = bytearray()
        with contextlib.suppress(ConnectionResetError):
            while head := self._take(2):
                n = head[1] & 0x7F
                assert not head[1] & 0x80, "a server's frames are not masked"
                if n == 126:
                    n = struct.unpack("!H", self._take(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._take(8))[0]
                payload = self._take(n) if n else b""
                opcode = head[0] & 0x0F
                if opcode == 0x8:
                    return bytes(data), struct.unpack("!H", payload[:2])[0]
                if opcode in (0x0, 0x2):
                    data += payload
        return bytes(data), None

    def read_to_end(self):
        """What follows until the connection's end, and when the end came."""
        got = bytearray()
        with contextlib.suppress(ConnectionResetError, ssl.SSLError):
            while chunk := self.sock.recv(1 << 16):
                got += chunk
        return bytes(self.pending + got), time.monotonic()


def connect(handle, pki, secure):
    tls = None
    if secure:
        tls = ssl.create_default_context(cafile=pki["ca"])
    return WsClient(handle.bound_addresses()["ws"], tls)


# A Close is the client's orderly end, as a TCP client's close(): whatever
# its code, the service answers it at once, every byte it took reaches the
# target reading slowly, then a FIN; the target's answer has nowhere to go
# and is dropped, and nothing counts as failed.
@pytest.mark.parametrize("secure,code", [(False, 1000), (True, 1000), (False, 4000)])
def test_a_close_delivers_every_byte_then_the_end(start_service, pki, secure, code):
    target = SlowTarget(RATE, ANSWER)
    try:
        handle = start_service(listener_toml(target.port, pki if secure else None))
        before = failures(handle)
        payload = os.urandom(SIZE)
        c = connect(handle, pki, secure)
        c.send(payload)
        c.close(code)
        got, answered = c.read_until_close()
        assert (got, answered) == (b"", code)
        rest, _ = c.read_to_end()
        assert rest == b""
        c.sock.close()
        seen = target.result()
        assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
        # The end came as a FIN after the last byte; the answer was taken.
        assert "read_error" not in seen and "answer_error" not in seen, seen
        assert peers.wait_for_idle(handle, deadline=5), handle.status()
        assert failures(handle) == before
    finally:
        target.close()


# The tunnel carries bytes, not messages: a Close that comes inside a
# fragmented message (a Binary frame and a continuation, FIN clear on both)
# still leaves every byte the service took of it with the target, after the
# whole messages before it, then a FIN.
@pytest.mark.parametrize("secure", [False, True], ids=["ws", "wss"])
def test_a_close_inside_a_fragmented_message_delivers_its_bytes(start_service, pki, secure):
    target = SlowTarget(RATE, ANSWER)
    try:
        handle = start_service(listener_toml(target.port, pki if secure else None))
        before = failures(handle)
        whole = os.urandom(512 << 10)
        unfinished = os.urandom(1000 + 523288)
        c = connect(handle, pki, secure)
        c.send(whole)
        c.sock.sendall(masked(0x2, unfinished[:1000], fin=False) + masked(0x0, unfinished[1000:], fin=False))
        c.close(1000)
        assert c.read_until_close() == (b"", 1000)
        c.read_to_end()
        c.sock.close()
        seen = target.result()
        sent = whole + unfinished
        assert len(sent) == 1 << 20
        assert (seen["bytes"], seen["sha"]) == (len(sent), sha(sent)), seen
        assert "read_error" not in seen, seen
        assert peers.wait_for_idle(handle, deadline=5), handle.status()
        assert failures(handle) == before
    finally:
        target.close()


# A target that has every byte and stays silent is cut about a second after
# it had the last one, as after any other client's end.
@pytest.mark.parametrize("secure", [False, True])
def test_after_a_close_a_silent_target_is_cut_a_second_after_the_last_byte(start_service, pki, secure):
    target = SlowTarget(RATE, None)
    try:
        handle = start_service(listener_toml(target.port, pki if secure else None))
        payload = os.urandom(SIZE)
        c = connect(handle, pki, secure)
        c.send(payload)
        c.close(1000)
        assert c.read_until_close() == (b"", 1000)
        c.read_to_end()
        c.sock.close()
        seen = target.result()
        assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
        assert "read_error" not in seen, seen
        ended_at = idle_at(handle)
        assert ended_at is not None, handle.status()
        after = ended_at - seen["eof_at"]
        assert 0.7 <= after <= 1.8, f"cut {after:.2f} s after the target had the last byte"
    finally:
        target.close()


# A TCP half-close under a plain connection is passed on as one: the target
# gets every byte and its end, and its answer comes back in Binary
# messages, then a Close (1000) and the connection's end.
def test_a_half_close_gets_the_whole_answer_then_a_close(start_service):
    target = SlowTarget(RATE, ANSWER)
    try:
        handle = start_service(listener_toml(target.port))
        before = failures(handle)
        payload = os.urandom(SIZE)
        c = connect(handle, None, False)
        c.send(payload)
        c.sock.shutdown(socket.SHUT_WR)
        got, code = c.read_until_close()
        rest, _ = c.read_to_end()
        c.sock.close()
        seen = target.result()
        assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
        assert "answer_error" not in seen, seen
        assert (len(got), sha(got)) == (len(ANSWER), sha(ANSWER))
        assert (code, rest) == (1000, b"")
        assert peers.wait_for_idle(handle, deadline=5), handle.status()
        assert failures(handle) == before
    finally:
        target.close()


# After a half-close a silent target is cut a second after it had the last
# byte; the cut is the service's own end, which the client gets in order:
# a Close (1000), then the connection's end.
def test_after_a_half_close_a_silent_target_is_cut_a_second_after_the_last_byte(start_service):
    target = SlowTarget(RATE, None)
    try:
        handle = start_service(listener_toml(target.port))
        payload = os.urandom(SIZE)
        c = connect(handle, None, False)
        c.send(payload)
        c.sock.shutdown(socket.SHUT_WR)
        got, code = c.read_until_close()
        _, ended_at = c.read_to_end()
        c.sock.close()
        seen = target.result()
        assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
        assert (got, code) == (b"", 1000)
        after = ended_at - seen["eof_at"]
        assert 0.7 <= after <= 1.8, f"cut {after:.2f} s after the target had the last byte"
    finally:
        target.close()


# A client that resets its connection after its Close has left: the tunnel
# ends at once and the target, still reading, sees the end (a reset) well
# before it could have read the rest.
@pytest.mark.parametrize("secure", [False, True])
def test_a_reset_after_the_close_ends_the_tunnel_at_once(start_service, pki, secure):
    # About 8 s of reading: the reset comes long before the end.
    target = SlowTarget(RATE, ANSWER)
    try:
        handle = start_service(listener_toml(target.port, pki if secure else None))
        payload = os.urandom(10 << 20)
        c = connect(handle, pki, secure)
        c.send(payload)
        c.close(1000)
        assert c.read_until_close() == (b"", 1000)
        reset_at = time.monotonic()
        peers.reset(c.sock)
        seen = target.result()
        assert seen["bytes"] < len(payload), seen
        assert seen["eof_at"] - reset_at < 1.0, seen
        ended_at = idle_at(handle, deadline=5)
        assert ended_at is not None and ended_at - reset_at < 1.5, handle.status()
    finally:
        target.close()


# What a target sends after the client's Close goes nowhere: a target that
# never stops talking does not hold the tunnel open past the second.
def test_a_target_that_keeps_talking_after_the_close_is_cut(start_service):
    target = peers.Talker()
    try:
        handle = start_service(listener_toml(target.port))
        c = connect(handle, None, False)
        c.send(b"r" * 1000)
        c.close(1000)
        got, code = c.read_until_close()
        closed_at = time.monotonic()
        assert code == 1000 and set(got) <= {ord("t")}
        c.read_to_end()
        c.sock.close()
        ended_at = idle_at(handle, deadline=5)
        assert ended_at is not None, handle.status()
        assert ended_at - closed_at < 1.8, f"ended {ended_at - closed_at:.2f} s after the Close"
        assert target.ends and target.ends[0][0] == 1000, target.ends
    finally:
        target.close()


# The client half-closes while the echo of what it sent is still coming
# back: every byte of it arrives, in whole messages, then a Close (1000).
def test_a_half_close_in_the_middle_of_an_echo_gets_all_of_it(start_service, echo):
    handle = start_service(listener_toml(echo.port))
    payload = os.urandom(SIZE)
    c = connect(handle, None, False)

    def push():
        c.send(payload)
        c.sock.shutdown(socket.SHUT_WR)

    sender = threading.Thread(target=push)
    sender.start()
    got, code = c.read_until_close()
    sender.join()
    rest, _ = c.read_to_end()
    c.sock.close()
    assert (len(got), sha(got)) == (len(payload), sha(payload))
    assert (code, rest) == (1000, b"")
    assert peers.wait_for_idle(handle, deadline=5), handle.status()


def server_frames(data):
    """(opcode, payload) of each of a server's (unmasked) frames in `data`."""
    frames = []
    at = 0
    while at < len(data):
        opcode, n = data[at] & 0x0F, data[at + 1] & 0x7F
        at += 2
        if n == 126:
            n, at = struct.unpack("!H", data[at:at + 2])[0], at + 2
        elif n == 127:
            n, at = struct.unpack("!Q", data[at:at + 8])[0], at + 8
        frames.append((opcode, data[at:at + n]))
        at += n
    return frames


# A wss client that ends with a TLS close_notify and no Close still gets
# the target's answer (or nothing, from a silent target cut a second after
# the last byte), then a Close (1000), and then the service's own
# close_notify before its FIN, as every end a TLS listener decides.
@pytest.mark.parametrize("answer", [ANSWER, None], ids=["answering-target", "silent-target"])
def test_wss_close_notify_gets_a_close_then_close_notify_and_fin(start_service, pki, answer):
    target = SlowTarget(RATE, answer)
    try:
        handle = start_service(listener_toml(target.port, pki))
        port = int(handle.bound_addresses()["ws"].rsplit(":", 1)[1])
        c = TlsClient(port, pki["ca"])
        key = base64.b64encode(os.urandom(16)).decode()
        c.sendall(f"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        assert c.recv_head().startswith(b"HTTP/1.1 101 ")
        payload = os.urandom(256 << 10)
        for at in range(0, len(payload), MESSAGE):
            c.sendall(masked(0x2, payload[at:at + MESSAGE]))
        c.close_notify()
        got, how, _ = c.service_end()
        c.close()
        seen = target.result()
        assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
        frames = server_frames(got)
        data = b"".join(p for op, p in frames if op in (0x0, 0x2))
        assert (len(data), sha(data)) == (len(answer or b""), sha(answer or b""))
        assert frames[-1] == (0x8, struct.pack("!H", 1000)), frames[-1:]
        assert how == "close_notify, fin", how
    finally:
        target.close()
