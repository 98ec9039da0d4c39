"""Makes the freshly built module importable, in this process and in the
subprocesses that the tests start."""

import os
import sys

_build = os.environ.get("VELK_BUILD_DIR")
if _build:
    sys.path.insert(0, _build)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (_build, os.environ.get("PYTHONPATH")) if p
    )
