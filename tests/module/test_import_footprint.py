"""`import velk` brings only a few pages of the module's file into memory.

The kernel maps up to 64 kB of a file mapping around each page that is
touched, so one function of the import that lands among the module's other
code costs up to 64 kB. The import's code and data are marked
(src/boundary/import_path.h) and gathered by src/link/import_layout.ld into
a few pages beside the ELF headers and into a segment of their own. After
an import in a fresh interpreter, these tests count the resident pages of
every mapping of the module's file (/proc/self/smaps). Which pages those are
depends on the layout only, not on the machine's load: the count is the
same in every run, where the import's time is not (that is the benchmark's).
"""

import os
import struct
from pathlib import Path

import pytest

from velk_testing import reported, run_python

# What the import needs now: 5 pages of ELF headers and the import's data,
# 4 of the import's code with the PLT, and the 3 pages that the loader
# writes (relocated and writable data). The benchmark's target, at most 3x
# the 32 kB that a plain C module adds, leaves about 75 kB for the file's
# pages after the 20 kB that the import allocates; the budget keeps a
# little room below that for the import path to grow.
BUDGET_KB = 64

CHILD = """
    import os
    from velk_testing import report
    import velk
    path = os.path.realpath(velk.__file__)
    mappings = []
    with open("/proc/self/smaps") as smaps:
        for line in smaps:
            fields = line.split(maxsplit=5)
            if not fields[0].endswith(":"):
                mine = len(fields) == 6 and fields[5].rstrip("\\n") == path
                if mine:
                    start, end = (int(bound, 16) for bound in fields[0].split("-"))
                    mappings.append({"start": start, "end": end, "perms": fields[1],
                                     "offset": int(fields[2], 16)})
            elif mine and fields[0] == "Rss:":
                mappings[-1]["rss_kb"] = int(fields[1])
    report(path=path, mappings=mappings)
"""

IMPORT_SECTIONS = (b".velk.import.text", b".velk.import.rodata")
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 0x1, 0x2, 0x4


def elf_sections(path):
    """{section name: (address, flags, contents)} of the ELF file at `path`
    (64-bit little-endian, as the module is built)."""
    data = Path(path).read_bytes()
    section_offset, = struct.unpack_from("<Q", data, 0x28)
    entry_size, count, names_index = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, section_offset + i * entry_size)
               for i in range(count)]
    names_at = headers[names_index][4]
    sections = {}
    for name, _type, flags, address, offset, size, *_ in headers:
        if size:
            raw = data[names_at + name:data.index(b"\0", names_at + name)]
            sections[raw] = (address, flags, data[offset:offset + size])
    return sections


class ImportFootprint:
    """The module's mappings after an import in a fresh interpreter, each
    with the loaded sections that start in it."""

    def __init__(self):
        found = reported(run_python(CHILD))
        self.sections = elf_sections(found["path"])
        self.mappings = found["mappings"]
        # The loader maps the file's first page at the address that every
        # section's address is relative to.
        base = min(mapping["start"] for mapping in self.mappings if mapping["offset"] == 0)
        for mapping in self.mappings:
            mapping["sections"] = {
                name: flags for name, (address, flags, _) in self.sections.items()
                if flags & SHF_ALLOC and mapping["start"] <= base + address < mapping["end"]}
        self.resident_kb = sum(mapping["rss_kb"] for mapping in self.mappings)

    def uses_import_layout(self):
        return all(name in self.sections for name in IMPORT_SECTIONS)

    @staticmethod
    def holds_code(mapping):
        """Whether the mapping holds code, by its sections: qemu-user shows
        the guest's code mappings without their x. On aarch64 the code's
        segments hold read-only data too (no separate-code layout there)."""
        return any(flags & SHF_EXECINSTR for flags in mapping["sections"].values())

    def stray(self, executable):
        """The mappings with resident pages that hold neither the import's
        sections nor data that the loader writes: the import ran code
        (`executable`) or read data that lacks its VELK_IMPORT_PATH or
        VELK_IMPORT_DATA mark. Unlike the sum, this does not depend on where
        a mapping falls against 64 kB boundaries."""
        return [mapping for mapping in self.mappings
                if mapping["rss_kb"] and self.holds_code(mapping) == executable
                and not any(name in mapping["sections"] for name in IMPORT_SECTIONS)
                and not any(flags & SHF_WRITE for flags in mapping["sections"].values())]

    def __str__(self):
        return "\n".join(
            f"  {m['perms']} at file offset {m['offset']:#x}: {m['rss_kb']} of "
            f"{(m['end'] - m['start']) // 1024} kB resident "
            f"({' '.join(name.decode() for name in m['sections']) or 'no section'})"
            for m in self.mappings)


@pytest.fixture(scope="module")
def footprint():
    found = ImportFootprint()
    if not found.uses_import_layout():
        pytest.skip("this build does not use the import layout (a sanitizer or shared-runtime build)")
    return found


def build_type():
    """CMAKE_BUILD_TYPE of the build under test, or None for a module that
    pip built (scikit-build-core's default is Release)."""
    build = os.environ.get("VELK_BUILD_DIR")
    cache = Path(build) / "CMakeCache.txt" if build else None
    if cache is None or not cache.is_file():
        return None
    for line in cache.read_text().splitlines():
        if line.startswith("CMAKE_BUILD_TYPE:"):
            return line.split("=", 1)[1]
    return None


def test_import_reads_no_unmarked_read_only_data(footprint):
    stray = footprint.stray(executable=False)
    assert not stray, (f"`import velk` made pages of read-only data resident outside the import's "
                       f"own sections ({footprint.resident_kb} kB in all):\n{footprint}")


def test_import_keeps_the_module_file_within_its_page_budget(footprint):
    kind = build_type()
    if kind not in (None, "Release", "RelWithDebInfo"):
        pytest.skip(f"a {kind} build keeps inline helpers out of line, outside the marked import "
                    "path; the page budget is for optimised builds (Release, RelWithDebInfo)")
    if b"clang version" in footprint.sections.get(b".comment", (0, 0, b""))[2]:
        pytest.skip("clang++ keeps some templates that the import instantiates (std::variant's "
                    "reset, lambdas) out of line, outside the marked import path; the page budget "
                    "is for g++, which builds the wheel")
    stray = footprint.stray(executable=True)
    assert not stray, (f"`import velk` ran code outside the import's own sections: "
                       f"{footprint.resident_kb} kB resident in all against a budget of "
                       f"{BUDGET_KB} kB:\n{footprint}")
    assert footprint.resident_kb <= BUDGET_KB, (
        f"`import velk` left {footprint.resident_kb} kB of the module's file resident, more than "
        f"the budget of {BUDGET_KB} kB:\n{footprint}")
