"""Threads of one interpreter racing the first initialisation. Every case runs
in a fresh process with a timeout, so a lost wake-up fails loudly instead of
hanging the suite."""

import os

import pytest

from velk_init_helpers import run_child
from velk_testing import TESTS_DIR, run_python

THREADS = 16

RACE = """
sys.setswitchinterval(1e-6)
init = init_function()
barrier = threading.Barrier({threads})
results = [None] * {threads}
errors = []

def worker(index):
    barrier.wait(timeout=10)
    try:
        if {use_import} and index % 2:
            results[index] = importlib.import_module("velk")
        else:
            results[index] = init()
    except BaseException as exc:
        errors.append(repr(exc))

threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range({threads})]
for thread in threads:
    thread.start()
hung = join_all(threads, 20)
first = results[0]
report(
    hung=hung,
    errors=errors,
    distinct=len({{id(module) for module in results}}),
    all=getattr(first, "__all__", None),
    same_later=init() is first,
    sum=first.sum_as_string(7, 8) if first is not None else None,
)
"""


@pytest.mark.parametrize("use_import", [False, True], ids=["init", "init-and-import"])
@pytest.mark.parametrize("run", range(3))
def test_racing_threads_share_one_module(use_import, run):
    seen = run_child(RACE.format(threads=THREADS, use_import=use_import))
    assert seen == {
        "hung": 0,
        "errors": [],
        "distinct": 1,
        "all": ["sum_as_string"],
        "same_later": True,
        "sum": "15",
    }


def test_waiters_retry_after_the_creator_fails():
    # The creator's failure passes through PyErr_Print, so sys.excepthook
    # runs inside the creation. There it starts threads that call init and
    # gives them time to block on the unfinished module; the creation then
    # fails, and one of the woken waiters must create the module for all.
    seen = run_child(
        """
        init = init_function()
        results, errors, waiters = [], [], []

        def wait_for_module():
            try:
                results.append(init())
            except BaseException as exc:
                errors.append(repr(exc))

        def hook(kind, value, traceback):
            if not waiters:
                waiters.extend(threading.Thread(target=wait_for_module, daemon=True) for _ in range(8))
                for thread in waiters:
                    thread.start()
                time.sleep(0.3)

        sys.excepthook = hook
        outcomes = []
        for index in range(200):
            module, exc = outcome(with_one_failing_allocation, index, init)
            if exc is None:
                break
            outcomes.append((type(exc).__name__, str(exc), is_expected_failure(exc)))
            if waiters:
                break
        sys.excepthook = sys.__excepthook__
        hung = join_all(waiters, 20)
        report(
            waiters=len(waiters),
            hung=hung,
            unexpected=[o for o in outcomes if not o[2]],
            errors=errors,
            distinct=len({id(module) for module in results}),
            results=len(results),
            same_later=bool(results) and init() is results[0],
            all=results[0].__all__ if results else None,
        )
        """
    )
    assert seen == {
        "waiters": 8,
        "hung": 0,
        "unexpected": [],
        "errors": [],
        "distinct": 1,
        "results": 8,
        "same_later": True,
        "all": ["sum_as_string"],
    }



def test_child_forked_during_a_creation_creates_afresh():
    # The race scenario forks at every allocation whose failure stops a
    # creation inside another thread's init; each child imports velk.
    path = os.path.join(TESTS_DIR, "stress", "race_scenarios", "fork_while_creating_module.py")
    with open(path) as source:
        child = run_python(source.read(), timeout=60)
    assert child.returncode == 0, child.stderr[-2000:]
