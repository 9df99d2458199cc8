"""A started service routing every request through upstream chains of real
proxies started here: tinyproxy as http and httponly hop, microsocks and
Dante as SOCKS hops, and a two-hop chain. Host names travel to the last
hop unresolved, so "localhost" reaches the origin only through a chain."""

import base64
import concurrent.futures
import contextlib
import os
import socket
import threading
import urllib.parse

import pytest

import peers
from peers import (BODY, MICROSOCKS_LOGIN, TIMEOUT, TINYPROXY_LOGIN, curl, read_response, recv_exactly,
                   recv_head)


def service_toml(uri):
    return f"""version = 1
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["http", "socks4", "socks5"]

[[upstreams]]
id = "up"
uri = "{uri}"

[[upstream_groups]]
id = "chain"
members = ["up"]

[routing]
default = "chain"
"""


def login(pair):
    return f"{pair[0]}:{pair[1]}@"


# Each chain: the daemons it needs and its proxy URI built from them.
# Dante serves no SOCKS4a, so through its SOCKS4 hop targets stay literal.
LITERAL_ONLY = {"dante-socks4"}
CHAINS = {
    "tinyproxy-http": (("tinyproxy",), lambda d: f"http://{login(TINYPROXY_LOGIN)}127.0.0.1:{d['tinyproxy'].port}"),
    "tinyproxy-httponly": (("open_tinyproxy",), lambda d: f"httponly://127.0.0.1:{d['open_tinyproxy'].port}"),
    "microsocks-socks5": (("microsocks",), lambda d: f"socks5://{login(MICROSOCKS_LOGIN)}127.0.0.1:{d['microsocks'].port}"),
    "dante-socks4": (("danted",), lambda d: f"socks4://127.0.0.1:{d['danted'].port}"),
    "dante-socks5": (("danted",), lambda d: f"socks5://127.0.0.1:{d['danted'].port}"),
    "microsocks-then-tinyproxy": (
        ("microsocks", "tinyproxy"),
        lambda d: (f"socks5://{login(MICROSOCKS_LOGIN)}127.0.0.1:{d['microsocks'].port}"
                   f"__http://{login(TINYPROXY_LOGIN)}127.0.0.1:{d['tinyproxy'].port}")),
}


@pytest.fixture
def chain_entry(request, start_service):
    """Starts a service routing through the named chain; returns its
    listener address."""

    def start(name, uri_edit=lambda uri: uri, handle_too=False):
        needs, build = CHAINS[name]
        daemons = {n: request.getfixturevalue(n) for n in needs}
        handle = start_service(service_toml(uri_edit(build(daemons))))
        addr = handle.bound_addresses()["entry"]
        return (addr, handle) if handle_too else addr

    return start


def names_for(clients):
    return [c[0] for c in clients]


def target_host(chain):
    return "127.0.0.1" if chain in LITERAL_ONLY else "localhost"


# How a client reaches the origin through the service. With a name target
# the SOCKS4 client is SOCKS4a: the name goes out unresolved.
CLIENTS = [
    ("http-forward", lambda addr, named: ["-x", f"http://{addr}"]),
    ("http-connect", lambda addr, named: ["-p", "-x", f"http://{addr}"]),
    ("socks4", lambda addr, named: ["--socks4a" if named else "--socks4", addr]),
    ("socks5", lambda addr, named: ["--socks5-hostname" if named else "--socks5", addr]),
]


@pytest.mark.parametrize("client", [c[1] for c in CLIENTS], ids=names_for(CLIENTS))
@pytest.mark.parametrize("chain", list(CHAINS))
def test_curl_reaches_the_origin_through_the_chain(chain_entry, origin, chain, client):
    addr = chain_entry(chain)
    host = target_host(chain)
    assert curl(*client(addr, host == "localhost"), f"http://{host}:{origin.port}/").stdout == BODY


@pytest.mark.parametrize("chain", [c for c in CHAINS if c not in LITERAL_ONLY])
def test_ipv4_literal_target_through_the_chain(chain_entry, origin, chain):
    # The address form of each hop's request, next to the name form above.
    addr = chain_entry(chain)
    url = f"http://127.0.0.1:{origin.port}/"
    assert curl("--socks5", addr, url).stdout == BODY
    assert curl("-x", f"http://{addr}", url).stdout == BODY


@pytest.mark.parametrize("chain", [c for c in CHAINS if c != "tinyproxy-httponly"])
def test_pysocks_echo_through_the_chain(chain_entry, echo, chain):
    addr = chain_entry(chain)
    host, port = addr.rsplit(":", 1)
    payload = os.urandom(200_000)
    socks = peers.pysocks()
    with socks.socksocket() as s:
        s.settimeout(TIMEOUT)
        s.set_proxy(socks.SOCKS5, host, int(port), rdns=True)
        s.connect((target_host(chain), echo.port))
        s.sendall(payload)
        assert recv_exactly(s, len(payload)) == payload


@pytest.mark.parametrize("chain", list(CHAINS))
def test_requests_one_after_another_through_the_chain(chain_entry, origin, chain):
    # One client connection, three forward requests: each opens its own way
    # out, so an httponly hop rewrites every request line, not only the first.
    target = f"{target_host(chain)}:{origin.port}"
    with socket.create_connection(tuple_of(chain_entry(chain)), timeout=TIMEOUT) as s:
        for path, expected in (("/", BODY), ("/headers", b"GET /headers HTTP/1.1\r\n"), ("/big", peers.BIG)):
            s.sendall(f"GET http://{target}{path} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
            head, body = read_response(s)
            assert head.startswith(b"HTTP/1.1 200 ") and body.startswith(expected), head


# microsocks and tinyproxy end both directions at the first end of stream,
# so only Dante can show a half-close carried through a hop.
@pytest.mark.parametrize("chain", ["dante-socks4", "dante-socks5"])
def test_half_close_through_the_chain(chain_entry, echo, chain):
    host, port = chain_entry(chain).rsplit(":", 1)
    socks = peers.pysocks()
    with socks.socksocket() as s:
        s.settimeout(TIMEOUT)
        s.set_proxy(socks.SOCKS5, host, int(port), rdns=True)
        s.connect((target_host(chain), echo.port))
        payload = os.urandom(500_000)
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        got = recv_exactly(s, len(payload) + 1)
    assert (len(got), got == payload) == (len(payload), True)


@pytest.mark.parametrize("tunnel", [False, True], ids=["forward", "connect"])
@pytest.mark.parametrize("chain", list(CHAINS))
def test_large_bodies_both_ways_through_the_chain(chain_entry, origin, chain, tunnel):
    # More than the httponly hop buffers (64 KiB) in each direction.
    addr = chain_entry(chain)
    base = f"http://{target_host(chain)}:{origin.port}/"
    proxy = (["-p"] if tunnel else []) + ["-x", f"http://{addr}"]
    payload = os.urandom(300_000)
    up = curl(*proxy, "--data-binary", "@-", base + "up", input=payload).stdout
    down = curl(*proxy, base + "big").stdout
    assert (up == payload, down == peers.BIG) == (True, True)


# The httponly hop sends no credentials of its own: an upstream that wants
# them sees only what the client wrote inside its tunnel.
@pytest.mark.parametrize("own_header,status", [(True, b" 200 "), (False, b" 407 ")])
def test_httponly_hop_passes_the_clients_own_proxy_login(request, start_service, origin, own_header, status):
    tinyproxy = request.getfixturevalue("tinyproxy")
    handle = start_service(service_toml(
        f"httponly://{login(TINYPROXY_LOGIN)}127.0.0.1:{tinyproxy.port}"))
    host, port = handle.bound_addresses()["entry"].rsplit(":", 1)
    header = ""
    if own_header:
        token = base64.b64encode(":".join(TINYPROXY_LOGIN).encode()).decode()
        header = f"Proxy-Authorization: Basic {token}\r\n"
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
        s.sendall(f"CONNECT localhost:{origin.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert recv_head(s) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
        s.sendall(f"GET / HTTP/1.1\r\nHost: localhost:{origin.port}\r\n{header}Connection: close\r\n\r\n".encode())
        answer = recv_exactly(s, 1 << 20)
    assert answer.startswith(b"HTTP/1.") and status in answer.split(b"\r\n", 1)[0], answer
    if own_header:
        assert answer.endswith(BODY)


# A hop that refuses the login: the client gets the failure answer of its
# protocol (502, or a SOCKS failure that curl reports as 97).
def wrong_password(uri):
    return uri.replace(":mp@", ":nope@").replace(":tp@", ":nope@")


def wrong_second_password(uri):
    return uri.replace(":tp@", ":nope@")  # the tinyproxy hop only


def no_login(uri):
    return uri.replace(login(TINYPROXY_LOGIN), "")


@pytest.mark.parametrize("client", [c[1] for c in CLIENTS], ids=names_for(CLIENTS))
@pytest.mark.parametrize("chain,edit", [
    ("microsocks-socks5", wrong_password),
    ("tinyproxy-http", wrong_password),
    ("tinyproxy-http", no_login),
    ("microsocks-then-tinyproxy", wrong_second_password),
], ids=["microsocks-wrong-password", "tinyproxy-wrong-password", "tinyproxy-no-login", "second-hop-wrong-password"])
def test_refused_upstream_login_fails_the_request(chain_entry, origin, chain, edit, client):
    addr = chain_entry(chain, edit)
    args = client(addr, True)
    done = curl(*args, "-i", f"http://localhost:{origin.port}/", check=False)
    if args[0].startswith("--socks"):
        assert done.returncode == 97, done.stderr
    else:
        assert b"HTTP/1.1 502 Bad Gateway\r\n" in done.stdout, done.stdout
    assert BODY not in done.stdout


def test_unreachable_upstream_fails_the_request(start_service, origin):
    handle = start_service(service_toml(f"socks5://127.0.0.1:{peers.free_port()}"))
    addr = handle.bound_addresses()["entry"]
    url = f"http://127.0.0.1:{origin.port}/"
    assert curl("-i", "-x", f"http://{addr}", url).stdout == b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"
    done = curl("--socks5", addr, url, check=False)
    # A refused first hop is a failed chain, not a refused target: REP 1.
    assert done.returncode == 97 and "(1)" in done.stderr.decode(), done.stderr


RULES = """version = 1
[[listeners]]
name = "chained"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]

[[listeners]]
name = "plain"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]

[[upstreams]]
id = "ms"
uri = "{uri}"

[[upstream_groups]]
id = "chain"
members = ["ms"]

[[rules]]
id = "closed-port"
destination_port = {blocked}
reject = "blocked"

[[rules]]
id = "by-listener"
match = {{ listener = "chained" }}
upstream_group = "chain"
"""


def test_rules_pick_the_chain_by_listener_and_reject_first(start_service, origin, microsocks):
    blocked = peers.free_port()
    uri = f"socks5://{login(MICROSOCKS_LOGIN)}127.0.0.1:{microsocks.port}"
    addrs = start_service(RULES.format(uri=uri, blocked=blocked)).bound_addresses()
    named = f"http://localhost:{origin.port}/"
    # Only the chained listener goes out through microsocks, which resolves the name.
    assert curl("-x", f"http://{addrs['chained']}", named).stdout == BODY
    assert curl("--socks5-hostname", addrs["chained"], named).stdout == BODY
    assert curl("-i", "-x", f"http://{addrs['plain']}", named).stdout.startswith(b"HTTP/1.1 502 ")
    # The reject rule comes first for both listeners: 403, or SOCKS5 REP 2.
    for addr in (addrs["chained"], addrs["plain"]):
        url = f"http://127.0.0.1:{blocked}/"
        assert curl("-i", "-x", f"http://{addr}", url).stdout == b"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"
        done = curl("--socks5", addr, url, check=False)
        assert done.returncode == 97 and "(2)" in done.stderr.decode(), done.stderr


def test_reload_moves_new_requests_onto_the_new_chain(start_service, origin, microsocks, danted):
    ms = f"socks5://{login(MICROSOCKS_LOGIN)}127.0.0.1:{microsocks.port}"
    handle = start_service(service_toml(ms))
    addr = handle.bound_addresses()["entry"]
    url = f"http://localhost:{origin.port}/"
    assert curl("-x", f"http://{addr}", url).stdout == BODY
    # A tunnel opened before the reload keeps its way out.
    tunnel = socket.create_connection(tuple_of(addr), timeout=TIMEOUT)
    with tunnel:
        tunnel.sendall(f"CONNECT localhost:{origin.port} HTTP/1.1\r\n\r\n".encode())
        assert recv_head(tunnel) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
        # The same upstream id, now a URI whose login microsocks refuses.
        assert handle.reload_toml(service_toml(wrong_password(ms))) == {"generation": 1, "upstreams": 1}
        assert curl("-i", "-x", f"http://{addr}", url).stdout.startswith(b"HTTP/1.1 502 ")
        tunnel.sendall(f"GET / HTTP/1.1\r\nHost: localhost:{origin.port}\r\nConnection: close\r\n\r\n".encode())
        assert recv_exactly(tunnel, 1 << 16).endswith(BODY)
    handle.reload_toml(service_toml(f"socks5://127.0.0.1:{danted.port}"))
    assert curl("-x", f"http://{addr}", url).stdout == BODY


def tuple_of(addr):
    host, port = addr.rsplit(":", 1)
    return host, int(port)


def test_percent_encoded_upstream_login(start_service, origin):
    # A login with every character that needs escaping in a URI.
    user, password = "m u", "p@ss:w/rd%?#"
    daemon = peers.start_microsocks(user, password)
    try:
        encoded = urllib.parse.quote(user, safe="") + ":" + urllib.parse.quote(password, safe="")
        handle = start_service(service_toml(f"socks5://{encoded}@127.0.0.1:{daemon.port}"))
        addr = handle.bound_addresses()["entry"]
        assert curl("-x", f"http://{addr}", f"http://localhost:{origin.port}/").stdout == BODY
    finally:
        daemon.close()


# An IPv6 literal goes on as one: in brackets in a CONNECT, as address type
# 4 in SOCKS5. SOCKS4 has no form for it, so that hop refuses before
# sending anything and the client gets a general failure.
@pytest.mark.parametrize("chain,reached", [
    ("tinyproxy-http", True), ("microsocks-socks5", True), ("microsocks-then-tinyproxy", True),
    ("dante-socks4", False)])
def test_ipv6_target_through_the_chain(chain_entry, echo6, chain, reached):
    socks = peers.pysocks()
    host, port = chain_entry(chain).rsplit(":", 1)
    with socks.socksocket() as s:
        s.settimeout(TIMEOUT)
        s.set_proxy(socks.SOCKS5, host, int(port))
        if not reached:
            with pytest.raises(socks.ProxyError, match="0x01: General SOCKS server failure"):
                s.connect(("::1", echo6.port))
            return
        s.connect(("::1", echo6.port))
        payload = os.urandom(100_000)
        s.sendall(payload)
        assert recv_exactly(s, len(payload)) == payload


# A name longer than SOCKS can carry (255 bytes) fails at the hop, and the
# HTTP client gets a 502; the service carries on.
@pytest.mark.parametrize("chain", ["microsocks-socks5", "dante-socks4"])
def test_overlong_name_fails_at_a_socks_hop(chain_entry, origin, chain):
    addr = chain_entry(chain)
    name = ".".join(["a" * 60] * 5)  # 304 bytes, each label valid
    with socket.create_connection(tuple_of(addr), timeout=TIMEOUT) as s:
        s.sendall(f"CONNECT {name}:80 HTTP/1.1\r\n\r\n".encode())
        assert recv_exactly(s, 4096) == b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"
    assert curl("-x", f"http://{addr}", f"http://{target_host(chain)}:{origin.port}/").stdout == BODY


@pytest.mark.parametrize("chain", list(CHAINS))
def test_connections_through_the_chain_end_when_the_client_leaves(chain_entry, origin, chain):
    addr, handle = chain_entry(chain, handle_too=True)
    target = f"{target_host(chain)}:{origin.port}"
    for _ in range(3):
        s = socket.create_connection(tuple_of(addr), timeout=TIMEOUT)
        s.sendall(f"CONNECT {target} HTTP/1.1\r\n\r\n".encode())
        assert recv_head(s) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
        s.sendall(f"GET / HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())  # kept alive by the origin
        got = b""
        while not got.endswith(BODY) and (chunk := s.recv(4096)):
            got += chunk
        assert got.endswith(BODY)
        s.close()
    assert curl("-x", f"http://{addr}", f"http://{target}/").stdout == BODY
    assert peers.wait_for_idle(handle), handle.status()


def test_many_clients_through_the_two_hop_chain_at_once(chain_entry, origin):
    addr = chain_entry("microsocks-then-tinyproxy")
    url = f"http://localhost:{origin.port}/"

    def one(i):
        args = (["-x", f"http://{addr}"], ["-p", "-x", f"http://{addr}"], ["--socks5-hostname", addr])[i % 3]
        return curl(*args, url + ("big" if i % 2 else "")).stdout == (peers.BIG if i % 2 else BODY)

    with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
        assert all(pool.map(one, range(24), timeout=3 * TIMEOUT))


class Socks4Recorder(peers.ThreadedTarget):
    """A SOCKS4 server on loopback that keeps the bytes of each request,
    grants it and then echoes: the user ID a SOCKS4 hop sends, as sent."""

    def __init__(self):
        self.requests = []
        self.received = threading.Semaphore(0)
        super().__init__()

    def _serve(self, conn):
        with conn, contextlib.suppress(OSError):
            conn.settimeout(TIMEOUT)
            request = recv_exactly(conn, 8)
            while not request[8:].endswith(b"\0"):
                request += recv_exactly(conn, 1)
            self.requests.append(request)
            self.received.release()
            conn.sendall(b"\x00\x5a" + request[2:8])
            while data := conn.recv(65536):
                conn.sendall(data)


# SOCKS4 carries a user ID and no password, so a lone word before the '@'
# of a socks4:// upstream is the user ID; before, it went out empty.
@pytest.mark.parametrize("login,user_id", [
    ("alice@", b"alice"), ("alice:@", b"alice"), ("al%40ice@", b"al@ice"), ("", b"")])
def test_a_socks4_hop_sends_its_user_id(start_service, login, user_id):
    recorder = Socks4Recorder()
    try:
        handle = start_service(service_toml(f"socks4://{login}127.0.0.1:{recorder.port}"))
        host, port = tuple_of(handle.bound_addresses()["entry"])
        socks = peers.pysocks()
        with socks.socksocket() as s:
            s.settimeout(TIMEOUT)
            s.set_proxy(socks.SOCKS5, host, port)
            s.connect(("127.0.0.1", 9))
            s.sendall(b"ping")
            assert recv_exactly(s, 4) == b"ping"
        assert recorder.received.acquire(timeout=TIMEOUT)
        # Version 4, CONNECT, port 9, 127.0.0.1, the user ID, NUL.
        assert recorder.requests == [b"\x04\x01\x00\x09\x7f\x00\x00\x01" + user_id + b"\0"]
    finally:
        recorder.close()


def assert_one_loop_warning(logged, first_hop):
    """One WARN that upstream 'up' leads into listener 'entry' at `first_hop`."""
    warned = [line for line in logged if "connects first to listener" in line]
    assert len(warned) == 1 and "WARN" in warned[0], logged
    assert f"upstream 'up' connects first to listener 'entry' at {first_hop}" in warned[0]


# An upstream whose first hop is the service's own listener, taken by that
# listener's own traffic: one connection would go round until descriptors
# run out. The service starts, with a warning naming both.
def test_start_up_warns_of_an_upstream_that_leads_into_its_own_listener(module_file):
    port = peers.free_port()
    toml = service_toml(f"socks5://127.0.0.1:{port}").replace('bind = "127.0.0.1:0"', f'bind = "127.0.0.1:{port}"')
    code = f"""
import _corvane
h = _corvane.PyCorvaneService.from_toml({toml!r}).start()
h.shutdown()
"""
    assert_one_loop_warning(peers.warnings_logged(module_file.parent, code), f"127.0.0.1:{port}")


# A host name that resolves to the listener's address leads back in as well,
# at start and when a reload brings it: there the listener is judged where it
# is bound (its port chosen at bind).
def test_a_named_upstream_that_leads_into_its_own_listener_is_warned_of(module_file):
    port = peers.free_port()
    toml = service_toml(f"socks5://localhost:{port}").replace('bind = "127.0.0.1:0"', f'bind = "127.0.0.1:{port}"')
    at_start = f"""
import _corvane
h = _corvane.PyCorvaneService.from_toml({toml!r}).start()
h.shutdown()
"""
    elsewhere = service_toml("socks5://127.0.0.1:9")
    at_reload = f"""
import sys
import _corvane
h = _corvane.PyCorvaneService.from_toml({elsewhere!r}).start()
port = h.bound_addresses()["entry"].rsplit(":", 1)[1]
print("reloading", port, file=sys.stderr, flush=True)
h.reload_toml({elsewhere!r}.replace("127.0.0.1:9", "localhost:" + port))
h.shutdown()
"""
    assert_one_loop_warning(peers.warnings_logged(module_file.parent, at_start), f"localhost:{port}")

    logged = peers.warnings_logged(module_file.parent, at_reload)
    (marker,) = [i for i, line in enumerate(logged) if line.startswith("reloading ")]
    bound = logged[marker].split()[1]
    assert_one_loop_warning(logged[marker:], f"localhost:{bound}")
    assert not any("connects first to listener" in line for line in logged[:marker]), logged


OPEN_HOP = """version = 1
[[listeners]]
name = "hop"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]
"""


@pytest.mark.parametrize("scheme", ["socks5", "http"])
def test_a_client_that_resets_while_its_push_is_held_ends_the_hops_tunnel_too(start_service, scheme):
    # The target never reads. Once the client resets, the entry service cuts
    # its tunnel; the hop service behind it is blocked writing towards the
    # target and reads nothing from the entry, so it must learn of the end
    # from the entry's side of their connection.
    sink = peers.NeverReads()
    try:
        hop = start_service(OPEN_HOP)
        entry = start_service(service_toml(f"{scheme}://{hop.bound_addresses()['hop']}"))
        peers.reset_while_held_ends_both(entry, hop, sink.port)
    finally:
        sink.close()
