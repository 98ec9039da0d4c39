"""The child-process runner of the fault-containment tests: faults write to
file descriptor 2 directly and some end the process, so most checks run in
a fresh interpreter whose standard streams the test reads back."""

import pytest

import velk_testing

# Imports velk in the child, with a helper that makes one call fault.
PRELUDE = """\
import os, sys, velk
from velk_testing import *

def sum_with_first_allocation_failing(*args):
    # The result str is the call's first allocation, so this faults with
    # "Python API call failed".
    return with_one_failing_allocation(0, velk.sum_as_string, *args)
"""

# velk makes the fault exception type on a process's first fault. A child
# whose code names the type has it made by a first fault whose report goes
# nowhere; every other child's first fault is its own, as the tests of the
# report's first-time set-up need.
FAULT_TYPE_LINE = "NativeFault = the_fault_type()\n"


@pytest.fixture(scope="session")
def run_python():
    """velk_testing.run_python, with PRELUDE (and the fault type where the
    code names NativeFault) unless `prelude` is False."""

    def run(code, *args, prelude=True, **kwargs):
        if prelude:
            prelude = PRELUDE + (FAULT_TYPE_LINE if "NativeFault" in code else "")
        return velk_testing.run_python(code, *args, prelude=prelude or "", **kwargs)

    return run
