"""How the scripts show a step (scripts/progress.sh): a passing one by its
summary lines and time, a failing one by all of its output."""

import re
import subprocess
import time
from pathlib import Path

import pytest

PROGRESS = Path(__file__).resolve().parents[1] / "scripts" / "progress.sh"


def run_step(command, summary="^total"):
    """The status, the lines (with each time as N) and standard error."""
    script = f'set -euo pipefail; . "{PROGRESS}"; velk_run "the step" "{summary}" bash -c \'{command}\''
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
    lines = [re.sub(r"\b\d+ s\b", "N s", line) for line in result.stdout.splitlines()]
    return result.returncode, lines, result.stderr


@pytest.mark.parametrize(
    ("command", "status", "lines"),
    [
        ("echo noise; echo total 3; echo more noise >&2", 0, ["total 3", "the step: N s"]),
        ("echo noise; echo total 3; echo why >&2; exit 3", 3,
         ["noise", "total 3", "why", "the step: FAILED after N s (exit status 3)"]),
        ("exit 1", 1, ["the step: FAILED after N s (exit status 1)"]),
    ],
    ids=["passing", "failing", "failing-silently"],
)
def test_a_step_shows_its_summary_when_it_passes_and_all_when_it_fails(command, status, lines):
    assert run_step(command) == (status, lines, "")


def test_a_step_without_a_summary_shows_its_time_alone():
    assert run_step("echo total 3", summary="") == (0, ["the step: N s"], "")


def test_a_pipe_from_a_step_closes_when_the_step_ends():
    # The progress lines' sleeps hold no end of the pipe: CI's tee of each
    # stage would otherwise wait for the last of them.
    start = time.monotonic()
    script = f'. "{PROGRESS}"; velk_run "the step" "" sleep 0.5 | cat'
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
    assert result.stdout.startswith("the step: ")
    assert time.monotonic() - start < 5
