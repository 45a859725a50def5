"""A small shop model, built the same way on a fresh database and on a read-only connection."""

import kelvo_duckdb as kd
from kelvo_duckdb import types as T

ROWS = {
    "customer": "(1, 'Ada', 'Oslo'), (2, 'Bo', 'Rome'), (3, 'Cy', 'Oslo')",
    "shop_order": "(10, 1, 5.0), (11, 1, 7.5), (12, 2, 3.0), (13, 3, 12.0)",
}


def declare(model):
    customer = model.Concept("Customer", identify_by={"cid": T.Integer})
    model.Property(f"{customer} has {T.String:cname}")
    model.Property(f"{customer} has {T.String:city}")
    order = model.Concept("Order", table_name="shop_order", identify_by={"oid": T.Integer})
    model.Property(f"{order} placed by {customer:customer}")
    model.Property(f"{order} has {T.Float:amount}")
    return model


def fill(model):
    for table, rows in ROWS.items():
        model.con.execute(f"INSERT INTO {table} VALUES {rows}")
    return model


def rebuild(con):
    """The child's rebuilding function: a model over an existing database."""
    return declare(kd.Model(connection=con))
