"""The short benchmark that the version stage (scripts/versions) runs on each
CPython: instructions per call of velk against the C reference (the floor)
and the peers built for the same interpreter, for the successful cases of
bench/run.py, and the import's time and memory split. It measures with
bench/run.py's own machinery, so every implementation that run.py knows and
that was built for this interpreter comes along; one that is missing (a peer
without a release for this version) is left out of the tables.

    python bench/versions.py [--callgrind-calls N] [--import-rounds N] [--summary FILE]
                             [--figures FILE]

VELK_BENCH_BUILD and VELK_BENCH_VELK say where the builds are, as for run.py.
--summary writes one line, "calls vs floor ... import ...", for the stage's
per-version line; --figures the tables, with the commit and the machine.
Exits non-zero when velk or the reference cannot be loaded, and when velk's
import misses a target of measure_import.py (time, own mappings and heap,
the interpreter's pages). The instruction ratios are reported, not held to
run.py's targets (run.py is the benchmark that holds them).
"""

from __future__ import annotations

import argparse
import platform
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import measure_calls  # noqa: E402
import measure_import  # noqa: E402
import run  # noqa: E402  (bench/run.py: the modules that the import table shows)
from cases import CASES, IMPLS, load  # noqa: E402
from tables import Report, import_table, progress, table  # noqa: E402


def loadable(impl: str) -> bool:
    try:
        load(impl)
    except ImportError:
        return False
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--callgrind-calls", type=int, default=2000,
                        help="N of the loops of N and 2N calls under callgrind (default 2000)")
    parser.add_argument("--import-rounds", type=int, default=321,
                        help="fresh interpreters per module for the import (default 321)")
    parser.add_argument("--jobs", type=int, default=2, help="parallel callgrind runs")
    parser.add_argument("--summary", type=Path, help="file for the one-line summary")
    parser.add_argument("--figures", type=Path, help="file for the tables")
    parser.add_argument("--no-judge", action="store_true",
                        help="report the import's misses without failing")
    parser.add_argument("--floor-only", action="store_true",
                        help="velk and the reference alone, without the peers")
    args = parser.parse_args()

    floor = ["velk", "reference", "reference_ul"]
    wanted = [impl for impl in IMPLS if impl in floor or not args.floor_only]
    missing = [impl for impl in wanted if not loadable(impl)]
    for needed in floor:
        if needed in missing:
            print(f"bench: {needed} was not built for this interpreter", file=sys.stderr)
            return 1
    IMPLS[:] = [impl for impl in wanted if impl not in missing]
    CASES[:] = [case for case in CASES if case[3]]  # the successful calls
    report = Report()
    print(f"Machine: {report.machine}\nCommit: {report.commit}")
    if missing:
        print(f"Not built for this interpreter: {', '.join(missing)}")

    # (case, impl) -> instructions per call; none for a case that a peer refuses.
    instructions = {key: figures[0] for key, figures in
                    measure_calls.measure_instructions(args.callgrind_calls, args.jobs).items()}
    rows = [["case"] + [impl for impl in IMPLS if impl not in ("reference", "reference_ul")] + ["reference"]]
    for case in CASES:
        floor_count = instructions[(case[0], case[4])]
        row = [case[0]]
        for impl in rows[0][1:-1]:
            count = instructions.get((case[0], impl))
            row.append("refused" if count is None else f"{count:.0f} ({count / floor_count:.2f}x)")
        row.append(f"{floor_count:.0f}" + (" (PyLong_AsUnsignedLong variant)" if case[4] == "reference_ul" else ""))
        rows.append(row)
    report.show(table(f"Instructions per call (callgrind, loops of {2 * args.callgrind_calls} minus "
                      f"{args.callgrind_calls} calls; loop included; ratio to the reference)", rows))
    ratios = {case[0]: instructions[(case[0], "velk")] / instructions[(case[0], case[4])]
              for case in CASES}

    modules = {row: where for row, where in run.IMPORT_MODULES.items()
               if row in ("velk", "reference", "python") or row in IMPLS}
    measured = measure_import.measure_imports(args.import_rounds, modules, progress)
    notes = run.import_notes(measured)
    report.show(import_table(f"Import: medians over {args.import_rounds} fresh interpreters per module "
                             "(time ratio: median of the rounds' ratios to the reference)", measured)
                + ("\n\n" + notes if notes else ""))
    failures = measure_import.import_failures(
        measured, required=measure_import.required_windows(measured, "velk", run.module_file("velk")))
    velk, reference = measured["velk"], measured["reference"]

    ahead = sum(ratio < 1 for ratio in ratios.values())
    line = (f"calls vs floor {min(ratios.values()):.2f}x-{max(ratios.values()):.2f}x "
            f"(velk ahead on {ahead} of {len(ratios)}), import {velk['time_ratio']:.2f}x, "
            f"own+heap +{velk['own_heap_extra_kb']:.0f} kB, "
            f"interpreter {velk['interp_kb']:.0f} vs {reference['interp_kb']:.0f} kB")
    behind = [name for name, ratio in ratios.items() if ratio >= 1]
    if behind:
        line += f"; not ahead on {', '.join(behind)}"
    if note := measure_import.time_note(measured):
        line += f"; {note}"
    if failures:
        line += "; MISSED: " + "; ".join(failures)
    print(line)
    if args.summary:
        args.summary.write_text(line + "\n")
    if args.figures:
        report.write(args.figures, f"Figures on CPython {platform.python_version()}",
                     "scripts/versions")
    return 1 if failures and not args.no_judge else 0


if __name__ == "__main__":
    sys.exit(main())
