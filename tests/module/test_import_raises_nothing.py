"""A successful import makes no exception and no type on its way.

The fault exception type is made on the first fault, not on import: a look
at whether a pending exception is a fault does not need the type, since no
exception can be of a type that does not exist yet. And a new module's
missing __all__ is found without raising an AttributeError and dropping it.
Both cost time on every import when they were done, and are invisible from
the outside once it has returned, so the child watches every object that
the interpreter creates while the init function runs (exception_probe, built
with the tests, through the interpreter's reference tracer).
"""

import os
from pathlib import Path

import pytest

from velk_init_helpers import run_child


@pytest.fixture(scope="module")
def probe_dir():
    build = os.environ.get("VELK_BUILD_DIR")
    found = list(Path(build, "tests").glob("exception_probe.*.so")) if build else []
    if not found:
        pytest.skip("needs the build folder (VELK_BUILD_DIR) with its test modules")
    return str(found[0].parent)


def test_init_creates_no_exception_and_no_type(probe_dir):
    seen = run_child(
        f"""
        sys.path.insert(0, {probe_dir!r})
        import exception_probe

        def all_exception_types(kind=BaseException):
            found = {{kind}}
            for sub in type.__subclasses__(kind):
                found |= all_exception_types(sub)
            return found

        init = init_function()
        before = all_exception_types()
        exception_probe.start()
        module = init()
        during_init = exception_probe.stop()
        new_types = sorted(kind.__qualname__ for kind in all_exception_types() - before)
        # The probe sees what it is there for: a missed attribute look.
        exception_probe.start()
        try:
            module.missing
        except AttributeError:
            pass
        missed_look = exception_probe.stop()
        report(during_init=during_init, new_types=new_types, missed_look=missed_look,
               works=module.sum_as_string(2, 3), all=module.__all__)
        """
    )
    # (exceptions, their types' names, types) created while each part ran
    missed_count, missed_names, _ = seen.pop("missed_look")
    assert missed_count >= 1 and set(missed_names) == {"AttributeError"}
    assert seen == {
        "during_init": (0, [], 0),
        "new_types": [],
        "works": "5",
        "all": ["sum_as_string"],
    }


def test_import_creates_no_exception_type():
    # The whole import, through the import machinery, as a program makes it.
    seen = run_child(
        """
        before = set(BaseException.__subclasses__())
        import velk
        report(new=[kind.__qualname__ for kind in BaseException.__subclasses__()
                    if kind not in before])
        """
    )
    assert seen == {"new": []}
