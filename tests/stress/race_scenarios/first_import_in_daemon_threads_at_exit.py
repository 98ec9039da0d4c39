"""Daemon threads make the first import of velk through PyInit_velk, so
they create the module, the fault exception type and the cached names or
wait for another thread to, while the main thread ends the interpreter;
an atexit handler asks for the module again in the middle of it."""
# race-stage: widen

import atexit
import ctypes
import importlib.util
import random
import threading
import time

init = ctypes.PyDLL(importlib.util.find_spec("velk").origin).PyInit_velk
init.restype = ctypes.py_object


def ask():
    while True:
        try:
            init().sum_as_string(1.5 if random.random() < 0.5 else 1, 2)
        except BaseException:  # noqa: BLE001 - errors and faults are outcomes, not crashes
            pass


def at_exit():
    try:
        init()
    except BaseException:  # noqa: BLE001 - a fault here is an outcome, not a crash
        pass


atexit.register(at_exit)
for _ in range(4):
    threading.Thread(target=ask, daemon=True).start()
time.sleep(random.random() * 0.004)
