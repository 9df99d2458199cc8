"""HTTP and SOCKS clients (curl, PySocks, raw sockets) against the listeners
of a service started from TOML, each reaching a local HTTP origin or a TCP
echo server directly."""

import base64
import concurrent.futures
import contextlib
import os
import socket
import struct
import subprocess
import sys
import threading

import pytest

import _corvane as m
import peers
from peers import BODY, TIMEOUT, curl, read_response, recv_exactly, recv_head

USER, PASSWORD = "alice", "s3cr:et"  # a colon in the password: split at the first one

CONFIG = f"""version = 1
[[listeners]]
name = "web"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks4", "socks5"]

[[listeners]]
name = "locked"
bind = "127.0.0.1:0"
protocols = ["http", "socks4", "socks5"]
[listeners.auth]
type = "password"
username = "{USER}"
password = "{PASSWORD}"
"""

PROXY_AUTH_REQUIRED = (b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                       b'Proxy-Authenticate: Basic realm="corvane"\r\n'
                       b"Content-Length: 0\r\nConnection: close\r\n\r\n")


def basic(user, password):
    return "Proxy-Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


@pytest.fixture(scope="module")
def addrs():
    # A service without compatibility options keeps no auth reuse table, so
    # one service serves every case: each request is checked on its own.
    handle = m.PyCorvaneService.from_toml(CONFIG).start()
    yield handle.bound_addresses()
    handle.shutdown()


def userinfo(creds):
    if creds is None:
        return ""
    user, password = creds
    return f"{user}:{password.replace(':', '%3A')}@"


# ---- HTTP proxy: forward requests and CONNECT tunnels with curl -------------

GOOD = (USER, PASSWORD)
ACCESS = [
    pytest.param("web", None, id="open"),
    pytest.param("web", ("someone", "anything"), id="open-ignores-credentials"),
    pytest.param("locked", GOOD, id="login"),
]
UPLOAD = os.urandom(300_000)  # many relay buffers long


@pytest.mark.parametrize("listener,creds", ACCESS)
@pytest.mark.parametrize("tunnel", [False, True], ids=["forward", "connect"])
class TestHttpProxy:
    def proxy(self, addrs, listener, creds, tunnel):
        return (["-p"] if tunnel else []) + ["-x", f"http://{userinfo(creds)}{addrs[listener]}"]

    def test_get(self, addrs, origin, listener, creds, tunnel):
        assert curl(*self.proxy(addrs, listener, creds, tunnel), origin.url).stdout == BODY

    def test_post_body_arrives_whole(self, addrs, origin, listener, creds, tunnel):
        done = curl(*self.proxy(addrs, listener, creds, tunnel), "--data-binary", "@-",
                    "-H", "Content-Type: application/octet-stream", origin.url + "upload", input=UPLOAD)
        assert done.stdout == UPLOAD

    def test_head_has_length_and_no_body(self, addrs, origin, listener, creds, tunnel):
        done = curl(*self.proxy(addrs, listener, creds, tunnel), "-I", origin.url)
        head = done.stdout.decode()
        # With a tunnel the proxy's own 200 comes first.
        assert head.rstrip("\r\n").split("\r\n\r\n")[-1].startswith("HTTP/1.")
        assert f"Content-Length: {len(BODY)}\r\n" in head and head.endswith("\r\n\r\n")

    def test_chunked_upload_arrives_whole(self, addrs, origin, listener, creds, tunnel):
        done = curl(*self.proxy(addrs, listener, creds, tunnel), "--data-binary", "@-",
                    "-H", "Transfer-Encoding: chunked", origin.url + "upload", input=UPLOAD)
        assert done.stdout == UPLOAD

    @pytest.mark.parametrize("path,body", [
        ("chunked", BODY + peers.BIG), ("close", peers.BIG), ("big", peers.BIG)], ids=["chunked", "close", "big"])
    def test_response_framings(self, addrs, origin, listener, creds, tunnel, path, body):
        # No bytes in a failure message: the bodies are megabytes long.
        got = curl(*self.proxy(addrs, listener, creds, tunnel), origin.url + path).stdout
        assert (len(got), got == body) == (len(body), True)

    def test_requests_one_after_another_on_one_connection(self, addrs, origin, listener, creds, tunnel):
        urls = [origin.url, origin.url + "big", origin.url]
        got = curl(*self.proxy(addrs, listener, creds, tunnel), *urls).stdout
        assert (len(got), got == BODY + peers.BIG + BODY) == (2 * len(BODY) + len(peers.BIG), True)

    def test_origin_gets_origin_form_without_proxy_credentials(self, addrs, origin, listener, creds, tunnel):
        seen = curl(*self.proxy(addrs, listener, creds, tunnel), origin.url + "headers?q=1").stdout.decode()
        assert seen.startswith("GET /headers?q=1 HTTP/1.1\r\n"), seen
        assert f"Host: 127.0.0.1:{origin.port}" in seen
        assert "proxy-authorization" not in seen.lower()


# curl asks "Expect: 100-continue" for uploads over 1 MiB, for -T and for
# chunked uploads: the expectation goes to the origin and its 100 comes back.
@pytest.mark.parametrize("upload", [
    ["--data-binary", "@-"],
    ["-T", "-"],  # a PUT, chunked from standard input
    ["--data-binary", "@-", "-H", "Transfer-Encoding: chunked"],
], ids=["post", "put-chunked", "post-chunked"])
@pytest.mark.parametrize("path", ["upload", "silent"], ids=["origin-continues", "origin-ignores-expect"])
def test_large_uploads_with_expect_continue(addrs, origin, upload, path):
    done = curl("-v", "-x", f"http://{addrs['web']}", *upload, origin.url + path, input=peers.BIG)
    assert (len(done.stdout), done.stdout == peers.BIG) == (len(peers.BIG), True)
    sent = done.stderr.decode(errors="replace")
    assert "> Expect: 100-continue" in sent, sent
    assert ("< HTTP/1.1 100 Continue" in sent) == (path == "upload"), sent


def test_origin_refusing_an_expected_upload_answers_the_client(addrs, origin):
    done = curl("-i", "-x", f"http://{addrs['web']}", "--data-binary", "@-", origin.url + "no-continue",
                input=peers.BIG, check=False)
    assert done.stdout.startswith(b"HTTP/1.1 413 "), done.stdout[:200]


@pytest.mark.parametrize("expect", ["x-other", "100-continue, x-other"])
def test_other_expectations_are_refused(addrs, origin, expect):
    with connect_raw(addrs["web"]) as s:
        s.sendall(f"PUT {origin.url} HTTP/1.1\r\nHost: x\r\nExpect: {expect}\r\nContent-Length: 1\r\n\r\nx".encode())
        assert recv_exactly(s, 4096) == b"HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\n\r\n"


# What a forward request leaves behind on its way to the origin.
@pytest.mark.parametrize("args,present,absent", [
    ([], ["GET /headers HTTP/1.1", "Connection: close", "User-Agent: curl"], ["Proxy-Connection"]),
    (["-H", "Connection: X-Private, Upgrade", "-H", "X-Private: 1", "-H", "Upgrade: websocket",
      "-H", "Keep-Alive: timeout=5", "-H", "TE: trailers", "-H", "Trailers: X", "-H", "X-Kept: yes"],
     ["X-Kept: yes", "Connection: close"], ["X-Private", "Upgrade", "Keep-Alive", "TE:", "Trailers"]),
    (["-0"], ["GET /headers HTTP/1.0"], []),
], ids=["plain", "hop-by-hop", "http-1.0"])
def test_forward_head_reaching_the_origin(addrs, origin, args, present, absent):
    seen = curl("-x", f"http://{addrs['web']}", *args, origin.url + "headers").stdout.decode()
    for text in present:
        assert text in seen, seen
    for text in absent:
        assert text.lower() not in seen.lower(), seen
    assert seen.count("Connection:") == 1


def test_an_upgrade_answer_is_not_relayed(addrs, origin):
    done = curl("-i", "-x", f"http://{addrs['web']}", origin.url + "upgrade", check=False)
    assert done.stdout == b"HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n", done.stdout


@pytest.mark.parametrize("count,relayed", [(1, True), (8, True), (9, False)])
def test_informational_answers_before_the_final_one(addrs, origin, count, relayed):
    with connect_raw(addrs["web"]) as s:
        s.sendall(f"GET {origin.url}hints{count} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\nConnection: close\r\n\r\n".encode())
        got = recv_exactly(s, 1 << 16)
    heads = got.count(b"HTTP/1.1 103 Early Hints\r\n")
    if relayed:
        assert heads == count and got.endswith(BODY), got
    else:
        # Too many: the client gets the first eight and then the end of the stream.
        assert heads == 8 and BODY not in got, got


@pytest.mark.parametrize("tunnel", [False, True], ids=["forward", "connect"])
@pytest.mark.parametrize("creds", [None, (USER, "wrong"), ("mallory", PASSWORD), (USER, PASSWORD + "x")],
                         ids=["none", "wrong-password", "wrong-user", "longer-password"])
def test_http_without_valid_credentials_gets_407(addrs, origin, tunnel, creds):
    args = (["-p"] if tunnel else []) + ["-i", "-x", f"http://{userinfo(creds)}{addrs['locked']}", origin.url]
    done = curl(*args, check=False)
    # curl fails a tunnel that was not granted; a forward answer is just shown.
    assert done.returncode == (56 if tunnel else 0), done.stderr
    assert done.stdout == PROXY_AUTH_REQUIRED


def connect_raw(addr):
    host, port = addr.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=TIMEOUT)


@pytest.mark.parametrize("header", [
    pytest.param(None, id="none"),
    pytest.param(basic(USER, PASSWORD).replace("Basic", "basic"), id="lower-case-scheme"),
    pytest.param(basic(USER, PASSWORD).rstrip("="), id="unpadded-base64"),
])
@pytest.mark.parametrize("request_line", ["CONNECT 127.0.0.1:9 HTTP/1.1", "GET http://127.0.0.1:9/ HTTP/1.1"],
                         ids=["connect", "forward"])
def test_407_is_the_whole_answer_and_ends_the_connection(addrs, request_line, header):
    lines = [request_line, "Host: 127.0.0.1:9"] + ([header] if header else [])
    with connect_raw(addrs["locked"]) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        assert recv_exactly(s, 4096) == PROXY_AUTH_REQUIRED  # and then end of stream


# A CONNECT takes the last decodable Proxy-Authorization, a forward request
# the first one, whatever it holds.
@pytest.mark.parametrize("method,headers,granted", [
    ("CONNECT", [basic(USER, "wrong"), basic(USER, PASSWORD)], True),
    ("CONNECT", [basic(USER, PASSWORD), "Proxy-Authorization: Basic !!!"], True),
    ("CONNECT", [basic(USER, PASSWORD), basic(USER, "wrong")], False),
    ("GET", [basic(USER, PASSWORD), basic(USER, "wrong")], True),
    ("GET", [basic(USER, "wrong"), basic(USER, PASSWORD)], False),
    ("GET", ["Proxy-Authorization: Basic !!!", basic(USER, PASSWORD)], False),
])
def test_which_of_several_proxy_authorizations_counts(addrs, origin, method, headers, granted):
    target = f"127.0.0.1:{origin.port}"
    line = f"CONNECT {target} HTTP/1.1" if method == "CONNECT" else f"GET http://{target}/ HTTP/1.1"
    with connect_raw(addrs["locked"]) as s:
        s.sendall(("\r\n".join([line, f"Host: {target}", *headers, "Connection: close"]) + "\r\n\r\n").encode())
        head = recv_head(s)
    status = head.split(b"\r\n", 1)[0]
    assert status == (b"HTTP/1.1 407 Proxy Authentication Required" if not granted else
                      b"HTTP/1.1 200 Connection Established" if method == "CONNECT" else b"HTTP/1.1 200 OK")


@pytest.mark.parametrize("listener,header", [
    ("web", ""),
    ("locked", basic(USER, PASSWORD) + "\r\n"),
])
def test_connect_tunnel_carries_bytes_sent_behind_the_head(addrs, echo, listener, header):
    with connect_raw(addrs[listener]) as s:
        # The first payload rides in the same segment as the CONNECT head.
        s.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\nHost: x\r\n{header}\r\n".encode() + b"early bytes")
        assert recv_head(s) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
        assert recv_exactly(s, 11) == b"early bytes"
        s.sendall(UPLOAD)
        assert recv_exactly(s, len(UPLOAD)) == UPLOAD


def test_connect_to_a_closed_port_answers_502(addrs):
    closed = peers.free_port()
    with connect_raw(addrs["web"]) as s:
        s.sendall(f"CONNECT 127.0.0.1:{closed} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert recv_exactly(s, 4096) == b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"


# Malformed heads end the connection with no answer at all; a method in any
# letter case is still CONNECT.
@pytest.mark.parametrize("line", [
    "CONNECT 127.0.0.1 HTTP/1.1",  # no port
    "CONNECT [::1]x HTTP/1.1",
    "CONNECT [::1 HTTP/1.1",
    "CONNECT 127.0.0.1:99999 HTTP/1.1",
    "CONNECT 127.0.0.1:80",
])
def test_malformed_connect_is_closed_without_an_answer(addrs, line):
    with connect_raw(addrs["web"]) as s:
        s.sendall(f"{line}\r\nHost: x\r\n\r\n".encode())
        assert recv_exactly(s, 4096) == b""


def test_connect_method_in_any_case(addrs, echo):
    with connect_raw(addrs["web"]) as s:
        s.sendall(f"coNNect 127.0.0.1:{echo.port} HTTP/1.1\r\n\r\nping".encode())
        assert recv_head(s) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
        assert recv_exactly(s, 4) == b"ping"


# ---- SOCKS with curl ----------------------------------------------------------

@pytest.mark.parametrize("option,listener,user", [
    ("--socks4", "socks", None),
    ("--socks5", "socks", None),
    ("--socks5-hostname", "socks", None),
    # A listener without auth takes any login offered.
    ("--socks4", "socks", "someone:anything"),
    ("--socks5", "socks", "someone:anything"),
    # With auth SOCKS5 checks the whole login (SOCKS4 is refused, below).
    ("--socks5", "locked", f"{USER}:{PASSWORD}"),
    ("--socks5-hostname", "locked", f"{USER}:{PASSWORD}"),
])
def test_curl_through_socks(addrs, origin, option, listener, user):
    login = ["-U", user] if user else []
    assert curl(option, addrs[listener], *login, origin.url).stdout == BODY


@pytest.mark.parametrize("option,user", [
    ("--socks5", None),  # no acceptable method
    ("--socks5", f"{USER}:wrong"),
    ("--socks5", f"mallory:{PASSWORD}"),
    ("--socks5-hostname", f"{USER}:{PASSWORD}x"),
    # SOCKS4 cannot send the password: refused with status 91 whatever the
    # user ID, the right one included.
    ("--socks4", None),
    ("--socks4", f"mallory:{PASSWORD}"),
    ("--socks4", f"{USER}:{PASSWORD}"),
    ("--socks4a", f"{USER}:{PASSWORD}"),
])
def test_curl_socks_refused_without_the_login(addrs, origin, option, user):
    login = ["-U", user] if user else []
    done = curl(option, addrs["locked"], *login, origin.url, check=False)
    assert done.returncode == 97, done.stderr  # CURLE_PROXY: the proxy handshake failed
    assert done.stdout == b""
    if option.startswith("--socks4"):
        assert "(91)" in done.stderr.decode(), done.stderr


def test_socks4_rejection_reply_on_a_listener_with_a_password(addrs, origin):
    # The right user ID, byte for byte: the rejection reply, then the end.
    with connect_raw(addrs["locked"]) as s:
        s.sendall(bytes([4, 1, origin.port >> 8, origin.port & 0xFF, 127, 0, 0, 1]) + USER.encode() + b"\0")
        assert recv_exactly(s, 4096) == bytes([0, 91, 0, 0, 0, 0, 0, 0])
    # HTTP and SOCKS5 on the same listener still let the login in.
    assert curl("-x", f"http://{userinfo(GOOD)}{addrs['locked']}", origin.url).stdout == BODY
    assert curl("--socks5", addrs["locked"], "-U", f"{USER}:{PASSWORD}", origin.url).stdout == BODY


def test_start_up_warns_of_socks4_on_a_listener_with_a_password(module_file):
    code = f"""
import _corvane
h = _corvane.PyCorvaneService.from_toml({CONFIG!r}).start()
h.shutdown()
"""
    logged = peers.warnings_logged(module_file.parent, code)
    warned = [line for line in logged if "SOCKS4 cannot send" in line]
    # Only "locked" has a password; "socks" serves SOCKS4 without one.
    assert len(warned) == 1 and "WARN" in warned[0] and "'locked'" in warned[0], logged


# A direct route refuses a host name that resolves to a loopback or private
# address (the literal 127.0.0.1 above is let through): the name reaches the
# service as a name and the failure reply comes back.
@pytest.mark.parametrize("args,reply", [
    (["--socks4a"], "(91)"),
    (["--socks5-hostname"], "(1)"),
    (["-x"], None),
    (["-p", "-x"], None),
])
def test_names_of_loopback_addresses_are_refused_on_direct_routes(addrs, origin, args, reply):
    via = addrs["socks"] if reply else "http://" + addrs["web"]
    url = f"http://localhost:{origin.port}/"
    done = curl(*args, via, "-i", url, check=False)
    if reply:
        assert done.returncode == 97 and reply in done.stderr.decode(), done.stderr
    else:
        assert b"HTTP/1.1 502 Bad Gateway\r\n" in done.stdout, done.stdout


# A name that is an IP literal is that address: nothing is resolved and the
# rules of literal targets apply, so the loopback origin is reached as it is
# by its address. curl --socks4a sends the host as a name whatever it is.
def test_a_socks4a_name_that_is_a_loopback_address_is_that_address(addrs, origin):
    assert curl("--socks4a", addrs["socks"], f"http://127.0.0.1:{origin.port}/").stdout == BODY


def socks5_connect_by_name(addr, name, port):
    """A SOCKS5 CONNECT with address type 3 (a name) holding `name`; returns
    the socket and the reply code."""
    s = connect_raw(addr)
    s.sendall(b"\x05\x01\x00")
    assert recv_exactly(s, 2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name.encode() + port.to_bytes(2, "big"))
    reply = recv_exactly(s, 4)
    if reply[1] == 0:
        recv_exactly(s, {1: 4, 4: 16}[reply[3]] + 2)
    return s, reply[1]


@pytest.mark.parametrize("name,server", [("127.0.0.1", "echo"), ("::1", "echo6"), ("::ffff:127.0.0.1", "echo")])
def test_socks5_name_holding_an_address_reaches_it(addrs, request, name, server):
    target = request.getfixturevalue(server)
    s, rep = socks5_connect_by_name(addrs["socks"], name, target.port)
    with s:
        assert rep == 0
        s.sendall(UPLOAD)
        assert recv_exactly(s, len(UPLOAD)) == UPLOAD


# Rules see such a name as its address too: a CIDR rule matches it. A real
# name is not resolved for the rules, and on the direct route a name that
# resolves to loopback is still refused.
@pytest.mark.parametrize("name,rep", [("::1", 0x02), ("127.0.0.1", 0x00), ("localhost", 0x01)])
def test_cidr_rules_match_a_name_holding_an_address(start_service, echo, name, rep):
    handle = start_service("""version = 1
[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]

[[rules]]
id = "no-v6-loopback"
match = { destination_cidr = "::1/128" }
reject = "blocked"

[routing]
default = "direct"
""")
    s, got = socks5_connect_by_name(handle.bound_addresses()["socks"], name, echo.port)
    with s:
        assert got == rep


# ---- PySocks ----------------------------------------------------------------

PY_CASES = [
    pytest.param("SOCKS4", "socks", False, None, "127.0.0.1", id="socks4"),
    pytest.param("SOCKS5", "socks", False, None, "127.0.0.1", id="socks5"),
    pytest.param("SOCKS5", "locked", True, GOOD, "127.0.0.1", id="socks5-rdns-login"),
    pytest.param("SOCKS5", "locked", False, GOOD, "127.0.0.1", id="socks5-login"),
    pytest.param("HTTP", "web", True, None, "127.0.0.1", id="http-connect"),
]


def pysocket(proxy_type, addr, rdns, creds):
    """A PySocks socket; proxy_type names the kind: "SOCKS4", "SOCKS5", "HTTP"."""
    socks = peers.pysocks()
    host, port = addr.rsplit(":", 1)
    s = socks.socksocket()
    s.settimeout(TIMEOUT)
    user, password = creds or (None, None)
    s.set_proxy(getattr(socks, proxy_type), host, int(port), rdns=rdns, username=user, password=password)
    return s


@pytest.mark.parametrize("proxy_type,listener,rdns,creds,host", PY_CASES)
def test_pysocks_echo(addrs, echo, proxy_type, listener, rdns, creds, host):
    with pysocket(proxy_type, addrs[listener], rdns, creds) as s:
        s.connect((host, echo.port))
        s.sendall(UPLOAD)
        assert recv_exactly(s, len(UPLOAD)) == UPLOAD


# IPv6 literals: SOCKS5 address type 4, a bracketed CONNECT authority, and
# the unbracketed one PySocks writes ("CONNECT ::1:port").
@pytest.mark.parametrize("how", ["socks5", "pysocks-http", "connect-bracketed"])
def test_ipv6_targets(addrs, echo6, how):
    if how == "connect-bracketed":
        s = connect_raw(addrs["web"])
        s.sendall(f"CONNECT [::1]:{echo6.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert recv_head(s) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
    else:
        kind, listener = ("SOCKS5", "socks") if how == "socks5" else ("HTTP", "web")
        s = pysocket(kind, addrs[listener], True, None)
        s.connect(("::1", echo6.port))
    with s:
        s.sendall(UPLOAD)
        assert recv_exactly(s, len(UPLOAD)) == UPLOAD


@pytest.mark.parametrize("proxy_type,creds,error,text", [
    ("SOCKS5", (USER, "wrong"), "SOCKS5AuthError", "SOCKS5 authentication failed"),
    ("SOCKS5", None, "SOCKS5AuthError", "All offered SOCKS5 authentication methods were rejected"),
    ("SOCKS4", ("mallory", None), "SOCKS4Error", "0x5b: Request rejected or failed"),
    ("SOCKS4", (USER, None), "SOCKS4Error", "0x5b: Request rejected or failed"),
    ("HTTP", (USER, "wrong"), "HTTPError", "407: Proxy Authentication Required"),
    # PySocks sends "Proxy-Authorization: basic ...": the scheme is matched
    # exactly, so even the right login counts as none.
    ("HTTP", GOOD, "HTTPError", "407: Proxy Authentication Required"),
], ids=["socks5-wrong-password", "socks5-no-login", "socks4-wrong-user-id", "socks4-right-user-id",
        "http-wrong-password",
        "http-lower-case-scheme"])
def test_pysocks_refused(addrs, echo, proxy_type, creds, error, text):
    socks = peers.pysocks()
    with pysocket(proxy_type, addrs["locked"], True, creds) as s:
        with pytest.raises(socks.ProxyError) as info:
            s.connect(("127.0.0.1", echo.port))
    # PySocks wraps the negotiation error in a GeneralProxyError.
    cause = info.value.socket_err if isinstance(info.value.socket_err, socks.ProxyError) else info.value
    assert isinstance(cause, getattr(socks, error)) and str(cause).strip() == text


# SOCKS5 exchanges that end before any connect, byte for byte.
ECHOED_ADDR = bytes([1, 127, 0, 0, 1, 0x1F, 0x90])  # 127.0.0.1:8080


@pytest.mark.parametrize("listener,sent,answer", [
    ("socks", b"\x05\x01\x02", b"\x05\xff"),  # only a login offered where none is kept
    ("socks", b"\x05\x00", b"\x05\xff"),  # nothing offered
    ("locked", b"\x05\x01\x00", b"\x05\xff"),  # no login offered where one is needed
    ("locked", b"\x05\x02\x00\x02\x01\x05alice\x05wrong", b"\x05\x02\x01\x01"),
    ("locked", b"\x05\x01\x02\x05\x05alice\x07s3cr:et", b"\x05\x02\x01\x01"),  # sub-negotiation version 5
    ("socks", b"\x05\x01\x00\x05\x02\x00" + ECHOED_ADDR, b"\x05\x00\x05\x07\x00" + ECHOED_ADDR),  # BIND
    # UDP ASSOCIATE on a listener without UDP relaying
    ("socks", b"\x05\x01\x00\x05\x03\x00" + ECHOED_ADDR, b"\x05\x00\x05\x02\x00" + ECHOED_ADDR),
], ids=["login-only-offered", "no-methods", "no-login-offered", "wrong-password", "bad-subnegotiation",
        "bind", "udp-associate-without-udp"])
def test_socks5_refusals_byte_for_byte(addrs, listener, sent, answer):
    with connect_raw(addrs[listener]) as s:
        s.sendall(sent)
        assert recv_exactly(s, 4096) == answer  # and then the end of the stream


@pytest.mark.parametrize("listener,stall,answer", [
    ("web", b"", b""),
    ("web", b"GET http://x/ HTTP/1.1\r\n", b""),
    ("socks", b"\x05", b""),
    ("socks", b"\x05\x01\x00\x05\x01", b"\x05\x00"),
    ("locked", b"\x05\x01\x02\x01\x05al", b"\x05\x02"),
    ("socks", b"\x04\x01\x00\x50", b""),
], ids=["silent", "http-head", "socks5-greeting", "socks5-request", "socks5-login", "socks4-head"])
def test_a_stalled_handshake_is_closed_at_the_time_limit(start_service, listener, stall, answer):
    config = CONFIG + '[timeouts]\nhandshake = "1s"\n'
    addr = start_service(config).bound_addresses()[listener]
    with connect_raw(addr) as s:
        s.sendall(stall)
        # What the exchange answered so far, then the end of the stream well
        # before the socket's own time-out.
        assert recv_exactly(s, 4096) == answer


# ---- tunnels end cleanly, failures answer in the client's protocol ------------

def open_tunnel(kind, addrs, port):
    if kind == "http":
        s = connect_raw(addrs["web"])
        s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        assert recv_head(s) == b"HTTP/1.1 200 Connection Established\r\n\r\n"
        return s
    s = pysocket(kind.upper(), addrs["socks"], False, None)
    s.connect(("127.0.0.1", port))
    return s


@pytest.mark.parametrize("kind", ["http", "socks4", "socks5"])
def test_half_close_lets_the_answer_finish(addrs, echo, kind):
    # The client stops writing at once; every echoed byte must still come
    # back, followed by the end of the stream.
    with open_tunnel(kind, addrs, echo.port) as s:
        s.sendall(peers.BIG)
        s.shutdown(socket.SHUT_WR)
        got = recv_exactly(s, len(peers.BIG) + 1)
    assert (len(got), got == peers.BIG) == (len(peers.BIG), True)


@pytest.mark.parametrize("args,failure", [
    (["-x"], "HTTP/1.1 502 Bad Gateway"),
    (["-p", "-x"], "HTTP/1.1 502 Bad Gateway"),
    (["--socks4"], "(91)"),
    (["--socks5"], "(5)"),  # connection refused
], ids=["http-forward", "http-connect", "socks4", "socks5"])
def test_refused_target_is_answered_in_the_clients_protocol(addrs, args, failure):
    via = addrs["socks"] if args[0].startswith("--socks") else "http://" + addrs["web"]
    done = curl(*args, via, "-i", f"http://127.0.0.1:{peers.free_port()}/", check=False)
    if failure.startswith("HTTP"):
        assert done.stdout.startswith(failure.encode() + b"\r\n"), done.stdout
    else:
        assert done.returncode == 97 and failure in done.stderr.decode(), done.stderr


@pytest.mark.parametrize("seconds,reused", [(30, True), (0, False)])
def test_compatibility_start_reuses_a_recent_login_of_the_same_address(origin, seconds, reused):
    service = m.PyCorvaneService.from_toml(CONFIG)
    handle = service.start_with_compatibility_options(auth_timeout_seconds=seconds, system_proxy=False)
    try:
        addr = handle.bound_addresses()["locked"]
        # Before any login nothing gets in without credentials.
        assert curl("-i", "-x", f"http://{addr}", origin.url).stdout == PROXY_AUTH_REQUIRED
        assert curl("-x", f"http://{userinfo(GOOD)}{addr}", origin.url).stdout == BODY
        # SOCKS4 cannot send a password, but an address with a recent login gets in.
        for args in (["-x", f"http://{addr}"], ["-p", "-x", f"http://{addr}"], ["--socks5", addr], ["--socks4", addr]):
            done = curl(*args, origin.url, check=False)
            assert (done.returncode == 0 and done.stdout == BODY) == reused, (args, done.stderr)
    finally:
        handle.shutdown()


TWO_LOCKS = f"""version = 1
[[listeners]]
name = "a"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]
[listeners.auth]
type = "password"
username = "{USER}"
password = "{PASSWORD}"

[[listeners]]
name = "b"
bind = "127.0.0.1:0"
protocols = ["http", "socks5"]
[listeners.auth]
type = "password"
username = "bob"
password = "other"

# Were a's login honoured on b, its identity would meet this rule.
[[rules]]
id = "alice-not-on-b"
match = {{ identity = "{USER}", listener = "b" }}
reject = "blocked"
"""


def test_a_recent_login_opens_only_the_listener_it_was_made_on(origin):
    handle = m.PyCorvaneService.from_toml(TWO_LOCKS).start_with_compatibility_options(
        auth_timeout_seconds=60, system_proxy=False)
    try:
        a, b = handle.bound_addresses()["a"], handle.bound_addresses()["b"]
        assert curl("-x", f"http://{userinfo(GOOD)}{a}", origin.url).stdout == BODY
        assert curl("-x", f"http://{a}", origin.url).stdout == BODY  # a honours its own table
        assert curl("-i", "-x", f"http://{b}", origin.url).stdout == PROXY_AUTH_REQUIRED
        done = curl("-p", "-x", f"http://{b}", origin.url, check=False)
        assert done.returncode == 56 and b"response 407" in done.stderr, done.stderr
        done = curl("--socks5", b, origin.url, check=False)
        assert done.returncode == 97, done.stderr  # the SOCKS5 server wants a password
        # a's credentials are not b's.
        assert curl("-i", "-x", f"http://{userinfo(GOOD)}{b}", origin.url).stdout == PROXY_AUTH_REQUIRED
        # b's own login opens b, under b's identity.
        assert curl("-x", f"http://bob:other@{b}", origin.url).stdout == BODY
        assert curl("-x", f"http://{b}", origin.url).stdout == BODY
        assert curl("--socks5", b, origin.url).stdout == BODY
    finally:
        handle.shutdown()


def test_many_clients_at_once(addrs, echo):
    # Tunnels of all three protocols at the same time, each with its own data.
    def one(i):
        kind = ("http", "socks4", "socks5")[i % 3]
        payload = os.urandom(100_000 + i)
        with open_tunnel(kind, addrs, echo.port) as s:
            s.sendall(payload)
            return recv_exactly(s, len(payload)) == payload

    with concurrent.futures.ThreadPoolExecutor(max_workers=24) as pool:
        assert all(pool.map(one, range(48), timeout=3 * TIMEOUT))


def test_listener_password_from_the_environment(start_service, origin, monkeypatch):
    monkeypatch.setenv("CORVANE_TEST_PROXY_PASSWORD", "from env")
    config = CONFIG.replace(f'password = "{PASSWORD}"', 'password_env = "CORVANE_TEST_PROXY_PASSWORD"')
    addr = start_service(config).bound_addresses()["locked"]
    assert curl("-x", f"http://{USER}:from%20env@{addr}", origin.url).stdout == BODY
    assert curl("--socks5", addr, "-U", f"{USER}:from env", origin.url).stdout == BODY
    assert curl("-i", "-x", f"http://{userinfo(GOOD)}{addr}", origin.url).stdout == PROXY_AUTH_REQUIRED


@pytest.mark.parametrize("kind", ["http", "socks5"])
def test_a_client_that_resets_while_its_push_is_held_ends_the_tunnel(start_service, kind):
    # The target never reads: the tunnel's upstream direction is blocked
    # writing and nothing reads the client, whose reset must still end it.
    handle = start_service(CONFIG)
    addrs = handle.bound_addresses()
    sink = peers.NeverReads()
    try:
        s = open_tunnel(kind, addrs, sink.port)
        assert peers.push_until_held(s) < 64 << 20  # held up on the way
        assert handle.status()["active_connections"] == 1
        peers.reset(s)
        assert peers.wait_for_idle(handle), handle.status()
    finally:
        sink.close()


@pytest.mark.parametrize("kind", ["http", "socks4", "socks5"])
def test_connections_end_when_either_side_closes(start_service, echo, origin, kind):
    handle = start_service(CONFIG)
    addrs = handle.bound_addresses()
    # The client goes away while the echo server waits for more.
    for _ in range(3):
        s = open_tunnel(kind, addrs, echo.port)
        s.sendall(b"ping")
        assert recv_exactly(s, 4) == b"ping"
        s.close()
    assert peers.wait_for_idle(handle), handle.status()
    # The origin goes away first: the client sees the end, then leaves too.
    s = open_tunnel(kind, addrs, origin.port)
    s.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\nConnection: close\r\n\r\n".encode())
    assert recv_exactly(s, 1 << 16).endswith(BODY)
    assert handle.status()["active_connections"] == 1  # the client may still write
    s.close()
    assert peers.wait_for_idle(handle), handle.status()


@pytest.mark.parametrize("own_login", [True, False], ids=["own-login", "no-login"])
@pytest.mark.parametrize("pipelined", [False, True], ids=["in-turn", "pipelined"])
def test_second_request_on_one_connection_needs_its_own_login(addrs, origin, pipelined, own_login):
    # curl leaves after the proxy's "Connection: close"; a client that stays
    # gets its next request served only with a login of its own.
    target = f"127.0.0.1:{origin.port}"
    first = f"POST http://{target}/up HTTP/1.1\r\nHost: {target}\r\n{basic(USER, PASSWORD)}\r\n"
    first += f"Content-Length: {len(BODY)}\r\n\r\n{BODY.decode()}"
    login = basic(USER, PASSWORD) + "\r\n" if own_login else ""
    second = f"POST http://{target}/up HTTP/1.1\r\nHost: {target}\r\n{login}Content-Length: 5\r\n\r\nhello"
    with connect_raw(addrs["locked"]) as s:
        s.sendall((first + second).encode() if pipelined else first.encode())
        assert read_response(s)[1] == BODY
        if not pipelined:
            s.sendall(second.encode())
        if own_login:
            head, body = read_response(s)
            assert head.startswith(b"HTTP/1.1 200 ") and body == b"hello"
        else:
            assert recv_head(s) == PROXY_AUTH_REQUIRED
            assert s.recv(64) == b""


@pytest.mark.parametrize("seconds,reused", [(30, True), (0, False)])
def test_a_recent_login_lets_a_later_request_in_as_it_would_a_first(origin, seconds, reused):
    # With compatibility options, the reuse table decides for a later
    # request on a kept-alive connection exactly as for a first one.
    handle = m.PyCorvaneService.from_toml(CONFIG).start_with_compatibility_options(
        auth_timeout_seconds=seconds, system_proxy=False)
    try:
        target = f"127.0.0.1:{origin.port}"
        with connect_raw(handle.bound_addresses()["locked"]) as s:
            s.sendall(f"GET http://{target}/ HTTP/1.1\r\nHost: {target}\r\n{basic(USER, PASSWORD)}\r\n\r\n".encode())
            assert read_response(s)[1] == BODY
            s.sendall(f"GET http://{target}/ HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
            if reused:
                head, body = read_response(s)
                assert head.startswith(b"HTTP/1.1 200 ") and body == BODY
            else:
                assert recv_head(s) == PROXY_AUTH_REQUIRED
    finally:
        handle.shutdown()


def test_an_https_uri_is_forwarded_as_plain_http(addrs, origin):
    # No TLS is added for the destination: the origin gets a plain request.
    target = f"127.0.0.1:{origin.port}"
    with connect_raw(addrs["web"]) as s:
        s.sendall(f"GET https://{target}/headers HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
        head, body = read_response(s)
    assert head.startswith(b"HTTP/1.1 200 ") and body.startswith(b"GET /headers HTTP/1.1\r\n"), (head, body)


# ---- forward requests to a target that never answers ------------------------

SS_SERVER, SS_METHOD, SS_PASSWORD = "/usr/bin/ss-server", "chacha20-ietf-poly1305", "forward-ss-pw"


def forward_service(start_service, via):
    """A service with one http listener going out directly, or through an
    ss:// hop to a real ss-server; returns (handle, address, cleanup)."""
    config = 'version = 1\n[[listeners]]\nname = "web"\nbind = "127.0.0.1:0"\nprotocols = ["http"]\n'
    server = None
    if via == "ss":
        peers.need_program(SS_SERVER)
        server = peers.Daemon(lambda port: [SS_SERVER, "-s", "127.0.0.1", "-p", str(port), "-k", SS_PASSWORD,
                                            "-m", SS_METHOD], name="ss-server")
        config += f"""
[[upstreams]]
id = "ss"
uri = "ss://{SS_METHOD}:{SS_PASSWORD}@127.0.0.1:{server.port}"

[[upstream_groups]]
id = "chain"
members = ["ss"]

[routing]
default = "chain"
"""
    handle = start_service(config)
    return handle, handle.bound_addresses()["web"], (server.close if server else (lambda: None))


@pytest.mark.parametrize("via", ["direct", "ss"])
@pytest.mark.parametrize("expect", [False, True], ids=["plain", "100-continue"])
def test_a_forward_request_waiting_on_a_silent_target_ends_when_the_client_leaves(start_service, via, expect):
    body = b"hello" if expect else b""
    target = peers.Silent(body=len(body))
    handle, addr, cleanup = forward_service(start_service, via)
    try:
        host = f"127.0.0.1:{target.port}"
        head = f"{'POST' if expect else 'GET'} http://{host}/ HTTP/1.1\r\nHost: {host}\r\n"
        if expect:
            head += f"Expect: 100-continue\r\nContent-Length: {len(body)}\r\n"
        client = connect_raw(addr)
        client.sendall(head.encode() + b"\r\n" + body)
        assert target.received.acquire(timeout=TIMEOUT)  # the request (and its body) went out
        assert handle.status()["active_connections"] == 1
        client.close()
        # The upstream is let go (through the hop, ss-server closes the target's side) ...
        assert target.closed.acquire(timeout=TIMEOUT)
        # ... and the connection is over.
        assert peers.wait_for_idle(handle), handle.status()
    finally:
        target.close()
        cleanup()


@pytest.mark.parametrize("via", ["direct", "ss"])
@pytest.mark.parametrize("queued, reset", [(16 << 10, False), (16 << 10, True), (256 << 10, True)],
                         ids=["16KiB-close", "16KiB-reset", "256KiB-reset"])
def test_a_client_that_queued_more_than_the_buffer_is_still_seen_leaving(start_service, via, queued, reset):
    # The proxy stops reading once its buffer is full; the rest waits in the
    # kernel. A close's FIN comes after those bytes: it reaches the proxy
    # while they fit in its receive queue (16 KiB). Past that (256 KiB) only
    # a reset gets through, which is what the client's kernel sends when the
    # client aborts.
    target = peers.Silent()
    handle, addr, cleanup = forward_service(start_service, via)
    try:
        host = f"127.0.0.1:{target.port}"
        client = connect_raw(addr)
        client.sendall(f"GET http://{host}/ HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
        assert target.received.acquire(timeout=TIMEOUT)
        client.sendall(b"x" * queued)
        if reset:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()
        assert target.closed.acquire(timeout=TIMEOUT)
        assert peers.wait_for_idle(handle), handle.status()
    finally:
        target.close()
        cleanup()


def test_a_kept_alive_connection_gets_the_handshake_timeout_for_its_next_head(start_service, origin):
    # With one place on the listener, a client that sends one quick request
    # and then trickles the next head must not keep everybody else out.
    config = ('version = 1\n[timeouts]\nhandshake = "1s"\n[[listeners]]\nname = "web"\nbind = "127.0.0.1:0"\n'
              'protocols = ["http"]\nconnection_limit = 1\n')
    handle = start_service(config)
    addr = handle.bound_addresses()["web"]
    host = f"127.0.0.1:{origin.port}"
    request = f"GET http://{host}/ HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    slow = connect_raw(addr)
    try:
        slow.sendall(request)
        assert read_response(slow)[1] == BODY
        ended = threading.Event()

        def trickle():
            with contextlib.suppress(OSError):
                for byte in request[:-2]:
                    slow.sendall(bytes([byte]))
                    if ended.wait(0.2):
                        return

        sender = threading.Thread(target=trickle, daemon=True)
        sender.start()
        # The proxy ends the slow connection (nothing more comes back; a byte
        # it had not read yet turns its close into a reset) ...
        try:
            assert slow.recv(1) == b""
        except ConnectionResetError:
            pass
        ended.set()
        sender.join(TIMEOUT)
        # ... and its place serves the next client.
        with connect_raw(addr) as other:
            other.sendall(request)
            assert read_response(other)[1] == BODY
    finally:
        slow.close()


def test_a_request_pipelined_while_the_response_is_awaited_is_served_next(start_service):
    # The client is watched while the target is silent; what it sends
    # meanwhile is kept for the next request.
    target = peers.Silent()
    handle, addr, cleanup = forward_service(start_service, "direct")
    try:
        host = f"127.0.0.1:{target.port}"
        request = f"GET http://{host}/%d HTTP/1.1\r\nHost: {host}\r\n\r\n"
        answer = b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n%d\r\n"
        with connect_raw(addr) as client:
            client.sendall((request % 1).encode())
            assert target.received.acquire(timeout=TIMEOUT)
            client.sendall((request % 2).encode())
            target.answer(0, answer % 1)
            assert read_response(client)[1] == b"1\r\n"
            assert target.received.acquire(timeout=TIMEOUT)
            assert target.requests[1][1].startswith(b"GET /2 HTTP/1.1\r\n")
            target.answer(1, answer % 2)
            assert read_response(client)[1] == b"2\r\n"
    finally:
        target.close()
        cleanup()


# ---- a service out of descriptors, stopped while its tunnels move bytes -----

OUT_OF_DESCRIPTORS = r"""
import os, resource, socket, struct, sys, threading, time
sys.path.insert(0, sys.argv[1])
import _corvane as m
echo_port = int(sys.argv[2])
h = m.PyCorvaneService.from_toml('''version = 1
[process]
shutdown_grace = "100ms"
[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
''').start()
host, port = h.bound_addresses()["socks"].rsplit(":", 1)
# Room for the tunnels' sockets (one here, two in the service) and no more:
# the spliced tunnels find no descriptor for a pipe and go on buffered.
tunnels = 24
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) + 3 * tunnels, hard))
opened = []
for _ in range(tunnels):
    try:
        s = socket.create_connection((host, int(port)), timeout=5)
        s.sendall(b"\x05\x01\x00")
        assert s.recv(2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", echo_port))
        reply = s.recv(10)
        if reply[1:2] != b"\x00":
            s.close()
            break
        opened.append(s)
    except OSError:
        break
stop = threading.Event()
def pump(s):
    block = b"z" * 65536
    try:
        while not stop.is_set():
            s.sendall(block)
            s.recv(65536)
    except OSError:
        pass
threads = [threading.Thread(target=pump, args=(s,), daemon=True) for s in opened]
for t in threads:
    t.start()
time.sleep(0.3)
began = time.monotonic()
h.shutdown()
took = time.monotonic() - began
stop.set()
print(len(opened), round(took, 3))
"""


def test_a_service_out_of_descriptors_stops_within_its_grace(echo, module_file, tmp_path):
    # Busy tunnels that could not get a pipe, cut by a 100 ms shutdown grace:
    # the service stops cleanly (a fault here shows as a crash, or as an
    # AddressSanitizer report in a sanitizer build).
    done = subprocess.run([sys.executable, "-c", OUT_OF_DESCRIPTORS, str(module_file.parent), str(echo.port)],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()[-3000:]
    opened, took = done.stdout.decode().split()
    assert int(opened) >= 8, done.stdout
    assert float(took) < 10, done.stdout
    assert b"AddressSanitizer" not in done.stderr
