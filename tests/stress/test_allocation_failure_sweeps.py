"""Allocation-failure sweeps over the first initialisation and every kind of
call (see nomemory_sweep.py for how each point is judged)."""

import concurrent.futures
import json
import os
import subprocess
import sys

import pytest

from stress_support import UNDER_VALGRIND

RUNNER = os.path.join(os.path.dirname(__file__), "nomemory_sweep.py")


def sweep_paths():
    done = subprocess.run([sys.executable, RUNNER, "--list"], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def run_sweep(path):
    env = dict(os.environ)
    # Warmed once in the runner, the fault-report stack trace costs each
    # aborting child almost nothing (see warm_fault_reports).
    env["VELK_BACKTRACE"] = "1"
    return subprocess.run([sys.executable, RUNNER, path], capture_output=True, text=True,
                          env=env, timeout=600)


@pytest.fixture(scope="session")
def sweep_runs(request):
    """The sweep runner of every path that this session tests, started
    together on first use, as many at a time as this process has CPUs: a
    sweep forks its children one after another, so one at a time would
    leave all CPUs but one idle."""
    paths = [item.callspec.params["path"] for item in request.session.items
             if "sweep_runs" in getattr(item, "fixturenames", ())]
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=os.process_cpu_count() or 1)
    try:
        yield {path: pool.submit(run_sweep, path) for path in paths}
    finally:
        pool.shutdown(cancel_futures=True)


@pytest.mark.stress
@pytest.mark.skipif(UNDER_VALGRIND, reason="forks hundreds of children; run without valgrind")
@pytest.mark.parametrize("path", sweep_paths())
def test_every_allocation_failure_ends_in_an_allowed_outcome(path, capfd, sweep_runs,
                                                             sweep_summaries):
    done = sweep_runs[path].result()
    assert done.returncode == 0, done.stderr[-5000:]
    summary = json.loads(done.stdout.strip().splitlines()[-1])
    sweep_summaries.append(summary)
    # A sweep that found nothing is only counted in the one line that
    # conftest.py prints for all sweeps at the end.
    if summary["interpreter_crashes"] or summary["failures"]:
        with capfd.disabled():
            print(f"\nsweep {path}: {summary['points']} allocation points, each failed alone and "
                  f"with every later one; {summary['aborts']} ended in an allowed abort, "
                  f"{summary['interpreter_lost_exceptions']} lost an exception inside the "
                  f"interpreter, {len(summary['interpreter_crashes'])} interpreter crashes, "
                  f"{len(summary['failures'])} failures")
            for crash in summary["interpreter_crashes"]:
                print(f"  interpreter crash at {crash['point']}: {crash['why']}\n{crash['backtrace']}")
    assert summary["failures"] == [], json.dumps(summary["failures"], indent=1)[:20000]
    assert summary["points"] < 5000
