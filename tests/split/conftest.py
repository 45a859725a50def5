import pytest

from kelvo_duckdb import types as T


@pytest.fixture
def company(model):
    """Departments a (two employees, three projects), b (one employee, no project), c (no employee,
    one project) and d (neither)."""
    d = model.Concept("Dept", identify_by={"did": T.Integer})
    model.Property(f"{d} has {T.String:dname}")
    e = model.Concept("Emp", identify_by={"eid": T.Integer})
    model.Property(f"{e} works in {d:dept}")
    model.Property(f"{e} has {T.Integer:salary}")
    model.Property(f"{e} has {T.Integer:age}")
    p = model.Concept("Proj", identify_by={"pid": T.Integer})
    model.Property(f"{p} owned by {d:dept}")
    model.Property(f"{p} has {T.Integer:budget}")
    model.con.execute("INSERT INTO dept VALUES (1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')")
    model.con.execute("INSERT INTO emp (eid, dept_id, salary, age) VALUES (1, 1, 10, 25), (2, 1, 20, 40), (3, 2, 30, 35)")
    model.con.execute("INSERT INTO proj (pid, dept_id, budget) VALUES (1, 1, 100), (2, 1, 200), (3, 1, 300), (4, 3, 400)")
    return d, e, p


@pytest.fixture
def items(model):
    """Six items scored 9, 9, 9, 8, 7, 5 in categories x, y, x, z, x, y."""
    i = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{i} has {T.Integer:score}")
    model.Property(f"{i} has {T.String:cat}")
    model.con.execute("INSERT INTO item VALUES (1, 9, 'x'), (2, 9, 'y'), (3, 9, 'x'), (4, 8, 'z'), (5, 7, 'x'), "
                      "(6, 5, 'y')")
    return i
