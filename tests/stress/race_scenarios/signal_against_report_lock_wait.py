"""A worker's fault report waits for room in a full pipe, holding the report
lock, and the main thread's report waits for that lock; SIGINT reaches the
main thread at a random moment around that wait, and a reader drains the
pipe a random moment later. Whether the signal lands before, in or after the
wait, velk's call must end with the fault exception or the handler's
KeyboardInterrupt (whose context is then the fault exception), or the
interpreter raises the KeyboardInterrupt in Python code before or after the
call; nothing may wait for good. The signal is sent before the reader
drains the pipe, so before the main thread's call can return."""

import io
import os
import random
import signal
import sys
import threading
import time

import _testcapi

import velk

read_end, write_end = os.pipe()
os.dup2(write_end, 2)
sys.stderr = io.StringIO()  # only velk writes to fd 2
os.write(2, b"x" * 65536)
signal.signal(signal.SIGINT, signal.default_int_handler)
FAULT = "NativeFault('Python API call failed')"


def fault():
    _testcapi.set_nomemory(0, 1)
    try:
        velk.sum_as_string(123456, 1)
    except BaseException as caught:  # noqa: BLE001 - the exception is the outcome
        outcome = caught
    _testcapi.remove_mem_hooks()
    return outcome


def writing(tid):
    with open(f"/proc/self/task/{tid}/syscall") as syscall:
        return syscall.read().split()[:2] == ["1", "0x2"]


def interrupt_then_drain():
    # The main thread reaches the wait some 0.1 ms after this thread starts.
    if random.random() < 0.5:
        time.sleep(random.random() * 0.0004)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    time.sleep(random.random() * 0.004)
    # Once the worker's report is out, the pipe has room for the main one.
    os.set_blocking(read_end, False)
    while first.is_alive():
        try:
            os.read(read_end, 65536)
        except BlockingIOError:
            time.sleep(0.001)


first = threading.Thread(target=fault)
first.start()
while first.native_id is None or not writing(first.native_id):
    time.sleep(0.001)
helper = threading.Thread(target=interrupt_then_drain)
seen = []
try:
    try:
        helper.start()  # the signal may come before this returns
        caught = fault()
        seen.append((repr(caught), repr(caught.__context__)))
    finally:
        # A signal that came after the wait raises no later than here.
        signal.signal(signal.SIGINT, lambda *_: None)
except KeyboardInterrupt:
    pass
helper.join()
first.join()
assert seen in ([], [(FAULT, "None")], [("KeyboardInterrupt()", FAULT)]), seen
