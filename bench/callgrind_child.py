"""One callgrind run of the benchmark: python callgrind_child.py IMPL CASE CALLS.
It imports bench/cases.py alone, so that the start-up that callgrind counts
stays small (see there)."""

import sys

import cases

if __name__ == "__main__":
    impl, case_name, calls = sys.argv[1:]
    cases.run_case(impl, case_name, int(calls))
