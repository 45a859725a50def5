"""What the engine must still do for the node text the library now writes: one list, each entry a
test that is an expected failure until the engine does it."""

import pytest

ENGINE_SIDE_PENDING = {
    "test_the_middle_key_is_compared_as_text":
        "field_1 holds text: the key it is compared with must be cast to VARCHAR, so '010' does not match part 10",
    "test_a_participant_the_bridge_has_no_column_for_is_a_compile_error":
        "a second participant of a bridge without field_1 compiles to SQL that fails only when DuckDB binds it",
    "test_an_alias_holding_u0001_is_an_alias":
        "a column's value that names a FROM entry is that entry's alias, also when it holds U+0001; only a value "
        "that names no entry is read as a bridge alias",
}


def engine_side_pending(test):
    """Marks a test of ENGINE_SIDE_PENDING as an expected failure that must fail."""
    assert test.__name__ in ENGINE_SIDE_PENDING, test.__name__
    return pytest.mark.xfail(reason="engine side pending", strict=True)(test)
