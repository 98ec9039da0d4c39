"""A caught fault leaves nothing behind: every reference that the unwound
frames took is released, whichever way the fault arose."""

import sys

import pytest

_testcapi = pytest.importorskip("_testcapi")

import velk

[NativeFault] = [c for c in BaseException.__subclasses__() if c.__name__ == "NativeFault"]


class Index:
    def __init__(self, value):
        self.held = value

    def __index__(self):
        return self.held


class Raising:
    def __init__(self, text):
        self.held = text

    def __index__(self):
        raise NativeFault(self.held)


def result_str_fails(a, b):
    _testcapi.set_nomemory(0, 1)
    try:
        velk.sum_as_string(a, b)
    finally:
        _testcapi.remove_mem_hooks()


def resumed(a, b):
    velk.sum_as_string(a, b)


@pytest.mark.parametrize(
    ("call", "make_a", "text"),
    [
        (result_str_fails, lambda: Index(int("123456")), "Python API call failed"),
        (resumed, lambda: Raising("".join(["k", "o"])), "ko"),
    ],
    ids=["fault-in-the-body", "fault-from-python"],
)
def test_caught_fault_releases_the_call_references(capfd, call, make_a, text):
    # None of these is immortal: all are built at run time, the ints well
    # above the small-int cache.
    a = make_a()
    b = 2**31 + int("7")
    before = [sys.getrefcount(x) for x in (a, a.held, b)]
    for _ in range(5):
        with pytest.raises(NativeFault) as caught:
            call(a, b)
        assert caught.value.args == (text,)
        del caught
    assert [sys.getrefcount(x) for x in (a, a.held, b)] == before
    assert velk.sum_as_string(2, 3) == "5"
    capfd.readouterr()
