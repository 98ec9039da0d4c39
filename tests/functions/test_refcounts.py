"""sum_as_string takes and keeps no reference to what it is given: the
reference counts of argument objects, keyword names and the fault exception
type are the same after many calls, on every path of the shared table."""

import sys

import _testcapi
import pytest

from call_paths import PATH_NAMES, call_paths
from velk_testing import the_fault_type


@pytest.mark.parametrize("path", PATH_NAMES)
def test_reference_counts_do_not_drift(path, function, refcounts_stable):
    values, kwnames, watched = call_paths(the_fault_type())[path]
    # A recording hook would keep the reports of unprintable objects alive,
    # and the resumed fault's traceback goes to sys.excepthook.
    previous = sys.unraisablehook, sys.excepthook
    sys.unraisablehook = lambda report: None
    sys.excepthook = lambda *exc_info: None
    try:
        refcounts_stable(lambda: _testcapi.pyobject_vectorcall(function, values, kwnames), *watched)
    finally:
        sys.unraisablehook, sys.excepthook = previous
