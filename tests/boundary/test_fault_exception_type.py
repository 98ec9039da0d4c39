"""The fault exception type as a Python program meets it: identity, bases,
docstring, and that it exists exactly once, outside the module's namespace."""

import importlib.util

import pytest

_testcapi = pytest.importorskip("_testcapi")

import velk
from velk_testing import outcome, reported, with_one_failing_allocation


def provoke_fault():
    """Makes the result str of one call fail to allocate: the call raises the
    fault exception. Returns the caught instance."""
    for first_failing in range(5):
        _, caught = outcome(
            with_one_failing_allocation, first_failing, velk.sum_as_string, 123456, 1)
        if caught is not None and not isinstance(caught, MemoryError):
            return caught
    pytest.fail("no allocation of the call could be made to fail")


@pytest.fixture(scope="module")
def fault():
    return provoke_fault()


def test_fault_carries_its_text(fault):
    assert type(fault).__module__ == "_velk_boundary"
    assert type(fault).__name__ == "NativeFault"
    assert type(fault).__qualname__ == "NativeFault"
    assert fault.args == ("Python API call failed",)
    assert type(fault.args[0]) is str
    assert str(fault) == "Python API call failed"
    assert fault.__cause__ is None and fault.__context__ is None


def test_is_a_direct_subclass_of_base_exception(fault):
    assert type(fault).__bases__ == (BaseException,)
    assert not isinstance(fault, Exception)
    with pytest.raises(BaseException) as outer:
        try:
            raise fault
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("except Exception caught the fault exception")
    assert outer.value is fault


def test_names_no_importable_module(fault):
    assert importlib.util.find_spec(type(fault).__module__) is None


def test_docstring_has_two_paragraphs_between_line_breaks(fault):
    doc = type(fault).__doc__
    assert doc.startswith("\n") and doc.endswith("\n")
    first, second = doc.strip("\n").split("\n\n")
    assert "native code" in first and "faults" in first
    assert "SystemExit" in second and "BaseException" in second
    assert "exit" in second.split("BaseException", 1)[1]


def test_is_not_an_attribute_of_the_module(fault):
    fault_type = type(fault)
    assert all(getattr(velk, name) is not fault_type for name in dir(velk))
    assert "NativeFault" not in dir(velk)
    assert velk.__all__ == ["sum_as_string"]


def test_a_later_fault_raises_the_same_type(fault):
    assert type(provoke_fault()) is type(fault)


def test_exists_once_across_repeated_initialisation_and_faults(run_python):
    code = """
    import ctypes, sys
    from velk_testing import *

    seen = {"before import": len(fault_types())}
    import velk
    seen["after import"] = len(fault_types())
    fault_type = the_fault_type()

    init = ctypes.PyDLL(velk.__file__).PyInit_velk
    init.restype = ctypes.py_object
    seen["init is velk"] = all(init() is velk for _ in range(3))

    caught = []
    def fault(*args):
        _, error = outcome(with_one_failing_allocation, 0, velk.sum_as_string, *args)
        caught.append(type(error))

    fault(123456, 1)
    fault(4294967296, 0)
    caught.append(type(outcome(velk.sum_as_string, Raising(lambda: fault_type("again")), 0)[1]))
    try:
        velk.sum_as_string(1.5, 0)
    except TypeError:
        pass

    seen["caught fault types"] = all(t is fault_type for t in caught) and len(caught) == 3
    seen["at the end"] = len(fault_types())
    seen["same type"] = fault_types()[0] is fault_type
    seen["all"] = velk.__all__
    report(**seen)
    """
    assert reported(run_python(code, prelude=False)) == {
        "before import": 0,
        "after import": 0,
        "init is velk": True,
        "caught fault types": True,
        "at the end": 1,
        "same type": True,
        "all": ["sum_as_string"],
    }
