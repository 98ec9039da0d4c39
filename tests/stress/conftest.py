"""Shared settings of the stress suite.

Environment knobs (all optional):
  VELK_STRESS_SCALE   factor for loop counts and fuzz time (default 1; the
                      valgrind run uses a small one)
  VELK_FUZZ_SECONDS   how long the differential fuzz runs (default 30)
  VELK_FUZZ_SEED      its seed; "random" picks one and prints it
  VELK_UNDER_ASAN     set by scripts/stress for the AddressSanitizer run
  VELK_UNDER_VALGRIND set by scripts/stress for the memcheck run
"""

import gc
import platform

import pytest

from velk_testing import the_fault_type


SWEEP_SUMMARIES = pytest.StashKey[list]()
LOST_NOTE = (f" (CPython {platform.python_version()}'s own SystemError for a function that is not velk's, seen with or"
             " without the module: counted, not failed)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "stress: slow systematic checks (allocation-failure sweeps, fuzzing, leak and race loops)",
    )


@pytest.fixture
def sweep_summaries(request):
    """The summaries of the allocation-failure sweeps run so far; the test
    of each sweep adds its own."""
    return request.config.stash.setdefault(SWEEP_SUMMARIES, [])


def pytest_terminal_summary(terminalreporter, config):
    summaries = config.stash.get(SWEEP_SUMMARIES, [])
    if not summaries:
        return

    def total(key):
        return sum(len(s[key]) if isinstance(s[key], list) else s[key] for s in summaries)

    lost = total("interpreter_lost_exceptions")
    terminalreporter.write_line(
        f"allocation-failure sweeps: {len(summaries)} {'path' if len(summaries) == 1 else 'paths'}, "
        f"{total('points')} allocation points, each failed alone and with every later one; "
        f"{total('aborts')} ended in an allowed abort, {lost} lost an exception inside the "
        f"interpreter{LOST_NOTE if lost else ''}, {total('interpreter_crashes')} interpreter "
        f"crashes, {total('failures')} failures")


@pytest.fixture(scope="session")
def velk():
    import velk as module

    return module


@pytest.fixture(scope="session")
def native_fault(velk):
    """The fault exception type; the first import creates it. A creation that
    failed half-way in an earlier test may leave a dead copy until collected."""
    gc.collect()
    return the_fault_type()
