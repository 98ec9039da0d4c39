import inspect
import shutil
import subprocess
import types

import pytest

import velk
from velk_init_helpers import run_child
from velk_testing import stub_declarations

# What the interpreter itself gives every new module object.
NEW_MODULE_NAMES = set(dir(types.ModuleType("velk")))


def test_all_lists_exactly_the_function():
    assert type(velk.__all__) is list
    assert velk.__all__ == ["sum_as_string"]


def test_function_is_bound_to_the_module():
    function = velk.sum_as_string
    assert function.__self__ is velk
    assert function.__module__ == "velk"
    assert function.__name__ == "sum_as_string"
    assert type(function) is types.BuiltinFunctionType


def test_docstring_is_one_sentence():
    doc = velk.__doc__
    assert type(doc) is str
    assert doc == doc.strip() and "\n" not in doc
    assert doc[0].isupper() and doc.endswith(".")
    assert ". " not in doc and doc.count(".") == 1


def test_stubs_declare_what_the_module_has():
    # The docstrings live in the C++ source and in the stubs; a change to
    # one of them alone fails here.
    declared = stub_declarations()
    runtime = {"__doc__": velk.__doc__, "__all__": velk.__all__}
    for name in velk.__all__:
        function = getattr(velk, name)
        runtime[name] = (function.__doc__, list(inspect.signature(function).parameters))
    assert declared == runtime


def test_imported_module_has_no_other_names():
    # __file__ is set by the import machinery after init returns.
    assert set(dir(velk)) == NEW_MODULE_NAMES | {"__file__", "__all__", "sum_as_string"}


def test_module_as_init_returns_it():
    # Outside the import machinery the module holds only what init made, and
    # the name entered __all__ before the attribute was set.
    seen = run_child(
        """
        module = init_function()()
        report(names=list(vars(module)), name=module.__name__, doc=module.__doc__,
               all=module.__all__, self_ok=module.sum_as_string.__self__ is module,
               sum=module.sum_as_string(4294967295, 2))
        """
    )
    assert set(seen["names"]) == NEW_MODULE_NAMES | {"__all__", "sum_as_string"}
    assert seen["names"][-2:] == ["__all__", "sum_as_string"]
    assert seen["name"] == "velk"
    assert seen["doc"] == velk.__doc__
    assert seen["all"] == ["sum_as_string"]
    assert seen["self_ok"]
    assert seen["sum"] == "1"


def test_library_exports_only_the_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(
        [nm, "-D", "--defined-only", velk.__file__],
        capture_output=True, text=True, check=True,
    ).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert symbols == ["PyInit_velk"]
