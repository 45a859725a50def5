// The regular-path-query marker: the OPTIONS node named "__vesk_rpq__" that stands in a path-query
// result's variable node and carries what the engine's walk needs.
#include "kelvo/compiler/node_lowering.hpp"
#include "kelvo/compiler/tree_helpers.hpp"

#include "kelvo/core/interp.hpp"
#include "kelvo/expr/concept_reference.hpp"
#include "kelvo/paths/path_walks.hpp"
#include "kelvo/schema/concept.hpp"
#include "vesk/nodetext/kinds.hpp"

namespace kelvo {

nt::Node rpq_marker(Lowering &, nb::handle result) {
	// The path query is not a node of ours: its fields are read as attributes.
	nb::object query = nb::cast<RpqPathResult &>(result).query;
	nb::object pattern = query.attr("pattern");
	std::string regex = field_text(pattern.attr("to_regex_string")());

	std::string end_alias, end_concept;
	nb::object end = query.attr("end");
	if (!end.is_none()) {
		ConceptReference *ref = as_concept_reference(end);
		nb::object cpt = ref ? ref->cpt : nb::borrow(end);
		Concept *c = as_concept(cpt);
		end_concept = c ? c->concept_name : field_text(cpt.attr("_concept_name"));
		end_alias = field_text(get_alias(end));
	}
	nb::object start_name = query.attr("start_concept_name");
	std::string start_concept = start_name.is_none() ? std::string() : field_text(start_name);

	std::string start_sql;
	nb::object start_where = query.attr("start_where");
	if (!start_where.is_none()) {
		// The start set as a compiled query over the start concept's key, under the filter.
		nb::object key = nb::getattr(query.attr("start_concept_obj"), query.attr("start_pk_prop"));
		nb::object start = query.attr("model").attr("select")(key);
		start.attr("where")(start_where);
		start_sql = field_text(start.attr("to_sql")());
	}

	std::vector<nt::Node> children;
	children.push_back(value_leaf(field_text(query.attr("selector_name"))));
	children.push_back(value_leaf(text_form(query.attr("k"))));
	children.push_back(value_leaf(field_text(query.attr("restrictor"))));
	children.push_back(leaf(nt::Kind::OPTIONS, escaped(end_alias), escaped(end_concept)));
	children.push_back(leaf(nt::Kind::OPTIONS, "", escaped(start_concept)));
	children.push_back(value_leaf(start_sql));
	for (const nb::object &value : items_of(query.attr("start_values"))) {
		children.push_back(value_leaf(text_form(value)));
	}
	for (const nb::object &spec : items_of(pattern.attr("collect_relationship_specs")())) {
		nb::object label = spec[nb::int_(0)], source = spec[nb::int_(1)], relationship = spec[nb::int_(2)];
		std::vector<nt::Node> name;
		name.push_back(value_leaf(field_text(relationship)));
		children.push_back(
		    nt::branch(nt::Kind::OPTIONS, escaped(field_text(label)), escaped(field_text(source)), std::move(name)));
	}
	return nt::branch(nt::Kind::OPTIONS, escaped(std::string(nt::kRpqMarkerName)), escaped(regex), std::move(children));
}

} // namespace kelvo
