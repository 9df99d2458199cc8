"""The most common life of an embedded service, start, read, stop, repeated
on a loaded machine: every stop returns and the process lives on.

A stop from the program's thread wakes the service, and the service then
runs its whole end on its own thread; the program's thread must never be
left inside a context that the service has already destroyed. Busy
processes beside the cycles widen the window in which the program's thread
is preempted mid-wake."""

import contextlib
import gc
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import MODULE_DIR, REPO_ROOT

# Under scripts/sanitized-python the children run the sanitized module too;
# each writes its sanitizer reports into a folder of its own.
SANITIZED = bool(os.environ.get("CORVANE_SANITIZED_PYTHON"))

CONFIG = """version = 1
[process]
shutdown_grace = "200ms"
[[listeners]]
name = "web"
bind = "127.0.0.1:0"
protocols = ["http"]
[[listeners]]
name = "s4"
bind = "127.0.0.1:0"
protocols = ["socks4"]
[[listeners]]
name = "s5"
bind = "127.0.0.1:0"
protocols = ["socks5"]
"""

CYCLE = """
import socket, sys
sys.path.insert(0, sys.argv[1])
import _corvane
for i in range(int(sys.argv[2])):
    handle = _corvane.PyCorvaneService.from_toml(sys.argv[3]).start()
    assert "corvane_" in handle.metrics_text()
    held = []
    if i % 2:
        # A client in the middle of its handshake when the stop comes.
        host, port = handle.bound_addresses()["s5"].rsplit(":", 1)
        held.append(socket.create_connection((host, int(port))))
        held[0].sendall(b"\\x05\\x01")
    handle.shutdown()
    for s in held:
        s.close()
print("cycles done", flush=True)
"""

BUSY = "import time\nend = time.monotonic() + float(__import__('sys').argv[1])\nwhile time.monotonic() < end: pass\n"


@contextlib.contextmanager
def busy_machine(seconds):
    """As many spinning processes as cores, for at most `seconds`."""
    procs = [subprocess.Popen(["/usr/bin/python3", "-c", BUSY, str(seconds)])
             for _ in range(os.cpu_count() or 4)]
    try:
        yield
    finally:
        for p in procs:
            p.kill()
            p.wait()


_KEEPER = []


def report_keeper():
    """A library that makes a sanitized child's exit wait while a sanitizer
    report is still being written (built once, from report_keeper.c)."""
    if not _KEEPER:
        out = pathlib.Path(tempfile.mkdtemp(prefix="corvane-keeper-")) / "report_keeper.so"
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(out),
                        str(pathlib.Path(__file__).with_name("report_keeper.c"))], check=True)
        _KEEPER.append(str(out))
    return _KEEPER[0]


def run_children(count, args, timeout, env=None, at_once=None):
    """Runs `count` child interpreters (`python -c *args`), `at_once` side by
    side (all by default); each one's (return code, stdout, stderr), a child
    past `timeout` killed. Under the sanitized module a child's sanitizer
    reports count as a failure: they are appended to its stderr and its
    return code is then None."""
    if at_once and at_once < count:
        results = []
        for first in range(0, count, at_once):
            results += run_children(min(at_once, count - first), args, timeout, env)
        return results
    with tempfile.TemporaryDirectory(prefix="corvane-reports-") as reports:
        procs = []
        for i in range(count):
            child_env = dict(os.environ if env is None else env)
            folder = os.path.join(reports, str(i))
            os.mkdir(folder)
            if SANITIZED:
                child_env["ASAN_OPTIONS"] = child_env.get("ASAN_OPTIONS", "") + f":log_path={folder}/asan"
                child_env["UBSAN_OPTIONS"] = child_env.get("UBSAN_OPTIONS", "") + f":log_path={folder}/ubsan"
                child_env["CORVANE_REPORT_DIR"] = folder
                child_env["LD_PRELOAD"] = report_keeper()  # scripts/sanitized-python puts its runtimes first
            procs.append((folder, subprocess.Popen([sys.executable, "-c", *args], stdout=subprocess.PIPE,
                                                   stderr=subprocess.PIPE, text=True, env=child_env)))
        results = []
        for folder, p in procs:
            try:
                out, err = p.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
            code = p.returncode
            for name in sorted(os.listdir(folder)):
                with open(os.path.join(folder, name), errors="replace") as f:
                    err += f"\n---- sanitizer report {name} ----\n" + f.read()
                code = None
            results.append((code, out, err))
    return results


def test_start_read_stop_in_fresh_interpreters_beside_busy_processes():
    children, cycles = 12, 3
    with busy_machine(120):
        results = run_children(children, [CYCLE, str(MODULE_DIR), str(cycles), CONFIG], timeout=180)
    failed = [(code, err[-2000:]) for code, out, err in results if code != 0 or "cycles done" not in out]
    assert not failed, failed


def test_start_read_stop_in_one_interpreter_with_threads_reading_beside_it(start_service):
    import _corvane

    stop = threading.Event()
    errors = []

    # Other program threads keep calling into a long-lived service meanwhile.
    steady = start_service(CONFIG)

    def reader():
        try:
            while not stop.is_set():
                steady.metrics_text()
                steady.status()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    readers = [threading.Thread(target=reader) for _ in range(3)]
    for t in readers:
        t.start()
    try:
        with busy_machine(120):
            end = time.monotonic() + 60
            for _ in range(40):
                if time.monotonic() > end:
                    break
                handle = _corvane.PyCorvaneService.from_toml(CONFIG).start()
                assert "corvane_" in handle.metrics_text()
                handle.shutdown()
    finally:
        stop.set()
        for t in readers:
            t.join()
    assert not errors, errors


@pytest.mark.parametrize("when", ["at_once", "twice", "after_reload", "during_reload"])
def test_shutdown_at_any_moment_returns(when, echo):
    import _corvane

    handle = _corvane.PyCorvaneService.from_toml(CONFIG).start()
    if when == "at_once":
        handle.shutdown()
    elif when == "twice":
        handle.shutdown()
        handle.shutdown()  # finds nothing left to stop
    elif when == "after_reload":
        handle.reload_toml(CONFIG)
        handle.shutdown()
    else:
        done = threading.Event()

        def reload_loop():
            with contextlib.suppress(_corvane.CorvaneError, RuntimeError):
                while not done.is_set():
                    handle.reload_toml(CONFIG)

        t = threading.Thread(target=reload_loop)
        t.start()
        time.sleep(0.05)
        with contextlib.suppress(RuntimeError):
            handle.shutdown()
        done.set()
        t.join()
        with contextlib.suppress(_corvane.CorvaneError, RuntimeError):
            handle.shutdown()


ENDED_ON_ITS_OWN = """
import signal, sys, time
sys.path.insert(0, sys.argv[1])
import _corvane
handle = _corvane.PyCorvaneService.from_toml(sys.argv[2]).start()
signal.raise_signal(signal.SIGINT)  # the service takes Ctrl-C itself
end = time.monotonic() + 20
while handle.status()["readiness"] and time.monotonic() < end:
    time.sleep(0.05)
assert not handle.status()["readiness"]
# Readiness drops as the stop begins; until the stop has ended a reload may
# still apply, after it every one is refused.
while time.monotonic() < end:
    try:
        handle.reload_toml(sys.argv[2])
    except _corvane.ReloadError as e:
        print(e, flush=True)
        break
    time.sleep(0.05)
handle.shutdown()
print("shut down", flush=True)
"""


def test_shutdown_after_the_service_ended_on_its_own():
    done = subprocess.run([sys.executable, "-c", ENDED_ON_ITS_OWN, str(MODULE_DIR), CONFIG], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["reload error: the service has stopped", "shut down"], done.stdout


# ---- interpreter exit while daemon threads are inside module calls --------

# An echo server on loopback inside a child script (ECHO is its port,
# `accept` its loop).
CHILD_ECHO = """
echo = socket.create_server(("127.0.0.1", 0))
ECHO = echo.getsockname()[1]

def serve(conn):
    with conn:
        while data := conn.recv(4096):
            conn.sendall(data)

def accept():
    while True:
        threading.Thread(target=serve, args=(echo.accept()[0],), daemon=True).start()
"""

# Four daemon threads loop one call that releases the interpreter lock while
# the main thread ends. Those that ask for the lock back after finalization
# has begun are ended by the interpreter; the process must still exit
# normally.
EXIT_WITH_CALLS_IN_FLIGHT = """
import socket, sys, threading, time
sys.path.insert(0, sys.argv[1])
import _corvane
CONFIG = sys.argv[2]
handle = _corvane.PyCorvaneService.from_toml(CONFIG).start()
S5 = handle.bound_addresses()["s5"]
""" + CHILD_ECHO + """
threading.Thread(target=accept, daemon=True).start()
CONNECTOR = _corvane.PyOutboundConnector.from_kestal_uri("direct://")

def outbound():
    s = CONNECTOR.connect_tcp("127.0.0.1", ECHO, timeout=5)
    s.sendall(b"ping")
    assert s.readexactly(4) == b"ping"
    s.close()

CALL = eval("lambda: " + sys.argv[3])
calls = [0] * 4

def loop(i):
    while True:
        CALL()
        calls[i] += 1

for i in range(4):
    threading.Thread(target=loop, args=(i,), daemon=True).start()
end = time.monotonic() + 20
while min(calls) == 0 and time.monotonic() < end:
    time.sleep(0.01)
time.sleep(0.05)
print("every thread called", min(calls) > 0, flush=True)
"""

CALLS_IN_FLIGHT = {
    "status": "handle.status()",
    "metrics_text": "handle.metrics_text()",
    "reload_toml": "handle.reload_toml(CONFIG)",
    "bound_addresses": "handle.bound_addresses()",
    "config": "_corvane.PyCorvaneConfig.from_toml(CONFIG).redacted_toml()",
    "start_shutdown": "_corvane.PyCorvaneService.from_toml(CONFIG).start().shutdown()",
    "translate": "_corvane.translate_kestal_args(['-l', 'http://127.0.0.1:0']).config()",
    "diagnostics": "_corvane.diagnostics_for_uri('http://127.0.0.1:0')",
    "explain": "_corvane.explain_config_toml(CONFIG)",
    "route_explain": "_corvane.route_explain(CONFIG, 'example.com:443')",
    "upstream_connect": "_corvane.test_upstream_connect(f'socks5://{S5}', 5)",
    "kestal_test": "_corvane.run_kestal_test(['-l', 'http://127.0.0.1:0', '-r', f'socks5://{S5}'], f'127.0.0.1:{ECHO}')",
    "kestal_connection": "_corvane.PyConnection(['-l', 'socks5://127.0.0.1:0']).close()",
    "outbound": "outbound()",
}


@pytest.mark.parametrize("call", CALLS_IN_FLIGHT.values(), ids=CALLS_IN_FLIGHT.keys())
def test_interpreter_exit_with_daemon_threads_inside_calls(call):
    runs = 6
    results = run_children(runs, [EXIT_WITH_CALLS_IN_FLIGHT, str(MODULE_DIR), CONFIG, call], timeout=60)
    failed = [(code, err[-2000:]) for code, out, err in results
              if code != 0 or "every thread called True" not in out]
    assert not failed, failed


# ---- the exit when the host started OpenSSL first -------------------------

# `import ssl` first registers OpenSSL's own exit clean-up, which the module
# cannot turn off; the module's exit handler, registered later, runs before
# it and lets the engine's threads leave first.
TLS_CONFIG = """version = 1
[process]
shutdown_grace = "200ms"
[[listeners]]
name = "s5"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[[listeners]]
name = "tls"
bind = "127.0.0.1:0"
protocols = ["http"]
[listeners.tls]
cert = "{cert}"
key = "{key}"
"""


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("tls")
    subprocess.run([str(REPO_ROOT / "scripts" / "make-certs"), str(folder)], check=True, capture_output=True)
    return folder


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls_listener"])
def test_exit_after_import_ssl_with_daemon_threads_starting_and_stopping_services(tls, certs):
    config = TLS_CONFIG.format(cert=certs / "server.pem", key=certs / "server.key") if tls else CONFIG
    call = "_corvane.PyCorvaneService.from_toml(CONFIG).start().shutdown()"
    # Five at a time: the bound the exit gives calls still inside is meant
    # for a machine that runs them, not for one crowded by the test itself.
    results = run_children(20, ["import ssl\n" + EXIT_WITH_CALLS_IN_FLIGHT, str(MODULE_DIR), config, call],
                           timeout=120, at_once=5)
    failed = [(code, err[-3000:]) for code, out, err in results
              if code != 0 or "every thread called True" not in out]
    assert not failed, failed


# A service that nobody stops (its handle lives on in daemon threads) sends
# every SOCKS5 tunnel through an `http+tls://` upstream, the second service's
# TLS listener: its workers are inside TLS handshakes when the script calls
# sys.exit(0).
NEVER_STOPPED_TLS_HOP = """
import ssl
import socket, struct, sys, threading, time
sys.path.insert(0, sys.argv[1])
import _corvane
front = _corvane.PyCorvaneService.from_toml(sys.argv[2]).start()
tls_port = front.bound_addresses()["tls"].rsplit(":", 1)[1]
outer = _corvane.PyCorvaneService.from_toml(sys.argv[3].replace("TLS_PORT", tls_port)).start()
host, port = outer.bound_addresses()["s5"].rsplit(":", 1)
""" + CHILD_ECHO + """
tunnels = [0] * 4

def client(i, handles):
    while True:
        with socket.create_connection((host, int(port))) as s:
            s.sendall(b"\\x05\\x01\\x00")
            s.recv(2)
            s.sendall(b"\\x05\\x01\\x00\\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", ECHO))
            if s.recv(10)[1:2] == b"\\x00":
                s.sendall(b"ping")
                s.recv(4)
                tunnels[i] += 1

threading.Thread(target=accept, daemon=True).start()
for i in range(4):
    threading.Thread(target=client, args=(i, [front, outer]), daemon=True).start()
end = time.monotonic() + 20
while min(tunnels) == 0 and time.monotonic() < end:
    time.sleep(0.01)
print("tunnels through the TLS hop", min(tunnels) > 0, flush=True)
del front, outer
sys.exit(0)
"""

OUTER_CONFIG = """version = 1
[[listeners]]
name = "s5"
bind = "127.0.0.1:0"
protocols = ["socks5"]
[[upstreams]]
id = "tls-hop"
uri = "http+tls://localhost:TLS_PORT"
[[upstream_groups]]
id = "out"
members = ["tls-hop"]
[routing]
default = "out"
"""


def test_exit_after_import_ssl_while_a_service_nobody_stopped_makes_tls_handshakes(certs):
    front = TLS_CONFIG.format(cert=certs / "server.pem", key=certs / "server.key")
    env = dict(os.environ, SSL_CERT_FILE=str(certs / "ca.pem"))
    results = run_children(20, [NEVER_STOPPED_TLS_HOP, str(MODULE_DIR), front, OUTER_CONFIG], timeout=120, env=env,
                           at_once=5)
    failed = [(code, err[-3000:]) for code, out, err in results
              if code != 0 or "tunnels through the TLS hop True" not in out]
    assert not failed, failed


# ---- a stop beside other services' reloads --------------------------------

def large_config(upstreams):
    parts = [CONFIG]
    for i in range(upstreams):
        parts.append(f'[[upstreams]]\nid = "u{i}"\nuri = "socks5://127.0.0.1:{1 + i % 1000}"\n'
                     '[upstreams.health]\ninterval = "300s"\n')
    parts.append("[[upstream_groups]]\nid = \"all\"\nmembers = [" +
                 ", ".join(f'"u{i}"' for i in range(upstreams)) + "]\n")
    return "".join(parts)


def test_a_stop_waits_only_for_the_reloads_already_under_way(start_service):
    import _corvane

    text = large_config(3000)
    reloading = [start_service(text) for _ in range(8)]
    stop = threading.Event()
    reloads = [0] * len(reloading)

    def reload_loop(i, handle):
        while not stop.is_set():
            handle.reload_toml(text)
            reloads[i] += 1

    threads = [threading.Thread(target=reload_loop, args=(i, h)) for i, h in enumerate(reloading)]
    for t in threads:
        t.start()
    try:
        idle = _corvane.PyCorvaneService.from_toml(CONFIG).start()
        end = time.monotonic() + 30
        while min(reloads) < 2 and time.monotonic() < end:
            time.sleep(0.05)
        assert min(reloads) >= 2, reloads
        began = time.monotonic()
        idle.shutdown()
        took = time.monotonic() - began
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert took < 2.0, f"shutdown took {took:.2f} s beside {len(reloading)} reloading services"


# A reload of this many upstreams takes about a second here, most of it
# outside the context gate.
LARGE_UPSTREAMS = 40000


def test_a_large_reload_in_flight_holds_up_no_other_stop_or_release(start_service, echo):
    """Another service's stop and the release of a handle or a connection
    (its tunnel cut) wait at most for a short step of a reload, not for the
    whole of it."""
    text = large_config(LARGE_UPSTREAMS)
    reloading = start_service(text)
    began = time.monotonic()
    reloading.reload_toml(text)
    one_reload = time.monotonic() - began
    stop = threading.Event()
    reloads = [0]

    def reload_loop():
        while not stop.is_set():
            reloading.reload_toml(text)
            reloads[0] += 1

    thread = threading.Thread(target=reload_loop)
    took = []
    thread.start()
    try:
        end = time.monotonic() + 60
        while reloads[0] < 1 and time.monotonic() < end:
            time.sleep(0.02)
        # Spread over the reloads in flight, so that some land in an apply.
        for kind in ["stop", "handle", "connection"] * 3:
            obj, address = start_kind("handle" if kind == "stop" else kind)
            tunnel = None if kind == "stop" else open_tunnel(address, echo)
            time.sleep(one_reload / 3)
            began = time.monotonic()
            if kind == "stop":
                obj.shutdown()
            del obj
            gc.collect()
            took.append((kind, round(time.monotonic() - began, 3)))
            if tunnel:
                assert cut(tunnel), f"the {kind}'s tunnel was not cut"
                tunnel.close()
        in_flight = reloads[0]
    finally:
        stop.set()
        thread.join()
    assert in_flight >= 2, f"{in_flight} reloads beside the stops and releases"
    slow = [t for t in took if t[1] >= 0.5]
    assert not slow, f"beside reloads of {one_reload:.2f} s: {took}"


# A daemon thread reloads a large configuration in a loop and another starts
# and releases a service in a loop when the script ends.
EXIT_BESIDE_A_LARGE_RELOAD = """
import sys, threading, time
sys.path.insert(0, sys.argv[1])
import _corvane
LARGE, SMALL = open(sys.argv[2]).read(), sys.argv[3]
big = _corvane.PyCorvaneService.from_toml(LARGE).start()
reloads = [0]

def reload_loop():
    while True:
        big.reload_toml(LARGE)
        reloads[0] += 1

def release_loop():
    while True:
        handle = _corvane.PyCorvaneService.from_toml(SMALL).start()
        del handle

threading.Thread(target=reload_loop, daemon=True).start()
end = time.monotonic() + 60
while reloads[0] < 1 and time.monotonic() < end:
    time.sleep(0.01)
threading.Thread(target=release_loop, daemon=True).start()
time.sleep(0.3)
print("last line", reloads[0] > 0, time.time(), flush=True)
"""


def test_the_exit_stays_within_its_bound_beside_a_large_reload_and_a_release(tmp_path):
    large = tmp_path / "large.toml"
    large.write_text(large_config(LARGE_UPSTREAMS))
    results = []
    for _ in range(3):
        p = subprocess.Popen([sys.executable, "-c", EXIT_BESIDE_A_LARGE_RELOAD, str(MODULE_DIR), str(large),
                              GRACEFUL_CONFIG], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        line = p.stdout.readline()
        out, err = p.communicate(timeout=120)
        ended = time.time()
        results.append((p.returncode, line.split(), ended, err[-2000:]))
    failed = [r for r in results if r[0] != 0 or r[1][:3] != ["last", "line", "True"]]
    assert not failed, failed
    # The exit's own bound is 2 s; the rest is the interpreter's finalization.
    took = [round(ended - float(line[3]), 2) for _, line, ended, _ in results]
    assert max(took) < 3.0, took


# ---- a stop while most probe tasks wait for a permit -----------------------

def probed_config(upstreams, counting_port, unanswered_port=None):
    """Upstreams probed every second, most behind ports that refuse; every
    1000th behind `counting_port`, so that a probe shows up there; with
    `unanswered_port`, 20 more behind a port whose queue is full, whose
    probes hold their permits for their whole timeout."""
    parts = [CONFIG]
    for i in range(upstreams):
        port = counting_port if i % 1000 == 0 else 1 + i % 1000
        if unanswered_port and i % 1000 == 500 and i < 20000:
            port = unanswered_port
        parts.append(f'[[upstreams]]\nid = "u{i}"\nuri = "socks5://127.0.0.1:{port}"\n'
                     '[upstreams.health]\ninterval = "1s"\ntimeout = "5s"\n')
    parts.append("[[upstream_groups]]\nid = \"all\"\nmembers = [" +
                 ", ".join(f'"u{i}"' for i in range(upstreams)) + "]\n")
    return "".join(parts)


def drain(listener):
    """Accepts and closes whatever has connected; how many."""
    count = 0
    while True:
        try:
            conn, _ = listener.accept()
        except BlockingIOError:
            return count
        conn.close()
        count += 1


@pytest.mark.parametrize("upstreams,targets,after_reload", [
    (40000, "refused", False),
    (60000, "refused", False),
    (40000, "refused", True),
    (60000, "refused", True),
    (60000, "unanswered", True),
])
def test_a_stop_of_many_probes_waiting_for_permits_keeps_its_bound(start_service, upstreams, targets,
                                                                     after_reload):
    """With ten permits a set probes far less often than a one-second
    interval asks of tens of thousands of members, so most of its tasks
    wait for a permit when the stop comes; the stop still ends them all in
    time linear in the tasks, and no probe connects after it."""
    with contextlib.ExitStack() as stack:
        counting = stack.enter_context(socket.create_server(("127.0.0.1", 0), backlog=4096))
        counting.setblocking(False)
        unanswered_port = None
        if targets == "unanswered":
            # Never accepted: once its queue is full its SYNs go unanswered.
            full = stack.enter_context(socket.create_server(("127.0.0.1", 0), backlog=0))
            unanswered_port = full.getsockname()[1]
            for _ in range(4):
                filler = stack.enter_context(socket.socket())
                filler.setblocking(False)
                filler.connect_ex(full.getsockname())
        text = probed_config(upstreams, counting.getsockname()[1], unanswered_port)
        handle = start_service(text)
        # Every pause has passed at least once; the sanitized build probes
        # some ten times slower, and one member in 1,000 is counted.
        time.sleep(8 if SANITIZED else 2.5)
        if after_reload:
            handle.reload_toml(text)
        probed = drain(counting)
        began = time.monotonic()
        handle.shutdown()
        took = time.monotonic() - began
        probed += drain(counting)
        time.sleep(1.5)
        late = drain(counting)
    assert probed > 0, "no probe reached the counting target before the stop"
    assert late == 0, f"{late} probes connected after the stop"
    # The stop's own figure (within 1 s beyond its grace) is the bench's,
    # bench/large_config.py; here a loaded machine gets room, and the
    # sanitized Debug build (about ten times slower) more, while a cancel
    # that grows faster than its tasks (9-100 s at these sizes in the plain
    # build) still fails.
    bound = 20.0 if SANITIZED else 3.0
    assert took <= bound, f"shutdown took {took:.2f} s"


# ---- releases cut, orderly stops drain --------------------------------------

GRACEFUL_CONFIG = """version = 1
[[listeners]]
name = "s5"
bind = "127.0.0.1:0"
protocols = ["socks5"]
"""


def open_tunnel(address, echo):
    """A SOCKS5 tunnel to the echo server through `address`, checked once."""
    host, port = address.rsplit(":", 1)
    s = socket.create_connection((host, int(port)), timeout=10)
    s.sendall(b"\x05\x01\x00")
    assert s.recv(2) == b"\x05\x00"
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + echo.port.to_bytes(2, "big"))
    assert s.recv(10)[1] == 0
    s.sendall(b"ping")
    assert s.recv(4) == b"ping"
    return s


def cut(s):
    """True when the tunnel has ended from the service's side."""
    try:
        s.settimeout(2)
        return s.recv(16) == b""
    except OSError:
        return True


def start_kind(kind):
    import _corvane

    if kind == "handle":
        handle = _corvane.PyCorvaneService.from_toml(GRACEFUL_CONFIG).start()
        return handle, handle.bound_addresses()["s5"]
    conn = _corvane.PyConnection(["-l", "socks5://127.0.0.1:0"])
    return conn, conn.sockname


@pytest.mark.parametrize("kind", ["handle", "connection"])
@pytest.mark.parametrize("count", [1, 10])
def test_a_release_cuts_open_tunnels_at_once(kind, count, echo):
    started = [start_kind(kind) for _ in range(count)]
    tunnels = [open_tunnel(address, echo) for _, address in started]
    objects = [obj for obj, _ in started]
    del started
    try:
        began = time.monotonic()
        del objects
        gc.collect()
        took = time.monotonic() - began
        assert took < 2.0, f"releasing {count} took {took:.2f} s"
        assert all(cut(s) for s in tunnels)
    finally:
        for s in tunnels:
            s.close()


@pytest.mark.parametrize("kind", ["handle", "connection"])
def test_an_orderly_stop_still_drains(kind, echo):
    obj, address = start_kind(kind)
    s = open_tunnel(address, echo)
    stopper = threading.Thread(target=obj.shutdown if kind == "handle" else obj.close)
    stopper.start()
    try:
        time.sleep(0.5)
        assert stopper.is_alive(), "the stop did not wait for the open tunnel"
        s.sendall(b"pong")
        assert s.recv(4) == b"pong"  # still served during the drain
    finally:
        s.close()
        stopper.join(timeout=30)
    assert not stopper.is_alive()
