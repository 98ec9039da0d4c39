"""Races: many threads make the first initialisation of a fresh process and
then its first faults, or its first keyword calls, at the same moment, repeated
over many processes. Whatever the interleaving, there is one module object,
one __all__ entry and one fault exception type, every keyword call binds,
and every thread finishes within a bounded time."""

from concurrent.futures import ThreadPoolExecutor

import pytest

from stress_support import UNDER_VALGRIND, scaled
from velk_testing import RESUMPTION_BANNER, reported, run_python

THREADS = 24
PROCESSES = scaled(80, minimum=4)
JOIN_SECONDS = 120 if UNDER_VALGRIND else 20

CHILD = r"""
import ctypes, faulthandler, importlib, importlib.util, os, sys, threading
from velk_testing import Raising, fault_types, report, the_fault_type

THREADS, JOIN_SECONDS = int(sys.argv[1]), float(sys.argv[2])
# A deadlock must fail loudly: every thread's stack, then a distinct status.
faulthandler.dump_traceback_later(JOIN_SECONDS * 2, exit=True)
sys.setswitchinterval(1e-6)
sys.excepthook = lambda *args: None  # the resumed faults' tracebacks

library = ctypes.PyDLL(importlib.util.find_spec("velk").origin)
init = library.PyInit_velk
init.restype = ctypes.py_object
init.argtypes = []

barrier = threading.Barrier(THREADS)
# The import makes no fault exception type: once every thread has imported,
# the last to arrive makes it with a first fault while the others wait, and
# then they all fault at once.
imported = threading.Barrier(THREADS, action=the_fault_type)
results = [None] * THREADS

def worker(i):
    barrier.wait()
    kind = i % 3
    if kind == 0:
        import velk as module
    elif kind == 1:
        module = init()
    else:
        module = importlib.import_module("velk")
    imported.wait()
    fault_type = fault_types()[0]
    seen = []
    for round in range(3):
        text = "fault %d.%d" % (i, round)
        try:
            module.sum_as_string(Raising(lambda: fault_type(text)), 0)
        except BaseException as exc:
            seen.append([type(exc) is fault_type, list(exc.args) == [text]])
        try:
            module.sum_as_string(1.5 if round % 2 else 2**32, 0)
        except (TypeError, OverflowError) as exc:
            seen.append([True, str(exc) in ("argument 'a': 'float' object cannot be interpreted "
                                            "as an integer",
                                            "out of range integral type conversion attempted")])
        seen.append([True, module.sum_as_string(i, round) == str(i + round)])
    again = init()
    results[i] = {"module": id(module), "again": id(again), "fault_type": id(fault_type),
                  "checks": all(all(s) for s in seen)}

threads = [threading.Thread(target=worker, args=(i,), name="racer-%d" % i)
           for i in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join(JOIN_SECONDS)
if any(t.is_alive() for t in threads):
    sys.stderr.write("deadlock: threads still running after %s s\n" % JOIN_SECONDS)
    faulthandler.dump_traceback(all_threads=True)
    os._exit(3)

import velk
report(
    results=results,
    sys_module=id(velk),
    all=velk.__all__,
    all_is_list=type(velk.__all__) is list,
    fault_types=len(fault_types()),
    fault_type=id(fault_types()[0]),
    attributes=sorted(k for k in vars(velk) if not k.startswith("__")),
)
"""


def one_process(_):
    return run_python(CHILD, THREADS, JOIN_SECONDS, timeout=JOIN_SECONDS * 4)


@pytest.mark.stress
def test_first_import_and_faults_race_in_fresh_processes():
    with ThreadPoolExecutor(max_workers=2) as pool:
        runs = list(pool.map(one_process, range(PROCESSES)))
    for done in runs:
        report = reported(done)
        results = report["results"]
        assert all(r is not None for r in results)
        assert {r["module"] for r in results} == {report["sys_module"]}
        assert {r["again"] for r in results} == {report["sys_module"]}
        assert {r["fault_type"] for r in results} == {report["fault_type"]}
        assert all(r["checks"] for r in results)
        assert report["all"] == ["sum_as_string"] and report["all_is_list"]
        assert report["fault_types"] == 1
        assert report["attributes"] == ["sum_as_string"]
        # Every resumed fault announced itself once, whole lines only.
        banners = done.stderr.count(RESUMPTION_BANNER + "\nPython stack trace below:\n")
        assert banners == THREADS * 3, done.stderr[-4000:]


KEYWORD_THREADS = 8
KEYWORD_PROCESSES = scaled(150, minimum=4)

# The interned parameter names are made at the first call with keywords:
# every thread makes its first such call at the same moment, in a process
# pinned to `cpus` CPUs.
FIRST_KEYWORDS_CHILD = r"""
import faulthandler, os, sys, threading
cpus, THREADS, JOIN_SECONDS = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
faulthandler.dump_traceback_later(JOIN_SECONDS * 2, exit=True)
sys.setswitchinterval(1e-6)
import velk
from velk_testing import report

f = velk.sum_as_string
f(2, 3)
barrier = threading.Barrier(THREADS)
results = [None] * THREADS

def worker(i):
    barrier.wait()
    got = [f(a=i, b=1), f(i, b=2), f(b=3, a=i), f(**{"".join(["a"]): i, "b": 4})]
    results[i] = got == [str(i + 1), str(i + 2), str(i + 3), str(i + 4)]

threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
for t in threads:
    t.start()
for t in threads:
    t.join(JOIN_SECONDS)
report(alive=sum(t.is_alive() for t in threads), results=results)
"""


def one_keyword_process(cpus):
    return run_python(FIRST_KEYWORDS_CHILD, cpus, KEYWORD_THREADS, JOIN_SECONDS,
                      timeout=JOIN_SECONDS * 4)


@pytest.mark.stress
@pytest.mark.parametrize("cpus", [1, 2])
def test_first_keyword_calls_race_in_fresh_processes(cpus, capfd):
    with ThreadPoolExecutor(max_workers=2) as pool:
        runs = list(pool.map(one_keyword_process, [cpus] * KEYWORD_PROCESSES))
    bad = []
    for done in runs:
        report = reported(done)
        if report["alive"] or report["results"] != [True] * KEYWORD_THREADS:
            bad.append(report)
    with capfd.disabled():
        print(f"\nfirst keyword calls on {cpus} CPU(s): {len(bad)} bad runs of {len(runs)}")
    assert bad == []
