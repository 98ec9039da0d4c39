"""How the benchmark shows what it measured: markdown tables, the machine
and commit they come from, progress on standard error, and the figures file
(docs/performance-figures.md) that one run writes whole, so that no page
copies a figure by hand."""

from __future__ import annotations

import datetime
import os
import platform
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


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


def commit_line() -> str:
    """The commit of the source tree, marked when its tracked files differ
    from it; "unknown" outside a git checkout."""
    def git(*args):
        # The tree may belong to another user (a chroot that mounts it).
        return subprocess.run(["git", "-c", f"safe.directory={ROOT}", "-C", str(ROOT), *args],
                              capture_output=True, text=True, check=True).stdout.strip()
    try:
        commit = git("rev-parse", "--short=12", "HEAD")
        changed = git("status", "--porcelain", "--untracked-files=no")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return commit + (" with uncommitted changes" if changed else "")


def progress(line: str | None) -> None:
    """Shows how far a long step is, on standard error: on a terminal as one
    line rewritten in place, else one line each time. None ends it."""
    if sys.stderr.isatty():
        print("\r\033[K" + line if line else "", end="" if line else "\n", file=sys.stderr, flush=True)
    elif line:
        print(line, file=sys.stderr, flush=True)


def table(title: str, rows: list[list[str]]) -> str:
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = [f"### {title}", ""]
    for index, row in enumerate(rows):
        lines.append("| " + " | ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)) + " |")
        if index == 0:
            lines.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    return "\n".join(lines)


def ratio_table(title: str, values: dict, unit_format: str, cases, impls, ratios=None) -> str:
    """values and ratios: (case, impl) -> figure and its ratio to the case's
    reference (computed from values when not given)."""
    rows = [["case"] + impls]
    for case in cases:
        ref = values[(case[0], case[4])]
        row = [case[0]]
        for impl in impls:
            if (case[0], impl) not in values:
                row.append("refused")
                continue
            value = values[(case[0], impl)]
            ratio = ratios[(case[0], impl)] if ratios else value / ref
            mark = "*" if impl == case[4] else ""
            row.append(f"{unit_format.format(value)} ({ratio:.2f}x){mark}")
        rows.append(row)
    return table(title, rows)


def import_table(title: str, measured: dict) -> str:
    """The import's time and memory, split by where the memory lies
    (bench/measure_import.py), one row per module."""
    rows = [["module", "import CPU time (µs)", "own mappings (kB)", "heap (kB)",
             "own + heap beyond the reference's (kB)", "interpreter pages (kB)",
             "other files (kB)", "added RSS (kB)"]]
    for row, figures in measured.items():
        mark = "*" if row == "reference" else ""
        rows.append([row, f"{figures['time_us']:.0f} ({figures['time_ratio']:.2f}x){mark}",
                     f"{figures['own_kb']:.0f}", f"{figures['heap_kb']:.0f}",
                     f"{figures['own_heap_extra_kb']:+.0f}", f"{figures['interp_kb']:.0f}", f"{figures['other_kb']:.0f}",
                     f"{figures['rss_kb']:.0f}"])
    return table(title, rows)


class Report:
    """What one run prints, kept to be written whole into the figures file:
    each table followed by the commit and the machine that it comes from."""

    def __init__(self) -> None:
        self.machine = machine_line()
        self.commit = commit_line()
        self.sections: list[str] = []

    def show(self, text: str) -> None:
        print(text)
        print()
        self.sections.append(text)

    def write(self, path: Path, heading: str, command: str) -> None:
        stamp = f"_Commit {self.commit}; {self.machine}._"
        parts = [f"# {heading}", "",
                 f"Written by `{command}` on "
                 f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC; "
                 "do not edit by hand: run it again.", ""]
        for section in self.sections:
            parts += [section, "", stamp, ""]
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("\n".join(parts))
