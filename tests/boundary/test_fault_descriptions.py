"""The description of an exception inside a fault's text, with the
exception's traceback: the first import fails at each allocation in turn
while the interpreter hands out its last-resort MemoryError, which keeps the
traceback of its last raise (two entries here) because it is never freed."""

import ast
from concurrent.futures import ThreadPoolExecutor

import pytest

pytest.importorskip("_testcapi")

FIRST_IMPORT = """
import sys, _testcapi, importlib.util, importlib._bootstrap as bootstrap
from velk_testing import with_failing_allocations

def inner():
    _testcapi.set_nomemory(0, 1)
    return bytearray(10)  # raised here

def outer():
    try:
        inner()  # called here
    except MemoryError as caught:
        _testcapi.remove_mem_hooks()
        return caught

# With the free list of MemoryError instances used up, a failed allocation
# raises the interpreter's one last-resort instance.
held = [MemoryError() for _ in range(20)]
last_resort = outer()
last_resort.__traceback__ = None
assert outer() is last_resort
found = importlib.util.find_spec("velk")
first_failing = int(sys.argv[1])
try:
    with_failing_allocations(first_failing, first_failing + 1, bootstrap._load, found)
except BaseException as caught:
    print(repr((type(caught).__name__, caught.args)))
else:
    print(repr(("ok",)))
"""

PREFIXES = ("Failed to initialize new exception type.: ", "could not append __name__ to __all__: ")


def line_of(marker):
    lines = FIRST_IMPORT.splitlines()
    return next(number for number, line in enumerate(lines, 1) if line.endswith(marker))


def test_fault_texts_describe_the_traceback_of_their_exception(run_python):
    def outcome(first_failing):
        child = run_python(FIRST_IMPORT, first_failing, prelude=False)
        assert child.returncode == 0, (first_failing, child.stderr)
        return ast.literal_eval(child.stdout)

    texts = {}
    with ThreadPoolExecutor(4) as pool:
        for start in range(0, 400, 4):
            outcomes = list(pool.map(outcome, range(start, start + 4)))
            for kind, *args in outcomes:
                if kind == "NativeFault":
                    [text] = args[0]
                    texts.setdefault(next((p for p in PREFIXES if text.startswith(p)), text), text)
            if ("ok",) in outcomes and texts:
                break
    traceback = (
        f' (traceback: File "<string>", line {line_of("# called here")}, in outer;'
        f' File "<string>", line {line_of("# raised here")}, in inner)'
    )
    assert {prefix: texts.get(prefix) for prefix in PREFIXES} == {
        prefix: prefix + "MemoryError: " + traceback for prefix in PREFIXES
    }
