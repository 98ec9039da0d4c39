"""How the benchmark judges velk's import against the C reference's
(bench/measure_import.py): which figures fail the version stage, which are
only named in the notes, and what the failure says."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
import measure_import  # noqa: E402

TARGET, MARGIN = measure_import.TIME_TARGET, measure_import.TIME_MARGIN
WINDOW_KB = 64


def measured(time_ratio=1.0, own_heap_extra_kb=0, interp_kb=0, reference_interp_kb=0, required=0):
    return required, {"velk": {"time_ratio": time_ratio, "own_heap_extra_kb": own_heap_extra_kb,
                     "interp_kb": interp_kb},
            "reference": {"time_ratio": 1.0, "own_heap_extra_kb": 0, "interp_kb": reference_interp_kb}}


@pytest.mark.parametrize(
    ("figures", "failed", "noted"),
    [
        ({}, [], False),
        ({"time_ratio": TARGET}, [], False),
        ({"time_ratio": TARGET * (1 + MARGIN / 2)}, [], True),
        ({"time_ratio": TARGET * (1 + MARGIN)}, [], True),
        ({"time_ratio": TARGET * (1 + MARGIN) + 0.01}, ["import time"], False),
        ({"own_heap_extra_kb": 32}, [], False),
        ({"own_heap_extra_kb": 36}, ["own mappings and heap are 36 kB"], False),
        ({"interp_kb": WINDOW_KB}, [], False),
        ({"interp_kb": WINDOW_KB + 4}, ["68 kB of the interpreter's pages"], False),
        ({"interp_kb": 2 * WINDOW_KB, "reference_interp_kb": WINDOW_KB}, [], False),
        ({"interp_kb": 2 * WINDOW_KB + 4, "reference_interp_kb": WINDOW_KB},
         ["= 128 kB"], False),
        ({"interp_kb": 2 * WINDOW_KB, "required": 1}, [], False),
        ({"interp_kb": 2 * WINDOW_KB + 4, "required": 1}, ["> the reference's + 128 kB"], False),
        ({"time_ratio": 2.0, "own_heap_extra_kb": 100, "interp_kb": 256},
         ["import time", "own mappings", "interpreter's pages"], False),
    ],
    ids=["level", "time-at-target", "time-in-margin", "time-at-margin", "time-beyond-margin",
         "own-heap-at-slack", "own-heap-beyond", "one-window-more", "a-page-beyond-a-window",
         "window-beside-reference-windows", "beyond-reference-windows",
         "window-of-a-required-call", "beyond-a-required-call's-window", "all-missed"],
)
def test_import_judging(figures, failed, noted):
    required, outcome = measured(**figures)
    failures = measure_import.import_failures(outcome, required=required)
    assert len(failures) == len(failed), failures
    for failure, words in zip(failures, failed):
        assert words in failure
    assert (measure_import.time_note(outcome) is not None) == noted

