"""Fixtures shared by the tests of sum_as_string seen from Python."""

import contextlib
import sys

import _testcapi
import pytest

import velk


@pytest.fixture
def function():
    """The function under test. The tests of another function would
    override this fixture, and `follow_up`, in their own module."""
    return velk.sum_as_string


@pytest.fixture
def follow_up(function):
    """A call of `function` that must succeed after any other call."""
    return lambda: function(2, 3) == "5"


@pytest.fixture
def vectorcall(function):
    """Calls `function` through the raw vectorcall protocol, so a test can
    hand it a keyword-name tuple that Python syntax never produces (empty, or
    holding objects that are not str). `args` holds the positional values and
    then one value per keyword name; None passes a null argument vector."""

    def call(args, kwnames):
        return _testcapi.pyobject_vectorcall(function, args, kwnames)

    return call


@pytest.fixture
def unraisable():
    """A context manager that records every report made through
    sys.unraisablehook while it is active and yields the list of reports."""

    @contextlib.contextmanager
    def recording():
        reports = []
        previous = sys.unraisablehook
        sys.unraisablehook = reports.append
        try:
            yield reports
        finally:
            sys.unraisablehook = previous

    return recording


def _outcome(call):
    try:
        return call()
    except BaseException as error:  # noqa: BLE001 - the error is the outcome
        return error


@pytest.fixture
def settled(unraisable, follow_up):
    """Runs `call` and returns its result or the exception it raised, after
    checking that it reported nothing as unraisable and left the interpreter
    able to make the next call (nothing pending, nothing half-done)."""

    def run(call):
        with unraisable() as reports:
            outcome = _outcome(call)
            followed = follow_up()
        assert reports == []
        assert followed
        return outcome

    return run


@pytest.fixture
def refcounts_stable():
    """Makes `call` many times and checks that the reference count of each of
    `objects` is the same afterwards. The objects must not be immortal."""

    def check(call, *objects, repeat=200):
        for obj in objects:
            assert sys.getrefcount(obj) < 1 << 20, f"{obj!r} is immortal"
        _outcome(call)  # warm up anything created once per process
        before = [sys.getrefcount(obj) for obj in objects]
        for _ in range(repeat):
            _outcome(call)
        after = [sys.getrefcount(obj) for obj in objects]
        assert after == before

    return check
