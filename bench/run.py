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
                adds to the process, split into the module's own mappings,
                the heap and the interpreter's pages, each in a fresh
                interpreter, all modules interleaved (--import-only runs this
                part alone).

The measures live in measure_calls.py and measure_import.py, the tables and
the figures file in tables.py; bench/build.py builds what is measured. A full
run writes its tables into docs/performance-figures.md (--figures).
"""

from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
# The implementations, the cases and their loop (bench/cases.py), which
# bench/versions.py uses through these modules too.
from cases import CASES, EMPTY, IMPLEMENTATIONS, IMPLS, load  # noqa: E402
import measure_calls  # noqa: E402
import measure_import  # noqa: E402
from measure_calls import impls_for  # noqa: E402
from tables import Report, import_table, progress, ratio_table, table  # noqa: E402

# Peers that velk must beat: in time on every success case, and in
# instructions on every success case.
TIME_PEERS = [impl for impl in ("nanobind", "pybind11") if impl in IMPLS]
INSTRUCTION_PEERS = [impl for impl in ("cython",) if impl in IMPLS]
TARGETS = {True: 1.05, False: 1.3}  # instruction ratio to the reference

# table row -> (module name, directory it is imported from)
IMPORT_MODULES = {impl: (IMPLEMENTATIONS[impl][0], Path(IMPLEMENTATIONS[impl][2]))
                  for impl in IMPLS if impl != "reference_ul"}
FIGURES = HERE.parent / "docs" / "performance-figures.md"


def module_file(impl: str) -> str:
    """The file of `impl`'s module, as the import finds it."""
    return measure_import.module_file(*IMPORT_MODULES[impl])


def deviation_report() -> str:
    functions = {impl: load(impl) for impl in IMPLS}
    others = [impl for impl in IMPLS if impl != "velk"]
    rows = [["call", "velk"] + others]
    for call in measure_calls.PROBES:
        expected = measure_calls.outcome(functions["velk"], call)
        cells = [measure_calls.outcome(functions[impl], call) for impl in others]
        rows.append([call, expected] + ["same" if cell == expected else cell for cell in cells])
    return table("Meaning: outcomes that differ from velk's", rows)


def import_report(report: Report, rounds: int, variants: list[str]) -> list[str]:
    """Shows the import table and its notes; returns the targets velk missed."""
    modules = dict(IMPORT_MODULES)
    for variant in variants:
        label, _, directory = variant.partition("=")
        modules[f"velk ({label})"] = ("velk", Path(directory).resolve())
    measured = measure_import.measure_imports(rounds, modules, progress)
    title = (f"Import: medians over {rounds} fresh interpreters per module, interleaved "
             "(time ratio: median of the rounds' ratios to the reference *)")
    notes = import_notes(measured)
    report.show(import_table(title, measured) + ("\n\n" + notes if notes else ""))
    return measure_import.import_failures(
        measured, required=measure_import.required_windows(measured, "velk", module_file("velk")))


def import_notes(measured: dict) -> str:
    """Which of the interpreter's windows velk's import brings in beyond the
    reference's, with the functions in them that velk calls."""
    lines = [f"- velk: {note}" for note in measure_import.extra_windows(measured, "velk", module_file("velk"))]
    if note := measure_import.time_note(measured):
        lines.append(f"- {note}")
    if not all(figures["stable_pages"] for figures in measured.values()):
        lines.append("- the interpreter's pages differed between rounds; the median is shown")
    for row, figures in measured.items():
        if figures["reread_rounds"]:
            lines.append(f"- {row}'s file had left the page cache before {figures['reread_rounds']} "
                         "rounds and was read into it again")
    if reread := measured["reference"]["interpreter_reread_rounds"]:
        lines.append(f"- files of the interpreter's had left the page cache before {reread} rounds "
                     "and were read into it again")
    return "\n".join(lines)


def call_report(report: Report, args) -> list[str]:
    """The meaning, time, instruction and allocation tables; returns the
    targets velk missed."""
    report.show(deviation_report())
    progress("time: interleaved rounds")
    times, pairs = measure_calls.measure_time(args.rounds, args.calls)
    progress(None)
    report.show(ratio_table(f"Time: median ns per call over {args.rounds} interleaved rounds "
                            f"of {args.calls} calls (ratio: median of the rounds' ratios)",
                            times, "{:.1f}", CASES, IMPLS, pairs))
    failures = []
    for case in CASES:
        if not case[3]:
            continue
        for peer in TIME_PEERS:
            if not pairs[(case[0], "velk")] < pairs.get((case[0], peer), float("inf")):
                failures.append(f"time: velk not ahead of {peer} on {case[0]}")

    heap = None
    if not args.no_callgrind:
        counted = measure_calls.measure_instructions(args.callgrind_calls, args.jobs)
        instructions = {key: value[0] for key, value in counted.items()}
        report.show(ratio_table(
            f"Instructions per call (callgrind, loops of {2 * args.callgrind_calls} minus "
            f"{args.callgrind_calls} calls; loop included)",
            instructions, "{:.0f}", CASES + [EMPTY], IMPLS))
        empty = {impl: instructions[(EMPTY[0], impl)] for impl in IMPLS}
        net = {(c[0], impl): instructions[(c[0], impl)] - empty[impl]
               for c in CASES for impl in impls_for(c)}
        report.show(ratio_table("Instructions per call without the empty loop's", net, "{:.0f}",
                                CASES, IMPLS))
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

    allocations = measure_calls.measure_interpreter_allocations(20000)
    rows = [["successful case"] + list(IMPLS)]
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
    report.show(table(f"Allocations: {legend}", rows) + "\n\n"
                "A successful call of a 1-digit result allocates nothing: CPython hands out its\n"
                "cached one-character str. The 10-digit result is the one new str.")
    for case in CASES:
        if not case[3]:
            continue
        ref = case[4]
        if allocations[(case[0], "velk")] > allocations[(case[0], ref)]:
            failures.append(f"allocations: velk allocates more than the reference on {case[0]}")
        if heap is not None and heap[(case[0], "velk")] > 0:
            failures.append(f"allocations: velk calls the C heap on {case[0]}")
    return failures


def met_lines(args) -> list[str]:
    """What this run checked, each target it measured and nothing else."""
    lines = []
    if not args.import_only:
        if not args.no_callgrind:
            lines.append("instructions within 1.05x of the reference on every success case and within "
                         "1.3x on f(None, 0)")
            if INSTRUCTION_PEERS:
                lines.append(f"velk at or below {', '.join(INSTRUCTION_PEERS)} in instructions on every "
                             "success case")
        if TIME_PEERS:
            lines.append(f"velk ahead of {' and '.join(TIME_PEERS)} in time on every success case")
        lines.append("no allocation beyond the result str" +
                     ("" if args.no_callgrind else ", and no C heap call"))
    lines.append(measure_import.targets_line())
    return lines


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
    parser.add_argument("--import-rounds", type=int, default=321,
                        help="fresh interpreters per module in the import table (default 321)")
    parser.add_argument("--import-variant", action="append", default=[], metavar="LABEL=DIR",
                        help="another velk build to add to the import table (repeatable)")
    parser.add_argument("--figures", type=Path, default=None,
                        help="file for the tables, with the commit and the machine (default: "
                             "docs/performance-figures.md for a full run, none otherwise)")
    parser.add_argument("--no-figures", action="store_true", help="write no figures file")
    args = parser.parse_args()

    report = Report()
    print(f"Machine: {report.machine}\nCommit: {report.commit}")
    failures = []
    if not args.import_only:
        print("Ratios are to the reference marked * in each row: the C reference, or for the")
        print("10-digit case its PyLong_AsUnsignedLong variant (reference_ul).\n")
        failures += call_report(report, args)
    failures += import_report(report, args.import_rounds, args.import_variant)

    full = not (args.import_only or args.no_callgrind or args.import_variant)
    figures = args.figures or (FIGURES if full else None)
    if figures and not args.no_figures:
        command = "scripts/bench" + "".join(f" {arg}" for arg in sys.argv[1:])
        report.write(figures, "Performance figures", command)
        print(f"Figures written to {figures}")
    return report_failures(failures, met_lines(args))


def report_failures(failures: list[str], checked: list[str]) -> int:
    if failures:
        print("Targets missed:")
        for failure in failures:
            print(f"  - {failure}")
        return 1
    print("All targets met:")
    for line in checked:
        print(f"  - {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
