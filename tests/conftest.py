"""Makes the freshly built module importable, in this process and in the
subprocesses that the tests start, and files the sanitizer reports of those
subprocesses by test."""

import hashlib
import os
import re
import sys

import pytest

_build = os.environ.get("VELK_BUILD_DIR")
if _build:
    sys.path.insert(0, _build)
    os.environ["PYTHONPATH"] = os.pathsep.join(
        p for p in (_build, os.environ.get("PYTHONPATH")) if p
    )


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
