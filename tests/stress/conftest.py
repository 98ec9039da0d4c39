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

import pytest

from velk_testing import the_fault_type


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "stress: slow systematic checks (allocation-failure sweeps, fuzzing, leak and race loops)",
    )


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
