"""The child-process runner of the fault-containment tests: faults write to
file descriptor 2 directly and some end the process, so most checks run in
a fresh interpreter whose standard streams the test reads back."""

import pytest

import velk_testing

# Imports velk in the child and finds the fault exception type without
# provoking a fault: the first import has already created it.
FAULT_TYPE_PRELUDE = """\
import os, sys, velk
from velk_testing import *

NativeFault = the_fault_type()

def sum_with_first_allocation_failing(*args):
    # The result str is the call's first allocation, so this faults with
    # "Python API call failed".
    return with_one_failing_allocation(0, velk.sum_as_string, *args)
"""


@pytest.fixture(scope="session")
def run_python():
    """velk_testing.run_python, with FAULT_TYPE_PRELUDE unless `prelude` is
    False."""

    def run(code, *args, prelude=True, **kwargs):
        return velk_testing.run_python(
            code, *args, prelude=FAULT_TYPE_PRELUDE if prelude else "", **kwargs)

    return run
