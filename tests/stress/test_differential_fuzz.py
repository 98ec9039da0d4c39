"""Differential fuzzing: random calls of velk.sum_as_string against the
pure-Python model in call_model.py.

A fixed seed runs in CI for VELK_FUZZ_SECONDS (default 30) seconds; set
VELK_FUZZ_SEED=random (or a number) and a larger VELK_FUZZ_SECONDS to search
longer. The seed is printed either way, and a mismatch names the iteration.
"""

import os
import random
import sys
import time
import warnings

import _testcapi
import pytest

from call_model import model_call
from stress_support import SCALE

BANNER = b"--- velk: resuming a native fault after fetching a fault exception from Python ---"

INT_EDGES = [
    0, 1, 2, 9, 10, 2**15, 2**30 - 1, 2**30, 2**30 + 1, 2**31 - 1, 2**31, 2**32 - 2,
    2**32 - 1, 2**32, 2**32 + 1, 2**33, 2**60 - 1, 2**60, 2**63 - 1, 2**63, 2**64 - 2,
    2**64 - 1, 2**64, 2**64 + 1, 2**90, 10**40, -1, -2, -(2**30), -(2**31), -(2**32),
    -(2**64), -(2**64) - 1, -(10**40),
]


class IntSub(int):
    def __index__(self):  # never called for an int subclass
        raise AssertionError("__index__ of an int subclass was called")


class IntSubStr(int):
    def __str__(self):
        return "shown"


class IndexStrict(int):
    pass


class TypeErrorSub(TypeError):
    pass


class BadStr:
    def __str__(self):
        raise ValueError("no text")


def make_index(kind, payload, log, fault_type):
    class Index:
        def __index__(self):
            log.append((kind, id(self)))
            if kind == "value":
                return payload
            if kind == "type_error":
                raise TypeError(payload)
            if kind == "type_error_from":
                raise TypeError(payload) from ValueError("inner")
            if kind == "type_error_from_none":
                raise TypeError(payload) from None
            if kind == "type_error_bad_str":
                raise TypeError(BadStr())
            if kind == "type_error_sub":
                raise TypeErrorSub(payload)
            if kind == "value_error":
                raise ValueError(payload)
            if kind == "fault":
                raise fault_type(payload)
            if kind == "fault_sub":
                raise FaultSub(payload)
            raise AssertionError(kind)

        def __repr__(self):
            return f"<Index {kind} {payload!r}>"

    return Index()


FaultSub = None  # made once the fault type is known


class ShownStr(str):
    def __str__(self):
        return "shown-" + str.__str__(self)


class RaisingStr(str):
    def __str__(self):
        raise ValueError("unprintable name")


class NonStrStr(str):
    def __str__(self):
        return 5


def make_fault_str(fault_type):
    class FaultStr(str):
        def __str__(self):
            raise fault_type("name fault \udcff")

    return FaultStr


class Generator:
    def __init__(self, rng, log, fault_type):
        self.rng = rng
        self.log = log
        self.fault_type = fault_type
        self.fault_str = make_fault_str(fault_type)

    def integer(self):
        r = self.rng
        roll = r.random()
        if roll < 0.6:
            return r.choice(INT_EDGES) + r.choice((0, 0, 0, -1, 1))
        if roll < 0.8:
            return r.randrange(2**32)
        return r.randrange(-(2**70), 2**70)

    def argument(self):
        r = self.rng
        kind = r.randrange(16)
        if kind <= 4:
            # Fresh big ints: not immortal, not cached.
            return self.integer()
        if kind == 5:
            return r.choice((True, False))
        if kind == 6:
            return r.choice((IntSub, IntSubStr, IndexStrict))(self.integer())
        if kind == 7:
            return make_index("value", self.integer(), self.log, self.fault_type)
        if kind == 8:
            payload = r.choice(("x", 1.5, None, "7", r.choice((True, False)), IndexStrict(3)))
            return make_index("value", payload, self.log, self.fault_type)
        if kind == 9:
            sub = r.choice(("type_error", "type_error_from", "type_error_from_none",
                            "type_error_bad_str", "type_error_sub", "value_error"))
            return make_index(sub, r.choice(("bad", "sur\udcffrogate", "")), self.log,
                              self.fault_type)
        if kind == 10:
            return make_index(r.choice(("fault", "fault_sub")), r.choice(("boom", "x\ud800")),
                              self.log, self.fault_type)
        if kind == 11:
            return r.choice((1.5, 0.0, -0.0, float("nan"), float("inf"), 1e300))
        if kind == 12:
            return r.choice(("1", "", "\udcff", "a"))
        if kind == 13:
            return None
        if kind == 14:
            return r.choice((b"1", [], (), object(), 1j))
        return r.choice((0, 1, 4294967295))

    def keyword_name(self):
        r = self.rng
        roll = r.randrange(10)
        if roll <= 4:
            # Built at run time, so never the interned literal.
            return "".join(r.choice((["a"], ["b"], ["a", "b"])))
        if roll == 5:
            return r.choice(("c", "A", "B", "", "aa", "é", "\U0001f600", "a\x00"))
        if roll == 6:
            return r.choice(("\udcff", "a\udcff", "\ud800b"))
        if roll == 7:
            return ShownStr(r.choice(("a", "b", "zz")))
        if roll == 8:
            return r.choice((RaisingStr, NonStrStr))(r.choice(("a", "q")))
        return self.fault_str(r.choice(("a", "q")))

    def call(self):
        r = self.rng
        positional = [self.argument() for _ in range(r.randrange(6))]
        keywords = [(self.keyword_name(), self.argument()) for _ in range(r.choice((0, 0, 1, 1, 2, 3)))]
        return positional, keywords


def describe(exc, depth=0):
    if exc is None or depth > 4:
        return None
    args = tuple(a if isinstance(a, (str, int, float)) else type(a) for a in exc.args)
    return (type(exc), args, describe(exc.__cause__, depth + 1),
            describe(exc.__context__, depth + 1), exc.__suppress_context__)


def describe_model(error):
    if isinstance(error, tuple):
        exc_type, args, cause, suppress = error
        return (exc_type, args, describe(cause), None, suppress)
    return describe(error)


def unraisable_key(report):
    # An exception reported as unraisable is a fresh object in each run.
    exc_type, obj = report
    return exc_type, describe(obj) if isinstance(obj, BaseException) else id(obj)


def call_velk(function, positional, keywords, style):
    names = tuple(name for name, _ in keywords)
    values = tuple(positional) + tuple(value for _, value in keywords)
    if style == "plain" and len(set(names)) == len(names):
        return function(*positional, **dict(keywords))
    if style == "null_args" and not values:
        return _testcapi.pyobject_vectorcall(function, None, None)
    if not names:
        return _testcapi.pyobject_vectorcall(function, values, () if style == "empty" else None)
    return _testcapi.pyobject_vectorcall(function, values, names)


def fuzz_seed():
    value = os.environ.get("VELK_FUZZ_SEED", "20261220")
    if value == "random":
        return random.SystemRandom().randrange(2**32)
    return int(value)


@pytest.mark.stress
def test_calls_agree_with_the_model(velk, native_fault, capfd):
    global FaultSub
    FaultSub = type("FaultSub", (native_fault,), {})
    seconds = float(os.environ.get("VELK_FUZZ_SECONDS", "30")) * SCALE
    seed = fuzz_seed()
    with capfd.disabled():
        print(f"\ndifferential fuzz: seed {seed}, {seconds:.1f} s "
              f"(VELK_FUZZ_SEED={seed} reproduces it)")
    rng = random.Random(seed)
    log = []
    generator = Generator(rng, log, native_fault)
    reported = []
    previous_hook = sys.unraisablehook
    sys.unraisablehook = lambda args: reported.append((args.exc_type, args.object))
    deadline = time.monotonic() + seconds
    iteration = 0
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            while time.monotonic() < deadline:
                for _ in range(200):
                    iteration += 1
                    positional, keywords = generator.call()
                    style = rng.choice(("plain", "vector", "empty", "null_args"))
                    log.clear()
                    reported.clear()
                    try:
                        got = (call_velk(velk.sum_as_string, positional, keywords, style), None)
                    except BaseException as exc:  # noqa: BLE001
                        got = (None, describe(exc))
                    velk_log = list(log)
                    velk_reported = list(reported)
                    log.clear()
                    expected = model_call(positional, keywords, native_fault)
                    want = (expected.result, describe_model(expected.error))
                    err = capfd.readouterr().err
                    context = (f"iteration {iteration} (seed {seed}): "
                               f"sum_as_string(*{positional!r}, kw={keywords!r}) [{style}]")
                    assert got == want, context
                    assert velk_log == list(log), context
                    assert [unraisable_key(u) for u in velk_reported] == [
                        unraisable_key(u) for u in expected.unraisable], context
                    assert err.encode("utf-8", "surrogateescape").count(BANNER) == expected.resumed, context
    finally:
        sys.unraisablehook = previous_hook
    with capfd.disabled():
        print(f"differential fuzz: {iteration} calls agreed with the model")
