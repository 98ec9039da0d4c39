"""Reads the AddressSanitizer / UBSan report files of a run (log_path) and
fails when a report has a frame in the module's code. A report entirely
inside the interpreter (CPython 3.13 can crash in its own import machinery
under injected allocation failures, with no frame of the module on the
stack) is listed as the interpreter's and does not fail the run.

Usage: sanitizer_reports.py [--root DIR] FILE...
With --root, a file in a folder below DIR is named by that folder: the test
whose processes wrote it (tests/conftest.py files the reports so).
"""

import os
import re
import sys

MODULE_FRAME = re.compile(r"velk::|PyInit_velk|sum_as_string_fastcall|velk\.cpython-31[345]|src/(boundary|functions|module)/")
REPORT_START = re.compile(r"^(==\d+==ERROR: |\S+: runtime error: |AddressSanitizer: CHECK failed)", re.M)


def reports(text):
    starts = [m.start() for m in REPORT_START.finditer(text)]
    for begin, end in zip(starts, starts[1:] + [len(text)]):
        yield text[begin:end]


def test_of(path, root):
    folder = os.path.dirname(os.path.abspath(path))
    if root is None or os.path.dirname(folder) != os.path.abspath(root):
        return "no test (the pytest process itself)"
    return os.path.basename(folder)


def main(args):
    root = None
    if args[:1] == ["--root"]:
        root, args = args[1], args[2:]
    module_reports = []
    interpreter_reports = []
    for path in args:
        with open(path, encoding="utf-8", errors="replace") as log:
            text = log.read()
        found = list(reports(text)) or ([text] if text.strip() else [])
        for report in found:
            frames = [line for line in report.splitlines() if re.match(r"\s+#\d+ ", line)]
            if any(MODULE_FRAME.search(line) for line in frames) or not frames:
                module_reports.append((test_of(path, root), report))
            else:
                interpreter_reports.append((test_of(path, root), report))
    print(f"sanitizers: {len(module_reports)} reports from the module's code, "
          f"{len(interpreter_reports)} from the interpreter alone")
    if interpreter_reports:
        print("  (CPython 3.13 itself crashes under some of the injected allocation failures, with no"
              " frame of velk on the stack; these are listed and do not fail the run)")
    for test, report in interpreter_reports:
        head = report.splitlines()[0]
        first_frame = next((l.strip() for l in report.splitlines() if re.match(r"\s+#0 ", l)), "")
        print(f"  interpreter, in {test}: {head[:160]}\n      {first_frame[:160]}")
    for test, report in module_reports:
        print(f"--- report from the module's code, in {test}")
        print(report[:8000])
    return 1 if module_reports else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
