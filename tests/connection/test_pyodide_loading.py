"""Loading the engine inside a browser under Pyodide. Pyodide cannot run here: stand-ins for
`pyodide_js`, `js` and `pyodide.ffi` take the place of the browser's modules, and a connection
that resolves "LOAD vesk;" the way DuckDB does there loads the copied file with the real engine."""
import builtins
import os
import sys
import types

import duckdb
import pytest

import kelvo_duckdb.model_connection as mc
import kelvo_duckdb.model_connection_pyodide as mcp
from standins import Model, RecordingCon, Refused

WASM = "vesk.duckdb_extension.wasm"
WASM_BUILD = "build/wasm_eh_pyodide/extension/vesk/vesk.duckdb_extension.wasm"
DUCKDB_KEY = "/lib/python3.13/site-packages/duckdb/_duckdb.cpython-313-wasm32-emscripten.so"
NOT_FOUND = "Error loading vesk: could not find vesk.duckdb_extension.wasm on sys.path\n"


class JsObject:
    """A JavaScript object as Pyodide shows it: properties as attributes, keys via object_keys."""

    def __init__(self, entries):
        self._entries = dict(entries)

    def object_keys(self):
        return list(self._entries)

    def __getattr__(self, name):
        try:
            return self._entries[name]
        except KeyError:
            raise AttributeError(name) from None


class Browser:
    def __init__(self, home, libs):
        self.home = home
        self.libs = dict(libs)
        self.dynamic_loads = []
        self.extension_dir = os.path.join(home, ".duckdb", "extensions", "v1.5.4", "wasm_eh_pyodide")
        self.destination = os.path.join(self.extension_dir, "vesk.duckdb_extension")

    def modules(self):
        def load_dynamic_library(name, options):
            self.dynamic_loads.append((name, options))
            return object()  # a promise nobody awaits

        emscripten = types.SimpleNamespace(
            LDSO=types.SimpleNamespace(loadedLibsByName=JsObject(self.libs)), loadDynamicLibrary=load_dynamic_library
        )
        pyodide_js = types.ModuleType("pyodide_js")
        pyodide_js._module = emscripten
        js = types.ModuleType("js")
        js.Object = types.SimpleNamespace(fromEntries=lambda entries: ("js object", dict(entries)))
        pyodide = types.ModuleType("pyodide")
        pyodide.__path__ = []
        ffi = types.ModuleType("pyodide.ffi")

        def to_js(value, dict_converter=None):
            assert dict_converter is not None
            return dict_converter([[k, v] for k, v in value.items()])

        ffi.to_js = to_js
        pyodide.ffi = ffi
        return {"pyodide_js": pyodide_js, "js": js, "pyodide": pyodide, "pyodide.ffi": ffi}


class BrowserDuckDB(RecordingCon):
    """Under Pyodide, "LOAD vesk;" opens vesk.duckdb_extension in DuckDB's extension directory."""

    def __init__(self, real, extension_dir, refuse=None):
        super().__init__(real, refuse)
        self.extension_dir = extension_dir

    def execute(self, sql, *params):
        if sql == "LOAD vesk;" and not any(sql.startswith(p) for p in self.refuse):
            self.statements.append(sql)
            path = os.path.join(self.extension_dir, "vesk.duckdb_extension")
            return self.real.execute("LOAD '" + path.replace("'", "''") + "'")
        return super().execute(sql, *params)


@pytest.fixture
def browser(tmp_path, monkeypatch):
    """A browser session: its modules, a home folder, an empty working folder and one sys.path
    entry (`site`) that holds nothing yet."""

    def start(libs=None):
        home = tmp_path / "home"
        home.mkdir()
        b = Browser(str(home), {DUCKDB_KEY: types.SimpleNamespace(global_=False)} if libs is None else libs)
        for name, module in b.modules().items():
            monkeypatch.setitem(sys.modules, name, module)
        monkeypatch.setitem(sys.modules, "onnxruntime", None)  # Pyodide has none
        monkeypatch.setenv("HOME", b.home)
        b.site = tmp_path / "site"
        b.site.mkdir()
        b.work = tmp_path / "work"
        b.work.mkdir()
        monkeypatch.chdir(b.work)
        monkeypatch.setattr(sys, "path", [str(b.site)])
        return b

    return start


@pytest.fixture
def raw_con():
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    yield con
    con.close()


def place(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_model_loader_hands_over_to_the_browser_path(browser, raw_con, engine_path, monkeypatch, capsys):
    b = browser()
    place(b.site / WASM, read(engine_path))
    tested = []
    real_exists = os.path.exists
    monkeypatch.setattr(os.path, "exists", lambda p: tested.append(str(p)) or real_exists(p))
    con = BrowserDuckDB(raw_con, b.extension_dir)

    assert mc.load_vesk_extension(Model(con)) is True

    out = capsys.readouterr().out
    assert f"LOADED VESK FROM: {b.destination}\n" in out
    assert read(b.destination) == read(engine_path)
    assert con.statements[0] == "LOAD vesk;"
    assert not any(s.startswith("LOAD '") for s in con.statements)
    # the connection was prepared on the real engine: join setting, and no runtime override
    assert "SELECT vesk_clear_catalog();" in con.statements
    assert "SET enable_vesk_join = true;" in con.statements
    assert not any("vesk_onnxruntime_override_path" in s for s in con.statements)
    assert raw_con.execute("SELECT current_setting('enable_vesk_join')").fetchone()[0] is True
    # DuckDB's module was made global first, and the native search list was never consulted
    assert b.dynamic_loads == [(DUCKDB_KEY, ("js object", {"global": True, "nodelete": True}))]
    assert not any(p.endswith("vesk.duckdb_extension") and p != b.destination for p in tested)


def test_without_the_file_nothing_is_loaded(browser, raw_con, capsys):
    b = browser()
    con = BrowserDuckDB(raw_con, b.extension_dir)

    assert mc.load_vesk_extension(Model(con)) is False

    assert capsys.readouterr().out == NOT_FOUND
    assert con.statements == []
    assert not os.path.exists(b.extension_dir)
    assert len(b.dynamic_loads) == 1  # the promotion comes first all the same


def test_refused_load_is_reported_and_skips_preparation(browser, raw_con, engine_path, capsys):
    b = browser()
    place(b.site / WASM, read(engine_path))
    con = BrowserDuckDB(raw_con, b.extension_dir, refuse={"LOAD vesk;": Refused("not for this build")})

    assert mc.load_vesk_extension(Model(con)) is False

    assert capsys.readouterr().out == "Error loading vesk: not for this build\n"
    assert con.statements == ["LOAD vesk;"]


@pytest.mark.parametrize(
    "entries, files, winner",
    [
        (["a", "b"], ["a/kelvo_duckdb/" + WASM, "a/" + WASM], "a/" + WASM),
        (["a", "b"], ["b/" + WASM, "a/kelvo_duckdb/" + WASM], "a/kelvo_duckdb/" + WASM),
        (["", "a", "b"], ["work/" + WASM, "b/" + WASM], "b/" + WASM),  # "" adds no candidate
        (["a"], ["work/" + WASM_BUILD, "a/other.wasm"], "work/" + WASM_BUILD),
        (["a"], ["work/" + WASM_BUILD, "b/" + WASM], "work/" + WASM_BUILD),
        (["a"], ["work/" + WASM, "a/kelvo_duckdb/other.wasm"], None),
    ],
)
def test_search_along_sys_path(browser, tmp_path, monkeypatch, entries, files, winner):
    browser()
    for rel in files:
        place(tmp_path / rel, b"wasm")
    monkeypatch.setattr(sys, "path", [str(tmp_path / e) if e else "" for e in entries])
    expected = None if winner is None else str(tmp_path / winner)
    assert mcp._find_bundled_extension_wasm() == expected


def test_relative_sys_path_entries_are_made_absolute(browser, tmp_path, monkeypatch):
    b = browser()
    place(b.work / "lib" / WASM, b"wasm")
    monkeypatch.setattr(sys, "path", ["lib"])
    assert mcp._find_bundled_extension_wasm() == str(b.work / "lib" / WASM)


@pytest.mark.parametrize(
    "existing, rewritten",
    [
        ("same", False),
        ("shorter", True),
        ("same size, other bytes", True),
        (None, True),
    ],
)
def test_copy_in_the_extension_directory_is_replaced_only_when_it_differs(
    browser, raw_con, engine_path, monkeypatch, capsys, existing, rewritten
):
    b = browser()
    engine = read(engine_path)
    place(b.site / WASM, engine)
    if existing == "same":
        place(b.destination, engine)
    elif existing == "shorter":
        place(b.destination, engine[:100])
    elif existing is not None:
        place(b.destination, bytes(reversed(engine)))
    writes = []
    real_open = builtins.open

    def watching_open(file, mode="r", *args, **kwargs):
        if "w" in mode:
            writes.append(str(file))
        return real_open(file, mode, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", watching_open)
    con = BrowserDuckDB(raw_con, b.extension_dir)

    assert mcp.load_vesk_extension_pyodide(Model(con)) is True

    assert writes == ([b.destination] if rewritten else [])
    assert read(b.destination) == engine
    assert capsys.readouterr().out == f"LOADED VESK FROM: {b.destination}\n"


def test_extension_directory_follows_the_home_folder(browser, raw_con, engine_path):
    b = browser()
    place(b.site / WASM, read(engine_path))
    assert mcp._DUCKDB_VERSION == "v1.5.4" and mcp._PLATFORM_TAG == "wasm_eh_pyodide"
    mcp.load_vesk_extension_pyodide(Model(BrowserDuckDB(raw_con, b.extension_dir)))
    assert os.listdir(b.extension_dir) == ["vesk.duckdb_extension"]


@pytest.mark.parametrize(
    "keys, chosen",
    [
        (["/lib/libfoo.so", DUCKDB_KEY, "/lib/x/_duckdb.second.so"], DUCKDB_KEY),
        (["/lib/libfoo.so", "odd_duckdb.name", DUCKDB_KEY], "odd_duckdb.name"),  # a substring will do
        (["/lib/duckdb.so", DUCKDB_KEY], DUCKDB_KEY),
    ],
)
def test_promotion_reloads_the_first_duckdb_record_as_global(browser, keys, chosen):
    b = browser({k: types.SimpleNamespace(global_=False) for k in keys})
    assert mcp._promote_duckdb_module_to_global() is None
    assert b.dynamic_loads == [(chosen, ("js object", {"global": True, "nodelete": True}))]


def test_promotion_leaves_a_global_record_alone(browser):
    b = browser({DUCKDB_KEY: types.SimpleNamespace(global_=True)})
    mcp._promote_duckdb_module_to_global()
    assert b.dynamic_loads == []


def test_missing_duckdb_record_stops_model_construction(browser, raw_con, engine_path):
    b = browser({"/lib/libfoo.so": types.SimpleNamespace(global_=False)})
    place(b.site / WASM, read(engine_path))
    con = BrowserDuckDB(raw_con, b.extension_dir)
    with pytest.raises(RuntimeError) as info:
        mc.load_vesk_extension(Model(con))
    assert str(info.value) == (
        "could not find _duckdb's own module in Pyodide's LDSO.loadedLibsByName -- "
        "was `import duckdb` done before constructing this Model?"
    )
    assert con.statements == []
    assert not os.path.exists(b.destination)


def test_copy_failure_propagates(browser, raw_con, engine_path):
    b = browser()
    place(b.site / WASM, read(engine_path))
    place(b.extension_dir, b"a file where the folder belongs")
    with pytest.raises(FileExistsError):
        mc.load_vesk_extension(Model(BrowserDuckDB(raw_con, b.extension_dir)))
