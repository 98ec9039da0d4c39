"""A thread is inside velk's first init, in the middle of creating a
process-wide value (a failed allocation runs sys.excepthook there, which
waits), when another thread forks. The child has no copy of the creating
thread: its import of velk must create the value afresh instead of waiting
for it. Forks once at every allocation whose failure stops the creation so."""

import _thread
import ctypes
import importlib.util
import os
import sys
import threading
import time
import warnings

import _testcapi

from velk_testing import outcome, with_one_failing_allocation

# The child of a process with threads is what this is about.
warnings.filterwarnings("ignore", "This process .* use of fork", DeprecationWarning)


class Discard:
    """sys.stderr for the printed MemoryErrors. Unbuffered: a daemon thread
    that held a buffered stream's lock at exit would make the interpreter
    itself abort ("_enter_buffered_busy")."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


sys.stderr = Discard()
# A thread keeps the interpreter lock until it blocks. So the creating
# thread runs on only once the forker waits again, and the failing
# allocations are the init's own. The forker's locks are raw ones, which
# allocate nothing to block.
sys.setswitchinterval(100)
CHILD_LIMIT = 10  # seconds

ready = _thread.allocate_lock()  # the forker waits for `go`
go = _thread.allocate_lock()  # the creating thread waits in the hook
ready.acquire()
go.acquire()
stopping = False
children = []


def import_in_child():
    status = 1
    try:
        _testcapi.remove_mem_hooks()
        import velk
        status = 0 if velk.sum_as_string(2, 3) == "5" else 2
    finally:
        os._exit(status)


def wait_for_child(pid):
    deadline = time.monotonic() + CHILD_LIMIT
    while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            return "hung"
        time.sleep(0.001)
    return os.waitstatus_to_exitcode(ended[1])


def forker():
    while True:
        ready.release()
        go.acquire()
        if stopping:
            return
        pid = os.fork()
        if pid == 0:
            import_in_child()
        children.append(wait_for_child(pid))


def hook(kind, value, traceback):
    # Only velk prints an exception during its init: the value that it is
    # creating stays claimed by this thread while the child is forked.
    go.release()
    ready.acquire()


init = ctypes.PyDLL(importlib.util.find_spec("velk").origin).PyInit_velk
init.restype = ctypes.py_object
forking = threading.Thread(target=forker, daemon=True)
forking.start()
ready.acquire()
sys.excepthook = hook
module = None
for index in range(400):
    module, _ = outcome(with_one_failing_allocation, index, init)
    if module is not None:
        break
sys.excepthook = sys.__excepthook__
stopping = True
go.release()
forking.join()
bad = [status for status in children if status != 0]
if module is None or not children or bad:
    os.write(2, f"created: {module is not None}, forked children ended with {children}\n".encode())
    sys.exit(1)
