"""Geometry builders in queries: with DuckDB's spatial extension loaded from its package they give
DuckDB's own values; without it, DuckDB's error naming the extension reaches the caller."""
import duckdb
import pytest

from kelvo_duckdb import types as T
from kelvo_duckdb.std import geometry as g
from packaged_extensions import load_packaged_extension

POINT = "ST_Point(p.x, p.y)"
DISC = "ST_Buffer(ST_Point(0, 0), 10.0)"


def offline(con, tmp_path):
    """Nothing may be installed or loaded behind the test's back: only what it LOADs."""
    con.execute("SET autoinstall_known_extensions = false")
    con.execute("SET autoload_known_extensions = false")
    con.execute("SET extension_directory = '" + str(tmp_path / "no-extensions").replace("'", "''") + "'")


@pytest.fixture
def places(model, tmp_path):
    offline(model.con, tmp_path)
    p = model.Concept("Place", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.Float:x}")
    model.Property(f"{p} has {T.Float:y}")
    model.con.execute("INSERT INTO place VALUES (1, 3.0, 4.0), (2, -1.5, 2.0), (3, 12.0, 5.0)")
    return model, p.ref("p")


@pytest.fixture
def spatial(places):
    try:
        load_packaged_extension(places[0].con, "spatial")
    except LookupError as missing:  # the package is absent, or has no file for this DuckDB release
        pytest.skip(f"the spatial extension cannot be loaded here: {missing}")
    return places


def point(p):
    return g.st_point(p.x, p.y)


def disc():
    return g.st_buffer(g.st_point(0, 0), 10.0)


CASES = {
    "st_astext of st_point": (lambda p: g.st_astext(point(p)), f"ST_AsText({POINT})"),
    "st_distance": (lambda p: g.st_distance(point(p), g.st_point(0, 0)), f"ST_Distance({POINT}, ST_Point(0, 0))"),
    "st_x": (lambda p: g.st_x(point(p)), f"ST_X({POINT})"),
    "st_y": (lambda p: g.st_y(point(p)), f"ST_Y({POINT})"),
    "st_area of st_buffer": (lambda p: g.st_area(g.st_buffer(point(p), 2.0)), f"ST_Area(ST_Buffer({POINT}, 2.0))"),
    "st_asgeojson": (lambda p: g.st_asgeojson(point(p)), f"ST_AsGeoJSON({POINT})"),
    "st_contains": (lambda p: g.st_contains(disc(), point(p)), f"ST_Contains({DISC}, {POINT})"),
    "st_intersects": (lambda p: g.st_intersects(g.st_buffer(point(p), 1.0), disc()),
                      f"ST_Intersects(ST_Buffer({POINT}, 1.0), {DISC})"),
    "st_equals": (lambda p: g.st_equals(point(p), g.st_point(3.0, 4.0)), f"ST_Equals({POINT}, ST_Point(3.0, 4.0))"),
    "st_centroid": (lambda p: g.st_astext(g.st_centroid(g.st_buffer(point(p), 1.0))),
                    f"ST_AsText(ST_Centroid(ST_Buffer({POINT}, 1.0)))"),
    "st_boundary": (lambda p: g.st_astext(g.st_boundary(disc())), f"ST_AsText(ST_Boundary({DISC}))"),
}


@pytest.mark.parametrize("build, sql", CASES.values(), ids=CASES.keys())
def test_geometry_calls_give_duckdbs_values(spatial, build, sql):
    model, p = spatial
    query = model.select(p.pid, build(p).alias("v"))
    want = sorted(model.con.execute(f"SELECT p.pid, {sql} FROM place p").fetchall())
    assert sorted(query.to_df().itertuples(index=False, name=None)) == want
    assert sorted(query.to_df(params={}).itertuples(index=False, name=None)) == want


def test_a_point_filter_finds_the_rows_duckdb_finds(spatial):
    model, p = spatial
    near = model.where(g.st_distance(point(p), g.st_point(0, 0)) < 6).select(p.pid)
    assert sorted(near.to_df()["pid"]) == [1, 2]
    assert "st_distance(st_point(" in near.to_sql()


@pytest.mark.parametrize("road", [{}, {"params": {}}])
def test_without_the_extension_duckdbs_error_names_it(places, road):
    model, p = places
    query = model.select(p.pid, g.st_astext(point(p)).alias("v"))
    with pytest.raises(duckdb.CatalogException) as err:
        query.to_df(**road)
    message = str(err.value)
    assert '"st_point"' in message and "spatial extension" in message and "LOAD spatial" in message
