"""kestal command lines and URIs translated into native configurations, the
result objects, and services started from a command line through
PyConnection, reached with curl and PySocks on loopback, with UDP routes
through Dante."""

import socket
import threading
import time

import pytest

import _corvane
import peers
import udp_peers
from peers import BODY, TIMEOUT, curl, recv_exactly
from udp_peers import RawAssociation

m = _corvane


# ---- translation functions ------------------------------------------------

ARG_LISTS = [
    [],
    ["-l", "http://127.0.0.1:0"],
    ["-l", "http://127.0.0.1:0", "-r", "socks5://u:p@1.2.3.4:1080", "--bogus", "-a", "5"],
    ["-l", "ssh://:22"],
    ["-l", "http://:1", "-b", "{(}"],
    ["-s"],
]


def outcome(fn, args):
    try:
        r = fn(args)
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return (type(e).__name__, str(e))
    return (r.toml, [(w.category, w.message) for w in r.warnings],
            [(u.feature, u.message) for u in r.unsupported], r.ok, r.tier)


@pytest.mark.parametrize("args", ARG_LISTS)
def test_check_and_translate_are_one_operation(args):
    assert outcome(m.check_kestal_args, args) == outcome(m.translate_kestal_args, args)


@pytest.mark.parametrize("args,error", [
    ([], "translation failed: invalid kestal arguments: no local listener specified (use -l or positional args)"),
    (["-l", "http://:1", "-b", "{(}"], "translation failed: config validation failed: block regex is invalid: "),
    (["-s"], "failed to parse kestal args: "),
])
def test_translation_errors(args, error):
    with pytest.raises(m.UnsupportedFeatureError) as info:
        m.translate_kestal_args(args)
    assert str(info.value).startswith(error)


def test_result_objects():
    r = m.translate_kestal_args(["-l", "http://u:secret@127.0.0.1:0", "-r", "direct://__socks5://h:1", "--bogus"])
    assert repr(r) == "TranslationResult(warnings=2, unsupported=1)"
    assert r.ok is False
    assert r.tier == "unsupported"
    warnings = r.warnings
    assert [w.category for w in warnings] == ["credential-in-toml", "unknown-flag"]
    assert repr(warnings[1]) == "[unknown-flag] unrecognized option '--bogus'"
    assert warnings[0].tier == "compatible_with_warning"
    assert r.warnings is not warnings and r.warnings[0] is not warnings[0]
    (u,) = r.unsupported
    assert u.feature == "chain-unsupported-hop"
    assert repr(u) == f"unsupported chain-unsupported-hop: {u.message}"
    assert u.tier == "unsupported"
    # The runnable text keeps the listener's credentials (the warning says so).
    assert 'password = "secret"' in r.toml


def test_result_without_notes_and_config():
    r = m.translate_kestal_uri("http://127.0.0.1:0", None)
    assert r.toml == m.translate_kestal_uri("http://127.0.0.1:0", []).toml
    # The only note is the direct-mode warning.
    assert [w.category for w in r.warnings] == ["direct-mode"]
    assert r.ok is True and r.unsupported == []
    config = r.config()
    assert isinstance(config, m.PyCorvaneConfig)
    assert "kestal-local-0" in config.redacted_toml()

    bad = m.translate_kestal_args(["-l", "http://127.0.0.1:0", "--ssl", "/nonexistent/cert.pem,/nonexistent/key"])
    with pytest.raises(m.ConfigError):
        bad.config()


# A listener that asks for TLS ("https", "+tls", "wss") has no certificate
# to serve without --ssl: it is kept, with a note, and the result is not ok,
# instead of becoming a cleartext listener on the TLS port.
@pytest.mark.parametrize("uri,shown", [
    ("https://:8443", "https://:8443"),
    ("http+tls://:8443", "http+tls://:8443"),
    ("wss{127.0.0.1:9}://:8443", None),
])
def test_a_tls_listener_without_ssl_is_unsupported(uri, shown):
    r = m.translate_kestal_args(["-l", uri])
    assert r.ok is False and r.tier == "unsupported"
    assert [u.feature for u in r.unsupported] == ["tls-listener-cert"]
    (note,) = r.unsupported
    assert note.message.startswith("TLS listener '") and note.message.endswith("' requires --ssl CERT,KEY")
    if shown is not None:
        assert note.message == f"TLS listener '{shown}' requires --ssl CERT,KEY"
    assert 'bind = "0.0.0.0:8443"' in r.toml


def test_an_https_listener_with_ssl_serves_tls():
    r = m.translate_kestal_args(["-l", "https://:8443", "--ssl", "cert.pem,key.pem"])
    assert r.ok is True and r.unsupported == []
    assert [w.category for w in r.warnings] == ["direct-mode"]
    assert 'protocols = ["http"]' in r.toml and 'cert = "cert.pem"' in r.toml and 'key = "key.pem"' in r.toml


def test_translate_kestal_uri_errors():
    with pytest.raises(m.UnsupportedFeatureError, match="^invalid local URI: "):
        m.translate_kestal_uri("nonsense", None)
    with pytest.raises(m.UnsupportedFeatureError, match="^invalid remote URI: "):
        m.translate_kestal_uri("http://:1", ["http://a:1____http://b:2"])
    with pytest.raises(TypeError):
        m.translate_kestal_uri("http://:1")


# ---- PyConnection ---------------------------------------------------------


@pytest.fixture
def connections():
    made = []

    def make(*args):
        c = m.PyConnection(list(args))
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


def addr(c):
    host, port = c.sockname.rsplit(":", 1)
    return host, int(port)


def test_connection_lifecycle(connections):
    m.PyConnection.reset_connection_stats()
    c = connections("-l", "http://127.0.0.1:0")
    bound = c.extra_info["bound_addr"]
    assert c.state == "created" and c.closed is False and c.peername is None
    assert c.sockname == bound
    assert list(c.extra_info) == ["state", "bound_addr"]
    assert repr(c) == f"Connection(state='created', bound='{bound}')"
    assert "[[listeners]]" in c.config

    d = connections("-l", "socks5://127.0.0.1:0")
    assert m.PyConnection.connection_stats() == {"live": 2, "total_created": 2}
    assert c.close() is None and c.close() is None
    assert c.state == "closed" and c.closed is True
    assert repr(c) == f"Connection(state='closed', bound='{bound}')"
    assert m.PyConnection.connection_stats() == {"live": 1, "total_created": 2}
    c.wait_closed()

    m.PyConnection.reset_connection_stats()
    assert m.PyConnection.connection_stats() == {"live": 0, "total_created": 0}
    d.wait_closed()
    assert d.closed and m.PyConnection.connection_stats()["live"] == 0
    with socket.socket() as s:
        assert s.connect_ex(addr(c)) != 0


def test_connection_with_block_and_del(connections, capfd):
    with pytest.raises(KeyError):
        with connections("-l", "http://127.0.0.1:0") as c:
            raise KeyError("propagates")
    assert c.closed

    e = connections("-l", "http://127.0.0.1:0")
    e.__del__()
    assert e.state == "closed"
    err = capfd.readouterr().err
    assert "Warning: Connection object was not properly closed. Calling close() in __del__.\n" in err
    e.__del__()  # a second call does nothing
    assert capfd.readouterr().err.count("Calling close()") == 0


def test_closing_a_connection_lets_other_threads_run_while_it_drains(echo):
    c = m.PyConnection(["-l", "socks5://127.0.0.1:0"])
    tunnel = peers.socks5_tunnel(c.sockname, echo.port)
    longest = [0.0]
    stop = threading.Event()

    def ticker():
        last = time.monotonic()
        while not stop.is_set():
            time.sleep(0.001)
            now = time.monotonic()
            longest[0] = max(longest[0], now - last)
            last = now

    # The open tunnel holds the drain until its client goes.
    closer = threading.Timer(1.5, tunnel.close)
    t = threading.Thread(target=ticker)
    t.start()
    try:
        closer.start()
        started = time.monotonic()
        c.close()  # a release would cut the tunnel instead (test_service_lifetime.py)
        drained = time.monotonic() - started
    finally:
        stop.set()
        closer.cancel()
        t.join(timeout=5)
        tunnel.close()
    assert drained > 1.0, drained  # the close did wait for the tunnel
    assert longest[0] < 1.0, longest[0]


@pytest.mark.parametrize("args,exc,text", [
    ([], m.ConnectionError, "at least one URI argument is required"),
    (["-s"], m.ConnectionError, "argument parse error: "),
    (["-r", "socks5://h:1"], m.ConnectionError, "translation failed: invalid kestal arguments: no local listener"),
    (["-l", "ssh://:22", "-l", "ws://:1"], m.UnsupportedFeatureError,
     "unsupported features: ssh-listener, listener-fixed-target"),
    (["-l", "http://127.0.0.1:0", "--get", "/a/../b,f"], m.UnsupportedFeatureError, "unsupported features: get-file"),
    (["-l", "backward://:9000"], m.UnsupportedFeatureError, "unsupported features: reverse-server-bind"),
])
def test_connection_refusals(args, exc, text):
    before = m.PyConnection.connection_stats()
    with pytest.raises(exc) as info:
        m.PyConnection(args)
    assert str(info.value).startswith(text)
    assert m.PyConnection.connection_stats() == before


def test_curl_and_pysocks_through_a_translated_service(connections, origin, echo):
    c = connections("-l", "http+socks5://127.0.0.1:0")
    host, port = addr(c)
    assert curl("-x", f"http://{host}:{port}", origin.url).stdout == BODY
    assert curl("--socks5", f"{host}:{port}", origin.url).stdout == BODY

    socks = peers.pysocks()
    s = socks.socksocket()
    s.set_proxy(socks.SOCKS5, host, port)
    s.settimeout(TIMEOUT)
    try:
        s.connect(("127.0.0.1", echo.port))
        s.sendall(b"ping through kestal")
        assert recv_exactly(s, 19) == b"ping through kestal"
    finally:
        s.close()


def test_listener_credentials_and_a_translated_upstream_chain(connections, origin):
    upstream = connections("-l", "socks5://127.0.0.1:0")
    uhost, uport = addr(upstream)
    entry = connections("-l", "http://alice:pw@127.0.0.1:0", "-r", f"socks5://{uhost}:{uport}")
    host, port = addr(entry)
    assert 'uri = "socks5://' in entry.config
    assert curl("-x", f"http://{host}:{port}", "-U", "alice:pw", origin.url).stdout == BODY
    refused = curl("-x", f"http://{host}:{port}", "-o", "/dev/null", "-w", "%{http_code}", origin.url, check=False)
    assert refused.stdout == b"407"


def test_block_rule_of_a_translated_service(connections, origin):
    c = connections("-l", "http://127.0.0.1:0", "-b", "{localhost}")
    host, port = addr(c)
    blocked = curl("-x", f"http://{host}:{port}", "-o", "/dev/null", "-w", "%{http_code}",
                   f"http://localhost:{origin.port}/", check=False)
    assert blocked.stdout != b"200"
    assert curl("-x", f"http://{host}:{port}", origin.url).stdout == BODY


# ---- diagnostics_for_uri --------------------------------------------------


def test_diagnostics_put_unsupported_entries_first():
    # The credential and direct-mode warnings are collected before the legacy
    # cipher note, which still comes first.
    entries = m.diagnostics_for_uri("ss://rc4-md5:pw@127.0.0.1:1")
    assert [(e.code, e.tier) for e in entries] == [
        ("unsupported_protocol", "unsupported"),
        ("missing_credential", "compatible_with_warning"),
        ("missing_target", "compatible_with_warning"),
    ]
    first = entries[0]
    assert first.feature_id == "legacy-cipher" and first.suggestion is None
    assert repr(first) == f"[unsupported_protocol] {first.message}"
    assert entries[1].suggestion == "use secret sources or environment variables for credentials"
    assert all("pw" not in e.message for e in entries)


def test_diagnostics_errors():
    with pytest.raises(m.UnsupportedFeatureError, match="^invalid kestal URI: "):
        m.diagnostics_for_uri("nonsense")


def test_translated_chains_through_dante(connections, origin, danted):
    # TCP through a Dante upstream named by -r.
    c = connections("-l", "socks5://127.0.0.1:0", "-r", f"socks5://127.0.0.1:{danted.port}")
    host, port = addr(c)
    assert curl("--socks5", f"{host}:{port}", origin.url).stdout == BODY
    # With only a UDP upstream, the TCP catch-all keeps to TCP and goes direct;
    # the UDP rules after it stay reachable.
    u = connections("-l", "socks5://127.0.0.1:0", "-ur", f"socks5://127.0.0.1:{danted.port}")
    assert 'transport = "tcp"' in u.config and 'transport = "udp"' in u.config
    host, port = addr(u)
    assert curl("--socks5", f"{host}:{port}", origin.url).stdout == BODY


@pytest.fixture(scope="module")
def echo_udp():
    server = udp_peers.SocatEcho()
    yield server
    server.close()


@pytest.fixture(scope="module")
def logged_udp_danted(tmp_path_factory):
    log = tmp_path_factory.mktemp("dante") / "danted.log"
    daemon = udp_peers.start_udp_danted(log=str(log))
    daemon.log = log
    yield daemon
    daemon.close()


def dante_associations(dante, at_least=0):
    """The number of UDP associations Dante has passed, once it reaches
    `at_least` (or after TIMEOUT)."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        count = dante.log.read_text().count("udp/udpassociate") if dante.log.exists() else 0
        if count >= at_least or time.monotonic() > deadline:
            return count
        time.sleep(0.02)


def udp_roundtrip(proxy, host, port, payload):
    a = RawAssociation(proxy)
    try:
        assert a.rep == 0, f"UDP ASSOCIATE refused with REP {a.rep}"
        a.send(host, port, payload)
        return a.recv()
    finally:
        a.close()


def test_translated_udp_routes_through_dante(connections, echo_udp, logged_udp_danted):
    dante = f"socks5://127.0.0.1:{logged_udp_danted.port}"
    base = dante_associations(logged_udp_danted)

    # The UDP chain: every datagram goes through Dante.
    c = connections("-l", "socks5://127.0.0.1:0", "-ur", dante)
    assert '[listeners.udp]\nmode = "socks5_udp_associate"\nbind = "127.0.0.1:0"\n' in c.config
    assert udp_roundtrip(addr(c), "127.0.0.1", echo_udp.port, b"via the chain") == (
        "127.0.0.1", echo_udp.port, b"via the chain")
    assert dante_associations(logged_udp_danted, base + 1) == base + 1

    # A UDP route matching the echo's port: a datagram to another port finds
    # no UDP rule and goes direct, one to the echo's port goes through Dante.
    other = udp_peers.SocatEcho()
    try:
        r = connections("-l", "socks5://127.0.0.1:0", "-ur", f"{dante}?rule={{{echo_udp.port}}}")
        assert f'id = "kestal-udp-route-0-inline:0-pattern=^(?:{echo_udp.port})"' in r.config
        assert udp_roundtrip(addr(r), "127.0.0.1", other.port, b"direct") == ("127.0.0.1", other.port, b"direct")
        assert dante_associations(logged_udp_danted) == base + 1
        assert udp_roundtrip(addr(r), "127.0.0.1", echo_udp.port, b"routed") == (
            "127.0.0.1", echo_udp.port, b"routed")
        assert dante_associations(logged_udp_danted, base + 2) == base + 2
    finally:
        other.close()

    # A -ul address is where the association's relay listens.
    relay_port = udp_peers.free_udp_port()
    u = connections("-l", "socks5://127.0.0.1:0", "-ul", f"127.0.0.1:{relay_port}", "-ur", dante)
    a = RawAssociation(addr(u))
    try:
        assert (a.rep, a.relay) == (0, ("127.0.0.1", relay_port))
        a.send("127.0.0.1", echo_udp.port, b"via -ul")
        assert a.recv() == ("127.0.0.1", echo_udp.port, b"via -ul")
    finally:
        a.close()
    assert dante_associations(logged_udp_danted, base + 3) == base + 3


# ---- explanations and the upstream test -------------------------------------


def test_explain_kestal_args_and_uri():
    d = m.explain_kestal_args(["-l", "http://u:secret@127.0.0.1:0", "-r", "socks5://bob:pw@1.2.3.4:1080",
                               "-r", "ssh://h:22"])
    assert list(d) == ["listeners", "upstreams", "upstream_groups", "rules", "reverse_servers", "reverse_clients",
                       "security_notes", "warnings", "unsupported", "toml", "ok"]
    assert d["ok"] is False
    assert d["upstreams"] == [{"id": "kestal-upstream-0", "uri": "socks5://****@1.2.3.4:1080"}]
    assert d["security_notes"] == ["listener has plaintext auth credentials in TOML"]
    assert {"category": "credential-in-toml",
            "message": "Listener 'kestal-local-0' has plaintext credentials in generated TOML"} in d["warnings"]
    assert [sorted(u) for u in d["unsupported"]] == [["detail", "feature"]] * 2
    assert d["toml"] == m.translate_kestal_args(
        ["-l", "http://u:secret@127.0.0.1:0", "-r", "socks5://bob:pw@1.2.3.4:1080", "-r", "ssh://h:22"]).toml
    shown = {k: v for k, v in d.items() if k != "toml"}
    assert "secret" not in repr(shown) and "pw" not in repr(shown)

    u = m.explain_kestal_uri("socks5://127.0.0.1:0")
    assert u["ok"] is True and u["listeners"][0]["protocols"] == ["socks5"]
    with pytest.raises(m.UnsupportedFeatureError, match="^invalid kestal URI: "):
        m.explain_kestal_uri("nonsense")
    with pytest.raises(m.UnsupportedFeatureError, match="^translation failed: "):
        m.explain_kestal_args([])


def test_run_kestal_test(connections, origin, capfd):
    up = connections("-l", "socks5://127.0.0.1:0")
    host, port = addr(up)
    target = f"127.0.0.1:{origin.port}"
    assert m.run_kestal_test(["-l", "http://127.0.0.1:0", "-r", f"socks5://{host}:{port}"], target) == 0
    out = capfd.readouterr().out
    assert out.startswith(f"kestal-upstream-0 {host}:{port} [reachable] latency=")

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed = s.getsockname()[1]
    assert m.run_kestal_test(["-l", "http://127.0.0.1:0", "-r", f"socks5://127.0.0.1:{closed}"], target) == 1
    assert "[unreachable]" in capfd.readouterr().out
    # No upstream: nothing is probed.
    assert m.run_kestal_test([], target) == 0
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args,target,exc,text", [
    (["--listen", "http://:1"], "h:1", ValueError, "kestal: unknown option or positional argument '--listen'"),
    (["-l", "nonsense"], "h:1", ValueError, "kestal argument error: "),
    (["-l", "ssh://:22"], "h:1", m.UnsupportedFeatureError, "unsupported ssh-listener: "),
    (["-l", "http://:1"], "ftp://x", ValueError, "invalid test URL 'ftp://x': "),
])
def test_run_kestal_test_refusals(args, target, exc, text):
    with pytest.raises(exc) as info:
        m.run_kestal_test(args, target)
    assert str(info.value).startswith(text), str(info.value)
