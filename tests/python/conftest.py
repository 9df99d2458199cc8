"""Puts the built extension on sys.path.

The build directory comes from CORVANE_BUILD_DIR (default "build"); a
relative path is taken from the repository root, so the tests run the same
from any working directory.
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


@pytest.fixture(scope="session")
def module_file():
    return MODULE_FILE
