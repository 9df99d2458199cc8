"""Starting a service from TOML, fetching through its HTTP and SOCKS5
listeners with curl, reading its addresses and status, reloading it and
shutting it down."""

import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

import _corvane as m
import peers
from peers import BODY

CONFIG = """version = 1
[[listeners]]
name = "web"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
"""

@pytest.fixture
def handle():
    h = m.PyCorvaneService.from_toml(CONFIG).start()
    yield h
    h.shutdown()


def curl(*args):
    if shutil.which("curl") is None:
        pytest.skip("curl is not installed")
    done = subprocess.run(
        ["curl", "-sS", "--max-time", "10", "--noproxy", "", *args],
        capture_output=True,
        timeout=20,
    )
    assert done.returncode == 0, done.stderr.decode()
    return done.stdout


@pytest.mark.parametrize(
    "listener,options",
    [
        ("web", lambda addr: ["-x", f"http://{addr}"]),
        ("web", lambda addr: ["-p", "-x", f"http://{addr}"]),  # through CONNECT
        ("socks", lambda addr: ["--socks5-hostname", addr]),
    ],
    ids=["http-forward", "http-connect", "socks5"],
)
def test_fetch_through_listener(handle, origin, listener, options):
    addr = handle.bound_addresses()[listener]
    assert curl(*options(addr), origin.url) == BODY


def test_bound_addresses_are_the_ports_actually_bound(handle):
    bound = handle.bound_addresses()
    assert list(bound) == ["web", "socks"]
    for text in bound.values():
        host, port = text.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) != 0


def test_status_describes_the_running_service(handle):
    status = handle.status()
    assert list(status) == [
        "generation", "readiness", "active_connections", "uptime_secs",
        "listener_count", "udp_associations_active", "upstream_count", "listeners",
    ]
    assert status["readiness"] is True and status["generation"] == 0
    assert [l["name"] for l in status["listeners"]] == ["web", "socks"]
    assert len(status["listeners"]) == status["listener_count"]
    web = status["listeners"][0]
    assert list(web) == ["name", "bind", "local_addr", "protocols", "udp_enabled"]
    assert web["bind"] == "127.0.0.1:0"
    assert web["local_addr"] == handle.bound_addresses()["web"]
    assert web["protocols"] == ["http"] and web["udp_enabled"] is False


def test_reload_raises_generation_and_a_bad_text_changes_nothing(handle, origin):
    assert handle.reload_toml(CONFIG) == {"generation": 1, "upstreams": 0}
    with pytest.raises(m.ReloadError) as info:
        handle.reload_toml("version = [")
    assert str(info.value).startswith("reload error: ")
    moved = CONFIG.replace('bind = "127.0.0.1:0"', 'bind = "127.0.0.1:1"', 1)
    with pytest.raises(m.ReloadError, match="restart required"):
        handle.reload_toml(moved)
    assert handle.status()["generation"] == 1
    assert curl("-x", f"http://{handle.bound_addresses()['web']}", origin.url) == BODY


def test_concurrent_reloads_run_one_after_another(handle):
    errors = []

    def reload():
        try:
            handle.reload_toml(CONFIG)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=reload) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert errors == []
    assert handle.status()["generation"] == 4


def test_shutdown_stops_listening_and_consumes_the_handle(origin):
    h = m.PyCorvaneService.from_toml(CONFIG).start()
    addr = h.bound_addresses()["web"]
    h.shutdown()
    h.shutdown()  # harmless
    for call in (h.status, h.bound_addresses, h.metrics_text, lambda: h.reload_toml(CONFIG)):
        with pytest.raises(m.CorvaneError) as info:
            call()
        assert str(info.value) == "handle consumed"
    with pytest.raises(subprocess.CalledProcessError):
        subprocess.run(["curl", "-sS", "--max-time", "5", "-x", f"http://{addr}", origin.url],
                       capture_output=True, timeout=20, check=True)


def test_with_block_stops_the_service_and_lets_the_exception_pass():
    h = m.PyCorvaneService.from_toml(CONFIG).start()
    with pytest.raises(KeyError):
        with h as entered:
            assert entered is h
            raise KeyError("inside")
    with pytest.raises(m.CorvaneError, match="handle consumed"):
        h.status()


def test_start_twice_and_after_failure():
    service = m.PyCorvaneService.from_toml(CONFIG)
    service.start().shutdown()
    with pytest.raises(m.CorvaneError) as info:
        service.start()
    assert str(info.value) == "service already started"


def test_bind_failure_raises_at_once_and_spends_the_service(handle):
    port = handle.bound_addresses()["web"].rsplit(":", 1)[1]
    taken = CONFIG.replace('bind = "127.0.0.1:0"', f'bind = "127.0.0.1:{port}"', 1)
    service = m.PyCorvaneService(m.PyCorvaneConfig.from_toml(taken))
    started = time.monotonic()
    with pytest.raises(m.StartupError) as info:
        service.start()
    assert time.monotonic() - started < 10
    assert str(info.value).startswith("startup error: ")
    assert port in str(info.value)
    with pytest.raises(m.CorvaneError, match="service already started"):
        service.start()


def test_two_services_from_one_config_run_side_by_side():
    config = m.PyCorvaneConfig.from_toml(CONFIG)
    first = m.PyCorvaneService(config).start()
    try:
        second = m.PyCorvaneService(config=config).start()
        try:
            assert first.bound_addresses()["web"] != second.bound_addresses()["web"]
        finally:
            second.shutdown()
    finally:
        first.shutdown()


def test_other_python_threads_run_while_start_and_shutdown_wait():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        before = len(ticks)
        h = m.PyCorvaneService.from_toml(CONFIG).start()
        h.shutdown()
        # The shutdown drains for a while with the lock released.
        assert len(ticks) > before
    finally:
        stop.set()
        t.join(timeout=5)


def _sample(text, series):
    """The value of the sample line for `series`, or None."""
    for line in text.splitlines():
        if line.startswith(series + " "):
            return line[len(series) + 1:]
    return None


def _metrics_when(handle, series, value):
    """Renders until `series` reads `value`; connections are counted when
    they end, just after curl has its last byte."""
    deadline = time.monotonic() + 10
    while True:
        text = handle.metrics_text()
        if _sample(text, series) == value or time.monotonic() > deadline:
            return text
        time.sleep(0.01)


def test_metrics_text_counts_a_curl_connection_and_a_failed_reload(handle, origin):
    text = handle.metrics_text()
    assert isinstance(text, str) and text.endswith("\n# EOF\n")
    assert text.startswith("# HELP corvane_connections_active Currently active connections.\n")
    assert _sample(text, "corvane_connections_total_total") == "0"

    assert curl("--socks5-hostname", handle.bound_addresses()["socks"], origin.url) == BODY
    text = _metrics_when(handle, "corvane_connections_total_total", "1")
    assert _sample(text, "corvane_connections_total_total") == "1"
    assert _sample(text, "corvane_connection_failures_total_total") == "0"
    assert _sample(text, "corvane_connections_active") == "0"
    assert int(_sample(text, "corvane_bytes_downstream_total_total")) > len(BODY)
    assert _sample(
        text, 'corvane_route_decisions_total_total{rule="default",action="direct",outcome="selected"}') == "1"

    with pytest.raises(m.ReloadError):
        handle.reload_toml("version = [")
    text = handle.metrics_text()
    assert _sample(text, "corvane_reload_total_total") == "1"
    assert _sample(text, "corvane_reload_failures_total_total") == "1"
    assert _sample(text, "corvane_config_generation") == "0"
    handle.reload_toml(CONFIG)
    text = handle.metrics_text()
    assert _sample(text, "corvane_reload_total_total") == "2"
    assert _sample(text, "corvane_reload_failures_total_total") == "1"
    assert _sample(text, "corvane_config_generation") == "1"


def test_metrics_text_renders_while_other_threads_run(handle):
    texts = []
    threads = [threading.Thread(target=lambda: texts.append(handle.metrics_text())) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert len(texts) == 4 and all(t.endswith("# EOF\n") for t in texts)


def test_compatibility_start_serves_and_checks_its_arguments(origin):
    service = m.PyCorvaneService.from_toml(CONFIG)
    with pytest.raises(TypeError):
        service.start_with_compatibility_options(30, 1)
    with pytest.raises(OverflowError):
        service.start_with_compatibility_options(-1, False)
    h = service.start_with_compatibility_options(auth_timeout_seconds=30, system_proxy=False)
    try:
        assert curl("-x", f"http://{h.bound_addresses()['web']}", origin.url) == BODY
    finally:
        h.shutdown()
    with pytest.raises(TypeError):
        service.start_with_compatibility_options("x", False)
    with pytest.raises(m.CorvaneError, match="service already started"):
        service.start_with_compatibility_options(30, False)


def test_releasing_a_running_handle_stops_its_service(origin):
    h = m.PyCorvaneService.from_toml(CONFIG).start()
    addr = h.bound_addresses()["web"]
    del h
    done = subprocess.run(["curl", "-sS", "--max-time", "5", "-x", f"http://{addr}", origin.url],
                          capture_output=True, timeout=20)
    assert done.returncode != 0


def test_shutdown_lets_other_threads_run_while_it_drains(echo):
    # A tunnel still open keeps the drain waiting for the grace: the other
    # thread must keep running all that while.
    config = CONFIG + '[process]\nshutdown_grace = "2s"\n'
    h = m.PyCorvaneService.from_toml(config).start()
    tunnel = socket.create_connection(tuple_of(h.bound_addresses()["web"]), timeout=10)
    tunnel.sendall(f"CONNECT 127.0.0.1:{echo.port} HTTP/1.1\r\n\r\n".encode())
    assert tunnel.recv(4096).startswith(b"HTTP/1.1 200")
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    try:
        while not ticks:
            time.sleep(0.001)
        before = len(ticks)
        h.shutdown()  # a release would cut the tunnel instead (test_service_lifetime.py)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join(timeout=5)
    with tunnel:
        assert tunnel.recv(16) == b""  # the end of the grace ended the tunnel
    assert during > 10, during


def tuple_of(addr):
    host, port = addr.rsplit(":", 1)
    return host, int(port)


# ---- what a reload applies, and what it refuses ------------------------------


def test_a_reload_applies_the_process_settings_with_the_routing_ones(origin):
    # A minute's grace at start; the reload ends it, with a new log level and
    # a rule, and the service goes on with all of them. The tunnel's target
    # never reads nor closes, so only the grace ends it.
    silent = socket.create_server(("127.0.0.1", 0))
    h = m.PyCorvaneService.from_toml(CONFIG + '[process]\nshutdown_grace = "60s"\n').start()
    try:
        web = h.bound_addresses()["web"]
        tunnel = socket.create_connection(tuple_of(web), timeout=10)
        tunnel.sendall(f"CONNECT 127.0.0.1:{silent.getsockname()[1]} HTTP/1.1\r\n\r\n".encode())
        assert tunnel.recv(4096).startswith(b"HTTP/1.1 200")
        blocked = f'[[rules]]\nid = "no-origin"\ndestination_port = {origin.port}\nreject = "blocked"\n'
        assert h.reload_toml(CONFIG + '[process]\nshutdown_grace = "0s"\nlog_level = "debug"\n' + blocked) == {
            "generation": 1, "upstreams": 0}
        assert _sample(h.metrics_text(), "corvane_reload_failures_total_total") == "0"
        # The new rule is in force.
        assert curl("-o", "/dev/null", "-w", "%{http_code}", "-x", f"http://{web}", origin.url) == b"403"
    finally:
        started = time.monotonic()
        h.shutdown()
        took = time.monotonic() - started
    with tunnel, silent:
        assert tunnel.recv(16) == b""  # cut at once by the reloaded grace
    assert took < 30, took


SSR_LISTENER = """version = 1
[[listeners]]
name = "r"
bind = "127.0.0.1:0"
protocols = ["socks5", "ssr"]
[listeners.auth]
type = "password"
username = "u"
password = "{password}"
[listeners.ssr]
{ssr}
[listeners.udp]
bind = "127.0.0.1:0"
target_idle_timeout = "{idle}"
"""


def ssr_listener(password="p", ssr='plugins = ["plain"]', idle="30s"):
    return SSR_LISTENER.format(password=password, ssr=ssr, idle=idle)


@pytest.mark.parametrize(
    "after, text",
    [
        (ssr_listener(ssr='plugins = ["origin"]'),
         "listener shadowsocks configuration changed for 'r'; restart required"),
        (ssr_listener(ssr='plugins = ["plain"]\nauth_prefix = "k"'),
         "listener shadowsocks configuration changed for 'r'; restart required"),
        (ssr_listener(password="q"), "listener auth material changed for 'r'; restart required"),
        (ssr_listener(idle="5s"), "UDP listener settings changed for 'r'; restart required"),
    ],
    ids=["ssr plugins", "ssr auth prefix", "auth password", "udp idle limit"],
)
def test_a_reload_refuses_listener_settings_fixed_at_start(after, text):
    with m.PyCorvaneService.from_toml(ssr_listener()).start() as h:
        with pytest.raises(m.ReloadError) as info:
            h.reload_toml(after)
        assert str(info.value) == f"reload error: {text}"
        assert _sample(h.metrics_text(), "corvane_reload_failures_total_total") == "1"
        assert h.status()["generation"] == 0
        assert h.reload_toml(ssr_listener())["generation"] == 1  # the same text again is no change


# ---- the public-bind warning on every start path --------------------------

# 192.0.2.1 (TEST-NET-1) is not loopback and is not configured here, so the
# service warns, then fails to bind: nothing is ever exposed by the test.
OPEN_TOML = """version = 1
[[listeners]]
name = "open"
bind = "192.0.2.1:0"
protocols = ["http"]
"""
OPEN_WARNING = ("listener 'open' binds to 192.0.2.1:0 without authentication \u2014 this may expose the proxy "
                "to untrusted networks")
KESTAL_WARNING = OPEN_WARNING.replace("'open'", "'kestal-local-0'")

START_PATHS = {
    "toml": ("_corvane.PyCorvaneService.from_toml(TOML).start()", OPEN_WARNING),
    "config": ("_corvane.PyCorvaneService(_corvane.PyCorvaneConfig.from_toml(TOML)).start()", OPEN_WARNING),
    "file": ("_corvane.PyCorvaneService.from_file(PATH).start()", OPEN_WARNING),
    "kestal": ("_corvane.PyConnection(['-l', 'http://192.0.2.1:0'])", KESTAL_WARNING),
}


@pytest.mark.parametrize("start,warning", START_PATHS.values(), ids=START_PATHS.keys())
def test_an_unauthenticated_public_listener_is_warned_about(tmp_path, start, warning):
    path = tmp_path / "open.toml"
    path.write_text(OPEN_TOML)
    code = f"""
import _corvane
TOML, PATH = {OPEN_TOML!r}, {str(path)!r}
try:
    {start}
except _corvane.CorvaneError as e:
    print("start failed:", e)
"""
    logged = peers.warnings_logged(os.path.dirname(m.__file__), code)
    warned = [line for line in logged if "without authentication" in line]
    assert len(warned) == 1, logged
    assert " WARN " in warned[0] and warning in warned[0] and "key=listeners[0].bind" in warned[0], warned[0]
