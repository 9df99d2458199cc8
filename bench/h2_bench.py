#!/usr/bin/python3
"""HTTP/2 CONNECT through the service as users run it: bulk upload
throughput of 1 and 4 tunnels over one pooled h2:// connection (our hop to
our h2 listener, and our hop to nghttpx --http2-proxy in front of our HTTP
listener) against direct loopback, and the CONNECT set-up time of a tunnel
on a warm pool against a cold one (the pool emptied by a reload first).

    CORVANE_BUILD_DIR=build /usr/bin/python3 bench/h2_bench.py [--seconds S] [--setups N]

The sink is socat writing to /dev/null; nghttpx is skipped when missing.
"""

import argparse
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO_ROOT / BUILD_DIR
sys.path.insert(0, str(BUILD_DIR / "python"))

import _corvane  # noqa: E402

CHUNK = b"\0" * (1 << 20)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port):
    end = time.monotonic() + 10
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def listener_toml(name, protocols):
    return f"""version = 1
[process]
log_level = "error"
[[listeners]]
name = "{name}"
bind = "127.0.0.1:0"
protocols = {protocols}
[routing]
default = "direct"
"""


def front_toml(uri):
    return f"""version = 1
[process]
log_level = "error"
[[listeners]]
name = "entry"
bind = "127.0.0.1:0"
protocols = ["http"]
[[upstreams]]
id = "up"
uri = "{uri}"
[[upstream_groups]]
id = "chain"
members = ["up"]
[routing]
default = "chain"
"""


def addr(handle, name):
    host, port = handle.bound_addresses()[name].rsplit(":", 1)
    return host, int(port)


def open_tunnel(entry, target):
    s = socket.create_connection(entry)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(f"CONNECT {target} HTTP/1.1\r\nHost: {target}\r\n\r\n".encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        b = s.recv(1)
        if not b:
            raise RuntimeError("tunnel closed")
        head += b
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head.decode(errors="replace"))
    return s


def upload(socks, seconds):
    total = [0] * len(socks)

    def run(i):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            socks[i].sendall(CHUNK)
            total[i] += len(CHUNK)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(socks))]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    for s in socks:
        s.close()
    return sum(total) / elapsed / (1 << 20)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--setups", type=int, default=200)
    args = ap.parse_args()

    sink_port = free_port()
    sink = subprocess.Popen(["socat", "-b", "1048576", "-u",
                             f"TCP-LISTEN:{sink_port},bind=127.0.0.1,fork,reuseaddr", "OPEN:/dev/null"])
    wait_port(sink_port)
    target = f"127.0.0.1:{sink_port}"
    handles = []
    procs = [sink]
    try:
        h2 = _corvane.PyCorvaneService.from_toml(listener_toml("h2", '["h2"]')).start()
        handles.append(h2)
        h2_host, h2_port = addr(h2, "h2")
        ours = _corvane.PyCorvaneService.from_toml(front_toml(f"h2://{h2_host}:{h2_port}")).start()
        handles.append(ours)
        paths = {"ours-h2": addr(ours, "entry")}

        nghttpx = shutil.which("nghttpx") or "/usr/sbin/nghttpx"
        if os.path.exists(nghttpx):
            plain = _corvane.PyCorvaneService.from_toml(listener_toml("http", '["http"]')).start()
            handles.append(plain)
            _, http_port = addr(plain, "http")
            port = free_port()
            tmp = tempfile.mkdtemp(prefix="corvane-bench-nghttpx-")
            procs.append(subprocess.Popen(
                [nghttpx, "--http2-proxy", f"--frontend=127.0.0.1,{port};no-tls", f"--backend=127.0.0.1,{http_port}",
                 "--workers=1", "--no-via", f"--errorlog-file={tmp}/err.log", f"--accesslog-file={tmp}/access.log",
                 f"--pid-file={tmp}/pid"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_port(port)
            via = _corvane.PyCorvaneService.from_toml(front_toml(f"h2://127.0.0.1:{port}")).start()
            handles.append(via)
            paths["ours-h2-nghttpx"] = addr(via, "entry")

        print(f"# {os.uname().nodename}  load {os.getloadavg()[0]:.2f}  {args.seconds:.0f} s per figure")
        print(f"{'path':<18}{'1 tunnel MiB/s':>16}{'ratio':>8}{'4 tunnels MiB/s':>18}{'ratio':>8}")
        direct1 = upload([socket.create_connection(("127.0.0.1", sink_port))], args.seconds)
        direct4 = upload([socket.create_connection(("127.0.0.1", sink_port)) for _ in range(4)], args.seconds)
        print(f"{'direct':<18}{direct1:>16.0f}{1:>8.2f}{direct4:>18.0f}{1:>8.2f}")
        for name, entry in paths.items():
            one = upload([open_tunnel(entry, target)], args.seconds)
            four = upload([open_tunnel(entry, target) for _ in range(4)], args.seconds)
            print(f"{name:<18}{one:>16.0f}{one / direct1:>8.2f}{four:>18.0f}{four / direct4:>8.2f}")

        # Set-up: cold tunnels each after a reload emptied the pool.
        entry = paths["ours-h2"]
        toml = front_toml(f"h2://{h2_host}:{h2_port}")
        cold = []
        for _ in range(max(10, args.setups // 10)):
            ours.reload_toml(toml)
            t = time.perf_counter()
            s = open_tunnel(entry, target)
            cold.append(time.perf_counter() - t)
            s.close()
        keep = open_tunnel(entry, target)  # holds the connection warm
        warm = []
        for _ in range(args.setups):
            t = time.perf_counter()
            s = open_tunnel(entry, target)
            warm.append(time.perf_counter() - t)
            s.close()
        keep.close()
        cold_ms = sorted(cold)[len(cold) // 2] * 1000
        warm_ms = sorted(warm)[len(warm) // 2] * 1000
        print(f"set-up (median): cold {cold_ms:.3f} ms, warm {warm_ms:.3f} ms, warm is {cold_ms / warm_ms:.1f}x faster")
    finally:
        for h in handles:
            h.shutdown()
        for p in procs:
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()
