"""Leaks and reference counts: every success and error path, called 100,000
times, leaves the interpreter's allocated blocks and the reference counts of
its argument objects, keyword names and the fault exception type where they
were. Only objects that are not immortal are counted: big ints, objects of
test classes, floats, names built at run time."""

import gc
import os
import sys

import _testcapi
import pytest

from stress_support import scaled

CALLS = scaled(100_000, minimum=200)
WARM_UP = 1_000
# Blocks that may move for reasons of the interpreter's own (free lists,
# caches filled lazily) between two measurements of an unchanged state.
BLOCK_SLACK = 8


def name(*parts):
    return "".join(parts)


class Index:
    def __init__(self, make):
        self.make = make

    def __index__(self):
        return self.make()


class IntSub(int):
    pass


class UnprintableName(str):
    def __str__(self):
        raise ValueError("no text")


def raise_(exc):
    raise exc


def type_error_with_cause():
    raise TypeError("refused") from ValueError("the cause")


def paths(velk, native_fault):
    """name -> (positional values, keyword names, objects to count)."""
    big_a, big_b = 2**31 + 12345, 2**31 + 54321
    huge = 2**70 + 3
    beyond = 2**32 + 99
    negative = -(2**40) - 1
    index_value = 2**31 + 777
    fives = IntSub(5)
    a_name, b_name, c_name = name("a"), name("b"), name("c")
    surrogate = name("\udcff", "x")
    unprintable = UnprintableName(name("q"))
    shown = float("1.5")
    to_index = Index(lambda: index_value)
    with_cause = Index(type_error_with_cause)
    value_error = Index(lambda: raise_(ValueError("from __index__")))
    fault = Index(lambda: raise_(native_fault("resumed")))
    fault_sub = type("FaultSub", (native_fault,), {})
    passes_sub = Index(lambda: raise_(fault_sub("passes")))
    return {
        "positional": ((big_a, big_b), None, (big_a, big_b)),
        "keywords": ((big_a, big_b), (b_name, a_name), (big_a, big_b, a_name, b_name)),
        "index": ((to_index, big_b), None, (to_index, index_value, big_b)),
        "int_subclass": ((fives, big_a), None, (fives, big_a)),
        "too_many": ((big_a, big_b, huge), None, (big_a, big_b, huge)),
        "unexpected_keyword": ((big_a, big_b), (c_name,), (big_a, big_b, c_name)),
        "surrogate_keyword": ((big_a, big_b), (surrogate,), (big_a, big_b, surrogate)),
        "unprintable_keyword": ((big_a, big_b), (unprintable,), (big_a, big_b, unprintable)),
        "multiple_values": ((big_a, big_b), (a_name,), (big_a, big_b, a_name)),
        "missing_one": ((big_a,), None, (big_a,)),
        "missing_two": ((), None, ()),
        "out_of_range": ((beyond, big_a), None, (beyond, big_a)),
        "negative": ((big_a, negative), None, (big_a, negative)),
        "too_big": ((huge, big_a), None, (huge, big_a)),
        "type_error": ((shown, big_a), None, (shown, big_a)),
        "type_error_b_keyword": ((big_a, shown), (b_name,), (big_a, shown, b_name)),
        "type_error_with_cause": ((with_cause, big_a), None, (with_cause, big_a)),
        "value_error_passes": ((value_error, big_a), None, (value_error, big_a)),
        "resumed_fault": ((fault, big_a), None, (fault, big_a, native_fault)),
        "fault_subclass_passes": ((passes_sub, big_a), None, (passes_sub, big_a, fault_sub)),
    }


PATHS = [
    "positional", "keywords", "index", "int_subclass", "too_many", "unexpected_keyword",
    "surrogate_keyword", "unprintable_keyword", "multiple_values", "missing_one",
    "missing_two", "out_of_range", "negative", "too_big", "type_error",
    "type_error_b_keyword", "type_error_with_cause", "value_error_passes", "resumed_fault",
    "fault_subclass_passes",
]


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
@pytest.mark.parametrize("path", PATHS)
def test_repeated_calls_leave_memory_and_counts_unchanged(velk, native_fault, path, quiet_stderr):
    values, kwnames, watched = paths(velk, native_fault)[path]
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
