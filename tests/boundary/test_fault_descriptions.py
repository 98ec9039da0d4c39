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
from velk_testing import Unprintable, with_failing_allocations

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
first_failing, failing, value = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
if value == "unprintable":
    last_resort.args = (Unprintable(),)
found = importlib.util.find_spec("velk")
try:
    with_failing_allocations(first_failing, first_failing + failing, bootstrap._load, found)
except BaseException as caught:
    # A MemoryError is the last-resort one, whose args may be unprintable.
    print(repr((type(caught).__name__, () if caught is last_resort else caught.args)))
else:
    print(repr(("ok",)))
"""

PREFIXES = ("Failed to initialize new exception type.: ", "could not append __name__ to __all__: ")


def line_of(marker):
    lines = FIRST_IMPORT.splitlines()
    return next(number for number, line in enumerate(lines, 1) if line.endswith(marker))


TRACEBACK = (
    f' (traceback: File "<string>", line {line_of("# called here")}, in outer;'
    f' File "<string>", line {line_of("# raised here")}, in inner)'
)


def scan(run_python, positions, failing, value):
    """The outcomes of the first import with `failing` allocations in a row
    failing from each of `positions` on, and the fault texts among them by
    the prefixes above."""

    def outcome(first_failing):
        # The hash seed lays the interpreter's tables out, and with them
        # where some allocations fall: one seed, one sequence in every run.
        child = run_python(FIRST_IMPORT, first_failing, failing, value, prelude=False,
                           env={"PYTHONHASHSEED": "0"})
        if child.returncode != 0:
            return ("exit status", child.returncode, child.stderr[-2000:])
        return ast.literal_eval(child.stdout)

    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(outcome, positions))
    texts = {prefix: set() for prefix in PREFIXES}
    for kind, *args in outcomes:
        if kind == "NativeFault":
            [text] = args[0]
            prefix = next((p for p in PREFIXES if text.startswith(p)), None)
            if prefix is not None:
                texts[prefix].add(text[len(prefix):])
    return outcomes, texts


def first_import_texts(run_python, value):
    """The fault texts with one failing allocation at each position in turn,
    up to the first import that succeeds after a fault (later positions
    belong to the import system's bookkeeping), and that position. As in
    test_fault_memory_exhaustion.py, a scan that ends short of a prefix's
    fault (an allocation between the steps that failed without harm in
    this run) runs again, up to three times."""
    for _ in range(3):
        texts, succeeded_at = scan_first_import(run_python, value)
        if all(texts.values()):
            break
    return texts, succeeded_at


def scan_first_import(run_python, value):
    texts = {prefix: set() for prefix in PREFIXES}
    for start in range(0, 400, 4):
        outcomes, found = scan(run_python, range(start, start + 4), 1, value)
        for prefix in PREFIXES:
            texts[prefix] |= found[prefix]
        if any(texts.values()) and ("ok",) in outcomes:
            # The interpreter's own bookkeeping after the module's
            # initialisation does not always survive a failed allocation.
            succeeded_at = start + outcomes.index(("ok",))
            assert all(kind != "exit status" for kind, *_ in outcomes[: succeeded_at - start])
            return texts, succeeded_at
        assert all(kind != "exit status" for kind, *_ in outcomes), outcomes
    pytest.fail("the first import never succeeded")


@pytest.fixture(scope="module")
def plain_scan(run_python):
    return first_import_texts(run_python, "plain")


def test_fault_texts_describe_their_exception_with_its_traceback(plain_scan):
    texts, _ = plain_scan
    assert texts == {prefix: {"MemoryError: " + TRACEBACK} for prefix in PREFIXES}


def test_an_exception_whose_str_fails_is_shown_as_unprintable(run_python):
    texts, _ = first_import_texts(run_python, "unprintable")
    assert texts == {prefix: {"MemoryError: <unprintable value>" + TRACEBACK} for prefix in PREFIXES}


def test_a_type_name_that_cannot_be_made_is_shown_as_unknown(run_python, plain_scan):
    # The second failure in a row falls, at some positions, on the name of
    # the MemoryError type; the rest of the description stays.
    _, succeeded_at = plain_scan
    outcomes, texts = scan(run_python, range(succeeded_at), 2, "plain")
    assert all(kind != "exit status" for kind, *_ in outcomes), outcomes
    for prefix in PREFIXES:
        assert "<unknown type>: " + TRACEBACK in texts[prefix]
        assert texts[prefix] <= {"<unknown type>: " + TRACEBACK, "MemoryError: " + TRACEBACK}
