"""What the benchmark measures and where it finds it: the implementations,
their loader, the cases and the loops that run them. Kept apart from
run.py, and light on imports, because every callgrind run starts a fresh
interpreter that needs this much only (bench/callgrind_child.py): under
callgrind each module imported costs about a hundred times its usual time,
and that start-up is not part of what is measured.
"""

import gc
import importlib
import importlib.machinery
import itertools
import os
import sys

# Plain paths (os.path): pathlib alone would double what this module imports.
HERE = os.path.dirname(os.path.realpath(__file__))
BUILD = os.environ.get("VELK_BENCH_BUILD", os.path.join(HERE, "build"))
# VELK_BENCH_VELK points at another velk build, to compare before and after.
VELK_DIR = os.environ.get("VELK_BENCH_VELK", os.path.join(BUILD, "velk"))
MODULES = os.path.join(BUILD, "modules")
sys.path[:0] = [VELK_DIR, MODULES, HERE]

# Every implementation measured: row -> (module, function, directory it is
# imported from). A peer whose module was not built for this interpreter (no
# Cython for it, say) is left out of every table.
IMPLEMENTATIONS = {
    "velk": ("velk", "sum_as_string", VELK_DIR),
    "reference": ("velk_reference", "sum_as_string", MODULES),
    "reference_ul": ("velk_reference", "sum_as_string_ul", MODULES),
    "cython": ("cython_peer", "sum_as_string", MODULES),
    "nanobind": ("nanobind_peer", "sum_as_string", MODULES),
    "pybind11": ("pybind11_peer", "sum_as_string", MODULES),
    "python": ("pure_python", "sum_as_string", HERE),
}
IMPLS = [impl for impl, (module, _, directory) in IMPLEMENTATIONS.items()
         if importlib.machinery.PathFinder.find_spec(module, [directory]) is not None]


def load(impl: str):
    module, function, _ = IMPLEMENTATIONS[impl]
    return getattr(importlib.import_module(module), function)


class IntSub(int):
    pass


class Index:
    def __index__(self):
        return 7


# name, statement in the loop (f is the function, x the case's argument),
# argument, whether the call succeeds, the reference it is measured against.
CASES = [
    ("f(2, 3)", "f(2, 3)", None, True, "reference"),
    ("f(4294967295, 4294967295)", "f(4294967295, 4294967295)", None, True, "reference_ul"),
    ("f(a=1, b=2)", "f(a=1, b=2)", None, True, "reference"),
    ("f(1, b=2)", "f(1, b=2)", None, True, "reference"),
    ("f(IntSub(2), 3)", "f(x, 3)", IntSub(2), True, "reference"),
    ("f(Index(), 3)", "f(x, 3)", Index(), True, "reference"),
    ("f(None, 0) caught", "try:\n            f(None, 0)\n        except TypeError:\n            pass",
     None, False, "reference"),
    ("f(1, 2, 3) caught", "try:\n            f(1, 2, 3)\n        except TypeError:\n            pass",
     None, False, "reference"),
]
EMPTY = ("empty loop", "pass", None, True, "reference")


def make_loop(statement: str):
    # itertools.repeat yields one object over and over: the loop itself
    # allocates nothing, unlike range() past the small ints.
    source = (
        "def loop(f, x, n, repeat=repeat):\n"
        "    for _ in repeat(None, n):\n"
        f"        {statement}\n"
    )
    namespace = {"repeat": itertools.repeat}
    exec(source, namespace)
    return namespace["loop"]


def case_by_name(name: str):
    for case in CASES + [EMPTY]:
        if case[0] == name:
            return case
    raise ValueError(name)


def run_cases(impl: str, names: list[str], calls: int) -> None:
    """What one callgrind run measures of `impl`: for each case, after a
    warm-up that specialises its loop's call site, `calls` calls and then
    2 * `calls` calls with the collector off, each ended by a mark
    (bench/reference/callgrind_marks.c) that names it "<case>|N" or
    "<case>|2N". Both parts do the same around their loop, so they differ by
    exactly `calls` calls; the start-up and the other cases drop out."""
    import callgrind_marks

    dump = callgrind_marks.dump
    f = load(impl)
    doubled = 2 * calls
    for name in names:
        case = case_by_name(name)
        loop, x = make_loop(case[1]), case[2]
        warm, once, twice = f"{name}|warm-up", f"{name}|N", f"{name}|2N"
        loop(f, x, 1000)
        gc.disable()
        dump(warm)
        loop(f, x, calls)
        dump(once)
        loop(f, x, doubled)
        dump(twice)
        gc.enable()
