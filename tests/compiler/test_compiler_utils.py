"""Key columns of concepts, references and member references."""

import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.compiler import get_pk_column
from kelvo_duckdb.concept import Concept



@pytest.mark.parametrize(
    "identity, expected",
    [
        (None, "id"),
        ({"code": T.String}, "code"),
        ({"a": T.String, "b": T.Integer}, "id"),
        ({"id": T.String, "b": T.Integer}, "id"),
        ({"b": T.Integer, "id": T.String}, "b"),
    ],
)
def test_identity_shapes(model, identity, expected):
    c = Concept(model, "Thing", identify_by=identity)
    assert get_pk_column(c) == expected
    assert get_pk_column(c.ref()) == expected


def test_member_column_name_and_inherited_identity(model):
    parent = Concept(model, "Parent", identify_by={"code": T.String})
    parent.properties["code"].column_name = "code_col"
    assert get_pk_column(parent) == "code_col"
    child = Concept(model, "Child", extends=[parent])
    # the child holds the parent's member under the same name, so its column wins there too
    assert get_pk_column(child) == "code_col"
    orphan_props = Concept(model, "Other", extends=[parent], sync=False)
    orphan_props.properties.clear()
    assert get_pk_column(orphan_props) == "code"


def test_member_references_join_on_the_right_concept(model):
    customer = Concept(model, "Customer", identify_by={"cust_no": T.Integer})
    order = Concept(model, "Order", identify_by={"order_no": T.Integer})
    model.Property(f"{order} placed by {customer:customer}")
    model.Property(f"{order} has {T.Float:total}")
    assert get_pk_column(order.customer) == "cust_no"
    assert get_pk_column(order.total) == "order_no"
    assert get_pk_column(order.ref().customer) == "cust_no"


def test_text_is_not_a_concept():
    with pytest.raises(AttributeError):
        get_pk_column("Customer")
