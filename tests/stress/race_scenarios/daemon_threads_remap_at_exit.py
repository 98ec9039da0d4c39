"""Daemon threads keep passing wrong arguments, whose TypeErrors and
OverflowErrors velk makes into exception objects: each gives up the
interpreter lock and takes it back. The main thread ends the interpreter
under them, and an object that it collects on the way makes one more
such error while the interpreter is finalizing."""
# race-stage: widen

import random
import threading
import time

import velk


def spin(call):
    while True:
        try:
            call()
        except (TypeError, OverflowError):
            pass


class CallsVelkWhenCollected:
    call = velk.sum_as_string  # module globals may be gone by the time it runs

    def __del__(self):
        try:
            self.call(4294967296, 0)
        except BaseException:  # noqa: BLE001 - the fault of a call at shutdown is expected
            pass


kept_until_shutdown = CallsVelkWhenCollected()
for call in (lambda: velk.sum_as_string(1.5, 0), lambda: velk.sum_as_string(1, None),
             lambda: velk.sum_as_string(2**40, 0)):
    threading.Thread(target=spin, args=(call,), daemon=True).start()
time.sleep(0.005 + random.random() * 0.03)
