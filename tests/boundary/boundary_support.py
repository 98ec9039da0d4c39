"""What the fault-containment tests share: the child prelude that finds the
fault exception type, and parsers for what the module writes to standard
error."""

import re

# Finds the fault exception type in a child without provoking a fault: the
# first import has already created it.
FAULT_TYPE_PRELUDE = """\
import os, sys, velk

def native_fault_types():
    return [c for c in BaseException.__subclasses__() if c.__name__ == "NativeFault"]

[NativeFault] = native_fault_types()

def sum_with_first_allocation_failing(*args):
    # The result str is the call's first allocation, so this faults with
    # "Python API call failed".
    import _testcapi
    _testcapi.set_nomemory(0, 1)
    try:
        return velk.sum_as_string(*args)
    finally:
        _testcapi.remove_mem_hooks()
"""

REPORT_HEAD = re.compile(
    r'^velk: fault in thread (?P<tid>\d+) "(?P<name>[^"]*)" at '
    r"(?P<file>src/[\w/]+\.(?:cpp|h)):(?P<line>\d+):(?P<column>\d+)$",
    re.MULTILINE,
)

RESUMPTION_BANNER = (
    "--- velk: resuming a native fault after fetching a fault exception from Python ---"
)


def fault_reports(stderr):
    """(head match, text line) for every fault report in `stderr`."""
    reports = []
    for head in REPORT_HEAD.finditer(stderr):
        rest = stderr[head.end() + 1 :]
        reports.append((head, rest.split("\n", 1)[0]))
    return reports
