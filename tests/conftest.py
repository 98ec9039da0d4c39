"""Decides which velk the tests import, makes it importable in this process
and in the subprocesses that the tests start, and files the sanitizer
reports of those subprocesses by test.

The tests test a build, never a copy of velk that happens to be installed
where the interpreter looks (a virtual environment's site-packages, say):
  VELK_BUILD_DIR=DIR      the build in DIR, as built (scripts/test sets it);
  VELK_INSTALLED_DIR=DIR  the installed copy in DIR, a site-packages folder
                          (the runs that test an installed wheel set it);
  neither                 the build in build/ of the source tree, brought up
                          to date with `cmake --build` first.
Any other outcome stops the run before the first test, with a message that
says what to run."""

import hashlib
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

SOURCE_TREE = Path(__file__).resolve().parents[1]
_DEFAULT_BUILD = SOURCE_TREE / "build"
_MODULE_FILE = "velk" + sysconfig.get_config_var("EXT_SUFFIX")
_HOW_TO_BUILD = (
    "Run scripts/test --quick (it builds into build/ and tests that build), "
    "or set VELK_BUILD_DIR to a build folder, or VELK_INSTALLED_DIR to the "
    "site-packages folder of an installed velk that you mean to test."
)


def _stop(reason):
    # Raised while pytest loads this file, SystemExit ends the run before any
    # test runs and before the sub-folders' conftests (which import velk) are
    # loaded; pytest would wrap any other exception in a traceback of its own.
    # 4 is pytest's own status for a run that its arguments keep from starting.
    print(f"velk: {reason}\n{_HOW_TO_BUILD}", file=sys.stderr)
    raise SystemExit(4)


def _origin():
    """The folder that `import velk` would load the module from, or None."""
    found = importlib.util.find_spec("velk")
    if found is None or found.origin is None:
        return None
    return Path(found.origin).resolve().parent


def _bring_up_to_date(build):
    """Rebuilds `build`, so that a plain pytest after an edit tests the edit."""
    cmake = shutil.which("cmake")
    if cmake is None:
        _stop(f"{build} may be older than the source tree, and cmake is not on PATH to rebuild it.")
    jobs = str(max(1, len(os.sched_getaffinity(0))))
    result = subprocess.run(
        [cmake, "--build", str(build), "-j", jobs], capture_output=True, text=True, check=False
    )
    if result.returncode != 0:
        _stop(f"`cmake --build {build}` failed:\n{result.stdout}{result.stderr}")


def _use_build(build):
    sys.path.insert(0, str(build))
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (str(build), os.environ.get("PYTHONPATH")) if p
    )
    # The tests that need the build's test programs find them through it.
    os.environ["VELK_BUILD_DIR"] = str(build)
    origin = _origin()
    if origin != build.resolve():
        where = f"from {origin}" if origin else "nowhere"
        _stop(f"{build} holds no {_MODULE_FILE}, and `import velk` would load it {where}.")


def _choose():
    build = os.environ.get("VELK_BUILD_DIR")
    installed = os.environ.get("VELK_INSTALLED_DIR")
    if build and installed:
        _stop("VELK_BUILD_DIR and VELK_INSTALLED_DIR are both set; set one of them.")
    if build:
        _use_build(Path(build).absolute())
    elif installed:
        origin = _origin()
        if origin != Path(installed).resolve():
            where = f"from {origin}" if origin else "from nowhere"
            _stop(f"VELK_INSTALLED_DIR is {installed}, but `import velk` would load it {where}.")
    elif (_DEFAULT_BUILD / "CMakeCache.txt").is_file():
        _bring_up_to_date(_DEFAULT_BUILD)
        _use_build(_DEFAULT_BUILD)
    else:
        _stop("no build to test: VELK_BUILD_DIR is not set and there is no build/ in the source tree.")


_choose()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item):
    # Under `scripts/stress asan`, the sanitizer reports of the processes that
    # a test starts go to a folder named after the test, so that the stage can
    # say which tests produced them.
    reports = os.environ.get("VELK_SANITIZER_REPORTS")
    if not reports:
        yield
        return
    saved = {name: os.environ[name] for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS")}
    name = re.sub(r"[^\w.\[\]-]+", "_", item.nodeid)
    if len(name) > 160:  # a file name has at most 255 bytes
        name = name[:140] + "-" + hashlib.sha1(item.nodeid.encode()).hexdigest()[:12]
    folder = os.path.join(reports, name)
    os.makedirs(folder, exist_ok=True)
    for name, options in saved.items():
        tool = name.split("_")[0].lower()
        os.environ[name] = re.sub(r"log_path=[^:]*", f"log_path={folder}/{tool}", options)
    try:
        yield
    finally:
        os.environ.update(saved)
