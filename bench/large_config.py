#!/usr/bin/python3
"""Start and reload of a large configuration: how they grow with it.

    CORVANE_BUILD_DIR=build /usr/bin/python3 bench/large_config.py [--sizes 5000,20000,40000] [--rounds 3]

Each configuration has N upstreams in one group (each with a health probe
of a long interval) and N host rules pointing at that group. For each size
it measures, best of --rounds: from_toml, start() (from the parsed
configuration until the service is ready) and the first reload_toml() of
the same text into the running service, then prints start and reload with
their ratio to the smallest size's (from_toml without one). Goal: the
largest size within 10 times the smallest's time times its size ratio over
8 (40,000 against 5,000: within 10 times). Beside the first reload it
prints the steady one: the slowest of the next --steady reloads of the
same text into the same service, which should take about as long.

It also measures, worst of --rounds, shutdown() of the same configuration
with its probes every second instead (targets that refuse, so that most
probe tasks wait for one of their set's 10 permits): 2.5 s after the start,
right after a reload that followed those 2.5 s, and right after 5 reloads
in a row that followed them. Goal, at every size: within 1 s beyond the
200 ms shutdown_grace; these have no ratio.

Last, the probe rate with probes every second, against targets that refuse
and against targets that accept (as healthy upstreams do: one listening
socket on loopback per 20 members, whose connections a helper process
accepts and closes): probes a second, counted as the TCP connects the
network namespace opened, and the time that makes between two probes of
one member (never less than the 1 s asked for).

The bench runs in a network namespace of its own (`unshare -rn`, where the
system allows it), so that other programs' connections neither count nor
take its ports; without one the probe counts include everything the
machine connects meanwhile.
"""

import argparse
import multiprocessing
import os
import pathlib
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO_ROOT / BUILD_DIR
sys.path.insert(0, str(BUILD_DIR / "python"))
os.environ.setdefault("CORVANE_LOG", "error")

import _corvane  # noqa: E402  (the path above comes first)


STOP_BOUND = 1.2  # 1 s beyond the 200 ms grace
NETNS_MARK = "CORVANE_LARGE_CONFIG_NETNS"
ACCEPTING_BASE_PORT = 20000
MEMBERS_PER_LISTENER = 20
RATE_WARMUP = 3.0
RATE_WINDOW = 4.0


def config_text(upstreams, interval="300s", accepting=False):
    parts = ['version = 1\n[process]\nlog_level = "error"\nshutdown_grace = "200ms"\n'
             '[[listeners]]\nname = "s5"\nbind = "127.0.0.1:0"\nprotocols = ["socks5"]\n']
    for i in range(upstreams):
        port = ACCEPTING_BASE_PORT + i // MEMBERS_PER_LISTENER if accepting else 1 + i % 1000
        parts.append(f'[[upstreams]]\nid = "u{i}"\nuri = "socks5://127.0.0.1:{port}"\n'
                     f'[upstreams.health]\ninterval = "{interval}"\n')
    parts.append('[[upstream_groups]]\nid = "all"\nmembers = [' + ", ".join(f'"u{i}"' for i in range(upstreams)) +
                 "]\n")
    for i in range(upstreams):
        parts.append(f'[[rules]]\nid = "r{i}"\nupstream_group = "all"\nmatch = {{ host_exact = "h{i}.example" }}\n')
    return "".join(parts)


def timed(fn):
    began = time.perf_counter()
    out = fn()
    return time.perf_counter() - began, out


def tcp_active_opens():
    with open("/proc/self/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("ActiveOpens")])


def accept_and_close(ports, ready):
    """Accepts every connection on these ports and closes it at once."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    for port in ports:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(4096)
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
    ready.set()
    while True:
        for key, _ in sel.select():
            while True:
                try:
                    c, _ = key.fileobj.accept()
                except BlockingIOError:
                    break
                c.close()


class Accepters:
    """Helper processes that accept for the accepting members' targets."""

    def __init__(self, upstreams, processes=2):
        listeners = (upstreams + MEMBERS_PER_LISTENER - 1) // MEMBERS_PER_LISTENER
        ports = [ACCEPTING_BASE_PORT + i for i in range(listeners)]
        self.procs = []
        mp = multiprocessing.get_context("spawn")  # no fork of a process that ran services
        for k in range(processes):
            ready = mp.Event()
            p = mp.Process(target=accept_and_close, args=(ports[k::processes], ready), daemon=True)
            p.start()
            if not ready.wait(30):
                raise RuntimeError("accepter did not start")
            self.procs.append(p)

    def close(self):
        for p in self.procs:
            p.terminate()
            p.join()


def probe_rate(upstreams, accepting):
    """Probes a second and the seconds between two probes of one member."""
    accepters = Accepters(upstreams) if accepting else None
    try:
        handle = _corvane.PyCorvaneService.from_toml(config_text(upstreams, "1s", accepting)).start()
        try:
            time.sleep(RATE_WARMUP)
            before, began = tcp_active_opens(), time.perf_counter()
            time.sleep(RATE_WINDOW)
            opened, took = tcp_active_opens() - before, time.perf_counter() - began
        finally:
            handle.shutdown()
    finally:
        if accepters:
            accepters.close()
    rate = opened / took
    return rate, max(1.0, upstreams / rate) if rate else float("inf")


def measure(upstreams, rounds, steady):
    text = config_text(upstreams)
    best = {"from_toml": float("inf"), "start": float("inf"), "reload": float("inf"), "steady": float("inf")}
    for _ in range(rounds):
        took, config = timed(lambda: _corvane.PyCorvaneService.from_toml(text))
        best["from_toml"] = min(best["from_toml"], took)
        took, handle = timed(config.start)
        best["start"] = min(best["start"], took)
        try:
            took, _ = timed(lambda: handle.reload_toml(text))
            best["reload"] = min(best["reload"], took)
            later = [timed(lambda: handle.reload_toml(text))[0] for _ in range(steady)]
            if later:
                best["steady"] = min(best["steady"], max(later))
        finally:
            handle.shutdown()
    # Probes due every second: by the stop most tasks wait for a permit.
    text = config_text(upstreams, interval="1s")
    for key, reloads in (("stop", 0), ("stop_reloaded", 1), ("stop_reloaded_5", 5)):
        best[key] = 0.0
        for _ in range(rounds):
            handle = _corvane.PyCorvaneService.from_toml(text).start()
            time.sleep(2.5)
            for _ in range(reloads):
                handle.reload_toml(text)
            took, _ = timed(handle.shutdown)
            best[key] = max(best[key], took)
    best["refusing"] = probe_rate(upstreams, accepting=False)
    best["accepting"] = probe_rate(upstreams, accepting=True)
    return best


def in_own_netns():
    """Runs this bench again in a network namespace of its own, if it can."""
    if os.environ.get(NETNS_MARK) or not shutil.which("unshare"):
        return False
    env = dict(os.environ, **{NETNS_MARK: "1"})
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    if probe.returncode != 0:
        return False
    cmd = ["unshare", "-rn", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable, *sys.argv]
    sys.exit(subprocess.run(cmd, env=env).returncode)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="5000,20000,40000")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--steady", type=int, default=3, help="later reloads timed after the first")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    in_own_netns()
    own = bool(os.environ.get(NETNS_MARK))

    print(f"load average before: {os.getloadavg()[0]:.2f}")
    print(f"network namespace: {'own' if own else 'shared (probe counts include other connections)'}")
    results = {n: measure(n, args.rounds, args.steady) for n in sizes}
    base = results[sizes[0]]
    print(f"{'upstreams':>10} {'from_toml s':>12} {'start s':>9} {'ratio':>7} {'reload s':>9} {'ratio':>7} "
          f"{'steady reload s':>16}")
    for n in sizes:
        r = results[n]
        print(f"{n:>10} {r['from_toml']:>12.3f} {r['start']:>9.3f} {r['start'] / base['start']:>7.1f} "
              f"{r['reload']:>9.3f} {r['reload'] / base['reload']:>7.1f} {r['steady']:>16.3f}")
    print(f"{'upstreams':>10} {'stop s':>7} {'stop after reload s':>20} {'stop after 5 reloads s':>23}")
    for n in sizes:
        r = results[n]
        print(f"{n:>10} {r['stop']:>7.3f} {r['stop_reloaded']:>20.3f} {r['stop_reloaded_5']:>23.3f}")
    print(f"{'upstreams':>10} {'refusing probes/s':>18} {'s between':>10} {'accepting probes/s':>19} "
          f"{'s between':>10}   (interval 1 s)")
    for n in sizes:
        (rr, rp), (ar, ap) = results[n]["refusing"], results[n]["accepting"]
        print(f"{n:>10} {rr:>18.0f} {rp:>10.2f} {ar:>19.0f} {ap:>10.2f}")
    largest = sizes[-1]
    bound = 10 * (largest / sizes[0]) / 8
    ok = all(results[largest][k] / base[k] <= bound for k in ("start", "reload"))
    print(f"goal: {largest} within {bound:.1f} x {sizes[0]}'s start and reload time: {'met' if ok else 'NOT met'}")
    stops_ok = all(max(results[n][k] for k in ("stop", "stop_reloaded", "stop_reloaded_5")) <= STOP_BOUND
                   for n in sizes)
    print(f"goal: every stop with 1 s probes within {STOP_BOUND:.1f} s: {'met' if stops_ok else 'NOT met'}")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
