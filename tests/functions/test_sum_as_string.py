"""The sum modulo 2**32, its decimal text, and what introspection tells about
sum_as_string."""

import inspect
import random

import pytest

import velk
from velk_testing import stub_declarations

f = velk.sum_as_string
MAX = 2**32 - 1


@pytest.mark.parametrize(
    "a, b, text",
    [
        (2, 3, "5"),
        (0, 0, "0"),
        (0, 1, "1"),
        (5, 5, "10"),
        (MAX, 0, "4294967295"),
        (0, MAX, "4294967295"),
        (MAX, 1, "0"),
        (1, MAX, "0"),
        (MAX, 2, "1"),
        (MAX, MAX, "4294967294"),
        (3000000000, 2000000000, "705032704"),
        (2**31, 2**31, "0"),
        (2**31, 2**31 - 1, "4294967295"),
        (999999999, 1, "1000000000"),
        (1000000000, 0, "1000000000"),
        (4000000000, 294967295, "4294967295"),
        (4000000000, 294967296, "0"),
        (2**30, 2**30, "2147483648"),
        (123456789, 987654321, "1111111110"),
        (True, True, "2"),
    ],
)
def test_sum_and_text(a, b, text):
    result = f(a, b)
    assert type(result) is str
    assert result == text
    assert result.isascii()
    assert f(b=b, a=a) == text


def test_matches_python_arithmetic():
    rng = random.Random(20260101)
    for _ in range(5000):
        # Spread the widths so that short, long and wrapping sums all occur.
        a = rng.getrandbits(rng.randint(0, 32))
        b = rng.getrandbits(rng.randint(0, 32))
        assert f(a, b) == str((a + b) % 2**32), (a, b)


def test_every_decimal_length():
    for digits in range(1, 11):
        low = 10 ** (digits - 1) if digits > 1 else 0
        high = min(10**digits - 1, MAX)
        for value in (low, high):
            assert f(value, 0) == str(value)
            assert len(f(value, 0)) == digits


def test_every_decimal_length_ends_in_the_terminating_nul():
    # C code reads a compact ASCII str's UTF-8 form in place, up to its NUL.
    import ctypes

    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8AndSize
    as_utf8.restype = ctypes.POINTER(ctypes.c_char)
    as_utf8.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.c_ssize_t)]
    for digits in range(2, 11):
        text = f(min(10**digits - 1, MAX), 0)
        size = ctypes.c_ssize_t()
        data = as_utf8(text, ctypes.byref(size))
        assert size.value == digits
        assert data[:digits + 1] == text.encode() + b"\0"


def test_a_one_digit_sum_is_the_interpreters_cached_str():
    # What makes such a call allocate nothing.
    for digit in range(10):
        assert f(digit, 0) is chr(ord("0") + digit)
    assert f(5, 5) is not f(5, 5)


def test_each_call_returns_a_new_equal_str():
    first, second = f(2**31, 12345), f(2**31, 12345)
    assert first == second == "2147495993"
    assert first is not second


def test_signature_and_doc():
    assert f.__text_signature__ == "(a, b)"
    signature = inspect.signature(f)
    assert str(signature) == "(a, b)"
    assert [(p.name, p.kind, p.default) for p in signature.parameters.values()] == [
        ("a", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
        ("b", inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty),
    ]
    assert f.__doc__ == stub_declarations()["sum_as_string"][0]


def test_names():
    assert f.__name__ == "sum_as_string"
    assert f.__qualname__ == "sum_as_string"
    assert f.__self__ is velk
    assert type(f).__name__ == "builtin_function_or_method"
