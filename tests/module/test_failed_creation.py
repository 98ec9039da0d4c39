"""Initialisation under memory exhaustion: one allocation at a time fails,
from the first the call makes to the last, until a call succeeds."""

from velk_init_helpers import run_child

SWEEP = """
init = init_function()
live_refs = []

def is_velk_module(candidate):
    return type(candidate) is types.ModuleType and vars(candidate).get("__name__") == "velk"

def hook(kind, value, traceback):
    # PyErr_Print inside a failing creation lands here while the module
    # being built still exists; keep only weak references to it.
    live_refs.extend(weakref.ref(m) for m in gc.get_objects() if is_velk_module(m))

sys.excepthook = hook
outcomes, unexpected, survivors, captured = [], [], 0, 0
module = None
for index in range(200):
    module, exc = outcome(with_one_failing_allocation, index, init)
    if exc is None:
        break
    outcomes.append(type(exc).__name__)
    if not is_expected_failure(exc):
        unexpected.append((type(exc).__name__, str(exc)))
    del exc
    captured += len(live_refs)
    survivors += sum(ref() is not None for ref in live_refs)
    live_refs.clear()
sys.excepthook = sys.__excepthook__

report(
    succeeded=module is not None,
    unexpected=unexpected,
    kinds=sorted(set(outcomes)),
    captured=captured,
    survivors=survivors,
    all=module.__all__,
    self_ok=module.sum_as_string.__self__ is module,
    sum=module.sum_as_string(2, 40),
    same_later=init() is module and importlib.import_module("velk") is module,
)
"""


def test_each_failed_creation_is_discarded_and_the_next_starts_afresh():
    seen = run_child(SWEEP)
    # Both kinds of refusal occur along the way: the interpreter's own
    # MemoryError and the fault exception of a step that cannot go on.
    assert seen.pop("kinds") == ["MemoryError", "NativeFault"]
    # Some failures came after the module object existed; each such module
    # was destroyed with the failed call, so the one that finally succeeds
    # is a new object.
    assert seen.pop("captured") > 0
    assert seen == {
        "succeeded": True,
        "unexpected": [],
        "survivors": 0,
        "all": ["sum_as_string"],
        "self_ok": True,
        "sum": "42",
        "same_later": True,
    }
