"""HTTP/2 CONNECT end to end: python3-h2 as the client of an h2 listener and
as a stub proxy behind an h2:// hop, nghttpx as a real HTTP/2 proxy behind
the hop, and our hop against our own listener, with curl and plain sockets
as the end clients."""

import base64
import os
import shutil
import socket
import subprocess
import tempfile
import time

import h2.exceptions
import h2.settings
import pytest

import h2peers
import peers
from h2peers import H2Client, StubH2Proxy
from peers import BODY, TIMEOUT, curl, recv_exactly

NGHTTPX = "/usr/sbin/nghttpx"


def h2_listener_toml(auth=""):
    return f"""version = 1
[[listeners]]
name = "h2"
bind = "127.0.0.1:0"
protocols = ["h2"]
{auth}
[routing]
default = "direct"
"""


def front_toml(uri, extra_upstreams=""):
    """An HTTP/SOCKS5 front listener whose every request goes through `uri`."""
    return f"""version = 1
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]

[[upstreams]]
id = "up"
uri = "{uri}"
{extra_upstreams}
[[upstream_groups]]
id = "chain"
members = ["up"]

[routing]
default = "chain"
"""


def addr_of(handle, name):
    host, port = handle.bound_addresses()[name].rsplit(":", 1)
    return host, int(port)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tunnel_via_http(entry, target):
    """A CONNECT tunnel through an HTTP front listener; the open socket."""
    s = socket.create_connection(entry, timeout=TIMEOUT)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    head = peers.recv_head(s)
    return s, head


# ---- our listener, scripted client ----


@pytest.fixture
def h2_service(start_service):
    handle = start_service(h2_listener_toml())
    return addr_of(handle, "h2")


def test_connect_relays_and_empty_data_is_not_the_end(h2_service, echo):
    c = H2Client(h2_service)
    sid = c.connect(f"127.0.0.1:{echo.port}")
    assert c.answer(sid) == 200
    c.conn.send_data(sid, b"")  # an empty DATA frame ends nothing
    c.flush()
    c.send(sid, b"hello over h2")
    assert c.read(sid, 13) == b"hello over h2"
    c.send(sid, peers.BIG, end_stream=True)
    got = c.read(sid, 13 + len(peers.BIG))
    assert got == b"hello over h2" + peers.BIG
    c.pump(lambda: c.stream(sid)["ended"])
    assert c.stream(sid)["ended"] and c.stream(sid)["reset"] is None
    c.close()


def test_failed_outbound_gets_502_not_200(h2_service):
    c = H2Client(h2_service)
    sid = c.connect(f"127.0.0.1:{closed_port()}")
    assert c.answer(sid) == 502
    c.close()


def test_get_is_reset_and_the_connection_goes_on(h2_service, echo):
    c = H2Client(h2_service)
    sid = c.request([(":method", "GET"), (":scheme", "http"), (":path", "/"), (":authority", "example.com")])
    assert c.answer(sid) == ("reset", 1)  # PROTOCOL_ERROR
    sid = c.connect(f"127.0.0.1:{echo.port}")
    assert c.answer(sid) == 200
    c.close()


def test_bad_authority_gets_400(h2_service):
    c = H2Client(h2_service)
    for authority in ("example.com:70000", "[2001:db8::1]"):
        sid = c.connect(authority)
        assert c.answer(sid) == 400, authority
    c.close()


AUTH = '[listeners.auth]\ntype = "password"\nusername = "hu"\npassword = "hp"\n'


def basic(text):
    return "Basic " + base64.b64encode(text.encode()).decode()


@pytest.mark.parametrize("headers, status", [
    ([], 407),
    ([("proxy-authorization", "basic " + base64.b64encode(b"hu:hp").decode())], 407),
    ([("proxy-authorization", "Basic !!!notbase64")], 407),
    ([("proxy-authorization", basic("hu:hx"))], 407),
    ([("proxy-authorization", basic("hu:hp"))], 200),
], ids=["missing", "lower-case-scheme", "not-base64", "wrong-password", "right"])
def test_credentials_table(start_service, echo, headers, status):
    handle = start_service(h2_listener_toml(AUTH))
    c = H2Client(addr_of(handle, "h2"))
    sid = c.connect(f"127.0.0.1:{echo.port}", headers)
    assert c.answer(sid) == status
    if status == 407:
        assert c.stream(sid)["headers"]["proxy-authenticate"] == 'Basic realm="corvane"'
        assert c.stream(sid)["ended"] or c.pump(lambda: c.stream(sid)["ended"])
    c.close()


def test_bad_target_beats_missing_credentials(start_service):
    handle = start_service(h2_listener_toml(AUTH))
    c = H2Client(addr_of(handle, "h2"))
    sid = c.connect("example.com:70000")
    assert c.answer(sid) == 400
    c.close()


def test_many_streams_and_a_stalled_reader_holds_back_only_itself(h2_service, echo):
    c = H2Client(h2_service)
    stalled = c.connect(f"127.0.0.1:{echo.port}")
    assert c.answer(stalled) == 200
    c.stalled.add(stalled)
    # The stalled tunnel is filled until its windows close all the way back.
    sent = c.send(stalled, bytes(48 << 20))
    assert sent < 48 << 20
    others = [c.connect(f"127.0.0.1:{echo.port}") for _ in range(30)]
    for sid in others:
        assert c.answer(sid) == 200
    payload = os.urandom(200_000)
    for sid in others:
        assert c.send(sid, payload, end_stream=True) == len(payload)
    for sid in others:
        assert c.read(sid, len(payload)) == payload
    # The stalled reader resumes and gets what it was sent.
    c.stalled.discard(stalled)
    c.conn.acknowledge_received_data(c.stream(stalled)["unacked"], stalled)
    c.flush()
    assert len(c.read(stalled, sent)) >= sent
    c.close()


def test_reset_mid_tunnel_leaves_the_connection_usable(h2_service, echo):
    c = H2Client(h2_service)
    sid = c.connect(f"127.0.0.1:{echo.port}")
    assert c.answer(sid) == 200
    c.send(sid, b"x" * 1000)
    c.conn.reset_stream(sid, 8)  # CANCEL
    c.flush()
    sid = c.connect(f"127.0.0.1:{echo.port}")
    assert c.answer(sid) == 200
    c.send(sid, b"after reset")
    assert c.read(sid, 11) == b"after reset"
    c.close()


def test_http1_client_is_refused(h2_service):
    with socket.create_connection(h2_service, timeout=TIMEOUT) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        assert b"HTTP/1.1 200" not in data


def test_shutdown_sends_goaway(start_service, echo):
    import _corvane
    handle = _corvane.PyCorvaneService.from_toml(h2_listener_toml()).start()
    c = H2Client(addr_of(handle, "h2"))
    sid = c.connect(f"127.0.0.1:{echo.port}")
    assert c.answer(sid) == 200
    c.send(sid, b"ping", end_stream=True)
    assert c.read(sid, 4) == b"ping"
    handle.shutdown()
    assert c.pump(lambda: c.closed)
    c.close()


# ---- the listener's limits ----


def limited_toml(limit=None, handshake=None, auth=""):
    toml = h2_listener_toml(auth)
    if limit is not None:
        toml = toml.replace('protocols = ["h2"]\n', f'protocols = ["h2"]\nconnection_limit = {limit}\n')
    if handshake is not None:
        toml += f'[timeouts]\nhandshake = "{handshake}"\n'
    return toml


def goaway_seen(c):
    """Whether the server ended the connection (GOAWAY or TCP close)."""
    return c.pump(lambda: c.closed)


@pytest.mark.parametrize("opening", ["nothing", "get", "missing-credentials"])
def test_connection_without_a_tunnel_is_closed_at_the_handshake_deadline(start_service, opening):
    handle = start_service(limited_toml(handshake="1s", auth=AUTH))
    c = H2Client(addr_of(handle, "h2"))
    if opening == "get":
        sid = c.request([(":method", "GET"), (":scheme", "http"), (":path", "/"), (":authority", "example.com")])
        assert c.answer(sid) == ("reset", 1)
    elif opening == "missing-credentials":
        sid = c.connect("127.0.0.1:9")
        assert c.answer(sid) == 407
    # Neither a preface alone nor refused streams hold the connection to
    # the five-minute idle close.
    assert goaway_seen(c)
    c.close()


def test_connection_with_a_tunnel_outlives_the_handshake_deadline(start_service, echo):
    handle = start_service(limited_toml(handshake="1s"))
    c = H2Client(addr_of(handle, "h2"))
    sid = c.connect(f"127.0.0.1:{echo.port}")
    assert c.answer(sid) == 200
    time.sleep(1.5)
    c.send(sid, b"still here")
    assert c.read(sid, 10) == b"still here"
    assert not c.closed
    c.close()


@pytest.mark.parametrize("control", ["ping", "settings"])
def test_connection_left_without_a_stream_is_closed_at_the_handshake_deadline(start_service, echo, control):
    handle = start_service(limited_toml(handshake="1s"))
    c = H2Client(addr_of(handle, "h2"))
    sid = c.connect(f"127.0.0.1:{echo.port}")
    assert c.answer(sid) == 200
    # A tunnel that lives past the deadline, then ends.
    time.sleep(1.2)
    c.send(sid, b"short", end_stream=True)
    assert c.read(sid, 5) == b"short"
    assert c.pump(lambda: c.stream(sid)["ended"])
    ended = time.monotonic()
    # Control frames on no stream keep nothing open.
    while not c.closed and time.monotonic() - ended < 6:
        if control == "ping":
            c.conn.ping(b"12345678")
        else:
            c.conn.update_settings({h2.settings.SettingCodes.ENABLE_PUSH: 0})
        c.flush()
        c.pump(lambda: c.closed, deadline=0.3)
    assert c.closed
    assert time.monotonic() - ended >= 0.9
    c.close()


def open_failing_stream(c, opener, echo):
    """Opens one stream that never becomes a tunnel; its answer."""
    if opener == "get":
        return c.answer(c.request([(":method", "GET"), (":scheme", "http"), (":path", "/"),
                                   (":authority", "example.com")]))
    if opener == "closed-port":
        return c.answer(c.connect(f"127.0.0.1:{closed_port()}"))
    return c.answer(c.connect(f"127.0.0.1:{echo.port}"))  # without credentials


# Streams that fail, one after another, never extend the deadline: the
# connection is closed when it ran out, counted from the accept or from the
# end of the last tunnel it carried.
@pytest.mark.parametrize("opener, answer, pause", [
    ("get", ("reset", 1), 0.25),
    ("closed-port", 502, 0.25),
    ("missing-credentials", 407, 0.25),
    ("missing-credentials", 407, 0),  # a flood of challenges
])
@pytest.mark.parametrize("tunnel_before", [False, True], ids=["no-tunnel", "after-a-tunnel"])
def test_failing_streams_do_not_extend_the_handshake_deadline(start_service, echo, opener, answer, pause,
                                                              tunnel_before):
    auth = AUTH if opener == "missing-credentials" else ""
    handle = start_service(limited_toml(limit=1, handshake="1s", auth=auth))
    c = H2Client(addr_of(handle, "h2"))
    since = time.monotonic()
    if tunnel_before:
        sid = c.connect(f"127.0.0.1:{echo.port}", [("proxy-authorization", basic("hu:hp"))] if auth else [])
        assert c.answer(sid) == 200
        c.send(sid, b"short", end_stream=True)
        assert c.read(sid, 5) == b"short"
        assert c.pump(lambda: c.stream(sid)["ended"])
        since = time.monotonic()
    answers = 0
    while not c.closed and time.monotonic() - since < 4:
        try:
            got = open_failing_stream(c, opener, echo)
        except (h2.exceptions.ProtocolError, OSError):
            break  # the GOAWAY came first
        if c.closed:
            break
        # Just after a tunnel, its place may not be back yet: refused.
        assert got == answer or (tunnel_before and got == ("reset", 7)), got
        answers += 1
        c.pump(lambda: c.closed, deadline=pause)
    took = time.monotonic() - since
    assert c.closed, f"still open after {took:.1f} s and {answers} failed streams"
    assert 0.9 <= took <= 1.6, f"closed after {took:.2f} s"
    c.close()


def connect_when_free(c, authority, attempts=50):
    """A tunnel once a place is free (a finished tunnel gives its place
    back when its task ends, just after the stream ends on the wire)."""
    for _ in range(attempts):
        sid = c.connect(authority)
        answer = c.answer(sid)
        if answer != ("reset", 7):
            return sid, answer
        time.sleep(0.1)
    return sid, answer


def test_tunnels_take_places_of_the_connection_limit(start_service, echo):
    handle = start_service(limited_toml(limit=3))
    target = f"127.0.0.1:{echo.port}"
    c = H2Client(addr_of(handle, "h2"))
    tunnels = [c.connect(target) for _ in range(3)]
    for sid in tunnels:
        assert c.answer(sid) == 200
    # The connection's place serves its first tunnel; two more take the
    # remaining places, and the fourth is refused at once, not queued.
    refused = c.connect(target)
    assert c.answer(refused) == ("reset", 7)  # REFUSED_STREAM
    for i, sid in enumerate(tunnels):
        c.send(sid, b"tunnel %d" % i)
        assert c.read(sid, 8) == b"tunnel %d" % i
    # A finished tunnel gives its place back.
    done = tunnels.pop()
    c.send(done, b"", end_stream=True)
    c.pump(lambda: c.stream(done)["ended"])
    sid, answer = connect_when_free(c, target)
    assert answer == 200
    c.send(sid, b"again")
    assert c.read(sid, 5) == b"again"
    c.close()


def test_second_connection_waits_for_a_place_held_by_tunnels(start_service, echo):
    handle = start_service(limited_toml(limit=2))
    addr = addr_of(handle, "h2")
    target = f"127.0.0.1:{echo.port}"
    c = H2Client(addr)
    first, second = c.connect(target), c.connect(target)
    assert c.answer(first) == 200 and c.answer(second) == 200
    # Both places are taken by one TCP connection's tunnels: the next
    # connection waits in the backlog and gets no SETTINGS.
    other = H2Client(addr)
    got = []
    other.on_event = lambda ev: got.append(ev)
    other.pump(lambda: bool(got), deadline=1)
    assert got == []
    # Its place comes back when a tunnel ends, and the waiting connection
    # is served.
    c.send(second, b"", end_stream=True)
    assert c.pump(lambda: c.stream(second)["ended"])
    del other.on_event
    sid = other.connect(target)
    assert other.answer(sid) == 200
    other.send(sid, b"served")
    assert other.read(sid, 6) == b"served"
    c.close()
    other.close()


def test_rejected_credentials_end_the_connection_with_goaway(start_service, echo):
    handle = start_service(limited_toml(auth=AUTH))
    addr = addr_of(handle, "h2")
    target = f"127.0.0.1:{echo.port}"
    c = H2Client(addr)
    # A stream without credentials is a challenge, not a guess.
    for _ in range(4):
        assert c.answer(c.connect(target)) == 407
    for _ in range(2):
        assert c.answer(c.connect(target, [("proxy-authorization", basic("hu:guess"))])) == 407
    assert not c.closed
    # The third rejected guess is answered, then the connection ends even
    # though the client keeps the answered streams open.
    assert c.answer(c.connect(target, [("proxy-authorization", "Basic !!!")])) == 407
    assert goaway_seen(c)
    c.close()
    # A new connection with the right credentials is served.
    c = H2Client(addr)
    sid = c.connect(target, [("proxy-authorization", basic("hu:hp"))])
    assert c.answer(sid) == 200
    c.close()


def test_a_burst_of_guesses_gets_three_answers(start_service, echo):
    handle = start_service(limited_toml(auth=AUTH))
    c = H2Client(addr_of(handle, "h2"))
    # Sent in one write, so they all arrive before the GOAWAY goes out.
    sids = []
    for i in range(50):
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, [(":method", "CONNECT"), (":authority", f"127.0.0.1:{echo.port}"),
                                  ("proxy-authorization", basic(f"hu:guess{i}"))])
        c.stream(sid)
        sids.append(sid)
    c.flush()
    assert goaway_seen(c)
    statuses = [c.stream(sid)["status"] for sid in sids]
    assert statuses.count(407) == 3
    assert 200 not in statuses
    c.close()


# ---- our hop against a scripted proxy ----


@pytest.fixture
def stub():
    made = []

    def make(**kw):
        s = StubH2Proxy(**kw)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def echo_through(entry, target="example.com:443", payload=b"through the h2 hop"):
    s, head = tunnel_via_http(entry, target)
    assert head.startswith(b"HTTP/1.1 200"), head
    s.sendall(payload)
    assert recv_exactly(s, len(payload)) == payload
    return s


def test_hop_sends_connect_with_port_and_credentials(start_service, stub):
    proxy = stub()
    handle = start_service(front_toml(f"h2://u1:p1@127.0.0.1:{proxy.port}"))
    entry = addr_of(handle, "entry")
    echo_through(entry, "example.com:443").close()
    echo_through(entry, "[2001:db8::1]:80").close()
    assert [h[":authority"] for h in proxy.heads] == ["example.com:443", "[2001:db8::1]:80"]
    assert all(h["proxy-authorization"] == basic("u1:p1") for h in proxy.heads)
    assert ":scheme" not in proxy.heads[0] and ":path" not in proxy.heads[0]
    assert proxy.connections == 1  # the second tunnel reused the connection


def test_hop_407_fails_the_request_and_retires_the_connection(start_service, stub):
    proxy = stub(status=407)
    handle = start_service(front_toml(f"h2://127.0.0.1:{proxy.port}"))
    entry = addr_of(handle, "entry")
    for _ in range(2):
        s, head = tunnel_via_http(entry, "example.com:443")
        assert head.startswith(b"HTTP/1.1 502"), head
        s.close()
    assert proxy.connections == 2


def test_hop_rolls_over_past_the_peer_stream_limit(start_service, stub):
    proxy = stub(max_streams=1)
    handle = start_service(front_toml(f"h2://127.0.0.1:{proxy.port}"))
    entry = addr_of(handle, "entry")
    first = echo_through(entry)
    second = echo_through(entry)
    assert proxy.connections == 2
    first.close()
    second.close()


def wait_until(check, deadline=TIMEOUT):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.02)
    return check()


def end_tunnel(s):
    """Ends a tunnel from the client side and waits for the echo's end."""
    s.shutdown(socket.SHUT_WR)
    while s.recv(65536):
        pass
    s.close()


def test_hop_rolls_over_past_100_streams_and_takes_streams_again(start_service, stub):
    # The proxy would take 1000: our own limit of 100 makes the rollover.
    proxy = stub(max_streams=1000)
    handle = start_service(front_toml(f"h2://127.0.0.1:{proxy.port}"))
    entry = addr_of(handle, "entry")
    tunnels = [echo_through(entry, payload=b"tunnel %d" % i) for i in range(100)]
    assert proxy.sessions == 1
    tunnels.append(echo_through(entry, payload=b"the 101st"))
    assert proxy.sessions == 2 and proxy.head_sessions[-1] == 2
    end_tunnel(tunnels.pop(0))
    assert wait_until(lambda: proxy.ended[1] == 1)
    time.sleep(0.2)  # the hop lets go of the stream after the relay's end
    tunnels.append(echo_through(entry, payload=b"back on the first"))
    assert proxy.sessions == 2 and proxy.head_sessions[-1] == 1
    for s in tunnels:
        s.close()


def test_hop_opens_at_most_four_connections_at_once_per_key(start_service, stub):
    proxy = stub(max_streams=1, hold=True)
    handle = start_service(front_toml(f"h2://127.0.0.1:{proxy.port}"))
    entry = addr_of(handle, "entry")

    def ask():
        s = socket.create_connection(entry, timeout=TIMEOUT)
        s.sendall(b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n")
        return s

    first = []
    for i in range(4):
        # One at a time, so each sees the stream limit of those before.
        first.append(ask())
        assert wait_until(lambda: len(proxy.heads) == i + 1)
        time.sleep(0.05)
    assert proxy.sessions == 4
    fifth = ask()
    # The fifth has its TCP connection but waits for a permit before HTTP/2.
    assert wait_until(lambda: proxy.connections == 5)
    time.sleep(0.5)
    assert proxy.sessions == 4 and len(proxy.heads) == 4
    proxy.release()  # one of the four finishes: its permit goes to the fifth
    assert wait_until(lambda: len(proxy.heads) == 5)
    assert proxy.sessions == 5
    proxy.release(4)
    for s in first + [fifth]:
        assert peers.recv_head(s).startswith(b"HTTP/1.1 200")
        s.sendall(b"held")
        assert recv_exactly(s, 4) == b"held"
        s.close()


def test_hop_after_goaway_opens_a_new_connection(start_service, stub):
    proxy = stub(goaway_after=1)
    handle = start_service(front_toml(f"h2://127.0.0.1:{proxy.port}"))
    entry = addr_of(handle, "entry")
    first = echo_through(entry)
    first.shutdown(socket.SHUT_WR)
    assert first.recv(10) == b""
    first.close()
    time.sleep(0.2)
    echo_through(entry).close()
    assert proxy.connections == 2


def test_hop_dead_connection_is_not_reused(start_service, stub):
    proxy = stub(close_after_stream=True)
    handle = start_service(front_toml(f"h2://127.0.0.1:{proxy.port}"))
    entry = addr_of(handle, "entry")
    s = echo_through(entry)
    s.shutdown(socket.SHUT_WR)
    s.recv(10)
    s.close()
    time.sleep(0.2)
    echo_through(entry).close()
    assert proxy.connections == 2


def test_hop_keys_differing_in_password_use_separate_connections(start_service, stub):
    proxy = stub()
    handle = start_service(front_toml(f"h2://u:one@127.0.0.1:{proxy.port}"))
    echo_through(addr_of(handle, "entry")).close()
    handle2 = start_service(front_toml(f"h2://u:two@127.0.0.1:{proxy.port}"))
    echo_through(addr_of(handle2, "entry")).close()
    assert proxy.connections == 2


def test_reload_empties_the_pool_and_open_tunnels_go_on(start_service, stub):
    proxy = stub()
    toml = front_toml(f"h2://127.0.0.1:{proxy.port}")
    handle = start_service(toml)
    entry = addr_of(handle, "entry")
    open_tunnel = echo_through(entry)
    echo_through(entry).close()
    assert proxy.connections == 1
    handle.reload_toml(toml)
    open_tunnel.sendall(b"still here")
    assert recv_exactly(open_tunnel, 10) == b"still here"
    echo_through(entry).close()
    assert proxy.connections == 2
    open_tunnel.close()


# ---- our hop against our listener; curl as the end client ----


def test_our_hop_through_our_listener(start_service, origin):
    upstream = start_service(h2_listener_toml())
    h2_host, h2_port = addr_of(upstream, "h2")
    front = start_service(front_toml(f"h2://{h2_host}:{h2_port}"))
    host, port = addr_of(front, "entry")
    for proxy in (f"http://{host}:{port}", f"socks5h://{host}:{port}"):
        out = curl("-sS", "-p", "-x", proxy, f"http://127.0.0.1:{origin.port}/")
        assert out.stdout == BODY
    big = curl("-sS", "-p", "-x", f"http://{host}:{port}", f"http://127.0.0.1:{origin.port}/big")
    assert big.stdout == peers.BIG


# ---- nghttpx as the upstream HTTP/2 proxy ----


def make_cert(directory):
    key = os.path.join(directory, "key.pem")
    cert = os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                   check=True, capture_output=True)
    return key, cert


@pytest.fixture
def nghttpx(open_tinyproxy):
    tinyproxy = open_tinyproxy
    peers.need_program(NGHTTPX)
    procs, directories = [], []

    def start(tls=False, identity=None):
        """`identity`: the (key, certificate) files of a TLS frontend; a
        self-signed localhost certificate when not given."""
        port = peers.free_port()
        directory = tempfile.mkdtemp(prefix="corvane-nghttpx-")
        directories.append(directory)
        frontend = f"127.0.0.1,{port}" + ("" if tls else ";no-tls")
        argv = [NGHTTPX, "--http2-proxy", f"--frontend={frontend}",
                f"--backend=127.0.0.1,{tinyproxy.port}", "--workers=1", "--no-ocsp",
                f"--errorlog-file={directory}/err.log", f"--accesslog-file={directory}/access.log",
                f"--pid-file={directory}/pid", "--no-via"]
        if tls:
            key, cert = identity or make_cert(directory)
            argv += [key, cert]
        proc = peers.spawn(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        procs.append(proc)
        if not peers.wait_for_port(port, proc):
            err = proc.stderr.read().decode(errors="replace") if proc.poll() is not None else ""
            pytest.fail(f"nghttpx did not start: {err}")
        return port, directory

    yield start
    for p in procs:
        peers.stop(p)  # nghttpx forks its worker
        p.stderr.close()
    for d in directories:
        shutil.rmtree(d, ignore_errors=True)


def test_hop_through_nghttpx(start_service, nghttpx, origin):
    port, _ = nghttpx()
    front = start_service(front_toml(f"h2://127.0.0.1:{port}"))
    host, fport = addr_of(front, "entry")
    for _ in range(3):
        out = curl("-sS", "-p", "-x", f"http://{host}:{fport}", f"http://127.0.0.1:{origin.port}/")
        assert out.stdout == BODY
    big = curl("-sS", "-p", "-x", f"socks5h://{host}:{fport}", f"http://localhost:{origin.port}/big")
    assert big.stdout == peers.BIG


@pytest.fixture(scope="module")
def pki():
    """A CA with a certificate for 127.0.0.1, and a stranger CA, made with
    openssl for this run; each CA also as a hashed certificate directory."""
    d = tempfile.mkdtemp(prefix="corvane-h2-pki-")

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)

    for ca in ("ca", "stranger"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{ca}.key", "-out", f"{ca}.pem",
            "-days", "2", "-subj", f"/CN=corvane test {ca}")
        os.mkdir(os.path.join(d, f"{ca}.d"))
        shutil.copy(os.path.join(d, f"{ca}.pem"), os.path.join(d, f"{ca}.d"))
        run("rehash", f"{ca}.d")
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=proxy")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    open(os.path.join(d, "empty.pem"), "w").close()
    os.mkdir(os.path.join(d, "empty.d"))
    yield lambda name: os.path.join(d, name)
    shutil.rmtree(d, ignore_errors=True)


# The hop trusts the platform store only; OpenSSL's default paths take
# SSL_CERT_FILE and SSL_CERT_DIR, so a CA made here is trusted through them.
@pytest.mark.parametrize("cert_file, cert_dir, trusted", [
    ("ca.pem", "empty.d", True),
    ("empty.pem", "ca.d", True),
    ("stranger.pem", "stranger.d", False),
], ids=["cert-file", "cert-dir", "stranger-ca"])
def test_hop_through_nghttpx_tls_trusts_the_platform_store(start_service, nghttpx, origin, pki, monkeypatch,
                                                            cert_file, cert_dir, trusted):
    monkeypatch.setenv("SSL_CERT_FILE", pki(cert_file))
    monkeypatch.setenv("SSL_CERT_DIR", pki(cert_dir))
    port, directory = nghttpx(tls=True, identity=(pki("server.key"), pki("server.pem")))
    front = start_service(front_toml(f"h2+tls://127.0.0.1:{port}"))
    host, fport = addr_of(front, "entry")
    proxy = f"http://{host}:{fport}"
    if not trusted:
        out = curl("-sS", "-p", "-o", "/dev/null", "-w", "%{http_connect}", "-x", proxy,
                   f"http://127.0.0.1:{origin.port}/", check=False)
        assert out.stdout == b"502"
        with open(os.path.join(directory, "access.log")) as f:
            assert f.read() == ""  # no CONNECT reached the proxy
        return
    for _ in range(2):
        out = curl("-sS", "-p", "-x", proxy, f"http://127.0.0.1:{origin.port}/")
        assert out.stdout == BODY
    big = curl("-sS", "-p", "-x", f"socks5h://{host}:{fport}", f"http://localhost:{origin.port}/big")
    assert big.stdout == peers.BIG
