"""The measures of a call: time per call (interleaved rounds in this
process), instructions and C heap calls per call (one callgrind run per
implementation), interpreter allocation requests per call, and the outcomes
of probing calls that show where a peer's meaning departs from velk's."""

from __future__ import annotations

import concurrent.futures
import gc
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from cases import CASES, EMPTY, IMPLS, Index, load, make_loop
from tables import progress

HERE = Path(__file__).resolve().parent

_RUNS: dict = {}


def impls_for(case) -> list[str]:
    """The implementations that run `case` as it is meant: for a success case,
    those whose call succeeds (Cython's refuses an object with __index__ alone,
    for one); the rest are left out of the case's measures."""
    if case[0] not in _RUNS:
        ran = []
        for impl in IMPLS:
            try:
                make_loop(case[1])(load(impl), case[2], 1)
            except Exception:  # a success case that this implementation refuses
                if case[3]:
                    continue
            ran.append(impl)
        _RUNS[case[0]] = ran
    return _RUNS[case[0]]



# ---------------------------------------------------------------- meaning

# Calls whose outcomes show where an implementation's meaning departs from
# velk's: the result, or the exception's type and message.
PROBES = ["f(Index(), 3)", "f(1.5, 0)", "f(None, 0)", "f('1', 0)", "f(-1, 0)", "f(2**32, 0)", "f(2**64, 0)",
          "f(1)", "f(1, 2, 3)", "f(1, c=2)", "f(1, a=2)"]


def outcome(f, call: str) -> str:
    """The result's repr, or the exception's type and message (its first
    line, cut at 80 characters)."""
    try:
        return repr(eval(call, {"f": f, "Index": Index}))
    except Exception as error:  # the outcome is what is shown
        text = f"{type(error).__name__}: {str(error).splitlines()[0]}"
        return text if len(text) <= 80 else text[:79] + "…"



# ---------------------------------------------------------------- time

def measure_time(rounds: int, calls: int) -> tuple[dict, dict]:
    """Median ns per call, and the median of each round's ratio to the
    case's reference, for every (case, impl). Within a round, each case runs
    its implementations back to back in a shuffled order, so the ratios pair
    samples taken moments apart and slow drifts in the machine's load cancel."""
    functions = {impl: load(impl) for impl in IMPLS}
    # One loop per implementation and case: each call site specialises for
    # its own callable, as in a program that calls one of them.
    loops = {(case[0], impl): make_loop(case[1]) for case in CASES for impl in impls_for(case)}
    samples = {key: [] for key in loops}
    ratios = {key: [] for key in loops}
    gc.disable()
    try:
        for case in CASES:  # warm up: specialise the loops' call sites
            for impl in impls_for(case):
                loops[(case[0], impl)](functions[impl], case[2], 2000)
        cases = list(CASES)
        for _ in range(rounds):
            random.shuffle(cases)
            for case in cases:
                impls = list(impls_for(case))
                random.shuffle(impls)
                this_round = {}
                for impl in impls:
                    loop, f, x = loops[(case[0], impl)], functions[impl], case[2]
                    start = time.perf_counter_ns()
                    loop(f, x, calls)
                    this_round[impl] = (time.perf_counter_ns() - start) / calls
                for impl, value in this_round.items():
                    samples[(case[0], impl)].append(value)
                    ratios[(case[0], impl)].append(value / this_round[case[4]])
    finally:
        gc.enable()
    return ({key: statistics.median(values) for key, values in samples.items()},
            {key: statistics.median(values) for key, values in ratios.items()})


# ---------------------------------------------------------------- allocations

def measure_interpreter_allocations(calls: int) -> dict:
    import alloc_counter
    functions = {impl: load(impl) for impl in IMPLS}
    result = {}
    for case in CASES + [EMPTY]:
        if not case[3]:
            continue
        for impl in impls_for(case):
            loop = make_loop(case[1])
            loop(functions[impl], case[2], 100)
            gc.disable()
            alloc_counter.start()
            loop(functions[impl], case[2], calls)
            count = alloc_counter.stop()
            gc.enable()
            result[(case[0], impl)] = count / calls
    return result


# ---------------------------------------------------------------- callgrind

HEAP_FUNCTIONS = {"malloc", "calloc", "realloc"}


def parse_callgrind(path: Path) -> tuple[int, int]:
    """Total instructions and the number of calls into the C heap."""
    total = None
    heap_calls = 0
    names: dict[str, str] = {}
    current_callee = None
    with open(path) as stream:
        for line in stream:
            if line.startswith(("cfn=", "fn=")):
                match = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if match:
                    ident, name = match.groups()
                    if name is not None:
                        names[ident] = name
                    if line.startswith("cfn="):
                        current_callee = names.get(ident)
                    else:
                        current_callee = None
            elif line.startswith("calls="):
                if current_callee in HEAP_FUNCTIONS:
                    heap_calls += int(line.split()[0][len("calls="):])
                current_callee = None
            elif line.startswith(("totals:", "summary:")):
                total = int(line.split()[1])
    if total is None:
        raise RuntimeError(f"no totals in {path}")
    return total, heap_calls


def run_callgrind(impl: str, names: list[str], calls: int, workdir: Path) -> dict:
    """One callgrind run of `impl` over the cases `names` (cases.run_cases):
    case name -> (instructions per call, C heap calls per call), from the
    difference between the profile's parts of 2N and of N calls."""
    out = workdir / f"{impl}.out"
    env = dict(os.environ, PYTHONHASHSEED="0")
    env.pop("PYTHONMALLOC", None)
    command = [
        "valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", "--dump-instr=no",
        "--compress-strings=no", sys.executable, str(HERE / "callgrind_child.py"),
        impl, str(calls), *names,
    ]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"callgrind failed for {impl}:\n{done.stderr[-2000:]}")
    parts = {}
    for part in workdir.glob(f"{out.name}.*"):
        with open(part) as stream:
            trigger = next((line for line in stream if line.startswith("desc: Trigger:")), "")
        mark = trigger.removeprefix("desc: Trigger: Client Request: ").rstrip("\n")
        parts[mark] = parse_callgrind(part)
    result = {}
    for name in names:
        (ir1, heap1), (ir2, heap2) = parts[f"{name}|N"], parts[f"{name}|2N"]
        result[name] = ((ir2 - ir1) / calls, (heap2 - heap1) / calls)
    return result


def measure_instructions(calls: int, jobs: int) -> dict:
    """(case, impl) -> (instructions per call, C heap calls per call): one
    callgrind run for each implementation, over every case it runs."""
    names = {impl: [case[0] for case in CASES + [EMPTY] if impl in impls_for(case)] for impl in IMPLS}
    with tempfile.TemporaryDirectory(prefix="velk-callgrind-") as tmp, \
            concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(run_callgrind, impl, names[impl], calls, Path(tmp)): impl
                   for impl in IMPLS}
        result = {}
        started = time.monotonic()
        progress(f"callgrind: {len(futures)} runs, {jobs} at a time")
        for count, done in enumerate(concurrent.futures.as_completed(futures), 1):
            impl = futures[done]
            for name, figures in done.result().items():
                result[(name, impl)] = figures
            progress(f"callgrind: run {count} of {len(futures)} done ({impl}), "
                     f"{time.monotonic() - started:.0f} s elapsed, {jobs} at a time")
        progress(None)
    return result
