"""Every failed route or hop says why in the log: a service run in a child
process (so its log can be read), one failing request per case through its
HTTP listener, then the log and the client's answer are checked."""

import base64
import contextlib
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import pytest

import peers
from peers import TIMEOUT, recv_exactly

BAD_GATEWAY = b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"
PROXY_AUTH_REQUIRED = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                       b'Proxy-Authenticate: Basic realm="corvane"\r\n'
                       b"Content-Length: 0\r\nConnection: close\r\n\r\n")
HOP_USER, HOP_PASSWORD = "hopuser", "hop-s3cret"

SERVE = r"""
import json, os, sys
import _corvane
handle = _corvane.PyCorvaneService.from_toml(os.environ["CORVANE_TEST_TOML"]).start()
if "CORVANE_TEST_SPARE_FDS" in os.environ:
    import resource
    n = len(os.listdir("/proc/self/fd")) + int(os.environ["CORVANE_TEST_SPARE_FDS"])
    resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
print(json.dumps(handle.bound_addresses()), flush=True)
sys.stdin.read()
handle.shutdown()
"""


class LoggedService:
    """The service of a TOML text in a child process; its log is read as it
    is written. `log()` stops the service and returns the whole log."""

    def __init__(self, module_file, toml, level="info", spare_fds=None):
        env = {k: v for k, v in os.environ.items() if k not in ("CORVANE_LOG", "NO_COLOR")}
        env.update(PYTHONPATH=os.path.dirname(module_file), CORVANE_LOG=level, NO_COLOR="1",
                   CORVANE_TEST_TOML=toml)
        if spare_fds is not None:
            # Descriptors left to the running service beyond those it holds.
            env["CORVANE_TEST_SPARE_FDS"] = str(spare_fds)
        self.proc = subprocess.Popen([sys.executable, "-c", SERVE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=TIMEOUT)
            self.reader.join(TIMEOUT)
            raise AssertionError(f"service did not start: {''.join(self.lines)}")
        self.addrs = json.loads(line)

    def _read(self):
        for line in self.proc.stderr:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()

    def wait_for(self, text):
        with self.changed:
            return self.changed.wait_for(lambda: any(text in line for line in self.lines), timeout=TIMEOUT)

    def log(self):
        # Standard error belongs to the reader: closing standard input is
        # what stops the service.
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.reader.join(TIMEOUT)
        return "".join(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def toml_for(uri):
    text = 'version = 1\n[[listeners]]\nname = "web"\nbind = "127.0.0.1:0"\nprotocols = ["http"]\n'
    if uri:
        text += (f'[[upstreams]]\nid = "up"\nuri = "{uri}"\n'
                 '[[upstream_groups]]\nid = "via"\nmembers = ["up"]\n[routing]\ndefault = "via"\n')
    return text


class OneShotServer:
    """Answers each connection with `serve(conn)` on its own thread."""

    def __init__(self, serve):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.serve = serve
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(TIMEOUT)
                try:
                    self.serve(conn)
                except (OSError, ssl.SSLError):
                    pass

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def self_signed():
    """A certificate for 127.0.0.1 that no trust store knows."""
    d = tempfile.mkdtemp(prefix="corvane-reason-pki-")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out",
                    "cert.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   cwd=d, check=True, capture_output=True)
    yield os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def closed_port():
    """A port bound but not listening: connects to it are refused, and no
    other test can take it meanwhile."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    yield s.getsockname()[1]
    s.close()


def socks5_no_method(conn):
    conn.recv(64)
    conn.sendall(b"\x05\xff")  # none of the offered methods is acceptable


def socks5_refuses(conn):
    conn.recv(64)
    conn.sendall(b"\x05\x00")
    conn.recv(512)
    conn.sendall(b"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00")  # 0x05: connection refused


def http_forbids(conn):
    head = b""
    while b"\r\n\r\n" not in head and (chunk := conn.recv(4096)):
        head += chunk
    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")


def tls_server(cert):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*cert)

    def serve(conn):
        with ctx.wrap_socket(conn, server_side=True):
            pass

    return serve


# Each case: how the request leaves (an upstream URI, or direct), the URL
# asked for, the failure recorded, and what the reason must say.
CASES = {
    "private-by-name": (lambda env: None, lambda env: f"http://localhost:{env['closed']}/", "Relay",
                        r"reserved or private target IP: (127\.0\.0\.1|::1)"),
    "refused-direct": (lambda env: None, lambda env: f"http://127.0.0.1:{env['closed']}/", "ConnectionRefused",
                       r"^connection refused$"),
    "refused-hop": (lambda env: f"socks5://127.0.0.1:{env['closed']}", lambda env: "http://example.invalid/",
                    "RouteHop", r"hop 0: connection to 127\.0\.0\.1:\d+ failed: connection refused"),
    "tls-verify": (lambda env: f"https://{HOP_USER}:{HOP_PASSWORD}@127.0.0.1:{env['tls'].port}",
                   lambda env: "http://example.invalid/", "RouteHop",
                   r"hop 0: tls handshake failed: .*certificate verify failed"),
    "hop-refuses-methods": (lambda env: f"socks5://{HOP_USER}:{HOP_PASSWORD}@127.0.0.1:{env['socks'].port}",
                            lambda env: "http://example.invalid/", "RouteHop",
                            r"hop 0: Socks5 handshake failed: method negotiation failed"),
    "socks5-reply-words": (lambda env: f"socks5://127.0.0.1:{env['refusing'].port}",
                           lambda env: "http://example.invalid/", "RouteHop",
                           r"SOCKS5 server returned error: 0x05, connection refused$"),
    "chain-hop-cannot-reach-next": (
        lambda env: f"socks5://127.0.0.1:{env['refusing'].port}__socks5://127.0.0.1:1",
        lambda env: "http://example.invalid/", "RouteHop",
        r"^hop 0: .*0x05, connection refused; hop 0 could not reach hop 1 at 127\.0\.0\.1:1$"),
    "http-hop-refuses-connect": (lambda env: f"http://127.0.0.1:{env['forbidding'].port}",
                                 lambda env: "http://example.invalid/", "RouteHop",
                                 r"^hop 0: .*handshake failed: the proxy refused the CONNECT \(403 Forbidden\)$"),
}


def field(line, name):
    """A field's value from a log line: bare or quoted with escapes."""
    m = re.search(rf' {name}=("(?:[^"\\]|\\.)*"|\S+)', line)
    assert m, f"no {name} in {line}"
    v = m.group(1)
    return re.sub(r"\\(.)", r"\1", v[1:-1]) if v.startswith('"') else v


def assert_one_refusal_record(log, reason):
    """The log holds one "inbound handshake failed" record, of the client's
    connection on listener "in", with `reason`."""
    records = [line for line in log.splitlines() if "inbound handshake failed" in line]
    assert len(records) == 1, log
    line = records[0]
    assert " INFO conn{id=" in line and "corvane_server::accept: inbound handshake failed" in line, line
    assert re.search(r"conn\{id=\d+ peer=127\.0\.0\.1:\d+\}", line), line
    assert field(line, "listener") == "in" and field(line, "reason") == reason, line


@pytest.mark.parametrize("case", CASES.keys())
def test_a_failed_open_logs_why_and_answers_502(module_file, self_signed, closed_port, case, monkeypatch):
    uri_of, url_of, failure, reason = CASES[case]
    socks = OneShotServer(socks5_no_method)
    tls = OneShotServer(tls_server(self_signed))
    refusing = OneShotServer(socks5_refuses)
    forbidding = OneShotServer(http_forbids)
    env = {"closed": closed_port, "socks": socks, "tls": tls, "refusing": refusing, "forbidding": forbidding}
    service = LoggedService(module_file, toml_for(uri_of(env)))
    try:
        host, port = service.addrs["web"].rsplit(":", 1)
        url = url_of(env)
        with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
            s.sendall(f"GET {url} HTTP/1.1\r\nHost: {url.split('/')[2]}\r\n\r\n".encode())
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        service.wait_for("corvane_runtime::supervisor: connection completed")
        log = service.log()
    finally:
        service.kill()
        socks.close()
        tls.close()
        refusing.close()
        forbidding.close()

    # The fixed answer, no more: the reason stays out of the client's view.
    assert answer == BAD_GATEWAY
    assert HOP_PASSWORD not in log and HOP_USER not in log, log
    warned = [line for line in log.splitlines() if "outbound connection failed" in line]
    assert len(warned) == 1, log
    line = warned[0]
    assert " WARN conn{id=" in line and "corvane_server::outbound:" in line, line
    assert re.search(reason, field(line, "reason")), line
    # The connection server's record carries the same connection.
    conn = re.search(r"(conn\{id=\d+ peer=127\.0\.0\.1:\d+\}:)", line).group(1)
    records = [l for l in log.splitlines() if "corvane_server: connection completed" in l]
    assert len(records) == 1 and conn in records[0], log
    assert field(records[0], "failure") == f"Some({failure})" and field(records[0], "route") == '"error"'


def test_h2_listener_warns_of_a_broken_connection(module_file):
    """A client that sends the preface and SETTINGS, then a frame that breaks
    the protocol: one WARN "H2 accept error", in the connection's context."""
    toml = 'version = 1\n[[listeners]]\nname = "h2"\nbind = "127.0.0.1:0"\nprotocols = ["h2"]\n'
    service = LoggedService(module_file, toml)
    try:
        host, port = service.addrs["h2"].rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
            s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
            # A DATA frame on stream 0 is a connection error.
            s.sendall(b"\x00\x00\x01\x00\x00\x00\x00\x00\x00x")
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
        log = service.log()
    finally:
        service.kill()
    warned = [line for line in log.splitlines() if "H2 accept error" in line]
    assert len(warned) == 1, log
    assert " WARN conn{id=" in warned[0] and "corvane_server::advanced: H2 accept error error=" in warned[0]



def ping_acking_client(addr):
    """An HTTP/2 client that notes the answer to its PING."""
    import h2.events
    from h2peers import H2Client

    class Client(H2Client):
        acked = False

        def on_event(self, ev):
            if isinstance(ev, h2.events.PingAckReceived):
                self.acked = True
            super().on_event(ev)

    return Client(addr)


@pytest.mark.parametrize("tunnel", [False, True], ids=["idle", "tunnel-ended-in-the-drain"])
def test_h2_listener_says_nothing_of_a_normal_stop(module_file, echo, tunnel):
    """A stop is not an accept error: an idle connection, or one whose
    tunnel ends during the drain, closes without "H2 accept error"."""
    toml = ('version = 1\n[process]\nshutdown_grace = "30s"\n'
            '[[listeners]]\nname = "h2"\nbind = "127.0.0.1:0"\nprotocols = ["h2"]\n')
    service = LoggedService(module_file, toml)
    client = None
    try:
        host, port = service.addrs["h2"].rsplit(":", 1)
        client = ping_acking_client((host, int(port)))
        if tunnel:
            sid = client.connect(f"127.0.0.1:{echo.port}")
            assert client.answer(sid) == 200
            client.send(sid, b"ping")
            assert client.read(sid, 4) == b"ping"
        else:
            # Its answer means the server has taken the preface and SETTINGS.
            client.conn.ping(b"corvane!")
            client.flush()
            assert client.pump(lambda: client.acked)
        service.proc.stdin.close()  # the stop begins
        if tunnel:
            assert service.wait_for("draining active connections"), "".join(service.lines)
            client.send(sid, b"", end_stream=True)
            client.pump(lambda: client.stream(sid)["ended"])
        log = service.log()
    finally:
        if client:
            client.close()
        service.kill()
    assert "corvane stopped" in log, log
    assert "drain timeout reached" not in log, log
    assert "H2 accept error" not in log, log


def flood_target():
    """A target that sends more than any window or socket buffer holds."""
    def serve(conn):
        conn.sendall(b"x" * (64 << 20))
    return OneShotServer(serve)


def reset_stream(code):
    def end(c, sid):
        c.conn.reset_stream(sid, code)
        c.flush()
    return end


def close_connection(c, sid):
    c.close()  # GOAWAY, then the socket closes


def reset_then_drop_tls(c, sid):
    # The usual end of a TLS client: no GOAWAY and no close_notify either.
    reset_stream(8)(c, sid)
    c.sock.close()


def stop_reading_then_close(c, sid):
    # Windows wide open and nothing read: the listener's writes to the
    # client block; then the client ends its side.
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    c.conn.increment_flow_control_window(32 << 20)
    c.conn.increment_flow_control_window(32 << 20, stream_id=sid)
    c.flush()
    time.sleep(1)
    c.sock.shutdown(socket.SHUT_WR)


# Each case: TLS or not, the tunnel's target, how the client ends it, and
# the "relay failed" reason that must stay (None: the end is a normal one).
H2_ENDINGS = {
    "stream-cancelled": (False, "echo", reset_stream(8), None),
    "stream-reset-without-error": (False, "echo", reset_stream(0), None),
    "connection-closed": (False, "echo", close_connection, None),
    "tls-closed-after-a-reset": (True, "echo", reset_then_drop_tls, None),
    "closed-while-the-listener-writes": (False, "flood", stop_reading_then_close, None),
    # Not a normal end: the client says something failed.
    "stream-reset-on-an-error": (False, "echo", reset_stream(2), "stream error: INTERNAL_ERROR"),
}


@pytest.mark.parametrize("case", H2_ENDINGS.keys())
def test_h2_tunnels_the_client_ends_are_not_failures(module_file, self_signed, echo, case):
    """An HTTP/2 client ends a tunnel by resetting its stream or closing its
    connection: no "relay failed", no WARN, unless it says it failed."""
    tls, target, end, failure = H2_ENDINGS[case]
    from h2peers import H2Client
    toml = inbound_toml(["h2"], self_signed if tls else None)
    service = LoggedService(module_file, toml, level="info,corvane_server::execute=debug")
    flood = flood_target() if target == "flood" else None
    try:
        host, port = service.addrs["in"].rsplit(":", 1)
        context = None
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        c = H2Client((host, int(port)), tls=context)
        sid = c.connect(f"127.0.0.1:{flood.port if flood else echo.port}")
        assert c.answer(sid) == 200
        if not flood:
            c.send(sid, b"ping")
            assert c.read(sid, 4) == b"ping"
        end(c, sid)
        assert service.wait_for("relay complete"), "".join(service.lines)
        c.sock.close()
        log = service.log()
    finally:
        service.kill()
        if flood:
            flood.close()
    failed = [line for line in log.splitlines() if "relay failed" in line]
    if failure is None:
        assert not failed, log
        assert not [line for line in log.splitlines() if " WARN " in line], log
        assert "reason=ClientClosed" in log, log
    else:
        assert len(failed) == 1 and " INFO conn{id=" in failed[0] and field(failed[0], "reason") == failure, log


def test_h2_listener_warns_when_a_200_cannot_be_sent(module_file):
    """The client resets its CONNECT stream while the hop is still opening;
    when the open succeeds there is no stream left for the 200."""
    asked = threading.Event()
    client_gone = threading.Event()
    answered = threading.Event()

    def slow_socks5(conn):
        conn.recv(64)
        conn.sendall(b"\x05\x00")
        conn.recv(512)
        asked.set()
        client_gone.wait(TIMEOUT)
        conn.sendall(b"\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00")
        answered.set()
        conn.recv(64)  # held open until the service lets go

    hop = OneShotServer(slow_socks5)
    toml = ('version = 1\n[[listeners]]\nname = "h2"\nbind = "127.0.0.1:0"\nprotocols = ["h2"]\n'
            f'[[upstreams]]\nid = "up"\nuri = "socks5://127.0.0.1:{hop.port}"\n'
            '[[upstream_groups]]\nid = "via"\nmembers = ["up"]\n[routing]\ndefault = "via"\n')
    service = LoggedService(module_file, toml)
    try:
        host, port = service.addrs["h2"].rsplit(":", 1)
        client = ping_acking_client((host, int(port)))
        sid = client.connect("example.invalid:80")
        assert asked.wait(TIMEOUT)  # the stream is being served
        client.conn.reset_stream(sid)
        # Frames are handled in order: the PING's answer means the reset was seen.
        client.conn.ping(b"corvane!")
        client.flush()
        assert client.pump(lambda: client.acked)
        client_gone.set()
        assert answered.wait(TIMEOUT)
        assert service.wait_for("H2 send 200 response failed")
        client.close()
        log = service.log()
    finally:
        service.kill()
        hop.close()
    warned = [line for line in log.splitlines() if "H2 send 200 response failed" in line]
    assert len(warned) == 1, log
    assert " WARN conn{id=" in warned[0] and "corvane_server::advanced: H2 send 200 response failed" in warned[0]
    assert "failed to send success reply" not in log


# ---- why an inbound client was not served -----------------------------------

def inbound_toml(protocols, cert=None, extra=""):
    text = f'version = 1\n[[listeners]]\nname = "in"\nbind = "127.0.0.1:0"\nprotocols = {json.dumps(protocols)}\n'
    if cert:
        text += f'tls = {{ cert = "{cert[0]}", key = "{cert[1]}" }}\n'
    return text + extra


def plain(addr):
    host, port = addr.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=TIMEOUT)


def over_tls(addr):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(plain(addr))


HTTP_GET = b"GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"
WRONG_TROJAN = (__import__("hashlib").sha224(b"not the password").hexdigest().encode()
                + b"\r\n\x01\x01\x7f\x00\x00\x01\x00\x50\r\n")
# An SSR client's address header (127.0.0.1:80) and first bytes, with no
# prefix: as long as the listener's prefix, so it is read whole.
SSR_PREFIX = '[listeners.ssr]\nauth_prefix = "the-right-prefix"\n'
SSR_REQUEST = b"\x01\x7f\x00\x00\x01\x00\x50GET / HTTP/1.1\r\n\r\n"
SSR_PREFIX_MISMATCH = "ssr: decryption failed: SSR auth prefix mismatch"

# Each case: the listener (protocols, TLS or not, more TOML), how the client
# connects, what it sends, and the reason the record must give.
INBOUND = {
    "http-on-socks5": (["socks5"], False, "", plain, HTTP_GET, "HTTP request on a listener that speaks socks5"),
    "socks5-on-http": (["http"], False, "", plain, b"\x05\x01\x00", "SOCKS5 greeting on a listener that speaks http"),
    "socks4-on-socks5-and-http": (["socks5", "http"], False, "", plain, b"\x04\x01\x00\x50\x7f\x00\x00\x01\x00",
                                  "SOCKS4 request on a listener that speaks socks5, http"),
    "plain-http-on-tls": (["http"], True, "", plain, HTTP_GET, "plain HTTP request on a TLS listener"),
    "shadowsocks-wrong-key": (["shadowsocks"], False,
                              '[listeners.shadowsocks]\nmethod = "aes-256-gcm"\npassword = "the right one"\n',
                              plain, os.urandom(32 + 2 + 16 + 40),
                              "shadowsocks: first chunk did not open: wrong password or method"),
    "trojan-wrong-password": (["trojan"], True, '[listeners.trojan]\npassword = "the right one"\n', over_tls,
                              WRONG_TROJAN, "trojan: password mismatch"),
    "trojan-wrong-password-fallback": (["trojan"], True,
                                       '[listeners.trojan]\npassword = "the right one"\nfallback = "127.0.0.1:9"\n',
                                       over_tls, WRONG_TROJAN, "trojan: password mismatch, sent to the fallback"),
    "ssr-missing-prefix": (["ssr"], False, SSR_PREFIX, plain, SSR_REQUEST, SSR_PREFIX_MISMATCH),
    "ssr-wrong-prefix": (["ssr"], False, SSR_PREFIX, plain, b"the-wrong-prefix" + SSR_REQUEST, SSR_PREFIX_MISMATCH),
    "ssr-not-http-simple": (["ssr"], False, '[listeners.ssr]\nplugins = ["http_simple"]\n', plain,
                            b"POST / HTTP/1.1\r\nHost: x\r\n\r\n", "ssr: invalid http_simple request"),
}


@pytest.mark.parametrize("case", INBOUND.keys())
def test_an_inbound_client_not_served_is_logged_with_a_reason(module_file, self_signed, case):
    protocols, tls, extra, connect, sent, reason = INBOUND[case]
    service = LoggedService(module_file, inbound_toml(protocols, self_signed if tls else None, extra))
    try:
        with connect(service.addrs["in"]) as s:
            s.sendall(sent)
            assert service.wait_for("inbound handshake failed"), "".join(service.lines)
        log = service.log()
    finally:
        service.kill()
    assert_one_refusal_record(log, reason)



# ---- clients that fail a listener's login, TLS or preface ---------------------

LOGIN = ('[listeners.auth]\ntype = "password"\nusername = "alice"\n'
         'password = "the-listener-s3cret"\n')
WRONG_PASSWORD = "not-the-s3cret"


def curl_via(scheme, login=""):
    """curl through the listener as a proxy, with `user:password@` or none;
    an HTTPS proxy's certificate is trusted."""
    def run(addr, ca):
        trust = ["--proxy-cacert", ca] if scheme == "https" else []
        peers.curl("-x", f"{scheme}://{login}{addr}", *trust, "http://127.0.0.1:9/", check=False)
    return run


def curl_https_without_the_ca(addr, ca):
    """curl to the listener as a TLS server, not trusting its certificate."""
    done = peers.curl(f"https://{addr}/", check=False)
    assert done.returncode != 0


def pysocks_connect(login=None):
    """A PySocks SOCKS5 client, with (user, password) or none."""
    def run(addr, ca):
        socks = peers.pysocks()
        host, port = addr.rsplit(":", 1)
        s = socks.socksocket()
        s.settimeout(TIMEOUT)
        user, password = login if login else (None, None)
        s.set_proxy(socks.SOCKS5, host, int(port), username=user, password=password)
        with pytest.raises(socks.ProxyError):
            s.connect(("127.0.0.1", 9))
        s.close()
    return run


def raw(sent, over=None):
    """A raw client that sends `sent`, ends its side and reads to the end."""
    def run(addr, ca):
        with (over or plain)(addr) as s:
            s.sendall(sent)
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_WR)
                while s.recv(4096):
                    pass
    return run


def curl_to_the_proxy(addr, ca):
    """curl asking the proxy itself for "/" (origin form, the usual first
    mistake): it gets an empty reply, as before."""
    done = peers.curl(f"http://{addr}/", check=False)
    assert done.returncode == 52, done.stderr  # CURLE_GOT_NOTHING


def h2_logins(streams, login=None):
    """An HTTP/2 client that opens `streams` CONNECT streams with the login
    (user, password) or none, each answered 407; the connection may end
    with GOAWAY on the way."""
    def run(addr, ca):
        from h2peers import H2Client
        host, port = addr.rsplit(":", 1)
        c = H2Client((host, int(port)))
        headers = [("proxy-authorization", "Basic " + base64.b64encode(":".join(login).encode()).decode())] if login else []
        answers = []
        for _ in range(streams):
            if c.closed:
                break
            answers.append(c.answer(c.connect("127.0.0.1:9", headers)))
        c.close()
        assert answers and all(a == 407 for a in answers), answers
    return run


def websocket_upgrade(login=None):
    """A WebSocket upgrade with the login (user, password) or none; it is
    answered 407."""
    def run(addr, ca):
        auth = ""
        if login:
            auth = "Proxy-Authorization: Basic " + base64.b64encode(":".join(login).encode()).decode() + "\r\n"
        with plain(addr) as s:
            s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + auth + "\r\n").encode())
            assert peers.recv_head(s).startswith(b"HTTP/1.1 407 ")
    return run


UNKNOWN_CA = "TLS handshake failed: tlsv1 alert unknown ca (SSL routines)"
NO_METHOD = "socks5: no offered method is acceptable: the listener requires "
NO_LOGIN = "no login was sent; the listener requires username/password"
WEBSOCKET = 'fixed_target = "127.0.0.1:9"\n'

# Each case: the listener (protocols, TLS or not, more TOML), the client, and
# the reason the one record must give.
CLIENTS = {
    "socks5-no-login-method": (["socks5"], False, LOGIN, pysocks_connect(), NO_METHOD + "username/password"),
    "socks5-login-method-on-open-listener": (["socks5"], False, "", raw(b"\x05\x01\x02"),
                                             NO_METHOD + "no authentication"),
    "socks5-wrong-login": (["socks5"], False, LOGIN, pysocks_connect(("alice", WRONG_PASSWORD)),
                           'socks5: wrong login for user "alice"'),
    "socks5-login-never-sent": (["socks5"], False, LOGIN, raw(b"\x05\x01\x02"),
                                "socks5: no login was sent; the listener requires username/password"),
    "http-no-login": (["http"], False, LOGIN, curl_via("http"),
                      "http: no login was sent; the listener requires username/password"),
    "http-wrong-login": (["http"], False, LOGIN, curl_via("http", f"bob:{WRONG_PASSWORD}@"),
                         'http: wrong login for user "bob"'),
    "https-proxy-wrong-login": (["http"], True, LOGIN, curl_via("https", f"alice:{WRONG_PASSWORD}@"),
                                'http: wrong login for user "alice"'),
    "tls-unknown-ca": (["http"], True, "", curl_https_without_the_ca, UNKNOWN_CA),
    "trojan-unknown-ca": (["trojan"], True, '[listeners.trojan]\npassword = "the right one"\n',
                          curl_https_without_the_ca, UNKNOWN_CA),
    "h2-unknown-ca": (["h2"], True, "", curl_https_without_the_ca, UNKNOWN_CA),
    "tls-wrong-version": (["http"], True, "", raw(b"\x05\x01\x00" + bytes(64)),
                          "TLS handshake failed: wrong version number (SSL routines)"),
    "plain-http-on-trojan": (["trojan"], True, '[listeners.trojan]\npassword = "the right one"\n',
                             raw(HTTP_GET), "plain HTTP request on a TLS listener"),
    "plain-http-on-tls-h2": (["h2"], True, "", raw(HTTP_GET), "plain HTTP request on a TLS listener"),
    "http1-on-h2": (["h2"], False, "", curl_via("http"), "HTTP/1 request on an h2 listener"),
    "http-origin-form": (["http"], False, "", curl_to_the_proxy,
                         "http: malformed request: absolute URI required, got: /"),
    "http-other-scheme": (["http"], False, "",
                          raw(f"GET ftp://bob:{WRONG_PASSWORD}@127.0.0.1/f HTTP/1.1\r\nHost: x\r\n\r\n".encode()),
                          "http: malformed request: absolute URI required, got: ftp://****:****@127.0.0.1/f"),
    "socks4-bind": (["socks4"], False, "", raw(b"\x04\x02\x00\x50\x7f\x00\x00\x01\x00"),
                    "socks4: unsupported command: 0x02 (only CONNECT is supported)"),
    "socks4-user-id-too-long": (["socks4"], False, "", raw(b"\x04\x01\x00\x50\x7f\x00\x00\x01" + b"u" * 300),
                                "socks4: user ID exceeds maximum length of 255 bytes"),
    "socks4-on-a-login-listener": (["socks4"], False, LOGIN, raw(b"\x04\x01\x00\x50\x7f\x00\x00\x01alice\x00"),
                                   "socks4: the listener requires username/password, which SOCKS4 cannot send"),
    "socks5-bind": (["socks5"], False, "", raw(b"\x05\x01\x00\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"),
                    "socks5: unsupported command 2 (BIND); only CONNECT and UDP ASSOCIATE are served"),
    # Clients that end their side inside a message.
    **{f"socks4-header-cut-after-{sent.hex()}": (["socks4"], False, "", raw(sent),
                                                "socks4: malformed request: unexpected EOF reading request header")
       for sent in (b"\x04", b"\x04\x01", b"\x04\x01\x69\x78\x7f")},
    "socks4-user-id-cut": (["socks4"], False, "", raw(b"\x04\x01\x00\x50\x7f\x00\x00\x01ali"),
                           "socks4: malformed request: unexpected EOF reading user ID"),
    "socks5-greeting-cut": (["socks5"], False, "", raw(b"\x05"),
                            "socks5: malformed message: unexpected EOF reading greeting"),
    "socks5-greeting-cut-in-its-methods": (["socks5"], False, "", raw(b"\x05\x02\x00"),
                                           "socks5: malformed message: unexpected EOF reading greeting"),
    "socks5-request-cut": (["socks5"], False, "", raw(b"\x05\x01\x00\x05\x01\x00\x01\x7f"),
                           "socks5: malformed message: unexpected EOF reading request"),
    # However many streams fail, the connection has one record.
    "h2-wrong-logins-until-goaway": (["h2"], False, LOGIN, h2_logins(5, ("alice", WRONG_PASSWORD)),
                                     'h2: wrong login for user "alice"'),
    "h2-streams-without-login": (["h2"], False, LOGIN, h2_logins(5), "h2: " + NO_LOGIN),
    "websocket-wrong-login": (["websocket"], False, WEBSOCKET + LOGIN, websocket_upgrade(("alice", WRONG_PASSWORD)),
                              'websocket: wrong login for user "alice"'),
    "websocket-no-login": (["websocket"], False, WEBSOCKET + LOGIN, websocket_upgrade(), "websocket: " + NO_LOGIN),
}


@pytest.mark.parametrize("case", CLIENTS.keys())
def test_a_refused_client_is_logged_with_a_reason(module_file, self_signed, case):
    protocols, tls, extra, client, reason = CLIENTS[case]
    service = LoggedService(module_file, inbound_toml(protocols, self_signed if tls else None, extra))
    try:
        client(service.addrs["in"], self_signed[0])
        assert service.wait_for("inbound handshake failed"), "".join(service.lines)
        log = service.log()
    finally:
        service.kill()
    assert WRONG_PASSWORD not in log and "the-listener-s3cret" not in log, log
    assert_one_refusal_record(log, reason)


def test_a_group_without_an_eligible_member_warns_why(module_file, closed_port):
    # The only member's first hop refuses every probe: it turns unhealthy and
    # the group's fallback refuses the request.
    toml = toml_for(f"socks5://127.0.0.1:{closed_port}")
    toml = toml.replace('[[upstream_groups]]', '[upstreams.health]\ninterval = "100ms"\ntimeout = "1s"\n'
                        'failures_to_unhealthy = 1\n[[upstream_groups]]', 1)
    service = LoggedService(module_file, toml)
    try:
        host, port = service.addrs["web"].rsplit(":", 1)
        deadline = time.monotonic() + TIMEOUT
        while True:
            with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
                s.sendall(b"GET http://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n\r\n")
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
            if answer.startswith(b"HTTP/1.1 403 ") or time.monotonic() > deadline:
                break
            time.sleep(0.1)  # the probe has not yet found it down
        assert service.wait_for("no member of group")
        log = service.log()
    finally:
        service.kill()
    assert answer.startswith(b"HTTP/1.1 403 "), answer
    warned = [line for line in log.splitlines() if "no member of group" in line]
    assert len(warned) == 1, log
    line = warned[0]
    assert " WARN conn{id=" in line and "corvane_server::outbound: outbound connection failed" in line, line
    assert field(line, "route") == "group(via)", line
    assert re.fullmatch(r"no member of group 'via' is eligible: 'up' is unhealthy \(last probe error: .*refused.*\); "
                        r"the group's fallback \"reject\" rejected the request", field(line, "reason")), line


# ---- every request on a kept-alive connection carries its own login ---------

class CountingOrigin:
    """An HTTP/1.1 origin that keeps connections alive and counts the
    requests it answers."""

    def __init__(self):
        self.count = 0
        self.request_lines = []
        self.lock = threading.Lock()
        self.server = OneShotServer(self._serve)
        self.port = self.server.port

    def _serve(self, conn):
        f = conn.makefile("rb")
        while True:
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                line = f.readline()
                if not line:
                    return
                head += line
            with self.lock:
                self.count += 1
                self.request_lines.append(head.split(b"\r\n", 1)[0].decode())
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    def close(self):
        self.server.close()


def basic_login(user, password):
    return "Proxy-Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode() + "\r\n"


# Served only with the identity the login proves: a request routed without
# it is refused with a 403.
KEPT_ALIVE_LOGIN = LOGIN + ('[[rules]]\nid = "alice-goes-direct"\nmatch = { identity = "alice" }\ndirect = true\n'
                            '[routing]\ndefault = "reject"\n[admin]\nbind = "127.0.0.1:0"\n')
LISTENER_KINDS = {"http": (["http"], False, plain), "mixed": (["socks5", "http"], False, plain),
                  "https": (["http"], True, over_tls)}
# The later request's login, and the reason its refusal must give (None: served).
LATER_LOGINS = {
    "none": ("", "http: " + NO_LOGIN),
    "wrong-password": (basic_login("alice", WRONG_PASSWORD), 'http: wrong login for user "alice"'),
    "another-user": (basic_login("mallory", "x"), 'http: wrong login for user "mallory"'),
    "the-right-login": (basic_login("alice", "the-listener-s3cret"), None),
}


def auth_failures(admin_addr):
    with urllib.request.urlopen(f"http://{admin_addr}/metrics", timeout=TIMEOUT) as r:
        text = r.read().decode()
    # The counter is written with the Prometheus suffix added to its name.
    return int(float(re.search(r"^corvane_auth_failures_total(?:_total)? (\S+)$", text, re.M).group(1)))


@pytest.mark.parametrize("later", LATER_LOGINS.keys())
@pytest.mark.parametrize("kind", LISTENER_KINDS.keys())
def test_each_request_on_a_kept_alive_connection_is_authenticated(module_file, self_signed, kind, later):
    protocols, tls, connect = LISTENER_KINDS[kind]
    login, reason = LATER_LOGINS[later]
    origin = CountingOrigin()
    service = LoggedService(module_file, inbound_toml(protocols, self_signed if tls else None, KEPT_ALIVE_LOGIN))
    try:
        target = f"127.0.0.1:{origin.port}"
        with connect(service.addrs["in"]) as s:
            s.sendall(f"GET http://{target}/a HTTP/1.1\r\nHost: {target}\r\n"
                      f"{basic_login('alice', 'the-listener-s3cret')}\r\n".encode())
            head, body = peers.read_response(s)
            assert head.startswith(b"HTTP/1.1 200 ") and body == b"ok", (head, body)
            s.sendall(f"GET http://{target}/b HTTP/1.1\r\nHost: {target}\r\n{login}\r\n".encode())
            head = peers.recv_head(s)
            if reason:
                assert head == PROXY_AUTH_REQUIRED, head
                assert s.recv(64) == b""  # then the connection ends
                assert service.wait_for("inbound handshake failed")
            else:
                assert head.startswith(b"HTTP/1.1 200 "), head
                assert recv_exactly(s, 2) == b"ok"
        # The client sees its connection end a moment before the count.
        deadline = time.monotonic() + TIMEOUT
        while (failures := auth_failures(service.addrs["_admin"])) < (1 if reason else 0):
            assert time.monotonic() < deadline
            time.sleep(0.02)
        log = service.log()
    finally:
        service.kill()
        origin.close()
    assert "the-listener-s3cret" not in log and WRONG_PASSWORD not in log, log
    assert origin.count == (1 if reason else 2)
    completed = [line for line in log.splitlines() if "corvane_server: connection completed" in line]
    assert len(completed) == 1, log
    if reason:
        assert_one_refusal_record(log, reason)
        assert failures == 1
        assert field(completed[0], "outcome") == "AuthenticationFailed", completed[0]
    else:
        assert "inbound handshake failed" not in log and failures == 0, log
        assert field(completed[0], "rule") == 'Some("alice-goes-direct")', completed[0]


TARGET_PASSWORD = "pw-in-the-target"
# A login written into a target, in each form a client may use: the request
# line, and the reason its one record must give (the login masked). An '@'
# behind the authority (which ends at the first '/', '?' or '#') is no login:
# those rows (reason None) are served, and the origin gets the line shown.
LOGIN_TARGETS = {
    "connect": (f"CONNECT u:{TARGET_PASSWORD}@127.0.0.1:27006",
                "http: malformed request: target must not carry a login: ****:****@127.0.0.1:27006"),
    "absolute-uri": (f"GET http://u:{TARGET_PASSWORD}@127.0.0.1:9/",
                     "http: malformed request: target must not carry a login: http://****:****@127.0.0.1:9/"),
    "query-behind-the-login": (f"GET http://u:{TARGET_PASSWORD}@h?q=1",
                               "http: malformed request: target must not carry a login: http://****:****@h?q=1"),
    "no-scheme": (f"GET //u:{TARGET_PASSWORD}@h/",
                  "http: malformed request: absolute URI required, got: //****:****@h/"),
    "scheme-without-slashes": (f"GET ftp:u:{TARGET_PASSWORD}@h",
                               "http: malformed request: absolute URI required, got: ****:****@h"),
    "capital-scheme": (f"GET HTTP://u:{TARGET_PASSWORD}@h/",
                       "http: malformed request: absolute URI required, got: HTTP://****:****@h/"),
    "password-only": (f"GET http://:{TARGET_PASSWORD}@h/",
                      "http: malformed request: target must not carry a login: http://****:****@h/"),
    "at-sign-in-query": ("GET http://{origin}?q=u:p@x", None, "GET /?q=u:p@x HTTP/1.1"),
    # A fragment stays with the client: the origin never sees it.
    "at-sign-in-fragment": ("GET http://{origin}#u:p@x", None, "GET / HTTP/1.1"),
    "at-sign-in-path": ("GET http://{origin}/a@b?q=c@d", None, "GET /a@b?q=c@d HTTP/1.1"),
}


@pytest.mark.parametrize("case", LOGIN_TARGETS.keys())
def test_a_login_inside_a_target_is_refused_and_never_logged(module_file, case):
    line, reason, *served = LOGIN_TARGETS[case]
    origin = CountingOrigin()
    service = LoggedService(module_file, inbound_toml(["http"]), level="trace")
    try:
        line = line.replace("{origin}", f"127.0.0.1:{origin.port}")
        with plain(service.addrs["in"]) as s:
            s.sendall(f"{line} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            if reason:
                assert service.wait_for("inbound handshake failed"), "".join(service.lines)
            else:
                head, body = peers.read_response(s)
                assert head.startswith(b"HTTP/1.1 200 ") and body == b"ok", (head, body)
        log = service.log()
    finally:
        service.kill()
        origin.close()
    if not reason:
        assert origin.request_lines == served, log
        assert "inbound handshake failed" not in log, log
        return
    assert TARGET_PASSWORD not in log, log
    assert_one_refusal_record(log, reason)
    # Refused before anything was routed or resolved.
    assert "connecting to" not in log and "forward proxy to" not in log, log
    assert origin.count == 0


# ---- records written while a connection is served name it --------------------

def websocket_text_frame(addr):
    """A WebSocket client that sends one text frame after its upgrade."""
    s = plain(addr)
    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101 "), head
    mask, payload = b"\x01\x02\x03\x04", b"text"
    s.sendall(b"\x81\x84" + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
    return s


CONTEXT_CASES = {
    "http-detected": (["http"], False, "", lambda addr: plain(addr), HTTP_GET, "detected protocol: http"),
    "trojan-fallback": (["trojan"], True,
                        '[listeners.trojan]\npassword = "the right one"\nfallback = "127.0.0.1:9"\n',
                        over_tls, WRONG_TROJAN, "trojan auth failed, falling back to 127.0.0.1:9"),
    "websocket-text-frame": (["websocket"], False, None, websocket_text_frame, b"",
                             "received text frame on WebSocket tunnel, skipping"),
}


@pytest.mark.parametrize("case", CONTEXT_CASES.keys())
def test_records_written_while_serving_carry_the_connection(module_file, self_signed, case):
    protocols, tls, extra, connect, sent, text = CONTEXT_CASES[case]
    target = None
    if extra is None:
        # The WebSocket tunnel's fixed target: taken and held open.
        target = OneShotServer(lambda conn: conn.recv(64))
        extra = f'fixed_target = "127.0.0.1:{target.port}"\n'
        toml = inbound_toml(protocols).replace('protocols = ["websocket"]\n',
                                               'protocols = ["websocket"]\n' + extra)
    else:
        toml = inbound_toml(protocols, self_signed if tls else None, extra)
    service = LoggedService(module_file, toml, level="info,corvane_server=trace")
    try:
        with connect(service.addrs["in"]) as s:
            if sent:
                s.sendall(sent)
            assert service.wait_for(text), "".join(service.lines)
        log = service.log()
    finally:
        service.kill()
        if target:
            target.close()
    lines = [line for line in log.splitlines() if text in line]
    assert len(lines) == 1, log
    assert re.search(r" conn\{id=\d+ peer=127\.0\.0\.1:\d+\}: ", lines[0]), lines[0]


def test_running_out_of_descriptors_is_one_back_off_message_per_listener(module_file):
    """A service that has run out of descriptors backs off accepting on every
    worker, but says so once per back-off of its listener, not once per
    worker, however many clients keep coming."""
    toml = 'version = 1\n[[listeners]]\nname = "socks"\nbind = "127.0.0.1:0"\nprotocols = ["socks5"]\n'
    service = LoggedService(module_file, toml, spare_fds=16)
    clients = []
    try:
        host, port = service.addrs["socks"].rsplit(":", 1)
        # Each accepted client waits in its handshake, holding a descriptor,
        # until none is left; the rest wait in the backlog.
        for _ in range(40):
            clients.append(socket.create_connection((host, int(port)), timeout=TIMEOUT))
        assert service.wait_for("tcp accept error: ")
        with service.changed:
            before = sum("tcp accept error: " in line for line in service.lines)
        # More clients for a while: each new one wakes a worker.
        seconds = 1.5
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            clients.append(socket.create_connection((host, int(port)), timeout=TIMEOUT))
            time.sleep(0.005)
        with service.changed:
            errors = [line for line in service.lines if "tcp accept error: " in line][before:]
        # One 100 ms back-off after another, with a little slack for timing.
        assert 1 <= len(errors) <= seconds / 0.1 + 3, "".join(errors)
        assert all(" ERROR " in line for line in errors), errors
        # The text stays; the listener is named in a field of its own.
        assert all(field(line, "listener") == "socks" for line in errors), errors
        for c in clients:
            c.close()
        clients.clear()
        log = service.log()
    finally:
        for c in clients:
            c.close()
        service.kill()
    assert "tcp accept error: " in log
