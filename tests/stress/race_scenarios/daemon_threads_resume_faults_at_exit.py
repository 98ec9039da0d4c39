"""Daemon threads keep raising the fault exception from __index__, after
letting the interpreter lock go inside it: velk prints the resumption
banner on file descriptor 2 and the traceback through sys.stderr, and
resumes the fault, while the main thread ends the interpreter."""
# race-stage: widen

import os
import random
import sys
import threading
import time

import velk
from velk_testing import the_fault_type


class UnbufferedStderr:
    """A daemon thread that the interpreter ends while it holds the lock of
    a buffered sys.stderr makes the interpreter itself abort at exit
    ("_enter_buffered_busy: could not acquire lock"), with or without velk:
    the printing goes straight to the descriptor instead."""

    def write(self, text):
        os.write(2, text.encode(errors="replace"))
        return len(text)

    def flush(self):
        pass


sys.stderr = UnbufferedStderr()
NativeFault = the_fault_type()


class FaultingIndex:
    def __index__(self):
        time.sleep(0)
        raise NativeFault("from __index__")


def spin():
    while True:
        try:
            velk.sum_as_string(FaultingIndex(), 0)
        except BaseException as caught:  # noqa: BLE001 - the resumed fault is expected
            if type(caught) is not NativeFault:
                os.write(2, b"unexpected %r\n" % (caught,))
                os._exit(5)
        time.sleep(0.001)


for _ in range(3):
    threading.Thread(target=spin, daemon=True).start()
time.sleep(0.005 + random.random() * 0.02)
