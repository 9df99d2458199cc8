"""Shadowsocks against shadowsocks-libev: our ss:// hop to a real ss-server,
ss-local and ss-tunnel as clients of our shadowsocks listener, and a chain
through our own hop into our own listener; each method once."""

import os
import re
import socket

import pytest

import peers
from peers import BIG, BODY, TIMEOUT, curl, recv_exactly

METHODS = ["aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"]
PASSWORD = "ss-interop-pw"
SS_SERVER = "/usr/bin/ss-server"
SS_LOCAL = "/usr/bin/ss-local"
SS_TUNNEL = "/usr/bin/ss-tunnel"


def entry_via(uri):
    return f"""version = 1
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]

[[upstreams]]
id = "ss"
uri = "{uri}"

[[upstream_groups]]
id = "chain"
members = ["ss"]

[routing]
default = "chain"
"""


def ss_listener(method, port=0, password=PASSWORD):
    return f"""version = 1
[[listeners]]
name = "ss"
bind = "127.0.0.1:{port}"
protocols = ["shadowsocks"]

[listeners.shadowsocks]
method = "{method}"
password = "{password}"
"""


def metric(text, name):
    # Counter families ending in "_total" are rendered with one more "_total".
    m = re.search(rf"^{re.escape(name)} (\d+)$", text, re.M)
    return int(m.group(1)) if m else None


def port_of(addr):
    return int(addr.rsplit(":", 1)[1])


@pytest.mark.parametrize("method", METHODS)
def test_our_hop_through_ss_server(start_service, origin, method):
    peers.need_program(SS_SERVER)
    server = peers.Daemon(lambda port: [SS_SERVER, "-s", "127.0.0.1", "-p", str(port), "-k", PASSWORD,
                                        "-m", method], name="ss-server")
    try:
        handle = start_service(entry_via(f"ss://{method}:{PASSWORD}@127.0.0.1:{server.port}"))
        addr = handle.bound_addresses()["entry"]
        # The name travels unresolved to ss-server.
        assert curl("--socks5-hostname", addr, f"http://localhost:{origin.port}/").stdout == BODY
        assert curl("-x", f"http://{addr}", f"http://127.0.0.1:{origin.port}/big").stdout == BIG
        text = handle.metrics_text()
        assert metric(text, "corvane_shadowsocks_tcp_upstream_sessions_total_total") == 2
        assert peers.wait_for_idle(handle)
        assert metric(handle.metrics_text(), "corvane_shadowsocks_tcp_active_flows") == 0
    finally:
        server.close()


@pytest.mark.parametrize("method", METHODS)
def test_ss_local_and_ss_tunnel_into_our_listener(start_service, origin, echo, method):
    peers.need_program(SS_LOCAL)
    handle = start_service(ss_listener(method))
    ours = port_of(handle.bound_addresses()["ss"])
    local = peers.Daemon(lambda port: [SS_LOCAL, "-s", "127.0.0.1", "-p", str(ours), "-b", "127.0.0.1",
                                       "-l", str(port), "-k", PASSWORD, "-m", method], name="ss-local")
    tunnel = peers.Daemon(lambda port: [SS_TUNNEL, "-s", "127.0.0.1", "-p", str(ours), "-b", "127.0.0.1",
                                        "-l", str(port), "-k", PASSWORD, "-m", method,
                                        "-L", f"127.0.0.1:{echo.port}"], name="ss-tunnel")
    try:
        socks = f"127.0.0.1:{local.port}"
        # Direct routes refuse names of loopback addresses, so the origin is
        # named by its address here; the request rides in the first chunk.
        assert curl("--socks5-hostname", socks, f"http://127.0.0.1:{origin.port}/").stdout == BODY
        assert curl("--socks5-hostname", socks, f"http://127.0.0.1:{origin.port}/big").stdout == BIG
        with socket.create_connection(("127.0.0.1", tunnel.port), timeout=TIMEOUT) as s:
            data = os.urandom(300_000)
            s.sendall(data)
            assert recv_exactly(s, len(data)) == data
        assert peers.wait_for_idle(handle)
        text = handle.metrics_text()
        # Two curl requests, the tunnel, and ss-tunnel's own session for the
        # readiness probe of its port.
        assert metric(text, "corvane_shadowsocks_tcp_sessions_total_total") == 4
        assert metric(text, "corvane_shadowsocks_tcp_sessions_active") == 0
        assert metric(text, "corvane_shadowsocks_tcp_active_flows") == 0
    finally:
        tunnel.close()
        local.close()


def test_chain_of_our_socks5_hop_and_listener(start_service, origin):
    ss_port = peers.free_port()
    handle = start_service(f"""version = 1
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[listeners]]
name = "ss"
bind = "127.0.0.1:{ss_port}"
protocols = ["shadowsocks"]

[listeners.shadowsocks]
method = "chacha20-ietf-poly1305"
password = "{PASSWORD}"

[[upstreams]]
id = "ss"
uri = "ss://chacha20-ietf-poly1305:{PASSWORD}@127.0.0.1:{ss_port}"

[[upstream_groups]]
id = "chain"
members = ["ss"]

[[rules]]
id = "entry-out"
match = {{ listener = "entry" }}
upstream_group = "chain"
""")
    addr = handle.bound_addresses()["entry"]
    assert curl("--socks5-hostname", addr, f"http://127.0.0.1:{origin.port}/big").stdout == BIG
    assert curl("--socks5-hostname", addr, f"http://127.0.0.1:{origin.port}/").stdout == BODY
    text = handle.metrics_text()
    assert metric(text, "corvane_shadowsocks_tcp_sessions_total_total") == 2
    assert metric(text, "corvane_shadowsocks_tcp_upstream_sessions_total_total") == 2


def test_domain_targets_from_ss_local_through_our_listener_and_hop_to_ss_server(start_service, origin):
    """ss-local -> our listener -> our hop -> ss-server -> origin: the name
    is carried by both of our sides and resolved by ss-server."""
    peers.need_program(SS_SERVER)
    peers.need_program(SS_LOCAL)
    method = "aes-256-gcm"
    server = peers.Daemon(lambda port: [SS_SERVER, "-s", "127.0.0.1", "-p", str(port), "-k", "far-pw",
                                        "-m", method], name="ss-server")
    try:
        handle = start_service(ss_listener(method) + f"""
[[upstreams]]
id = "far"
uri = "ss://{method}:far-pw@127.0.0.1:{server.port}"

[[upstream_groups]]
id = "chain"
members = ["far"]

[routing]
default = "chain"
""")
        ours = port_of(handle.bound_addresses()["ss"])
        local = peers.Daemon(lambda port: [SS_LOCAL, "-s", "127.0.0.1", "-p", str(ours), "-b", "127.0.0.1",
                                           "-l", str(port), "-k", PASSWORD, "-m", method], name="ss-local")
        try:
            socks = f"127.0.0.1:{local.port}"
            assert curl("--socks5-hostname", socks, f"http://localhost:{origin.port}/").stdout == BODY
            assert curl("--socks5-hostname", socks, f"http://localhost:{origin.port}/big").stdout == BIG
        finally:
            local.close()
    finally:
        server.close()


def test_wrong_password_is_closed_without_a_reply(start_service):
    handle = start_service(ss_listener("aes-256-gcm"))
    host, port = handle.bound_addresses()["ss"].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
        s.sendall(os.urandom(32 + 18 + 40))
        assert s.recv(100) == b""
    assert peers.wait_for_idle(handle)
    assert metric(handle.metrics_text(), "corvane_shadowsocks_tcp_decrypt_failures_total_total") == 1


def test_empty_password_is_refused_by_the_configuration():
    import _corvane

    with pytest.raises(Exception, match="shadowsocks password must not be empty"):
        _corvane.PyCorvaneService.from_toml(ss_listener("aes-128-gcm", password=""))


def test_a_replayed_first_flight_is_refused(start_service, origin):
    handle = start_service(ss_listener("aes-128-gcm"))
    host, port = handle.bound_addresses()["ss"].rsplit(":", 1)
    request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\nConnection: close\r\n\r\n".encode()
    header = b"\x01" + socket.inet_aton("127.0.0.1") + origin.port.to_bytes(2, "big")
    flight = peers.first_flight(PASSWORD, header + request)
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
        s.sendall(flight)
        # The origin's answer comes back: our salt, then sealed chunks.
        assert len(s.recv(4096)) > 16
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as s:
        s.sendall(flight)
        assert s.recv(4096) == b""
    assert peers.wait_for_idle(handle)
    text = handle.metrics_text()
    assert metric(text, "corvane_shadowsocks_tcp_sessions_total_total") == 1
    assert metric(text, "corvane_shadowsocks_tcp_decrypt_failures_total_total") == 1


def test_a_client_that_resets_while_its_push_is_held_ends_both_sides(start_service):
    # Our hop into our listener, towards a target that never reads: the
    # entry's relay and the listener's are both blocked writing and read
    # nobody, and the client's reset must still end both within moments.
    method = "chacha20-ietf-poly1305"
    sink = peers.NeverReads()
    try:
        hop = start_service(ss_listener(method))
        entry = start_service(entry_via(f"ss://{method}:{PASSWORD}@{hop.bound_addresses()['ss']}"))
        peers.reset_while_held_ends_both(entry, hop, sink.port)
        assert metric(hop.metrics_text(), "corvane_shadowsocks_tcp_active_flows") == 0
    finally:
        sink.close()
