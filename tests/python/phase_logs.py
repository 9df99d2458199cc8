"""What the test process writes to standard error between a test's phases.

pytest captures descriptor 2 only while a phase (setup, call, teardown)
runs, and points it back at the terminal in between to report the phase. A
service started in this process keeps logging then (the completion of a
connection the test closed as its last step, a module's service between two
tests), and its lines would land between the dots of the progress. So what
pytest points descriptor 2 back at becomes a file of ours while the tests
run; what it holds is added to a report pytest shows when the test fails:
what was written between the setup and the call to the call's, what came
later to the report of the phase just ended (a call's, or a teardown's,
which pytest shows with the failed call). The progress, on standard output,
is left alone, and so is the descriptor pytest's fault handler writes to.
With another capture method (-s) nothing changes.

A plugin of its own, so a pytest run of another directory can load it with
`-p phase_logs`."""

import os
import tempfile

import pytest


class _BetweenPhases:
    def __init__(self):
        self.held = None  # the file descriptor 2 goes to between phases
        self.saved = None  # pytest's own copy of the terminal's descriptor 2
        self.terminal = None  # what that copy was
        self.last = None  # the report of the phase that ended last

    def hold(self, config):
        if self.held is not None or config.getoption("capture") != "fd":
            return
        # pytest keeps the terminal's descriptor 2 in the capture of the
        # whole run, and restores it when a phase ends. Its lines go to our
        # file from that instant, not a moment later.
        capture = config.pluginmanager.getplugin("capturemanager")
        err = getattr(getattr(capture, "_global_capturing", None), "err", None)
        saved = getattr(err, "targetfd_save", None)
        if getattr(err, "targetfd", None) != 2 or not isinstance(saved, int):
            return
        self.held = tempfile.TemporaryFile()
        self.saved = saved
        self.terminal = os.dup(saved)
        os.dup2(self.held.fileno(), saved)
        # Between the tests descriptor 2 is the restored one.
        os.dup2(self.held.fileno(), 2)

    def hand_over(self, call_of=None):
        """Adds what was written since the last phase ended to the report
        of the call about to run of `call_of`, else to the ended phase's."""
        if self.held is None:
            return
        self.held.seek(0)
        text = self.held.read().decode(errors="replace")
        self.held.seek(0)
        self.held.truncate()
        if not text:
            return
        if call_of is not None:
            call_of.add_report_section("call", "stderr", text)
        elif self.last is not None:
            self.last.sections.append((f"Captured stderr {self.last.when}", text))
        else:
            os.write(self.terminal, text.encode())

    def release(self):
        if self.held is None:
            return
        self.hand_over()
        os.dup2(self.terminal, self.saved)
        os.dup2(self.terminal, 2)
        os.close(self.terminal)
        self.held.close()
        self.held = self.saved = self.terminal = None


_between = _BetweenPhases()


# Outermost: before pytest's own capture of the phase starts.
@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_setup(item):
    _between.hold(item.config)
    _between.hand_over()
    yield


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_call(item):
    _between.hand_over(item)
    yield


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_teardown(item):
    _between.hand_over()
    yield


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logreport(report):
    _between.last = report


# Before the terminal's summary, which shows the failed reports' sections.
@pytest.hookimpl(tryfirst=True)
def pytest_sessionfinish():
    _between.release()
