#!/usr/bin/python3
"""The peer comparison through the service as users run it: started by the
`_corvane` module in this Python process, measured by peer_compare (which
still starts the peers itself) through the module's SOCKS5 and HTTP
listeners.

    CORVANE_BUILD_DIR=build /usr/bin/python3 bench/peer_compare_module.py [peer_compare options]

Options other than --external are passed to peer_compare unchanged, for
instance --seconds 1 --rounds 5 --only dante.
"""

import os
import pathlib
import subprocess
import sys

REPO_ROOT = pathlib.Path(__file__).resolve().parents[1]
BUILD_DIR = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO_ROOT / BUILD_DIR
sys.path.insert(0, str(BUILD_DIR / "python"))

import _corvane  # noqa: E402  (the path above comes first)

CONFIG = """version = 1
[process]
log_level = "error"

[[listeners]]
name = "http"
bind = "127.0.0.1:0"
protocols = ["http"]

[[listeners]]
name = "socks"
bind = "127.0.0.1:0"
protocols = ["socks5"]
"""


def main(argv):
    program = BUILD_DIR / "bench" / "peer_compare"
    if not program.is_file():
        sys.exit(f"{program} is missing: build the project first")
    if "--external" in argv:
        sys.exit("--external is set by this script")
    # As a host program would: errors only, unless CORVANE_LOG says otherwise.
    os.environ.setdefault("CORVANE_LOG", "error")
    handle = _corvane.PyCorvaneService.from_toml(CONFIG).start()
    try:
        bound = handle.bound_addresses()
        command = [
            str(program),
            "--external", f"module-socks5=socks5://{bound['socks']}",
            "--external", f"module-http=http://{bound['http']}",
            *argv,
        ]
        print("service started by _corvane:", ", ".join(f"{k} {v}" for k, v in bound.items()), flush=True)
        return subprocess.run(command).returncode
    finally:
        handle.shutdown()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
