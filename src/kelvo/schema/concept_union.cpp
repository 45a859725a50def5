// kelvo_duckdb.concept_union: a concept whose entities are those of several ordinary concepts,
// read through a view that stacks their keys and tags each row with its member's name.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/compiler/compiler_utils.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/schema/concept.hpp"

#include <string>

namespace kelvo {

namespace {

// Refuses unsuitable members before any name is chosen or SQL is run. The first pass settles that
// all members are plain concepts of one model; only then can the second pass treat equal names as
// the same concept given twice.
void check_members(nb::handle concepts) {
	size_t n = nb::len(concepts);
	if (n < 2) {
		raise_error(PyExc_ValueError, "concept_union(...) requires at least 2 concept types, got " + std::to_string(n));
	}
	nb::object model;
	for (nb::handle c : concepts) {
		if (!as_concept(c)) {
			raise_error(PyExc_TypeError,
			            "concept_union(...) member " + repr_text(c) +
			                " is not a concrete Concept -- primitive/value types cannot be union members");
		}
		nb::object name = c.attr("_concept_name");
		if (truthy(attr_or(c, "_is_concept_union", nb::bool_(false)))) {
			raise_error(PyExc_NotImplementedError,
			            "concept_union(...) of a concept_union (" + repr_text(name) + ") is not supported yet");
		}
		// The view exposes a single id column, so a key of several columns has no place in it. An
		// empty identify_by passes this test.
		if (nb::len(nb::object(c.attr("identify_by"))) > 1) {
			raise_error(PyExc_ValueError,
			            "concept_union(...) member " + repr_text(name) +
			                " has a composite identify_by -- composite primary keys are not supported "
			                "for union members in v1");
		}
		// The first member sets the model and later ones are compared by object identity, not by
		// equality.
		if (!model.is_valid()) {
			model = c.attr("model");
		} else if (!c.attr("model").is(model)) {
			raise_error(PyExc_ValueError, "concept_union(...) members must all belong to the same Model");
		}
	}
	nb::set names;
	for (nb::handle c : concepts) {
		nb::object name = c.attr("_concept_name");
		if (names.contains(name)) {
			raise_error(PyExc_ValueError, "concept_union(...) received the same concept more than once");
		}
		names.add(name);
	}
}

// Picks a concept name that the model does not use yet. Customer and Supplier without a given name
// yield "union_customer_supplier"; if that is taken, "union_customer_supplier_2" is tried, then
// "_3" and so on. A name supplied by the caller gets the same suffixes instead of being refused.
nb::object free_name(nb::handle model, nb::handle concepts, nb::handle name) {
	std::string base;
	if (!name.is_none() && truthy(name)) {
		base = text_of(name);
	} else {
		base = "union";
		for (nb::handle c : concepts) {
			base += "_" + text_of(nb::str(c.attr("_concept_name")).attr("lower")());
		}
	}
	nb::object taken = model.attr("_concepts");
	std::string candidate = base;
	for (int n = 2; nb::cast<bool>(taken.attr("__contains__")(candidate)); ++n) {
		candidate = base + "_" + std::to_string(n);
	}
	return nb::str(candidate.c_str());
}

// Builds the view first, verifies its ids, and only then creates the concept, so a refused union
// adds no concept to the model.
nb::object concept_union(nb::args concepts, nb::handle name) {
	check_members(concepts);
	nb::object model = concepts[0].attr("model");
	nb::object view = free_name(model, concepts, name);
	nb::dict members;
	std::string branches;
	for (nb::handle c : concepts) {
		nb::object pk = get_pk_column(c);
		// Maps each member's name to its table and key column. The name is the same text the view
		// puts in concept_type, so a row's tag leads back to the table it came from.
		members[c.attr("_concept_name")] = nb::make_tuple(c.attr("table_name"), pk);
		if (!branches.empty()) {
			branches += "\nUNION ALL\n";
		}
		// The cast gives every branch the same id type whatever the member's key type is. It also
		// means the integer 1 in one table and the text '1' in another become equal ids. UNION ALL
		// keeps such duplicates, which the count below needs to detect them.
		branches += "SELECT CAST(" + quote_identifier(text_of(pk)) + " AS VARCHAR) AS id, " +
		            sql_string_literal(text_of(c.attr("_concept_name"))) + " AS concept_type FROM " +
		            quote_identifier(text_of(c.attr("table_name")));
	}
	nb::object con = model.attr("con");
	std::string quoted = quote_identifier(text_of(view));
	con.attr("execute")("CREATE OR REPLACE VIEW " + quoted + " AS\n" + branches + ";");
	// Compares all rows with distinct ids: 10 rows holding 8 distinct ids are reported as 2
	// colliding values. A NULL id is counted by count(*) but not by count(DISTINCT id), so it also
	// makes the totals differ. The test runs once, here, and does not watch rows added later.
	nb::object counts = con.attr("execute")("SELECT count(*), count(DISTINCT id) FROM " + quoted).attr("fetchone")();
	long total = nb::cast<long>(counts[0]), distinct = nb::cast<long>(counts[1]);
	if (total != distinct) {
		// A view that failed its check would still be found by later queries of the name.
		guard_ordinary([&] { con.attr("execute")("DROP VIEW IF EXISTS " + quoted); }, [](nb::python_error &) {});
		std::string listed;
		for (nb::handle c : concepts) {
			listed += (listed.empty() ? "" : ", ") + text_of(c.attr("_concept_name"));
		}
		raise_error(PyExc_ValueError, "concept_union(" + listed + ") members have " + std::to_string(total - distinct) +
		                                  " colliding id value(s) across their tables at declaration time -- union "
		                                  "members must have disjoint identity values");
	}
	// The view already serves as storage, so the concept is given the view's name as its table
	// name, and sync is off for it and for the two properties below.
	nb::object cpt =
	    module_attr("kelvo_duckdb.concept", "Concept")(model, view, "table_name"_a = view, "sync"_a = false);
	nb::setattr(cpt, "_is_cte_backed", nb::bool_(true));
	nb::setattr(cpt, "_is_concept_union", nb::bool_(true));
	nb::setattr(cpt, "_union_members", members);
	nb::object property = module_attr("kelvo_duckdb.property", "Property");
	nb::dict registered;
	for (auto [member, words] : {std::pair{"id", "id"}, std::pair{"concept_type", "type"}}) {
		nb::object prop = property(model, "{Concept:" + text_of(view) + "} has " + words, "column_name"_a = member,
		                           "short_name"_a = member, "sync"_a = false);
		// property_init returns without attaching anything when it finds no owner for its text.
		// Writing the entry here puts both members on the concept in either case, under the column
		// names the view exposes.
		nb::borrow<nb::dict>(cpt.attr("properties"))[member] = prop;
		registered[member] = prop;
	}
	// Registration comes last because it is handed the finished concept together with both of its
	// properties.
	call_module_function("kelvo_duckdb.compiler.catalog_sync", "register_cte_concept", model, cpt, registered);
	nb::setattr(model, "_schema_dirty", nb::bool_(true));
	return cpt;
}

} // namespace

void bind_concept_union(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.concept_union");
	m.def("concept_union", &concept_union, "concepts"_a, nb::kw_only(), "name"_a.none() = nb::none());
}

} // namespace kelvo
