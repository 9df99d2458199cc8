#!/usr/bin/env python3
"""Starts a Corvane service from a TOML file and serves until Ctrl-C.

    examples/run_service.py [config.toml]    (default: examples/corvane.toml)

The module is taken from build/python (CORVANE_BUILD_DIR names another
build directory).
"""

import os
import pathlib
import sys
import time

REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO_ROOT / BUILD_DIR
sys.path.insert(0, str(BUILD_DIR / "python"))

import _corvane  # noqa: E402


def main() -> int:
    path = sys.argv[1] if len(sys.argv) > 1 else str(REPO_ROOT / "examples" / "corvane.toml")
    try:
        handle = _corvane.PyCorvaneService.from_file(path).start()
    except _corvane.CorvaneError as e:
        print(e, file=sys.stderr)
        return 1
    with handle:
        for name, address in handle.bound_addresses().items():
            print(f"{name}: {address}", flush=True)
        print("serving; press Ctrl-C to stop", flush=True)
        try:
            # The service takes Ctrl-C itself and stops; its readiness then
            # drops, which ends this loop.
            while handle.status()["readiness"]:
                time.sleep(0.2)
        except KeyboardInterrupt:
            pass
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
