"""Daemon threads keep passing wrong arguments, whose TypeErrors and
OverflowErrors velk makes into exception objects: each gives up the
interpreter lock and takes it back. The main thread ends the interpreter
under them."""
# race-stage: widen

import threading
import time

import velk


def spin(call):
    while True:
        try:
            call()
        except (TypeError, OverflowError):
            pass


for call in (lambda: velk.sum_as_string(1.5, 0), lambda: velk.sum_as_string(1, None),
             lambda: velk.sum_as_string(2**40, 0)):
    threading.Thread(target=spin, args=(call,), daemon=True).start()
time.sleep(0.05)
