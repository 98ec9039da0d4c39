"""Converting sum_as_string's arguments to unsigned 32-bit integers: what is
accepted, the exact error for everything else, how errors raised inside an
argument's __index__ reach the caller, and the order of the two conversions."""

import ctypes
import operator
import sys
import traceback
import warnings

import pytest

import velk
from velk_testing import Index, Raising, Unprintable, interpreter_words

f = velk.sum_as_string

OUT_OF_RANGE = "out of range integral type conversion attempted"
NEGATIVE = "can't convert negative int to unsigned"
TOO_BIG = "int too big to convert"

ACCEPTED = [0, 1, 9, 10, 255, 256, 2**30 - 1, 2**30, 2**31, 2**32 - 2, 2**32 - 1]
OVERFLOWING = (
    [(v, OUT_OF_RANGE) for v in (2**32, 2**32 + 1, 2**40, 2**60 - 1, 2**60, 2**63, 2**64 - 1)]
    + [(v, TOO_BIG) for v in (2**64, 2**64 + 1, 2**100, 10**400)]
    + [(v, NEGATIVE) for v in (-1, -2, -(2**30), -(2**31), -(2**32), -(2**64), -(2**100))]
)


class Sub(int):
    """An int subclass whose conversions lie and note that they were called."""

    calls = 0

    def __index__(self):
        Sub.calls += 1
        return 0

    def __int__(self):
        Sub.calls += 1
        return 0


class IntOnly:
    def __int__(self):
        return 1


def plain(value):
    return value


WRAPPERS = [plain, Sub, Index]

# Each position puts the value under test into one parameter, with 0 in the
# other, and names the prefix its TypeError carries.
POSITIONS = {
    "a": (lambda v: f(v, 0), "a"),
    "b": (lambda v: f(0, v), "b"),
    "b-keyword": (lambda v: f(0, b=v), "b"),
}


@pytest.fixture(params=POSITIONS, ids=list(POSITIONS))
def position(request):
    return POSITIONS[request.param]


def test_interpreter_texts_are_the_ones_compared():
    # The negative and too-big texts are CPython's own; check them against
    # PyLong_AsUnsignedLongLong itself so a change of interpreter shows here.
    convert = ctypes.pythonapi.PyLong_AsUnsignedLongLong
    convert.argtypes = [ctypes.py_object]
    convert.restype = ctypes.c_ulonglong
    for value, text in [(-1, NEGATIVE), (2**64, TOO_BIG)]:
        with pytest.raises(OverflowError) as info:
            convert(value)
        assert info.value.args == (text,)
    assert convert(2**64 - 1) == 2**64 - 1


@pytest.mark.parametrize("wrap", WRAPPERS)
@pytest.mark.parametrize("value", ACCEPTED)
def test_accepted_values(value, wrap, position, settled):
    call, _ = position
    Sub.calls = 0
    assert settled(lambda: call(wrap(value))) == str(value)
    assert Sub.calls == 0


@pytest.mark.parametrize("wrap", WRAPPERS)
@pytest.mark.parametrize("value, text", OVERFLOWING)
def test_values_outside_32_bits(value, text, wrap, position, settled):
    call, _ = position
    Sub.calls = 0
    error = settled(lambda: call(wrap(value)))
    assert type(error) is OverflowError
    assert error.args == (text,)
    assert error.__cause__ is None and error.__context__ is None
    assert Sub.calls == 0


def test_bools_are_ints(settled):
    assert settled(lambda: f(True, True)) == "2"
    assert settled(lambda: f(True, False)) == "1"
    assert settled(lambda: f(False, b=False)) == "0"


def test_int_subclass_is_read_by_value_not_index():
    Sub.calls = 0
    assert f(Sub(5), Sub(4294967290)) == "4294967295"
    assert Sub.calls == 0


@pytest.mark.parametrize(
    "value, text",
    [
        (1.5, "'float' object cannot be interpreted as an integer"),
        (2.0, "'float' object cannot be interpreted as an integer"),
        ("1", "'str' object cannot be interpreted as an integer"),
        (None, "'NoneType' object cannot be interpreted as an integer"),
        (b"\x01", "'bytes' object cannot be interpreted as an integer"),
        (1j, "'complex' object cannot be interpreted as an integer"),
        ([1], "'list' object cannot be interpreted as an integer"),
        (int, "'type' object cannot be interpreted as an integer"),
        (IntOnly(), "'IntOnly' object cannot be interpreted as an integer"),
        (Index(1.5), "__index__ returned non-int (type float)"),
        (Index(None), "__index__ returned non-int (type NoneType)"),
        (Index("7"), "__index__ returned non-int (type str)"),
    ],
    ids=["float", "whole-float", "str", "None", "bytes", "complex", "list", "type",
         "int-only", "index-float", "index-None", "index-str"],
)
def test_non_integers_get_a_prefixed_type_error(value, text, position, settled):
    # The text after the prefix is the interpreter's own (3.13's in the table).
    words = interpreter_words(lambda: operator.index(value))
    if sys.version_info[:2] == (3, 13):
        assert words == text
    call, name = position
    error = settled(lambda: call(value))
    assert type(error) is TypeError
    assert error.args == (f"argument '{name}': {words}",)
    assert error.__cause__ is None
    assert error.__context__ is None
    assert error.__suppress_context__ is True


def test_index_returning_an_int_subclass_is_accepted_with_a_warning(settled):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert settled(lambda: f(Index(True), Index(Sub(6)))) == "7"
    assert [w.category for w in caught] == [DeprecationWarning, DeprecationWarning]


def test_warning_raised_as_error_passes_unchanged(settled):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        words = interpreter_words(lambda: operator.index(Index(True)))
        error = settled(lambda: f(Index(True), 0))
    assert type(error) is DeprecationWarning
    assert str(error) == words
    if sys.version_info[:2] == (3, 13):
        assert words.startswith("__index__ returned non-int (type bool)")


def frames_of(error):
    return [frame.name for frame in traceback.extract_tb(error.__traceback__)]


def raise_with_cause(cause):
    def make():
        try:
            raise TypeError("inner") from cause
        except TypeError as error:
            return error

    return make


def test_type_error_from_index_is_prefixed_without_its_past(position, settled):
    call, name = position
    original = []

    class RaisingWhileHandling:
        def __index__(self):
            try:
                raise KeyError("while handling")
            except KeyError:
                error = TypeError("inner")
                original.append(error)
                raise error

    error = settled(lambda: call(RaisingWhileHandling()))
    assert type(error) is TypeError
    assert error.args == (f"argument '{name}': inner",)
    assert error is not original[0]
    assert error.__cause__ is None
    assert error.__context__ is None
    assert error.__suppress_context__ is True
    # The original's traceback is not carried over.
    assert "__index__" not in frames_of(error)
    assert type(original[0].__context__) is KeyError


def test_type_error_from_index_keeps_its_cause(position, settled):
    call, name = position
    cause = LookupError("the reason")
    error = settled(lambda: call(Raising(raise_with_cause(cause))))
    assert type(error) is TypeError
    assert error.args == (f"argument '{name}': inner",)
    assert error.__cause__ is cause
    assert error.__context__ is None
    assert error.__suppress_context__ is True


def test_type_error_raised_from_none(settled):
    error = settled(lambda: f(Raising(raise_with_cause(None)), 0))
    assert str(error) == "argument 'a': inner"
    assert error.__cause__ is None
    assert error.__suppress_context__ is True


class ShownAsItself(str):
    """A str subclass whose str() is the object itself, which keeps its
    characters apart from the object header."""

    def __str__(self):
        return self


@pytest.mark.parametrize(
    "message, text",
    [
        ((), ""),
        (("two", 2), "('two', 2)"),
        (("\udcff",), "\ufffd\ufffd\ufffd"),
        (("caf\u00e9 \u20ac",), "caf\u00e9 \u20ac"),
        (("caf\u00e9\u00ff",), "caf\u00e9\u00ff"),
        (("\U0001f600 \u00e9",), "\U0001f600 \u00e9"),
        ((ShownAsItself("caf\u00e9"),), "caf\u00e9"),
        ((ShownAsItself("plain"),), "plain"),
        ((ShownAsItself("x\udcff\u20ac"),), "x\ufffd\ufffd\ufffd\u20ac"),
    ],
    ids=["no-args", "two-args", "surrogate", "non-ascii", "latin-1", "astral",
         "latin-1-subclass", "ascii-subclass", "surrogate-subclass"],
)
def test_type_error_text_is_shown_as_str(message, text, settled):
    error = settled(lambda: f(1, Raising(lambda: TypeError(*message))))
    assert type(error) is TypeError
    assert error.args == (f"argument 'b': {text}",)
    # A str made in its narrowest form: isascii() reads the form, not the text.
    assert type(error.args[0]) is str
    assert error.args[0].isascii() == text.isascii()


def test_unprintable_type_error_from_index(unraisable):
    failure = RuntimeError("no text")
    original = TypeError(Unprintable(failure))
    with unraisable() as reports:
        with pytest.raises(TypeError) as info:
            f(Raising(lambda: original), 0)
        assert f(2, 3) == "5"
    assert type(info.value) is TypeError
    assert info.value.args == ("argument 'a': <unprintable TypeError object>",)
    [report] = reports
    assert report.exc_value is failure
    assert report.object is original


class TypeErrorSubclass(TypeError):
    pass


@pytest.mark.parametrize(
    "kind",
    [ValueError, TypeErrorSubclass, OverflowError, ArithmeticError, ZeroDivisionError,
     KeyboardInterrupt, SystemExit],
)
def test_other_errors_from_index_pass_unchanged(kind, position, settled):
    call, _ = position
    cause = KeyError("cause")
    raised = []

    def make():
        try:
            raise kind("original") from cause
        except kind as error:
            raised.append(error)
            return error

    error = settled(lambda: call(Raising(make)))
    assert error is raised[0]
    assert error.args == ("original",)
    assert error.__cause__ is cause
    assert "__index__" in frames_of(error)
    assert "make" in frames_of(error)


def test_value_error_traceback_is_kept_whole(settled):
    def make():
        return ValueError("deep")

    error = settled(lambda: f(Raising(make), 0))
    assert type(error) is ValueError
    names = frames_of(error)
    assert names[-1] == "__index__"
    assert "<lambda>" in names


# Order of the conversions.

@pytest.mark.parametrize(
    "bad_a, kind",
    [
        (None, TypeError),
        (1.5, TypeError),
        (-1, OverflowError),
        (2**32, OverflowError),
        (2**64, OverflowError),
        (Index(-1), OverflowError),
        (Raising(lambda: ValueError("a fails")), ValueError),
        (Raising(lambda: TypeError("a fails")), TypeError),
    ],
    ids=["None", "float", "negative", "2**32", "2**64", "index-negative", "value-error",
         "type-error"],
)
def test_b_is_not_examined_when_a_fails(bad_a, kind, settled):
    b = Index(1)
    error = settled(lambda: f(bad_a, b))
    assert type(error) is kind
    if kind is TypeError:
        assert str(error).startswith("argument 'a': ")
    assert b.calls == 0


@pytest.mark.parametrize(
    "a, b, kind, message",
    [
        (None, None, TypeError, "argument 'a': 'NoneType' object cannot be interpreted as an integer"),
        (None, -1, TypeError, "argument 'a': 'NoneType' object cannot be interpreted as an integer"),
        (-1, None, OverflowError, NEGATIVE),
        (2**32, 1.5, OverflowError, OUT_OF_RANGE),
        (1.5, 2**32, TypeError, "argument 'a': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_a_wins_when_both_fail(a, b, kind, message, settled):
    for call in (lambda: f(a, b), lambda: f(b=b, a=a)):
        error = settled(call)
        assert type(error) is kind
        assert error.args == (message,)


def test_each_index_is_called_once_a_first():
    order = []

    class Logged:
        def __init__(self, name, value):
            self.name, self.value = name, value

        def __index__(self):
            order.append(self.name)
            return self.value

    assert f(b=Logged("b", 2), a=Logged("a", 40)) == "42"
    assert order == ["a", "b"]
