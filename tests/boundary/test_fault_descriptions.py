"""The description of an exception inside a fault's text, with the
exception's traceback: the first import fails at each allocation in turn
while the interpreter hands out its last-resort MemoryError, which keeps the
traceback of its last raise (two entries here) because it is never freed."""

import ast
import signal
from concurrent.futures import ThreadPoolExecutor

import pytest

from velk_testing import fault_reports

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


TYPE_FAILED, NOT_APPENDED = PREFIXES
TRAP_TEXT = "uncaught panic at ffi boundary"


def scan(run_python, positions, failing, value):
    """The outcomes of the first import with `failing` allocations in a row
    failing from each of `positions` on, and the fault texts that its
    reports on standard error hold, by the prefixes above. A successful
    import makes no fault exception type: it is made for the hand-over of
    the first fault, and where a failure falls there too, the process ends
    with the trap's report after the one of the failed creation."""

    def outcome(first_failing):
        # The hash seed lays the interpreter's tables out, and with them
        # where some allocations fall: one seed, one sequence in every run.
        child = run_python(FIRST_IMPORT, first_failing, failing, value, prelude=False,
                           env={"PYTHONHASHSEED": "0"})
        reports = [text for _, text in fault_reports(child.stderr)]
        if failing > 1 and child.returncode == -signal.SIGABRT and reports[-1:] == [TRAP_TEXT]:
            return ("the trap's abort",), reports
        if child.returncode != 0:
            return ("exit status", child.returncode, child.stderr[-2000:]), reports
        return ast.literal_eval(child.stdout), reports

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(outcome, positions))
    texts = {prefix: set() for prefix in PREFIXES}
    for _, reports in results:
        for text in reports:
            prefix = next((p for p in PREFIXES if text.startswith(p)), None)
            if prefix is not None:
                texts[prefix].add(text[len(prefix):])
    return [outcome for outcome, _ in results], texts


def first_import_texts(run_python, value):
    """The fault texts of the first import: one failing allocation at each
    position in turn, up to the first import that succeeds after a fault
    (later positions belong to the import system's bookkeeping), and that
    position. Then, from each position where one failure faulted, several in
    a row: the later ones fall on the creation of the fault exception type
    for the hand-over of that fault, and on the description of its failure.
    As in test_fault_memory_exhaustion.py, a scan that ends short of its
    fault (an allocation between the steps that failed without harm in this
    run) runs again, up to three times."""
    for _ in range(3):
        texts, succeeded_at, faulted_at = scan_first_import(run_python, value)
        if texts[NOT_APPENDED]:
            break
    windows = [(position, failing) for position in faulted_at for failing in range(2, 9)]
    with ThreadPoolExecutor(4) as pool:
        found = list(pool.map(lambda window: scan(run_python, [window[0]], window[1], value),
                              windows))
    for outcomes, in_a_row in found:
        assert all(kind != "exit status" for kind, *_ in outcomes), outcomes
        texts[TYPE_FAILED] |= in_a_row[TYPE_FAILED]
    return texts, succeeded_at


def scan_first_import(run_python, value):
    texts = {prefix: set() for prefix in PREFIXES}
    faulted_at = []
    for start in range(0, 400, 4):
        outcomes, found = scan(run_python, range(start, start + 4), 1, value)
        for prefix in PREFIXES:
            texts[prefix] |= found[prefix]
        faulted_at += [start + i for i, (kind, *_) in enumerate(outcomes) if kind == "NativeFault"]
        if any(texts.values()) and ("ok",) in outcomes:
            # The interpreter's own bookkeeping after the module's
            # initialisation does not always survive a failed allocation.
            succeeded_at = start + outcomes.index(("ok",))
            assert all(kind != "exit status" for kind, *_ in outcomes[: succeeded_at - start])
            return texts, succeeded_at, [k for k in faulted_at if k < succeeded_at]
        assert all(kind != "exit status" for kind, *_ in outcomes), outcomes
    pytest.fail("the first import never succeeded")


@pytest.fixture(scope="module")
def plain_scan(run_python):
    return first_import_texts(run_python, "plain")


def test_fault_texts_describe_their_exception_with_its_traceback(plain_scan):
    texts, _ = plain_scan
    assert texts[NOT_APPENDED] == {"MemoryError: " + TRACEBACK}
    assert "MemoryError: " + TRACEBACK in texts[TYPE_FAILED]
    assert texts[TYPE_FAILED] <= {"MemoryError: " + TRACEBACK, "<unknown type>: " + TRACEBACK}


def test_an_exception_whose_str_fails_is_shown_as_unprintable(run_python):
    texts, _ = first_import_texts(run_python, "unprintable")
    shown = "MemoryError: <unprintable value>" + TRACEBACK
    assert texts[NOT_APPENDED] == {shown}
    assert shown in texts[TYPE_FAILED]
    # A failure later in the window may fall on the unprintable value's own
    # frame, which the traceback then shows too.
    assert all("<unprintable value> (traceback: " in text for text in texts[TYPE_FAILED])


def test_a_type_name_that_cannot_be_made_is_shown_as_unknown(run_python, plain_scan):
    # One failure more in a row falls, at some positions, on the name of the
    # MemoryError type; the rest of the description stays.
    texts, succeeded_at = plain_scan
    assert "<unknown type>: " + TRACEBACK in texts[TYPE_FAILED]
    outcomes, texts = scan(run_python, range(succeeded_at), 2, "plain")
    assert all(kind != "exit status" for kind, *_ in outcomes), outcomes
    assert "<unknown type>: " + TRACEBACK in texts[NOT_APPENDED]
    assert texts[NOT_APPENDED] <= {"<unknown type>: " + TRACEBACK, "MemoryError: " + TRACEBACK}
