// The regular-path-query marker: the OPTIONS node named "__vesk_rpq__" that stands in a path-query
// result's variable node and carries what the engine's walk needs.
#include "kelvo/compile/compiler/node_lowering.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "kelvo/language/paths/rpq_query.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "vesk/nodetext/kinds.hpp"

namespace kelvo {

namespace {

// The path query's fields: our RpqQuery's own, a stand-in's by attribute.
RpqQuery fields_of(nb::handle query) {
	// Both returns fill the struct by position, so a change in the order of its fields has to be
	// made in both lists.
	if (RpqQuery *q = as_rpq_query(query)) {
		return {q->start_values,      q->start_concept_name,
		        q->start_concept_obj, q->start_where,
		        q->start_pk_prop,     q->model,
		        q->pattern,           q->end,
		        q->selector_name,     q->k,
		        q->restrictor};
	}
	auto a = [&](const char *name) { return nb::object(query.attr(name)); };
	return {a("start_values"),      a("start_concept_name"),
	        a("start_concept_obj"), a("start_where"),
	        a("start_pk_prop"),     a("model"),
	        a("pattern"),           a("end"),
	        a("selector_name"),     a("k"),
	        a("restrictor")};
}

} // namespace

// Builds the marker in three steps: it resolves the end and start names, compiles the start filter
// if there is one, and then lays out the children in a fixed order. The marker name and the
// pattern's regex go on the node itself.
nt::Node rpq_marker(Lowering &, nb::handle result) {
	RpqQuery query = fields_of(nb::cast<RpqPathResult &>(result).query);
	std::string regex = field_text(query.pattern.attr("to_regex_string")());

	std::string end_alias, end_concept;
	// A path query without an end leaves both strings empty, and their node is still written
	// below.
	if (!query.end.is_none()) {
		ConceptReference *ref = as_concept_reference(query.end);
		// The end is either a variable over a concept or the concept itself; the alias is taken
		// from whichever was given.
		nb::object cpt = ref ? ref->cpt : query.end;
		Concept *c = as_concept(cpt);
		end_concept = c ? c->concept_name : field_text(cpt.attr("_concept_name"));
		end_alias = field_text(get_alias(query.end));
	}
	std::string start_concept =
	    query.start_concept_name.is_none() ? std::string() : field_text(query.start_concept_name);

	std::string start_sql;
	// Without a start filter the text stays empty, and its leaf still holds the place.
	if (!query.start_where.is_none()) {
		// The start set as a compiled query over the start concept's key, under the filter.
		nb::object key = nb::getattr(query.start_concept_obj, query.start_pk_prop);
		nb::object start = query.model.attr("select")(key);
		start.attr("where")(query.start_where);
		start_sql = field_text(start.attr("to_sql")());
	}

	// The first six children are pushed even when empty, so their positions do not move. Start
	// values and then relationship specs follow in varying number: two values and one spec give 6
	// + 2 + 1 = 9 children.
	std::vector<nt::Node> children;
	children.push_back(value_leaf(field_text(query.selector_name)));
	children.push_back(value_leaf(text_form(query.k)));
	children.push_back(value_leaf(field_text(query.restrictor)));
	children.push_back(leaf(nt::Kind::OPTIONS, escaped(end_alias), escaped(end_concept)));
	children.push_back(leaf(nt::Kind::OPTIONS, "", escaped(start_concept)));
	children.push_back(value_leaf(start_sql));
	for (const nb::object &value : items_of(query.start_values)) {
		children.push_back(value_leaf(text_form(value)));
	}
	for (const nb::object &spec : items_of(query.pattern.attr("collect_relationship_specs")())) {
		// Label and source go on the spec's node, and the relationship name becomes its only
		// child.
		nb::object label = spec[nb::int_(0)], source = spec[nb::int_(1)], relationship = spec[nb::int_(2)];
		std::vector<nt::Node> name;
		name.push_back(value_leaf(field_text(relationship)));
		children.push_back(
		    nt::branch(nt::Kind::OPTIONS, escaped(text_form(label)), escaped(field_text(source)), std::move(name)));
	}
	return nt::branch(nt::Kind::OPTIONS, escaped(std::string(nt::kRpqMarkerName)), escaped(regex), std::move(children));
}

} // namespace kelvo
