"""Child-process helpers for the fault-containment tests: faults write to file
descriptor 2 directly and some end the process, so most checks run in a
fresh interpreter whose standard streams the test reads back."""

import os
import subprocess
import sys
import textwrap

import pytest

from boundary_support import FAULT_TYPE_PRELUDE


@pytest.fixture(scope="session")
def run_python():
    """Runs `code` in a fresh interpreter with the built module importable and
    VELK_BACKTRACE unset unless `env` sets it; returns the CompletedProcess."""

    def run(code, *args, env=None, prelude=True, **kwargs):
        child_env = {k: v for k, v in os.environ.items() if k != "VELK_BACKTRACE"}
        child_env.update(env or {})
        source = (FAULT_TYPE_PRELUDE if prelude else "") + textwrap.dedent(code)
        kwargs.setdefault("stdout", subprocess.PIPE)
        kwargs.setdefault("stderr", subprocess.PIPE)
        return subprocess.run(
            [sys.executable, "-c", source, *map(str, args)],
            env=child_env,
            text=True,
            timeout=60,
            **kwargs,
        )

    return run
