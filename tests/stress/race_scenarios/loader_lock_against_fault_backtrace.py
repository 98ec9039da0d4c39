"""A thread sits in a Python callback of dl_iterate_phdr (ctypes), inside
the loader's lock, and waits there for the interpreter lock, while the
thread that holds it faults with VELK_BACKTRACE set. The report's stack
trace walks foreign frames and reads the loaded files, both through the
loader: done with the interpreter lock held, the two threads would wait for
each other for ever. The window opens in every run, which costs more
than most (libbacktrace reads the debug information at the first trace)."""
# race-stage: runs 40

import ctypes
import os
import sys
import threading
import time

os.environ["VELK_BACKTRACE"] = "1"  # read at the first report

import _testcapi  # noqa: F401 - imported now: an import's dlopen under the
                  # interpreter lock would wait for the walker's loader lock

import velk
from velk_testing import the_fault_type, with_one_failing_allocation


class Discard:
    """sys.stderr for the printed MemoryErrors (no traceback: no Python frame
    is on it), whose line end comes last. Unbuffered: a daemon thread that
    held a buffered stream's lock at exit would make the interpreter itself
    abort ("_enter_buffered_busy")."""

    def write(self, text):
        global printed
        if text.endswith("\n"):
            printed = calling
        return len(text)

    def flush(self):
        pass


sys.stderr = Discard()
# The faulting thread keeps the interpreter lock until it blocks, so the
# failing allocation is the faulting call's own.
sys.setswitchinterval(100)

NativeFault = the_fault_type()
ROUNDS = 2

CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
libc = ctypes.CDLL(None)
libc.dl_iterate_phdr.argtypes = (CALLBACK, ctypes.c_void_p)

inside = threading.Semaphore(0)  # the walker holds the loader's lock
finished = threading.Semaphore(0)  # the call is over: the walker may go on
# Rounds: the one whose call is under way, and the last ones whose
# MemoryError was printed and whose call returned.
calling = printed = returned = 0


def walk():
    for walking in range(1, ROUNDS + 1):

        def first_object(info, size, data):
            inside.release()
            # Stays inside the loader's lock, giving up the interpreter lock
            # now and then, until the MemoryError is printed: the report comes
            # next. (Staying until the call is over would be the program's
            # own deadlock: the report's trace needs the loader.)
            while printed < walking and returned < walking:
                time.sleep(0.0001)
            return 1  # no further objects

        libc.dl_iterate_phdr(CALLBACK(first_object), None)
        finished.acquire()


walker = threading.Thread(target=walk, daemon=True)
walker.start()
faults = 0
for calling in range(1, ROUNDS + 1):
    inside.acquire()
    try:
        # The result str is the call's first allocation.
        with_one_failing_allocation(0, velk.sum_as_string, 123456, 1)
    except NativeFault as caught:
        faults += caught.args == ("Python API call failed",)
    returned = calling
    finished.release()
walker.join()
if faults != ROUNDS:
    os.write(2, f"{faults} of {ROUNDS} calls raised the fault\n".encode())
    sys.exit(1)
