#!/usr/bin/python3
"""Start and reload of a large configuration: how they grow with it.

    CORVANE_BUILD_DIR=build /usr/bin/python3 bench/large_config.py [--sizes 5000,20000,40000] [--rounds 3]

Each configuration has N upstreams in one group (each with a health probe
of a long interval) and N host rules pointing at that group. For each size
it measures, best of --rounds: from_toml, start() (from the parsed
configuration until the service is ready) and reload_toml() of the same
text into the running service, then prints start and reload with their
ratio to the smallest size's (from_toml without one). Goal: the largest size within 10 times the smallest's
time times its size ratio over 8 (40,000 against 5,000: within 10 times).

It also measures, worst of --rounds, shutdown() of the same configuration
with its probes every second instead (targets that refuse, so that most
probe tasks wait for one of their set's 10 permits), 2.5 s after the start
and right after a reload that followed those 2.5 s. Goal, at every size:
within 1 s beyond the 200 ms shutdown_grace; these have no ratio.
"""

import argparse
import os
import pathlib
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


def config_text(upstreams, interval="300s"):
    parts = ['version = 1\n[process]\nlog_level = "error"\nshutdown_grace = "200ms"\n'
             '[[listeners]]\nname = "s5"\nbind = "127.0.0.1:0"\nprotocols = ["socks5"]\n']
    for i in range(upstreams):
        parts.append(f'[[upstreams]]\nid = "u{i}"\nuri = "socks5://127.0.0.1:{1 + i % 1000}"\n'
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


def measure(upstreams, rounds):
    text = config_text(upstreams)
    best = {"from_toml": float("inf"), "start": float("inf"), "reload": float("inf")}
    for _ in range(rounds):
        took, config = timed(lambda: _corvane.PyCorvaneService.from_toml(text))
        best["from_toml"] = min(best["from_toml"], took)
        took, handle = timed(config.start)
        best["start"] = min(best["start"], took)
        try:
            took, _ = timed(lambda: handle.reload_toml(text))
            best["reload"] = min(best["reload"], took)
        finally:
            handle.shutdown()
    # Probes due every second: by the stop most tasks wait for a permit.
    text = config_text(upstreams, interval="1s")
    for key, reload in (("stop", False), ("stop_reloaded", True)):
        best[key] = 0.0
        for _ in range(rounds):
            handle = _corvane.PyCorvaneService.from_toml(text).start()
            time.sleep(2.5)
            if reload:
                handle.reload_toml(text)
            took, _ = timed(handle.shutdown)
            best[key] = max(best[key], took)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="5000,20000,40000")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]

    print(f"load average before: {os.getloadavg()[0]:.2f}")
    results = {n: measure(n, args.rounds) for n in sizes}
    base = results[sizes[0]]
    print(f"{'upstreams':>10} {'from_toml s':>12} {'start s':>9} {'ratio':>7} {'reload s':>9} {'ratio':>7} "
          f"{'stop s':>7} {'stop after reload s':>20}")
    for n in sizes:
        r = results[n]
        print(f"{n:>10} {r['from_toml']:>12.3f} {r['start']:>9.3f} {r['start'] / base['start']:>7.1f} "
              f"{r['reload']:>9.3f} {r['reload'] / base['reload']:>7.1f} {r['stop']:>7.3f} {r['stop_reloaded']:>20.3f}")
    largest = sizes[-1]
    bound = 10 * (largest / sizes[0]) / 8
    ok = all(results[largest][k] / base[k] <= bound for k in ("start", "reload"))
    print(f"goal: {largest} within {bound:.1f} x {sizes[0]}'s start and reload time: {'met' if ok else 'NOT met'}")
    stops_ok = all(max(results[n]["stop"], results[n]["stop_reloaded"]) <= STOP_BOUND for n in sizes)
    print(f"goal: every stop with 1 s probes within {STOP_BOUND:.1f} s: {'met' if stops_ok else 'NOT met'}")
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
