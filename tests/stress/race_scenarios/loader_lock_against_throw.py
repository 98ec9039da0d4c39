"""A thread sits in a Python callback of dl_iterate_phdr (ctypes), inside
the loader's lock, and asks there for the interpreter lock again and again,
while the thread that holds it has velk resume a fault exception from
__index__ with a C++ throw. A throw that asked the loader for unwind tables would wait for
the loader's lock: the two threads would wait for each other for ever."""

import ctypes
import os
import sys
import threading
import time

import velk
from velk_testing import the_fault_type


class Discard:
    """sys.stderr for the resumption banners' Python tracebacks. Unbuffered:
    a daemon thread that held a buffered stream's lock at exit would make
    the interpreter itself abort ("_enter_buffered_busy")."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


sys.stderr = Discard()

NativeFault = the_fault_type()
ROUNDS = 5


class Faulty:
    def __index__(self):
        raise NativeFault("from __index__")


CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
libc = ctypes.CDLL(None)
libc.dl_iterate_phdr.argtypes = (CALLBACK, ctypes.c_void_p)

inside = threading.Semaphore(0)  # the walker holds the loader's lock
returned = False


def first_object(info, size, data):
    global returned
    inside.release()
    # Stays inside the loader's lock for the whole call, giving up the
    # interpreter lock now and then.
    while not returned:
        time.sleep(0.0001)
    returned = False
    return 1  # no further objects


on_first_object = CALLBACK(first_object)


def walk():
    for _ in range(ROUNDS):
        libc.dl_iterate_phdr(on_first_object, None)


walker = threading.Thread(target=walk, daemon=True)
walker.start()
faults = 0
for _ in range(ROUNDS):
    inside.acquire()
    try:
        velk.sum_as_string(Faulty(), 0)
    except NativeFault:
        faults += 1
    returned = True
walker.join()
if faults != ROUNDS:
    os.write(2, f"{faults} of {ROUNDS} calls raised NativeFault\n".encode())
    sys.exit(1)
