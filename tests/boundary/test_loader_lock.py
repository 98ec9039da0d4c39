"""A thread that holds the interpreter lock never waits for the loader's
lock: a Python callback of dl_iterate_phdr (ctypes) waits for the
interpreter lock inside the loader's. Each scenario opens that window
without fail (its walker stays in the callback until the call is under
way), so one run in a child shows a deadlock as a hang."""

import os

import pytest

from velk_testing import TESTS_DIR

SCENARIOS = os.path.join(TESTS_DIR, "stress", "race_scenarios")


@pytest.mark.parametrize("scenario", [
    # velk's C++ throw finds velk's own unwind tables without the loader.
    "loader_lock_against_throw.py",
    # The report's stack trace gives up the interpreter lock while it asks.
    "loader_lock_against_fault_backtrace.py",
])
def test_fault_does_not_wait_for_the_loader_under_the_interpreter_lock(run_python, scenario):
    with open(os.path.join(SCENARIOS, scenario)) as source:
        child = run_python(source.read(), prelude=False, timeout=30)
    assert child.returncode == 0, child.stderr[-2000:]
