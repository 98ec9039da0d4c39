"""Threads that meet the end of the interpreter while velk has given up the
interpreter lock, and Python code that asks for a process-wide value while
that same thread is creating it."""

import pytest

pytest.importorskip("_testcapi")

# Daemon threads keep converting arguments whose errors velk makes into
# exception objects, which gives up and takes back the interpreter lock;
# the main thread ends the interpreter under them.
DAEMONS_AT_EXIT = """
import threading, time

def spin(call):
    while True:
        try:
            call()
        except (TypeError, OverflowError):
            pass

calls = [lambda: velk.sum_as_string(1.5, 0), lambda: velk.sum_as_string(1, None),
         lambda: velk.sum_as_string(2**40, 0)]
for call in calls:
    threading.Thread(target=spin, args=(call,), daemon=True).start()
time.sleep(0.05)
"""


@pytest.mark.parametrize("attempt", range(8))
def test_daemon_threads_in_velk_do_not_break_interpreter_exit(run_python, attempt):
    child = run_python(DAEMONS_AT_EXIT)
    assert child.returncode == 0, child.stderr
    assert "terminate called" not in child.stderr
    assert "Fatal Python error" not in child.stderr


# The creation of the module runs Python code when it must print an error
# (sys.excepthook, under PyErr_Print); that code asks for the module again.
# The module is made by PyInit_velk alone here, without an import.
REENTRY = """
import ctypes, importlib.util, sys, types
from velk_testing import outcome, with_one_failing_allocation

init = ctypes.PyDLL(importlib.util.find_spec("velk").origin).PyInit_velk
init.restype = ctypes.py_object
nested = []

def hook(kind, value, tb):
    try:
        nested.append(init())
    except BaseException as caught:
        nested.append(caught)

sys.excepthook = hook
for index in range(300):
    module, _ = outcome(with_one_failing_allocation, index, init)
    if nested or isinstance(module, types.ModuleType):
        break
print(repr(nested[0]) if nested else "no nested call")
print("next:", init() is init(), init().sum_as_string(2, 3))
"""


def test_creation_asked_for_again_on_its_own_thread_faults_instead_of_waiting(run_python):
    child = run_python(REENTRY, prelude=False)
    assert child.returncode == 0, child.stderr
    first, after = child.stdout.splitlines()
    assert first == (
        "NativeFault('a process-wide value was asked for again while it was being created')"
    )
    assert after == "next: True 5"
