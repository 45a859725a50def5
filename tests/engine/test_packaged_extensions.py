"""DuckDB's tpch and spatial extensions, loaded offline from the files their packages ship, on a
plain connection and on a model's, with the vesk engine beside them."""
import pathlib
import re
import tomllib

import duckdb
import pytest

from packaged_extensions import load_packaged_extension

ROOT = pathlib.Path(__file__).resolve().parents[2]

# What DuckDB's TPC-H generator writes at scale factor 0.01.
TPCH_ROWS = {
    "lineitem": 60175,
    "orders": 15000,
    "partsupp": 8000,
    "part": 2000,
    "customer": 1500,
    "supplier": 100,
    "nation": 25,
    "region": 5,
}


def offline(con, tmp_path):
    """Nothing may come from an extension directory or a download: only the LOADed file."""
    con.execute("SET autoinstall_known_extensions = false")
    con.execute("SET autoload_known_extensions = false")
    con.execute("SET extension_directory = '" + str(tmp_path / "no-extensions").replace("'", "''") + "'")
    return con


def loaded(con):
    rows = con.execute("SELECT extension_name, install_mode FROM duckdb_extensions() WHERE loaded").fetchall()
    return dict(rows)


@pytest.fixture(params=["plain", "model"])
def con(request, tmp_path):
    """A connection as DuckDB opens it, or a model's, whose engine is already loaded."""
    if request.param == "plain":
        c = duckdb.connect(":memory:")
    else:
        c = request.getfixturevalue("model").con
        assert "vesk" in loaded(c)
    yield offline(c, tmp_path)
    if request.param == "plain":
        c.close()


def test_tpch_loads_from_its_package_and_generates(con):
    path = load_packaged_extension(con, "tpch")
    assert path.is_file() and path.parent.name == "v" + duckdb.__version__
    assert loaded(con)["tpch"] == "NOT_INSTALLED"
    con.execute("CALL dbgen(sf = 0.01)")
    counts = {t: con.execute(f'SELECT count(*) FROM "{t}"').fetchone()[0] for t in TPCH_ROWS}
    assert counts == TPCH_ROWS


def test_spatial_loads_from_its_package(con):
    with pytest.raises(duckdb.CatalogException):
        con.execute("SELECT ST_Point(1, 2)")
    load_packaged_extension(con, "spatial")
    assert loaded(con)["spatial"] == "NOT_INSTALLED"
    assert con.execute("SELECT ST_AsText(ST_Point(1, 2))").fetchone() == ("POINT (1 2)",)


@pytest.mark.parametrize("order", [("vesk", "tpch", "spatial"), ("tpch", "spatial", "vesk")])
def test_engine_answers_beside_both(engine_path, tmp_path, order):
    c = offline(duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"}), tmp_path)
    for name in order:
        if name == "vesk":
            c.execute("LOAD '" + engine_path.replace("'", "''") + "'")
        else:
            load_packaged_extension(c, name)
    assert {"vesk", "tpch", "spatial"} <= set(loaded(c))
    c.execute("CALL dbgen(sf = 0.01)")
    # one statement through all three: the engine's compiled-query table over generated rows
    table = '"vesk_query_[9,,,[10,,,[0,nation,nation]][11,,,][12,,,][13,,,[0,nation,nation]][15,,,]]"'
    sql = f"SELECT ST_AsText(ST_Point(count(*), 0)) FROM {table}"
    assert c.execute(sql).fetchone() == ("POINT (25 0)",)
    c.close()


def fake_package(base, name, release):
    folder = base / f"duckdb_extension_{name}"
    (folder / "extensions" / release).mkdir(parents=True)
    (folder / "__init__.py").write_text("")
    (folder / "extensions" / release / f"{name}.duckdb_extension").write_bytes(b"not for this release")


@pytest.mark.parametrize(
    "name, error, message",
    [
        ("otherrel", LookupError, r"duckdb-extension-otherrel has no file for DuckDB v\d.*\['v0\.0\.1'\]"),
        ("absentext", LookupError, "the package duckdb-extension-absentext is not installed"),
        ("tpch'; --", ValueError, "not an extension name"),
    ],
)
def test_a_file_for_another_release_is_reported_not_loaded(tmp_path, monkeypatch, name, error, message):
    fake_package(tmp_path, "otherrel", "v0.0.1")
    monkeypatch.syspath_prepend(str(tmp_path))
    c = duckdb.connect(":memory:")
    with pytest.raises(error, match=message):
        load_packaged_extension(c, name)
    assert "otherrel" not in loaded(c)
    c.close()


def test_every_extension_pin_names_the_duckdb_release():
    """An extension built for another release does not load: all pins move together."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    pins = project["build-system"]["requires"] + project["project"]["dependencies"]
    pins += [r for extra in project["project"]["optional-dependencies"].values() for r in extra]
    for name in ("dev.txt", "constraints.txt"):
        pins += (ROOT / "requirements" / name).read_text().splitlines()
    found = {}
    for line in pins:
        m = re.fullmatch(r"(duckdb(?:[-_]extension[-_][a-z0-9_]+)?)\s*(==\s*(\S+))?\s*", line.split("#")[0])
        if m:
            found.setdefault(m.group(1).replace("_", "-"), set()).add(m.group(3))
    assert found == {
        "duckdb": {duckdb.__version__},
        "duckdb-extension-tpch": {duckdb.__version__},
        "duckdb-extension-tpcds": {duckdb.__version__},
        "duckdb-extension-spatial": {duckdb.__version__},
    }
