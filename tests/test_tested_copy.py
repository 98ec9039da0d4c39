"""The suite tests the build and no other copy of velk: tests/conftest.py is
run in a small tree of its own, beside a stale copy of velk that the
interpreter would otherwise import, and a probe test says which copy it
got."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent

PROBE = """\
import velk

def test_probe():
    print("PROBE", velk.__file__, getattr(velk, "EDITION", "build"))
"""

# A CMake project whose "build" of velk copies velk.py from the source
# folder, so that an edit shows in the module only after a rebuild.
FAKE_PROJECT = """\
cmake_minimum_required(VERSION 3.20)
project(fake NONE)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/velk.py
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/velk.py ${CMAKE_BINARY_DIR}/velk.py
  DEPENDS ${CMAKE_SOURCE_DIR}/velk.py)
add_custom_target(module ALL DEPENDS ${CMAKE_BINARY_DIR}/velk.py)
"""


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "tests").mkdir()
    shutil.copy(TESTS_DIR / "conftest.py", tmp_path / "tests" / "conftest.py")
    (tmp_path / "tests" / "test_probe.py").write_text(PROBE)
    stale = tmp_path / "site"
    stale.mkdir()
    (stale / "velk.py").write_text('EDITION = "stale"\n')
    (tmp_path / "empty").mkdir()
    return tmp_path


def run_suite(tree, **variables):
    env = {k: v for k, v in os.environ.items() if k not in ("VELK_BUILD_DIR", "VELK_INSTALLED_DIR")}
    # The stale copy comes before anything else the interpreter would find.
    env["PYTHONPATH"] = str(tree / "site")
    env.update({name: str(value).format(tree=tree) for name, value in variables.items()})
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-s", "-q", "-p", "no:cacheprovider", "tests"],
        cwd=tree, env=env, capture_output=True, text=True, timeout=120,
    )
    probes = [line.split()[1:] for line in result.stdout.splitlines() if line.startswith("PROBE")]
    return result, probes


def real_build():
    build = os.environ["VELK_BUILD_DIR"]  # tests/conftest.py has set it
    return Path(build).resolve()


@pytest.mark.parametrize(
    ("variables", "reason"),
    [
        ({}, "no build to test: VELK_BUILD_DIR is not set and there is no build/ in the source tree."),
        ({"VELK_BUILD_DIR": "{tree}/empty"}, "{tree}/empty holds no velk"),
        ({"VELK_INSTALLED_DIR": "{tree}/empty"}, "VELK_INSTALLED_DIR is {tree}/empty, but `import velk` would load it from {tree}/site."),
        ({"VELK_INSTALLED_DIR": "{tree}/site", "VELK_BUILD_DIR": "{tree}/empty"}, "VELK_BUILD_DIR and VELK_INSTALLED_DIR are both set"),
    ],
    ids=["no-build", "build-without-module", "installed-elsewhere", "both"],
)
def test_a_run_that_would_test_another_copy_stops_before_any_test(tree, variables, reason):
    result, probes = run_suite(tree, **variables)
    assert result.returncode == 4, result.stdout + result.stderr
    assert probes == []
    assert result.stderr.startswith("velk: " + reason.format(tree=tree)), result.stderr
    assert "Run scripts/test --quick" in result.stderr


def test_the_named_build_comes_before_an_installed_copy(tree):
    result, probes = run_suite(tree, VELK_BUILD_DIR=real_build())
    assert result.returncode == 0, result.stdout + result.stderr
    ((file, edition),) = probes
    assert (Path(file).parent, edition) == (real_build(), "build")


def test_an_installed_copy_is_tested_when_the_run_names_it(tree):
    result, probes = run_suite(tree, VELK_INSTALLED_DIR="{tree}/site")
    assert result.returncode == 0, result.stdout + result.stderr
    assert probes == [[str(tree / "site" / "velk.py"), "stale"]]


@pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")
def test_a_plain_run_rebuilds_the_source_trees_build_and_tests_the_edit(tree):
    source = tree / "source"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(FAKE_PROJECT)
    (source / "velk.py").write_text('EDITION = "first"\n')
    configured = subprocess.run(
        ["cmake", "-S", source, "-B", tree / "build"], capture_output=True, text=True, check=False
    )
    assert configured.returncode == 0, configured.stdout + configured.stderr
    (tree / "build" / "velk.py").write_text('EDITION = "older"\n')
    for edition in ("first", "edited"):
        (source / "velk.py").write_text(f"EDITION = {edition!r}\n")
        # Older than the edit, however coarse the file system's clock.
        os.utime(tree / "build" / "velk.py", (0, 0))
        result, probes = run_suite(tree)
        assert result.returncode == 0, result.stdout + result.stderr
        assert probes == [[str(tree / "build" / "velk.py"), edition]]


def test_a_failed_rebuild_stops_the_run_with_the_build_output(tree):
    (tree / "build").mkdir()
    (tree / "build" / "CMakeCache.txt").write_text("not a cache\n")
    result, probes = run_suite(tree)
    assert result.returncode == 4
    assert probes == []
    assert result.stderr.startswith(f"velk: `cmake --build {tree / 'build'}` failed:\n"), result.stderr
    assert "Run scripts/test --quick" in result.stderr
