#!/usr/bin/env python3
"""Starts a Corvane service from a TOML file and serves until Ctrl-C or
SIGTERM.

    examples/run_service.py [config.toml]    (default: examples/corvane.toml)

Ctrl-C (SIGINT) and `kill -TERM PID` (what systemd, Docker and process
supervisors send) stop the service the same way: it stops accepting, lets
open connections finish for up to `process.shutdown_grace`, cuts the rest,
prints "stopped" and exits with status 0. A second Ctrl-C or SIGTERM during
that drain ends the process at once.

The service runs in the current directory: the file's path and the relative
paths inside it are taken from there. `kill -HUP PID` reloads the file: the
outcome is written to standard error ("reload applied: generation N", or
"reload error: REASON; still serving the previous configuration"), and the
service goes on serving either way (after a refusal, with the configuration
it had).

The module is taken from build/python of this repository (CORVANE_BUILD_DIR
names another build directory, relative to the repository).
"""

import os
import pathlib
import signal
import sys
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO_ROOT / BUILD_DIR
sys.path.insert(0, str(BUILD_DIR / "python"))

import _corvane  # noqa: E402


def reload_file(handle, path):
    """One reload of the file; returns the line that reports it."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        return f"reload error: cannot read {path}: {e}; still serving the previous configuration"
    try:
        result = handle.reload_toml(text)
    except _corvane.CorvaneError as e:
        # Its text says already that it is a reload error ("reload error: ...").
        return f"{e}; still serving the previous configuration"
    return f"reload applied: generation {result['generation']}"


def main() -> int:
    path = sys.argv[1] if len(sys.argv) > 1 else str(REPO_ROOT / "examples" / "corvane.toml")
    # The service takes Ctrl-C itself while it runs and gives the previous
    # handler back when it stops: the default one, so that a second Ctrl-C
    # during the drain ends the process at once.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    try:
        handle = _corvane.PyCorvaneService.from_file(path).start()
    except _corvane.CorvaneError as e:
        print(e, file=sys.stderr)
        return 1
    # The handler only notes the signal; the loop below reloads, so a reload
    # never runs inside another call into the module.
    pending = []

    def on_term(signum, frame):
        # Stopped exactly as Ctrl-C stops it: the service takes SIGINT while
        # it runs. A second SIGTERM during the drain ends the process at once.
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.raise_signal(signal.SIGINT)

    signal.signal(signal.SIGHUP, lambda signum, frame: pending.append(signum))
    signal.signal(signal.SIGTERM, on_term)
    with handle:
        for name, address in handle.bound_addresses().items():
            print(f"{name}: {address}", flush=True)
        print(f"serving (pid {os.getpid()}); press Ctrl-C to stop, kill -HUP {os.getpid()} to reload {path}",
              flush=True)
        # After Ctrl-C or SIGTERM the service stops on its own, draining, and
        # its readiness drops, which ends this loop.
        while handle.status()["readiness"]:
            if pending:
                pending.clear()
                print(reload_file(handle, path), file=sys.stderr, flush=True)
            time.sleep(0.2)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
    print("stopped", flush=True)
    return 0

if __name__ == "__main__":
    sys.exit(main())
