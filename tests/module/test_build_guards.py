"""The sources refuse to compile against an interpreter they do not support,
with a message that names the reason. Each case compiles the module's
initialisation against CPython 3.13's own headers with one setting changed."""

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

INIT_SOURCE = Path(__file__).resolve().parents[2] / "src" / "module" / "init.cpp"


@pytest.mark.parametrize(
    ("definition", "message"),
    [
        ("-DPy_GIL_DISABLED=1", "velk needs the global interpreter lock: it does not build against a free-threaded CPython (3.13t)"),
        ("-DPy_LIMITED_API=0x030D0000", "velk uses the full, version-specific C API"),
    ],
)
def test_sources_refuse_an_unsupported_interpreter(definition, message):
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if compiler is None:
        pytest.skip("no C++ compiler to try the sources with")
    result = subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", definition, f"-I{sysconfig.get_paths()['include']}",
         f"-I{INIT_SOURCE.parents[1]}", str(INIT_SOURCE)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode != 0
    assert message in result.stderr, result.stderr
