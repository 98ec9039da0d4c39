import ctypes
import gc
import sys

import pytest

import velk
from velk_init_helpers import run_child

CALLS = 5


def init_function(restype):
    function = ctypes.PyDLL(velk.__file__).PyInit_velk
    function.restype = restype
    return function


@pytest.fixture
def quiet_collector():
    # Garbage left by earlier tests may hold the module; a collection in the
    # middle of a count would move it.
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def test_repeated_init_returns_a_new_reference_to_the_same_module(quiet_collector):
    # As a raw pointer, ctypes leaves the returned reference alone: each call
    # must add exactly one, and it must be the caller's to release.
    raw = init_function(ctypes.c_void_p)
    before = sys.getrefcount(velk)
    pointers = [raw() for _ in range(CALLS)]
    assert pointers == [id(velk)] * CALLS
    assert sys.getrefcount(velk) == before + CALLS
    for _ in pointers:
        ctypes.pythonapi.Py_DecRef(ctypes.py_object(velk))
    assert sys.getrefcount(velk) == before

    # As py_object, ctypes takes the new reference over; dropping the
    # results must restore the count exactly.
    init = init_function(ctypes.py_object)
    modules = [init() for _ in range(CALLS)]
    assert all(module is velk for module in modules)
    assert sys.getrefcount(velk) == before + CALLS
    del modules
    assert sys.getrefcount(velk) == before
    assert velk.__all__ == ["sum_as_string"]
    assert velk.sum_as_string(2, 3) == "5"


@pytest.mark.parametrize(
    "change, expected_all, has_function",
    [
        ("del velk.sum_as_string", ["sum_as_string"], False),
        ("velk.__all__ = ('sum_as_string',)", ("sum_as_string",), True),
        ("velk.__all__ = ()", (), True),
        ("del velk.__all__", None, True),
    ],
)
def test_later_init_returns_the_module_as_it_now_is(change, expected_all, has_function):
    seen = run_child(
        f"""
        import velk
        {change}
        by_init = init_function()()
        del sys.modules["velk"]
        import velk as reimported
        report(same=by_init is velk and reimported is velk,
               all=getattr(velk, "__all__", None),
               has_function=hasattr(velk, "sum_as_string"))
        """
    )
    assert seen == {"same": True, "all": expected_all, "has_function": has_function}


def test_repeated_init_allocates_nothing():
    # Every allocation fails while init runs again; the cached path must not
    # need one (ctypes itself needs none for a py_object result).
    seen = run_child(
        """
        import velk
        init = init_function()
        first = with_failing_allocations(0, 0, init)
        second = with_failing_allocations(0, 0, init)
        report(same=first is velk and second is velk, all=velk.__all__)
        """
    )
    assert seen == {"same": True, "all": ["sum_as_string"]}
