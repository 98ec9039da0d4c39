"""Threads that meet the end of the interpreter while velk has given up the
interpreter lock, and Python code that asks for a process-wide value while
that same thread is creating it."""

from pathlib import Path

import pytest

from velk_testing import reported, stdout_at_clean_exit

pytest.importorskip("_testcapi")

# Daemon threads keep converting arguments whose errors velk makes into
# exception objects, which gives up and takes back the interpreter lock;
# the main thread ends the interpreter under them. The race stage runs the
# same program hundreds of times, pinned to one CPU and to two.
DAEMONS_AT_EXIT = (Path(__file__).parents[1] / "stress" / "race_scenarios"
                   / "daemon_threads_remap_at_exit.py").read_text()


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


# The main thread's first creation of the module fails while a daemon thread
# waits for it with the interpreter lock given up. Woken, that thread takes
# the cell over and asks for the lock, which the main thread keeps until it
# shuts the interpreter down; shutdown ends the thread there, and velk parks
# it after giving the cell back. A creation asked for during shutdown then
# succeeds instead of faulting as if the parked thread were still creating.
# Nothing may give the lock up between the failed creation and shutdown: the
# woken thread would take it there, create the module and end.
PARKED_CREATOR = """
import ctypes, gc, importlib.util, os, sys, threading, time, types
from velk_testing import WAITING_FOR_A_CREATION, fault_types, outcome, thread_state, with_one_failing_allocation
SET_UP_MISSED = 3

init = ctypes.PyDLL(importlib.util.find_spec("velk").origin).PyInit_velk
init.restype = ctypes.py_object
# No switch may hand the lock to the waiting thread before shutdown.
sys.setswitchinterval(1000)
waiters = []

def hook(*exc_info):
    # Runs where velk prints a failed allocation's error (PyErr_Print): the
    # scenario needs it inside the main thread's creation, where the new
    # thread then waits for that creation in velk (a plain futex wait; the
    # interpreter lock's waits use a bitset). A print made after the
    # creation has given its claim back (the fault's hand-over) lets the new
    # thread create the module itself and end: the set-up has missed, and
    # the test runs the child again.
    if not waiters:
        waiters.append(threading.Thread(target=init, daemon=True))
        waiters[0].start()
        state = thread_state(waiters[0].native_id, WAITING_FOR_A_CREATION, seconds=60)
        if state == WAITING_FOR_A_CREATION.state:
            return
        os._exit(SET_UP_MISSED)

def attempt(index):
    # An object freed earlier waits in one of the interpreter's free lists,
    # and an allocation that a free list serves never reaches the allocator
    # whose calls the failure counts: the objects of the attempt before, and
    # whatever else the process freed before it, would move the failing
    # allocation from run to run, past the one that faults. A full collection
    # empties the free lists, so that every attempt fails the same allocation.
    gc.collect()
    return outcome(with_one_failing_allocation, index, init)

# The process's first fault makes the fault exception type as it is handed
# over, after the creation has given its claim back, and a cell's creation
# gives the interpreter lock up: the thread woken by the give-back could take
# the lock there. A first sweep, whose prints start nothing, ends at that
# first fault, so that the type exists before the sweep that starts the thread.
sys.excepthook = lambda *exc_info: None
for index in range(300):
    if isinstance(attempt(index)[0], types.ModuleType):
        sys.exit("the module was created before any single failing allocation faulted")
    if fault_types():
        break
sys.excepthook = hook
for index in range(300):
    attempt(index)
    if waiters:
        break
sys.excepthook = sys.__excepthook__

class Late:
    # Runs while modules are torn down; what it uses comes in as defaults.
    def __del__(self, write=os.write, state_of=thread_state, waiter=waiters[0].native_id,
                init=init, repr=repr, everything=BaseException):
        state = state_of(waiter)
        try:
            created = repr(init())
        except everything as caught:
            created = repr(caught)
        write(1, f"{state}: {created}".encode())

holder = types.ModuleType("holder")
holder.late = Late()
sys.modules["holder"] = holder
"""


def test_creator_ended_by_shutdown_gives_the_cell_back(run_python):
    for _ in range(5):
        child = run_python(PARKED_CREATOR, prelude=False)
        if child.returncode != 3:  # the child's SET_UP_MISSED
            break
    assert stdout_at_clean_exit(child) == "parked: <module 'velk'>"


# Python code that ends its own thread with pthread_exit (through ctypes,
# which gives the interpreter lock up around the call) inside __index__.
# Outside shutdown velk lets the unwind go on, as operator.index does: the
# thread ends, and the main thread's end ends the process with status 0.
PTHREAD_EXIT = """
import ctypes, operator, sys, threading, velk
from velk_testing import report, thread_state

class Ends:
    # PyDLL keeps the interpreter lock across the call.
    library = ctypes.PyDLL if sys.argv[3] == "holding-the-lock" else ctypes.CDLL

    def __index__(self):
        self.library(None).pthread_exit(None)

convert = {"velk": lambda: velk.sum_as_string(Ends(), 0), "operator": lambda: operator.index(Ends())}[sys.argv[1]]
if sys.argv[2] == "worker":
    # The interpreter never learns that the thread ended, so only a daemon
    # thread lets the process end; the operating system says it is gone.
    worker = threading.Thread(target=convert, daemon=True)
    worker.start()
    while worker.native_id is None:
        pass
    report(worker=thread_state(worker.native_id), next_call=velk.sum_as_string(2, 3))
else:
    convert()
    report(returned=True)
"""


@pytest.mark.parametrize("thread", ["main", "worker"])
@pytest.mark.parametrize("caller", ["velk", "operator"])
def test_pthread_exit_in_python_code_ends_the_thread(run_python, caller, thread):
    child = run_python(PTHREAD_EXIT, caller, thread, "without-the-lock", timeout=30)
    stdout = stdout_at_clean_exit(child)
    if thread == "worker":
        assert reported(child) == {"worker": "ended", "next_call": "5"}
    else:
        assert stdout == ""


def test_pthread_exit_holding_the_interpreter_lock_leaves_it_free(run_python):
    # operator.index would end the thread with the lock held, and every
    # other thread would wait for it for ever; velk gives it up as the
    # unwind leaves it.
    child = run_python(PTHREAD_EXIT, "velk", "worker", "holding-the-lock", timeout=30)
    assert reported(child) == {"worker": "ended", "next_call": "5"}


# The same pthread_exit in a __del__ that velk's release of an object runs:
# __index__ raises a TypeError whose argument ends its thread once velk
# drops the error to raise its own. An unwind cannot pass that release, so
# a worker is parked there, without the interpreter lock even when PyDLL
# kept it. The main thread is never parked: it ends as pthread_exit would
# end it, and the process exits with status 0 once its other threads have
# ended, at once when it has none. Where it has, one of them, not a daemon,
# outlives it and tells how the main thread is (a zombie, "Z", once it has
# ended).
PTHREAD_EXIT_IN_RELEASE = """
import ctypes, os, sys, threading, time, velk
from velk_testing import report, thread_state

class Dying:
    library = ctypes.PyDLL if sys.argv[2] == "holding-the-lock" else ctypes.CDLL

    def __str__(self):
        return "dying"

    def __del__(self):
        self.library(None).pthread_exit(None)

class Index:
    def __index__(self):
        raise TypeError(Dying())

def convert():
    velk.sum_as_string(Index(), 0)

def main_thread_state(deadline=time.monotonic() + 20):
    while True:
        with open(f"/proc/self/task/{os.getpid()}/stat") as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
        if state == "Z" or time.monotonic() > deadline:
            return state
        time.sleep(0.01)

if sys.argv[1] == "worker":
    worker = threading.Thread(target=convert, daemon=True)
    worker.start()
    while worker.native_id is None:
        pass
    report(worker=thread_state(worker.native_id), next_call=velk.sum_as_string(2, 3))
else:
    if sys.argv[1] == "main":
        threading.Thread(target=lambda: report(main=main_thread_state())).start()
    convert()
    report(returned=True)
"""

RELEASE_CASES = {
    ("worker", "without-the-lock"): {"worker": "parked", "next_call": "5"},
    ("worker", "holding-the-lock"): {"worker": "parked", "next_call": "5"},
    ("main", "without-the-lock"): {"main": "Z"},
    ("main", "holding-the-lock"): {"main": "Z"},
    ("main alone", "without-the-lock"): None,
    ("main alone", "holding-the-lock"): None,
}


@pytest.mark.parametrize(("thread", "lock", "expected"),
                         [(*case, expected) for case, expected in RELEASE_CASES.items()],
                         ids=["-".join(case) for case in RELEASE_CASES])
def test_pthread_exit_in_a_release_stops_a_worker_and_ends_the_main_thread(
        run_python, thread, lock, expected):
    child = run_python(PTHREAD_EXIT_IN_RELEASE, thread, lock, timeout=30)
    if expected is None:
        assert stdout_at_clean_exit(child) == ""
    else:
        assert reported(child) == expected
