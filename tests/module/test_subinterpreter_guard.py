"""The module belongs to the first interpreter that calls its init function;
each case starts a fresh process so that nothing has claimed it yet."""

import pytest

from velk_init_helpers import IMPORT_REFUSED, run_child

REFUSED = ("ImportError", IMPORT_REFUSED)

CALL_INIT = """
module = init_function()()
result = (module.__all__, module.sum_as_string(2, 3))
"""

CLAIM_AND_CALL_AGAIN = CALL_INIT + "assert init_function()() is module\n"


@pytest.mark.parametrize("first", ["importlib.import_module('velk')", "init_function()()"])
def test_main_interpreter_first_refuses_subinterpreters(first):
    seen = run_child(
        f"""
        main_module = {first}
        report(
            by_import=in_subinterp("import velk\\nresult = velk"),
            by_init=in_subinterp({CALL_INIT!r}),
            main_again=init_function()() is main_module,
        )
        """
    )
    assert seen == {"by_import": REFUSED, "by_init": REFUSED, "main_again": True}


def test_subinterpreter_first_refuses_every_other_interpreter():
    # The claiming subinterpreter has ended before the others ask: the claim
    # outlives it.
    seen = run_child(
        f"""
        claimer = in_subinterp({CLAIM_AND_CALL_AGAIN!r})
        other = in_subinterp({CALL_INIT!r})
        try:
            import velk
            main_import = "imported"
        except ImportError as exc:
            main_import = str(exc)
        try:
            init_function()()
            main_init = "created"
        except ImportError as exc:
            main_init = str(exc)
        report(claimer=claimer, other=other, main_import=main_import, main_init=main_init)
        """
    )
    assert seen == {
        "claimer": ("ok", repr((["sum_as_string"], "5"))),
        "other": REFUSED,
        "main_import": IMPORT_REFUSED,
        "main_init": IMPORT_REFUSED,
    }


@pytest.mark.parametrize("refusal", ["MemoryError", "NativeFault"])
def test_claim_stands_after_the_main_interpreters_creation_failed(refusal):
    seen = run_child(
        f"""
        init = init_function()
        outcomes = fail_first_creation(init, {refusal!r})
        from_subinterp = in_subinterp({CALL_INIT!r})
        module = init()
        report(outcomes=outcomes, from_subinterp=from_subinterp,
               main=(module.__all__, module.sum_as_string(2, 3)))
        """
    )
    assert seen["from_subinterp"] == REFUSED
    assert seen["main"] == (["sum_as_string"], "5")


@pytest.mark.parametrize("refusal", ["MemoryError", "NativeFault"])
def test_claim_stands_after_a_subinterpreters_creation_failed(refusal):
    seen = run_child(
        f"""
        claimer = in_subinterp("result = fail_first_creation(init_function(), {refusal!r})")
        other = in_subinterp({CALL_INIT!r})
        try:
            init_function()()
            main = "created"
        except ImportError as exc:
            main = str(exc)
        report(claimer=claimer, other=other, main=main)
        """
    )
    assert seen["claimer"][0] == "ok", seen["claimer"]
    assert seen["other"] == REFUSED
    assert seen["main"] == IMPORT_REFUSED
