"""Helpers for the initialisation tests that need a process of their own.

Most of these tests are about the first call of PyInit_velk in a process, so
each runs a child interpreter that has not imported velk yet. The child calls
the init function directly through ctypes where the import machinery would
get in the way (it runs a single-phase init of a subinterpreter in the main
interpreter, and it caches modules in sys.modules).
"""

import subprocess

import pytest

from velk_testing import reported, run_python

IMPORT_REFUSED = (
    "velk does not support subinterpreters: it can be imported by one "
    "interpreter per process only, the first that imports it"
)

# Shared by the child's main interpreter and the subinterpreters it starts.
COMMON = r'''
import ctypes
from velk_testing import *

def calls_allocate_nothing_around_them():
    """Whether ctypes makes a call without arguments, whose result needs no
    new object, without an allocation of its own: then every allocation
    that fails during such a call of the init function is the init
    function's, and comes after its claim, which allocates nothing."""
    probe = ctypes.PyDLL(None).Py_IsInitialized
    probe.restype = ctypes.c_int
    return all(outcome(with_one_failing_allocation, index, probe) == (1, None)
               for index in range(4))

def init_function(restype=ctypes.py_object):
    # PyDLL: the call keeps the interpreter lock, as the import machinery does.
    function = ctypes.PyDLL(VELK_PATH).PyInit_velk
    function.restype = restype
    return function

def is_expected_failure(exc):
    """What the module may raise when one allocation fails during init."""
    if type(exc) is MemoryError:
        return True
    if not is_fault_type(type(exc)):
        return False
    text = str(exc)
    return (text == "Python API call failed"
            or text.startswith("could not append __name__ to __all__: MemoryError"))

def fail_first_creation(function, refusal):
    """Makes calls of function fail, one allocation at a time, until one is
    refused with `refusal` ("MemoryError" or "NativeFault") from inside the
    module's creation, so that the calling interpreter has claimed the
    module (every failure falls inside the init function: see
    calls_allocate_nothing_around_them). Returns the outcomes as (type
    name, text) pairs."""
    assert calls_allocate_nothing_around_them()
    outcomes = []
    for index in range(200):
        result, exc = outcome(with_one_failing_allocation, index, function)
        if exc is None:
            raise AssertionError(f"init succeeded before the wanted failure: {outcomes}")
        outcomes.append((type(exc).__name__, str(exc)))
        if not is_expected_failure(exc):
            raise AssertionError(f"unexpected failure: {outcomes[-1]}")
        if type(exc).__name__ == refusal:
            return outcomes
    raise AssertionError("no allocation failure reached the module's creation")
'''

CHILD_PRELUDE = r'''
import ast, gc, importlib.util, os, sys, textwrap, threading, time, types, weakref

VELK_PATH = importlib.util.find_spec("velk").origin
assert "velk" not in sys.modules
''' + COMMON + r'''

def in_subinterp(source):
    """Runs source in a new subinterpreter and returns what it reports:
    ("ok", repr(result)) where source sets `result`, or (exception type
    name, text). Exceptions inside the subinterpreter are only printed, so
    the outcome comes back through a pipe."""
    import _testcapi
    read_end, write_end = os.pipe()
    code = (
        f"VELK_PATH = {VELK_PATH!r}\n" + COMMON_SOURCE +
        "import os\n"
        "try:\n" + textwrap.indent(textwrap.dedent(source), "    ") + "\n"
        "    outcome = ('ok', repr(result))\n"
        "except BaseException as exc:\n"
        "    outcome = (type(exc).__name__, str(exc))\n"
        f"os.write({write_end}, repr(outcome).encode())\n"
    )
    status = _testcapi.run_in_subinterp(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as reader:
        data = reader.read()
    assert status == 0, f"subinterpreter code failed to run: {status}"
    return ast.literal_eval(data.decode())

def join_all(threads, seconds):
    """Joins threads within one shared deadline; returns how many still run."""
    deadline = time.monotonic() + seconds
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    return sum(thread.is_alive() for thread in threads)
'''

_LEAKS_ON_STDERR = (
    "uncaught panic at ffi boundary",
    "fatal runtime error",
    "memory allocation of",
)


def run_child(body, timeout=60):
    """Runs body after the prelude in a fresh interpreter and returns the
    observations of its report(...) call. A crash, a hang or an abort line
    on standard error fails the test."""
    try:
        child = run_python(body, prelude=f"COMMON_SOURCE = {COMMON!r}\n" + CHILD_PRELUDE,
                           timeout=timeout)
    except subprocess.TimeoutExpired as hung:
        message = f"child still running after {timeout} s; stderr so far:\n{hung.stderr}"
    else:
        message = None
    if message is not None:
        pytest.fail(message, pytrace=False)
    for line in _LEAKS_ON_STDERR:
        assert line not in child.stderr, child.stderr
    return reported(child)
