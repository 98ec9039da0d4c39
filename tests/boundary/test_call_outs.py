"""Hostile Python code at every place where velk runs Python code: an
argument's __index__, str() of keyword names, exceptions and their
arguments, the release of the last reference (__del__), sys.unraisablehook,
sys.excepthook and sys.stderr. Whatever that code does (raise anything, call
velk again, replace the hooks, sleep while the interpreter shuts down),
the caller gets an exception or a result and the process goes on. Each case
runs in a child process, because the faults these tests guard against
crash or hang it."""

import sys

import pytest

from velk_testing import reported, stdout_at_clean_exit

pytest.importorskip("_testcapi")

# The objects the cases are made of, beside those of velk_testing; NativeFault
# comes from the prelude.
HOSTILE = """
import threading, time

def raising(exception):
    # The same exception object at every call: the case decides what else
    # holds it, and so when its last reference goes.
    return Raising(lambda: exception)

class StrRaisesFault:
    def __str__(self):
        raise NativeFault(StrRaisesFault())

class Stream:
    def __init__(self, write):
        self.write = write
    def flush(self):
        pass

def shown_outcome(call):
    try:
        result = call()
    except BaseException as caught:
        return [type(caught).__name__, [str(a) for a in caught.args]]
    return ["returned", result]
"""

TYPE_NAME_UNPRINTABLE_TOO = """
class Name(str):
    def __str__(self):
        raise ValueError("no text")
Name.__name__ = Name("Name")
"""

CALL = """
{setup}
report(outcome=shown_outcome(lambda: {call}), next_call=velk.sum_as_string(2, 3))
"""

UNEXPECTED = "sum_as_string() got an unexpected keyword argument '{}'"
UNPRINTABLE_KEYWORD = "velk.sum_as_string(1, 2, **{UnprintableName('c'): 3})"
FAULT_FROM_INDEX = "velk.sum_as_string(raising(NativeFault('x')), 0)"
REENTER_WITH_FAULT = "velk.sum_as_string(raising(NativeFault('inner')), 0)"

# (call-out, what its Python code does): setup, call, what the caller gets.
CASES = {
    ("str of a keyword", "its type's name is unprintable too"): (
        TYPE_NAME_UNPRINTABLE_TOO,
        "velk.sum_as_string(1, 2, **{Name('c'): 3})",
        ["TypeError", [UNEXPECTED.format("<unprintable object>")]],
    ),
    ("str of a keyword", "raises the fault exception"): (
        "class Name(str):\n    def __str__(self):\n        raise NativeFault('from the name')",
        "velk.sum_as_string(1, 2, **{Name('c'): 3})",
        ["NativeFault", ["from the name"]],
    ),
    # The interpreter's recursion limit ends it; a lower one keeps the C
    # stack small enough for the sanitizer build's larger frames.
    ("str of a keyword", "calls velk with itself"): (
        "sys.setrecursionlimit(200)\nclass Name(str):\n    def __str__(self):\n"
        "        return velk.sum_as_string(1, 2, **{Name('c'): 3})",
        "velk.sum_as_string(1, 2, **{Name('c'): 3})",
        ["TypeError", [UNEXPECTED.format("<unprintable Name object>")]],
    ),
    ("__index__", "raises KeyboardInterrupt"): (
        "",
        "velk.sum_as_string(raising(KeyboardInterrupt('stop')), 0)",
        ["KeyboardInterrupt", ["stop"]],
    ),
    ("__index__", "calls velk, which faults"): (
        "class Index:\n    def __index__(self):\n        return int(" + REENTER_WITH_FAULT + ")",
        "velk.sum_as_string(Index(), 0)",
        ["NativeFault", ["inner"]],
    ),
    ("__index__", "calls velk without end"): (
        "class Index:\n    def __index__(self):\n        return int(velk.sum_as_string(Index(), 0))",
        "velk.sum_as_string(Index(), 0)",
        ["RecursionError", ["maximum recursion depth exceeded"]],
    ),
    ("str of a fault exception", "raises a fault exception that does the same"): (
        "",
        "velk.sum_as_string(raising(NativeFault(StrRaisesFault())), 0)",
        ["NativeFault", ["Unwrapped panic from Python code"]],
    ),
    ("str of a TypeError's argument", "raises the fault exception"): (
        "class Message:\n    def __str__(self):\n        raise NativeFault('from the message')",
        "velk.sum_as_string(raising(TypeError(Message())), 0)",
        ["NativeFault", ["from the message"]],
    ),
    ("__del__ of a TypeError's argument", "calls velk with another such error"): (
        "class Message:\n    def __str__(self):\n        return 'message'\n"
        "    def __del__(self):\n        velk.sum_as_string(raising(TypeError(Message())), 0)",
        "velk.sum_as_string(raising(TypeError(Message())), 0)",
        ["TypeError", ["argument 'a': message"]],
    ),
    ("sys.unraisablehook", "raises"): (
        "def hook(report):\n    raise NativeFault('from the hook')\nsys.unraisablehook = hook",
        UNPRINTABLE_KEYWORD,
        ["TypeError", [UNEXPECTED.format("<unprintable UnprintableName object>")]],
    ),
    ("sys.unraisablehook", "is not callable"): (
        "sys.unraisablehook = 42",
        UNPRINTABLE_KEYWORD,
        ["TypeError", [UNEXPECTED.format("<unprintable UnprintableName object>")]],
    ),
    ("sys.unraisablehook", "calls velk with the same keyword"): (
        "sys.unraisablehook = lambda report: " + UNPRINTABLE_KEYWORD,
        UNPRINTABLE_KEYWORD,
        ["TypeError", [UNEXPECTED.format("<unprintable UnprintableName object>")]],
    ),
    ("sys.stderr of the unraisable report", "calls velk for every line"): (
        "sys.stderr = Stream(lambda text: " + UNPRINTABLE_KEYWORD + ")",
        UNPRINTABLE_KEYWORD,
        ["TypeError", [UNEXPECTED.format("<unprintable UnprintableName object>")]],
    ),
    ("sys.excepthook", "raises"): (
        "def hook(*exc_info):\n    raise NativeFault('from the hook')\nsys.excepthook = hook",
        FAULT_FROM_INDEX,
        ["NativeFault", ["x"]],
    ),
    ("sys.excepthook", "is None"): ("sys.excepthook = None", FAULT_FROM_INDEX, ["NativeFault", ["x"]]),
    ("sys.excepthook", "calls velk, which faults"): (
        "sys.excepthook = lambda *exc_info: " + REENTER_WITH_FAULT,
        FAULT_FROM_INDEX,
        ["NativeFault", ["x"]],
    ),
    ("sys.stderr of the resumed fault", "calls velk, which faults, for every line"): (
        "sys.stderr = Stream(lambda text: " + REENTER_WITH_FAULT + ")",
        FAULT_FROM_INDEX,
        ["NativeFault", ["x"]],
    ),
    ("__init__ of the fault exception type", "raises"): (
        "index = raising(NativeFault('x'))\n"
        "def init(self, *args):\n    raise ValueError('from init')\nNativeFault.__init__ = init",
        "velk.sum_as_string(index, 0)",
        ["ValueError", ["from init"]],
    ),
}


@pytest.mark.parametrize(("setup", "call", "expected"), CASES.values(), ids=[" / ".join(k) for k in CASES])
def test_hostile_call_out_gives_the_caller_an_outcome(run_python, setup, call, expected):
    child = run_python(HOSTILE + CALL.format(setup=setup, call=call))
    assert "Fatal Python error" not in child.stderr
    assert reported(child) == {"outcome": expected, "next_call": "5"}


# A daemon thread runs Python code called by velk, which waits until the
# main thread is shutting down the interpreter; waking then, it asks for the
# interpreter lock, and CPython 3.13 ends it by unwinding its stack. velk
# parks it instead: its frames hold references that only the lock allows to
# release. The main thread sees where the thread stopped.
AT_SHUTDOWN = """
import types

shutting_down = threading.Event()
in_call_out = threading.Event()

def wait_for_shutdown(*ignored):
    in_call_out.set()
    while not shutting_down.is_set():
        time.sleep(0.01)
    return "waited"

class Waiting:
    def __index__(self):
        return int(wait_for_shutdown())
    def __str__(self):
        return wait_for_shutdown()

class WaitingName(str):
    def __str__(self):
        return wait_for_shutdown()

class WaitingDel:
    def __str__(self):
        return "message"
    def __del__(self):
        wait_for_shutdown()

class IndexRaisingWaitingDel:
    # Nothing but the exception holds the argument, so velk's release of the
    # exception is the last.
    def __index__(self):
        raise TypeError(WaitingDel())

{setup}

def run():
    native_ids.append(threading.get_native_id())
    try:
        {call}
    except BaseException:
        pass

native_ids = []
threading.Thread(target=run, daemon=True).start()
in_call_out.wait()

class Late:
    # Runs while modules are torn down, when the interpreter is finalizing.
    # Builtins may be gone by then; what it uses comes in as defaults.
    def __del__(self, write=os.write, state_of=thread_state):
        shutting_down.set()
        write(1, state_of(native_ids[0]).encode())

holder = types.ModuleType("holder")
holder.late = Late()
sys.modules["holder"] = holder
"""

SHUTDOWN_CASES = {
    "__index__": ("", "velk.sum_as_string(Waiting(), 0)"),
    "str of a TypeError's argument": ("", "velk.sum_as_string(raising(TypeError(Waiting())), 0)"),
    # The lone surrogate makes velk show the name with str().
    "str of a keyword": ("", "velk.sum_as_string(1, 2, **{WaitingName('\\udcff'): 3})"),
    "__del__ of a TypeError's argument": (
        "",
        "velk.sum_as_string(IndexRaisingWaitingDel(), 0)",
    ),
    "sys.unraisablehook": ("sys.unraisablehook = wait_for_shutdown", UNPRINTABLE_KEYWORD),
    "str of a fault exception": ("", "velk.sum_as_string(raising(NativeFault(Waiting())), 0)"),
    "sys.excepthook": ("sys.excepthook = wait_for_shutdown", FAULT_FROM_INDEX),
    "sys.stderr": ("sys.stderr = Stream(wait_for_shutdown)", FAULT_FROM_INDEX),
    "__init__ of the fault exception type": (
        "index = raising(NativeFault('x'))\nNativeFault.__init__ = wait_for_shutdown",
        "velk.sum_as_string(index, 0)",
    ),
}


@pytest.mark.parametrize(("setup", "call"), SHUTDOWN_CASES.values(), ids=list(SHUTDOWN_CASES))
def test_thread_ended_by_shutdown_inside_a_call_out_is_parked(run_python, setup, call):
    child = run_python(HOSTILE + AT_SHUTDOWN.format(setup=setup, call=call))
    assert stdout_at_clean_exit(child) == "parked"


# A daemon thread makes the module for the first time, and the creation runs
# Python code (sys.excepthook, as the interpreter runs out of memory) that
# waits for ever. When the shutting-down interpreter then asks for the
# module, its creation can never finish: velk faults instead of waiting.
CREATOR_STUCK_AT_SHUTDOWN = """
import ctypes, importlib.util, os, sys, threading, time, types, _testcapi
from velk_testing import outcome, with_one_failing_allocation

init = ctypes.PyDLL(importlib.util.find_spec("velk").origin).PyInit_velk
init.restype = ctypes.py_object
stuck_read, stuck_write = os.pipe()

def hook(*exc_info):
    _testcapi.remove_mem_hooks()
    os.write(stuck_write, b"x")
    while True:
        time.sleep(0.01)

def create(main=threading.main_thread().native_id):
    # The failing allocations must be this thread's own: first wait until
    # the main thread is blocked reading the pipe.
    while True:
        with open(f"/proc/self/task/{main}/syscall") as syscall:
            if syscall.read().split()[0] == "0":
                break
        time.sleep(0.01)
    for index in range(300):
        outcome(with_one_failing_allocation, index, init)

sys.excepthook = hook
threading.Thread(target=create, daemon=True).start()
os.read(stuck_read, 1)

class Late:
    def __del__(self, write=os.write, init=init, repr=repr, everything=BaseException):
        try:
            outcome = repr(init())
        except everything as caught:
            outcome = repr(caught)
        write(1, outcome.encode())

holder = types.ModuleType("holder")
holder.late = Late()
sys.modules["holder"] = holder
"""


def test_creation_that_shutdown_stopped_is_not_waited_for(run_python):
    child = run_python(CREATOR_STUCK_AT_SHUTDOWN, prelude=False)
    assert stdout_at_clean_exit(child) == (
        "NativeFault('a process-wide value is being created by a thread that interpreter"
        " shutdown has stopped')"
    )
