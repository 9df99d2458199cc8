"""A service run in a child interpreter, so that a test can watch its
resident memory from /proc and see it die without dying itself.

The child starts the service from a TOML text, prints its bound addresses
as one JSON line and serves until its standard input closes."""

import json
import os
import subprocess
import sys
import tempfile
import time

CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import _corvane
handle = _corvane.PyCorvaneService.from_toml(sys.argv[2]).start()
print(json.dumps(handle.bound_addresses()), flush=True)
sys.stdin.read()
handle.shutdown()
"""


class ChildService:
    def __init__(self, module_dir, toml):
        # Standard error goes to a file: a pipe nobody reads could stall the
        # child once full.
        self.stderr = tempfile.TemporaryFile(mode="w+")
        env = dict(os.environ)
        # scripts/sanitized-python takes LD_PRELOAD out of the tests'
        # environment and names itself instead.
        if "asan" in env.get("LD_PRELOAD", "") or env.get("CORVANE_SANITIZED_PYTHON"):
            # Under AddressSanitizer freed memory waits in a quarantine,
            # which would count as the service's own.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
        self.proc = subprocess.Popen([sys.executable, "-c", CHILD, str(module_dir), toml], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=env)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise RuntimeError(f"the service did not start: {self.errors()}")
        self.addresses = json.loads(line)

    def addr(self, name):
        host, port = self.addresses[name].rsplit(":", 1)
        return host, int(port)

    def alive(self):
        return self.proc.poll() is None

    def rss_bytes(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError("no VmRSS")

    def stop(self, timeout=20):
        """Shuts the service down; its exit status and standard error."""
        if self.alive():
            try:
                self.proc.stdin.close()
            except OSError:
                pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode, self.errors()

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def died(self, within):
        end = time.monotonic() + within
        while time.monotonic() < end:
            if not self.alive():
                return True
            time.sleep(0.05)
        return False

