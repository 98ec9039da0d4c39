"""Reads valgrind memcheck logs and fails when an error has a frame in the
module's code. Errors entirely inside the interpreter or the C library are
counted and listed briefly, but are not the module's.

Usage: memcheck_errors.py LOG...
"""

import re
import sys

MODULE_FRAME = re.compile(r"velk::|PyInit_velk|sum_as_string_fastcall|velk\.cpython-31[345]")


def error_blocks(text):
    """Yields each error of one log as its list of lines, without the pid."""
    block = []
    for line in text.splitlines():
        match = re.match(r"==\d+== ?(.*)", line)
        if not match:
            continue
        body = match[1]
        if body == "":
            if block:
                yield block
            block = []
        else:
            block.append(body)
    if block:
        yield block


def is_error(block):
    head = block[0]
    # Banner, command line, summaries and notes are not errors.
    return bool(block[1:]) and re.match(r"\s*(at|by) 0x", block[1]) is not None and not head.startswith(
        ("Memcheck,", "Copyright", "Using Valgrind", "Command:", "HEAP SUMMARY", "LEAK SUMMARY",
         "ERROR SUMMARY", "Warning: set address range perms"))


def main(paths):
    module_errors = []
    other = 0
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as log:
            text = log.read()
        for block in error_blocks(text):
            if not is_error(block):
                continue
            if any(MODULE_FRAME.search(line) for line in block):
                module_errors.append((path, block))
            else:
                other += 1
    print(f"memcheck: {len(paths)} logs, {len(module_errors)} errors with a frame of the module, "
          f"{other} elsewhere")
    for path, block in module_errors:
        print(f"--- {path}")
        print("\n".join(block))
    return 1 if module_errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
