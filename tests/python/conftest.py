"""Puts the built extension on sys.path.

The build directory comes from CORVANE_BUILD_DIR (default "build"); a
relative path is taken from the repository root, so the tests run the same
from any working directory.

Under scripts/sanitized-python (the module of the ASan build), the sanitizer
runtimes are this interpreter's alone: LD_PRELOAD leaves the environment the
tests' programs (curl, ss-server, nghttpx, ...) inherit, and Python children
started as sys.executable go through the script again to get them back.
"""

import os
import pathlib
import sys

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("CORVANE_BUILD_DIR", "build"))
if not BUILD_DIR.is_absolute():
    BUILD_DIR = REPO_ROOT / BUILD_DIR
MODULE_DIR = BUILD_DIR / "python"
MODULE_FILE = MODULE_DIR / "_corvane.abi3.so"

if not MODULE_FILE.is_file():
    raise pytest.UsageError(f"{MODULE_FILE} is missing: build the project first")
sys.path.insert(0, str(MODULE_DIR))

SANITIZED_PYTHON = os.environ.get("CORVANE_SANITIZED_PYTHON")
if SANITIZED_PYTHON:
    os.environ.pop("LD_PRELOAD", None)
    sys.executable = SANITIZED_PYTHON


@pytest.fixture(scope="session")
def module_file():
    return MODULE_FILE


# Real counterparts shared by the end-to-end suites (see peers.py).

import peers  # noqa: E402


@pytest.fixture(scope="session")
def origin():
    server = peers.Origin()
    yield server
    server.close()


@pytest.fixture(scope="session")
def echo():
    server = peers.Echo()
    yield server
    server.close()


@pytest.fixture(scope="session")
def echo6():
    try:
        server = peers.Echo("::1")
    except OSError as e:
        pytest.skip(f"no IPv6 loopback: {e}")
    yield server
    server.close()


@pytest.fixture
def start_service():
    """Starts services from TOML texts; every one is shut down afterwards."""
    import _corvane

    handles = []

    def start(toml):
        handle = _corvane.PyCorvaneService.from_toml(toml).start()
        handles.append(handle)
        return handle

    yield start
    for handle in handles:
        handle.shutdown()


@pytest.fixture(scope="module")
def tinyproxy():
    """tinyproxy demanding the Basic credentials peers.TINYPROXY_LOGIN."""
    daemon = peers.start_tinyproxy(peers.TINYPROXY_LOGIN)
    yield daemon
    daemon.close()


@pytest.fixture(scope="module")
def open_tinyproxy():
    daemon = peers.start_tinyproxy()
    yield daemon
    daemon.close()


@pytest.fixture(scope="module")
def microsocks():
    """microsocks demanding the SOCKS5 login peers.MICROSOCKS_LOGIN."""
    daemon = peers.start_microsocks(*peers.MICROSOCKS_LOGIN)
    yield daemon
    daemon.close()


@pytest.fixture(scope="module")
def danted():
    daemon = peers.start_danted()
    yield daemon
    daemon.close()


# A service's log lines written between a test's phases belong to the test
# (see phase_logs.py).
from phase_logs import (  # noqa: E402,F401
    pytest_runtest_call,
    pytest_runtest_logreport,
    pytest_runtest_setup,
    pytest_runtest_teardown,
    pytest_sessionfinish,
)
