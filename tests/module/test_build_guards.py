"""The sources refuse to compile against an interpreter they do not support,
with a message that names the reason and the headers found. Each case
compiles the module's initialisation against the running interpreter's own
headers with one setting changed."""

import os
import platform
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

INIT_SOURCE = Path(__file__).resolve().parents[2] / "src" / "module" / "init.cpp"
HEADERS = Path(sysconfig.get_paths()["include"])


def compile_init(*options):
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if compiler is None:
        pytest.skip("no C++ compiler to try the sources with")
    return subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", *options, f"-I{HEADERS}", f"-I{INIT_SOURCE.parents[1]}",
         str(INIT_SOURCE)],
        capture_output=True, text=True, timeout=120,
    )


@pytest.mark.parametrize(
    ("definition", "message", "found"),
    [
        ("-DPy_GIL_DISABLED=1",
         "velk needs the global interpreter lock: it does not build against a free-threaded CPython (3.13t to 3.15t)",
         f"found the headers of CPython {platform.python_version()}, free-threaded"),
        ("-DPy_LIMITED_API=0x030D0000", "velk uses the full, version-specific C API", None),
    ],
)
def test_sources_refuse_an_unsupported_interpreter(definition, message, found):
    result = compile_init(definition)
    assert result.returncode != 0
    assert message in result.stderr, result.stderr
    if found is not None:
        assert found in result.stderr, result.stderr


@pytest.mark.parametrize(
    ("version_hex", "version", "accepted"),
    [
        (0x030C07F0, "3.12.7", False),
        (0x030D0000, "3.13.0a0", True),
        (0x030E08F0, "3.14.8", True),
        (0x030FFFFF, "3.15.255", True),
        (0x03100000, "3.16.0a0", False),
        (0x040000F0, "4.0.0", False),
    ],
)
def test_sources_accept_exactly_3_13_to_3_15(tmp_path, version_hex, version, accepted):
    # A Python.h found first that includes the real one and then claims
    # another version.
    (tmp_path / "Python.h").write_text(
        f'#include "{HEADERS / "Python.h"}"\n'
        f"#undef PY_VERSION_HEX\n#define PY_VERSION_HEX {version_hex:#x}\n"
        f'#undef PY_VERSION\n#define PY_VERSION "{version}"\n'
    )
    result = compile_init(f"-I{tmp_path}")
    if accepted:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert "velk builds against CPython 3.13, 3.14 and 3.15 only" in result.stderr, result.stderr
        assert f"found the headers of CPython {version}" in result.stderr, result.stderr


# A compiler that builds for another architecture than the two whose glibc
# routes and import layout src/link/ knows; it compiles with the system's
# compiler, so that everything but its target is real.
OTHER_TARGET_COMPILER = """#!/bin/sh
[ "$1" = -dumpmachine ] && {{ echo {target}; exit 0; }}
exec {compiler} "$@"
"""


@pytest.mark.parametrize(
    ("target", "static_runtime", "refused"),
    [
        ("riscv64-linux-gnu", "ON", True),
        ("powerpc64le-linux-gnu", "ON", True),
        ("aarch64-linux-musl", "ON", True),
        ("riscv64-linux-gnu", "OFF", False),
    ],
)
def test_configure_refuses_the_static_runtime_for_another_architecture(
        tmp_path, target, static_runtime, refused):
    cmake = shutil.which("cmake")
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if cmake is None or compiler is None:
        pytest.skip("no CMake and C++ compiler to configure with")
    wrapper = tmp_path / "c++"
    wrapper.write_text(OTHER_TARGET_COMPILER.format(target=target, compiler=compiler))
    wrapper.chmod(0o755)
    # The build system is under test here, not the module: CMake and the
    # compiler run without the sanitizer stage's preloaded runtime.
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    result = subprocess.run(
        [cmake, "-S", str(INIT_SOURCE.parents[2]), "-B", str(tmp_path / "build"),
         f"-DCMAKE_CXX_COMPILER={wrapper}", f"-DPython_EXECUTABLE={sys.executable}",
         f"-DVELK_STATIC_RUNTIME={static_runtime}"],
        capture_output=True, text=True, timeout=300, env=env,
    )
    if not refused:
        assert result.returncode == 0, result.stderr
        return
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    assert ("velk links the C++ runtime into the module on x86-64 and aarch64 Linux with glibc "
            f"only, and this compiler builds for {target}.") in message, result.stderr
    assert "-DVELK_STATIC_RUNTIME=OFF to build a working module" in message, result.stderr
