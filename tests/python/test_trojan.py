"""Trojan against real peers: the Debian trojan program as a server behind
our trojan:// hop and as a client in front of our listener, v2ray's Trojan
inbound and outbound the same way, a chain of our hop into our listener, and
the listener's fallback to a real HTTP origin (curl's GET and POST arrive
whole, a wrong password and a short first flight go to the fallback)."""

import json
import os
import socket
import ssl

import pytest

import peers
from peers import BIG, BODY, TIMEOUT, curl, recv_exactly

TROJAN = "/usr/bin/trojan"
V2RAY = "/usr/bin/v2ray"
PASSWORD = "trojan-interop-pw"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    """A CA made for this run and a server certificate for localhost and
    127.0.0.1 signed by it."""
    d = tmp_path_factory.mktemp("trojan-pki")
    peers.make_server_pki(d, "Trojan Test CA")
    return {"ca": str(d / "ca.pem"), "cert": str(d / "server.pem"), "key": str(d / "server.key")}


@pytest.fixture
def trust_test_ca(pki, monkeypatch):
    """Our hops verify against the platform trust store: point it at the CA."""
    monkeypatch.setenv("SSL_CERT_FILE", pki["ca"])


def trojan_listener(pki, fallback=None, password=PASSWORD, port=0, extra=""):
    fallback_line = f'fallback = "{fallback}"\n' if fallback else ""
    return f"""version = 1
{extra}
[[listeners]]
name = "trojan"
bind = "127.0.0.1:{port}"
protocols = ["trojan"]
tls = {{ cert = "{pki['cert']}", key = "{pki['key']}" }}

[listeners.trojan]
password = "{password}"
{fallback_line}"""


def entry_via(uri):
    return f"""version = 1
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]

[[upstreams]]
id = "far"
uri = "{uri}"

[[upstream_groups]]
id = "chain"
members = ["far"]

[routing]
default = "chain"
"""


def port_of(addr):
    return int(addr.rsplit(":", 1)[1])


def trojan_daemon(config_for_port):
    peers.need_program(TROJAN)
    return peers.Daemon(lambda port: [TROJAN, "-c", "{config}"],
                        lambda port: json.dumps(config_for_port(port)), name="trojan")


def v2ray_daemon(config_for_port, pki):
    peers.need_program(V2RAY)
    # v2ray trusts the platform store; the environment points it at the CA.
    env_argv = ["env", f"SSL_CERT_FILE={pki['ca']}", V2RAY, "-config", "{config}"]
    return peers.Daemon(lambda port: env_argv, lambda port: json.dumps(config_for_port(port)), name="v2ray")


def tls_client(pki, port):
    context = ssl.create_default_context(cafile=pki["ca"])
    raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    return context.wrap_socket(raw, server_hostname="localhost")


def recv_to_end(sock):
    got = b""
    while chunk := sock.recv(65536):
        got += chunk
    return got


def check_through_socks(socks, origin):
    assert curl("--socks5-hostname", socks, f"http://127.0.0.1:{origin.port}/").stdout == BODY
    assert curl("--socks5-hostname", socks, f"http://127.0.0.1:{origin.port}/big").stdout == BIG
    posted = os.urandom(200_000)
    assert curl("--socks5-hostname", socks, "--data-binary", "@-", f"http://127.0.0.1:{origin.port}/post",
                input=posted).stdout == posted


def test_debian_trojan_client_into_our_listener(start_service, origin, pki):
    handle = start_service(trojan_listener(pki))
    ours = port_of(handle.bound_addresses()["trojan"])
    client = trojan_daemon(lambda port: {
        "run_type": "client", "local_addr": "127.0.0.1", "local_port": port,
        "remote_addr": "127.0.0.1", "remote_port": ours, "password": [PASSWORD], "log_level": 5,
        "ssl": {"verify": True, "verify_hostname": True, "cert": pki["ca"], "sni": "localhost"}})
    try:
        check_through_socks(f"127.0.0.1:{client.port}", origin)
    finally:
        client.close()
    assert peers.wait_for_idle(handle)


def test_our_hop_through_debian_trojan_server(start_service, origin, pki, trust_test_ca):
    server = trojan_daemon(lambda port: {
        "run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
        "remote_addr": "127.0.0.1", "remote_port": origin.port, "password": [PASSWORD], "log_level": 5,
        "ssl": {"cert": pki["cert"], "key": pki["key"]}})
    try:
        for host in ("localhost", "127.0.0.1"):
            handle = start_service(entry_via(f"trojan://{PASSWORD}@{host}:{server.port}"))
            addr = handle.bound_addresses()["entry"]
            # The name travels unresolved; the trojan server resolves it.
            assert curl("--socks5-hostname", addr, f"http://localhost:{origin.port}/").stdout == BODY
            assert curl("-x", f"http://{addr}", f"http://127.0.0.1:{origin.port}/big").stdout == BIG
            check_through_socks(addr, origin)
    finally:
        server.close()


def test_our_hop_refuses_a_server_it_cannot_verify(start_service, origin, pki):
    """Without the test CA in the trust store the hop fails its handshake."""
    server = trojan_daemon(lambda port: {
        "run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
        "remote_addr": "127.0.0.1", "remote_port": origin.port, "password": [PASSWORD], "log_level": 5,
        "ssl": {"cert": pki["cert"], "key": pki["key"]}})
    try:
        handle = start_service(entry_via(f"trojan://{PASSWORD}@localhost:{server.port}"))
        addr = handle.bound_addresses()["entry"]
        done = curl("-x", f"http://{addr}", "-o", "/dev/null", "-w", "%{http_code}",
                    f"http://127.0.0.1:{origin.port}/", check=False)
        assert done.stdout == b"502"
    finally:
        server.close()


def test_our_hop_through_v2ray_trojan_inbound(start_service, origin, pki, trust_test_ca):
    server = v2ray_daemon(lambda port: {
        "log": {"loglevel": "none"},
        "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "trojan",
                      "settings": {"clients": [{"password": PASSWORD}]},
                      "streamSettings": {"security": "tls", "tlsSettings": {
                          "certificates": [{"certificateFile": pki["cert"], "keyFile": pki["key"]}]}}}],
        "outbounds": [{"protocol": "freedom"}]}, pki)
    try:
        handle = start_service(entry_via(f"trojan://{PASSWORD}@localhost:{server.port}"))
        check_through_socks(handle.bound_addresses()["entry"], origin)
    finally:
        server.close()


def test_v2ray_trojan_outbound_into_our_listener(start_service, origin, pki):
    handle = start_service(trojan_listener(pki))
    ours = port_of(handle.bound_addresses()["trojan"])
    client = v2ray_daemon(lambda port: {
        "log": {"loglevel": "none"},
        "inbounds": [{"listen": "127.0.0.1", "port": port, "protocol": "socks", "settings": {"auth": "noauth"}}],
        "outbounds": [{"protocol": "trojan",
                       "settings": {"servers": [{"address": "127.0.0.1", "port": ours, "password": PASSWORD}]},
                       "streamSettings": {"security": "tls", "tlsSettings": {"serverName": "localhost"}}}]}, pki)
    try:
        check_through_socks(f"127.0.0.1:{client.port}", origin)
    finally:
        client.close()


def test_chain_of_our_hop_and_our_listener(start_service, origin, pki, trust_test_ca):
    port = peers.free_port()
    handle = start_service(trojan_listener(pki, port=port) + f"""
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[upstreams]]
id = "tj"
uri = "trojan://{PASSWORD}@localhost:{port}"

[[upstream_groups]]
id = "chain"
members = ["tj"]

[[rules]]
id = "entry-out"
match = {{ listener = "entry" }}
upstream_group = "chain"
""")
    check_through_socks(handle.bound_addresses()["entry"], origin)


# ---- the fallback ----

def test_fallback_serves_curls_get_and_post_whole(start_service, origin, pki):
    handle = start_service(trojan_listener(pki, fallback=f"127.0.0.1:{origin.port}"))
    ours = port_of(handle.bound_addresses()["trojan"])
    base = f"https://localhost:{ours}"
    browser = ["--cacert", pki["ca"], "-H", "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Firefox/115.0",
               "-H", "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
               "-H", "Accept-Language: en-US,en;q=0.5"]
    assert curl(*browser, f"{base}/").stdout == BODY
    # The origin names the request line and headers it received: nothing cut.
    seen = curl(*browser, f"{base}/headers").stdout
    assert seen.startswith(b"GET /headers HTTP/1.1\r\n")
    assert b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Firefox/115.0" in seen
    assert curl(*browser, f"{base}/big").stdout == BIG
    posted = os.urandom(300_000)
    assert curl(*browser, "--data-binary", "@-", f"{base}/form", input=posted).stdout == posted


def test_wrong_password_goes_to_the_fallback_with_every_byte(start_service, echo, pki):
    handle = start_service(trojan_listener(pki, fallback=f"127.0.0.1:{echo.port}"))
    ours = port_of(handle.bound_addresses()["trojan"])
    import hashlib
    wrong = hashlib.sha224(b"not the password").hexdigest().encode()
    flight = wrong + b"\r\n\x01\x01\x7f\x00\x00\x01\x00\x50\r\n" + os.urandom(5000)
    with tls_client(pki, ours) as s:
        s.sendall(flight)
        assert recv_exactly(s, len(flight)) == flight


def test_short_first_flight_is_decided_at_once(start_service, origin, pki):
    """An 18-byte GET is shorter than a hash: the handshake deadline (60 s
    here) is not waited for."""
    handle = start_service(trojan_listener(pki, fallback=f"127.0.0.1:{origin.port}",
                                           extra='[timeouts]\nhandshake = "60s"\n'))
    ours = port_of(handle.bound_addresses()["trojan"])
    with tls_client(pki, ours) as s:
        s.settimeout(TIMEOUT)
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        answer = recv_to_end(s)
    assert answer.startswith(b"HTTP/1.1 200 OK\r\n") and answer.endswith(BODY)


def test_wrong_password_without_fallback_is_closed_silently(start_service, pki):
    handle = start_service(trojan_listener(pki))
    ours = port_of(handle.bound_addresses()["trojan"])
    with tls_client(pki, ours) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            assert recv_to_end(s) == b""
        except (ssl.SSLError, ConnectionResetError):
            pass  # closed without close_notify or with unread bytes: still nothing sent
    assert peers.wait_for_idle(handle)
