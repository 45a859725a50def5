"""Loading the vesk engine into a model's connection, preparing that connection, and the
anofox_tabfm loader, on real DuckDB connections with the real engine."""
import ctypes
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import types

import duckdb
import pytest

import kelvo_duckdb
import kelvo_duckdb.compiler.catalog_sync as catalog_sync
import kelvo_duckdb.compiler.vesk_join_optimizer as join_optimizer
import kelvo_duckdb.model_connection as mc
from standins import Model, RecordingCon as Con, Refused

VESK_RELEASE = "build/release/extension/vesk/vesk.duckdb_extension"
VESK_DEBUG = "build/debug/extension/vesk/vesk.duckdb_extension"
TABFM_BUILT = "build/release/extension/anofox_tabfm/anofox_tabfm.duckdb_extension"

CLEAR_WARNING = "WARNING: vesk_clear_catalog() failed after loading vesk: "
EPOCH_WARNING = "WARNING: invalidate_sync_epoch() failed after loading vesk: "
JOIN_WARNING = "WARNING: setting enable_vesk_join failed after loading vesk: "
ONNX_WARNING = "WARNING: setting vesk_onnxruntime_override_path failed after loading vesk: "
TABFM_FAILURE = "Error loading anofox_tabfm (needed for TabICL predictive reasoning): "
TABFM_CLOSING = " Run scripts/setup to build it, or check network access to DuckDB's community extension repository."


def load_statement(path):
    return "LOAD '" + path.replace("'", "''") + "';"


def setting(con, name):
    return con.execute(f"SELECT current_setting('{name}')").fetchone()[0]


@pytest.fixture
def raw_con(tmp_path):
    """A connection that may load unsigned files and finds no engine installed by name."""
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute("SET extension_directory = '" + str(tmp_path / "duckdb-extensions").replace("'", "''") + "'")
    yield con
    con.close()


@pytest.fixture
def engine_clears(engine_path):
    """Whether the engine offers its clear-catalog function yet; without it step 1 warns."""
    con = duckdb.connect(":memory:", config={"allow_unsigned_extensions": "true"})
    con.execute(load_statement(engine_path))
    found = con.execute(
        "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'vesk_clear_catalog'"
    ).fetchone()[0]
    con.close()
    return found > 0


@pytest.fixture(autouse=True)
def no_onnxruntime(monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)


@pytest.fixture
def join_switch():
    before = join_optimizer.is_vesk_join_enabled()
    yield join_optimizer
    join_optimizer.enable_vesk_join(before)


class Layout:
    """A package whose Python files lie in a checkout (root/python/kelvo_duckdb) and whose
    compiled files lie in an install folder, as in the editable development install."""

    def __init__(self, base):
        self.root = str(base / "checkout")
        self.package_dir = str(base / "install" / "kelvo_duckdb")
        os.makedirs(os.path.join(self.root, "python", "kelvo_duckdb"))
        os.makedirs(self.package_dir)
        self.release = os.path.join(self.root, VESK_RELEASE)
        self.debug = os.path.join(self.root, VESK_DEBUG)
        self.installed = os.path.join(self.package_dir, "vesk.duckdb_extension")
        self.tabfm_built = os.path.join(self.root, TABFM_BUILT)
        self.tabfm_installed = os.path.join(self.package_dir, "anofox_tabfm.duckdb_extension")

    def put(self, path, source=None):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if source is None:
            with open(path, "wb") as f:
                f.write(b"not an extension")
        else:
            shutil.copyfile(source, path)
        return path


@pytest.fixture
def layout(tmp_path, monkeypatch):
    lay = Layout(tmp_path / "pkg")
    monkeypatch.setattr(kelvo_duckdb, "__file__", os.path.join(lay.root, "python", "kelvo_duckdb", "__init__.py"))
    monkeypatch.setattr(kelvo_duckdb._kelvo, "__file__", os.path.join(lay.package_dir, "_kelvo.so"))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    return lay


@pytest.fixture
def tested_paths(monkeypatch):
    """Extension paths whose existence the loader tested, in order."""
    seen = []
    real_exists = os.path.exists

    def exists(path):
        if str(path).endswith(".duckdb_extension"):
            seen.append(str(path))
        return real_exists(path)

    monkeypatch.setattr(os.path, "exists", exists)
    return seen


# --- the vesk search list -------------------------------------------------------------------


@pytest.mark.parametrize(
    "winner, tested",
    [
        ("release", ["release"]),
        ("debug", ["release", "debug"]),
        ("installed", ["release", "debug", "installed"]),  # each place is tried once
    ],
)
def test_first_existing_candidate_wins_and_later_ones_are_not_tested(
    layout, raw_con, engine_path, tested_paths, capsys, winner, tested
):
    order = ["release", "debug", "installed"]
    for name in order[order.index(winner) + 1 :]:
        layout.put(getattr(layout, name))  # unloadable, and never reached
    winner_path = layout.put(getattr(layout, winner), engine_path)
    con = Con(raw_con)

    assert mc.load_vesk_extension(Model(con)) is True

    out = capsys.readouterr().out
    assert f"LOADED VESK FROM: {winner_path}\n" in out
    assert "Error loading" not in out
    loads = [s for s in con.statements if s.startswith("LOAD")]
    assert loads == [load_statement(winner_path)]
    assert tested_paths == [getattr(layout, name) for name in tested]
    assert setting(raw_con, "enable_vesk_join") in (True, False)  # the engine's setting exists


def test_failing_candidate_is_reported_and_the_walk_goes_on(layout, raw_con, engine_path, capsys):
    broken = layout.put(layout.release)
    layout.put(layout.installed, engine_path)
    con = Con(raw_con)

    assert mc.load_vesk_extension(Model(con)) is True

    out = capsys.readouterr().out
    # candidates 1, 3 and 5 name the same file: it is tried and reported each time
    assert out.count(f"Error loading {broken}: ") == 1
    assert out.index(f"Error loading {broken}: ") < out.index(f"LOADED VESK FROM: {layout.installed}\n")
    loads = [s for s in con.statements if s.startswith("LOAD")]
    assert loads == [load_statement(broken), load_statement(layout.installed)]


@pytest.mark.parametrize("installed_by_name", [True, False])
def test_without_any_candidate_the_engine_is_loaded_by_name(
    layout, raw_con, engine_path, capsys, installed_by_name
):
    if installed_by_name:
        raw_con.execute("INSTALL " + load_statement(engine_path)[len("LOAD ") : -1])
    con = Con(raw_con)

    assert mc.load_vesk_extension(Model(con)) is installed_by_name

    out = capsys.readouterr().out
    assert "LOADED VESK FROM: " not in out
    assert con.statements[0] == "LOAD vesk;"
    if installed_by_name:
        assert "Error loading vesk" not in out
        assert "SET enable_vesk_join = true;" in con.statements
    else:
        assert out.startswith("Error loading vesk: ")
        assert "vesk" in out[len("Error loading vesk: ") :]
        assert con.statements == ["LOAD vesk;"]  # no preparation after a failed load


def test_quote_in_candidate_path_is_doubled(tmp_path, monkeypatch, raw_con, engine_path, capsys):
    lay = Layout(tmp_path / "it's here")
    monkeypatch.setattr(kelvo_duckdb, "__file__", os.path.join(lay.root, "python", "kelvo_duckdb", "__init__.py"))
    monkeypatch.setattr(kelvo_duckdb._kelvo, "__file__", os.path.join(lay.package_dir, "_kelvo.so"))
    lay.put(lay.release, engine_path)
    con = Con(raw_con)

    assert mc.load_vesk_extension(Model(con)) is True

    assert con.statements[0] == "LOAD '" + lay.release.replace("'", "''") + "';"
    assert "''" in con.statements[0]
    assert f"LOADED VESK FROM: {lay.release}\n" in capsys.readouterr().out


@pytest.mark.parametrize("loader", ["vesk", "anofox_tabfm"])
def test_files_in_the_working_directory_are_never_loaded(layout, raw_con, capsys, loader):
    cwd = os.getcwd()
    for rel in (VESK_RELEASE, VESK_DEBUG, TABFM_BUILT):
        layout.put(os.path.join(cwd, rel))
    con = Con(raw_con, refuse={"INSTALL": Refused("no network here")})

    if loader == "vesk":
        assert mc.load_vesk_extension(Model(con)) is False
        assert con.statements == ["LOAD vesk;"]
    else:
        assert mc.load_anofox_tabfm_extension(Model(con)) is False
        assert con.statements == ["INSTALL anofox_tabfm FROM community;"]
    assert cwd not in capsys.readouterr().out


def test_checkout_loads_its_own_build_whatever_the_working_directory(tmp_path, monkeypatch, raw_con, capsys):
    """Unpatched package: the development checkout's build output, never the cwd's file."""
    monkeypatch.chdir(tmp_path)
    stray = os.path.join(str(tmp_path), VESK_RELEASE)
    os.makedirs(os.path.dirname(stray))
    with open(stray, "wb") as f:
        f.write(b"unsigned stranger")
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(kelvo_duckdb.__file__))))
    package_dir = os.path.dirname(os.path.abspath(kelvo_duckdb._kelvo.__file__))
    first = next(
        p
        for p in (os.path.join(root, VESK_RELEASE), os.path.join(root, VESK_DEBUG), os.path.join(package_dir, "vesk.duckdb_extension"))
        if os.path.exists(p)
    )
    con = Con(raw_con)

    assert mc.load_vesk_extension(Model(con)) is True

    out = capsys.readouterr().out
    assert f"LOADED VESK FROM: {first}\n" in out
    assert str(tmp_path) not in out
    assert all(str(tmp_path) not in s for s in con.statements)


def test_regular_install_loads_the_copy_installed_with_the_package(tmp_path, engine_path):
    """site-packages/kelvo_duckdb holding both the Python and the compiled files."""
    site = tmp_path / "lib" / "site-packages"
    package = site / "kelvo_duckdb"
    source = os.path.dirname(os.path.abspath(kelvo_duckdb.__file__))
    shutil.copytree(source, package, ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.duckdb_extension"))
    shutil.copyfile(kelvo_duckdb._kelvo.__file__, package / os.path.basename(kelvo_duckdb._kelvo.__file__))
    shutil.copyfile(engine_path, package / "vesk.duckdb_extension")
    work = tmp_path / "work"
    os.makedirs(work / os.path.dirname(VESK_RELEASE))
    (work / VESK_RELEASE).write_bytes(b"unsigned stranger")
    code = textwrap.dedent(
        """
        import duckdb, kelvo_duckdb
        from kelvo_duckdb.model_connection import load_vesk_extension
        class Model:
            con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
        print("RESULT", load_vesk_extension(Model()), kelvo_duckdb._kelvo.__file__)
        """
    )
    deps = os.path.dirname(os.path.dirname(duckdb.__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), deps]))
    # -S: no site hooks, so the editable install of this checkout cannot answer the import
    run = subprocess.run([sys.executable, "-S", "-c", code], cwd=work, env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert f"LOADED VESK FROM: {package / 'vesk.duckdb_extension'}\n" in run.stdout
    assert f"RESULT True {package}" in run.stdout
    assert "Error loading" not in run.stdout


def test_connection_without_unsigned_permission_loads_nothing(layout, tmp_path, engine_path, capsys):
    layout.put(layout.release, engine_path)
    layout.put(layout.installed, engine_path)
    raw = duckdb.connect(":memory:")
    raw.execute("SET extension_directory = '" + str(tmp_path / "none") + "'")
    con = Con(raw)

    assert mc.load_vesk_extension(Model(con)) is False

    out = capsys.readouterr().out
    assert out.count(f"Error loading {layout.release}: ") == 1
    assert out.count(f"Error loading {layout.installed}: ") == 1
    assert "Error loading vesk: " in out
    assert "LOADED VESK FROM" not in out
    assert "SELECT vesk_clear_catalog();" not in con.statements


@pytest.mark.parametrize("where", ["LOAD '", "SELECT vesk_clear_catalog();", "SET enable_vesk_join"])
def test_interrupts_are_never_caught(layout, raw_con, engine_path, where):
    layout.put(layout.release, engine_path)
    con = Con(raw_con, refuse={where: KeyboardInterrupt()})
    with pytest.raises(KeyboardInterrupt):
        mc.load_vesk_extension(Model(con))


# --- preparing the connection ---------------------------------------------------------------


@pytest.fixture
def fake_onnxruntime(tmp_path, monkeypatch):
    """An installed onnxruntime package whose capi folder ships one library file."""

    def install(folder="onnxruntime", capi=("libonnxruntime.so.1.20.1",)):
        pkg = tmp_path / folder
        (pkg / "capi").mkdir(parents=True)
        (pkg / "__init__.py").write_text("")
        for name in capi:
            (pkg / "capi" / name).write_bytes(b"runtime")
        mod = types.ModuleType("onnxruntime")
        mod.__file__ = str(pkg / "__init__.py")
        monkeypatch.setitem(sys.modules, "onnxruntime", mod)
        return pkg

    return install


def raise_(exc):
    def fail(*args, **kwargs):
        raise exc

    return fail


# (case, failing step, error text, how to make it fail)
STEP_FAILURES = [
    ("clear refused", 1, "clear refused", lambda mp: {"SELECT vesk_clear_catalog();": Refused("clear refused")}),
    (
        "epoch bump raises",
        2,
        "epoch gone",
        lambda mp: mp.setattr(catalog_sync, "invalidate_sync_epoch", raise_(Refused("epoch gone"))),
    ),
    (
        "catalog sync not importable",
        2,
        "import of kelvo_duckdb.compiler.catalog_sync halted; None in sys.modules",
        lambda mp: mp.setitem(sys.modules, "kelvo_duckdb.compiler.catalog_sync", None),
    ),
    (
        "join switch unreadable",
        3,
        "switch broken",
        lambda mp: mp.setattr(join_optimizer, "is_vesk_join_enabled", raise_(Refused("switch broken"))),
    ),
    ("join setting refused", 3, "no join", lambda mp: {"SET enable_vesk_join": Refused("no join")}),
    (
        "resolver raises",
        4,
        "resolver broken",
        lambda mp: mp.setattr(mc, "_resolve_onnxruntime_lib_path", raise_(ValueError("resolver broken"))),
    ),
    (
        "override refused",
        4,
        "no override",
        lambda mp: {"SET vesk_onnxruntime_override_path": Refused("no override")},
    ),
]
WARNINGS = {1: CLEAR_WARNING, 2: EPOCH_WARNING, 3: JOIN_WARNING, 4: ONNX_WARNING}


@pytest.mark.parametrize("case, failing, error, arrange", STEP_FAILURES, ids=[c[0] for c in STEP_FAILURES])
def test_each_preparation_step_fails_on_its_own(
    engine_con, engine_clears, fake_onnxruntime, monkeypatch, capsys, case, failing, error, arrange
):
    runtime = fake_onnxruntime()
    refuse = arrange(monkeypatch)
    con = Con(engine_con, refuse=refuse if isinstance(refuse, dict) else None)
    epoch = catalog_sync._SYNC_EPOCH[0]

    assert mc._post_load_vesk_extension(Model(con)) is None

    out = capsys.readouterr().out
    assert WARNINGS[failing] + error + "\n" in out
    failed = {failing} if engine_clears else {failing, 1}
    for step, warning in WARNINGS.items():
        assert (warning in out) == (step in failed), step
    # every other step still ran
    assert con.statements[0] == "SELECT vesk_clear_catalog();"
    assert catalog_sync._SYNC_EPOCH[0] == epoch + (failing != 2)
    if failing != 3:
        assert "SET enable_vesk_join = true;" in con.statements
    if failing != 4:
        library = str(runtime / "capi" / "libonnxruntime.so.1.20.1")
        assert setting(engine_con, "vesk_onnxruntime_override_path") == library


def test_preparation_without_onnxruntime_sets_no_override(engine_con, capsys):
    con = Con(engine_con)
    mc._post_load_vesk_extension(Model(con))
    assert not any("vesk_onnxruntime_override_path" in s for s in con.statements)
    assert ONNX_WARNING not in capsys.readouterr().out
    assert setting(engine_con, "vesk_onnxruntime_override_path") == ""


@pytest.mark.parametrize(
    "switch, word",
    [(True, "true"), (False, "false"), (0, "false"), ("", "false"), ("yes", "true"), ([0], "true")],
)
def test_join_switch_is_copied_into_the_connection(layout, raw_con, engine_path, join_switch, switch, word):
    layout.put(layout.installed, engine_path)
    join_switch.enable_vesk_join(switch)
    con = Con(raw_con)

    assert mc.load_vesk_extension(Model(con)) is True

    assert f"SET enable_vesk_join = {word};" in con.statements
    assert setting(raw_con, "enable_vesk_join") is (word == "true")


def test_later_switch_change_does_not_reach_a_prepared_connection(layout, raw_con, engine_path, join_switch):
    layout.put(layout.installed, engine_path)
    join_switch.enable_vesk_join(False)
    mc.load_vesk_extension(Model(Con(raw_con)))
    join_switch.enable_vesk_join(True)
    assert setting(raw_con, "enable_vesk_join") is False


def test_every_load_clears_and_bumps_the_epoch_again(layout, raw_con, engine_path):
    layout.put(layout.installed, engine_path)
    con = Con(raw_con)
    before = catalog_sync._SYNC_EPOCH[0]
    mc.load_vesk_extension(Model(con))
    mc.load_vesk_extension(Model(con))
    assert catalog_sync._SYNC_EPOCH[0] == before + 2
    assert con.statements.count("SELECT vesk_clear_catalog();") == 2


# --- finding the installed ONNX Runtime -----------------------------------------------------


@pytest.mark.parametrize(
    "files, links, expected",
    [
        (["libonnxruntime.so.1.20.1"], {}, "libonnxruntime.so.1.20.1"),
        (["libonnxruntime.so"], {}, None),  # no version suffix: not a candidate
        ([], {}, None),
        (["libonnxruntime.so.2", "libonnxruntime.so.1"], {}, "libonnxruntime.so.1"),
        (["libonnxruntime.so.1.20"], {"libonnxruntime.so.1": "libonnxruntime.so.1.20"}, "libonnxruntime.so.1.20"),
        (["real.bin"], {"libonnxruntime.so.2": "real.bin", "libonnxruntime.so.1": "real.bin"}, "libonnxruntime.so.1"),
        (["libonnxruntime.1.20.dylib"], {}, "libonnxruntime.1.20.dylib"),
        (["libonnxruntime.so.1", "libonnxruntime.1.dylib"], {}, "libonnxruntime.1.dylib"),  # one sorted list
    ],
)
def test_shipped_library_is_chosen_from_capi(fake_onnxruntime, files, links, expected):
    pkg = fake_onnxruntime(capi=files)
    for link, target in links.items():
        os.symlink(target, pkg / "capi" / link)
    result = mc._resolve_onnxruntime_lib_path()
    assert result == (None if expected is None else str(pkg / "capi" / expected))


def map_library(path, engine_path):
    """Map a copy of a shared object into this process under `path`."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    shutil.copyfile(engine_path, path)
    ctypes.CDLL(str(path))
    return str(path)


def test_library_mapped_from_inside_the_package_wins(fake_onnxruntime, engine_path):
    pkg = fake_onnxruntime(capi=["libonnxruntime.so.1"])
    mapped = map_library(pkg / "capi" / "libonnxruntime.so.7", engine_path)
    assert mc._resolve_onnxruntime_lib_path() == os.path.realpath(mapped)


def test_library_mapped_from_outside_the_package_is_ignored(tmp_path, fake_onnxruntime, engine_path):
    pkg = fake_onnxruntime(capi=["libonnxruntime.so.1"])
    map_library(tmp_path / "other-runtime" / "libonnxruntime.so.9", engine_path)
    # a sibling folder whose name merely starts like the package's
    map_library(tmp_path / "onnxruntime-old" / "libonnxruntime.so.8", engine_path)
    assert mc._resolve_onnxruntime_lib_path() == str(pkg / "capi" / "libonnxruntime.so.1")


def test_unreadable_process_maps_fall_back_to_the_shipped_library(fake_onnxruntime, engine_path, monkeypatch):
    import builtins

    pkg = fake_onnxruntime(capi=["libonnxruntime.so.1"])
    map_library(pkg / "capi" / "libonnxruntime.so.7", engine_path)
    real_open = builtins.open

    def no_maps(file, *args, **kwargs):
        if file == "/proc/self/maps":
            raise FileNotFoundError(2, "No such file or directory", file)
        return real_open(file, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", no_maps)
    assert mc._resolve_onnxruntime_lib_path() == str(pkg / "capi" / "libonnxruntime.so.1")


def test_runtime_path_quote_is_doubled(engine_con, fake_onnxruntime):
    pkg = fake_onnxruntime(folder="it's onnxruntime")
    library = str(pkg / "capi" / "libonnxruntime.so.1.20.1")
    con = Con(engine_con)
    mc._post_load_vesk_extension(Model(con))
    assert "SET vesk_onnxruntime_override_path = '" + library.replace("'", "''") + "';" in con.statements
    assert setting(engine_con, "vesk_onnxruntime_override_path") == library


def test_broken_onnxruntime_import_propagates_from_the_resolver(tmp_path, monkeypatch, engine_con, capsys):
    (tmp_path / "onnxruntime.py").write_text("raise ValueError('runtime half installed')\n")
    monkeypatch.delitem(sys.modules, "onnxruntime")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ValueError, match="runtime half installed"):
        mc._resolve_onnxruntime_lib_path()
    mc._post_load_vesk_extension(Model(Con(engine_con)))
    assert ONNX_WARNING + "runtime half installed\n" in capsys.readouterr().out


# --- the Pyodide test -----------------------------------------------------------------------


@pytest.mark.parametrize("present", [True, False])
def test_pyodide_is_recognised_by_its_module_alone(monkeypatch, present):
    monkeypatch.setitem(sys.modules, "pyodide_js", types.ModuleType("pyodide_js") if present else None)
    assert mc._running_under_pyodide() is present
    assert mc._running_under_pyodide() is present  # asked again at every call


def test_a_broken_pyodide_module_propagates(tmp_path, monkeypatch, raw_con):
    (tmp_path / "pyodide_js.py").write_text("raise RuntimeError('half a browser')\n")
    monkeypatch.delitem(sys.modules, "pyodide_js", raising=False)
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(RuntimeError, match="half a browser"):
        mc.load_vesk_extension(Model(Con(raw_con)))


# --- anofox_tabfm ---------------------------------------------------------------------------


def test_tabfm_local_file_loads_without_install_and_every_call_searches_again(layout, raw_con, capsys):
    broken = layout.put(layout.tabfm_built)
    installed = layout.put(layout.tabfm_installed)
    # DuckDB would refuse the stand-in file: the connection accepts its LOAD in its place
    con = Con(raw_con, accept=[load_statement(installed)], refuse={"INSTALL": Refused("no network here")})

    assert mc.load_anofox_tabfm_extension(Model(con)) is True
    assert mc.load_anofox_tabfm_extension(Model(con)) is True

    out = capsys.readouterr().out
    assert out.count(f"Error loading {broken}: ") == 2
    assert out.count(f"LOADED ANOFOX_TABFM FROM: {installed}\n") == 2
    # what loaded is not our stand-in (it answers no version), so no macro is created
    assert con.statements == [load_statement(broken), load_statement(installed), "SELECT tabfm_standin_version();"] * 2


@pytest.mark.parametrize(
    "refuse, loaded",
    [
        ({"INSTALL": Refused("no network here")}, False),
        ({"LOAD anofox_tabfm;": Refused("not a valid extension")}, False),
        ({}, True),
    ],
)
def test_tabfm_falls_back_to_the_community_repository(layout, raw_con, capsys, refuse, loaded):
    con = Con(raw_con, refuse=refuse, accept=["INSTALL anofox_tabfm", "LOAD anofox_tabfm;"])

    assert mc.load_anofox_tabfm_extension(Model(con)) is loaded

    out = capsys.readouterr().out
    if loaded:
        assert out == "LOADED ANOFOX_TABFM FROM: community extension repository\n"
        assert con.statements == ["INSTALL anofox_tabfm FROM community;", "LOAD anofox_tabfm;"]
    else:
        (error,) = [str(e) for e in refuse.values()]
        assert out == TABFM_FAILURE + error + TABFM_CLOSING + "\n"
        assert con.statements[0] == "INSTALL anofox_tabfm FROM community;"


# --- the catalog sync epoch and the join switch ---------------------------------------------


def test_invalidate_bumps_the_epoch_by_one():
    before = catalog_sync._SYNC_EPOCH[0]
    assert catalog_sync.invalidate_sync_epoch() is None
    assert catalog_sync._SYNC_EPOCH == [before + 1]
    assert catalog_sync._bump_sync_epoch() == before + 2


def test_bump_holds_the_epoch_lock(monkeypatch):
    events = []

    class RecordingLock:
        def acquire(self, *args):
            events.append(("acquire", catalog_sync._SYNC_EPOCH[0]))
            return True

        def release(self):
            events.append(("release", catalog_sync._SYNC_EPOCH[0]))

    before = catalog_sync._SYNC_EPOCH[0]
    monkeypatch.setattr(catalog_sync, "_SYNC_EPOCH_LOCK", RecordingLock())
    catalog_sync.invalidate_sync_epoch()
    assert events == [("acquire", before), ("release", before + 1)]


def test_epoch_lock_is_plain():
    lock = catalog_sync._SYNC_EPOCH_LOCK
    assert lock.acquire()
    try:
        assert not lock.acquire(blocking=False)
    finally:
        lock.release()


def test_concurrent_bumps_each_get_their_own_value():
    before = catalog_sync._SYNC_EPOCH[0]
    results = [[] for _ in range(8)]

    def bump(out):
        for _ in range(250):
            out.append(catalog_sync._bump_sync_epoch())

    threads = [threading.Thread(target=bump, args=(out,)) for out in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    values = sorted(v for out in results for v in out)
    assert values == list(range(before + 1, before + 2001))
    assert catalog_sync._SYNC_EPOCH[0] == before + 2000


def test_join_switch_stores_its_value_unchanged(join_switch):
    marker = object()
    join_switch.enable_vesk_join(marker)
    assert join_switch.is_vesk_join_enabled() is marker
    join_switch.enable_vesk_join(False)
    assert join_switch.is_vesk_join_enabled() is False
    assert join_switch.enable_vesk_join() is None
    assert join_switch.is_vesk_join_enabled() is True


def test_fresh_process_state_and_lazy_imports():
    code = textwrap.dedent(
        """
        import sys
        import kelvo_duckdb.model_connection, kelvo_duckdb.model_connection_pyodide
        import kelvo_duckdb.compiler as compiler
        from kelvo_duckdb.compiler import catalog_sync, vesk_join_optimizer
        print(catalog_sync._SYNC_EPOCH, vesk_join_optimizer.is_vesk_join_enabled(), hasattr(compiler, "__path__"))
        print(sorted(m for m in ("pyodide_js", "js", "pyodide", "onnxruntime", "glob") if m in sys.modules))
        """
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["[0] True True", "[]"]


def test_join_switch_off_before_a_model_reaches_that_models_connection_only(join_switch):
    from kelvo_duckdb.model import Model as RealModel

    before = RealModel("before")
    join_switch.enable_vesk_join(False)
    off = RealModel("off")
    join_switch.enable_vesk_join(True)
    after = RealModel("after")
    try:
        assert setting(off.con, "enable_vesk_join") is False
        assert setting(before.con, "enable_vesk_join") is True
        assert setting(after.con, "enable_vesk_join") is True
    finally:
        for m in (before, off, after):
            m.con.close()
