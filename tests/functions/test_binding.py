"""Binding a call's arguments to sum_as_string's parameters a and b: which
calls bind, the exact TypeError of each failure, and which failure wins."""

import sys

import pytest

import velk
from velk_testing import ShownName, Unprintable, interpreter_words

f = velk.sum_as_string

NONE_FOR_B = "argument 'b': 'NoneType' object cannot be interpreted as an integer"


class Recorder:
    """An object that notes every time it is shown or converted."""

    def __init__(self, log, label):
        self.log = log
        self.label = label

    def __str__(self):
        self.log.append(("str", self.label))
        return self.label

    def __index__(self):
        self.log.append(("index", self.label))
        return 1


class GreedyName(str):
    """A keyword name that claims to equal every other string."""

    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


@pytest.mark.parametrize(
    "call",
    [
        lambda: f(1, 2),
        lambda: f(1, b=2),
        lambda: f(a=1, b=2),
        lambda: f(b=2, a=1),
        lambda: f(*[1], **{"b": 2}),
        lambda: f(**{"".join(["b"]): 2, "".join(["a"]): 1}),
        lambda: f(a=1, **{"".join(["b"]): 2}),
        lambda: f(**{sys.intern("".join(["b"])): 2, sys.intern("".join(["a"])): 1}),
    ],
    ids=["positional", "b-keyword", "keywords", "keywords-reversed", "unpacked", "runtime-names",
         "source-and-runtime-names", "runtime-interned-names"],
)
def test_binds_a_and_b(call, settled):
    assert settled(call) == "3"


@pytest.mark.parametrize(
    "call",
    [
        lambda: f(1, None),
        lambda: f(1, b=None),
        lambda: f(b=None, a=1),
        lambda: f(a=1, b=None),
    ],
    ids=["positional", "b-keyword", "keywords-reversed", "keywords"],
)
def test_each_value_lands_in_its_own_slot(call, settled):
    error = settled(call)
    assert type(error) is TypeError
    assert str(error) == NONE_FOR_B


def test_binding_does_not_judge_types(settled):
    error = settled(lambda: f(None, "x"))
    assert type(error) is TypeError
    assert str(error) == "argument 'a': 'NoneType' object cannot be interpreted as an integer"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: f(1, 2, 3), "sum_as_string() takes 2 positional arguments but 3 were given"),
        (lambda: f(1, 2, 3, 4), "sum_as_string() takes 2 positional arguments but 4 were given"),
        (lambda: f(1, 2, c=3), "sum_as_string() got an unexpected keyword argument 'c'"),
        (lambda: f(1, 2, A=3), "sum_as_string() got an unexpected keyword argument 'A'"),
        (lambda: f(1, B=2), "sum_as_string() got an unexpected keyword argument 'B'"),
        (lambda: f(1, 2, aa=3), "sum_as_string() got an unexpected keyword argument 'aa'"),
        # A name of another length never stands in for a missing parameter.
        (lambda: f(b=2, xy=1), "sum_as_string() got an unexpected keyword argument 'xy'"),
        (lambda: f(xy=1, b=2), "sum_as_string() got an unexpected keyword argument 'xy'"),
        (lambda: f(1, **{"": 2}), "sum_as_string() got an unexpected keyword argument ''"),
        (lambda: f(1, 2, **{"": 3}), "sum_as_string() got an unexpected keyword argument ''"),
        (lambda: f(1, 2, **{"a ": 3}), "sum_as_string() got an unexpected keyword argument 'a '"),
        (lambda: f(1, 2, **{"a\0": 3}), "sum_as_string() got an unexpected keyword argument 'a\0'"),
        # No Unicode normalisation: the fullwidth letter is not 'a'.
        (lambda: f(1, **{"\uff41": 3}), "sum_as_string() got an unexpected keyword argument '\uff41'"),
        (lambda: f(1, **{"b\u0301": 3}), "sum_as_string() got an unexpected keyword argument 'b\u0301'"),
        (lambda: f(1, 2, a=3), "sum_as_string() got multiple values for argument 'a'"),
        (lambda: f(1, b=2, a=3), "sum_as_string() got multiple values for argument 'a'"),
        (lambda: f(1, 2, b=3), "sum_as_string() got multiple values for argument 'b'"),
        (lambda: f(1), "sum_as_string() missing 1 required positional argument: 'b'"),
        (lambda: f(a=1), "sum_as_string() missing 1 required positional argument: 'b'"),
        (lambda: f(b=2), "sum_as_string() missing 1 required positional argument: 'a'"),
        (lambda: f(), "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"),
        # Too many positional arguments win; keywords are not looked at.
        (lambda: f(1, 2, 3, c=4), "sum_as_string() takes 2 positional arguments but 3 were given"),
        (lambda: f(1, 2, 3, a=4), "sum_as_string() takes 2 positional arguments but 3 were given"),
        # Keywords in the order written; the first failure decides.
        (lambda: f(1, c=2, a=3), "sum_as_string() got an unexpected keyword argument 'c'"),
        (lambda: f(1, a=3, c=2), "sum_as_string() got multiple values for argument 'a'"),
        (lambda: f(c=1, d=2), "sum_as_string() got an unexpected keyword argument 'c'"),
        (lambda: f(d=1, c=2), "sum_as_string() got an unexpected keyword argument 'd'"),
        # Missing arguments only once every keyword is bound.
        (lambda: f(1, a=2), "sum_as_string() got multiple values for argument 'a'"),
        (lambda: f(c=1), "sum_as_string() got an unexpected keyword argument 'c'"),
        (lambda: f(b=1, c=1), "sum_as_string() got an unexpected keyword argument 'c'"),
    ],
)
def test_binding_errors(call, message, settled):
    error = settled(call)
    assert type(error) is TypeError
    assert error.args == (message,)
    assert error.__cause__ is None
    assert error.__context__ is None


@pytest.mark.parametrize("count", [0, 1, 2, 3, 4, 5, 9, 100, 1000])
def test_any_number_of_positional_arguments(count, settled):
    outcome = settled(lambda: f(*range(10, 10 + count)))
    if count == 2:
        assert outcome == "21"
    elif count < 2:
        assert type(outcome) is TypeError
        assert str(outcome) == {
            0: "sum_as_string() missing 2 required positional arguments: 'a' and 'b'",
            1: "sum_as_string() missing 1 required positional argument: 'b'",
        }[count]
    else:
        assert type(outcome) is TypeError
        assert str(outcome) == (
            f"sum_as_string() takes 2 positional arguments but {count} were given"
        )


def test_binding_errors_come_before_conversion(settled):
    log = []
    a, b = Recorder(log, "a"), Recorder(log, "b")
    for call in (
        lambda: f(a, b, 3),
        lambda: f(a, b, c=3),
        lambda: f(a, b, a=3),
        lambda: f(a),
    ):
        assert type(settled(call)) is TypeError
    assert log == []


# Keyword-name tuples that Python syntax never makes, through vectorcall.

@pytest.mark.parametrize("args", [(), (1,), (1, 2), (1, 2, 3), (1, None)])
def test_empty_keyword_tuple_is_no_keywords(args, vectorcall, settled):
    with_empty = settled(lambda: vectorcall(args, ()))
    without = settled(lambda: vectorcall(args, None))
    direct = settled(lambda: f(*args))
    if isinstance(direct, BaseException):
        assert type(with_empty) is type(without) is type(direct)
        assert with_empty.args == without.args == direct.args
    else:
        assert with_empty == without == direct


def test_null_argument_vector(vectorcall, settled):
    error = settled(lambda: vectorcall(None, None))
    assert type(error) is TypeError
    assert str(error) == "sum_as_string() missing 2 required positional arguments: 'a' and 'b'"


def test_keywords_through_vectorcall_bind_in_tuple_order(vectorcall, settled):
    assert settled(lambda: vectorcall((40, 2), ("b",))) == "42"
    assert settled(lambda: vectorcall((2, 40), ("b", "a"))) == "42"
    error = settled(lambda: vectorcall((1, None), ("b",)))
    assert str(error) == NONE_FOR_B
    error = settled(lambda: vectorcall((1, 2), ("a", "a")))
    assert str(error) == "sum_as_string() got multiple values for argument 'a'"


class ShownAs:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize(
    "name, shown",
    [
        (10**20, "100000000000000000000"),
        (b"a", "b'a'"),
        (None, "None"),
        (("a",), "('a',)"),
        # An object that is not a str never matches, whatever it shows.
        (ShownAs("a"), "a"),
        (ShownAs("b"), "b"),
        (ShownAs("\udcff"), "\ufffd\ufffd\ufffd"),
        (ShownAs("x\ud800y\udfffz"), "x\ufffd\ufffd\ufffdy\ufffd\ufffd\ufffdz"),
    ],
    ids=["int", "bytes", "None", "tuple", "shows-a", "shows-b", "shows-surrogate",
         "shows-surrogates-inside"],
)
def test_non_str_keyword_name_is_unexpected(name, shown, vectorcall, settled):
    error = settled(lambda: vectorcall((1, 2), (name,)))
    assert type(error) is TypeError
    assert str(error) == f"sum_as_string() got an unexpected keyword argument '{shown}'"
    assert error.__cause__ is None
    assert error.__context__ is None


@pytest.mark.parametrize(
    "name, shown",
    [
        ("\udcff", "\ufffd\ufffd\ufffd"),
        ("\ud800", "\ufffd\ufffd\ufffd"),
        ("x\udcffy", "x\ufffd\ufffd\ufffdy"),
    ],
)
def test_lone_surrogate_keyword_name(name, shown, settled):
    error = settled(lambda: f(1, 2, **{name: 3}))
    assert type(error) is TypeError
    assert str(error) == f"sum_as_string() got an unexpected keyword argument '{shown}'"
    # The UnicodeEncodeError of the failed conversion is dropped.
    assert error.__cause__ is None
    assert error.__context__ is None
    assert error.__suppress_context__ is False


def test_str_subclass_name_is_matched_by_its_characters(settled):
    assert settled(lambda: f(1, **{ShownName("b"): 2})) == "3"
    assert settled(lambda: f(**{ShownName("b"): 2, ShownName("a"): 1})) == "3"
    error = settled(lambda: f(1, 2, **{ShownName("a"): 3}))
    # The repeated name is shown by its characters, not by its __str__.
    assert str(error) == "sum_as_string() got multiple values for argument 'a'"


def test_str_subclass_name_is_shown_by_its_str_when_unexpected(settled):
    error = settled(lambda: f(1, 2, **{ShownName("c"): 3}))
    assert str(error) == "sum_as_string() got an unexpected keyword argument 'shown-c'"


def test_names_are_not_compared_in_python(settled):
    error = settled(lambda: f(1, 2, **{GreedyName("c"): 3}))
    assert str(error) == "sum_as_string() got an unexpected keyword argument 'c'"


class NonStrStr:
    def __str__(self):
        return 7


def test_keyword_name_whose_str_raises(vectorcall, unraisable):
    failure = ValueError("no text")
    name = Unprintable(failure)
    with unraisable() as reports:
        with pytest.raises(TypeError) as info:
            vectorcall((1, 2, 3), (name,))
        follow_up = f(2, 3)
    error = info.value
    assert follow_up == "5"
    assert type(error) is TypeError
    assert str(error) == (
        "sum_as_string() got an unexpected keyword argument '<unprintable Unprintable object>'"
    )
    assert error.__cause__ is None and error.__context__ is None
    [report] = reports
    assert report.exc_type is ValueError
    assert report.exc_value is failure
    assert report.object is name


def test_keyword_name_whose_str_returns_no_str(vectorcall, unraisable):
    with unraisable() as reports:
        with pytest.raises(TypeError) as info:
            vectorcall((1, 2, 3), (NonStrStr(),))
    error = info.value
    assert str(error) == (
        "sum_as_string() got an unexpected keyword argument '<unprintable NonStrStr object>'"
    )
    [report] = reports
    assert report.exc_type is TypeError
    assert str(report.exc_value) == interpreter_words(lambda: str(NonStrStr()))


def test_unprintable_type_name_is_shown_in_full(vectorcall, unraisable):
    cls = type("Unprintäble\u20ac", (Unprintable,), {})
    with unraisable() as reports:
        with pytest.raises(TypeError) as info:
            vectorcall((1, 2, 3), (cls(KeyError("k")),))
    error = info.value
    assert str(error) == (
        "sum_as_string() got an unexpected keyword argument '<unprintable Unprintäble\u20ac object>'"
    )
    assert len(reports) == 1


def test_too_many_positional_leaves_keywords_unexamined(vectorcall, settled):
    log = []
    names = (Recorder(log, "x"), Unprintable(ValueError("never")))
    error = settled(lambda: vectorcall((1, 2, 3, 4, 5), names))
    assert str(error) == "sum_as_string() takes 2 positional arguments but 3 were given"
    assert log == []


@pytest.mark.parametrize(
    "positional, first, message",
    [
        ((), "c", "sum_as_string() got an unexpected keyword argument 'c'"),
        ((1, 2), "c", "sum_as_string() got an unexpected keyword argument 'c'"),
        ((1,), "a", "sum_as_string() got multiple values for argument 'a'"),
        ((1, 2), "b", "sum_as_string() got multiple values for argument 'b'"),
    ],
)
def test_first_failing_keyword_ends_binding(positional, first, message, vectorcall, settled):
    log = []
    names = (first, Recorder(log, "later"), Unprintable(ValueError("never")))
    error = settled(lambda: vectorcall(positional + (7, 8, 9), names))
    assert type(error) is TypeError
    assert str(error) == message
    assert log == []


def test_missing_is_reported_only_after_all_keywords(vectorcall, settled):
    log = []
    error = settled(lambda: vectorcall((1, 2), ("b", Recorder(log, "late"))))
    assert str(error) == "sum_as_string() got an unexpected keyword argument 'late'"
    assert log == [("str", "late")]
