import os

import duckdb
import pytest

import kelvo_duckdb
import sql_agreement
from sql_agreement import sql_text_agreement  # noqa: F401 -- an autouse fixture of every test
from standins import RecordingCon

sql_agreement.install()


def pytest_configure(config):
    # A deprecated pandas call in a frame the library makes fails the test. pandas names the
    # category from 3.0 on; the frames of DuckDB's own df() over a TIMESTAMP WITH TIME ZONE
    # column make one (DataFrame.drop(inplace=True)), so the library reads those columns itself.
    import pandas.errors

    if hasattr(pandas.errors, "PandasChangeWarning"):
        config.addinivalue_line("filterwarnings", "error::pandas.errors.PandasChangeWarning")


@pytest.fixture(scope="session")
def engine_path():
    """The engine file installed beside the compiled module."""
    path = os.path.join(os.path.dirname(kelvo_duckdb._kelvo.__file__), "vesk.duckdb_extension")
    assert os.path.isfile(path), path
    return path


@pytest.fixture
def engine_con(engine_path):
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("LOAD '" + engine_path.replace("'", "''") + "'")
    yield con
    con.close()


@pytest.fixture
def model():
    """A model on its own in-memory database, closed afterwards."""
    from kelvo_duckdb.model import Model

    m = Model("test")
    yield m
    m.con.close()


@pytest.fixture
def recorded(model):
    """The model's statements, recorded as the next runs issue them."""
    proxy = model.con
    rec = RecordingCon(proxy)
    model.con = rec
    yield rec.statements
    model.con = proxy
