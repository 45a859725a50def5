import datetime as dt

import pandas as pd
import pytest

import kelvo_duckdb as kd
from shop_model import declare_shop

D = dt.date

REGIONS = [(1, "north"), (2, "south")]
# id, segment, signup, cutoff, region_id
CUSTOMERS = [
    (1, "a", D(2020, 1, 5), D(2021, 1, 1), 1),
    (2, "b", D(2020, 3, 1), D(2021, 2, 1), 2),
    (3, "a", D(2020, 6, 1), D(2021, 1, 15), 1),  # no orders
    (4, "c", D(2020, 7, 4), D(2021, 2, 20), None),  # no region
    (5, None, None, None, 2),  # no cutoff
    (6, "b", D(2020, 2, 2), D(2021, 3, 1), 2),  # its one item has no price
]
# id, customer_id, amount, status, returned, created
ORDERS = [
    (10, 1, 5.0, "x", True, D(2020, 12, 1)),
    (11, 1, None, "y", False, D(2020, 12, 1)),  # a peer of 10
    (12, 1, 2.5, "x", None, D(2020, 12, 28)),
    (13, 2, 7.5, "x", False, D(2021, 1, 20)),
    (14, None, 1.0, "x", True, D(2020, 1, 1)),  # no customer
    (15, 1, 3.0, "z", True, None),  # no time
    (16, 2, 4.0, "y", False, D(2021, 1, 29)),
    (17, 4, None, None, False, D(2021, 3, 1)),  # after its customer's cutoff
    (18, 4, 6.0, "x", True, D(2021, 2, 10)),
    (19, 2, 1.5, "y", True, D(2021, 2, 1)),  # at its customer's cutoff
    (20, 6, 2.0, "x", True, D(2021, 2, 27)),
]
# id, order_id, price
ITEMS = [(1, 10, 2.0), (2, 10, None), (3, 12, 4.0), (4, 13, None), (5, 16, 1.0), (6, None, 9.0), (7, 17, 3.0), (8, 20, None)]


def _insert(con, table, rows):
    marks = ", ".join("?" * len(rows[0]))
    con.executemany(f"INSERT INTO {table} VALUES ({marks})", [list(r) for r in rows])


def build_shop(m):
    con = m.con
    con.execute("CREATE TABLE region (id INTEGER, name VARCHAR)")
    con.execute("CREATE TABLE customer (id INTEGER, segment VARCHAR, signup DATE, cutoff DATE, region_id INTEGER)")
    con.execute(
        "CREATE TABLE orders (id INTEGER, customer_id INTEGER, amount DOUBLE, status VARCHAR, returned BOOLEAN, "
        "created DATE)"
    )
    con.execute("CREATE TABLE item (id INTEGER, order_id INTEGER, price DOUBLE)")
    for table, rows in [("region", REGIONS), ("customer", CUSTOMERS), ("orders", ORDERS), ("item", ITEMS)]:
        _insert(con, table, rows)
    return declare_shop(m)


@pytest.fixture
def shop():
    m = kd.Model("shop")
    concepts = build_shop(m)
    yield m, concepts
    m.con.close()


def frames():
    """The shop's tables as pandas frames, for the brute-force expectations."""
    customers = pd.DataFrame(CUSTOMERS, columns=["id", "segment", "signup", "cutoff", "region_id"])
    orders = pd.DataFrame(ORDERS, columns=["id", "customer_id", "amount", "status", "returned", "created"])
    items = pd.DataFrame(ITEMS, columns=["id", "order_id", "price"])
    regions = pd.DataFrame(REGIONS, columns=["id", "name"])
    return customers, orders, items, regions


@pytest.fixture
def shop_frames():
    """The shop's tables as frames; a fixture, since a test module's `import conftest` finds whichever
    folder's conftest was loaded first."""
    return frames()


@pytest.fixture(scope="module")
def torch_one_thread():
    """The torch tests' graphs are tiny: torch's worker threads only add their start-up and spinning."""
    torch = pytest.importorskip("torch", reason="the torch backend needs the 'gnn' extra")
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)
