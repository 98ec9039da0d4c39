"""Reads the AddressSanitizer / UBSan report files of a run (log_path) and
fails when a report has a frame in the module's code. A report entirely
inside the interpreter (CPython 3.13 can crash in its own import machinery
under injected allocation failures, with no frame of the module on the
stack) is listed as the interpreter's and does not fail the run.

Usage: sanitizer_reports.py FILE...
"""

import re
import sys

MODULE_FRAME = re.compile(r"velk::|PyInit_velk|sum_as_string_fastcall|velk\.cpython-313|src/(boundary|functions|module)/")
REPORT_START = re.compile(r"^(==\d+==ERROR: |\S+: runtime error: |AddressSanitizer: CHECK failed)", re.M)


def reports(text):
    starts = [m.start() for m in REPORT_START.finditer(text)]
    for begin, end in zip(starts, starts[1:] + [len(text)]):
        yield text[begin:end]


def main(paths):
    module_reports = []
    interpreter_reports = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as log:
            text = log.read()
        found = list(reports(text)) or ([text] if text.strip() else [])
        for report in found:
            frames = [line for line in report.splitlines() if re.match(r"\s+#\d+ ", line)]
            if any(MODULE_FRAME.search(line) for line in frames) or not frames:
                module_reports.append(report)
            else:
                interpreter_reports.append(report)
    print(f"sanitizers: {len(module_reports)} reports from the module's code, "
          f"{len(interpreter_reports)} from the interpreter alone")
    for report in interpreter_reports:
        head = report.splitlines()[0]
        first_frame = next((l.strip() for l in report.splitlines() if re.match(r"\s+#0 ", l)), "")
        print(f"  interpreter: {head[:160]}\n      {first_frame[:160]}")
    for report in module_reports:
        print("--- report from the module's code")
        print(report[:8000])
    return 1 if module_reports else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
