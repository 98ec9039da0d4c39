"""One table of the paths a call of velk.sum_as_string can take: every
success, binding error, conversion error and exception from __index__.

Three tests make these calls, each with its own check and number of calls:
functions/test_refcounts.py (reference counts over a few hundred calls),
stress/test_leaks.py (allocated blocks and counts over 100,000 calls) and
stress/nomemory_sweep.py (every allocation of the call failed in turn).
Each makes the call as `_testcapi.pyobject_vectorcall(function, values,
kwnames)`, which also passes what Python syntax cannot: a null argument
vector, an empty keyword tuple, keyword names that are not str.
"""

from typing import NamedTuple

from velk_testing import (
    Index, IntSub, Raising, ShownName, Unprintable, UnprintableName, runtime_int, runtime_text,
)

RESUMED_TEXT = "resumed fault"


class CallPath(NamedTuple):
    # Positional values, then one value per keyword name; None passes a
    # null argument vector.
    values: tuple | None
    kwnames: tuple | None
    # Objects whose reference counts the calls must leave alone. None is
    # immortal: all are built at run time, the ints beyond the small-int
    # cache; a one-character name (immortal in CPython) is passed, not watched.
    watched: tuple


def call_paths(fault_type):
    """name -> CallPath, with objects made afresh; `fault_type` is the fault
    exception type (any exception type will do where no call is made)."""
    a, b = 2**31 + runtime_int("12345"), 2**31 + runtime_int("54321")
    beyond = 2**32 + runtime_int("99")
    huge = 2**70 + runtime_int("3")
    negative = -(2**40) - runtime_int("1")
    index_value = 2**31 + runtime_int("777")
    float_value, index_float = float("1.5"), float("2.5")
    a_name, b_name = runtime_text("a"), runtime_text("b")
    shown_a, shown_b, shown_c, shown_d = (ShownName(n) for n in "abcd")
    unexpected = runtime_text("c", "c")
    non_str_name = 10**20 + runtime_int("1")
    surrogate = runtime_text("x", "\udcff")
    unprintable_name = UnprintableName(runtime_text("q"))
    unprintable = Unprintable()
    to_index = Index(index_value)
    returns_float = Index(index_float)
    overflowing = Index(2**64 + runtime_int("7"))
    int_subclass = IntSub(5)
    cause = KeyError(runtime_text("the ", "cause"))

    def type_error_with_cause():
        error = TypeError("refused")
        error.__cause__ = cause
        return error

    with_cause = Raising(type_error_with_cause)
    unprintable_type_error = Raising(lambda: TypeError(unprintable))
    value_error = Raising(lambda: ValueError("from __index__"))
    resumed = Raising(lambda: fault_type(RESUMED_TEXT))
    fault_sub = type("FaultSub", (fault_type,), {})
    passes_sub = Raising(lambda: fault_sub("passes"))
    return {
        "positional": CallPath((a, b), None, (a, b)),
        "keywords": CallPath((b, a), (b_name, a_name), (a, b)),
        "str_subclass_keyword": CallPath((a, b), (shown_b,), (a, b, shown_b)),
        "empty_keyword_tuple": CallPath((a, b), (), (a, b)),
        "index": CallPath((to_index, b), None, (to_index, index_value, b)),
        "int_subclass": CallPath((int_subclass, a), None, (int_subclass, a)),
        "too_many": CallPath((a, b, huge), None, (a, b, huge)),
        "too_many_and_a_keyword": CallPath((a, b, huge, huge), (shown_d,), (a, b, huge, shown_d)),
        "unexpected_keyword": CallPath((a, b, huge), (unexpected,), (a, b, huge, unexpected)),
        "unexpected_str_subclass": CallPath((a, b, huge), (shown_c,), (a, b, huge, shown_c)),
        "unexpected_non_str": CallPath((a, b, huge), (non_str_name,), (a, b, huge, non_str_name)),
        "surrogate_keyword": CallPath((a, b), (surrogate,), (a, b, surrogate)),
        "unprintable_keyword": CallPath((a, b), (unprintable_name,), (a, b, unprintable_name)),
        "unprintable_non_str_keyword": CallPath((a, b), (unprintable,), (a, b, unprintable)),
        "multiple_values": CallPath((a, b, a), (shown_a,), (a, b, shown_a)),
        "keyword_twice": CallPath((a, b, huge), (b_name, b_name), (a, b, huge)),
        "missing_one": CallPath((a,), None, (a,)),
        "missing_a": CallPath((b,), (b_name,), (b,)),
        "missing_two": CallPath((), None, ()),
        "null_vector": CallPath(None, None, ()),
        "out_of_range": CallPath((beyond, a), None, (beyond, a)),
        "negative": CallPath((a, negative), None, (a, negative)),
        "too_big": CallPath((huge, a), None, (huge, a)),
        "index_too_big": CallPath((overflowing, a), None, (overflowing, overflowing.value, a)),
        "type_error": CallPath((float_value, a), None, (float_value, a)),
        "type_error_b_keyword": CallPath((a, float_value), (b_name,), (a, float_value)),
        "index_returns_float": CallPath((returns_float, a), None, (returns_float, index_float, a)),
        "type_error_with_cause": CallPath((with_cause, a), None, (with_cause, cause, a)),
        "unprintable_type_error": CallPath(
            (unprintable_type_error, a), None, (unprintable_type_error, unprintable, a)),
        "value_error_passes": CallPath((value_error, a), None, (value_error, a)),
        "resumed_fault": CallPath((resumed, a), None, (resumed, a, fault_type)),
        "fault_subclass_passes": CallPath((passes_sub, a), None, (passes_sub, a, fault_sub)),
    }


PATH_NAMES = list(call_paths(Exception))
