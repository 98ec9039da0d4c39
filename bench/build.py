"""Builds what the benchmark measures, with the interpreter that runs this
script (bench/.venv's): velk from the top-level CMakeLists.txt in
bench/build/velk, and the C reference, the allocation counter, the callgrind
marks and the nanobind, pybind11 and Cython peers from bench/CMakeLists.txt
in bench/build/modules. Each step says what it does and how long it took;
a failed step shows its output.

    python bench/build.py [--jobs N]
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def step(what: str, command: list[str]) -> None:
    print(f"bench: {what} ...", file=sys.stderr, flush=True)
    started = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stdout + done.stderr)
        raise SystemExit(f"bench: {what} failed")
    print(f"bench: {what}: {time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)


def module_dir(module: str) -> str:
    return subprocess.run([sys.executable, "-m", module, "--cmake_dir" if module == "nanobind"
                           else "--cmakedir"], capture_output=True, text=True, check=True).stdout.strip()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=os.process_cpu_count() or 2)
    args = parser.parse_args()
    jobs = str(args.jobs)
    velk, modules = HERE / "build" / "velk", HERE / "build" / "modules"
    step("configuring velk", ["cmake", "-S", str(ROOT), "-B", str(velk),
                              f"-DPython_EXECUTABLE={sys.executable}"])
    step("building velk", ["cmake", "--build", str(velk), "-j", jobs])
    step("configuring the reference and the peers",
         ["cmake", "-S", str(HERE), "-B", str(modules), f"-DPython_EXECUTABLE={sys.executable}",
          f"-Dnanobind_DIR={module_dir('nanobind')}", f"-Dpybind11_DIR={module_dir('pybind11')}",
          f"-DCYTHON_EXECUTABLE={Path(sys.executable).parent / 'cython'}"])
    step("building the reference and the peers", ["cmake", "--build", str(modules), "-j", jobs])
    return 0


if __name__ == "__main__":
    sys.exit(main())
