"""One callgrind run of the benchmark: python callgrind_child.py IMPL CALLS CASE...
It imports bench/cases.py alone, so that the start-up that callgrind counts
stays small (see there), and marks the part of the profile that each loop
takes (cases.run_cases)."""

import sys

import cases

if __name__ == "__main__":
    impl, calls, *names = sys.argv[1:]
    cases.run_cases(impl, names, int(calls))
