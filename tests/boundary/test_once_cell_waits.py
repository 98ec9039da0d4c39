"""A thread that waits for a process-wide value while another thread creates
it: a signal's Python handler may end the wait for the module, whose
creation can run Python code for as long as that code likes."""

import pytest

from velk_testing import reported

pytest.importorskip("_testcapi")

# A worker makes the module for the first time, and the creation runs Python
# code (sys.excepthook, as the interpreter runs out of memory) that waits
# until it is let go. The main thread asks for the module meanwhile and waits
# for that creation; then SIGINT reaches it. A handler that raises ends the
# wait with its exception; one that returns lets the wait go on, and the
# main thread gets the module once the worker's creation has failed.
WAIT_FOR_A_STUCK_CREATION = """
import ctypes, importlib.util, os, signal, sys, threading, _testcapi
from velk_testing import READING, WAITING_FOR_A_CREATION, outcome, report, thread_state
from velk_testing import with_one_failing_allocation

init = ctypes.PyDLL(importlib.util.find_spec("velk").origin).PyInit_velk
init.restype = ctypes.py_object
stuck_read, stuck_write = os.pipe()
let_go = threading.Event()
main = threading.get_native_id()

def hook(*exc_info):
    _testcapi.remove_mem_hooks()
    os.write(stuck_write, b"x")
    let_go.wait()

def wait_for_main(wait):
    if (state := thread_state(main, wait)) != wait.state:
        print(f"the main thread, awaited {wait.state}, is {state}", flush=True)
        os._exit(1)

def create():
    # The failing allocations must be this thread's own: first wait until
    # the main thread is blocked reading the pipe.
    wait_for_main(READING)
    for index in range(300):
        outcome(with_one_failing_allocation, index, init)
        if let_go.is_set():
            break

def interrupt():
    wait_for_main(WAITING_FOR_A_CREATION)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    if sys.argv[1] == "returns":
        let_go.set()

handler = (lambda *_: None) if sys.argv[1] == "returns" else signal.default_int_handler
signal.signal(signal.SIGINT, handler)
sys.excepthook = hook
creator = threading.Thread(target=create)
creator.start()
os.read(stuck_read, 1)
helper = threading.Thread(target=interrupt)
helper.start()
module, caught = outcome(init)
helper.join()
let_go.set()
creator.join()
report(module=repr(module), caught=repr(caught), next=repr(init()))
"""


@pytest.mark.parametrize(("handler", "module", "caught"), [
    ("raises", "None", "KeyboardInterrupt()"),
    ("returns", "<module 'velk'>", "None"),
])
def test_a_signal_ends_the_wait_for_the_module(run_python, handler, module, caught):
    child = run_python(WAIT_FOR_A_STUCK_CREATION, handler, prelude=False, timeout=30)
    assert reported(child) == {"module": module, "caught": caught, "next": "<module 'velk'>"}
