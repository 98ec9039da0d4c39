"""sum_as_string takes and keeps no reference to what it is given: the
reference counts of argument objects and keyword names are the same after
many calls, on success and on every kind of error."""

import sys

import pytest

import velk
from argument_kinds import Index, Raising

f = velk.sum_as_string


def runtime_int(text):
    # Built at run time, so the object is neither cached nor immortal.
    return int(text)


class Sub(int):
    def __index__(self):
        return 0


class Name(str):
    def __str__(self):
        return "shown"


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def case_success_ints():
    a, b = runtime_int("4000000001"), runtime_int("294967296")
    return (lambda: f(a, b)), (a, b)


def case_success_keywords():
    a, b = runtime_int("3000000000"), runtime_int("1000000000")
    return (lambda: f(b=b, a=a)), (a, b)


def case_success_index_and_subclass():
    value = runtime_int("4000000000")
    a, b = Index(value), Sub(runtime_int("123456"))
    return (lambda: f(a, b)), (a, b, value)


def case_success_vectorcall(vectorcall):
    a, b = runtime_int("4000000001"), runtime_int("77777")
    kwnames = (Name("b"),)
    return (lambda: vectorcall((a, b), kwnames)), (a, b, kwnames, kwnames[0])


def case_empty_kwnames(vectorcall):
    a, b = runtime_int("4000000001"), runtime_int("77777")
    kwnames = tuple(list())
    return (lambda: vectorcall((a, b), kwnames)), (a, b)


def case_too_many():
    a, b, c = runtime_int("4000000001"), runtime_int("2000000"), runtime_int("3000000")
    return (lambda: f(a, b, c, d=c)), (a, b, c)


def case_unexpected(vectorcall):
    a, b = runtime_int("4000000001"), runtime_int("77777")
    name = "".join(["c", "c"])
    kwnames = (name,)
    return (lambda: vectorcall((a, b), kwnames)), (a, b, name, kwnames)


def case_unexpected_str_subclass(vectorcall):
    a, b = runtime_int("4000000001"), runtime_int("77777")
    kwnames = (Name("c"),)
    return (lambda: vectorcall((a, b), kwnames)), (a, b, kwnames, kwnames[0])


def case_unexpected_non_str(vectorcall):
    a, b = runtime_int("4000000001"), runtime_int("77777")
    kwnames = (10**20 + runtime_int("1"),)
    return (lambda: vectorcall((a, b), kwnames)), (a, b, kwnames, kwnames[0])


def case_unexpected_surrogate():
    a, b = runtime_int("4000000001"), runtime_int("77777")
    name = "".join(["x", "\udcff"])
    kwargs = {name: b}
    return (lambda: f(a, **kwargs)), (a, b, name)


def case_unprintable_name(vectorcall):
    a, b = runtime_int("4000000001"), runtime_int("77777")
    kwnames = (Unprintable(),)
    return (lambda: vectorcall((a, b), kwnames)), (a, b, kwnames, kwnames[0])


def case_multiple_values(vectorcall):
    a, b = runtime_int("4000000001"), runtime_int("77777")
    kwnames = (Name("a"),)
    return (lambda: vectorcall((a, b, a), kwnames)), (a, b, kwnames, kwnames[0])


def case_missing():
    b = runtime_int("4000000001")
    return (lambda: f(b=b)), (b,)


def case_out_of_range():
    a, b = 2**40 + runtime_int("7"), runtime_int("5000")
    return (lambda: f(b, a)), (a, b)


def case_negative_and_too_big():
    a, b = -(2**40) - runtime_int("7"), 2**70 + runtime_int("7")
    return (lambda: (f(a, 0), f(b, 0))), (a, b)


def case_index_overflowing():
    value = 2**64 + runtime_int("7")
    a = Index(value)
    return (lambda: f(a, 1)), (a, value)


def case_no_index():
    a, b = float("1.5"), runtime_int("77777")
    return (lambda: f(b, a)), (a, b)


def case_index_returns_non_int():
    returned = float("2.5")
    a = Index(returned)
    return (lambda: f(a, 1)), (a, returned)


def case_index_type_error_with_cause():
    cause = KeyError("cause")

    def make():
        try:
            raise TypeError("inner") from cause
        except TypeError as error:
            return error

    a = Raising(make)
    return (lambda: f(a, 1)), (a, cause)


def case_index_unprintable_type_error():
    text = Unprintable()
    a = Raising(lambda: TypeError(text))
    return (lambda: f(a, 1)), (a, text)


def case_index_value_error():
    a, b = Raising(lambda: ValueError("bad")), Index(runtime_int("5"))
    return (lambda: f(a, b)), (a, b)


CASES = [
    case_success_ints,
    case_success_keywords,
    case_success_index_and_subclass,
    case_success_vectorcall,
    case_empty_kwnames,
    case_too_many,
    case_unexpected,
    case_unexpected_str_subclass,
    case_unexpected_non_str,
    case_unexpected_surrogate,
    case_unprintable_name,
    case_multiple_values,
    case_missing,
    case_out_of_range,
    case_negative_and_too_big,
    case_index_overflowing,
    case_no_index,
    case_index_returns_non_int,
    case_index_type_error_with_cause,
    case_index_unprintable_type_error,
    case_index_value_error,
]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__[len("case_"):] for c in CASES])
def test_reference_counts_do_not_drift(case, vectorcall, refcounts_stable):
    needs_vectorcall = case.__code__.co_argcount == 1
    call, objects = case(vectorcall) if needs_vectorcall else case()
    # A recording hook would keep the reports of unprintable objects alive.
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: None
    try:
        refcounts_stable(call, *objects)
    finally:
        sys.unraisablehook = previous
