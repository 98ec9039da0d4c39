"""velk in the first process of a PID namespace, as a container's init is:
process id 1 is a holder like any other, so neither an empty process-wide
value nor the free report lock may look like that process's own claim."""

import subprocess

import pytest

from velk_testing import API_FAILED, fault_reports, reported

pytest.importorskip("_testcapi")

# Ends the namespace's first process with unshare itself, should it hang.
AS_PROCESS_ONE = ("unshare", "--pid", "--fork", "--kill-child")


def can_start_process_one():
    try:
        return subprocess.run([*AS_PROCESS_ONE, "true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


pytestmark = pytest.mark.skipif(
    not can_start_process_one(), reason="no new PID namespace here (unshare needs root or user namespaces)")

FIRST_IMPORT = """
import os, velk
from velk_testing import report
report(pid=os.getpid(), result=velk.sum_as_string(2, 3))
"""

FIRST_REPORT = """
_, caught = outcome(sum_with_first_allocation_failing, 123456, 1)
report(pid=os.getpid(), caught=repr(caught), next_call=velk.sum_as_string(2, 3))
"""


def test_the_first_import_creates_the_module(run_python):
    child = run_python(FIRST_IMPORT, prelude=False, launcher=AS_PROCESS_ONE, timeout=30)
    assert reported(child) == {"pid": 1, "result": "5"}


def test_the_first_fault_report_comes_out(run_python):
    child = run_python(FIRST_REPORT, launcher=AS_PROCESS_ONE, timeout=30)
    assert reported(child) == {
        "pid": 1, "caught": f"NativeFault({API_FAILED!r})", "next_call": "5"}
    assert [(head["name"], text) for head, text in fault_reports(child.stderr)] == [
        ("python", API_FAILED)], child.stderr
