"""Reverse tunnel against direct loopback: bulk throughput and the rate of
short connect-send-echo-close exchanges, external client -> reverse server ->
control connection -> reverse client -> target, both ends started through
the _corvane module in this process.

    CORVANE_BUILD_DIR=build /usr/bin/python3 bench/reverse_compare.py [--mib N] [--seconds S] [--rounds N]
"""

import argparse
import os
import pathlib
import socket
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
BUILD = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", "build"))
if not BUILD.is_absolute():
    BUILD = REPO / BUILD
sys.path.insert(0, str(BUILD / "python"))

import _corvane  # noqa: E402

CHUNK = 1 << 20


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Target:
    """Echoes short messages; after a "BULK" request, swallows the bulk
    and answers with the byte count."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=512)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.one, args=(conn,), daemon=True).start()

    @staticmethod
    def one(conn):
        with conn:
            try:
                first = conn.recv(65536)
                if first.startswith(b"BULK"):
                    total = len(first) - 4
                    buf = bytearray(CHUNK)
                    while n := conn.recv_into(buf):
                        total += n
                    conn.sendall(str(total).encode())
                    return
                while first:
                    conn.sendall(first)
                    first = conn.recv(65536)
            except OSError:
                pass


def bulk(port, mib):
    block = b"\0" * CHUNK
    with socket.create_connection(("127.0.0.1", port)) as s:
        start = time.perf_counter()
        s.sendall(b"BULK")
        for _ in range(mib):
            s.sendall(block)
        s.shutdown(socket.SHUT_WR)
        answer = s.recv(64)
        elapsed = time.perf_counter() - start
    assert int(answer) == mib * CHUNK, answer
    return mib / elapsed


def exchanges(port, seconds, clients=4):
    counts = [0] * clients
    end = time.perf_counter() + seconds

    def worker(i):
        while time.perf_counter() < end:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(b"ping")
                got = b""
                while len(got) < 4:
                    chunk = s.recv(4)
                    if not chunk:
                        raise RuntimeError("closed before the echo")
                    got += chunk
            counts[i] += 1

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / (time.perf_counter() - start)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=2048)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    target = Target()
    control, external = free_port(), free_port()
    server = _corvane.PyCorvaneService.from_toml(f"""
[[reverse_servers]]
id = "edge"
control_bind = "127.0.0.1:{control}"
external_bind = "127.0.0.1:{external}"
auth_username = "bench"
auth_password = "bench"
""").start()
    client = _corvane.PyCorvaneService.from_toml(f"""
[[reverse_clients]]
id = "home"
server_addr = "127.0.0.1:{control}"
default_target_host = "127.0.0.1"
default_target_port = {target.port}
auth_username = "bench"
auth_password = "bench"
parallel_connections = 16
reconnect_initial = "10ms"
""").start()
    time.sleep(0.5)
    try:
        paths = {"direct": target.port, "reverse": external}
        results = {name: {"MiB/s": [], "exchanges/s": []} for name in paths}
        for _ in range(args.rounds):
            for name, port in paths.items():  # interleaved, so load swings hit both
                results[name]["MiB/s"].append(bulk(port, args.mib))
                results[name]["exchanges/s"].append(exchanges(port, args.seconds))
        print(f"load: {os.getloadavg()[0]:.2f}")
        print(f"{'path':<10}{'MiB/s':>12}{'ratio':>8}{'exchanges/s':>14}{'ratio':>8}")
        best = {n: {k: max(v) for k, v in r.items()} for n, r in results.items()}
        for name in paths:
            b = best[name]
            print(f"{name:<10}{b['MiB/s']:>12.0f}{b['MiB/s'] / best['direct']['MiB/s']:>8.2f}"
                  f"{b['exchanges/s']:>14.0f}{b['exchanges/s'] / best['direct']['exchanges/s']:>8.2f}")
        ratio = best["reverse"]["MiB/s"] / best["direct"]["MiB/s"]
        print(f"throughput goal (>= 0.7 of direct): {'met' if ratio >= 0.7 else 'missed'}")
    finally:
        client.shutdown()
        server.shutdown()


if __name__ == "__main__":
    main()
