"""The module's areas depend on each other only one way. They stand in layer folders
(src/kelvo/<layer>/<area>/), and an area includes only areas of earlier layers and earlier areas
of its own layer, in the order of ARCHITECTURE.md's table, so the includes form no cycle and a
file's includes are its dependencies; and no area reaches a module of a later area by name, except
at a replacement point its headers declare, so the includes are the whole call graph."""

import pathlib
import re
from collections import namedtuple

import pytest

SOURCE = pathlib.Path(__file__).resolve().parents[2] / "src" / "kelvo"
# An area is the folder of its files (src/kelvo/<layer>/<area>/); a folder inside an area's folder
# is an area of its own.
INCLUDE = re.compile(r'^#include "kelvo/((?:[a-z_]+/)*[a-z_]+)/\w+\.hpp"', re.M)

def sources(root):
    for path in sorted(root.rglob("*.[ch]pp")):
        yield path.relative_to(root), path.read_text()


def area_of(relative):
    return "/".join(relative.parts[:-1])


def area_graph(root=SOURCE):
    graph = {}
    for relative, text in sources(root):
        area = area_of(relative)
        targets = graph.setdefault(area, set())
        targets.update(t for t in INCLUDE.findall(text) if t != area)
    return graph


def find_cycle(graph):
    """One cycle of the graph as a list of areas, or None."""
    state, stack = {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


# -- lookups by module name --------------------------------------------------------------------

def area_table(architecture):
    """The layers of the bottom-up table of ARCHITECTURE.md in order, and its rows in order, each as
    (the layer whose heading it stands under, or None before any heading, its areas)."""
    table = architecture.split("## Areas, bottom up", 1)[1].split("\n## ", 1)[0]
    layers, rows = [], []
    for line in table.splitlines():
        heading = re.match(r"### `([a-z_]+)/`", line)
        if heading:
            layers.append(heading.group(1))
        elif line.startswith("| `"):
            areas = re.findall(r"`([a-z_]+(?:/[a-z_]+)*)/`", line.split("|")[1])
            rows.append((layers[-1] if layers else None, areas))
    return layers, rows


def area_ranks(architecture):
    """Each area's height in the bottom-up table of ARCHITECTURE.md; areas of one row share it."""
    return {area: rank for rank, (_, areas) in enumerate(area_table(architecture)[1]) for area in areas}


# A module named by its text or by a constant of the file (`constexpr const char *kModule = ...`).
MODULE = r'("kelvo_duckdb(?:\.\w+)*"|\bk[A-Z]\w*)'
NAME = r'"(\w+)"'
CONSTANT = re.compile(r'\b(k[A-Z]\w*)\s*(?:\[\])?\s*=\s*"(kelvo_duckdb(?:\.\w+)*)"')
# (pattern, group of the module, group of the name or None); the name is None where the code
# computes it.
LOOKUP_FORMS = [
    # module_attr, call_module_function, optional_function, required_function and the like
    (re.compile(r"\b\w+\(\s*" + MODULE + r"\s*,\s*" + NAME), 1, 2),
    (re.compile(r"\b\w+\(\s*" + MODULE + r"\s*,\s*(?!\s*\")"), 1, None),
    (re.compile(r"\bis_instance_of\([^;]*?,\s*" + MODULE + r"\s*,\s*" + NAME), 1, 2),
    # a read of an attribute of the module object (a write is its registration)
    (re.compile(r"\b(?:import_|submodule)\(\s*" + MODULE + r"\s*\)\s*\.attr\(\s*" + NAME + r"\s*\)(?!\s*=[^=])"),
     1, 2),
    (re.compile(r"\bimport_\(\s*" + MODULE + r"\s*\)(?!\s*\.attr)"), 1, None),
    # tables of {module, name} and {name, module} that a loop looks up
    (re.compile(r"\{\s*" + MODULE + r"\s*,\s*" + NAME + r"\s*\}"), 1, 2),
    (re.compile(r"\{\s*" + NAME + r"\s*,\s*" + MODULE + r"\s*\}"), 2, 1),
]
# An area registers a module where it makes it, adds to it or binds it to a name.
REGISTRATION = re.compile(
    r"(?:nb::module_\s+\w+\s*=\s*|^\s*(?:kelvo::)?)submodule\(\s*" + MODULE + r"\s*\)"
    r"(?=\s*(?:;|\.def\b|\.attr\([^()]*\)\s*=[^=]))",
    re.M,
)
BLOCK_HEAD = re.compile(r"^//.*Replacement points", re.M)
DECLARED = re.compile(r"(kelvo_duckdb(?:\.\w+)+)((?:\s*/\s*(?://\s*)?\w+)*)(\s*:)?")

Lookup = namedtuple("Lookup", "path line module name")


def resolver(text, constants):
    own = dict(CONSTANT.findall(text))

    def resolve(token):
        if token.startswith('"'):
            return token.strip('"')
        if token in own:
            return own[token]
        values = constants.get(token, set())
        return next(iter(values)) if len(values) == 1 else None

    return resolve


def all_constants(files):
    constants = {}
    for _, text in files:
        for name, value in CONSTANT.findall(text):
            constants.setdefault(name, set()).add(value)
    return constants


def lookups_and_registrations(root):
    """Every lookup of one of our modules, and for each module the files of each area that register it."""
    files = list(sources(root))
    constants = all_constants(files)
    found, registered = [], {}
    for relative, text in files:
        resolve = resolver(text, constants)
        for match in REGISTRATION.finditer(text):
            module = resolve(match.group(1))
            if module:
                registered.setdefault(module, {}).setdefault(area_of(relative), []).append(text)
        here = set()
        for pattern, module_group, name_group in LOOKUP_FORMS:
            for match in pattern.finditer(text):
                module = resolve(match.group(module_group))
                if module:
                    line = text.count("\n", 0, match.start()) + 1
                    here.add(Lookup(relative, line, module, match.group(name_group) if name_group else None))
        named = {(each.line, each.module) for each in here if each.name}
        found += sorted(each for each in here if each.name or (each.line, each.module) not in named)
    return found, registered


def owners(registered, module, name):
    """The areas that may hold `module.name`: those of its registering files that define the name,
    or mention it, else all that register the module."""
    by_area = registered.get(module, {})
    if name:
        defines = re.compile(
            r'(?:nb::class_<[^;]*?>\(\s*\w+\s*,\s*|\.def\w*\(\s*|make_subclass\(\s*)"' + name + r'"'
            r'|\.attr\(\s*"' + name + r'"\s*\)\s*=[^=]'
        )
        for holds in (defines.search, lambda text: f'"{name}"' in text):
            areas = {area for area, texts in by_area.items() if any(holds(text) for text in texts)}
            if areas:
                return areas
    return set(by_area)


def declared_points(root):
    """Per area, the dotted names its headers' "Replacement points" blocks declare: `module.name`,
    `module.a / b` for several names, and `module:` for names of that module the text lists."""
    declared = {}
    for relative, text in sources(root):
        if relative.suffix != ".hpp":
            continue
        names = declared.setdefault(area_of(relative), set())
        for head in BLOCK_HEAD.finditer(text):
            block = []
            for line in text[head.start():].splitlines():
                if not line.startswith("//"):
                    break
                block.append(line)
            for dotted, more, colon in DECLARED.findall("\n".join(block)):
                if colon:
                    names.add(dotted + ".*")
                    continue
                names.add(dotted)
                module = dotted.rsplit(".", 1)[0]
                names.update(module + "." + extra for extra in re.findall(r"\w+", more.replace("//", "")))
    return declared


def is_declared(names, module, name):
    if module + ".*" in names:
        return True
    if name is None:
        return any(each.startswith(module + ".") for each in names)
    return f"{module}.{name}" in names


def upward_lookups(root=SOURCE):
    """Each lookup of a module that only areas above the looking area define, as
    (path, dotted name, declared): declared when a header of the looking area lists it."""
    ranks = area_ranks((root / "ARCHITECTURE.md").read_text())
    found, registered = lookups_and_registrations(root)
    declared = declared_points(root)
    upward = []
    for lookup in found:
        area = area_of(lookup.path)
        assert area in ranks, f"area {area}/ is not in the table of ARCHITECTURE.md"
        held_by = owners(registered, lookup.module, lookup.name)
        if not held_by or min(ranks[a] for a in held_by) <= ranks[area]:
            continue
        dotted = lookup.module + ("." + lookup.name if lookup.name else "")
        ok = is_declared(declared.get(area, set()), lookup.module, lookup.name)
        upward.append((f"{lookup.path.as_posix()}:{lookup.line}", dotted, ok))
    return upward


def reachable(graph, start):
    """The areas `start` includes, directly or through others."""
    seen, todo = set(), [start]
    while todo:
        for nxt in graph.get(todo.pop(), ()):
            if nxt not in seen:
                seen.add(nxt)
                todo.append(nxt)
    return seen


def cyclic_lookups(root=SOURCE):
    """Each lookup by name whose callee's area includes the looking area, directly or through
    others, as (path, dotted name, callee area): the lookup closes a cycle that the includes alone
    do not show. Where several areas hold the name, the lookup reaches the lowest of them (the
    higher ones hand it on)."""
    ranks = area_ranks((root / "ARCHITECTURE.md").read_text())
    graph = area_graph(root)
    found, registered = lookups_and_registrations(root)
    cyclic = []
    for lookup in found:
        area = area_of(lookup.path)
        held_by = owners(registered, lookup.module, lookup.name)
        if not held_by or area in held_by:
            continue
        callee = min(held_by, key=lambda a: (ranks.get(a, len(ranks)), a))
        if area in reachable(graph, callee):
            dotted = lookup.module + ("." + lookup.name if lookup.name else "")
            cyclic.append((lookup.path.as_posix(), dotted, callee))
    return cyclic


def test_no_lookup_by_name_closes_a_cycle_between_areas():
    cyclic = cyclic_lookups()
    wrong = [f"{path} {dotted} (in {callee}/, which includes {path.rsplit('/', 1)[0]}/)" for path, dotted, callee in cyclic]
    assert not wrong, "lookups by name that close a cycle between areas:\n" + "\n".join(wrong)


def test_no_area_looks_up_a_module_above_it_by_name():
    upward = upward_lookups()
    wrong = [f"{where} {dotted}" for where, dotted, ok in upward if not ok]
    assert not wrong, "upward lookups by name that no header declares a replacement point:\n" + "\n".join(wrong)
    # The scan reads the tree: it finds the lookups that stay, the Model's rule methods' among them.
    found, _ = lookups_and_registrations(SOURCE)
    assert ("kelvo_duckdb.model_rules", "define") in {(each.module, each.name) for each in found}


def test_architecture_names_each_header_that_declares_replacement_points():
    text = (SOURCE / "ARCHITECTURE.md").read_text()
    section = text.split("## Replacement points", 1)[1].split("\n## ", 1)[0]
    listed = set(re.findall(r"`([a-z_]+(?:/[a-z_]+)+\.hpp)`", section))
    declaring = {relative.as_posix() for relative, text in sources(SOURCE)
                 if relative.suffix == ".hpp" and BLOCK_HEAD.search(text)}
    assert listed == declaring


ARCHITECTURE = """## Areas, bottom up

| area | what | modules |
|---|---|---|
| `low/` | | `low` |
| `mid/`, `side/` | | `mid` |
| `high/` | | `high`, `later` |

## Next
"""


def tree(tmp_path, files):
    (tmp_path / "ARCHITECTURE.md").write_text(ARCHITECTURE)
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


HIGH = (
    'constexpr const char *kModule = "kelvo_duckdb.high";\n'
    'void bind_high() {\n\tnb::module_ m = submodule(kModule);\n\tm.def("run", &run);\n'
    '\tm.def("other", &other);\n}\n'
    'void bind_later() {\n\tsubmodule("kelvo_duckdb.later").attr("Thing") = thing;\n}\n'
)


@pytest.mark.parametrize(
    "low, expected",
    [
        # a lookup by a constant of the file, one by text, and one in a table a loop reads
        ('constexpr const char *kHigh = "kelvo_duckdb.high";\nvoid f() { module_attr(kHigh, "run")(); }\n',
         [("low/a.cpp:2", "kelvo_duckdb.high.run", False)]),
        ('bool f(nb::handle h) { return is_instance_of(h, "kelvo_duckdb.later", "Thing"); }\n',
         [("low/a.cpp:1", "kelvo_duckdb.later.Thing", False)]),
        ('void f() {\n\tfor (auto p : {Pair{"kelvo_duckdb.high", "other"}}) {}\n}\n',
         [("low/a.cpp:2", "kelvo_duckdb.high.other", False)]),
        # a name the code computes, and the module imported whole
        ('void f(const char *op) { module_attr("kelvo_duckdb.high", op)(); }\n',
         [("low/a.cpp:1", "kelvo_duckdb.high", False)]),
        ('nb::object f() { return nb::module_::import_("kelvo_duckdb.high"); }\n',
         [("low/a.cpp:1", "kelvo_duckdb.high", False)]),
        # its own module, a module below, and one no area registers (a subsystem built later)
        ('void f() { module_attr("kelvo_duckdb.low", "x")(); }\n', []),
        ('void f() { module_attr("kelvo_duckdb.gone", "x")(); }\n', []),
    ],
)
def test_the_lookup_scan_tells_upward_lookups(tmp_path, low, expected):
    root = tree(tmp_path, {"high/high.cpp": HIGH, "low/a.cpp": low,
                           "low/bind.cpp": 'void bind_low() { submodule("kelvo_duckdb.low"); }\n'})
    assert upward_lookups(root) == expected


@pytest.mark.parametrize(
    "header, declared",
    [
        ("// Replacement points\n//   kelvo_duckdb.high.run  -- tests replace it\n", True),
        ("// Replacement points (the test's reason):\n//   kelvo_duckdb.high.other / run\n", True),
        ("// Replacement points\n//   kelvo_duckdb.high: run, other\n", True),
        ("// Replacement points\n//   kelvo_duckdb.high.other\n", False),
        # named outside the block, or in a header of another area
        ("// Calls kelvo_duckdb.high.run.\n", False),
    ],
)
def test_a_declared_replacement_point_may_look_upward(tmp_path, header, declared):
    low = '#include "kelvo/low/a.hpp"\nvoid f() { module_attr("kelvo_duckdb.high", "run")(); }\n'
    root = tree(tmp_path, {"high/high.cpp": HIGH, "low/a.cpp": low, "low/a.hpp": header})
    assert upward_lookups(root) == [("low/a.cpp:2", "kelvo_duckdb.high.run", declared)]
    (tmp_path / "low/a.hpp").unlink()
    (tmp_path / "mid/a.hpp").parent.mkdir()
    (tmp_path / "mid/a.hpp").write_text(header)
    assert upward_lookups(root) == [("low/a.cpp:2", "kelvo_duckdb.high.run", False)]


def test_areas_of_one_row_and_areas_below_are_no_upward_lookup(tmp_path):
    side = 'void f() { module_attr("kelvo_duckdb.mid", "g")(); module_attr("kelvo_duckdb.low", "h")(); }\n'
    root = tree(tmp_path, {"mid/m.cpp": 'void b() { submodule("kelvo_duckdb.mid").def("g", &g); }\n',
                           "low/l.cpp": 'void b() { submodule("kelvo_duckdb.low").def("h", &h); }\n',
                           "side/s.cpp": side})
    assert upward_lookups(root) == []


@pytest.mark.parametrize(
    "files, expected",
    [
        # the callee's area includes the looking one: a cycle, whether or not it is declared
        ({"low/a.cpp": 'void f() { module_attr("kelvo_duckdb.high", "run")(); }\n',
          "high/h.cpp": '#include "kelvo/mid/m.hpp"\n', "mid/m.hpp": '#include "kelvo/low/a.hpp"\n'},
         [("low/a.cpp", "kelvo_duckdb.high.run", "high")]),
        # a lookup of an area that includes nothing of the looking one, and a lookup downward
        ({"low/a.cpp": 'void f() { module_attr("kelvo_duckdb.high", "run")(); }\n',
          "high/h.cpp": '#include "kelvo/mid/m.hpp"\n'}, []),
        ({"high/b.cpp": '#include "kelvo/low/a.hpp"\nvoid f() { module_attr("kelvo_duckdb.low", "x")(); }\n'}, []),
        # a name both its own area and an area above hold: the lookup reaches its own
        ({"low/a.cpp": 'void f() { module_attr("kelvo_duckdb.low", "run")(); }\n',
          "low/bind.cpp": 'void b() { submodule("kelvo_duckdb.low").def("run", &run); }\n',
          "high/h.cpp": '#include "kelvo/low/a.hpp"\n'
                        'void b() { submodule("kelvo_duckdb.low").attr("run") = run; }\n'}, []),
    ],
)
def test_the_cycle_scan_tells_lookups_that_close_a_cycle(tmp_path, files, expected):
    root = tree(tmp_path, {"high/high.cpp": HIGH,
                           "low/bind.cpp": 'void bind_low() { submodule("kelvo_duckdb.low"); }\n', **files})
    assert cyclic_lookups(root) == expected


# -- includes ------------------------------------------------------------------------------------

def test_areas_include_each_other_without_a_cycle():
    cycle = find_cycle(area_graph())
    assert cycle is None, "include cycle between areas: " + " -> ".join(cycle)


def later_includes(root=SOURCE):
    """Each include of an area that does not stand before the including one in the table, as
    (including area, included area, why): a later layer, a later area of the same layer, or an
    area of the same row."""
    layers, rows = area_table((root / "ARCHITECTURE.md").read_text())
    ranks = area_ranks((root / "ARCHITECTURE.md").read_text())
    layer_of = {area: layer for layer, areas in rows for area in areas}
    wrong = []
    for area, targets in sorted(area_graph(root).items()):
        assert area in ranks, f"area {area}/ is not in the table of ARCHITECTURE.md"
        for target in sorted(targets):
            assert target in ranks, f"area {target}/ (included by {area}/) is not in the table of ARCHITECTURE.md"
            if ranks[target] < ranks[area]:
                continue
            if layers.index(layer_of[target]) > layers.index(layer_of[area]):
                why = f"a later layer, {layer_of[target]}/"
            elif ranks[target] > ranks[area]:
                why = f"a later area of {layer_of[area]}/"
            else:
                why = "an area of its own row"
            wrong.append((area, target, why))
    return wrong


def test_areas_include_only_earlier_layers_and_earlier_areas_of_their_own_layer():
    wrong = [f"{area}/ includes {target}/: {why}" for area, target, why in later_includes()]
    assert not wrong, "includes up the table of ARCHITECTURE.md:\n" + "\n".join(wrong)
    # The scan reads the tree: the areas include across layers and inside them.
    graph = area_graph()
    assert "common/core" in graph["language/schema"] and "language/expr" in graph["language/schema"]


def test_the_top_level_of_the_module_is_its_layers():
    text = (SOURCE / "ARCHITECTURE.md").read_text()
    layers, rows = area_table(text)
    folders = sorted(path.name for path in SOURCE.iterdir() if path.is_dir())
    assert sorted(layers) == folders, "the folders of src/kelvo are the layers of ARCHITECTURE.md's table"
    assert not [path.name for path in SOURCE.glob("*.[ch]pp")], "a source file outside every layer"
    for layer, areas in rows:
        misplaced = [area for area in areas if area.split("/")[0] != layer or area.count("/") < 1]
        assert not misplaced, f"areas under the heading of {layer}/ that are not its folders: {misplaced}"
    tabled = {area for _, areas in rows for area in areas}
    folders_with_sources = {area_of(relative) for relative, _ in sources(SOURCE)}
    assert folders_with_sources == tabled, "every area folder has its row, and every row its folder"


def test_the_predictive_reasoner_is_its_base_and_three_parts():
    ranks = area_ranks((SOURCE / "ARCHITECTURE.md").read_text())
    parts = ["reasoners/predictive", "reasoners/predictive/features", "reasoners/predictive/gnn",
             "reasoners/predictive/tabular"]
    assert [ranks[p] for p in parts] == sorted(ranks[p] for p in parts)
    assert {area for area in area_graph() if area.startswith("reasoners/predictive")} == set(parts)


def test_the_predictive_files_include_each_other_without_a_cycle():
    # A header and its source are one unit: the graph data reads no estimator that reads it.
    units = {}
    for path in sorted((SOURCE / "reasoners" / "predictive").rglob("*.[ch]pp")):
        unit = path.relative_to(SOURCE).with_suffix("").as_posix()
        included = re.findall(r'^#include "kelvo/(reasoners/predictive/[\w/]+)\.hpp"', path.read_text(), re.M)
        units.setdefault(unit, set()).update(name for name in included if name != unit)
    assert "reasoners/predictive/gnn/graph_data" in units
    cycle = find_cycle(units)
    assert cycle is None, "include cycle between predictive files: " + " -> ".join(cycle)


LAYERED = """## Areas, bottom up

### `low/`

The ground.

| area | what | modules |
|---|---|---|
| `low/a/` | | |
| `low/a/part/` | | |
| `low/b/`, `low/c/` | | |

### `high/`

The top.

| area | what | modules |
|---|---|---|
| `high/d/` | | |

## Next
"""


@pytest.mark.parametrize(
    "files, expected",
    [
        # down a layer, to an earlier area of the same layer, and from an area's part to the area
        ({"high/d/x.cpp": '#include "kelvo/low/b/y.hpp"\n', "low/b/y.hpp": '#include "kelvo/low/a/z.hpp"\n',
          "low/a/part/p.cpp": '#include "kelvo/low/a/z.hpp"\n'}, []),
        # up a layer, even from the last area of the lower one
        ({"low/b/y.hpp": '#include "kelvo/high/d/x.hpp"\n'}, [("low/b", "high/d", "a later layer, high/")]),
        # a later area of the same layer, and an area to a part of its own after it
        ({"low/a/z.cpp": '#include "kelvo/low/b/y.hpp"\n#include "kelvo/low/a/part/p.hpp"\n'},
         [("low/a", "low/a/part", "a later area of low/"), ("low/a", "low/b", "a later area of low/")]),
        # two areas of one row
        ({"low/b/y.cpp": '#include "kelvo/low/c/w.hpp"\n'}, [("low/b", "low/c", "an area of its own row")]),
    ],
)
def test_the_include_scan_tells_an_include_up_the_table(tmp_path, files, expected):
    (tmp_path / "ARCHITECTURE.md").write_text(LAYERED)
    base = {"low/a/z.hpp": "", "low/a/part/p.hpp": "", "low/b/y.hpp": "", "low/c/w.hpp": "", "high/d/x.hpp": ""}
    for name, text in {**base, **files}.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text)
    assert later_includes(tmp_path) == expected
    assert area_table(LAYERED) == (["low", "high"], [("low", ["low/a"]), ("low", ["low/a/part"]),
                                                     ("low", ["low/b", "low/c"]), ("high", ["high/d"])])


def test_the_cycle_finder_sees_a_cycle():
    assert find_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}) == ["a", "b", "c", "a"]
    assert find_cycle({"a": {"b"}, "b": {"c"}, "c": set()}) is None
