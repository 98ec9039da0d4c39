"""Memory exhaustion for real: one allocation of the interpreter fails, at
each position in turn, around a call and around the first initialisation.
Every outcome is either the interpreter's MemoryError, the call's ordinary
result, or the fault exception with its report written before the caller's
except clause runs; the process can always make the next call."""

import ast
import os
import signal
from concurrent.futures import ThreadPoolExecutor

import pytest

from velk_testing import fault_reports

pytest.importorskip("_testcapi")

# Each attempt is bracketed on fd 2, so that the fault report of an attempt
# can be placed relative to its except clause.
CALLS = """
import sys

def attempt(args, first_failing):
    try:
        return ("ok", with_one_failing_allocation(first_failing, velk.sum_as_string, *args))
    except BaseException as caught:
        os.write(2, b"<<except>>\\n")
        return (type(caught).__name__, caught.args)

for args in ((123456, 1), (4294967296, 0), (1.5, 0)):
    for first_failing in range(24):
        os.write(2, b"<<attempt>>\\n")
        sys.last_exc = None
        outcome = attempt(args, first_failing)
        # What the interpreter's print of a pending exception left behind.
        print(repr((args, outcome, type(sys.last_exc).__name__)))
        assert velk.sum_as_string(2, 3) == "5"
"""

API_FAILED = ("NativeFault", ("Python API call failed",))


def ordinary_outcome(args, outcome):
    kind, value = outcome
    if args == (123456, 1):
        return outcome == ("ok", "123457")
    if args == (4294967296, 0):
        return outcome == ("OverflowError", ("out of range integral type conversion attempted",))
    return kind == "TypeError" and value[0].startswith("argument 'a': ")


def check_fault_reported_before_except(segment, text):
    """The report sits before the except clause's marker, and is the only one."""
    before_except = segment.split("<<except>>\n")[0]
    reports = fault_reports(before_except)
    assert [line for _, line in reports] == [text], segment
    assert "<<except>>" in segment


def test_calls_under_one_failing_allocation(run_python):
    child = run_python(CALLS)
    assert child.returncode == 0, child.stderr
    segments = child.stderr.split("<<attempt>>\n")[1:]
    results = [ast.literal_eval(line) for line in child.stdout.splitlines()]
    assert len(segments) == len(results)
    faults_by_call = {}
    for segment, (args, outcome, last_exc) in zip(segments, results):
        if outcome == API_FAILED:
            check_fault_reported_before_except(segment, "Python API call failed")
            # The interpreter prints the MemoryError that caused the fault
            # (PyErr_Print) just before velk's report, and keeps it as
            # sys.last_exc, as it does for an exception that ends a program.
            [(head, _)] = fault_reports(segment)
            assert segment[: head.start()].endswith("MemoryError\n"), segment
            assert last_exc == "MemoryError", segment
            faults_by_call[args] = faults_by_call.get(args, 0) + 1
        else:
            assert outcome == ("MemoryError", ()) or ordinary_outcome(args, outcome), outcome
            assert "velk: fault" not in segment
    # Each call has at least one allocation whose failure is a fault.
    assert set(faults_by_call) == {(123456, 1), (4294967296, 0), (1.5, 0)}


# The import system's load step for the already-found module: the same path
# as `import velk` minus the search, so that few of the failing positions fall
# before the module's own initialisation.
FIRST_IMPORT = """
import os, sys, importlib.util, importlib._bootstrap as bootstrap
from velk_testing import fault_types, with_failing_allocations

found = importlib.util.find_spec("velk")
try:
    first_failing = int(sys.argv[1])
    with_failing_allocations(first_failing, first_failing + int(sys.argv[2]), bootstrap._load, found)
except BaseException as caught:
    os.write(2, b"<<except>>\\n")
    outcome = (type(caught).__name__, caught.args)
else:
    outcome = ("ok",)
print(repr(outcome))
# The interpreter's own import bookkeeping does not always survive a failed
# allocation of its own; only a failure of the module's initialisation is
# followed by a second import here.
if outcome[0] == "NativeFault":
    import gc, velk
    # A type whose creation failed half-way is cyclic garbage until collected.
    gc.collect()
    print(repr((velk.sum_as_string(2, 3), velk.__all__, len(fault_types()))))
"""

# A successful import makes no fault exception type: the hand-over of the
# import's first fault makes it, and a failure there ends the process (below).
INIT_FAULT_TEXTS = {
    "Python API call failed",
    "could not append __name__ to __all__: MemoryError: ",
}


# With several failures in a row, the text that describes the MemoryError
# can fail to be made as well.
WINDOW_FAULT_TEXTS = INIT_FAULT_TEXTS | {"could not append __name__ to __all__: <unknown type>: "}


def first_import(run_python, first_failing, failing=1):
    """The first import with `failing` allocations in a row failing from the
    first_failing-th on: (outcome, stderr), the outcome already checked.
    With several failing, the fault exception type may be impossible to make
    for the hand-over too: then the trap's abort is the outcome."""
    child = run_python(FIRST_IMPORT, first_failing, failing, prelude=False)
    if failing > 1 and child.returncode == -signal.SIGABRT:
        assert fault_reports(child.stderr)[-1][1] == "uncaught panic at ffi boundary", child.stderr
        return "the trap's abort", child.stderr
    assert child.returncode == 0, (first_failing, child.returncode, child.stderr)
    outcome_line, *after = child.stdout.splitlines()
    outcome = ast.literal_eval(outcome_line)
    if outcome == ("ok",):
        assert "velk: fault" not in child.stderr
    elif outcome[0] == "NativeFault":
        [text] = outcome[1]
        assert text in (INIT_FAULT_TEXTS if failing == 1 else WINDOW_FAULT_TEXTS), (first_failing, text)
        check_fault_reported_before_except(child.stderr, text)
        # The next import initialises the module afresh, and the fault type
        # made on the way still exists only once.
        assert [ast.literal_eval(line) for line in after] == [("5", ["sum_as_string"], 1)]
    else:
        assert outcome in {
            ("MemoryError", ()),
            ("RuntimeError", ("can't allocate lock",)),
        }, (first_failing, outcome)
        assert "velk: fault" not in child.stderr
    return outcome, child.stderr


@pytest.fixture(scope="module")
def first_import_faults(run_python):
    """The first position of each fault text of the first import (see
    scan_first_import). The interpreter's own allocations during an import
    are not quite the same in every run (3.14 and 3.15 show it): now and
    then one that may fail without harm falls between the module's steps,
    and the scan ends there, short of the later ones. It runs again then,
    up to three times."""
    for _ in range(3):
        first_position = scan_first_import(run_python)
        if set(first_position) >= INIT_FAULT_TEXTS:
            break
    return first_position


def scan_first_import(run_python):
    """Scans the first import in order, one failing allocation per child, up
    to the first import that succeeds after the module's own allocations
    have been reached; positions beyond it belong to the import system's
    bookkeeping after initialisation. Checks every outcome on the way and
    returns the first position of each fault text."""
    first_position = {}
    batch = max(2, os.cpu_count() or 2)
    with ThreadPoolExecutor(batch) as pool:
        for start in range(0, 400, batch):
            positions = range(start, start + batch)
            outcomes = pool.map(lambda k: first_import(run_python, k), positions)
            for first_failing, (outcome, _) in zip(positions, outcomes):
                if outcome == ("ok",) and first_position:
                    return first_position
                if outcome[0] == "NativeFault":
                    first_position.setdefault(outcome[1][0], first_failing)
    pytest.fail("the first import never succeeded")


def test_first_import_under_one_failing_allocation(first_import_faults):
    assert set(first_import_faults) == INIT_FAULT_TEXTS


NOT_APPENDED = "could not append __name__ to __all__: MemoryError: "


def test_first_import_under_several_failing_allocations_in_a_row(run_python, first_import_faults):
    # Three failures in a row, at every position up to the module's last
    # step (later ones fall into the interpreter's own bookkeeping after
    # initialisation, which does not survive them): each import ends in an
    # allowed outcome (first_import checks it), and after a fault a later
    # import works. From the last step, the window reaches the creation of
    # the fault exception type for the hand-over.
    positions = range(first_import_faults[NOT_APPENDED] + 1)
    with ThreadPoolExecutor(max(2, os.cpu_count() or 2)) as pool:
        outcomes = [outcome for outcome, _ in
                    pool.map(lambda k: first_import(run_python, k, failing=3), positions)]
    # The windows reach the module's own steps, and the type's creation.
    assert any(outcome[0] == "NativeFault" for outcome in outcomes), outcomes
    assert "the trap's abort" in outcomes


ALL_FAIL_FROM = """
import os, sys, importlib.util, importlib._bootstrap as bootstrap
from velk_testing import with_failing_allocations

found = importlib.util.find_spec("velk")
os.write(2, b"<<load>>\\n")
# The same frames as in FIRST_IMPORT, so that the positions match.
with_failing_allocations(int(sys.argv[1]), 0, bootstrap._load, found)
"""


@pytest.mark.parametrize("fault_text", sorted(INIT_FAULT_TEXTS))
def test_fault_type_that_cannot_be_made_for_the_hand_over_ends_the_process(
    run_python, first_import_faults, fault_text
):
    # From the position where one failure gave `fault_text`, every allocation
    # fails: the fault exception type cannot be made for the hand-over either.
    child = run_python(ALL_FAIL_FROM, first_import_faults[fault_text], prelude=False)
    assert child.returncode == -signal.SIGABRT, child.stderr
    reports = [text for _, text in fault_reports(child.stderr.split("<<load>>\n", 1)[1])]
    assert reports[-1] == "uncaught panic at ffi boundary"
    # The hand-over's own attempt to make the type is the fault that escaped.
    assert reports[-2].startswith("Failed to initialize new exception type.: ")
    assert reports[0].startswith(fault_text.split(":")[0])
