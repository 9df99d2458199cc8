"""Half-closed tunnels towards a target that takes its time: the client
sends several MB and shuts its sending side, the target reads slowly and
then answers (the answer arrives whole) or stays silent (the tunnel is cut
about a second after the target has the last byte); on each listener kind
and through one hop of each kind. And HTTP/2 clients that end their stream
and then close their connection in order: what they sent still reaches
the target, followed by its end."""

import contextlib
import ctypes
import fcntl
import hashlib
import os
import queue
import select
import socket
import ssl
import struct
import threading
import time

import pytest

import peers
from h2peers import H2Client

PASSWORD = "half-close-pw"
SIZE = 3 << 20
# Bytes per second the target reads: SIZE takes it about 2.4 s.
RATE = 1.25 * (1 << 20)
ANSWER = os.urandom(1 << 20)


def sha(data):
    return hashlib.sha256(data).hexdigest()


class SlowTarget(peers.ThreadedTarget):
    """Reads each connection at `rate` bytes per second until its end, then
    sends `answer` and ends its side, or (answer None) stays silent with the
    connection open. One result per connection: what it read (length and
    SHA-256), when the end came, and how the answer went."""

    def __init__(self, rate, answer, watch=None, greeting=b""):
        self.rate = rate
        self.answer = answer
        # Sent on each connection before anything is read.
        self.greeting = greeting
        # Seconds a silent target looks for a reset after a clean end
        # ("reset_after_end": how long after it, or None).
        self.watch = watch
        self.results = queue.Queue()
        super().__init__()
        # A small window: what the kernel takes ahead of the reader is
        # little, so the proxy holds the rest.
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)

    def _serve(self, conn):
        with conn:
            conn.settimeout(30)
            h = hashlib.sha256()
            n = 0
            start = time.monotonic()
            result = {}
            try:
                conn.sendall(self.greeting)
                while chunk := conn.recv(16384):
                    h.update(chunk)
                    n += len(chunk)
                    ahead = n / self.rate - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
            except OSError as e:
                result["read_error"] = repr(e)
            result.update(bytes=n, sha=h.hexdigest(), eof_at=time.monotonic())
            if self.answer is None:
                if self.watch and "read_error" not in result:
                    result["reset_after_end"] = reset_within(conn, self.watch)
                self.results.put(result)
                # Silent, and open: only the proxy may end the tunnel.
                time.sleep(6)
                return
            try:
                conn.sendall(self.answer)
                conn.shutdown(socket.SHUT_WR)
            except OSError as e:
                result["answer_error"] = repr(e)
            self.results.put(result)

    def result(self):
        return self.results.get(timeout=30)


def reset_within(conn, bound):
    """Seconds until `conn`, whose peer's end has been read, is reset (or
    closed both ways), or None if not within `bound`. Asked of poll() alone:
    a send would draw a reset from any closed socket."""
    start = time.monotonic()
    p = select.poll()
    p.register(conn, select.POLLERR | select.POLLHUP)
    if p.poll(bound * 1000):
        return time.monotonic() - start
    return None


def recv_to_end(s, deadline=30):
    """Everything until the end of stream (a reset ends it too), and when
    the end came."""
    s.settimeout(deadline)
    got = bytearray()
    with contextlib.suppress(ConnectionResetError):
        while chunk := s.recv(1 << 16):
            got += chunk
    return bytes(got), time.monotonic()


def through_socket(s, payload):
    with s:
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        return recv_to_end(s)


def through_h2(addr, port, payload):
    c = H2Client(addr)
    sid = c.connect(f"127.0.0.1:{port}")
    assert c.answer(sid) == 200
    assert c.send(sid, payload, end_stream=True) == len(payload)
    st = c.stream(sid)
    c.pump(lambda: st["ended"] or st["reset"] is not None, deadline=30)
    at = time.monotonic()
    c.close()
    return bytes(st["data"]), at


def http_connect(addr, port):
    host, p = addr.rsplit(":", 1)
    s = socket.create_connection((host, int(p)), timeout=peers.TIMEOUT)
    s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert peers.recv_head(s).startswith(b"HTTP/1.1 200 ")
    return s


# The kind of listener the client reaches directly, or of the hop the entry
# listener goes through (to our own listener of that kind).
LISTENERS = ["socks5", "http", "raw", "h2"]
HOPS = ["socks5", "http", "h2", "raw", "trojan", "ss"]


def back_listener(kind, port, target_port, pki):
    head = f'[[listeners]]\nname = "back"\nbind = "127.0.0.1:{port}"\n'
    return head + {
        "socks5": 'protocols = ["socks5"]\n',
        "http": 'protocols = ["http"]\n',
        "h2": 'protocols = ["h2"]\n',
        "h2-tls": f'protocols = ["h2"]\ntls = {{ cert = "{pki["cert"]}", key = "{pki["key"]}" }}\n',
        "http-tls": f'protocols = ["http"]\ntls = {{ cert = "{pki["cert"]}", key = "{pki["key"]}" }}\n',
        "raw": f'protocols = ["raw"]\nfixed_target = "127.0.0.1:{target_port}"\n',
        "trojan": (f'protocols = ["trojan"]\ntls = {{ cert = "{pki["cert"]}", key = "{pki["key"]}" }}\n'
                   f'[listeners.trojan]\npassword = "{PASSWORD}"\n'),
        "ss": f'protocols = ["shadowsocks"]\n[listeners.shadowsocks]\nmethod = "aes-256-gcm"\npassword = "{PASSWORD}"\n',
    }[kind]


def hop_uri(kind, port):
    return {
        "socks5": f"socks5://127.0.0.1:{port}",
        "http": f"http://127.0.0.1:{port}",
        "h2": f"h2://127.0.0.1:{port}",
        "h2-tls": f"h2+tls://localhost:{port}",
        "raw": f"raw://127.0.0.1:{port}",
        "trojan": f"trojan://{PASSWORD}@localhost:{port}",
        "ss": f"ss://aes-256-gcm:{PASSWORD}@127.0.0.1:{port}",
    }[kind]


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("half-close-pki")
    peers.make_server_pki(d, "Half Close Test CA")
    return {"ca": str(d / "ca.pem"), "cert": str(d / "server.pem"), "key": str(d / "server.key")}


def run_case(start_service, monkeypatch, pki, path, payload, target):
    """Starts the service for `path` ("listener-KIND" or "hop-KIND"), sends
    `payload` and half-closes; what came back and when its end came."""
    how, kind = path.split("-", 1)
    port = peers.free_port()
    if how == "listener":
        toml = "version = 1\n" + back_listener(kind, port, target.port, pki)
        start_service(toml)
        addr = f"127.0.0.1:{port}"
        if kind == "h2":
            return through_h2(("127.0.0.1", port), target.port, payload)
        if kind == "socks5":
            s = peers.socks5_tunnel(addr, target.port)
        elif kind == "http":
            s = http_connect(addr, target.port)
        else:
            s = socket.create_connection(("127.0.0.1", port), timeout=peers.TIMEOUT)
        return through_socket(s, payload)
    monkeypatch.setenv("SSL_CERT_FILE", pki["ca"])
    toml = f"""version = 1
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["socks5"]

{back_listener(kind, port, target.port, pki)}
[[upstreams]]
id = "hop"
uri = "{hop_uri(kind, port)}"

[[upstream_groups]]
id = "chain"
members = ["hop"]

[[rules]]
id = "entry-out"
match = {{ listener = "entry" }}
upstream_group = "chain"
"""
    handle = start_service(toml)
    return through_socket(peers.socks5_tunnel(handle.bound_addresses()["entry"], target.port), payload)


PATHS = [f"listener-{k}" for k in LISTENERS] + [f"hop-{k}" for k in HOPS]


# The second after a half-close counts once the client's bytes have left
# the proxy: a target that needs longer than that to take them still gets
# every byte, and its answer comes back whole. Through a hop the hop's
# service holds what its target has not taken yet; the entry waits for the
# hop to end the tunnel.
@pytest.mark.parametrize("path", PATHS)
def test_a_slow_target_gets_the_whole_request_and_its_answer_comes_back(start_service, monkeypatch, pki, path):
    target = SlowTarget(RATE, ANSWER)
    try:
        payload = os.urandom(SIZE)
        got, _ = run_case(start_service, monkeypatch, pki, path, payload, target)
        seen = target.result()
        assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
        assert "answer_error" not in seen, seen
        assert (len(got), sha(got)) == (len(ANSWER), sha(ANSWER))
    finally:
        target.close()


# A target that has every byte and stays silent is cut about a second after
# it had the last one, as before; through a hop, by the hop's service, whose
# end then reaches the client.
@pytest.mark.parametrize("path", PATHS)
def test_a_silent_target_is_cut_a_second_after_it_has_the_last_byte(start_service, monkeypatch, pki, path):
    target = SlowTarget(RATE, None)
    try:
        payload = os.urandom(SIZE)
        got, ended_at = run_case(start_service, monkeypatch, pki, path, payload, target)
        seen = target.result()
        assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
        assert got == b""
        after = ended_at - seen["eof_at"]
        print(f"cut {after:.3f} s after the target had the last byte")
        # One second, plus up to a quarter of it between looks at the queue.
        assert 0.7 <= after <= 1.8, f"cut {after:.2f} s after the target had the last byte"
    finally:
        target.close()


# ---- HTTP/2 clients that end their stream, then their connection ----

H2_TOML = """version = 1
[[listeners]]
name = "h2"
bind = "127.0.0.1:0"
protocols = ["h2"]
{tls}
"""


def failures(handle):
    for line in handle.metrics_text().splitlines():
        if line.startswith("corvane_connection_failures_total"):
            return float(line.split()[-1])
    return 0.0


def drain_then_close(sock, raw=None):
    """Reads what is still coming until the service's end, then closes: a
    close with unread bytes would be a reset, not an orderly close."""
    reader = raw or sock
    reader.settimeout(5)
    with contextlib.suppress(OSError, ssl.SSLError):
        while reader.recv(65536):
            pass
    if raw:
        raw.close()
    sock.close()


def end_connection(c, how):
    if how == "goaway-fin":
        c.conn.close_connection()
        c.flush()
        c.sock.shutdown(socket.SHUT_WR)
        drain_then_close(c.sock)
    elif how == "fin":
        c.sock.shutdown(socket.SHUT_WR)
        drain_then_close(c.sock)
    elif how == "tls-close-notify":
        # unwrap() sends close_notify and waits for the service's.
        c.sock.settimeout(5)
        with contextlib.suppress(OSError, ssl.SSLError):
            plain = c.sock.unwrap()
            plain.shutdown(socket.SHUT_WR)
            drain_then_close(plain)
        c.sock.close()
    elif how == "tls-no-close-notify":
        # The TCP connection ends under the TLS layer: no close_notify.
        raw = socket.socket(fileno=os.dup(c.sock.fileno()))
        raw.shutdown(socket.SHUT_WR)
        drain_then_close(c.sock, raw)
    elif how == "tcp-reset":
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.sock.close()
    elif how == "rst-stream":
        for sid in list(c.streams):
            c.conn.reset_stream(sid, error_code=8)  # CANCEL
        c.flush()
        time.sleep(0.2)
        c.sock.close()


ORDERLY = ["goaway-fin", "fin", "tls-close-notify", "tls-no-close-notify"]


def tls_context(pki):
    ctx = ssl.create_default_context(cafile=pki["ca"])
    ctx.check_hostname = False  # h2peers wraps without a server name
    ctx.set_alpn_protocols(["h2"])
    return ctx


def h2_service(start_service, pki, tls):
    table = f'tls = {{ cert = "{pki["cert"]}", key = "{pki["key"]}" }}' if tls else ""
    handle = start_service(H2_TOML.format(tls=table))
    host, port = handle.bound_addresses()["h2"].rsplit(":", 1)
    return handle, (host, int(port))


# The stream was ended (END_STREAM) and every byte taken by the service
# before the client closed its connection in order: the target reading
# slowly still gets all of it, then its end; nothing is counted as failed.
@pytest.mark.parametrize("how", ORDERLY)
def test_end_stream_then_an_orderly_close_delivers_every_byte(start_service, pki, how):
    tls = how.startswith("tls")
    handle, addr = h2_service(start_service, pki, tls)
    ctx = tls_context(pki) if tls else None
    target = SlowTarget(RATE, ANSWER)
    try:
        before = failures(handle)
        c = H2Client(addr, tls=ctx)
        sid = c.connect(f"127.0.0.1:{target.port}")
        assert c.answer(sid) == 200
        payload = os.urandom(2 << 20)
        assert c.send(sid, payload, end_stream=True) == len(payload)
        # All of it is on its way (within the windows); the client goes a
        # moment later.
        c.pump(lambda: False, deadline=0.3)
        end_connection(c, how)
        seen = target.result()
        assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
        # The end came as a FIN after the last byte, not a reset.
        assert "read_error" not in seen, seen
        assert peers.wait_for_idle(handle, deadline=5), handle.status()
        assert failures(handle) == before
    finally:
        target.close()


# A client that leaves while its side is open (a reset of its connection or
# of the stream, or an orderly close without END_STREAM) is still a
# departure: the target, which never reads, sees it within a second. Only
# the reset of the connection counts as a failure.
@pytest.mark.parametrize("how,failed", [("tcp-reset", True), ("rst-stream", False), ("goaway-fin", False),
                                        ("fin", False)])
def test_leaving_with_the_stream_open_resets_the_target(start_service, how, failed):
    from test_h2_endings import Sink, fill

    sink = Sink()
    handle = start_service(H2_TOML.format(tls=""))
    try:
        host, port = handle.bound_addresses()["h2"].rsplit(":", 1)
        before = failures(handle)
        c = H2Client((host, int(port)))
        sid = c.connect(f"127.0.0.1:{sink.port}")
        assert c.answer(sid) == 200
        assert fill(c, [sid])[sid] > 0
        end_connection(c, how)
        took = sink.gone_within(1, 3)
        assert took is not None and took <= 1.0, took
        assert peers.wait_for_idle(handle, deadline=5), handle.status()
        assert failures(handle) - before == (1 if failed else 0)
    finally:
        sink.close()


# A filled tunnel whose client resets its stream with INTERNAL_ERROR fails
# with the stream's own reason, as the log shows it.
def test_a_reset_with_internal_error_is_logged_with_its_code():
    from child_service import ChildService
    from conftest import MODULE_DIR
    from test_h2_endings import Sink, fill

    sink = Sink()
    svc = ChildService(MODULE_DIR, H2_TOML.format(tls=""))
    try:
        c = H2Client(svc.addr("h2"))
        sid = c.connect(f"127.0.0.1:{sink.port}")
        assert c.answer(sid) == 200
        assert fill(c, [sid])[sid] > 0
        c.conn.reset_stream(sid, error_code=2)  # INTERNAL_ERROR
        c.flush()
        assert sink.gone_within(1, 3) is not None
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and "relay failed" not in svc.errors():
            time.sleep(0.05)
        (line,) = [l for l in svc.errors().splitlines() if "relay failed" in l]
        assert 'reason="stream error: INTERNAL_ERROR"' in line, line
        c.close()
    finally:
        sink.close()
        code, errors = svc.stop()
    assert code == 0, errors


# ---- HTTP/2 streams that end before their 200 has come back ----

BURST = 60 << 10


def burst(addr, ctx, target_port, payload, reset_code=None, goaway=False):
    """Writes the preface, SETTINGS, a CONNECT, `payload` in DATA frames
    ending with END_STREAM and, when asked, an RST_STREAM or a GOAWAY, all
    in one write before anything is read: the stream ends before its 200
    can have come back. The socket (TLS when `ctx` is given)."""
    import h2.config
    import h2.connection

    sock = socket.create_connection(addr, timeout=peers.TIMEOUT)
    if ctx:
        sock = ctx.wrap_socket(sock)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                                validate_outbound_headers=False))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "CONNECT"), (":authority", f"127.0.0.1:{target_port}")])
    view = memoryview(payload)
    while view:
        n = min(len(view), conn.max_outbound_frame_size)
        conn.send_data(sid, bytes(view[:n]), end_stream=n == len(view))
        view = view[n:]
    if reset_code is not None:
        conn.reset_stream(sid, error_code=reset_code)
    if goaway:
        conn.close_connection()
    sock.sendall(conn.data_to_send())
    return sock


def fin_under(sock):
    """Ends the TCP connection's sending side beneath any TLS layer."""
    raw = socket.socket(fileno=os.dup(sock.fileno()))
    raw.shutdown(socket.SHUT_WR)
    return raw


LIBC = ctypes.PyDLL(None, use_errno=True)
SIOCOUTQNSD = 0x894B  # bytes not sent yet (a FIN counts as one)
FIONREAD = 0x541B
TCP_ESTABLISHED, TCP_FIN_WAIT1, TCP_FIN_WAIT2, TCP_CLOSE_WAIT = 1, 4, 5, 8


def reset_behind(sock, fin):
    """Resets the TCP connection right behind what was sent and, with `fin`,
    behind a FIN (beneath any TLS layer: no close_notify). What was sent has
    left the socket first: a close that resets drops what is not sent yet.
    The service's own FIN must not have come in between (a close can then
    reset nothing): the caller keeps it queued behind bytes the client does
    not take."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    deadline = time.monotonic() + 5
    while struct.unpack("i", fcntl.ioctl(sock.fileno(), SIOCOUTQNSD, b"\0" * 4))[0]:
        assert time.monotonic() < deadline, "the service takes nothing"
    if fin:
        # Through a call that keeps the interpreter lock: taking it back
        # after the FIN could hold the client for milliseconds behind the
        # target's threads, and the reset would come late.
        assert LIBC.shutdown(sock.fileno(), socket.SHUT_WR) == 0, os.strerror(ctypes.get_errno())
    state = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
    sock.close()
    assert state in ((TCP_FIN_WAIT1, TCP_FIN_WAIT2) if fin else (TCP_ESTABLISHED, TCP_CLOSE_WAIT)), state


# (TLS, how the client goes right after its burst). "fin" over TLS is a
# FIN without close_notify; "rst-no-error" keeps the connection open until
# the target has had everything.
BURST_ORDERLY = [(False, "fin"), (False, "goaway-fin"), (False, "rst-no-error"), (True, "fin"), (True, "goaway-fin"),
                 (True, "close-notify-fin"), (True, "rst-no-error")]


# A stream ended in order is delivered whatever the state of its tunnel:
# here all of it, END_STREAM and the client's end arrive in one burst,
# before the 200 has gone out. The tunnel opens, the target gets every byte
# and a FIN; its answer has nowhere to go. Not counted as a failure.
@pytest.mark.parametrize("tls,how", BURST_ORDERLY, ids=[f"{'tls' if t else 'plain'}-{h}" for t, h in BURST_ORDERLY])
def test_a_stream_ended_in_order_before_its_200_is_delivered(start_service, pki, tls, how):
    handle, addr = h2_service(start_service, pki, tls)
    target = SlowTarget(RATE, ANSWER)
    try:
        before = failures(handle)
        for run in range(3):
            payload = os.urandom(BURST)
            sock = burst(addr, tls_context(pki) if tls else None, target.port, payload,
                         reset_code=0 if how == "rst-no-error" else None, goaway=how == "goaway-fin")
            if how == "close-notify-fin":
                # The service's frames are still coming: unwrap() sends
                # close_notify, then may give up on them; what is left is
                # read beneath TLS, as a close with unread bytes would be a
                # reset.
                raw = socket.socket(fileno=os.dup(sock.fileno()))
                sock.settimeout(5)
                with contextlib.suppress(OSError, ssl.SSLError):
                    sock.unwrap()
                with contextlib.suppress(OSError):
                    raw.shutdown(socket.SHUT_WR)
                drain_then_close(sock, raw)
            elif how == "rst-no-error":
                seen = target.result()
            elif tls:
                drain_then_close(sock, fin_under(sock))
            else:
                sock.shutdown(socket.SHUT_WR)
                drain_then_close(sock)
            if how != "rst-no-error":
                seen = target.result()
            assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), (run, seen)
            assert "read_error" not in seen, (run, seen)
            if how == "rst-no-error":
                # The connection outlived the stream; now it ends in order.
                if tls:
                    drain_then_close(sock, fin_under(sock))
                else:
                    sock.shutdown(socket.SHUT_WR)
                    drain_then_close(sock)
            assert peers.wait_for_idle(handle, deadline=5), (run, handle.status())
        assert failures(handle) == before
    finally:
        target.close()


# ---- the service's own cut on a TLS listener ----


class TlsClient:
    """A TLS client over memory BIOs, so that it can send its close_notify
    without waiting for the service's, and tell how the service's side
    ended: a close_notify, a bare FIN or a reset."""

    def __init__(self, port, ca):
        ctx = ssl.create_default_context(cafile=ca)
        # A FIN without close_notify must not pass for a clean end.
        ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=peers.TIMEOUT)
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_hostname="localhost")
        self._call(self.tls.do_handshake)

    def _send_out(self):
        if data := self.outgoing.read():
            self.sock.sendall(data)

    def _take_in(self):
        data = self.sock.recv(1 << 16)
        if data:
            self.incoming.write(data)
        else:
            self.incoming.write_eof()

    def _call(self, op, *args):
        while True:
            try:
                result = op(*args)
                self._send_out()
                return result
            except ssl.SSLWantReadError:
                self._send_out()
                self._take_in()

    def sendall(self, data):
        view = memoryview(data)
        while view:
            view = view[self._call(self.tls.write, view[:1 << 16]):]

    def recv_head(self):
        got = b""
        while b"\r\n\r\n" not in got:
            got += self._call(self.tls.read, 1)
        return got

    def close_notify(self):
        """Ends the client's side as a TLS peer does: close_notify, and the
        TCP connection left open both ways."""
        with contextlib.suppress(ssl.SSLWantReadError):
            self.tls.unwrap()
        self._send_out()

    def service_end(self, deadline=30):
        """What came before the service's end, how it ended ("close_notify,
        fin": a close_notify, then the FIN and nothing between; "no
        close_notify: ..." for a FIN without it; "reset"), and when."""
        self.sock.settimeout(deadline)
        got = bytearray()
        try:
            while True:
                try:
                    chunk = self._call(self.tls.read, 1 << 16)
                except ssl.SSLZeroReturnError:
                    break
                except ssl.SSLError as e:
                    return bytes(got), f"no close_notify: {e.reason}", time.monotonic()
                if not chunk:
                    break  # the close_notify, as the library tells it before ours has gone
                got += chunk
            at = time.monotonic()
            self.sock.settimeout(2)
            after = self.sock.recv(1 << 16)
            return bytes(got), "close_notify, fin" if after == b"" else f"close_notify, then {after!r}", at
        except ConnectionResetError:
            return bytes(got), "reset", time.monotonic()

    def close(self):
        self.sock.close()


def trojan_request(port):
    key = hashlib.sha224(PASSWORD.encode()).hexdigest().encode()
    return key + b"\r\n\x01\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port) + b"\r\n"


# The tunnel is cut a second after a silent target had the last byte of a
# half-closed request: an end the service decides itself, so a TLS client
# is told in order (close_notify, then FIN), as a client of a plain
# listener gets a FIN; a hop in front then sees an ordinary end, not a
# truncated connection.
@pytest.mark.parametrize("kind", ["trojan", "http-tls"])
def test_the_cut_of_a_tls_listener_sends_close_notify_then_fin(start_service, pki, kind):
    target = SlowTarget(RATE, None)
    port = peers.free_port()
    start_service("version = 1\n" + back_listener(kind, port, target.port, pki))
    c = TlsClient(port, pki["ca"])
    try:
        payload = os.urandom(256 << 10)
        if kind == "trojan":
            c.sendall(trojan_request(target.port))
        else:
            c.sendall(f"CONNECT 127.0.0.1:{target.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            assert c.recv_head().startswith(b"HTTP/1.1 200 ")
        c.sendall(payload)
        c.close_notify()
        got, how, ended_at = c.service_end()
        seen = target.result()
        assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
        assert (got, how) == (b"", "close_notify, fin")
        after = ended_at - seen["eof_at"]
        assert 0.7 <= after <= 1.8, f"cut {after:.2f} s after the target had the last byte"
    finally:
        c.close()
        target.close()


def h2_frame_types(data):
    """The type of each HTTP/2 frame in `data`, a server's frames in order."""
    types = []
    at = 0
    while at + 9 <= len(data):
        types.append(data[at + 3])
        at += 9 + int.from_bytes(data[at:at + 3], "big")
    return types


# An HTTP/2 connection over TLS ends in order too, whoever ends it and
# whatever frames came before: the service's own close (its GOAWAY once the
# connection has carried no tunnel for the handshake limit) and its answer
# to a client's close_notify (after a GOAWAY or not, with the client's FIN
# or not, after a stream it ended in order or not) are a close_notify, then
# the FIN. A stream ended in order is delivered whole, then a FIN.
TLS_ENDS = ["service-idle-close"] + [f"client-{before}close-notify{fin}" for before in ("", "goaway-", "stream-goaway-")
                                     for fin in ("", "-fin")]


@pytest.mark.parametrize("how", TLS_ENDS)
def test_an_h2_tls_connection_ends_with_close_notify_then_fin(start_service, pki, how):
    import h2.config
    import h2.connection
    import h2.events

    table = f'tls = {{ cert = "{pki["cert"]}", key = "{pki["key"]}" }}'
    handle = start_service(H2_TOML.format(tls=table) + '[timeouts]\nhandshake = "1s"\n')
    port = int(handle.bound_addresses()["h2"].rsplit(":", 1)[1])
    target = SlowTarget(1 << 40, None, watch=1.0)
    runs = 1 if how == "service-idle-close" else 5 if "stream" in how else 10
    ends = []
    try:
        for run in range(runs):
            c = TlsClient(port, pki["ca"])
            try:
                conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                                            validate_outbound_headers=False))
                conn.initiate_connection()
                if how.startswith("client-"):
                    # The client's end comes once the service has taken its
                    # SETTINGS (nothing of the service's is left unread).
                    c.sendall(conn.data_to_send())
                    while not any(isinstance(ev, h2.events.SettingsAcknowledged)
                                  for ev in conn.receive_data(c._call(c.tls.read, 1 << 16))):
                        pass
                payload = os.urandom(BURST)
                if "stream" in how:
                    sid = conn.get_next_available_stream_id()
                    conn.send_headers(sid, [(":method", "CONNECT"), (":authority", f"127.0.0.1:{target.port}")])
                    view = memoryview(payload)
                    while view:
                        n = min(len(view), conn.max_outbound_frame_size)
                        conn.send_data(sid, bytes(view[:n]), end_stream=n == len(view))
                        view = view[n:]
                if "goaway" in how:
                    conn.close_connection()
                c.sendall(conn.data_to_send())
                if how.startswith("client-"):
                    c.close_notify()
                if how.endswith("-fin"):
                    # (Refused once the service has reset the connection.)
                    with contextlib.suppress(OSError):
                        c.sock.shutdown(socket.SHUT_WR)
                got, end, _ = c.service_end()
                ends.append(end)
                if how == "service-idle-close":
                    assert h2_frame_types(got)[-1] == 0x7, h2_frame_types(got)  # GOAWAY
                if "stream" in how:
                    seen = target.result()
                    assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), (run, seen)
                    assert "read_error" not in seen and seen["reset_after_end"] is None, (run, seen)
            finally:
                c.close()
            assert peers.wait_for_idle(handle, deadline=5), (run, handle.status())
        assert ends == ["close_notify, fin"] * runs, f"{ends.count('close_notify, fin')} of {runs} in order: {ends}"
    finally:
        target.close()


# The same cut on an HTTP/2 listener ends the stream with END_STREAM, not a
# reset, and leaves the connection to its other streams.
@pytest.mark.parametrize("tls", [False, True], ids=["h2", "h2-tls"])
def test_the_cut_of_an_h2_stream_ends_it_with_end_stream(start_service, pki, tls):
    handle, addr = h2_service(start_service, pki, tls)
    ctx = tls_context(pki) if tls else None
    target = SlowTarget(RATE, None)
    try:
        c = H2Client(addr, tls=ctx)
        sid = c.connect(f"127.0.0.1:{target.port}")
        assert c.answer(sid) == 200
        payload = os.urandom(256 << 10)
        assert c.send(sid, payload, end_stream=True) == len(payload)
        st = c.stream(sid)
        c.pump(lambda: st["ended"] or st["reset"] is not None, deadline=30)
        ended_at = time.monotonic()
        seen = target.result()
        assert (seen["bytes"], seen["sha"]) == (len(payload), sha(payload)), seen
        assert (st["ended"], st["reset"], bytes(st["data"])) == (True, None, b"")
        assert 0.7 <= ended_at - seen["eof_at"] <= 1.8
        # The connection still carries a new tunnel.
        assert not c.closed
        assert c.answer(c.connect(f"127.0.0.1:{target.port}")) == 200
        c.close()
    finally:
        target.close()


# A stream that ended its side and then left in order (RST_STREAM NO_ERROR,
# its connection kept) takes no more of the tunnel's answer: a target that
# never stops sending does not hold the tunnel open past the second.
def test_a_target_that_keeps_talking_after_the_stream_left_is_cut(start_service, pki):
    handle, addr = h2_service(start_service, pki, False)
    target = peers.Talker()
    try:
        c = H2Client(addr)
        sid = c.connect(f"127.0.0.1:{target.port}")
        assert c.answer(sid) == 200
        assert c.send(sid, b"r" * 1000, end_stream=True) == 1000
        c.pump(lambda: len(c.stream(sid)["data"]) >= 1 << 20, deadline=5)
        c.conn.reset_stream(sid, error_code=0)  # NO_ERROR
        c.flush()
        left_at = time.monotonic()
        c.pump(lambda: bool(target.cut), deadline=5)
        assert target.cut, "the tunnel still holds its target"
        assert target.cut[0] - left_at < 2.5, f"cut {target.cut[0] - left_at:.2f} s after the stream left"
        # What the client sent, then its end, reached the target before.
        assert [got for got, _ in target.ends] == [1000]
        assert not c.closed
        c.close()
    finally:
        target.close()


class Departures(peers.ThreadedTarget):
    """Reads each connection to its end and notes how the service ended it:
    "reset", "fin" or "open" (not ended yet). A service may have passed the
    client's END_STREAM on as a FIN before it read the client's reset: the
    reset must then follow within a second (see reset_within)."""

    def __init__(self):
        self.ends = []
        self.lock = threading.Lock()
        super().__init__()

    def _serve(self, conn):
        with self.lock:
            i = len(self.ends)
            self.ends.append("open")
        end = "fin"
        with conn:
            conn.settimeout(30)
            try:
                while conn.recv(65536):
                    pass
                if reset_within(conn, 1.0) is not None:
                    end = "reset"
            except OSError:
                end = "reset"
        with self.lock:
            self.ends[i] = end

    def seen(self):
        with self.lock:
            return list(self.ends)


# (TLS, how the client leaves) right after a burst whose stream ended with
# END_STREAM: a reset of the stream with a code other than NO_ERROR, or of
# the TCP connection, is a departure, before the 200 as after it.
BURST_DEPARTURES = [(False, "rst-cancel"), (False, "rst-internal-error"), (False, "tcp-reset"), (True, "rst-cancel"),
                    (True, "tcp-reset")]


@pytest.mark.parametrize("tls,how", BURST_DEPARTURES,
                         ids=[f"{'tls' if t else 'plain'}-{h}" for t, h in BURST_DEPARTURES])
def test_a_stream_reset_before_its_200_is_not_delivered(start_service, pki, tls, how):
    handle, addr = h2_service(start_service, pki, tls)
    target = Departures()
    try:
        for run in range(3):
            code = {"rst-cancel": 8, "rst-internal-error": 2}.get(how)
            sock = burst(addr, tls_context(pki) if tls else None, target.port, os.urandom(BURST), reset_code=code)
            if how == "tcp-reset":
                reset_behind(sock, fin=False)
            # Long enough for a tunnel to have opened and been reset.
            time.sleep(1.5)
            # Not connected, or reset at once: never an end of stream, never
            # left open.
            assert all(end == "reset" for end in target.seen()), (run, target.seen())
            sock.close()
            assert peers.wait_for_idle(handle, deadline=5), (run, handle.status())
    finally:
        target.close()


# A reset of the client's connection is the departure of its tunnels, also
# of one whose stream it had ended: after the 200, its data with END_STREAM
# and the reset right behind (nothing waited for but the bytes leaving the
# client's socket), the target is reset, not given the rest and a FIN as an
# orderly end, and the failure is counted. A fast target has taken every
# byte when the service reads the reset behind them: only its end tells; a
# slow one (the service still holds most of the bytes) gets less than was
# sent. A reset right behind the connection's FIN is a departure all the
# same, whether the service has read the FIN by then or not. The service
# may have passed END_STREAM on as a FIN just before the reset: the reset
# then follows within the second.
RESET_CASES = [(tls, size, end) for tls in (False, True) for size in ("60k-fast", "1m-slow")
               for end in ("reset", "fin-then-reset")]
RESET_RUNS = 20
# What the target sends first when the client ends with a FIN: far more
# than the client's small receive buffer takes while it reads nothing (its
# windows let all of it come), so that the service's answer to that FIN,
# its own FIN, waits behind it and cannot reach the client before the
# client's reset (a close then resets nothing).
GREETING = os.urandom(1 << 20)


@pytest.mark.parametrize("tls,size,end", RESET_CASES,
                         ids=[f"{'h2-tls' if t else 'h2'}-{s}-{e}" for t, s, e in RESET_CASES])
def test_a_connection_reset_after_end_stream_resets_the_target(start_service, pki, tls, size, end):
    import h2.settings

    handle, addr = h2_service(start_service, pki, tls)
    slow = size == "1m-slow"
    fin = end == "fin-then-reset"
    target = SlowTarget(256 << 10 if slow else 1 << 40, None, watch=1.0, greeting=GREETING if fin else b"")
    try:
        for run in range(RESET_RUNS):
            before = failures(handle)
            c = H2Client(addr, tls=tls_context(pki) if tls else None, rcvbuf=4096 if fin else None)
            if fin:
                c.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 1 << 24})
                c.conn.increment_flow_control_window(1 << 24)
            sid = c.connect(f"127.0.0.1:{target.port}")
            assert c.answer(sid) == 200
            payload = os.urandom((1 << 20) if slow else 60_000)
            assert c.conn.local_flow_control_window(sid) >= len(payload)
            view = memoryview(payload)
            while view:
                n = min(len(view), c.conn.max_outbound_frame_size)
                c.conn.send_data(sid, bytes(view[:n]), end_stream=n == len(view))
                view = view[n:]
            c.flush()
            if fin:
                # The greeting is on its way and fills the client's window.
                deadline = time.monotonic() + 5
                while struct.unpack("i", fcntl.ioctl(c.sock.fileno(), FIONREAD, b"\0" * 4))[0] < 1024:
                    assert time.monotonic() < deadline, "the greeting does not come"
                    time.sleep(0.001)
            reset_behind(c.sock, fin)
            reset_at = time.monotonic()
            seen = target.result()
            if slow:
                assert seen["bytes"] < len(payload), (run, seen)
            if "read_error" in seen:
                assert "ConnectionResetError" in seen["read_error"], (run, seen)
                reset_seen = seen["eof_at"]
            else:
                # A FIN first: the reset follows within the second.
                assert seen["reset_after_end"] is not None, (run, seen)
                reset_seen = seen["eof_at"] + seen["reset_after_end"]
            assert reset_seen - reset_at < 1.0, (run, reset_seen - reset_at)
            assert peers.wait_for_idle(handle, deadline=5), (run, handle.status())
            assert failures(handle) - before == 1, run
    finally:
        target.close()


def child_failures(svc):
    import urllib.request

    with urllib.request.urlopen(f"http://{svc.addresses['_admin']}/metrics", timeout=peers.TIMEOUT) as r:
        for line in r.read().decode().splitlines():
            if line.startswith("corvane_connection_failures_total"):
                return float(line.split()[-1])
    return 0.0


# Each tunnel whose client ended its stream and then reset its connection
# is counted as failed, and each such failure has its line, whichever of
# the tunnel's relay and the connection's end sees it first.
@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_every_counted_h2_failure_has_its_line(pki, tls):
    from child_service import ChildService
    from conftest import MODULE_DIR
    from test_h2_endings import active_connections

    table = f'tls = {{ cert = "{pki["cert"]}", key = "{pki["key"]}" }}' if tls else ""
    svc = ChildService(MODULE_DIR, H2_TOML.format(tls=table) + '[admin]\nbind = "127.0.0.1:0"\n')
    target = SlowTarget(RATE, ANSWER)
    runs = 6
    try:
        before = child_failures(svc)
        for _ in range(runs):
            c = H2Client(svc.addr("h2"), tls=tls_context(pki) if tls else None)
            sid = c.connect(f"127.0.0.1:{target.port}")
            assert c.answer(sid) == 200
            payload = os.urandom(256 << 10)
            assert c.send(sid, payload, end_stream=True) == len(payload)
            c.pump(lambda: False, deadline=0.1)
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.sock.close()
            target.result()
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and active_connections(svc):
                time.sleep(0.05)
        counted = child_failures(svc) - before
        lines = [l for l in svc.errors().splitlines() if "relay failed" in l]
        assert counted == runs, svc.errors()
        assert len(lines) == runs, svc.errors()
        assert all(" INFO conn{id=" in l and 'reason="h2 connection closed"' in l for l in lines), lines
    finally:
        target.close()
        code, errors = svc.stop()
    assert code == 0, errors


# Streams that already left in order no longer count towards the
# connection's concurrent streams: a burst of them, each reset with
# NO_ERROR right after its END_STREAM, opens no more tunnels at once than a
# connection may carry open streams.
def test_a_burst_of_streams_that_left_in_order_opens_no_more_tunnels_than_open_streams(start_service, pki):
    import h2.config
    import h2.connection
    from test_h2_endings import Sink

    handle, addr = h2_service(start_service, pki, False)
    sink = Sink()
    try:
        sock = socket.create_connection(addr, timeout=peers.TIMEOUT)
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                                                    validate_outbound_headers=False))
        conn.initiate_connection()
        for _ in range(300):
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, [(":method", "CONNECT"), (":authority", f"127.0.0.1:{sink.port}")])
            conn.send_data(sid, b"x" * 100, end_stream=True)
            conn.reset_stream(sid, error_code=0)
        sock.sendall(conn.data_to_send())
        time.sleep(0.5)
        opened = sink.count()
        print(f"{opened} tunnels opened")
        assert 0 < opened <= 100, opened
        sock.shutdown(socket.SHUT_WR)
        drain_then_close(sock)
        assert peers.wait_for_idle(handle, deadline=5), handle.status()
    finally:
        sink.close()


# Through one hop the back listener's cut is the only failure counted: the
# hop sees the tunnel end in order, whatever the hop's kind.
@pytest.mark.parametrize("hop", ["trojan", "h2", "h2-tls", "socks5"])
def test_a_silent_target_behind_a_hop_counts_one_failure(start_service, monkeypatch, pki, hop):
    handles = []

    def start(toml):
        handles.append(start_service(toml))
        return handles[-1]

    target = SlowTarget(RATE, None)
    try:
        got, _ = run_case(start, monkeypatch, pki, f"hop-{hop}", os.urandom(256 << 10), target)
        assert got == b""
        target.result()
        (handle,) = handles
        # An HTTP/2 hop's pooled connection stays, served by the back listener.
        kept = 1 if hop.startswith("h2") else 0
        deadline = time.monotonic() + 5
        while handle.status()["active_connections"] > kept and time.monotonic() < deadline:
            time.sleep(0.05)
        assert handle.status()["active_connections"] == kept, handle.status()
        assert failures(handle) == 1
    finally:
        target.close()
