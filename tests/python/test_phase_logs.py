"""A test's service logs belong to that test: what the process writes to
standard error between a test's phases (a service still running, a hook)
never reaches the progress; it is shown with the test when that fails.
Checked on a pytest run of a small suite of its own."""

import os
import pathlib
import subprocess
import sys
import textwrap

import _corvane

HERE = pathlib.Path(__file__).resolve().parent

SUITE_CONFTEST = """
import os
import threading
import time

import pytest


# Written after each phase has ended, where pytest's own capture is off.
def pytest_runtest_logreport(report):
    os.write(2, f"between-phases {report.nodeid.split('::')[-1]} {report.when}\\n".encode())


# A thread that logs all along, as a service's workers do, phases or not.
@pytest.fixture(scope="session", autouse=True)
def keeps_logging():
    stop = threading.Event()

    def run():
        while not stop.is_set():
            os.write(2, b"still-logging\\n")
            time.sleep(0.0002)

    thread = threading.Thread(target=run)
    thread.start()
    yield
    stop.set()
    thread.join()
"""

SUITE = """
import socket

import pytest

import _corvane

ECHO = 'version = 1\\n[[listeners]]\\nname = "e"\\nbind = "127.0.0.1:0"\\nprotocols = ["echo"]\\n'


@pytest.fixture
def service():
    handle = _corvane.PyCorvaneService.from_toml(ECHO).start()
    yield handle
    handle.shutdown()


def test_passes():
    pass


def test_fails():
    assert False, "the failing test"


# Its connection's completion lines are written as the client goes, while
# the service runs on into the teardown.
def test_a_service_logs(service):
    host, port = service.bound_addresses()["e"].rsplit(":", 1)
    for _ in range(20):
        with socket.create_connection((host, int(port)), timeout=10) as s:
            s.sendall(b"x")
            assert s.recv(1) == b"x"
"""


def test_what_is_written_between_phases_goes_with_its_test_not_into_the_progress(tmp_path):
    (tmp_path / "conftest.py").write_text(textwrap.dedent(SUITE_CONFTEST))
    (tmp_path / "test_suite.py").write_text(textwrap.dedent(SUITE))
    env = {k: v for k, v in os.environ.items() if k not in ("CORVANE_LOG", "NO_COLOR", "PYTEST_ADDOPTS")}
    env.update(PYTHONPATH=os.pathsep.join([str(HERE), os.path.dirname(_corvane.__file__)]), CORVANE_LOG="info",
               NO_COLOR="1")
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "phase_logs", "-p", "no:cacheprovider",
                           str(tmp_path)], capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    out = done.stdout
    assert done.returncode == 1, out + done.stderr
    assert "1 failed, 2 passed" in out, out
    assert done.stderr == "", done.stderr
    progress, failures = out.split(" FAILURES ", 1)
    failures, summary = failures.split("short test summary info", 1)
    # The passing tests' lines, the service's included, are nowhere.
    for text in ("between-phases", "connection completed", "still-logging"):
        assert text not in progress and text not in summary, out
    assert "between-phases test_passes" not in failures and "connection completed" not in failures, out
    # The failing test's are in its report, in the order they were written.
    written = [f"between-phases test_fails {when}" for when in ("setup", "call", "teardown")]
    assert all(line in failures for line in written), out
    assert sorted(written, key=failures.index) == written, out
