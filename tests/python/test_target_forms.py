"""A rule decides on the target a connection really reaches, whatever form
the target is written in. A host the platform resolver reads as an IPv4
address (hex, octal, one to three parts, leading zeros, a trailing dot) is
that address on every listener and UDP path, so a `destination_cidr` block
holds and a group's member is asked for the dotted address; a host that ends
in a number but is no valid address is refused; a name with a control byte
is refused by every decoder, and so is a name with a byte no host name holds
(brackets, a colon, a percent sign, ...) unless it is an IP literal, an
empty name, and a non-ASCII name that UTS-46 maps to something other than a
name; the explainers read targets the same way.

Two counting servers stand for the targets, on one port: one on 127.0.0.2,
blocked by a rule, and one on 127.0.0.3, allowed. Literal loopback addresses
are allowed on a direct route, names resolving to one are not, so a form of
127.0.0.3 reaches its server only when it is read as the address."""

import contextlib
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

import pytest

import _corvane
import peers
import udp_peers
from h2peers import H2Client
from peers import TIMEOUT, recv_exactly
from udp_peers import ChunkedClient, RawAssociation

BLOCKED, ALLOWED = "127.0.0.2", "127.0.0.3"
PASSWORD = "target-forms-pw"
SS_METHOD = "aes-128-gcm"
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"
HERE = os.path.dirname(os.path.abspath(__file__))


def numeric_forms(last):
    """Spellings of 127.0.0.`last` that inet_aton reads as that address."""
    value = 0x7F000000 + last
    return [f"0x7f.0.0.{last}", f"127.{last}", f"0177.0.0.{last}", str(value), f"127.0.0.0{last}",
            f"127.0.{last}", f"0x{value:08x}", f"127.0.0.{last}.", f"0X7F.0x0.00.0x{last}"]


BLOCKED_FORMS = numeric_forms(2)
ALLOWED_FORMS = numeric_forms(3)
# The last part is a number, but the whole is no address.
INVALID_FORMS = ["127.0.0.256", "0x1.0xfffffffff", "127.0.0.08", "127.0.0.0.3", "4294967296"]
# A resolver stops at the NUL (and a request line at the LF): each would
# reach 127.0.0.3 or pass the name rule if it were carried.
CONTROL_NAMES = [b"127.0.0.3\x00.x", b"blocked.test\x00.ok", b"127.0.0.3\t", b"127.0.0.3\n.x", b"127.0.0.3\x7f",
                 b"localhost\x00.x"]


def toml_text(pki, default="direct", upstream="", admin=""):
    return f"""version = 1
[[listeners]]
name = "http"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks4", "socks5"]

[[listeners]]
name = "h2"
bind = "127.0.0.1:0"
protocols = ["h2"]

[[listeners]]
name = "trojan"
bind = "127.0.0.1:0"
protocols = ["trojan"]
tls = {{ cert = "{pki['cert']}", key = "{pki['key']}" }}
[listeners.trojan]
password = "{PASSWORD}"

[[listeners]]
name = "ss"
bind = "127.0.0.1:0"
protocols = ["shadowsocks"]
[listeners.shadowsocks]
method = "{SS_METHOD}"
password = "{PASSWORD}"

[[listeners]]
name = "ssr"
bind = "127.0.0.1:0"
protocols = ["ssr"]
[listeners.ssr]
plugins = []
{upstream}{admin}
[[rules]]
id = "block"
match = {{ destination_cidr = "{BLOCKED}/32" }}
reject = "blocked"

[[rules]]
id = "block-name"
host_suffix = "blocked.test"
reject = "blocked"

[routing]
default = "{default}"
"""


# ---- counterparts ----


class CountingServer:
    """Counts the connections it accepts and answers each one's first bytes
    with ANSWER, keeping what it received."""

    def __init__(self, host, port=0):
        self.listener = socket.create_server((host, port))
        self.port = self.listener.getsockname()[1]
        self.accepted = 0
        self.received = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        with contextlib.suppress(OSError):
            while True:
                conn, _ = self.listener.accept()
                self.accepted += 1
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn, contextlib.suppress(OSError):
            conn.settimeout(TIMEOUT)
            self.received.append(conn.recv(65536))
            conn.sendall(ANSWER)

    def close(self):
        self.listener.close()


class UdpCounting:
    """A UDP echo that counts the datagrams it answers."""

    def __init__(self, host, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.got = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        with contextlib.suppress(OSError):
            while True:
                data, source = self.sock.recvfrom(70000)
                self.got.append(data)
                self.sock.sendto(data, source)

    def close(self):
        self.sock.close()


class Pair:
    """The blocked and the allowed target on one port."""

    def __init__(self, make):
        for _ in range(20):
            blocked = make(BLOCKED)
            try:
                allowed = make(ALLOWED, blocked.port)
            except OSError:
                blocked.close()
                continue
            self.blocked, self.allowed, self.port = blocked, allowed, blocked.port
            return
        raise RuntimeError("no port free on both 127.0.0.2 and 127.0.0.3")

    def close(self):
        self.blocked.close()
        self.allowed.close()


def read_socks5_address(atyp, take):
    """The address of a SOCKS5 request or datagram; `take(n)` gives n bytes."""
    if atyp == 1:
        return socket.inet_ntoa(take(4))
    if atyp == 4:
        return socket.inet_ntop(socket.AF_INET6, take(16))
    return take(take(1)[0])


class RecordingSocks5(peers.ThreadedTarget):
    """A SOCKS5 upstream that notes what each CONNECT asks for (address
    type, address, port) and refuses it (reply 5), and grants a UDP
    association whose datagrams it notes the same way (in `datagrams`)
    and drops."""

    def __init__(self):
        self.asked = []
        self.datagrams = []
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        super().__init__()
        threading.Thread(target=self._relay, daemon=True).start()

    def _serve(self, conn):
        # A health probe connects and sends nothing: only whole requests count.
        with conn, contextlib.suppress(OSError):
            conn.settimeout(TIMEOUT)
            greeting = recv_exactly(conn, 2)
            if len(greeting) < 2:
                return
            recv_exactly(conn, greeting[1])
            conn.sendall(b"\x05\x00")
            head = recv_exactly(conn, 4)
            addr = read_socks5_address(head[3], lambda n: recv_exactly(conn, n))
            port = int.from_bytes(recv_exactly(conn, 2), "big")
            if head[1] == 3:
                relay = self.udp.getsockname()
                conn.sendall(b"\x05\x00\x00\x01" + socket.inet_aton(relay[0]) + relay[1].to_bytes(2, "big"))
                conn.settimeout(None)
                while conn.recv(4096):
                    pass
                return
            self.asked.append((head[3], addr, port))
            conn.sendall(b"\x05\x05\x00\x01" + bytes(6))

    def _relay(self):
        with contextlib.suppress(OSError):
            while True:
                data = memoryview(self.udp.recv(70000))
                at = [4]

                def take(n):
                    at[0] += n
                    return bytes(data[at[0] - n:at[0]])

                addr = read_socks5_address(data[3], take)
                self.datagrams.append((data[3], addr, int.from_bytes(take(2), "big")))

    def close(self):
        super().close()
        self.udp.close()


@pytest.fixture(scope="module")
def targets():
    pair = Pair(CountingServer)
    yield pair
    pair.close()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    d = tmp_path_factory.mktemp("forms-pki")
    peers.make_server_pki(d, "Target Forms Test CA")
    return {"ca": str(d / "ca.pem"), "cert": str(d / "server.pem"), "key": str(d / "server.key")}


class Service:
    def __init__(self, toml, pki):
        self.handle = _corvane.PyCorvaneService.from_toml(toml).start()
        self.toml = toml
        self.ca = pki["ca"]

    def addr(self, name):
        host, port = self.handle.bound_addresses()[name].rsplit(":", 1)
        return host, int(port)

    def close(self):
        self.handle.shutdown()


@pytest.fixture(scope="module")
def direct(pki):
    service = Service(toml_text(pki, admin='\n[admin]\nbind = "127.0.0.1:0"\n'), pki)
    yield service
    service.close()


@pytest.fixture(scope="module")
def member():
    server = RecordingSocks5()
    yield server
    server.close()


@pytest.fixture(scope="module")
def grouped(pki, member):
    upstream = f"""
[[upstreams]]
id = "member"
uri = "socks5://127.0.0.1:{member.port}"

[[upstream_groups]]
id = "via"
members = ["member"]
"""
    service = Service(toml_text(pki, default="via", upstream=upstream), pki)
    yield service
    service.close()


# ---- clients: each sends one request for host:port and returns what came back ----


def recv_to_close(sock):
    got = b""
    with contextlib.suppress(OSError):
        while chunk := sock.recv(65536):
            got += chunk
    return got


def printable(authority):
    return authority if all(0x20 < c < 0x7F for c in authority) else b"h"


def ask_http_forward(service, host, port, path=b"/"):
    authority = host + b":%d" % port
    with socket.create_connection(service.addr("http"), timeout=TIMEOUT) as s:
        s.sendall(b"GET http://" + authority + path + b" HTTP/1.1\r\nHost: " + printable(authority)
                  + b"\r\nConnection: close\r\n\r\n")
        return recv_to_close(s)


def ask_http_connect(service, host, port):
    authority = host + b":%d" % port
    with socket.create_connection(service.addr("http"), timeout=TIMEOUT) as s:
        s.sendall(b"CONNECT " + authority + b" HTTP/1.1\r\nHost: " + printable(authority) + b"\r\n\r\n")
        head = peers.recv_head(s)
        if not head.startswith(b"HTTP/1.1 200"):
            return head
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        return head + recv_to_close(s)


def ask_socks5(service, host, port):
    with socket.create_connection(service.addr("socks"), timeout=TIMEOUT) as s:
        s.sendall(b"\x05\x01\x00")
        assert recv_exactly(s, 2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(host)]) + host + port.to_bytes(2, "big"))
        reply = recv_exactly(s, 10)
        if reply[:2] != b"\x05\x00":
            return reply[:2]
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        return reply + recv_to_close(s)


def ask_socks4a(service, host, port):
    with socket.create_connection(service.addr("socks"), timeout=TIMEOUT) as s:
        s.sendall(b"\x04\x01" + port.to_bytes(2, "big") + b"\x00\x00\x00\x01" + b"\x00" + host + b"\x00")
        reply = recv_exactly(s, 8)
        if reply[:2] != b"\x00\x5a":
            return reply[:2]
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        return reply + recv_to_close(s)


def ask_h2(service, host, port):
    c = H2Client(service.addr("h2"))
    try:
        sid = c.connect(host + b":%d" % port)
        answer = c.answer(sid)
        if answer != 200:
            return repr(answer).encode()
        c.send(sid, b"GET / HTTP/1.1\r\n\r\n")
        return c.read(sid, len(ANSWER))
    finally:
        c.close()


def ask_trojan(service, host, port):
    context = ssl.create_default_context(cafile=service.ca)
    raw = socket.create_connection(service.addr("trojan"), timeout=TIMEOUT)
    with context.wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(hashlib.sha224(PASSWORD.encode()).hexdigest().encode() + b"\r\n\x01\x03" + bytes([len(host)])
                  + host + port.to_bytes(2, "big") + b"\r\nGET / HTTP/1.1\r\n\r\n")
        return recv_to_close(s)


def open_ss_answer(data):
    """The first chunk of the listener's answer (aes-128-gcm), or what came."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    if len(data) < 16 + 18:
        return data
    master = hashlib.md5(PASSWORD.encode()).digest()
    key = HKDF(algorithm=hashes.SHA1(), length=16, salt=data[:16], info=b"ss-subkey").derive(master)
    box = AESGCM(key)
    size = int.from_bytes(box.decrypt(bytes(12), data[16:34], None), "big")
    return box.decrypt((1).to_bytes(12, "little"), data[34:34 + size + 16], None)


def ask_shadowsocks(service, host, port):
    header = b"\x03" + bytes([len(host)]) + host + port.to_bytes(2, "big")
    with socket.create_connection(service.addr("ss"), timeout=TIMEOUT) as s:
        s.sendall(peers.first_flight(PASSWORD, header + b"GET / HTTP/1.1\r\n\r\n"))
        return open_ss_answer(recv_to_close(s))


def ask_ssr(service, host, port):
    # No plugins: the address header comes as it is.
    with socket.create_connection(service.addr("ssr"), timeout=TIMEOUT) as s:
        s.sendall(b"\x03" + bytes([len(host)]) + host + port.to_bytes(2, "big") + b"GET / HTTP/1.1\r\n\r\n")
        return recv_to_close(s)


# What each listener answers a rule's refusal, where it answers at all.
ASK = {
    "http-forward": (ask_http_forward, b"HTTP/1.1 403"),
    "http-connect": (ask_http_connect, b"HTTP/1.1 403"),
    "socks5": (ask_socks5, b"\x05\x02"),
    "socks4a": (ask_socks4a, b"\x00\x5b"),
    "h2": (ask_h2, b"403"),
    "trojan": (ask_trojan, b""),
    "shadowsocks": (ask_shadowsocks, b""),
    "ssr": (ask_ssr, b""),
}


def reached(got):
    return got.endswith(b"\r\n\r\nok")


def counts(pair):
    return pair.blocked.accepted, pair.allowed.accepted


# ---- numeric forms on every listener ----


@pytest.mark.parametrize("form", BLOCKED_FORMS)
@pytest.mark.parametrize("listener", ASK)
def test_a_numeric_form_of_a_blocked_address_meets_the_block(direct, targets, listener, form):
    ask, refusal = ASK[listener]
    before = counts(targets)
    got = ask(direct, form.encode(), targets.port)
    # The rule's own refusal (not a later check's 502 or reply 1).
    assert got.startswith(refusal) and not reached(got), got
    assert counts(targets) == before


@pytest.mark.parametrize("form", ALLOWED_FORMS)
@pytest.mark.parametrize("listener", ASK)
def test_a_numeric_form_of_an_allowed_address_reaches_that_address(direct, targets, listener, form):
    ask, _ = ASK[listener]
    blocked, allowed = counts(targets)
    got = ask(direct, form.encode(), targets.port)
    assert reached(got), got
    assert counts(targets) == (blocked, allowed + 1)


@pytest.mark.parametrize("form", INVALID_FORMS)
@pytest.mark.parametrize("listener", ASK)
def test_a_host_ending_in_a_number_that_is_no_address_is_refused(direct, targets, listener, form):
    ask, _ = ASK[listener]
    before = counts(targets)
    got = ask(direct, form.encode(), targets.port)
    assert not reached(got), got
    assert counts(targets) == before


def names_for(listener):
    # A SOCKS4a name ends at its NUL: the bytes after it are no part of it.
    return [n for n in CONTROL_NAMES if listener != "socks4a" or b"\x00" not in n]


CONTROL_CASES = [(listener, name) for listener in ASK for name in names_for(listener)]


@pytest.mark.parametrize("listener, name", CONTROL_CASES)
def test_a_name_with_a_control_byte_is_refused(direct, targets, listener, name):
    ask, _ = ASK[listener]
    before = counts(targets)
    got = ask(direct, name, targets.port)
    assert not reached(got), got
    if listener == "h2":
        # nghttp2 resets a stream whose :authority holds a control byte
        # before the listener sees it; what it lets through gets 400.
        assert got == b"400" or got.startswith(b"('reset'"), got
    assert counts(targets) == before


# ---- through a group ----


@pytest.mark.parametrize("form", ALLOWED_FORMS)
@pytest.mark.parametrize("listener", ASK)
def test_through_a_group_the_member_is_asked_for_the_dotted_address(grouped, member, targets, listener, form):
    ask, _ = ASK[listener]
    member.asked.clear()
    before = counts(targets)
    got = ask(grouped, form.encode(), targets.port)
    assert not reached(got), got
    assert member.asked and set(member.asked) == {(1, ALLOWED, targets.port)}, member.asked
    assert counts(targets) == before


GROUP_REFUSED = ([(listener, form.encode()) for listener in ASK for form in BLOCKED_FORMS + INVALID_FORMS]
                 + CONTROL_CASES)


@pytest.mark.parametrize("listener, host", GROUP_REFUSED)
def test_through_a_group_a_refused_target_reaches_no_member(grouped, member, targets, listener, host):
    ask, _ = ASK[listener]
    member.asked.clear()
    before = counts(targets)
    got = ask(grouped, host, targets.port)
    assert not reached(got), got
    assert member.asked == []
    assert counts(targets) == before


# ---- names no host could have, through a group of two recording members ----


class RecordingConnect(peers.ThreadedTarget):
    """An HTTP proxy upstream that notes the authority each request asks for
    (a CONNECT's, or an absolute-form request's) and refuses it (403)."""

    def __init__(self):
        self.asked = []
        super().__init__()

    def _serve(self, conn):
        with conn, contextlib.suppress(OSError):
            conn.settimeout(TIMEOUT)
            head = peers.recv_head(conn)
            if not head:
                return
            target = head.split(b"\r\n", 1)[0].split(b" ")[1]
            if target.startswith(b"http://"):
                target = target[7:].split(b"/", 1)[0]
            self.asked.append(target)
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


@pytest.fixture(scope="module")
def members():
    socks, connect = RecordingSocks5(), RecordingConnect()
    yield socks, connect
    socks.close()
    connect.close()


@pytest.fixture(scope="module")
def two_members(pki, members):
    socks, connect = members
    upstream = f"""
[[upstreams]]
id = "rec-socks"
uri = "socks5://127.0.0.1:{socks.port}"

[[upstreams]]
id = "rec-http"
uri = "http://127.0.0.1:{connect.port}"

[[upstream_groups]]
id = "via"
members = ["rec-socks", "rec-http"]
"""
    service = Service(toml_text(pki, default="via", upstream=upstream, admin='\n[admin]\nbind = "127.0.0.1:0"\n'),
                      pki)
    yield service
    service.close()


# A name sent where a name goes, by class: what the rules judge it as
# ("block", "block-name" or "default", with the target they see), or
# "refused" as an invalid target.
NAME_CASES = [
    # An IP literal in brackets is that address.
    (b"[127.0.0.2]", "block", "127.0.0.2"),
    (b"[::ffff:127.0.0.2]", "block", "::ffff:127.0.0.2"),
    (b"[127.0.0.3]", "default", "127.0.0.3"),
    (b"[::1]", "default", "::1"),
    # Anything else in brackets is a name with brackets.
    (b"[blocked.test]", "refused", None),
    (b"[www.blocked.test]", "refused", None),
    (b"[0x7f.0.0.2]", "refused", None),
    (b"[fe80::1%lo]", "refused", None),
    # The other bytes no host name holds.
    (b"fe80::1%lo", "refused", None),
    (b"blocked.test:1", "refused", None),
    (b"a b.test", "refused", None),
    (b"evil%2e.test", "refused", None),
    (b"x@blocked.test", "refused", None),
    (b"evil<x>.test", "refused", None),
    (b"evil\\x.test", "refused", None),
    (b"evil^x|y.test", "refused", None),
    (b"", "refused", None),
    # "0x" without digits is no number.
    (b"0x", "refused", None),
    (b"0x.0.0.2", "refused", None),
    (b"0x.0x.0x.0x", "refused", None),
    # What UTS-46 maps: fullwidth digits and dots, the ideographic full
    # stop, fullwidth brackets.
    ("\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff12".encode(), "block", "127.0.0.2"),
    ("127\u30020\u30020\u30022".encode(), "block", "127.0.0.2"),
    ("\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff13".encode(), "default", "127.0.0.3"),
    ("\uff3b127.0.0.3\uff3d".encode(), "refused", None),
    ("127.0.0.\uff12\uff15\uff16".encode(), "refused", None),
    # Names stay names, exactly as sent.
    (b"www.blocked.test", "block-name", "www.blocked.test"),
    (b"_srv-x.example.", "default", "_srv-x.example."),
    (b"x-y_z.test", "default", "x-y_z.test"),
    ("b\u00fccher.example".encode(), "default", "b\u00fccher.example"),
]
NAME_IDS = [repr(name)[2:-1] or "empty" for name, _, _ in NAME_CASES]


def as_asked(seen, port):
    """What each member records when asked for `seen`: (SOCKS5 address type,
    address, port) and the HTTP authority."""
    try:
        ip = socket.inet_pton(socket.AF_INET6 if ":" in seen else socket.AF_INET, seen)
    except OSError:
        return (3, seen.encode(), port), seen.encode() + b":%d" % port
    if len(ip) == 4:
        return (1, seen, port), seen.encode() + b":%d" % port
    return (4, seen, port), b"[%s]:%d" % (seen.encode(), port)


def h2_refuses(name):
    # nghttp2 resets a stream whose :authority holds a byte outside the
    # URL's authority characters before the listener sees it; an HTTP/2
    # listener takes only an IPv6 address in brackets.
    return any(c >= 0x7F or c in b" <>\\^|" for c in name) or name.startswith(b"[") and b":" not in name


@pytest.mark.parametrize("listener", ASK)
@pytest.mark.parametrize("name, judged, seen", NAME_CASES, ids=NAME_IDS)
def test_a_name_of_each_class_through_a_group(two_members, members, targets, listener, name, judged, seen):
    if listener == "socks4a" and name == b"":
        pytest.skip("a SOCKS4a request with an empty name is no SOCKS4a request")
    socks, connect = members
    ask, _ = ASK[listener]
    socks.asked.clear()
    connect.asked.clear()
    before = counts(targets)
    got = ask(two_members, name, targets.port)
    assert not reached(got), got
    assert counts(targets) == before
    asked = socks.asked + connect.asked
    if judged != "default" or (listener == "h2" and h2_refuses(name)):
        # Nothing the rules block, and no invalid name, is asked for.
        assert asked == [], asked
        return
    # A member is asked for what the rules judged, never for the name sent.
    record, authority = as_asked(seen, targets.port)
    assert asked and set(socks.asked) <= {record} and set(connect.asked) <= {authority}, asked


def explained(service, target, how):
    """The explainer's matched rule and target, or "refused"."""
    if how == "module":
        try:
            d = _corvane.route_explain(service.toml, target)
        except ValueError as e:
            assert str(e).startswith("invalid target: "), e
            return "refused", None
    else:
        status, text = admin_explain(service, target)
        if status == 400:
            assert json.loads(text)["error"].startswith("invalid target: "), text
            return "refused", None
        assert status == 200, text
        d = json.loads(text)
    return d["matched_rule"], d["target"]


@pytest.mark.parametrize("how", ["module", "admin"])
@pytest.mark.parametrize("name, judged, seen", NAME_CASES, ids=NAME_IDS)
def test_the_explainers_read_each_name_as_the_listeners_do(two_members, name, judged, seen, how):
    rule, target = explained(two_members, name.decode() + ":8001", how)
    assert rule == judged
    if seen is not None:
        assert target == (f"[{seen}]:8001" if ":" in seen else f"{seen}:8001")


# ---- the explainers ----


@pytest.mark.parametrize("target, rule", [(f"{form}:8001", "block") for form in BLOCKED_FORMS]
                         + [(f"{form}:8001", "default") for form in ALLOWED_FORMS]
                         + [("::ffff:127.0.0.2:8001", "block"), ("[::ffff:127.0.0.2]:8001", "block"),
                            ("blocked.test:8001", "block-name")])
def test_route_explain_reads_the_target_as_the_listeners_do(pki, target, rule):
    d = _corvane.route_explain(toml_text(pki), target)
    assert d["matched_rule"] == rule, d
    if rule == "block":
        assert d["target"] in ("127.0.0.2:8001", "[::ffff:127.0.0.2]:8001"), d


@pytest.mark.parametrize("host", INVALID_FORMS + [name.decode() for name in CONTROL_NAMES])
def test_route_explain_refuses_what_the_listeners_refuse(pki, host):
    with pytest.raises(ValueError, match="^invalid target: "):
        _corvane.route_explain(toml_text(pki), f"{host}:8001")


def admin_explain(service, target):
    body = json.dumps({"target": target, "listener": "socks", "protocol": "socks5"})
    out = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), "-w", "\n%{http_code}", "-X", "POST",
                          "--data-binary", "@-", f"http://{service.handle.bound_addresses()['_admin']}"
                          "/-/route-explain"], input=body.encode(), capture_output=True, check=True).stdout
    text, _, status = out.rpartition(b"\n")
    return int(status), text


@pytest.mark.parametrize("target", ["127.2:8001", "0x7f000002:8001", "::ffff:127.0.0.2:8001"])
def test_the_admin_explainer_names_the_block(direct, target):
    status, text = admin_explain(direct, target)
    assert status == 200, text
    d = json.loads(text)
    assert d["matched_rule"] == "block" and d["target"] in ("127.0.0.2:8001", "[::ffff:127.0.0.2]:8001"), d


def test_the_admin_explainer_refuses_an_invalid_form(direct):
    status, text = admin_explain(direct, "127.0.0.256:8001")
    assert status == 400, text
    assert json.loads(text)["error"].startswith("invalid target: "), text


# ---- what the log says of a refused name ----


LOGGED = r"""
import os
import test_target_forms as t

service = t.Service(os.environ["CORVANE_TEST_TOML"], {"ca": os.environ["CORVANE_TEST_CA"]})
for name in (b"blocked.test\x00.ok", b"[blocked.test]", b""):
    for ask in (t.ask_socks5, t.ask_http_connect, t.ask_shadowsocks, t.ask_trojan):
        assert not t.reached(ask(service, name, 8001))
service.close()
"""


def test_a_refused_name_is_logged_with_its_listener_and_reason_escaped(pki, module_file):
    env = {k: v for k, v in os.environ.items() if k not in ("CORVANE_LOG", "NO_COLOR")}
    env.update(PYTHONPATH=os.pathsep.join([os.path.dirname(module_file), HERE]), CORVANE_LOG="info", NO_COLOR="1",
               CORVANE_TEST_TOML=toml_text(pki), CORVANE_TEST_CA=pki["ca"])
    done = subprocess.run([sys.executable, "-c", LOGGED], capture_output=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    log = done.stderr.decode(errors="replace")
    assert "\x00" not in log
    records = {}
    for line in log.splitlines():
        if "inbound handshake failed" in line:
            listener = line.split(" listener=", 1)[1].split(" ", 1)[0]
            records.setdefault(listener, set()).add(line.split(" reason=", 1)[1])
    assert records.keys() == {"socks", "http", "ss", "trojan"}, log
    assert all(len(reasons) == 3 for reasons in records.values()), records
    # The name itself, where the reason quotes it, in escaped form.
    for listener, start in (("socks", '"socks5: malformed message: invalid domain: host '),
                            ("http", '"http: target address parse error: invalid target format: host ')):
        control = [r for r in records[listener] if "control" in r]
        assert len(control) == 1 and control[0].startswith(start), records[listener]
        assert "'blocked.test\\" in control[0] and "x00.ok' contains control characters" in control[0], control
    assert records["socks"] >= {
        '"socks5: malformed message: invalid domain: host \'[blocked.test]\' contains forbidden character \'[\'"',
        '"socks5: malformed message: invalid domain: empty host"'}
    assert records["http"] >= {'"http: target address parse error: invalid IPv6 address: invalid IP address syntax"',
                               '"http: target address parse error: empty host"'}
    assert records["ss"] == {'"shadowsocks: invalid address: invalid domain: control characters not allowed"',
                             '"shadowsocks: invalid address: invalid domain: forbidden character \'[\' not allowed"',
                             '"shadowsocks: invalid address: invalid domain: empty host"'}
    assert records["trojan"] == {'"trojan: protocol error: invalid domain: control characters not allowed"',
                                 '"trojan: protocol error: invalid domain: forbidden character \'[\' not allowed"',
                                 '"trojan: protocol error: empty domain"'}


# ---- HTTP request targets ----


@pytest.mark.parametrize("path", [b"/\x00", b"/a\x1fb", b"/\x7f", b"/?q=\x00", b"/a\tb"])
def test_a_control_byte_in_a_request_target_is_refused_before_routing(direct, targets, path):
    before = counts(targets)
    got = ask_http_forward(direct, ALLOWED.encode(), targets.port, path)
    # The listener's refusal of a malformed request: it closes unanswered.
    assert got == b"", got
    assert counts(targets) == before


@pytest.mark.parametrize("path, line", [
    (b"/a#frag", b"GET /a HTTP/1.1\r\n"),
    (b"#frag", b"GET / HTTP/1.1\r\n"),
    (b"/a?q=1#@127.0.0.2:1/", b"GET /a?q=1 HTTP/1.1\r\n"),
])
def test_a_fragment_does_not_reach_the_origin(direct, targets, path, line):
    before = counts(targets)
    got = ask_http_forward(direct, ALLOWED.encode(), targets.port, path)
    assert reached(got), got
    assert counts(targets) == (before[0], before[1] + 1)
    assert targets.allowed.received[-1].startswith(line), targets.allowed.received[-1]


# ---- UDP: SOCKS5 UDP ASSOCIATE and the standalone Shadowsocks relay ----


@pytest.fixture(scope="module")
def echoes():
    pair = Pair(UdpCounting)
    yield pair
    pair.close()


@pytest.fixture(scope="module")
def udp_dante():
    daemon = udp_peers.start_udp_danted()
    yield daemon
    daemon.close()


@pytest.fixture(scope="module")
def ss_udp_server():
    peers.need_program("/usr/bin/ss-server")
    daemon = peers.Daemon(lambda port: ["/usr/bin/ss-server", "-u", "-s", "127.0.0.1", "-p", str(port), "-k",
                                        "member-pw", "-m", "chacha20-ietf-poly1305"], name="ss-server")
    yield daemon
    daemon.close()


def udp_toml(kind, relay_port, upstream_uri=None, extra=""):
    if kind == "socks5":
        listener = f'protocols = ["socks5"]\n[listeners.udp]\n{extra}\n'
    else:
        listener = (f'protocols = ["shadowsocks"]\n[listeners.shadowsocks]\nmethod = "{SS_METHOD}"\n'
                    f'password = "{PASSWORD}"\n[listeners.udp]\nmode = "shadowsocks_udp"\n'
                    f'bind = "127.0.0.1:{relay_port}"\n{extra}\n')
    upstream = ""
    default = "direct"
    if upstream_uri:
        upstream = (f'[[upstreams]]\nid = "member"\nuri = "{upstream_uri}"\n'
                    '[[upstream_groups]]\nid = "via"\nmembers = ["member"]\n')
        default = "via"
    return f"""version = 1
[[listeners]]
name = "udp"
bind = "127.0.0.1:0"
{listener}
{upstream}
[[rules]]
id = "block"
match = {{ destination_cidr = "{BLOCKED}/32" }}
reject = "blocked"

[routing]
default = "{default}"
"""


def name_header(host, port):
    return b"\x03" + bytes([len(host)]) + host + port.to_bytes(2, "big")


class Socks5Udp:
    def __init__(self, handle):
        host, port = handle.bound_addresses()["udp"].rsplit(":", 1)
        self.a = RawAssociation((host, int(port)))
        assert self.a.rep == 0

    def send(self, header, payload):
        self.a.udp.sendto(b"\0\0\0" + header + payload, self.a.relay)

    def recv(self, timeout):
        """(payload, (source host, port))."""
        host, port, payload = self.a.recv(timeout=timeout)
        return payload, (host, port)

    def close(self):
        self.a.close()


class ShadowsocksUdp:
    def __init__(self, relay_port):
        self.c = ChunkedClient(relay_port, SS_METHOD, PASSWORD)

    def send(self, header, payload):
        self.c.sock.sendto(self.c.seal(header, payload), self.c.relay)

    def recv(self, timeout):
        self.c.sock.settimeout(timeout)
        return self.c.recvfrom()

    def close(self):
        self.c.close()


def udp_client(start_service, kind, uri=None, extra=""):
    relay_port = udp_peers.free_udp_port()
    handle = start_service(udp_toml(kind, relay_port, uri, extra))
    return Socks5Udp(handle) if kind == "socks5" else ShadowsocksUdp(relay_port)


UDP_PATHS = [(kind, member) for kind in ("socks5", "shadowsocks_udp") for member in (None, "socks5", "ss")]
# Names of the classes above: those refused or blocked, and those that are
# the allowed address.
UDP_REFUSED = ([form.encode() for form in BLOCKED_FORMS + INVALID_FORMS] + CONTROL_NAMES
               + [name for name, judged, _ in NAME_CASES if judged in ("block", "refused")])
UDP_ALLOWED = [form.encode() for form in ALLOWED_FORMS] + [name for name, _, seen in NAME_CASES if seen == ALLOWED]


@pytest.mark.parametrize("kind, via", UDP_PATHS,
                         ids=[f"{kind}-{via or 'direct'}" for kind, via in UDP_PATHS])
def test_udp_forms_meet_the_block_and_reach_the_address(start_service, echoes, request, kind, via):
    uri = None
    if via == "socks5":
        uri = f"socks5://127.0.0.1:{request.getfixturevalue('udp_dante').port}"
    elif via == "ss":
        uri = f"ss://chacha20-ietf-poly1305:member-pw@127.0.0.1:{request.getfixturevalue('ss_udp_server').port}"
    client = udp_client(start_service, kind, uri)
    try:
        blocked, allowed = len(echoes.blocked.got), len(echoes.allowed.got)
        for host in UDP_REFUSED:
            client.send(name_header(host, echoes.port), b"refused " + host)
        for form in UDP_ALLOWED:
            payload = b"allowed " + form
            client.send(name_header(form, echoes.port), payload)
            # The answer names the address the datagram went to.
            assert client.recv(TIMEOUT) == (payload, (ALLOWED, echoes.port)), form
        # What was dropped would have come in before the last answer; a
        # moment more for stragglers.
        time.sleep(0.3)
        assert len(echoes.blocked.got) == blocked, echoes.blocked.got[blocked:]
        assert echoes.allowed.got[allowed:] == [b"allowed " + form for form in UDP_ALLOWED]
    finally:
        client.close()


@pytest.mark.parametrize("kind", ["socks5", "shadowsocks_udp"])
def test_udp_without_private_egress_refuses_a_numeric_loopback_form(start_service, echoes, kind):
    client = udp_client(start_service, kind, extra="allow_private_egress = false")
    try:
        allowed = len(echoes.allowed.got)
        for form in ("127.3", "0x7f000003", "0177.0.0.3"):
            client.send(name_header(form.encode(), echoes.port), form.encode())
        with pytest.raises(socket.timeout):
            client.recv(0.7)
        assert len(echoes.allowed.got) == allowed
    finally:
        client.close()


@pytest.mark.parametrize("kind", ["socks5", "shadowsocks_udp"])
def test_udp_through_a_group_the_member_is_handed_the_dotted_address(start_service, echoes, member, kind):
    client = udp_client(start_service, kind, f"socks5://127.0.0.1:{member.port}")
    try:
        member.datagrams.clear()
        for host in UDP_REFUSED:
            client.send(name_header(host, echoes.port), b"refused")
        for form in UDP_ALLOWED:
            client.send(name_header(form, echoes.port), b"allowed")
        deadline = time.monotonic() + TIMEOUT
        while len(member.datagrams) < len(UDP_ALLOWED) and time.monotonic() < deadline:
            time.sleep(0.02)
        time.sleep(0.3)
        assert member.datagrams == [(1, ALLOWED, echoes.port)] * len(UDP_ALLOWED)
    finally:
        client.close()


@pytest.fixture(scope="module")
def ss_local(direct):
    """shadowsocks-libev's ss-local in front of the shadowsocks listener: a
    SOCKS5 name goes on into the Shadowsocks address header as it came."""
    peers.need_program("/usr/bin/ss-local")
    ours = direct.addr("ss")[1]
    daemon = peers.Daemon(lambda port: ["/usr/bin/ss-local", "-s", "127.0.0.1", "-p", str(ours), "-b", "127.0.0.1",
                                        "-l", str(port), "-k", PASSWORD, "-m", SS_METHOD], name="ss-local")
    yield daemon
    daemon.close()


@pytest.mark.parametrize("form", BLOCKED_FORMS + ALLOWED_FORMS)
def test_numeric_forms_from_ss_local(ss_local, targets, form):
    before = counts(targets)
    with socket.create_connection(("127.0.0.1", ss_local.port), timeout=TIMEOUT) as s:
        s.sendall(b"\x05\x01\x00")
        assert recv_exactly(s, 2) == b"\x05\x00"
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(form)]) + form.encode() + targets.port.to_bytes(2, "big"))
        assert recv_exactly(s, 10)[:2] == b"\x05\x00"  # ss-local answers before its server decides
        s.sendall(b"GET / HTTP/1.1\r\n\r\n")
        got = recv_to_close(s)
    if form in ALLOWED_FORMS:
        assert reached(got), got
        assert counts(targets) == (before[0], before[1] + 1)
    else:
        assert not reached(got), got
        assert counts(targets) == before
