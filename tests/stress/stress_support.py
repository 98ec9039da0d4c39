"""Settings shared by the stress tests (see conftest.py for the knobs)."""

import os

SCALE = float(os.environ.get("VELK_STRESS_SCALE", "1"))
UNDER_ASAN = bool(os.environ.get("VELK_UNDER_ASAN"))
UNDER_VALGRIND = bool(os.environ.get("VELK_UNDER_VALGRIND"))


def scaled(count, minimum=1):
    return max(minimum, int(count * SCALE))
