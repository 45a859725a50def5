import gc
import json
import os
import sys
import types
import weakref

import duckdb
import pytest

import kelvo_duckdb
from kelvo_duckdb.model import Model
from kelvo_duckdb.proxy import ConnectionProxy
from kelvo_duckdb.query import get_active_model, set_active_model
from standins import engine_catalog


def db_file(model):
    return model.con.execute("SELECT file FROM pragma_database_list WHERE name = current_database()").fetchone()[0]


@pytest.fixture(autouse=True)
def no_env_path(monkeypatch):
    monkeypatch.delenv("VESK_DB_PATH", raising=False)


def test_default_model(capsys):
    m = Model()
    assert m.name == "model" and m.ref_counter == 0
    assert isinstance(m.con, ConnectionProxy)
    assert m.extension_loaded is True
    assert "LOADED VESK FROM: " in capsys.readouterr().out
    assert m.con.execute("SELECT current_setting('allow_unsigned_extensions')").fetchone()[0] is True
    assert db_file(m) is None  # in memory
    assert get_active_model() is m
    assert m.use_cpp_compiler is True and m._schema_dirty is True and m.datalog_dirty is False
    assert type(m._plan_cache).__name__ == "BoundedPlanCache" and len(m._plan_cache) == 0
    assert m._requirements == [] and m._pending_rules == []
    assert Model.__doc__ == "Central database context for the Kelvo semantic layer."


@pytest.mark.parametrize("how", ["default", "explicit_memory", "other_path", "connection"])
def test_vesk_db_path(tmp_path, monkeypatch, how):
    env_path = str(tmp_path / "env.db")
    monkeypatch.setenv("VESK_DB_PATH", env_path)
    if how == "default":
        m, expected = Model(), env_path
    elif how == "explicit_memory":
        m, expected = Model(db_path=":memory:"), env_path
    elif how == "other_path":
        other = str(tmp_path / "other.db")
        m, expected = Model(db_path=other), other
    else:
        con = duckdb.connect(str(tmp_path / "own.db"), config={"allow_unsigned_extensions": "true"})
        m, expected = Model(connection=con), str(tmp_path / "own.db")
        assert m.con._con is con
    assert db_file(m) == expected


def test_config_dictionary_is_merged_over_the_default():
    m = Model(config={"threads": 1})
    assert m.con.execute("SELECT current_setting('threads')").fetchone()[0] == 1
    assert m.con.execute("SELECT current_setting('allow_unsigned_extensions')").fetchone()[0] is True


def test_config_can_switch_off_unsigned_loading(capsys):
    m = Model(config={"allow_unsigned_extensions": "false"}, require_extension=False)
    assert m.extension_loaded is False
    assert m.con.execute("SELECT current_setting('allow_unsigned_extensions')").fetchone()[0] is False
    assert "Error loading vesk: " in capsys.readouterr().out


@pytest.mark.parametrize("config", [{}, object(), "not a config"])
def test_other_configs_add_nothing(config):
    m = Model(config=config)
    assert m.extension_loaded is True


def test_configuration_object_supplies_the_connection():
    raw = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    raw.execute("CREATE TABLE marker (x INTEGER)")

    class Config:
        def get_connection(self, arg):
            assert arg is None
            return types.SimpleNamespace(get_session=lambda: types.SimpleNamespace(con=raw))

    m = Model(config=Config())
    assert m.con._con is raw


def test_failing_configuration_object_warns_and_opens_db_path(tmp_path):
    class Broken:
        def get_connection(self, arg):
            raise OSError("no session service")

    path = str(tmp_path / "fallback.db")
    with pytest.warns(UserWarning, match=r"vesk: .*no session service.*fallback\.db") as caught:
        m = Model(db_path=path, config=Broken())
    assert db_file(m) == path
    assert caught[0].filename == __file__  # attributed to the line that built the model


def test_flags_take_any_truth_value():
    m = Model(require_extension=0)
    assert m.exec_sql("SELECT 1 AS a", 1) == '[{"a":1}]'
    m.con.close()


def test_missing_engine_is_refused_and_the_own_connection_closed(monkeypatch):
    previous = Model()
    opened = []
    real_connect = duckdb.connect

    def recording_connect(*args, **kwargs):
        con = real_connect(*args, **kwargs)
        opened.append(con)
        return con

    monkeypatch.setattr(duckdb, "connect", recording_connect)
    with pytest.raises(RuntimeError, match="^vesk extension could not be loaded -- this Model"):
        Model(config={"allow_unsigned_extensions": "false"})
    assert get_active_model() is previous
    with pytest.raises(duckdb.ConnectionException):
        opened[-1].execute("SELECT 1")


def test_adopted_connection_without_unsigned_permission():
    con = duckdb.connect(":memory:")
    with pytest.raises(RuntimeError):
        Model(connection=con)
    con.execute("SELECT 1")  # an adopted connection is the caller's: left open
    m = Model(connection=con, require_extension=False)
    assert m.extension_loaded is False and get_active_model() is m


def test_schema_dirty_containers():
    m = Model()
    m._schema_dirty = False
    m.views["v"] = "SELECT 1"
    assert m._schema_dirty is True

    m._schema_dirty = False
    with pytest.raises(KeyError):
        del m.views["missing"]
    assert m._schema_dirty is False
    assert m.views.pop("missing", None) is None
    assert m.views.setdefault("v", "other") == "SELECT 1"
    assert m._schema_dirty is False
    m.constraints.update({"a": "x", "b": "y"})
    assert m._schema_dirty is True

    m._schema_dirty = False
    m.datalog_rules.extend([1, 2])
    m.datalog_rules.insert(0, 0)
    assert m._schema_dirty is False
    m._extra_catalog_syncs.append(lambda: None)
    assert m._schema_dirty is True
    m._schema_dirty = 0  # the flag keeps a truth value
    assert m._schema_dirty is False


def test_datalog_flags_and_rule_only_change():
    m = Model()
    m._datalog_data_dirty = False
    m.datalog_dirty = False
    assert m._datalog_data_dirty is False
    with m.rule_only_change() as inner:
        assert inner is m
        with m.rule_only_change():
            m.datalog_dirty = True
        assert m._marking_rule_only is True
        assert m._datalog_data_dirty is False
    assert m._marking_rule_only is False
    m.datalog_dirty = True
    assert m._datalog_data_dirty is True

    with pytest.raises(ZeroDivisionError):
        with m.rule_only_change():
            1 / 0
    assert m._marking_rule_only is False


def test_assigning_con_drains_queued_registrations_first(monkeypatch):
    m = Model()
    drained = []
    fake = types.ModuleType("kelvo_duckdb.catalog_batch")
    fake.drain = lambda model, target: drained.append((model, target))
    monkeypatch.setitem(sys.modules, "kelvo_duckdb.catalog_batch", fake)
    old = m.con
    m._pending_catalog_batch = object()
    raw = duckdb.connect()
    m.con = raw
    assert drained == [(m, old)]
    assert m.con is raw

    def failing(model, target):
        raise RuntimeError("drain failed")

    fake.drain = failing
    with pytest.raises(RuntimeError):
        m.con = old
    assert m.con is raw


def test_each_model_has_its_own_enum_base():
    a, b = Model(), Model()
    assert a.Enum is not b.Enum
    assert a.Enum._model is a and b.Enum._model is b
    assert a.Enum.__name__ == "BoundEnum"


def test_exec_sql_and_its_second_name():
    m = Model()
    assert Model.exec_gql is Model.exec_sql
    assert json.loads(m.exec_sql("SELECT 42 AS answer")) == [{"answer": 42}]
    assert m.exec_gql("SELECT 1 WHERE false") == "[]"


def test_models_are_open_objects_and_collected():
    m = Model()
    m.anything = 5
    assert m.anything == 5
    set_active_model(None)
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is None


def test_active_model_is_per_thread():
    import threading

    m = Model()
    seen = []

    def other():
        try:
            get_active_model()
        except ValueError as e:
            seen.append(str(e))

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert seen == ["No active Model defined. Initialize a Model first."]
    assert get_active_model() is m


def test_concept_lookup_returns_the_first_declaration():
    m = Model()
    first = object()
    m._concepts["Person"] = first
    assert m.Concept("Person", table_name="elsewhere") is first
    listed = m.concepts
    assert listed == [first] and listed is not m.concepts
    listed.append("x")
    assert m.concepts == [first]
    assert m.concept_index is m._concepts and m.requirements is m._requirements


def test_deferred_evaluation_settles_once_at_the_outermost_exit():
    m = Model()
    calls = []
    m.flush_and_evaluate = lambda: calls.append(m._deferring_evaluation)
    with m.deferred_evaluation() as inner:
        assert inner is m and m._deferring_evaluation is True
        with m.deferred_evaluation():
            pass
        assert calls == [] and m._deferring_evaluation is True
        try:
            with m.deferred_evaluation():
                raise KeyError("inner")
        except KeyError:
            pass
        assert m._deferring_evaluation is True
    assert calls == [False]
    assert m._deferring_evaluation is False

    with pytest.raises(ValueError):
        with m.deferred_evaluation():
            raise ValueError("body failed")
    assert calls == [False] and m._deferring_evaluation is False


def test_declaring_through_the_model_reaches_tables_and_the_engine():
    from kelvo_duckdb import Concept, Integer, String

    m = Model()
    person = m.Concept("Person", identify_by={"pid": Integer})
    assert isinstance(person, Concept) and m.Concept("Person", table_name="other") is person
    prop = m.Property(f"{person} has {String:nickname}")
    assert prop.name == "nickname"
    cols = m.con.execute("SELECT column_name FROM duckdb_columns() WHERE table_name = 'person' ORDER BY column_index")
    assert [r[0] for r in cols.fetchall()] == ["pid", "nickname"]
    catalog = engine_catalog(m.con)
    assert [p["member"] for p in catalog["concepts"]["Person"]["properties"]] == ["pid", "nickname"]
