#!/usr/bin/python3
"""HTTP/2 CONNECT through the service as users run it: bulk upload
throughput of 1 and 4 tunnels over one pooled h2:// connection (our hop to
our h2 listener, and our hop to nghttpx --http2-proxy in front of our HTTP
listener) against direct loopback, and the CONNECT set-up time of a tunnel
on a warm pool against a cold one (the pool emptied by a reload first),
over plain TCP and over TLS.

    CORVANE_BUILD_DIR=build /usr/bin/python3 bench/h2_bench.py [--seconds S] [--setups N]

For scale, "ours-http-chain" is the same path without HTTP/2: a front
listener whose http:// hop reaches our HTTP listener, one TCP connection
per tunnel. nghttpx gets the windows our listener grants (4 MiB per stream,
16 MiB per connection) instead of its 64 KiB defaults, so its row measures
the hop rather than those defaults. The TLS rows trust a CA made for the run
through SSL_CERT_FILE, as the hop trusts the platform store only.

The sink is socat writing to /dev/null; nghttpx is skipped when missing.
"""

import argparse
import contextlib
import os
import pathlib
import shutil
import signal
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


def listener_toml(name, protocols, tls=""):
    return f"""version = 1
[process]
log_level = "error"
[[listeners]]
name = "{name}"
bind = "127.0.0.1:0"
protocols = {protocols}
{tls}
[routing]
default = "direct"
"""


def make_pki(directory):
    """A CA and a certificate for 127.0.0.1 it signed; (ca, cert, key)."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "1",
        "-subj", "/CN=corvane bench CA")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=proxy")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "1", "-extfile", "server.ext")
    return [os.path.join(directory, n) for n in ("ca.pem", "server.pem", "server.key")]


def setup_ms(service, entry, target, toml, cold_count, warm_count):
    """Median set-up of a tunnel: cold (the pool emptied by a reload before
    each) and warm (another tunnel keeps the connection)."""
    cold = []
    for _ in range(cold_count):
        service.reload_toml(toml)
        t = time.perf_counter()
        s = open_tunnel(entry, target)
        cold.append(time.perf_counter() - t)
        s.close()
    keep = open_tunnel(entry, target)
    warm = []
    for _ in range(warm_count):
        t = time.perf_counter()
        s = open_tunnel(entry, target)
        warm.append(time.perf_counter() - t)
        s.close()
    keep.close()
    return sorted(cold)[len(cold) // 2] * 1000, sorted(warm)[len(warm) // 2] * 1000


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


def setup_ms_once(entry, target):
    t = time.perf_counter()
    s = open_tunnel(entry, target)
    ms = (time.perf_counter() - t) * 1000
    s.close()
    return ms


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

    tmp = tempfile.mkdtemp(prefix="corvane-bench-h2-")
    ca, cert, key = make_pki(tmp)
    os.environ["SSL_CERT_FILE"] = ca  # read when the services build their TLS settings
    sink_port = free_port()
    # Each program in a session of its own, so that the end kills what it
    # forked too (socat's per-connection children, nghttpx's worker).
    sink = subprocess.Popen(["socat", "-b", "1048576", "-u",
                             f"TCP-LISTEN:{sink_port},bind=127.0.0.1,fork,reuseaddr", "OPEN:/dev/null"],
                            start_new_session=True)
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
        plain = _corvane.PyCorvaneService.from_toml(listener_toml("http", '["http"]')).start()
        handles.append(plain)
        http_host, http_port = addr(plain, "http")
        chain = _corvane.PyCorvaneService.from_toml(front_toml(f"http://{http_host}:{http_port}")).start()
        handles.append(chain)

        nghttpx = shutil.which("nghttpx") or "/usr/sbin/nghttpx"
        if os.path.exists(nghttpx):
            port = free_port()
            procs.append(subprocess.Popen(
                [nghttpx, "--http2-proxy", f"--frontend=127.0.0.1,{port};no-tls", f"--backend=127.0.0.1,{http_port}",
                 "--workers=1", "--no-via", "--frontend-http2-window-size=4194304",
                 "--frontend-http2-connection-window-size=16777216", f"--errorlog-file={tmp}/err.log",
                 f"--accesslog-file={tmp}/access.log", f"--pid-file={tmp}/pid"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
            wait_port(port)
            via = _corvane.PyCorvaneService.from_toml(front_toml(f"h2://127.0.0.1:{port}")).start()
            handles.append(via)
            paths["ours-h2-nghttpx"] = addr(via, "entry")
        paths["ours-http-chain"] = addr(chain, "entry")

        print(f"# {os.uname().nodename}  load {os.getloadavg()[0]:.2f}  {args.seconds:.0f} s per figure")
        print(f"{'path':<18}{'1 tunnel MiB/s':>16}{'ratio':>8}{'4 tunnels MiB/s':>18}{'ratio':>8}")
        direct1 = upload([socket.create_connection(("127.0.0.1", sink_port))], args.seconds)
        direct4 = upload([socket.create_connection(("127.0.0.1", sink_port)) for _ in range(4)], args.seconds)
        print(f"{'direct':<18}{direct1:>16.0f}{1:>8.2f}{direct4:>18.0f}{1:>8.2f}")
        for name, entry in paths.items():
            one = upload([open_tunnel(entry, target)], args.seconds)
            four = upload([open_tunnel(entry, target) for _ in range(4)], args.seconds)
            print(f"{name:<18}{one:>16.0f}{one / direct1:>8.2f}{four:>18.0f}{four / direct4:>8.2f}")

        # Set-up, plain and over TLS.
        tls = f'[listeners.tls]\ncert = "{cert}"\nkey = "{key}"\n'
        h2s = _corvane.PyCorvaneService.from_toml(listener_toml("h2", '["h2"]', tls)).start()
        handles.append(h2s)
        _, h2s_port = addr(h2s, "h2")
        tls_toml = front_toml(f"h2+tls://127.0.0.1:{h2s_port}")
        ours_tls = _corvane.PyCorvaneService.from_toml(tls_toml).start()
        handles.append(ours_tls)
        cold_count = max(10, args.setups // 10)
        chain_ms = sorted(setup_ms_once(paths["ours-http-chain"], target) for _ in range(args.setups))[args.setups // 2]
        print(f"set-up (median), ours-http-chain: {chain_ms:.3f} ms")
        for name, service, entry, toml in (
                ("plain", ours, paths["ours-h2"], front_toml(f"h2://{h2_host}:{h2_port}")),
                ("tls", ours_tls, addr(ours_tls, "entry"), tls_toml)):
            cold_ms, warm_ms = setup_ms(service, entry, target, toml, cold_count, args.setups)
            print(f"set-up (median), h2 {name}: cold {cold_ms:.3f} ms, warm {warm_ms:.3f} ms, "
                  f"warm is {cold_ms / warm_ms:.1f}x faster")
    finally:
        for h in handles:
            h.shutdown()
        for p in procs:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
