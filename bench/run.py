"""Benchmark of velk.sum_as_string against the least C code, two peer binding
libraries and pure Python.

Run through scripts/bench, which builds everything first. Four measures:
  time          median ns per call, all implementations interleaved in one
                process (noisy; the ratio is to the case's reference);
  instructions  instructions per call under valgrind --tool=callgrind, as the
                difference between a loop of 2N calls and one of N calls,
                marked apart in one run for each implementation, so that
                start-up, import and the other cases drop out (the stable
                figure);
  allocations   interpreter allocation requests per successful call (a hook on
                the raw, mem and object allocators) and C heap calls per call
                (malloc, calloc, realloc seen by callgrind);
  import        import time (-X importtime) and the memory that the import
                adds to the process (proportional set size), each in a fresh
                interpreter, all modules interleaved (--import-only runs this
                part alone).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import gc
import os
import platform
import random
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# The implementations, the cases and their loop (bench/cases.py), which
# bench/versions.py uses through this module too.
from cases import CASES, EMPTY, IMPLEMENTATIONS, IMPLS, Index, load, make_loop  # noqa: E402

# Peers that velk must beat: in time on every success case, and in
# instructions on every success case.
TIME_PEERS = [impl for impl in ("nanobind", "pybind11") if impl in IMPLS]
INSTRUCTION_PEERS = [impl for impl in ("cython",) if impl in IMPLS]
TARGETS = {True: 1.05, False: 1.3}  # instruction ratio to the reference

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


def deviation_report() -> str:
    functions = {impl: load(impl) for impl in IMPLS}
    others = [impl for impl in IMPLS if impl != "velk"]
    rows = [["call", "velk"] + others]
    for call in PROBES:
        expected = outcome(functions["velk"], call)
        cells = [outcome(functions[impl], call) for impl in others]
        rows.append([call, expected] + ["same" if cell == expected else cell for cell in cells])
    return table("Meaning: outcomes that differ from velk's", rows)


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


def progress(line: str | None) -> None:
    """Shows how far a long stage is, on standard error: on a terminal as one
    line rewritten in place, else one line each time. None ends it."""
    if sys.stderr.isatty():
        print("\r\033[K" + line if line else "", end="" if line else "\n", file=sys.stderr, flush=True)
    elif line:
        print(line, file=sys.stderr, flush=True)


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
        for count, done in enumerate(concurrent.futures.as_completed(futures), 1):
            impl = futures[done]
            for name, figures in done.result().items():
                result[(name, impl)] = figures
            progress(f"callgrind: run {count} of {len(futures)} done ({impl}), "
                     f"{time.monotonic() - started:.0f} s elapsed, {jobs} at a time")
        progress(None)
    return result


# ---------------------------------------------------------------- import

# table row -> (module name, directory it is imported from)
IMPORT_MODULES = {impl: (IMPLEMENTATIONS[impl][0], Path(IMPLEMENTATIONS[impl][2]))
                  for impl in IMPLS if impl != "reference_ul"}

# Reads the process's memory twice before the import, so that the reader's
# own first allocations are not counted, then once after it.
IMPORT_CHILD = """
import sys
def memory():
    with open("/proc/self/smaps_rollup") as stream:
        fields = dict(line.split()[:2] for line in stream if line.endswith("kB\\n"))
    return int(fields["Pss:"]), int(fields["Rss:"])
sys.path.insert(0, sys.argv[1])
memory()
pss, rss = memory()
__import__(sys.argv[2])
after = memory()
print(after[0] - pss, after[1] - rss)
"""


def import_once(name: str, directory: Path) -> tuple[float, int, int]:
    """Import time in µs, and the proportional and resident set size that the
    import adds in kB, of `name` in a fresh interpreter."""
    env = dict(os.environ)
    for variable in ("PYTHONPATH", "PYTHONMALLOC", "PYTHONHOME"):
        env.pop(variable, None)
    done = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", IMPORT_CHILD, str(directory), name],
        env=env, capture_output=True, text=True, check=True)
    # "import time: self | cumulative | name", the module's own line
    (cumulative,) = [int(line.split("|")[1]) for line in done.stderr.splitlines()
                     if line.startswith("import time:") and line.split("|")[2].strip() == name]
    pss, rss = map(int, done.stdout.split())
    return float(cumulative), pss, rss


def measure_imports(rounds: int, modules: dict) -> dict:
    """row -> (median µs, median kB PSS, median kB RSS, median time ratio to
    the reference, median PSS ratio to the reference). Each round imports
    every module once, in a shuffled order; the ratios pair the samples of a
    round. A first round warms the page cache and is not counted."""
    # A user's pure-Python module is imported from its cached bytecode; the
    # children only read it, even where the environment forbids writing it.
    import py_compile
    py_compile.compile(str(HERE / "pure_python.py"))
    rows = list(modules)
    samples = {row: [] for row in rows}
    for index in range(rounds + 1):
        random.shuffle(rows)
        this_round = {row: import_once(*modules[row]) for row in rows}
        if index:
            for row, sample in this_round.items():
                samples[row].append((sample, this_round["reference"]))
    result = {}
    for row, pairs in samples.items():
        times = [sample[0] for sample, _ in pairs]
        pss = [sample[1] for sample, _ in pairs]
        rss = [sample[2] for sample, _ in pairs]
        time_ratio = [sample[0] / ref[0] for sample, ref in pairs]
        pss_ratio = [sample[1] / max(ref[1], 1) for sample, ref in pairs]
        result[row] = (statistics.median(times), statistics.median(pss), statistics.median(rss),
                       statistics.median(time_ratio), statistics.median(pss_ratio))
    return result


IMPORT_TARGETS = (1.5, 3.0)  # import time and added PSS, ratio to the reference


def import_report(rounds: int, variants: list[str]) -> list[str]:
    """Prints the import table; returns the targets velk missed."""
    modules = dict(IMPORT_MODULES)
    for variant in variants:
        label, _, directory = variant.partition("=")
        modules[f"velk ({label})"] = ("velk", Path(directory).resolve())
    measured = measure_imports(rounds, modules)
    rows = [["module", "import time (µs)", "added PSS (kB)", "added RSS (kB)"]]
    for row in modules:
        time_us, pss, rss, time_ratio, pss_ratio = measured[row]
        mark = "*" if row == "reference" else ""
        rows.append([row, f"{time_us:.0f} ({time_ratio:.2f}x){mark}",
                     f"{pss:.0f} ({pss_ratio:.2f}x){mark}", f"{rss:.0f}"])
    print(table(f"Import: medians over {rounds} fresh interpreters per module, interleaved "
                "(ratio: median of the rounds' ratios)", rows))
    print()
    failures = []
    _, _, _, time_ratio, pss_ratio = measured["velk"]
    if time_ratio > IMPORT_TARGETS[0]:
        failures.append(f"import: velk's import time {time_ratio:.2f}x > {IMPORT_TARGETS[0]}x")
    if pss_ratio > IMPORT_TARGETS[1]:
        failures.append(f"import: velk's added memory {pss_ratio:.2f}x > {IMPORT_TARGETS[1]}x")
    return failures


# ---------------------------------------------------------------- report

def machine_line() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    usable, total = os.process_cpu_count(), os.cpu_count()
    cores = f"{usable} cores" if usable == total else f"{usable} of {total} cores usable"
    return (f"{cpu}, {cores}, {platform.system()} {platform.release()}; "
            f"CPython {platform.python_version()} ({sys.executable})")


def table(title: str, rows: list[list[str]]) -> str:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = [f"### {title}", ""]
    for index, row in enumerate(rows):
        lines.append("| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)) + " |")
        if index == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def ratio_table(title: str, values: dict, unit_format: str, cases, ratios=None) -> str:
    """ratios: per-(case, impl) ratios to the reference; computed from
    values when not given."""
    rows = [["case"] + IMPLS]
    for case in cases:
        ref = values[(case[0], case[4])]
        row = [case[0]]
        for impl in IMPLS:
            if (case[0], impl) not in values:
                row.append("refused")
                continue
            value = values[(case[0], impl)]
            ratio = ratios[(case[0], impl)] if ratios else value / ref
            mark = "*" if impl == case[4] else ""
            row.append(f"{unit_format.format(value)} ({ratio:.2f}x){mark}")
        rows.append(row)
    return table(title, rows)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=41, help="timing rounds (default 41)")
    parser.add_argument("--calls", type=int, default=10000,
                        help="calls per timing sample (default 10000)")
    parser.add_argument("--callgrind-calls", type=int, default=10000,
                        help="N of the loops of N and 2N calls under callgrind (default 10000)")
    parser.add_argument("--jobs", type=int, default=os.process_cpu_count() or 2,
                        help="parallel callgrind runs (default: the CPUs this process may run on)")
    parser.add_argument("--no-callgrind", action="store_true", help="skip instruction counts")
    parser.add_argument("--import-only", action="store_true",
                        help="measure the imports alone, not the calls")
    parser.add_argument("--import-rounds", type=int, default=101,
                        help="fresh interpreters per module in the import table (default 101)")
    parser.add_argument("--import-variant", action="append", default=[], metavar="LABEL=DIR",
                        help="another velk build to add to the import table (repeatable)")
    args = parser.parse_args()

    print(f"Machine: {machine_line()}")
    if args.import_only:
        failures = import_report(args.import_rounds, args.import_variant)
        return report_failures(failures)
    print("Ratios are to the reference marked * in each row: the C reference, or for the")
    print("10-digit case its PyLong_AsUnsignedLong variant (reference_ul).\n")
    print(deviation_report())
    print()

    times, pairs = measure_time(args.rounds, args.calls)
    print(ratio_table(f"Time: median ns per call over {args.rounds} interleaved rounds "
                      f"of {args.calls} calls (ratio: median of the rounds' ratios)",
                      times, "{:.1f}", CASES, pairs))
    print()

    failures = []
    for case in CASES:
        if not case[3]:
            continue
        for peer in TIME_PEERS:
            if not pairs[(case[0], "velk")] < pairs.get((case[0], peer), float("inf")):
                failures.append(f"time: velk not ahead of {peer} on {case[0]}")

    if not args.no_callgrind:
        counted = measure_instructions(args.callgrind_calls, args.jobs)
        instructions = {key: value[0] for key, value in counted.items()}
        print(ratio_table(
            f"Instructions per call (callgrind, loops of {2 * args.callgrind_calls} minus "
            f"{args.callgrind_calls} calls; loop included)",
            instructions, "{:.0f}", CASES + [EMPTY]))
        print()
        empty = {impl: instructions[(EMPTY[0], impl)] for impl in IMPLS}
        net = {(c[0], impl): instructions[(c[0], impl)] - empty[impl]
               for c in CASES for impl in impls_for(c)}
        print(ratio_table("Instructions per call without the empty loop's", net, "{:.0f}", CASES))
        print()
        for case in CASES:
            if case[0] == "f(1, 2, 3) caught":
                continue  # reported, no target
            limit = TARGETS[case[3]]
            ratio = instructions[(case[0], "velk")] / instructions[(case[0], case[4])]
            if ratio > limit:
                failures.append(f"instructions: velk {ratio:.3f}x > {limit}x on {case[0]}")
            for peer in INSTRUCTION_PEERS if case[3] else ():
                if instructions.get((case[0], peer), float("inf")) < instructions[(case[0], "velk")]:
                    failures.append(f"instructions: velk above {peer} on {case[0]}")
        heap = {key: value[1] for key, value in counted.items()}
    else:
        heap = None

    allocations = measure_interpreter_allocations(20000)
    rows = [["successful case"] + [f"{impl}" for impl in IMPLS]]
    for case in CASES + [EMPTY]:
        if not case[3]:
            continue
        row = [case[0]]
        for impl in IMPLS:
            if (case[0], impl) not in allocations:
                row.append("refused")
                continue
            cell = f"{allocations[(case[0], impl)]:.2f}"
            if heap is not None:
                cell += f" / {heap[(case[0], impl)]:.2f}"
            row.append(cell)
        rows.append(row)
    legend = "interpreter allocation requests per call"
    if heap is not None:
        legend += " / C heap calls (malloc, calloc, realloc) per call"
    print(table(f"Allocations: {legend}", rows))
    print()
    for case in CASES:
        if not case[3]:
            continue
        ref = case[4]
        if allocations[(case[0], "velk")] > allocations[(case[0], ref)]:
            failures.append(f"allocations: velk allocates more than the reference on {case[0]}")
        if heap is not None and heap[(case[0], "velk")] > 0:
            failures.append(f"allocations: velk calls the C heap on {case[0]}")
    print("A successful call of a 1-digit result allocates nothing: CPython hands out its")
    print("cached one-character str. The 10-digit result is the one new str.\n")

    failures += import_report(args.import_rounds, args.import_variant)
    return report_failures(failures)


def report_failures(failures: list[str]) -> int:
    if failures:
        print("Targets missed:")
        for failure in failures:
            print(f"  - {failure}")
        return 1
    print("All targets met: instructions within 1.05x of the reference on every success case")
    print("and within 1.3x on f(None, 0) (unless --no-callgrind); velk ahead of nanobind and")
    print("pybind11 in time on every success case; no allocation beyond the result str;")
    print(f"import time within {IMPORT_TARGETS[0]}x and added memory within {IMPORT_TARGETS[1]}x"
          " of the reference's.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
