"""Reverse tunnels end to end: an external client reaches a target next to
the reverse client through a started reverse server, over the native wire
(plain, with credentials, TLS and mutual TLS) and the kestal-compatible wire
(direct and through real HTTP CONNECT and SOCKS5 jump proxies)."""

import contextlib
import json
import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

import pytest

import peers

TIMEOUT = 10


def server_toml(control, external, extra="", admin=False):
    text = f"""
[[reverse_servers]]
id = "edge"
control_bind = "127.0.0.1:{control}"
external_bind = "127.0.0.1:{external}"
{extra}
"""
    if admin:
        text = '[admin]\nbind = "127.0.0.1:0"\n' + text
    return text


def client_toml(control, target_port, extra="", tls="", parallel=1):
    return f"""
[[reverse_clients]]
id = "home"
server_addr = "127.0.0.1:{control}"
default_target_host = "127.0.0.1"
default_target_port = {target_port}
reconnect_initial = "50ms"
reconnect_max = "200ms"
parallel_connections = {parallel}
{extra}
{tls}
"""


def exchange(port, payload=b"through the tunnel", deadline=TIMEOUT):
    """Sends payload to the external side; the echo answer, or b"" when the
    tunnel never answers within `deadline`."""
    with socket.create_connection(("127.0.0.1", port), timeout=deadline) as s:
        s.sendall(payload)
        got = b""
        with contextlib.suppress(socket.timeout, OSError):
            while len(got) < len(payload):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        return got


def wait_until(check, deadline=TIMEOUT):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.05)
    return False


def reverse_view(handle):
    address = handle.bound_addresses()["_admin"]
    with urllib.request.urlopen(f"http://{address}/-/reverse", timeout=TIMEOUT) as r:
        return json.loads(r.read())


def active_control(handle):
    return reverse_view(handle)["servers"][0]["active_control"]


@pytest.fixture(scope="module")
def pki():
    """A CA, a server certificate for 127.0.0.1, and client certificates
    from that CA and from a stranger CA, made with openssl for this run."""
    d = tempfile.mkdtemp(prefix="corvane-reverse-pki-")

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    def ca(name):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.pem",
            "-days", "2", "-subj", f"/CN={name}")

    def leaf(name, issuer, ext):
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(ext)
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out", f"{name}.csr",
            "-subj", f"/CN={name}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
            "-CAcreateserial", "-out", f"{name}.pem", "-days", "2", "-extfile", f"{name}.ext")

    ca("ca")
    ca("stranger")
    leaf("server", "ca", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    leaf("client", "ca", "extendedKeyUsage=clientAuth\n")
    leaf("intruder", "stranger", "extendedKeyUsage=clientAuth\n")
    yield lambda name: os.path.join(d, name)
    shutil.rmtree(d, ignore_errors=True)


def native_case(name, pki):
    """(server extra, client extra, client tls table, answered)."""
    server_tls = f'[reverse_servers.tls]\ncert = "{pki("server.pem")}"\nkey = "{pki("server.key")}"\n'
    mtls = server_tls + f'client_ca = "{pki("ca.pem")}"\nrequire_client_cert = true\n'
    client_tls = f'[reverse_clients.tls]\nserver_name = "127.0.0.1"\nca = "{pki("ca.pem")}"\n'
    creds = 'auth_username = "rev"\nauth_password = "s3cret:with:colons"\n'
    return {
        "plain": ("", "", "", True),
        "credentials": (creds, creds, "", True),
        "wrong password": (creds, 'auth_username = "rev"\nauth_password = "guess"\n', "", False),
        "tls": (server_tls, "", client_tls, True),
        "tls with credentials": (creds + server_tls, creds, client_tls, True),
        "mutual tls": (mtls, "", client_tls + f'client_cert = "{pki("client.pem")}"\nclient_key = "{pki("client.key")}"\n',
                       True),
        "mutual tls, no client certificate": (mtls, "", client_tls, False),
        "mutual tls, stranger's certificate": (
            mtls, "", client_tls + f'client_cert = "{pki("intruder.pem")}"\nclient_key = "{pki("intruder.key")}"\n',
            False),
    }[name]


@pytest.mark.parametrize("case", ["plain", "credentials", "wrong password", "tls", "tls with credentials",
                                  "mutual tls", "mutual tls, no client certificate",
                                  "mutual tls, stranger's certificate"])
def test_native_tunnel(case, pki, echo, start_service):
    server_extra, client_extra, client_tls, answered = native_case(case, pki)
    control, external = peers.free_port(), peers.free_port()
    start_service(server_toml(control, external, server_extra))
    start_service(client_toml(control, echo.port, client_extra, client_tls))
    if answered:
        payload = os.urandom(200000)
        assert exchange(external, payload) == payload
        # One control connection carries one client: the next one is served
        # by a fresh connection.
        assert exchange(external, b"second client") == b"second client"
    else:
        # The external client waits for a control connection that never
        # comes (the refused client keeps retrying behind its back-off).
        assert exchange(external, b"nobody home", deadline=1.5) == b""


def test_reverse_entries_listed_by_admin_and_counted(echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    server = start_service(server_toml(control, external, admin=True))
    view = reverse_view(server)
    assert [s["id"] for s in view["servers"]] == ["edge"]
    assert view["servers"][0]["control_bind"] == f"127.0.0.1:{control}"
    client = start_service(client_toml(control, echo.port, parallel=3))
    assert wait_until(lambda: active_control(server) == 3)
    assert exchange(external) == b"through the tunnel"
    # The used connection is replaced: three wait again, none is relaying.
    assert wait_until(lambda: active_control(server) == 3 and reverse_view(server)["servers"][0]["active_streams"] == 0)
    client.shutdown()
    # Connections the client closed while pooled leave the pool at once.
    assert wait_until(lambda: active_control(server) == 0)


def test_pool_that_died_while_idle_serves_the_next_client(echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    server = start_service(server_toml(control, external, admin=True))
    first = start_service(client_toml(control, echo.port, parallel=4))
    assert wait_until(lambda: active_control(server) == 4)
    first.shutdown()
    assert wait_until(lambda: active_control(server) == 0)
    start_service(client_toml(control, echo.port))
    assert exchange(external, b"after the outage") == b"after the outage"


def test_stale_pooled_connections_are_dropped_by_age(echo, start_service):
    """A pooled connection older than the server's heartbeat leaves the
    pool even when its peer says nothing."""
    control, external = peers.free_port(), peers.free_port()
    server = start_service(server_toml(control, external, 'heartbeat_interval = "600ms"', admin=True))
    with socket.create_connection(("127.0.0.1", control), timeout=TIMEOUT) as silent:
        assert silent.recv(1) == b"\x01"  # admitted without credentials
        assert active_control(server) == 1
        time.sleep(0.8)
        # The next look at the pool (an external client) drops it.
        with socket.create_connection(("127.0.0.1", external), timeout=TIMEOUT):
            assert wait_until(lambda: active_control(server) == 0)


def test_257th_control_connection_and_credential_deadline(start_service):
    control, external = peers.free_port(), peers.free_port()
    server = start_service(server_toml(control, external, 'auth_username = "u"\nauth_password = "p"\n', admin=True))
    held = []
    try:
        for _ in range(256):
            held.append(socket.create_connection(("127.0.0.1", control), timeout=TIMEOUT))
        assert wait_until(lambda: active_control(server) == 256)
        with socket.create_connection(("127.0.0.1", control), timeout=TIMEOUT) as extra:
            assert extra.recv(1) == b""  # closed at once, nothing written
        assert active_control(server) == 256
        # Silent connections are closed when their credential deadline
        # passes, without an answer byte.
        held[0].settimeout(15)
        assert held[0].recv(1) == b""
        assert wait_until(lambda: active_control(server) == 0)
    finally:
        for s in held:
            s.close()


@pytest.mark.parametrize("ending", ["fin", "reset", "bytes then fin", "bytes then reset"])
def test_logged_in_control_connections_that_end_free_their_places(ending, echo, start_service):
    """256 logged-in control connections take every place; once their
    clients end them while they wait (after bytes from their side or not),
    the places are free within a second and a real reverse client gets in,
    well before the heartbeat (300 s)."""
    creds = 'auth_username = "u"\nauth_password = "p"\n'
    control, external = peers.free_port(), peers.free_port()
    server = start_service(server_toml(control, external, creds, admin=True))
    held = []
    try:
        for _ in range(256):
            held.append(socket.create_connection(("127.0.0.1", control), timeout=TIMEOUT))
            held[-1].sendall(b"u:p\n")
        for s in held:
            assert s.recv(1) == b"\x01"
        assert wait_until(lambda: active_control(server) == 256)
        for s in held:
            if ending.startswith("bytes"):
                s.sendall(b"sent before pairing")
            if ending.endswith("fin"):
                s.shutdown(socket.SHUT_WR)
            else:
                peers.reset(s)
        assert wait_until(lambda: active_control(server) == 0, deadline=1)
        start_service(client_toml(control, echo.port, creds))
        # Served by the new client, not by one of the dead.
        assert exchange(external, b"after the flood") == b"after the flood"
    finally:
        for s in held:
            s.close()


class SlowTarget:
    """Reads everything it is sent and answers once, `delay` seconds after
    the first byte arrived."""

    def __init__(self, delay):
        self.delay = delay
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.received = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    def one(self, conn):
        with conn:
            conn.settimeout(TIMEOUT)
            first = None
            with contextlib.suppress(OSError):
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    self.received += len(data)
                    if first is None:
                        first = time.monotonic()
                    if time.monotonic() - first >= self.delay:
                        conn.sendall(b"late answer")
                        return

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("kestal", [False, True])
def test_slow_answer_while_the_other_side_is_busy(kestal, start_service):
    """The idle limit (1 s on both ends) belongs to the pair: the target is
    silent for 2.5 s while the external client keeps sending."""
    target = SlowTarget(2.5)
    try:
        control, external = peers.free_port(), peers.free_port()
        compat = "kestal_compat = true\n" if kestal else ""
        start_service(server_toml(control, external, compat + 'heartbeat_interval = "1s"'))
        start_service(client_toml(control, target.port, compat + 'heartbeat_interval = "1s"'))
        with socket.create_connection(("127.0.0.1", external), timeout=TIMEOUT) as s:
            end = time.monotonic() + 3.0
            s.settimeout(0.2)
            answer = b""
            while time.monotonic() < end and not answer:
                s.sendall(b".")
                with contextlib.suppress(socket.timeout):
                    answer = s.recv(64)
            assert answer == b"late answer"
    finally:
        target.close()


def test_shutdown_during_a_relay(echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    server = start_service(server_toml(control, external))
    start_service(client_toml(control, echo.port))
    with socket.create_connection(("127.0.0.1", external), timeout=TIMEOUT) as s:
        s.sendall(b"ping")
        assert peers.recv_exactly(s, 4) == b"ping"
        started = time.monotonic()
        server.shutdown()
        assert time.monotonic() - started < 5
        s.settimeout(TIMEOUT)
        with contextlib.suppress(ConnectionResetError):
            assert s.recv(1) == b""


def test_an_external_client_that_resets_while_its_push_is_held_ends_the_stream(start_service):
    """The target never reads: both ends' relays are blocked writing and
    read nobody. The external client's reset ends the server's stream at
    once, and the reverse client's connection to the target is reset in
    turn rather than left to deliver what nobody wants any more."""
    target = peers.NeverReads()
    try:
        control, external = peers.free_port(), peers.free_port()
        server = start_service(server_toml(control, external, admin=True))
        start_service(client_toml(control, target.port))
        assert wait_until(lambda: active_control(server) == 1)
        s = socket.create_connection(("127.0.0.1", external), timeout=TIMEOUT)
        assert peers.push_until_held(s) < 64 << 20  # held up on the way
        assert reverse_view(server)["servers"][0]["active_streams"] == 1
        peers.reset(s)
        assert wait_until(lambda: reverse_view(server)["servers"][0]["active_streams"] == 0, deadline=2)
        # Seen without reading (a read would let the blocked write go on):
        # a reset, not an orderly end behind the bytes still on the way.
        watch = select.poll()
        watch.register(target.held[0], select.POLLIN)
        assert wait_until(lambda: any(ev & select.POLLERR for _, ev in watch.poll(0)), deadline=2)
    finally:
        target.close()


# ---- outside clients waiting for a control connection -----------------------

class RecordingEcho(peers.ThreadedTarget):
    """Echoes each connection and notes every byte it was sent."""

    def __init__(self):
        self.received = []
        super().__init__()

    def _serve(self, conn):
        with conn, contextlib.suppress(OSError):
            conn.settimeout(TIMEOUT)
            while data := conn.recv(65536):
                self.received.append(data)
                conn.sendall(data)

    def got(self):
        return b"".join(self.received)


def waiting_view(handle):
    s = reverse_view(handle)["servers"][0]
    return s["pending_external"], s["active_streams"]


@pytest.fixture
def recording_echo():
    target = RecordingEcho()
    yield target
    target.close()


@pytest.mark.parametrize("leaving", ["close", "reset"])
def test_an_outside_client_that_left_while_waiting_is_never_paired(leaving, recording_echo, start_service):
    """The reverse client logs in after the first outside client has gone:
    its control connection carries the second one, and the first one's
    bytes never reach the target."""
    control, external = peers.free_port(), peers.free_port()
    server = start_service(server_toml(control, external, admin=True))
    first = socket.create_connection(("127.0.0.1", external), timeout=TIMEOUT)
    first.sendall(b"A-left-long-ago")
    assert wait_until(lambda: waiting_view(server) == (1, 1))
    if leaving == "reset":
        peers.reset(first)
    else:
        first.close()
    let_go = wait_until(lambda: waiting_view(server) == (0, 0), deadline=2)
    with socket.create_connection(("127.0.0.1", external), timeout=TIMEOUT) as second:
        second.sendall(b"B-still-here")
        start_service(client_toml(control, recording_echo.port))
        assert peers.recv_exactly(second, 12) == b"B-still-here"
    assert b"A-left" not in recording_echo.got()
    assert let_go


def test_outside_clients_wait_side_by_side_and_are_served_in_turn(recording_echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    server = start_service(server_toml(control, external, admin=True))
    with socket.create_connection(("127.0.0.1", external), timeout=TIMEOUT) as first:
        first.sendall(b"first")
        assert wait_until(lambda: waiting_view(server) == (1, 1))
        with socket.create_connection(("127.0.0.1", external), timeout=TIMEOUT) as second:
            second.sendall(b"second")
            # Both accepted, neither held up behind the other.
            assert wait_until(lambda: waiting_view(server) == (2, 2), deadline=2)
            start_service(client_toml(control, recording_echo.port, parallel=2))
            assert peers.recv_exactly(first, 5) == b"first"
            assert peers.recv_exactly(second, 6) == b"second"


def test_a_waiting_outside_client_is_let_go_after_the_handshake_limit(recording_echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    server = start_service('[timeouts]\nhandshake = "1s"\n' + server_toml(control, external, admin=True))
    with socket.create_connection(("127.0.0.1", external), timeout=TIMEOUT) as late:
        late.sendall(b"nobody came for me")
        started = time.monotonic()
        # Closed without an answer: what it sent was never read, so the
        # close comes as a reset.
        with pytest.raises(ConnectionResetError):
            late.recv(1)
        waited = time.monotonic() - started
    assert 0.9 <= waited < 3
    assert waiting_view(server) == (0, 0)
    start_service(client_toml(control, recording_echo.port))
    assert exchange(external, b"served") == b"served"
    assert b"nobody came" not in recording_echo.got()


# ---- kestal-compatible ------------------------------------------------------

def kestal_server(control, external, creds=True):
    extra = 'kestal_compat = true\n' + ('auth_username = "kb"\nauth_password = "kp"\n' if creds else "")
    return server_toml(control, external, extra)


def kestal_client(control, target, server_uri=None, creds=True):
    extra = 'kestal_compat = true\n' + ('auth_username = "kb"\nauth_password = "kp"\n' if creds else "")
    if server_uri:
        extra += f'server_uri = "{server_uri}"\n'
    return client_toml(control, target, extra)


@pytest.mark.parametrize("creds", [True, False])
def test_kestal_direct(creds, echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    start_service(kestal_server(control, external, creds))
    start_service(kestal_client(control, echo.port, creds=creds))
    payload = os.urandom(100000)
    assert exchange(external, payload) == payload


def test_kestal_wrong_credentials_are_not_relayed(echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    start_service(kestal_server(control, external))
    start_service(client_toml(control, echo.port, 'kestal_compat = true\nauth_username = "kb"\nauth_password = "kx"\n'))
    assert exchange(external, b"nobody home", deadline=1.5) == b""


def test_kestal_through_tinyproxy(tinyproxy, echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    start_service(kestal_server(control, external))
    user, password = peers.TINYPROXY_LOGIN
    uri = f"http://127.0.0.1:{control}__http://{user}:{password}@127.0.0.1:{tinyproxy.port}"
    start_service(kestal_client(control, echo.port, uri))
    assert exchange(external, b"via tinyproxy") == b"via tinyproxy"


def test_kestal_through_dante(danted, echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    start_service(kestal_server(control, external))
    uri = f"http://127.0.0.1:{control}__socks5://127.0.0.1:{danted.port}"
    start_service(kestal_client(control, echo.port, uri))
    assert exchange(external, b"via dante") == b"via dante"


def test_kestal_through_socks5_with_login(microsocks, echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    start_service(kestal_server(control, external))
    user, password = peers.MICROSOCKS_LOGIN
    uri = f"http://127.0.0.1:{control}__socks5://{user}:{password}@127.0.0.1:{microsocks.port}"
    start_service(kestal_client(control, echo.port, uri))
    assert exchange(external, b"via socks5 login") == b"via socks5 login"


def test_kestal_jump_through_two_proxies(open_tinyproxy, danted, echo, start_service):
    """Dante first, then tinyproxy reached through it, then the server."""
    control, external = peers.free_port(), peers.free_port()
    start_service(kestal_server(control, external))
    uri = (f"http://127.0.0.1:{control}__http://127.0.0.1:{open_tinyproxy.port}"
           f"__socks5://127.0.0.1:{danted.port}")
    start_service(kestal_client(control, echo.port, uri))
    assert exchange(external, b"two jumps") == b"two jumps"


# The compatible form has no TLS: a login or loopback is its only guard.
@pytest.mark.parametrize("compat,refusal", [
    ("", "is non-loopback but neither authentication nor mutual TLS is configured"),
    ("kestal_compat = true\n", "is non-loopback but no authentication is configured; set "
                                "auth_username/auth_password or bind to loopback")])
def test_configuration_refuses_an_open_control_listener(compat, refusal):
    import _corvane

    toml = f"""
[[reverse_servers]]
id = "edge"
control_bind = "0.0.0.0:7000"
external_bind = "127.0.0.1:7001"
{compat}"""
    with pytest.raises(Exception) as info:
        _corvane.PyCorvaneService.from_toml(toml)
    assert "reverse_servers[0].control_bind: reverse server control_bind=0.0.0.0:7000 " + refusal in str(info.value)


def test_kestal_client_backs_off_when_the_server_closes_at_once(echo, start_service):
    """A server that closes every control connection before sending anything
    (refused credentials, say) is retried behind the back-off, not at once."""
    listener = socket.create_server(("127.0.0.1", 0), backlog=128)
    accepted = []

    def serve():
        with contextlib.suppress(OSError):
            while True:
                conn, _ = listener.accept()
                accepted.append(time.monotonic())
                conn.close()

    threading.Thread(target=serve, daemon=True).start()
    try:
        start_service(kestal_client(listener.getsockname()[1], echo.port))
        time.sleep(1.5)
        # 50 ms doubling to 200 ms: about ten attempts, not hundreds.
        assert 2 <= len(accepted) <= 20
    finally:
        listener.close()


@pytest.mark.parametrize("kestal", [False, True])
@pytest.mark.parametrize("blocked_listener,answered", [("home", False), ("elsewhere", True)])
def test_routing_rules_decide_the_reverse_target(kestal, blocked_listener, answered, echo, start_service):
    control, external = peers.free_port(), peers.free_port()
    compat = "kestal_compat = true\n" if kestal else ""
    start_service(server_toml(control, external, compat))
    rule = f'[[rules]]\nid = "no-home"\nreject = "blocked"\nmatch = {{ reverse_listener = "{blocked_listener}" }}\n'
    start_service(rule + client_toml(control, echo.port, compat))
    got = exchange(external, b"routed", deadline=TIMEOUT if answered else 1.5)
    assert got == (b"routed" if answered else b"")
