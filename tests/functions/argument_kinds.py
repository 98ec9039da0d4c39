"""Argument objects that several of the function tests pass."""


class Index:
    """A non-int that converts through __index__."""

    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return self.value


class Raising:
    """A non-int whose __index__ raises what `make` builds."""

    def __init__(self, make):
        self.make = make

    def __index__(self):
        raise self.make()
