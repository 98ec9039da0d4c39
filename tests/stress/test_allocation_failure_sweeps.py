"""Allocation-failure sweeps over the first initialisation and every kind of
call (see nomemory_sweep.py for how each point is judged)."""

import json
import os
import platform
import subprocess
import sys

import pytest

from stress_support import UNDER_VALGRIND

RUNNER = os.path.join(os.path.dirname(__file__), "nomemory_sweep.py")


def sweep_paths():
    done = subprocess.run([sys.executable, RUNNER, "--list"], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


@pytest.mark.stress
@pytest.mark.skipif(UNDER_VALGRIND, reason="forks hundreds of children; run without valgrind")
@pytest.mark.parametrize("path", sweep_paths())
def test_every_allocation_failure_ends_in_an_allowed_outcome(path, capfd):
    env = dict(os.environ)
    # Warmed once in the runner, the fault-report stack trace costs each
    # aborting child almost nothing (see warm_fault_reports).
    env["VELK_BACKTRACE"] = "1"
    done = subprocess.run([sys.executable, RUNNER, path], capture_output=True, text=True,
                          env=env, timeout=600)
    assert done.returncode == 0, done.stderr[-5000:]
    summary = json.loads(done.stdout.strip().splitlines()[-1])
    with capfd.disabled():
        print(f"\nsweep {path}: {summary['points']} allocation points, each failed alone and "
              f"with every later one; {summary['aborts']} ended in an allowed abort, "
              f"{summary['interpreter_lost_exceptions']} lost an exception inside the "
              f"interpreter, {len(summary['interpreter_crashes'])} interpreter crashes")
        if summary["interpreter_lost_exceptions"]:
            print(f"  (a lost exception is CPython {platform.python_version()}'s own SystemError for a"
                  " function that is not velk's, seen with or without the module: counted, not failed)")
        for crash in summary["interpreter_crashes"]:
            print(f"  interpreter crash at {crash['point']}: {crash['why']}\n{crash['backtrace']}")
    assert summary["failures"] == [], json.dumps(summary["failures"], indent=1)[:20000]
    assert summary["points"] < 5000
