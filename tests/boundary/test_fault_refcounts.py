"""A caught fault leaves nothing behind: every reference that the unwound
frames took is released, whichever way the fault arose."""

import sys

import pytest

pytest.importorskip("_testcapi")

import velk
from velk_testing import Index, Raising, runtime_int, runtime_text, the_fault_type, with_one_failing_allocation

NativeFault = the_fault_type()


def result_str_fails(a, b):
    with_one_failing_allocation(0, velk.sum_as_string, a, b)


def resumed(a, b):
    velk.sum_as_string(a, b)


def index_of(value):
    return Index(value), value


def raising_fault_with(text):
    return Raising(lambda: NativeFault(text)), text


@pytest.mark.parametrize(
    ("call", "make_a", "text"),
    [
        (result_str_fails, lambda: index_of(runtime_int("123456")), "Python API call failed"),
        (resumed, lambda: raising_fault_with(runtime_text("k", "o")), "ko"),
    ],
    ids=["fault-in-the-body", "fault-from-python"],
)
def test_caught_fault_releases_the_call_references(capfd, call, make_a, text):
    # None of these is immortal: all are built at run time, the ints well
    # above the small-int cache.
    a, held = make_a()
    b = 2**31 + runtime_int("7")
    before = [sys.getrefcount(x) for x in (a, held, b)]
    for _ in range(5):
        with pytest.raises(NativeFault) as caught:
            call(a, b)
        assert caught.value.args == (text,)
        del caught
    assert [sys.getrefcount(x) for x in (a, held, b)] == before
    assert velk.sum_as_string(2, 3) == "5"
    capfd.readouterr()
