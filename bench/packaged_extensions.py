"""DuckDB's own extensions, loaded offline from the files their Python packages ship.

The package `duckdb-extension-NAME` holds `extensions/<release>/NAME.duckdb_extension` and offers
no way to reach it (its `__init__` is empty; the companion `duckdb-extensions` copies the file into
the user's home folder with INSTALL instead). The file is looked up for the connection's own
release, since one built for another release does not load and can take the process down.
Tests use this too.
"""
import importlib.resources
import pathlib
import re


def extension_file(con, name):
    """The file of extension `name` built for the release `con` runs."""
    if not re.fullmatch(r"[a-z][a-z0-9_]*", name):
        raise ValueError(f"not an extension name: {name!r}")
    release = con.execute("SELECT library_version FROM pragma_version()").fetchone()[0]
    try:
        folder = importlib.resources.files(f"duckdb_extension_{name}") / "extensions"
    except ModuleNotFoundError:
        raise LookupError(f"the package duckdb-extension-{name} is not installed") from None
    path = folder / release / f"{name}.duckdb_extension"
    if not path.is_file():
        built = sorted(entry.name for entry in folder.iterdir()) if folder.is_dir() else []
        raise LookupError(f"duckdb-extension-{name} has no file for DuckDB {release} (built for: {built})")
    return pathlib.Path(str(path))


def load_packaged_extension(con, name):
    """LOAD extension `name` into `con` from its package's file; returns the file."""
    path = extension_file(con, name)
    con.execute("LOAD '" + str(path).replace("'", "''") + "'")
    return path
