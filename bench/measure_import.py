"""The import's cost: its time, and the memory it adds to the process, split
by where that memory lies.

Each sample is one fresh interpreter that imports one module. Its time is
the importing thread's CPU time across the import statement alone, with the
directory's finder made beforehand (as site-packages' is in a program that
has imported anything from it): what the import itself costs, in the
kernel too, without the interpreter's start-up, and without the time that
a loaded machine gives to other work while the import waits for a CPU. The
child reads its own mappings (/proc/self/smaps) and which of their pages are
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

Which pages of the files are present depends on the layout of the files
and not on the machine's load, once a first round has brought the files
into the page cache: those figures are the same in every round, where the
time is not. The heap's pages depend on where allocations fall, which the
environment moves; each round has a layout of its own (round_layout).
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
import json, os, sys, time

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


directory, name = sys.argv[1], sys.argv[2]
sys.path.insert(0, directory)
# The directory's finder made and its listing read, as they are in a program
# that has imported something from site-packages before: what is timed is
# the module's own import, not the finder's first look at a directory.
import importlib.machinery
importlib.machinery.PathFinder.find_spec(name + "_absent_", [directory])
# The clocks called once before the pages are read: their first call
# brings in the interpreter's pages that hold them, which are not the
# import's.
wall, cpu = time.perf_counter_ns, time.thread_time_ns
wall(), cpu()
state()
before, before_pages, files = state()
started_wall, started_cpu = wall(), cpu()
__import__(name)
cpu_ns, wall_ns = cpu() - started_cpu, wall() - started_wall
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
    "cpu_ns": cpu_ns,
    "wall_ns": wall_ns,
}))
"""


ADDR_NO_RANDOMIZE = 0x0040000


def sample_cpu() -> int:
    """The CPU that every child runs on: the last one that this process may
    use, the same for every sample, so that none moves between CPUs and
    every one finds the caches that the one before it left."""
    return max(os.sched_getaffinity(0))


def child_setup(cpu: int) -> None:
    """Runs in the child before it starts the interpreter: pinned to `cpu`,
    and the same address layout in every sample, so that the allocator's
    arenas fall alike against page boundaries. Where the system forbids the
    fixed layout (a container's filter), the layout stays random and the
    medians absorb it."""
    os.sched_setaffinity(0, {cpu})
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    current = libc.personality(0xFFFFFFFF)
    if current != -1:
        libc.personality(current | ADDR_NO_RANDOMIZE)


LAYOUT_VARIABLE = "VELK_BENCH_LAYOUT_"


def round_layout() -> dict:
    """Environment variables for one round's children: how many there are
    moves where the interpreter's and the C library's allocations fall
    against page boundaries (two more of them added 12 kB to one module's
    heap and nothing to another's). A layout of its own for every round, the
    same for every module in it, makes the memory figures medians over
    layouts rather than the accident of one environment, so that a run
    under another environment gives the same figures."""
    return {f"{LAYOUT_VARIABLE}{index}": "x" * random.randrange(64)
            for index in range(random.randrange(16))}


def import_once(name: str, directory: Path, cpu: int, layout: dict | None = None) -> dict:
    """One fresh interpreter's import of `name`, with the environment
    variables `layout` added: the CPU time and the wall time of the import
    itself in µs, and the memory split above."""
    env = {key: value for key, value in os.environ.items() if not key.startswith(LAYOUT_VARIABLE)}
    env.update(layout or {})
    for variable in ("PYTHONPATH", "PYTHONMALLOC", "PYTHONHOME"):
        env.pop(variable, None)
    # One hash seed: the interpreter's tables, and so its heap, grow alike.
    env["PYTHONHASHSEED"] = "0"
    done = subprocess.run(
        [sys.executable, "-c", IMPORT_CHILD, str(directory), name],
        env=env, capture_output=True, text=True, check=True, preexec_fn=lambda: child_setup(cpu))
    sample = json.loads(done.stdout)
    sample["cpu_us"] = sample.pop("cpu_ns") / 1000
    sample["wall_us"] = sample.pop("wall_ns") / 1000
    return sample


def windows(pages) -> set[tuple[str, int]]:
    """The 64 kB windows (file, index) that hold `pages` ((file, page))."""
    return {(path, page // WINDOW_PAGES) for path, page in pages}


def module_file(name: str, directory: Path) -> str:
    """The file of module `name` in `directory`, as the import finds it."""
    import importlib.machinery
    return importlib.machinery.PathFinder.find_spec(name, [str(directory)]).origin


def in_page_cache(path: str) -> bool:
    """Whether every page of the file at `path` is in the page cache
    (mincore of a mapping of it); True where that cannot be asked."""
    import ctypes
    import mmap
    size = os.path.getsize(path)
    if not size:
        return True
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mmap.restype = ctypes.c_void_p
    libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                          ctypes.c_int, ctypes.c_long]
    libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
    libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    with open(path, "rb") as file:
        address = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, file.fileno(), 0)
    if address in (None, ctypes.c_void_p(-1).value):
        return True
    try:
        vector = ctypes.create_string_buffer((size + mmap.PAGESIZE - 1) // mmap.PAGESIZE)
        if libc.mincore(address, size, vector) != 0:
            return True
        return all(byte & 1 for byte in vector.raw)
    finally:
        libc.munmap(address, size)


def interpreter_files() -> list[str]:
    """The interpreter's executable and the libraries that it has mapped
    (its libpython where it has one, the C library), which every child
    maps as well."""
    found = {os.path.realpath(sys.executable)}
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and ".so" in fields[5]:
                found.add(fields[5].rstrip("\n"))
    return sorted(path for path in found if os.path.isfile(path))


def measure_imports(rounds: int, modules: dict, progress=None) -> dict:
    """row -> figures over `rounds` fresh interpreters per module: medians of
    the time and of each memory figure, the median of the rounds' time
    ratios to the reference, and the interpreter's pages of the first
    counted round. Each round imports every module once, in a shuffled
    order, so that a ratio pairs samples taken moments apart, every child on
    the same CPU. A first round warms the page cache, the interpreter's
    files and the CPU's caches and is not counted; before each round the
    modules' files are checked to be in the page cache (and read into it
    when not, which the figures note), so that no sample waits for a disk.
    The time is the importing thread's CPU time: the import's own work, in
    the kernel too (its mappings and page faults), without the time that the
    scheduler gives to other work on a loaded machine."""
    # A user's pure-Python module is imported from its cached bytecode; the
    # children only read it, even where the environment forbids writing it.
    import py_compile
    py_compile.compile(str(Path(__file__).resolve().parent / "pure_python.py"))
    cpu = sample_cpu()
    rows = list(modules)
    files = {row: module_file(*modules[row]) for row in rows}
    common = interpreter_files()
    samples: dict = {row: [] for row in rows}
    reread = {row: 0 for row in rows + ["interpreter"]}
    for index in range(rounds + 1):
        # A page that left the page cache makes the import wait for a disk,
        # which would count as its cost; the machine's other work evicts
        # them at any time.
        for row, paths in [(row, [files[row]]) for row in rows] + [("interpreter", common)]:
            evicted = [path for path in paths if not in_page_cache(path)]
            for path in evicted:
                Path(path).read_bytes()
            reread[row] += bool(index and evicted)
        random.shuffle(rows)
        layout = round_layout()
        this_round = {row: import_once(*modules[row], cpu, layout) for row in rows}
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
                   for key in ("cpu_us", "wall_us", "own_kb", "heap_kb", "other_kb", "rss_kb")}
        figures["time_us"] = figures["cpu_us"]
        figures["interp_kb"] = statistics.median(len(s["interp_pages"]) for s, _ in pairs) * PAGE_KB
        figures["time_ratio"] = statistics.median(s["cpu_us"] / ref["cpu_us"] for s, ref in pairs)
        figures["own_heap_extra_kb"] = statistics.median(
            s["own_kb"] + s["heap_kb"] - ref["own_kb"] - ref["heap_kb"] for s, ref in pairs)
        figures["interp_pages"] = [tuple(page) for page in pairs[0][0]["interp_pages"]]
        figures["stable_pages"] = all(s["interp_pages"] == pairs[0][0]["interp_pages"] for s, _ in pairs)
        figures["reread_rounds"] = reread[row]
        result[row] = figures
    result["reference"]["interpreter_reread_rounds"] = reread["interpreter"]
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


def window_calls(measured: dict, row: str, module_file: str) -> list[tuple[str, int, list[str]]]:
    """The interpreter's 64 kB windows that `row`'s import brings in and the
    reference's does not: (file, offset in kB, the functions in it that the
    module calls, the likely cause)."""
    reference = measured["reference"]
    mine = measured[row]
    extra = sorted(windows(mine["interp_pages"]) - windows(reference["interp_pages"]))
    called = imported_names(module_file)
    functions = {path: exported_functions(path) for path, _ in extra}
    found = []
    page_size = PAGE_KB * 1024
    for path, window in extra:
        low, high = window * WINDOW_PAGES * page_size, (window + 1) * WINDOW_PAGES * page_size
        names = sorted({name for offset, name in functions[path] if low <= offset < high and name in called})
        found.append((path, low // 1024, names))
    return found


def extra_windows(measured: dict, row: str, module_file: str) -> list[str]:
    """The windows of window_calls, each named for the benchmark's notes."""
    notes = []
    for path, low_kb, names in window_calls(measured, row, module_file):
        because = [name for name in names if name in REQUIRED_CALLS]
        notes.append(f"a 64 kB window of {Path(path).name} at {low_kb} kB, which holds "
                     + (f"{', '.join(names)} of the functions that the module calls" if names
                        else "none of the functions that the module calls")
                     + (f" ({'; '.join(REQUIRED_CALLS[name] for name in because)})" if because else ""))
    return notes


def required_windows(measured: dict, row: str, module_file: str) -> int:
    """How many of those windows hold a call that the module must make."""
    return sum(any(name in REQUIRED_CALLS for name in names)
               for _, _, names in window_calls(measured, row, module_file))


# Calls that velk must make at an import and that a statically linked
# interpreter may keep in pages that nothing else of an import touches; a
# window that holds one is named in the notes and allowed beyond the slack.
REQUIRED_CALLS = {
    "PyUnicode_InternInPlace": "the interning of the attribute names, made once per process",
    "Py_AtExit": "the restart guard's mark of the interpreter's end",
}


# What velk's import may cost beside the C reference's: time as the median
# of the paired rounds' ratios; its own mappings and heap together, in kB
# more; the interpreter's pages, in 64 kB windows more. The interpreter's
# pages are the same in every round and are judged as they are; own and heap
# are the median of the rounds' differences over their layouts. The time
# ratio is not stable: at
# 321 rounds its sampling error is 1-1.5%, but it is lower the busier the
# machine is (the reference's time and the ratio move against each other
# from run to run), so on a shared machine whose load shifted between runs
# it moved by 3% to 7% (docs/performance.md). A ratio fails only above the
# target by more than TIME_MARGIN, which covers the sampling error, and one
# between is named in the notes as above it. Load can only make a run
# lenient (a busy machine may pass a ratio that a quiet one fails), never
# make it fail a ratio that a quiet machine meets.
TIME_TARGET = 1.2
TIME_MARGIN = 0.05
OWN_AND_HEAP_SLACK_KB = 32
INTERPRETER_SLACK_WINDOWS = 1


def import_failures(measured: dict, row: str = "velk", required: int = 0) -> list[str]:
    """The import targets that `row` misses against the reference, with
    `required` windows of the interpreter's that its must-make calls bring in
    allowed beside the slack."""
    mine, reference = measured[row], measured["reference"]
    failures = []
    if mine["time_ratio"] > TIME_TARGET * (1 + TIME_MARGIN):
        failures.append(f"import: {row}'s import time {mine['time_ratio']:.2f}x > {TIME_TARGET}x "
                        f"by more than the {TIME_MARGIN:.0%} that the ratio moves from run to run")
    # Paired within each round, like the time.
    if mine["own_heap_extra_kb"] > OWN_AND_HEAP_SLACK_KB:
        failures.append(f"import: {row}'s own mappings and heap are {mine['own_heap_extra_kb']:.0f} kB "
                        f"more than the reference's, > {OWN_AND_HEAP_SLACK_KB} kB")
    allowed_kb = (INTERPRETER_SLACK_WINDOWS + required) * WINDOW_PAGES * PAGE_KB
    interp_limit = reference["interp_kb"] + allowed_kb
    if mine["interp_kb"] > interp_limit:
        failures.append(f"import: {row} brings {mine['interp_kb']:.0f} kB of the interpreter's pages "
                        f"> the reference's + {allowed_kb} kB = {interp_limit:.0f} kB")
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
            f"{INTERPRETER_SLACK_WINDOWS} window of 64 kB of the interpreter's pages more, besides those "
            "that hold a call the module must make")
