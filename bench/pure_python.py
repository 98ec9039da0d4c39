"""sum_as_string in pure Python, with velk's results and errors for its
argument kinds, as the benchmark's slowest baseline."""

from operator import index as _index

_OUT_OF_RANGE = "out of range integral type conversion attempted"


def _to_uint32(value, name):
    if not isinstance(value, int):
        try:
            value = _index(value)
        except TypeError as error:
            raise TypeError(f"argument '{name}': {error}") from error.__cause__
    value = int(value)
    if value < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if value >= 1 << 64:
        raise OverflowError("int too big to convert")
    if value > 0xFFFFFFFF:
        raise OverflowError(_OUT_OF_RANGE)
    return value


def sum_as_string(a, b):
    """Formats the sum of two numbers as string."""
    return str((_to_uint32(a, "a") + _to_uint32(b, "b")) & 0xFFFFFFFF)
