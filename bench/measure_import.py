"""The import's cost: its time, and the memory it adds to the process, split
by where that memory lies.

Each sample is one fresh interpreter that imports one module. The child
reads its own mappings (/proc/self/smaps) and which of their pages are
present (/proc/self/pagemap) twice before the import, so that the reader's
own first pages and allocations are not counted, then once after it. The
memory that the import adds is split into:

  own     the pages of the mappings that the import made (the module's file
          and any library it brought in);
  heap    the growth of the anonymous mappings and the heap;
  interp  the pages of the interpreter's own file (its executable, or its
          shared library) that are present after the import and were not
          before: a static interpreter keeps its code in one large file
          mapping, and the first call of a function in a page not touched
          yet brings in the 16 pages around it (the kernel's fault-around);
  other   new pages of the other files mapped before the import (the C
          library, say).

Which pages are present depends on the layout of the files and not on the
machine's load, once a first round has brought the files into the page
cache: the page figures are the same in every round, where the time is not.
"""

from __future__ import annotations

import json
import os
import random
import statistics
import subprocess
import sys
from pathlib import Path

PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024
# The kernel's fault-around maps up to this many pages around a touched one.
WINDOW_PAGES = 64 // PAGE_KB

IMPORT_CHILD = r"""
import json, os, sys

PAGE = os.sysconf("SC_PAGE_SIZE")
INTERPRETER = {os.path.realpath(sys.executable)}


def mappings():
    # [start, end, file offset, path, Rss in kB] of every mapping
    found = []
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split(maxsplit=5)
            if not fields[0].endswith(":"):
                start, end = (int(bound, 16) for bound in fields[0].split("-"))
                path = fields[5].rstrip("\n") if len(fields) == 6 else ""
                found.append([start, end, int(fields[2], 16), path, 0])
            elif fields[0] == "Rss:":
                found[-1][4] = int(fields[1])
    return found


def present_pages(found, files):
    # {(path, page of the file)} present in the mappings of `files`
    pages = set()
    with open("/proc/self/pagemap", "rb", buffering=0) as pagemap:
        for start, end, offset, path, _ in found:
            if path not in files:
                continue
            pagemap.seek(start // PAGE * 8)
            entries = memoryview(pagemap.read((end - start) // PAGE * 8)).cast("Q")
            first = offset // PAGE
            pages.update((path, first + i) for i, entry in enumerate(entries) if entry >> 63)
    return pages


def state():
    found = mappings()
    files = INTERPRETER | {path for *_, path, _ in found if "/libpython3" in path}
    return found, present_pages(found, files), files


def anonymous_kb(found):
    return sum(rss for *_, path, rss in found if path in ("", "[heap]"))


def file_pages_kb(found, paths):
    return sum(rss for *_, path, rss in found if path in paths)


sys.path.insert(0, sys.argv[1])
state()
before, before_pages, files = state()
__import__(sys.argv[2])
after, after_pages, _ = state()
before_paths = {path for *_, path, _ in before}
new_paths = {path for *_, path, _ in after if path.startswith("/")} - before_paths
old_files = {path for *_, path, _ in before if path.startswith("/")} - files
new_interpreter = sorted(after_pages - before_pages)
print(json.dumps({
    "own_kb": file_pages_kb(after, new_paths),
    "heap_kb": anonymous_kb(after) - anonymous_kb(before),
    "interp_pages": new_interpreter,
    "other_kb": file_pages_kb(after, old_files) - file_pages_kb(before, old_files),
    "rss_kb": sum(m[4] for m in after) - sum(m[4] for m in before),
}))
"""


ADDR_NO_RANDOMIZE = 0x0040000


def fixed_layout() -> None:
    """Runs in the child before it starts the interpreter: the same address
    layout in every sample, so that the allocator's arenas fall alike
    against page boundaries. Where the system forbids it (a container's
    filter), the layout stays random and the medians absorb it."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    current = libc.personality(0xFFFFFFFF)
    if current != -1:
        libc.personality(current | ADDR_NO_RANDOMIZE)


def import_once(name: str, directory: Path) -> dict:
    """One fresh interpreter's import of `name`: the time in µs (-X
    importtime's cumulative figure) and the memory split above."""
    env = dict(os.environ)
    for variable in ("PYTHONPATH", "PYTHONMALLOC", "PYTHONHOME"):
        env.pop(variable, None)
    # One hash seed: the interpreter's tables, and so its heap, grow alike.
    env["PYTHONHASHSEED"] = "0"
    done = subprocess.run(
        [sys.executable, "-X", "importtime", "-c", IMPORT_CHILD, str(directory), name],
        env=env, capture_output=True, text=True, check=True, preexec_fn=fixed_layout)
    # "import time: self | cumulative | name", the module's own line
    (cumulative,) = [int(line.split("|")[1]) for line in done.stderr.splitlines()
                     if line.startswith("import time:") and line.split("|")[2].strip() == name]
    sample = json.loads(done.stdout)
    sample["time_us"] = float(cumulative)
    return sample


def windows(pages) -> set[tuple[str, int]]:
    """The 64 kB windows (file, index) that hold `pages` ((file, page))."""
    return {(path, page // WINDOW_PAGES) for path, page in pages}


def measure_imports(rounds: int, modules: dict, progress=None) -> dict:
    """row -> figures over `rounds` fresh interpreters per module: medians of
    the time and of each memory figure, the median of the rounds' time
    ratios to the reference, and the interpreter's pages of the first
    counted round. Each round imports every module once, in a shuffled
    order, so that a ratio pairs samples taken moments apart. A first round
    warms the page cache and is not counted."""
    # A user's pure-Python module is imported from its cached bytecode; the
    # children only read it, even where the environment forbids writing it.
    import py_compile
    py_compile.compile(str(Path(__file__).resolve().parent / "pure_python.py"))
    rows = list(modules)
    samples: dict = {row: [] for row in rows}
    for index in range(rounds + 1):
        random.shuffle(rows)
        this_round = {row: import_once(*modules[row]) for row in rows}
        if index:
            for row, sample in this_round.items():
                samples[row].append((sample, this_round["reference"]))
        if progress:
            progress(f"import: round {index} of {rounds} done" if index else "import: warm-up round done")
    if progress:
        progress(None)
    result = {}
    for row, pairs in samples.items():
        figures = {key: statistics.median(sample[key] for sample, _ in pairs)
                   for key in ("time_us", "own_kb", "heap_kb", "other_kb", "rss_kb")}
        figures["interp_kb"] = statistics.median(len(s["interp_pages"]) for s, _ in pairs) * PAGE_KB
        figures["time_ratio"] = statistics.median(s["time_us"] / ref["time_us"] for s, ref in pairs)
        figures["own_heap_extra_kb"] = statistics.median(
            s["own_kb"] + s["heap_kb"] - ref["own_kb"] - ref["heap_kb"] for s, ref in pairs)
        figures["interp_pages"] = [tuple(page) for page in pairs[0][0]["interp_pages"]]
        figures["stable_pages"] = all(s["interp_pages"] == pairs[0][0]["interp_pages"] for s, _ in pairs)
        result[row] = figures
    return result


def exported_functions(path: str) -> list[tuple[int, str]]:
    """(file offset, name) of the functions that `path` exports, by offset;
    empty where nm is missing."""
    try:
        listing = subprocess.run(["nm", "-D", "--defined-only", path],
                                 capture_output=True, text=True, check=True).stdout
        headers = subprocess.run(["readelf", "-lW", path],
                                 capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return []
    # Address to file offset, through the loadable segments.
    segments = []
    for line in headers.splitlines():
        fields = line.split()
        if fields[:1] == ["LOAD"]:
            segments.append((int(fields[2], 16), int(fields[1], 16), int(fields[4], 16)))
    functions = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "TtWi":
            address = int(fields[0], 16)
            for start, offset, size in segments:
                if start <= address < start + size:
                    functions.append((address - start + offset, fields[2]))
    return sorted(functions)


def imported_names(path: str) -> set[str]:
    """The functions that the module file at `path` takes from elsewhere."""
    try:
        listing = subprocess.run(["nm", "-D", "--undefined-only", path],
                                 capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return set()
    return {line.split()[-1].split("@")[0] for line in listing.splitlines() if line.strip()}


def extra_windows(measured: dict, row: str, module_file: str) -> list[str]:
    """The interpreter's 64 kB windows that `row`'s import brings in and the
    reference's does not, each with the functions in it that the module
    calls (the likely cause), for the benchmark's notes."""
    reference = measured["reference"]
    mine = measured[row]
    extra = sorted(windows(mine["interp_pages"]) - windows(reference["interp_pages"]))
    called = imported_names(module_file)
    functions = {path: exported_functions(path) for path, _ in extra}
    notes = []
    page_size = PAGE_KB * 1024
    for path, window in extra:
        low, high = window * WINDOW_PAGES * page_size, (window + 1) * WINDOW_PAGES * page_size
        names = sorted({name for offset, name in functions[path] if low <= offset < high and name in called})
        notes.append(f"a 64 kB window of {Path(path).name} at {low // 1024} kB, which holds "
                     + (f"{', '.join(names)} of the functions that the module calls" if names
                        else "none of the functions that the module calls"))
    return notes


# What velk's import may cost beside the C reference's: time as a ratio of
# the paired rounds' medians; its own mappings and heap together, in kB more;
# the interpreter's pages, in 64 kB windows more. The pages are the same in
# every round and are judged as they are. The time ratio is not: with 41
# rounds pinned to one CPU of a loaded machine it moved by up to 12% from one
# run to the next (six runs of 21 rounds: 7%; of 11: 15%), so a ratio fails
# only above the target by more than TIME_MARGIN, and one between is named
# as above the target in the notes.
TIME_TARGET = 1.2
TIME_MARGIN = 0.15
OWN_AND_HEAP_SLACK_KB = 32
INTERPRETER_SLACK_WINDOWS = 1


def import_failures(measured: dict, row: str = "velk") -> list[str]:
    """The import targets that `row` misses against the reference."""
    mine, reference = measured[row], measured["reference"]
    failures = []
    if mine["time_ratio"] > TIME_TARGET * (1 + TIME_MARGIN):
        failures.append(f"import: {row}'s import time {mine['time_ratio']:.2f}x > {TIME_TARGET}x "
                        f"by more than the {TIME_MARGIN:.0%} that the ratio moves from run to run")
    # Paired within each round, like the time.
    if mine["own_heap_extra_kb"] > OWN_AND_HEAP_SLACK_KB:
        failures.append(f"import: {row}'s own mappings and heap are {mine['own_heap_extra_kb']:.0f} kB "
                        f"more than the reference's, > {OWN_AND_HEAP_SLACK_KB} kB")
    interp_limit = reference["interp_kb"] + INTERPRETER_SLACK_WINDOWS * WINDOW_PAGES * PAGE_KB
    if mine["interp_kb"] > interp_limit:
        failures.append(f"import: {row} brings {mine['interp_kb']:.0f} kB of the interpreter's pages "
                        f"> the reference's + {INTERPRETER_SLACK_WINDOWS * 64} kB = {interp_limit:.0f} kB")
    return failures


def time_note(measured: dict, row: str = "velk") -> str | None:
    """Names a time ratio above the target but within the margin."""
    ratio = measured[row]["time_ratio"]
    if TIME_TARGET < ratio <= TIME_TARGET * (1 + TIME_MARGIN):
        return (f"{row}'s import time {ratio:.2f}x is above the {TIME_TARGET}x target, within the "
                f"{TIME_MARGIN:.0%} that the ratio moves from run to run")
    return None


def targets_line() -> str:
    return (f"import time within {TIME_TARGET}x of the reference's (failing above it by more than "
            f"{TIME_MARGIN:.0%}), its own mappings and heap within "
            f"{OWN_AND_HEAP_SLACK_KB} kB of the reference's, and at most "
            f"{INTERPRETER_SLACK_WINDOWS} window of 64 kB of the interpreter's pages more")
