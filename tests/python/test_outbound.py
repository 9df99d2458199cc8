"""PyOutboundConnector and PyOutboundStream against real counterparts:
streams through microsocks, Dante and tinyproxy hops and a two-hop chain to
an echo server, the stream's reads, writes and lifecycle, and the refusals
of the connector's members."""

import builtins
import gc
import math
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import _corvane as m
import peers
from peers import BIG, MICROSOCKS_LOGIN, TIMEOUT, TINYPROXY_LOGIN


def one_upstream(uri):
    return f'version = 1\n[[upstreams]]\nid = "up"\nuri = "{uri}"\n'


def login(pair):
    return f"{pair[0]}:{pair[1]}@"


# name -> (daemon fixtures, proxy URI from them); the target stays a literal
# address, which every hop here can reach.
CHAINS = {
    "microsocks-socks5": (("microsocks",),
                          lambda d: f"socks5://{login(MICROSOCKS_LOGIN)}127.0.0.1:{d['microsocks'].port}"),
    "dante-socks5": (("danted",), lambda d: f"socks5://127.0.0.1:{d['danted'].port}"),
    "dante-socks4": (("danted",), lambda d: f"socks4://127.0.0.1:{d['danted'].port}"),
    "tinyproxy-http": (("tinyproxy",), lambda d: f"http://{login(TINYPROXY_LOGIN)}127.0.0.1:{d['tinyproxy'].port}"),
    "microsocks-then-tinyproxy": (
        ("microsocks", "tinyproxy"),
        lambda d: (f"socks5://{login(MICROSOCKS_LOGIN)}127.0.0.1:{d['microsocks'].port}"
                   f"__http://{login(TINYPROXY_LOGIN)}127.0.0.1:{d['tinyproxy'].port}")),
}


@pytest.fixture
def chain_connector(request):
    def build(name):
        needs, uri = CHAINS[name]
        daemons = {n: request.getfixturevalue(n) for n in needs}
        text = one_upstream(uri(daemons))
        first_port = daemons[needs[0]].port
        return m.PyOutboundConnector.from_toml(text), m.PyOutboundConnector.validate_config(text), first_port

    return build


@pytest.fixture
def raw_to_echo(echo):
    """A connector whose one raw hop is the echo server: the stream is the
    TCP connection to it."""
    return m.PyOutboundConnector.from_toml(one_upstream(f"raw://127.0.0.1:{echo.port}"))


@pytest.fixture
def stream(raw_to_echo):
    s = raw_to_echo.connect_tcp("ignored.invalid", 1, timeout=TIMEOUT)
    yield s
    s.close()


class Listener:
    """A loopback listener this test drives by hand: it accepts one
    connection and hands it out."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.sock.settimeout(TIMEOUT)

    def accept(self):
        conn, _ = self.sock.accept()
        conn.settimeout(TIMEOUT)
        return conn

    def close(self):
        self.sock.close()


@pytest.fixture
def listener():
    lst = Listener()
    yield lst
    lst.close()


# ---------------------------------------------------------------------------
# Through real proxies.

@pytest.mark.parametrize("name", sorted(CHAINS))
def test_round_trip_through_chain(chain_connector, echo, name):
    connector, hops, first_port = chain_connector(name)
    assert hops == (2 if "then" in name else 1)
    s = connector.connect_tcp("127.0.0.1", echo.port, timeout=TIMEOUT)
    try:
        assert s.peername == f"127.0.0.1:{first_port}"
        assert s.sockname is None
        assert s.get_extra_info("hop_count", None) == str(hops)
        assert s.write(b"abc") == 3
        assert s.sendall(b"defgh") is None
        assert s.drain() is None
        assert s.readexactly(8) == b"abcdefgh"
        s.sendall(BIG)
        assert s.readexactly(len(BIG)) == BIG
        # Proxies differ in what they make of a half-close; the stream stays ours.
        assert s.write_eof() is None
        assert s.closed is False
    finally:
        s.close()


def test_deadline_shorter_than_handshake_releases_the_chain(listener):
    connector = m.PyOutboundConnector.from_toml(one_upstream(f"socks5://127.0.0.1:{listener.port}"))
    with pytest.raises(m.ConnectionError) as info:
        connector.connect_tcp("127.0.0.1", 9, timeout=0.3)
    assert str(info.value) == "outbound connect failed: runtime error: connection timed out"
    conn = listener.accept()
    with conn:
        conn.recv(16)  # the SOCKS5 greeting, never answered
        assert conn.recv(16) == b""  # the abandoned attempt closed its side


def test_refused_first_hop():
    port = peers.free_port()
    connector = m.PyOutboundConnector.from_toml(one_upstream(f"socks5://127.0.0.1:{port}"))
    with pytest.raises(m.ConnectionError) as info:
        connector.connect_tcp("127.0.0.1", 9)
    assert str(info.value) == (f"outbound connect failed: runtime error: hop 0: connection to 127.0.0.1:{port} "
                               "failed: connection refused")
    assert not issubclass(m.ConnectionError, builtins.ConnectionError)


def test_login_refused_by_microsocks(microsocks, echo):
    connector = m.PyOutboundConnector.from_toml(
        one_upstream(f"socks5://mu:wrong@127.0.0.1:{microsocks.port}"))
    with pytest.raises(m.ConnectionError) as info:
        connector.connect_tcp("127.0.0.1", echo.port, timeout=TIMEOUT)
    text = str(info.value)
    assert text.startswith("outbound connect failed: runtime error: hop 0: Socks5 handshake failed: ")
    assert "wrong" not in text


# ---------------------------------------------------------------------------
# The connector's members.

def test_connector_counts_and_preview(echo):
    text = ("version = 1\n"
            f'[[upstreams]]\nid = "a"\nuri = "raw://127.0.0.1:{echo.port}__socks5://127.0.0.1:1"\n'
            '[[upstreams]]\nid = "b"\nuri = "socks5://127.0.0.1:2"\n'
            '[[upstreams]]\nid = "c"\nuri = "socks5://127.0.0.1:3"\n')
    c = m.PyOutboundConnector.from_toml(text)
    assert c.upstream_count() == 3
    assert m.PyOutboundConnector.validate_config(config_toml=text) == 2
    assert c.preview_connect("", 0) == {"target_host": "", "target_port": 0, "hop_count": 3}
    assert list(c.preview_connect(host="h", port=1)) == ["target_host", "target_port", "hop_count"]


REFUSED_CONFIGS = [
    ("version = 1\n", "config error: no upstreams configured",
     "config error: no upstreams configured; cannot make outbound connections"),
    ("version = 1\n[[upstreams]]\nid = \"u\"\nuri = \"socks5://u:secret@h\"\n", None, None),
    ("[[upstreams]\n", None, None),
]


@pytest.mark.parametrize("text,from_toml,validate", REFUSED_CONFIGS)
def test_refused_configurations(text, from_toml, validate):
    with pytest.raises(m.ConnectionError) as built:
        m.PyOutboundConnector.from_toml(text)
    with pytest.raises(m.ConnectionError) as checked:
        m.PyOutboundConnector.validate_config(text)
    assert str(built.value).startswith("failed to create connector: config error: ")
    assert str(checked.value).startswith("config validation failed: config error: ")
    if from_toml:
        assert str(built.value) == "failed to create connector: " + from_toml
        assert str(checked.value) == "config validation failed: " + validate
    assert "secret" not in str(built.value) + str(checked.value)


def test_connector_from_a_kestal_chain(echo):
    entry = m.PyConnection(["-l", "socks5://127.0.0.1:0"])
    try:
        host, port = entry.sockname.rsplit(":", 1)
        c = m.PyOutboundConnector.from_kestal_uri(f"socks5://{host}:{port}")
        assert c.upstream_count() == 1
        s = c.connect_tcp("127.0.0.1", echo.port, timeout=TIMEOUT)
        try:
            assert s.peername == f"{host}:{port}"
            s.sendall(b"kestal hop")
            assert s.readexactly(10) == b"kestal hop"
        finally:
            s.close()
    finally:
        entry.close()
    assert m.PyOutboundConnector.from_kestal_uri("direct://").upstream_count() == 0
    with pytest.raises(TypeError):
        m.PyOutboundConnector.from_kestal_uri(1)


@pytest.mark.parametrize("text,start", [
    ("socks5://alice:secret@h:1____http://h:2", "failed to create connector: config error: invalid kestal chain '"),
    ("ssh://alice:secret@h:22", "failed to create connector: unsupported feature"),
    ("socks5+in://alice:secret@h:1", "failed to create connector: "),
])
def test_kestal_chain_refusals_hide_credentials(text, start):
    with pytest.raises(m.ConnectionError) as info:
        m.PyOutboundConnector.from_kestal_uri(text)
    assert str(info.value).startswith(start), str(info.value)
    assert "secret" not in str(info.value)


ARGUMENT_REFUSALS = [
    (dict(host="", port=80), ValueError, "host must not be empty"),
    (dict(host="h", port=80, timeout=0), ValueError, "timeout must be finite and positive"),
    (dict(host="h", port=80, timeout=-1), ValueError, "timeout must be finite and positive"),
    (dict(host="h", port=80, timeout=math.nan), ValueError, "timeout must be finite and positive"),
    (dict(host="h", port=80, timeout=math.inf), ValueError, "timeout must be finite and positive"),
    (dict(host="h", port=65536), OverflowError, None),
    (dict(host="h", port=-1), OverflowError, None),
    (dict(host="h", port="80"), TypeError, None),
    (dict(host=b"h", port=80), TypeError, None),
    (dict(host="h", port=80, timeout="1"), TypeError, None),
    # Every argument converts before any is checked; the host is checked before the timeout.
    (dict(host="", port=80, timeout=0), ValueError, "host must not be empty"),
    (dict(host="", port=80, timeout=math.nan), ValueError, "host must not be empty"),
    (dict(host="", port=80, timeout="1"), TypeError, None),
    (dict(host="", port=65536, timeout=0), OverflowError, None),
]


@pytest.mark.parametrize("kwargs,error,text", ARGUMENT_REFUSALS)
def test_connect_tcp_refuses_arguments(raw_to_echo, kwargs, error, text):
    with pytest.raises(error) as info:
        raw_to_echo.connect_tcp(**kwargs)
    if text:
        assert str(info.value) == text


def test_int_timeout_and_no_timeout_are_accepted(raw_to_echo):
    for timeout in (5, None):
        s = raw_to_echo.connect_tcp("h", 1, timeout)
        s.close()


def test_stream_outlives_its_connector(echo):
    c = m.PyOutboundConnector.from_toml(one_upstream(f"raw://127.0.0.1:{echo.port}"))
    s = c.connect_tcp("h", 1)
    del c
    gc.collect()
    with s:
        s.sendall(b"still here")
        assert s.readexactly(10) == b"still here"


# ---------------------------------------------------------------------------
# The stream.

def test_read_forms(stream):
    stream.sendall(b"xyz")
    assert stream.read(100) == b"xyz"  # returns with what one read delivers
    stream.sendall(b"ab")
    assert stream.readexactly(0) == b""
    assert stream.read(16777216) == b"ab"  # the maximum itself is allowed
    stream.sendall(b"ab")
    stream.write_eof()
    # The echo server answers the half-close by ending the stream.
    with pytest.raises(m.ConnectionError) as info:
        stream.readexactly(4)
    assert str(info.value) == "readexactly failed: early eof"
    for _ in range(2):
        assert stream.read(5) == b""
        assert stream.read(-1) == b""
    assert stream.closed is False
    # After write_eof the operation still reaches the stream.
    stream.write_eof()


RANGE_REFUSALS = [
    (lambda s: s.read(-2), ValueError, "read length must be -1 or non-negative"),
    (lambda s: s.read(16777217), ValueError, "read length 16777217 exceeds maximum 16777216"),
    (lambda s: s.readexactly(16777217), ValueError, "readexactly length 16777217 exceeds maximum 16777216"),
    (lambda s: s.readexactly(-1), OverflowError, None),
    (lambda s: s.read(), TypeError, None),
    (lambda s: s.read("1"), TypeError, None),
    (lambda s: s.write(bytearray(b"x")), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    (lambda s: s.sendall(memoryview(b"x")), TypeError, None),
    (lambda s: s.write("x"), TypeError, None),
    (lambda s: s.sendall(None), TypeError, "'None' is not an instance of 'bytes'"),
    (lambda s: s.drain(1), TypeError, None),
    (lambda s: s.get_extra_info("peername"), TypeError, None),
]


@pytest.mark.parametrize("closed_first", [False, True])
@pytest.mark.parametrize("call,error,text", RANGE_REFUSALS)
def test_argument_checks_come_before_the_stream(stream, call, error, text, closed_first):
    if closed_first:
        stream.close()
    with pytest.raises(error) as info:
        call(stream)
    if text:
        assert str(info.value) == text


class Bytes(bytes):
    pass


def test_writes(stream):
    assert stream.write(b"") == 0
    assert stream.sendall(b"") is None
    assert stream.write(Bytes(b"sub")) == 3
    assert stream.sendall(data=Bytes(b"class")) is None
    assert stream.readexactly(8) == b"subclass"


def test_closed_stream(stream):
    peer = stream.peername
    assert repr(stream) == f'OutboundStream(peername=Some("{peer}"), hop_count=1, closed=false)'
    assert stream.wait_closed() is None
    assert stream.closed is True and stream.is_closing() is True
    for call in (lambda: stream.read(1), lambda: stream.readexactly(1), lambda: stream.write(b"x"),
                 lambda: stream.sendall(b"x"), lambda: stream.sendall(b""), stream.drain, stream.write_eof):
        with pytest.raises(m.ConnectionClosedError) as info:
            call()
        assert str(info.value) == "outbound stream is closed"
    assert stream.peername == peer
    assert stream.get_extra_info("peername", None) == peer
    assert stream.get_extra_info("hop_count", None) == "1"
    assert stream.get_extra_info("sockname", "none") == "none"
    assert stream.get_extra_info("other", None) is None
    assert stream.close() is None
    assert repr(stream).endswith("closed=true)")


def test_context_manager(raw_to_echo):
    s = raw_to_echo.connect_tcp("h", 1)
    with pytest.raises(KeyError):
        with s as entered:
            assert entered is s
            raise KeyError("inside")
    assert s.closed
    assert s.__exit__(None, None, None) is False


def test_close_from_another_thread_waits_for_a_blocked_read(listener):
    connector = m.PyOutboundConnector.from_toml(one_upstream(f"raw://127.0.0.1:{listener.port}"))
    s = connector.connect_tcp("h", 1, timeout=TIMEOUT)
    peer = listener.accept()
    got = []
    reader = threading.Thread(target=lambda: got.append(s.read(10)))
    reader.start()
    time.sleep(0.2)
    closer = threading.Thread(target=s.close)
    closer.start()
    time.sleep(0.3)
    # This thread runs, so neither waiting thread holds the interpreter lock.
    assert reader.is_alive() and closer.is_alive()
    peer.sendall(b"late")
    reader.join(TIMEOUT)
    closer.join(TIMEOUT)
    assert not reader.is_alive() and not closer.is_alive()
    assert got == [b"late"]
    assert s.closed
    assert peer.recv(1) == b""
    peer.close()


DEL_SCRIPT = textwrap.dedent("""
    import socket, sys, threading
    sys.path.insert(0, sys.argv[1])
    import _corvane as m
    srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen()
    toml = 'version = 1\\n[[upstreams]]\\nid = "u"\\nuri = "raw://127.0.0.1:%d"\\n' % srv.getsockname()[1]
    c = m.PyOutboundConnector.from_toml(toml)
    a = c.connect_tcp("h", 1)
    sys.stderr.write("first\\n"); sys.stderr.flush()
    a.__del__()
    a.__del__()
    assert a.closed
    b = c.connect_tcp("h", 1)
    del b
    sys.stderr.write("end\\n"); sys.stderr.flush()
""")


def test_del_warns_once_and_release_alone_is_silent(module_file):
    done = subprocess.run([sys.executable, "-c", DEL_SCRIPT, str(module_file.parent)],
                          capture_output=True, timeout=2 * TIMEOUT)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stderr.decode() == (
        "first\nWarning: outbound stream was not explicitly closed; cleaning up\nend\n")


def test_connects_from_many_threads_at_once(raw_to_echo):
    errors = []

    def one(i):
        try:
            with raw_to_echo.connect_tcp("h", 1, timeout=TIMEOUT) as s:
                payload = bytes([i]) * 50000
                s.sendall(payload)
                assert s.readexactly(len(payload)) == payload
        except Exception as e:  # reported below, with the thread's number
            errors.append((i, e))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(TIMEOUT)
    assert errors == []
    assert not any(t.is_alive() for t in threads)


CONNECTOR_MEMBERS = [
    ("from_kestal_uri", "(uri)", True, "Create a connector from a kestal-style URI string."),
    ("from_toml", "(config_toml)", True, "Create a connector from a TOML config string."),
    ("validate_config", "(config_toml)", True,
     "Validate that a TOML config is usable for outbound connections.\n\n"
     "Returns the number of hops in the first upstream's chain."),
    ("upstream_count", "($self)", False, "Get the number of upstreams configured."),
    ("connect_tcp", "($self, host, port, timeout=None)", False,
     "Open a native outbound TCP stream. No local listener is created."),
    ("preview_connect", "($self, host, port)", False,
     "Get connection metadata for a target host:port.\n\n"
     "Resolves the first hop endpoint and returns metadata about the\n"
     "configured chain without actually connecting."),
]

STREAM_MEMBERS = [
    ("closed", None), ("is_closing", "($self)"), ("peername", None), ("sockname", None),
    ("get_extra_info", "($self, name, default)"), ("read", "($self, n)"), ("readexactly", "($self, n)"),
    ("write", "($self, data)"), ("sendall", "($self, data)"), ("drain", "($self)"), ("write_eof", "($self)"),
    ("close", "($self)"), ("wait_closed", "($self)"), ("__enter__", "($self)"),
    ("__exit__", "($self, _exc_type, _exc_value, _traceback)"), ("__del__", "($self)"),
]


def test_member_tables():
    import inspect
    machinery = {"__new__", "__doc__", "__module__", "__repr__"}
    cls = m.PyOutboundConnector
    assert [k for k in vars(cls) if k not in machinery] == [name for name, *_ in CONNECTOR_MEMBERS]
    for name, signature, static, doc in CONNECTOR_MEMBERS:
        assert isinstance(inspect.getattr_static(cls, name), staticmethod) == static, name
        assert getattr(cls, name).__text_signature__ == signature, name
        assert getattr(cls, name).__doc__ == doc, name
    with pytest.raises(TypeError, match="^cannot create 'builtins\\.PyOutboundConnector' instances$"):
        cls()
    stream_cls = m.PyOutboundStream
    assert sorted(k for k in vars(stream_cls) if k not in machinery) == sorted(n for n, _ in STREAM_MEMBERS)
    for name, signature in STREAM_MEMBERS:
        attr = inspect.getattr_static(stream_cls, name)
        if signature is None:
            assert inspect.isgetsetdescriptor(attr) or isinstance(attr, property), name
        else:
            assert getattr(stream_cls, name).__text_signature__ == signature, name
            assert getattr(stream_cls, name).__doc__ is None, name


def test_read_to_end_stops_at_the_limit(listener):
    connector = m.PyOutboundConnector.from_toml(one_upstream(f"raw://127.0.0.1:{listener.port}"))
    limit = 16 * 1024 * 1024
    data = bytes(range(251)) * (limit // 251 + 1) + b"0123456789"
    data = data[: limit + 10]
    with connector.connect_tcp("h", 1, timeout=TIMEOUT) as s:
        peer = listener.accept()

        def send():
            peer.sendall(data)
            peer.close()

        sender = threading.Thread(target=send)
        sender.start()
        first = s.read(-1)
        assert len(first) == limit and first == data[:limit]
        assert s.read(-1) == data[limit:]
        assert s.read(-1) == b""
        sender.join(TIMEOUT)
