"""A pure-Python model of what one call of velk.sum_as_string shows to its
caller: the binding order and messages, the conversion of each argument, the
rewriting of a conversion TypeError and its cause, and the result text.

The model never calls velk. It returns an Outcome that the fuzz test compares
with the real call; side effects that the caller can see (the __index__ calls
made, the exceptions reported as unraisable, the faults resumed) are recorded
on the Outcome as well.
"""

import operator
from dataclasses import dataclass, field

FUNCTION = "sum_as_string"
PARAMETERS = ("a", "b")
OUT_OF_RANGE = "out of range integral type conversion attempted"
UNWRAPPED = "Unwrapped panic from Python code"


class Resumed(Exception):
    """A fault exception came back from Python code: the call ends with a new
    fault exception carrying `text`."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


@dataclass
class Outcome:
    result: object = None
    # (type, args, cause, suppress_context): cause is an exception or None.
    error: tuple | None = None
    unraisable: list = field(default_factory=list)
    resumed: int = 0


def utf8_for_message(s):
    """The text of a str as the module shows it: lone surrogates become one
    U+FFFD per ill-formed byte sequence of their surrogatepass encoding."""
    try:
        return s.encode("utf-8")
    except UnicodeEncodeError:
        return s.encode("utf-8", "surrogatepass").decode("utf-8", "replace").encode("utf-8")


class _Context:
    def __init__(self, fault_type):
        self.fault_type = fault_type
        self.unraisable = []
        self.resumed = 0

    def take(self, exc):
        """The take operation: a fault exception of exactly the fault type is
        resumed; anything else is the error."""
        if self.fault_type is not None and type(exc) is self.fault_type:
            try:
                text = utf8_for_message(str(exc))
            except BaseException:  # noqa: BLE001 - dropped without the fault rule
                text = UNWRAPPED.encode()
            self.resumed += 1
            raise Resumed(text.decode("utf-8"))
        return exc

    def object_text(self, obj):
        text = self.str_or_unraisable(obj)
        if text is not None:
            return text
        # The type's name is shown once: one whose str() fails as well gives
        # the plain fallback.
        name = self.str_or_unraisable(type(obj).__name__)
        if name is None:
            return "<unprintable object>"
        return "<unprintable " + name + " object>"

    def str_or_unraisable(self, obj):
        try:
            s = str(obj)
        except BaseException as exc:  # noqa: BLE001
            exc = self.take(exc)
            self.unraisable.append((type(exc), obj))
            return None
        return utf8_for_message(s).decode("utf-8")


def _int_value(obj):
    # int and its subclasses are read by value; their __index__ is not called.
    return int.__index__(obj)


def _convert(ctx, obj):
    """Returns ("ok", value) or ("err", exception-tuple-or-object)."""
    if isinstance(obj, int):
        value = _int_value(obj)
    else:
        try:
            value = operator.index(obj)
        except BaseException as exc:  # noqa: BLE001
            return "err", ctx.take(exc)
    if value < 0:
        return "err", (OverflowError, ("can't convert negative int to unsigned",), None, False)
    if value >= 2**64:
        return "err", (OverflowError, ("int too big to convert",), None, False)
    if value >= 2**32:
        return "err", (OverflowError, (OUT_OF_RANGE,), None, False)
    return "ok", value


def _remap(ctx, name, error):
    if isinstance(error, tuple):
        return error  # built by the module itself: never an exact TypeError here
    if type(error) is not TypeError:
        return error
    message = f"argument '{name}': " + ctx.object_text(error)
    return (TypeError, (message,), error.__cause__, True)


def _type_error(message):
    return (TypeError, (message,), None, False)


def _bind(ctx, positional, keywords):
    """keywords: a list of (name object, value), in the order of the call."""
    slots = [None, None]
    filled = [False, False]
    nargs = len(positional)
    for i in range(min(nargs, 2)):
        slots[i], filled[i] = positional[i], True
    if nargs > 2:
        return _type_error(
            f"{FUNCTION}() takes 2 positional arguments but {nargs} were given"
        )
    for name, value in keywords:
        try:
            text = str.encode(name, "utf-8") if isinstance(name, str) else None
        except UnicodeEncodeError:
            text = None
        if text is None or text.decode() not in PARAMETERS:
            return _type_error(
                f"{FUNCTION}() got an unexpected keyword argument '{ctx.object_text(name)}'"
            )
        j = PARAMETERS.index(text.decode())
        if filled[j]:
            return _type_error(f"{FUNCTION}() got multiple values for argument '{text.decode()}'")
        slots[j], filled[j] = value, True
    missing = [PARAMETERS[i] for i in range(2) if not filled[i]]
    if missing:
        noun = "argument" if len(missing) == 1 else "arguments"
        listed = " and ".join(f"'{m}'" for m in missing)
        return _type_error(f"{FUNCTION}() missing {len(missing)} required positional {noun}: {listed}")
    return slots


def model_call(positional, keywords, fault_type):
    ctx = _Context(fault_type)
    outcome = Outcome()
    try:
        bound = _bind(ctx, positional, keywords)
        if isinstance(bound, tuple):
            outcome.error = bound
        else:
            values = []
            for name, obj in zip(PARAMETERS, bound):
                kind, got = _convert(ctx, obj)
                if kind == "err":
                    outcome.error = _remap(ctx, name, got)
                    break
                values.append(got)
            else:
                outcome.result = str((values[0] + values[1]) % 2**32)
    except Resumed as resumed:
        outcome.error = (fault_type, (resumed.text,), None, False)
    outcome.unraisable = ctx.unraisable
    outcome.resumed = ctx.resumed
    return outcome
