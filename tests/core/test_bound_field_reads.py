"""The module reads what its own classes bind as fields through their typed C++ members, never by
attribute name: a read of such a name by `.attr("...")` or `nb::getattr(..., "...")` fails here,
outside the stand-in readers (a function whose comment starts with "// Stand-in reader:", which
tests hand plain objects of the same attribute names) and the reads this list still allows."""
import collections
import pathlib
import re

import pytest

SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src" / "kelvo"

# A field as the binders declare it: nanobind's def_rw/def_ro/def_prop_*, the typed-field helpers
# and the tables of (name, member) pairs that bind open fields in a loop.
BOUND = re.compile(r'\.def_(?:rw|ro|prop_ro|prop_rw)\(\s*"(\w+)"'
                   r'|\b(?:open_field|noted_open_field|text_field|optional_text_field|flag_field'
                   r'|absent_flag_field|object_field|optional_int_field)\(\s*\w+,\s*"(\w+)"'
                   r'|\{\s*"(\w+)",\s*&\w+::\w+\s*\}')
# The model's state as its binders declare it (common/state/model_state.cpp). Its fields are also never
# written or probed by name: the state accessors beside them are the one reader and writer.
STATE_BOUND = re.compile(r'\b(?:object_field|flag_field|optional_int_field)\(\s*\w+,\s*"(\w+)"')
STATE_ACCESS = re.compile(r'\.attr\(\s*"(\w+)"\s*\)(?!\s*\()'
                          r'|\b(?:nb::(?:getattr|setattr|hasattr|delattr)|attr_or|attr_opt|generic_attr_opt'
                          r'|attribute_flag)\([^;"]*?,\s*"(\w+)"')
STATE_HOME = "common/state/"
# A read: an assignment through .attr(...) is a write, and a call at once is a method's, not a field's.
READ = re.compile(r'\.attr\(\s*"(\w+)"\s*\)(?!\s*(?:=[^=]|\())|nb::getattr\([^;"]*?,\s*"(\w+)"')
STAND_IN = "// Stand-in reader:"

# Reads by name not yet moved to typed members, by file under src/kelvo: each may only shrink.
ALLOWED = {
    "database/catalog/runner.hpp": {"con"},
    "compile/compiler/from_list.cpp": {"args", "end", "properties", "relation"},
    "compile/compiler/graph_algorithm_node.cpp": {"_edge_concept", "_edge_dst_relationship", "_edge_src_relationship", "_edge_weight_relationship", "_node_concept", "aggregator", "directed", "name", "weighted"},
    "compile/compiler/member_nodes.cpp": {"concept_ref", "name", "prop_obj"},
    "compile/compiler/operator_nodes.cpp": {"prop_obj"},
    "compile/compiler/reference_nodes.cpp": {"alias", "projections", "queries"},
    "compile/compiler/rpq_marker.cpp": {"_concept_name"},
    "compile/compiler/serialize_node.cpp": {"_concept_name", "args", "max_hops", "min_hops", "name", "prop_obj", "properties", "relation"},
    "compile/compiler/serialize_query.cpp": {"_concept_name", "filters", "identify_by", "model", "projections", "properties"},
    # DuckDB's result description, which shares its name with RuleResult's field.
    "common/core/statement_lock.cpp": {"description"},
    "common/core/submodules.cpp": {"name"},
    "modelling/define/cell_checks.cpp": {"index"},
    "modelling/define/concept_insertions.cpp": {"index"},
    "modelling/define/immediate.cpp": {"index"},
    "modelling/define/load_run.cpp": {"name"},
    "modelling/define/loader_property.cpp": {"name"},
    "modelling/define/model_rules.cpp": {"consequences", "name", "projections", "prop_obj"},
    "language/expr/dsl_validation.cpp": {"projections", "queries"},
    "language/expr/expression_module.cpp": {"_concept_name", "concept", "model"},
    "language/expr/property_reference.cpp": {"concept", "concept_ref"},
    "language/expr/wrapping_nodes.cpp": {"name"},
    "database/load/instants.cpp": {"kind"},
    "modelling/model/model.cpp": {"_model", "con", "concepts_and_roles"},
    # The module's Enum class, which the model's field of that name holds.
    "modelling/model/model_helpers.cpp": {"Enum", "_concept", "_concept_name", "_model", "_properties", "args", "concept_ref", "left", "prop_ref", "right", "table_name", "target"},
    "modelling/model/model_ranges.cpp": {"table_name"},
    "modelling/model/model_sql.cpp": {"description", "query"},
    "modelling/model/register_fks.cpp": {"column_name", "fk_on_source", "mapped_to", "properties", "source_concept_name", "source_key", "table_name", "target_concept_name", "target_key"},
    "modelling/model/scalar_variables.cpp": {"name", "target_type"},
    "language/paths/path_walks.cpp": {"_var_name", "alias", "identify_by", "model", "properties"},
    "language/paths/rpq_patterns.cpp": {"name", "source_concept_name"},
    "execution/pipeline/tree_checks.cpp": {"projections"},
    "reasoners/predictive/features/transformer.cpp": {"_concept_name"},
    "reasoners/predictive/gnn/graph_data.cpp": {"name"},
    "reasoners/predictive/relations.cpp": {"table_name"},
    "modelling/procedural/procedure.cpp": {"_concept_name", "name", "prop_obj", "query", "table_name"},
    "modelling/procedural/relation_storage.cpp": {"concept_ref", "name", "prop_obj", "table_name"},
    "database/proxy/connection_proxy.cpp": {"_lock"},
    "database/proxy/statement_path.cpp": {"query"},
    "rules/fivm/upkeep.cpp": {"description"},
    "language/query/active_model.cpp": {"model"},
    "language/query/query_objects.cpp": {"alias", "model"},
    "execution/recommend/join_graph.cpp": {"table_name"},
    "compile/rewrite/cte_extraction.cpp": {"alias", "model"},
    "compile/rewrite/semijoin.cpp": {"model"},
    "compile/rewrite/tree_walk.cpp": {"filters", "projections", "queries"},
    "execution/run/query_run.cpp": {"con", "filters", "projections", "queries", "set_op", "var_name"},
    "execution/run/requirements.cpp": {"concepts", "filters", "requirements", "table_name"},
    "execution/run/union_run.cpp": {"alias", "con", "properties", "queries"},
    "language/schema/concept.cpp": {"_attributes", "_concepts", "concept", "concept_ref", "name", "prop_obj", "properties"},
    "language/schema/cte_concepts.cpp": {"properties"},
    "language/schema/declaration_checks.cpp": {"name"},
    "language/schema/entity_creation.cpp": {"_attributes", "concept", "model"},
    "language/schema/key_column.cpp": {"concept", "concept_ref", "prop_obj"},
    "language/schema/member_reference.cpp": {"_name", "target_concept_name"},
    "language/schema/missing_member_help.cpp": {"concept_index", "concepts"},
    "language/schema/property_schema.cpp": {"model", "name", "table_name"},
    "language/schema/registration_rows.cpp": {"_concept_name", "column_name", "table_name"},
    "language/schema/relationship.cpp": {"table_name"},
    "language/schema/relationship_keys.cpp": {"con", "source_key", "table_name", "target_key"},
    "execution/split/split_support.cpp": {"properties", "table_name"},
    "language/std/constraints.cpp": {"model", "table_name"},
    "modelling/surface/facade_support.cpp": {"name"},
    "modelling/surface/model_inference.cpp": {"concept"},
    "modelling/surface/schema_inspection.cpp": {"concept", "concept_index", "is_concept_to_concept", "model", "name", "properties", "source_concept_name", "target_concept_name"},
    "compile/trees/shared_helpers.cpp": {"_wrapper_name", "column_name", "projections", "table_name"},
    "compile/trees/variable_extraction.cpp": {"alias", "model", "queries"},
    "language/types/types.cpp": {"name", "sql_type"},
}

# Writes and probes by name of the model's state, by file under src/kelvo: each may only shrink.
ALLOWED_STATE = {
    "modelling/model/model_helpers.cpp": {"Enum"},
    "reasoners/prescriptive/problem.cpp": {"_requirements"},
    # A subclass of the model may override what settling reads, so the statement path reads it by name.
    "database/proxy/model_flags.cpp": {"_datalog_data_dirty", "_evaluating_datalog"},
    "language/schema/concept.cpp": {"_concepts"},
}


def sources(root=None):
    return sorted(p for p in (root or SOURCES).rglob("*") if p.suffix in (".cpp", ".hpp"))


def bound_names(root=None):
    names = set()
    for path in sources(root):
        for m in BOUND.finditer(path.read_text()):
            names.add(next(g for g in m.groups() if g))
    return names


def reads_by_name(names, pattern=READ, root=None):
    found = collections.defaultdict(set)
    for path in sources(root):
        relative = path.relative_to(root or SOURCES).as_posix()
        if pattern is STATE_ACCESS and relative.startswith(STATE_HOME):
            continue
        in_stand_in = False
        for line in path.read_text().splitlines():
            if line.lstrip().startswith(STAND_IN):
                in_stand_in = True
            elif not in_stand_in:
                for m in pattern.finditer(line):
                    name = m.group(1) or m.group(2)
                    if name in names:
                        found[relative].add(name)
            if in_stand_in and line.startswith("}"):
                in_stand_in = False
    return found


def state_names(root=None):
    """The model's fields by their Python names, but for names other classes bind too (`name`):
    their reads are checked with the other classes' fields."""
    own, other = set(), set()
    for path in sources(root):
        text = path.read_text()
        if path.relative_to(root or SOURCES).as_posix().startswith(STATE_HOME):
            own.update(STATE_BOUND.findall(text))
        else:
            other.update(next(g for g in m.groups() if g) for m in BOUND.finditer(text))
    return own - other


def state_accesses(root=None):
    return reads_by_name(state_names(root), STATE_ACCESS, root)


def test_the_scan_sees_the_binders_fields():
    names = bound_names()
    # The scan is only as good as what it finds bound: fields of each form.
    assert {"left", "op", "right", "table_name", "var_type", "populate", "_solve_info"} <= names


def test_bound_fields_are_read_through_their_members():
    found = reads_by_name(bound_names())
    new = {f: sorted(n - ALLOWED.get(f, set())) for f, n in found.items() if n - ALLOWED.get(f, set())}
    assert not new, f"reads by name of bound fields (read the typed member, or declare a stand-in reader): {new}"


def test_the_allowance_names_only_reads_that_remain():
    found = reads_by_name(bound_names())
    stale = {f: sorted(n - found.get(f, set())) for f, n in ALLOWED.items() if n - found.get(f, set())}
    assert not stale, f"allowed reads that are gone (remove them from ALLOWED): {stale}"


def test_the_scan_sees_the_model_state_binders():
    names = state_names()
    assert {"_concepts", "_requirements", "datalog_rules", "_evaluating_datalog", "_catalog_synced_epoch",
            "enable_magic_sets"} <= names
    # A name other classes bind too is theirs to check: a concept's `name` is no model field.
    assert "name" not in names


def test_the_model_state_is_read_and_written_through_its_accessors():
    found = state_accesses()
    new = {f: sorted(n - ALLOWED_STATE.get(f, set())) for f, n in found.items() if n - ALLOWED_STATE.get(f, set())}
    assert not new, f"model state read or written by name (use the accessors of common/state/model_state.hpp): {new}"


def test_the_state_allowance_names_only_accesses_that_remain():
    found = state_accesses()
    stale = {f: sorted(n - found.get(f, set())) for f, n in ALLOWED_STATE.items() if n - found.get(f, set())}
    assert not stale, f"allowed state accesses that are gone (remove them from ALLOWED_STATE): {stale}"


@pytest.mark.parametrize("line, caught", [
    ('nb::setattr(model, "_evaluating_datalog", nb::bool_(value));', True),
    ('bool on = truthy(attr_or(model, "enable_magic_sets", nb::bool_(false)));', True),
    ('model.attr("_requirements").attr("append")(record);', True),
    ('nb::object c = nb::getattr(model, "_concepts");', True),
    ('bool on = state_flag(model, &Model::enable_magic_sets, "enable_magic_sets", false);', False),
    ('nb::object n = attr_or(cpt, "name", nb::none());', False),
])
def test_the_state_scan_tells_accesses_by_name(tmp_path, line, caught):
    (tmp_path / "common" / "state").mkdir(parents=True)
    (tmp_path / "common" / "state" / "model_state.cpp").write_text(
        'void bind(nb::class_<Model> &cls) {\n\tobject_field(cls, "_concepts", &Model::concepts);\n'
        '\tobject_field(cls, "_requirements", &Model::requirements);\n\tobject_field(cls, "name", &Model::name);\n'
        '\tflag_field(cls, "_evaluating_datalog", &Model::evaluating_datalog);\n'
        '\tflag_field(cls, "enable_magic_sets", &Model::enable_magic_sets);\n}\n'
        'bool read(nb::handle model) { return truthy(attr_or(model, "enable_magic_sets", nb::bool_(false))); }\n')
    (tmp_path / "schema").mkdir()
    (tmp_path / "schema" / "concept.cpp").write_text('cls.def_rw("name", &Concept::name);\n')
    (tmp_path / "area").mkdir()
    (tmp_path / "area" / "a.cpp").write_text("void f() {\n\t" + line + "\n}\n")
    assert state_accesses(tmp_path) == ({"area/a.cpp": {line.split('"')[1]}} if caught else {})
