// kelvo_duckdb.recommendation_engine: the report and its join-graph functions, with Python's own
// containers at the edge (dict of aliases, lists of entry triples, tuples of join steps).
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/readers.hpp"
#include "kelvo/execution/recommend/binders.hpp"
#include "kelvo/execution/recommend/join_graph.hpp"
#include "kelvo/execution/recommend/report.hpp"

namespace kelvo {

namespace {

// The explicit length keeps the whole text, even when it holds a zero byte.
nb::str py(const std::string &text) {
	return nb::str(text.c_str(), text.size());
}

nb::tuple step_tuple(const JoinStep &s) {
	return nb::make_tuple(py(s.table), py(s.source_column), py(s.target_column));
}

// The exact count of three is what lets join_step index t[0] to t[2] without a check of its own.
// The parts are owned references, so they stay valid while the entries are built.
std::vector<nb::object> triple(nb::handle entry) {
	std::vector<nb::object> parts = items_of(entry);
	if (parts.size() != 3) {
		raise_error(PyExc_ValueError, "a join entry must be a triple, got " + std::to_string(parts.size()) + " items");
	}
	return parts;
}

// The walk fills a ConceptVars first and the dict is written only afterwards, so an error during
// the walk leaves the caller's dict as it was. A given `refs` is filled in place and returned; an
// alias it already holds gets the new reference.
nb::object collect(nb::handle expr, nb::handle refs) {
	nb::dict out = refs.is_none() ? nb::dict() : nb::borrow<nb::dict>(refs);
	ConceptVars vars;
	collect_concept_refs(expr, vars);
	for (const auto &[alias, ref] : vars.entries()) {
		out[py(alias)] = ref;
	}
	return out;
}

// The mapping is taken as it stands: set_neighbours adds no reverse edge, so a join listed under
// one node only stays one-way. The search runs with its default bounds, and only the cycles are
// returned, not the `stopped` flag.
nb::list cycles(nb::handle adj) {
	JoinGraph graph;
	for (const auto &[node, around] : mapping_items(adj)) {
		std::vector<std::string> neighbours;
		for (const nb::object &n : items_of(around)) {
			neighbours.push_back(field_text(n));
		}
		graph.set_neighbours(field_text(node), std::move(neighbours));
	}
	nb::list out;
	for (const std::vector<std::string> &cycle : find_cycles(graph).cycles) {
		nb::list row;
		for (const std::string &alias : cycle) {
			row.append(py(alias));
		}
		out.append(row);
	}
	return out;
}

// Rebuilds from Python containers the same arguments that cycle_block passes natively. The third
// item of a relationship entry stays an object, because its columns are read from it later, while
// a property entry is text throughout.
nb::tuple join_step(nb::handle u, nb::handle v, nb::handle refs, nb::handle relationships, nb::handle properties) {
	ConceptVars vars;
	for (const auto &[alias, ref] : mapping_items(refs)) {
		vars.put(field_text(alias), ref);
	}
	std::vector<RelationshipEntry> rels;
	for (const nb::object &entry : items_of(relationships)) {
		std::vector<nb::object> t = triple(entry);
		rels.push_back({field_text(t[0]), field_text(t[1]), t[2]});
	}
	std::vector<PropertyEntry> props;
	for (const nb::object &entry : items_of(properties)) {
		std::vector<nb::object> t = triple(entry);
		props.push_back({field_text(t[0]), field_text(t[1]), field_text(t[2])});
	}
	return step_tuple(get_join_step_info(field_text(u), field_text(v), vars, rels, props));
}

// The lines come back as a list, one item per line, in the order the report would print them.
nb::list view_option(const std::string &view, const std::string &select, nb::handle tables) {
	std::vector<std::string> names;
	for (const nb::object &t : items_of(tables)) {
		names.push_back(text_form(t));
	}
	nb::list out;
	for (const std::string &line : incremental_view_option(view, select, names)) {
		out.append(py(line));
	}
	return out;
}

} // namespace

// The functions go on the submodule fetched by its full name, so the module passed in is not used.
void bind_recommendation_engine(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.recommendation_engine");
	m.def("recommend", &recommend, "query"_a,
	      "The recommendation report of a query: its join cycles and heavy inequality filters, with the model code "
	      "and SQL that would materialise them. Runs nothing.");
	// Both arguments may be None; leaving `refs` out means None, which makes collect start a new
	// dict.
	m.def("collect_concept_refs", &collect, "expr"_a.none(), "refs"_a.none() = nb::none(),
	      "The query variables an expression names, alias to reference, filled into `refs` when given.");
	m.def("find_cycles", &cycles, "adj"_a,
	      "The simple cycles of three or more nodes of an undirected graph, once per node set.");
	m.def("get_pk", &get_pk, "concept"_a, "The primary-key column of a concept.");
	m.def("default_rel_join_table_name", &default_rel_join_table_name, "r_obj"_a,
	      "The bridge table a relationship gets when no mapping has been resolved for it.");
	m.def("get_join_step_info", &join_step, "u"_a, "v"_a, "concept_refs"_a, "relationships"_a, "properties"_a,
	      "(table, source column, target column) of the join from alias u to alias v.");
	// The lambda turns the C++ JoinStep into a plain tuple, the same shape get_join_step_info
	// returns.
	m.def(
	    "get_rel_join_info", [](nb::handle rel) { return step_tuple(get_rel_join_info(rel)); }, "r_obj"_a,
	    "(table, source column, target column) of a relationship in its declared direction.");
	m.def("_incremental_view_option", &view_option, "view_name"_a, "select_sql"_a, "tables"_a);
	m.attr("_SELF_JOIN_NOTE") = kSelfJoinNote;
}

} // namespace kelvo
