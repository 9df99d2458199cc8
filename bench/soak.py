#!/usr/bin/python3
"""Soak: the service under steady short exchanges while it is reloaded and
fed garbage, then shut down with transfers in flight.

    CORVANE_BUILD_DIR=build /usr/bin/python3 bench/soak.py [--seconds 30] [--clients 32]
                                                          [--reloads 50] [--garbage 2000]

The service is started by the `_corvane` module in this process, with an
HTTP and a SOCKS5 listener going out directly to an echo server of this
script. --clients threads do short exchanges (connect, handshake, 32 bytes
echoed, close), half of them over SOCKS5 and half over HTTP CONNECT; after
a 3 s warm-up (the memory baseline then holds the clients' threads) they go
on for --seconds, while one thread reloads the configuration --reloads
times, valid and invalid texts alternating, and another opens --garbage
connections that send random bytes, stop inside a handshake, send an
oversized head or trickle bytes slowly. It prints the exchanges done and
failed, the reloads applied and refused, the resident memory before and
after, and how long shutdown() takes while bulk transfers are running.

Goals: no failed exchange, resident memory growth under 10%, shutdown
within the configured grace plus 1 s.
"""

import argparse
import os
import pathlib
import random
import socket
import struct
import sys
import threading
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO_ROOT / BUILD_DIR
sys.path.insert(0, str(BUILD_DIR / "python"))
# An info line per connection is not what is measured.
os.environ.setdefault("CORVANE_LOG", "error")

import _corvane  # noqa: E402  (the path above comes first)

GRACE_SECONDS = 2
WARMUP_SECONDS = 3

CONFIG = f"""version = 1
[process]
log_level = "error"
shutdown_grace = "{GRACE_SECONDS}s"

[timeouts]
handshake = "2s"

[[listeners]]
name = "http"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
"""

# The same listeners (a reload may not move them) with a rule added.
RELOADED = CONFIG + """
[[rules]]
id = "soak-direct"
match = { destination_cidr = "127.0.0.0/8" }
direct = true
"""

INVALID = "version = [\n"


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Echo:
    """Echoes every connection on its own thread until end of stream."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _serve(c):
        with c:
            try:
                while True:
                    data = c.recv(65536)
                    if not data:
                        return
                    c.sendall(data)
            except OSError:
                return


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise ConnectionError("early end of stream")
        out += chunk
    return out


def open_socks5(addr, port):
    s = socket.create_connection(addr, timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise ConnectionError("greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    reply = recv_exact(s, 10)
    if reply[1] != 0:
        raise ConnectionError(f"CONNECT refused: {reply[1]}")
    return s


def open_http(addr, port):
    s = socket.create_connection(addr, timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            raise ConnectionError("no CONNECT answer")
        head += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise ConnectionError(head.split(b"\r\n")[0].decode(errors="replace"))
    return s


def exchanger(opener, addr, port, stop, counts, errors):
    payload = b"e" * 32
    while not stop.is_set():
        try:
            with opener(addr, port) as s:
                s.sendall(payload)
                if recv_exact(s, len(payload)) != payload:
                    raise ConnectionError("echo differs")
            counts[0] += 1
        except Exception as e:  # counted and shown below
            counts[1] += 1
            if len(errors) < 5:
                errors.append(repr(e))


def reloader(handle, reloads, seconds, result):
    gap = seconds / max(reloads, 1)
    for i in range(reloads):
        time.sleep(gap)
        try:
            handle.reload_toml(RELOADED if i % 4 == 0 else CONFIG if i % 2 == 0 else INVALID)
            result["applied"] += 1
        except _corvane.ReloadError:
            result["refused"] += 1


def garbage(addrs, count, seconds, result):
    rng = random.Random(7)
    kinds = ["random", "truncated-socks5", "truncated-http", "oversized-head", "slow"]
    gap = seconds / max(count, 1)
    slow = []
    for i in range(count):
        kind = kinds[i % len(kinds)]
        addr = addrs[i % len(addrs)]
        try:
            s = socket.create_connection(addr, timeout=5)
            if kind == "random":
                s.sendall(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 512))))
            elif kind == "truncated-socks5":
                s.sendall(b"\x05\x02\x00")
            elif kind == "truncated-http":
                s.sendall(b"CONNECT 127.0.0.1:")
            elif kind == "oversized-head":
                s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\n" + b"X-Filler: " + b"a" * 70000 + b"\r\n\r\n")
            else:
                s.sendall(b"G")
                slow.append(s)
                s = None
            if s is not None:
                s.close()
            result["sent"] += 1
        except OSError:
            result["sent"] += 1  # the service may close first: still garbage delivered
        # Slow senders trickle one byte now and then until the end.
        for t in slow[-8:]:
            try:
                t.send(b"E")
            except OSError:
                pass
        time.sleep(gap)
    for t in slow:
        t.close()


def bulk(addr, port, stop):
    try:
        s = open_socks5(addr, port)
    except Exception:
        return
    chunk = b"b" * 65536
    s.settimeout(1)
    try:
        while not stop.is_set():
            s.sendall(chunk)
            s.recv(65536)
    except OSError:
        pass
    finally:
        s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--clients", type=int, default=32)
    p.add_argument("--reloads", type=int, default=50)
    p.add_argument("--garbage", type=int, default=2000)
    o = p.parse_args()

    echo = Echo()
    handle = _corvane.PyCorvaneService.from_toml(CONFIG).start()
    bound = handle.bound_addresses()

    def parse(text):
        host, port = text.rsplit(":", 1)
        return (host, int(port))

    http_addr, socks_addr = parse(bound["http"]), parse(bound["socks"])

    # The baseline is taken once the clients are running: it holds their
    # threads (they live in this process too) and the engine's per-thread
    # memory at full concurrency, so what is compared afterwards is what
    # the reloads, the garbage and the steady load added.
    stop = threading.Event()
    counts = [[0, 0] for _ in range(o.clients)]
    errors = []
    threads = []
    for i in range(o.clients):
        opener, addr = (open_socks5, socks_addr) if i % 2 == 0 else (open_http, http_addr)
        threads.append(threading.Thread(target=exchanger, args=(opener, addr, echo.port, stop, counts[i], errors)))
    start = time.monotonic()
    for t in threads:
        t.start()
    time.sleep(WARMUP_SECONDS)
    rss_before = rss_kib()

    reloads = {"applied": 0, "refused": 0}
    junk = {"sent": 0}
    side = [threading.Thread(target=reloader, args=(handle, o.reloads, o.seconds * 0.9, reloads)),
            threading.Thread(target=garbage, args=([http_addr, socks_addr], o.garbage, o.seconds * 0.9, junk))]
    for t in side:
        t.start()
    time.sleep(o.seconds)
    stop.set()
    for t in threads + side:
        t.join(timeout=60)
    elapsed = time.monotonic() - start
    time.sleep(1)
    rss_after = rss_kib()

    done = sum(c[0] for c in counts)
    failed = sum(c[1] for c in counts)
    print(f"exchanges: {done} done ({done / elapsed:.0f}/s), {failed} failed")
    for e in errors:
        print(f"  failure: {e}")
    print(f"reloads: {reloads['applied']} applied, {reloads['refused']} refused")
    print(f"garbage connections: {junk['sent']}")
    growth = (rss_after - rss_before) / rss_before * 100 if rss_before else 0
    print(f"resident memory: {rss_before} KiB before, {rss_after} KiB after ({growth:+.1f}%)")

    # Shutdown with bulk transfers in flight.
    bulk_stop = threading.Event()
    movers = [threading.Thread(target=bulk, args=(socks_addr, echo.port, bulk_stop)) for _ in range(4)]
    for t in movers:
        t.start()
    time.sleep(0.5)
    t0 = time.monotonic()
    handle.shutdown()
    took = time.monotonic() - t0
    bulk_stop.set()
    for t in movers:
        t.join(timeout=10)
    print(f"shutdown with 4 transfers in flight: {took:.2f} s (grace {GRACE_SECONDS} s)")

    met = failed == 0 and growth < 10 and took <= GRACE_SECONDS + 1
    print(f"goals (no failed exchange, memory growth < 10%, shutdown within the grace + 1 s): "
          f"{'met' if met else 'not met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
