"""Leaks and reference counts: every path of the shared table in
tests/call_paths.py, called 100,000 times, leaves the interpreter's
allocated blocks and the reference counts of its argument objects, keyword
names and the fault exception type where they were."""

import gc
import os
import sys

import _testcapi
import pytest

from call_paths import PATH_NAMES, call_paths
from stress_support import scaled

CALLS = scaled(100_000, minimum=200)
WARM_UP = 1_000
# Blocks that may move for reasons of the interpreter's own (free lists,
# caches filled lazily) between two measurements of an unchanged state.
BLOCK_SLACK = 8


class Discard:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def quiet_stderr(monkeypatch):
    """The resumption path prints a banner to fd 2 and hands the exception
    to sys.excepthook on every call; both go nowhere during the loop (the
    interpreter's own printer fills caches of its own for a long while and
    is slow)."""
    monkeypatch.setattr(sys, "unraisablehook", lambda args: None)
    monkeypatch.setattr(sys, "excepthook", lambda *args: None)
    monkeypatch.setattr(sys, "stderr", Discard())
    saved = os.dup(2)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 2)
    os.close(null)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def run(call, count):
    for _ in range(count):
        try:
            call()
        except BaseException:  # noqa: BLE001, S110
            pass


@pytest.mark.stress
@pytest.mark.parametrize("path", PATH_NAMES)
def test_repeated_calls_leave_memory_and_counts_unchanged(velk, native_fault, path, quiet_stderr):
    values, kwnames, watched = call_paths(native_fault)[path]
    function = velk.sum_as_string
    vectorcall = _testcapi.pyobject_vectorcall
    call = lambda: vectorcall(function, values, kwnames)  # noqa: E731
    run(call, WARM_UP)
    gc.collect()
    counts = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks()
    run(call, CALLS)
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    assert [sys.getrefcount(o) for o in watched] == counts
    assert grown <= BLOCK_SLACK, f"{grown} blocks more after {CALLS} calls"
