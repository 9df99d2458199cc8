"""The most common life of an embedded service, start, read, stop, repeated
on a loaded machine: every stop returns and the process lives on.

A stop from the program's thread wakes the service, and the service then
runs its whole end on its own thread; the program's thread must never be
left inside a context that the service has already destroyed. Busy
processes beside the cycles widen the window in which the program's thread
is preempted mid-wake."""

import contextlib
import os
import subprocess
import sys
import threading
import time

import pytest

from conftest import MODULE_DIR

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


def run_children(count, args, timeout):
    """Runs `count` child interpreters (`python -c *args`) side by side; each
    one's (return code, stdout, stderr), a child past `timeout` killed."""
    procs = [subprocess.Popen([sys.executable, "-c", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(count)]
    results = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        results.append((p.returncode, out, err))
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
try:
    handle.reload_toml(sys.argv[2])
except _corvane.ReloadError as e:
    print(e, flush=True)
handle.shutdown()
print("shut down", flush=True)
"""


def test_shutdown_after_the_service_ended_on_its_own():
    done = subprocess.run([sys.executable, "-c", ENDED_ON_ITS_OWN, str(MODULE_DIR), CONFIG], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["reload error: the service has stopped", "shut down"], done.stdout


# ---- interpreter exit while daemon threads are inside module calls --------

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
echo = socket.create_server(("127.0.0.1", 0))
ECHO = echo.getsockname()[1]

def serve(conn):
    with conn:
        while data := conn.recv(4096):
            conn.sendall(data)

def accept():
    while True:
        threading.Thread(target=serve, args=(echo.accept()[0],), daemon=True).start()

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
