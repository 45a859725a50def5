"""A run of generated code reads the model as declared and changes nothing: a lookup of an undeclared
member makes no member and no column and reads no undeclared column, what the library declares for
the run is gone when it ends, what another thread declares meanwhile stays, and a traversal's call
form runs without leaving a record on the concept."""

import json
import threading

import pytest

import kelvo_duckdb as kd
import shop
from kelvo_duckdb.nlq import SandboxExecutionError, execute_kelvo_code, serialize_model_schema
from kelvo_duckdb.nlq import capabilities

SECRET = "xyzzy-secret"


@pytest.fixture
def secret_model(shop_model):
    # A column the model does not declare, so the prompt's schema leaves it out.
    shop_model.con.execute(f"ALTER TABLE customer ADD COLUMN secret VARCHAR DEFAULT '{SECRET}'")
    return shop_model


def columns(model, table):
    return [r[0] for r in model.con.execute(f"SELECT column_name FROM duckdb_columns() WHERE table_name = '{table}' "
                                            "ORDER BY column_index").fetchall()]


def catalog(model):
    concepts = json.loads(model.con.execute("SELECT vesk_catalog_json()").fetchone()[0])["concepts"]
    return {name: [p["member"] for p in c["properties"]] + sorted(c["relationships"]) for name, c in concepts.items()}


def state(model):
    return ({k: list(c.properties) for k, c in model.concept_index.items()}, columns(model, "customer"),
            columns(model, "shop_order"), catalog(model), serialize_model_schema(model))


@pytest.mark.parametrize("code", [
    "x = Customer.id\nresult = len(range(1))",
    "x = Customer.secret\nresult = len(range(1))",
    "x = Customer.SECRET\nresult = len(range(1))",
    # a member written in another case is not a second name for it here
    "c = Customer.ref()\nresult = select(c.CNAME).to_dict()",
    "result = select(Customer.CITY).to_dict()",
    "c = Customer.ref()\nx = select(c.secret).to_dict()\nassert False, str(x)",
    "c = Customer.ref()\nx = c['secret']\nresult = len(range(1))",
    "o = Order.ref()\nx = select(o.customer.secret).to_dict()\nassert False, str(x)",
    "x = Order.id\nresult = len(range(1))",
])
def test_an_undeclared_member_is_refused_and_writes_nothing(secret_model, code):
    before = state(secret_model)
    with pytest.raises(AttributeError) as info:
        execute_kelvo_code(secret_model, code)
    assert "has no property" in str(info.value) and SECRET not in str(info.value)
    assert state(secret_model) == before
    assert "id" not in columns(secret_model, "customer")


@pytest.mark.parametrize("code", [
    "c = Customer.ref()\nresult = select(c).to_dict()",
    "c = Customer.ref()\nresult = select(c).to_df().to_dict()",
    "c = Customer.ref()\nresult = [dict(r) for r in select(c).to_df()]",
])
def test_whole_entities_read_declared_members_only(secret_model, code):
    # An earlier refused lookup must not have left the column registered either.
    with pytest.raises(AttributeError):
        execute_kelvo_code(secret_model, "x = Customer.ref().secret\nresult = len(range(1))")
    rows = execute_kelvo_code(secret_model, code)
    assert [sorted(r) for r in rows] == [["cid", "city", "cname"]] * 3 and SECRET not in str(rows)


def test_a_concept_the_code_makes_is_gone_from_the_model_the_catalog_and_the_schema(shop_model):
    before = state(shop_model)
    code = ("u = union(select(Customer.ref().cid), select(Customer.ref().cid))\n"
            "x = u.to_concept()\nresult = len(range(1))")
    execute_kelvo_code(shop_model, code)
    assert state(shop_model) == before
    # The next run makes it afresh and loses it again; the caller's own stays.
    execute_kelvo_code(shop_model, code)
    assert state(shop_model) == before
    c = shop_model.concept_index["Customer"]
    made = kd.union(kd.select(c.ref().cid), kd.select(c.ref().cid)).to_concept()
    assert shop_model.concept_index[made.name] is made


def test_the_documented_call_form_of_a_traversal_runs(shop_model):
    order = shop_model.concept_index["Order"]
    before = state(shop_model)
    code = ("c = Customer.ref()\n"
            "result = where(Order.customer(c), c.city == 'Oslo').select(c.cname).to_dict()")
    got = execute_kelvo_code(shop_model, code)
    assert sorted(r["cname"] for r in got) == ["Ada", "Ada", "Cy"]  # one row per order
    assert execute_kelvo_code(shop_model, "x = Order.customer(Customer)\nresult = len(range(1))") == 1
    assert "_traversed_targets" not in vars(order) and state(shop_model) == before


class Gate:
    """Handed to the run like a graph and let through the run-time checks: holds the run until the
    test says go, so another thread declares while it runs."""

    def __init__(self):
        self.entered, self.go = threading.Event(), threading.Event()

    def hold(self):
        self.entered.set()
        assert self.go.wait(20)
        return 1


def test_what_another_thread_declares_during_a_run_stays(shop_model, monkeypatch):
    monkeypatch.setattr(capabilities, "_HELD", capabilities._HELD | {Gate})
    gate, box = Gate(), {}
    code = "n = g.hold()\nc = Customer.ref()\nresult = select(c.cname).where(c.cid == n).to_dict()"

    def ask():
        try:
            box["result"] = execute_kelvo_code(shop_model, code, graphs={"g": gate})
        except BaseException as exc:
            box["error"] = exc

    worker = threading.Thread(target=ask)
    worker.start()
    assert gate.entered.wait(20)
    customer = shop_model.concept_index["Customer"]
    shop_model.Property(f"{customer} has {kd.String:email}")
    gate.go.set()
    worker.join(30)
    assert box == {"result": [{"cname": "Ada"}]}
    assert list(customer.properties) == ["cid", "cname", "city", "email"]
    assert "email" in columns(shop_model, "customer") and "email" in catalog(shop_model)["Customer"]
    assert "Customer.email -> String" in serialize_model_schema(shop_model)
    c = customer.ref()
    assert kd.select(c.email).where(c.cid == 1).to_dict() == [{"email": None}]


def test_a_smuggled_change_is_still_put_back_and_reported(shop_model, monkeypatch):
    class Graft:
        def __init__(self, model):
            self.model = model

        def graft(self):
            members = self.model.concept_index["Customer"].properties
            members["extra"] = members["cname"]
            return 1

    monkeypatch.setattr(capabilities, "_HELD", capabilities._HELD | {Graft})
    before = state(shop_model)
    with pytest.raises(SandboxExecutionError, match=r"not declared in the schema: Customer\.\{extra\}"):
        execute_kelvo_code(shop_model, "result = m.graft()", graphs={"m": Graft(shop_model)})
    assert state(shop_model) == before
