"""An embedding application that finalizes the interpreter and starts a new
one in the same process: the new main interpreter has id 0 again, but the
module and the fault exception type that velk keeps belong to the one that
ended, so its import is refused. And the import that cannot arrange to
learn of that end is refused too."""

import os
import subprocess
from pathlib import Path

import pytest

from velk_init_helpers import run_child
from velk_testing import TESTS_DIR, reported

ENDED = (
    "velk belongs to an interpreter that has ended: it can be imported by one "
    "interpreter per process only, the first that imports it"
)

SECOND_INTERPRETER = """
import importlib, sys
from velk_testing import fault_types, outcome, report

outcomes = []
for _ in range(2):
    module, error = outcome(importlib.import_module, "velk")
    outcomes.append(module.sum_as_string(2, 3) if error is None else (type(error).__name__, str(error)))
report(outcomes=outcomes, fault_types=len(fault_types()))
"""


@pytest.fixture(scope="module")
def restarted_interpreter():
    build = os.environ.get("VELK_BUILD_DIR")
    if not build:
        pytest.skip("needs the build folder (VELK_BUILD_DIR) and its test programs")
    if "VELK_BUILD_TESTS:BOOL=ON" not in Path(build, "CMakeCache.txt").read_text():
        pytest.skip("the build was configured without its test programs")
    program = Path(build, "tests", "velk_restarted_interpreter")
    assert program.is_file(), program
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join((TESTS_DIR, build))
    env.pop("VELK_BACKTRACE", None)

    def run(first, second):
        return subprocess.run([program, first, second], env=env, text=True,
                              capture_output=True, timeout=60)

    return run


@pytest.mark.parametrize(
    "first, outcomes, fault_types",
    [
        # The module and its fault exception type, made by a first fault,
        # stay with the first main interpreter; neither is handed to the
        # second.
        ("import velk; from velk_testing import the_fault_type; the_fault_type();"
         " assert velk.sum_as_string(2, 3) == '5'", [("ImportError", ENDED)] * 2, 0),
        # Nothing was claimed: the new interpreter is the first, and its
        # import makes no fault exception type.
        ("import sys", ["5", "5"], 0),
    ],
    ids=["imported-by-the-first", "not-imported-before"],
)
def test_import_in_a_restarted_interpreter(restarted_interpreter, first, outcomes, fault_types):
    child = restarted_interpreter(first, SECOND_INTERPRETER)
    assert "Traceback" not in child.stderr, child.stderr
    assert reported(child) == {"outcomes": outcomes, "fault_types": fault_types}


def test_import_without_room_for_the_end_marker_is_refused_each_time():
    # Every Py_AtExit slot taken by a function that does nothing harmful at
    # exit; the refused import claims nothing, so the next one is refused
    # alike, and a subinterpreter is told the same.
    seen = run_child(
        """
        import io
        getpid = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
        at_exit = ctypes.pythonapi.Py_AtExit
        at_exit.argtypes = [ctypes.c_void_p]
        while at_exit(getpid) == 0:
            pass
        outcomes = []
        for _ in range(2):
            _, error = outcome(importlib.import_module, "velk")
            outcomes.append((type(error).__name__, str(error)))
        sys.stderr = printed = io.StringIO()
        outcomes.append(in_subinterp("import velk"))
        sys.stderr = sys.__stderr__
        report(outcomes=outcomes, printed=printed.getvalue(), imported="velk" in sys.modules)
        """
    )
    refusal = ("ImportError", "velk cannot be imported: Py_AtExit has no room left for the "
               "function that marks the end of the interpreter that imports it")
    assert seen["outcomes"][:2] == [refusal] * 2
    assert not seen["imported"]
    in_subinterpreter = seen["outcomes"][2]
    if in_subinterpreter != refusal:
        # Later CPython releases (3.13.15 and 3.14, for example) run an
        # extension's init function for a subinterpreter with the main
        # interpreter active; when it fails they print its exception there
        # and raise an ImportError in their own words in the subinterpreter.
        assert in_subinterpreter[0] == "ImportError", in_subinterpreter
        assert refusal[1] in seen["printed"], seen["printed"]
