// kelvo_duckdb.concept_union: a concept whose entities are those of several ordinary concepts,
// read through a view that stacks their keys and tags each row with its member's name.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/registration_rows.hpp"

#include <string>

namespace kelvo {

namespace {

// Refuses a bad argument list before concept_union takes its hold or touches the database. The
// first loop also proves that as_concept is non-null for each member, which later code relies on
// when it dereferences the result unchecked.
void check_members(nb::handle concepts) {
	size_t n = nb::len(concepts);
	if (n < 2) {
		raise_error(PyExc_ValueError, "concept_union(...) requires at least 2 concept types, got " + std::to_string(n));
	}
	nb::object model;
	for (nb::handle c : concepts) {
		Concept *member = as_concept(c);
		if (!member) {
			raise_error(PyExc_TypeError,
			            "concept_union(...) member " + repr_text(c) +
			                " is not a concrete Concept -- primitive/value types cannot be union members");
		}
		nb::str name(member->concept_name.c_str());
		if (member->concept_union()) {
			raise_error(PyExc_NotImplementedError,
			            "concept_union(...) of a concept_union (" + repr_text(name) + ") is not supported yet");
		}
		// Each branch of the view exposes one key column as id, so a member may declare one key or
		// none, but not two.
		if (nb::len(member->identify_by) > 1) {
			raise_error(PyExc_ValueError,
			            "concept_union(...) member " + repr_text(name) +
			                " has a composite identify_by -- composite primary keys are not supported "
			                "for union members in v1");
		}
		// The first member sets the model and the others are compared with it by object identity,
		// not equality.
		if (!model.is_valid()) {
			model = member->model;
		} else if (!member->model.is(model)) {
			raise_error(PyExc_ValueError, "concept_union(...) members must all belong to the same Model");
		}
	}
	// Duplicates are found by exact concept name. The member map built in concept_union is keyed
	// by that name too, so a repeat would overwrite its own entry there.
	nb::set names;
	for (nb::handle c : concepts) {
		nb::str name(as_concept(c)->concept_name.c_str());
		if (names.contains(name)) {
			raise_error(PyExc_ValueError, "concept_union(...) received the same concept more than once");
		}
		names.add(name);
	}
}

// Whether the view of one of this model's concept unions holds `name` (names compare without case).
bool union_view_of_model(nb::handle model, const std::string &name) {
	nb::object concepts = model_concepts(model);
	std::string wanted = lower_text(name);
	for (nb::handle c : nb::list(concepts.attr("values")())) {
		// An entry that as_concept does not recognise is passed over rather than dereferenced.
		Concept *member = as_concept(c);
		if (member && member->concept_union() && lower_text(member->table()) == wanted) {
			return true;
		}
	}
	return false;
}

// The union's name: the caller's, else one made of its members' names, with "_2", "_3", ... added
// past the names the model's concepts and unions hold. A table or view of the caller's is never
// replaced: a name the caller gave that one holds is refused, a made-up one passed over.
nb::object free_name(nb::handle model, nb::handle concepts, nb::handle name) {
	std::string base;
	// None and an empty name both count as not given. Members Person and Company then produce
	// "union_person_company".
	bool given = !name.is_none() && truthy(name);
	if (given) {
		base = text_of(name);
	} else {
		base = "union";
		for (nb::handle c : concepts) {
			base += "_" + lower_text(as_concept(c)->concept_name);
		}
	}
	nb::object taken = state_attr(model, &Model::concepts, "_concepts");
	// The second test catches what an exact lookup can miss: with a union over the view "Party"
	// declared, the candidate "party" counts as held.
	auto held_by_model = [&](const std::string &candidate) {
		return nb::cast<bool>(taken.attr("__contains__")(candidate)) || union_view_of_model(model, candidate);
	};
	// Only a relation from outside the model is refused here. A given name the model itself holds
	// falls through to the loop below and gets a suffix.
	if (given && !held_by_model(base) && relation_name_taken(model, base)) {
		raise_error(PyExc_ValueError, "concept_union(..., name=" + repr_text(nb::str(base.c_str())) +
		                                  ") would replace the table or view " + repr_text(nb::str(base.c_str())) +
		                                  ", which this model did not make; give the union another name");
	}
	std::string candidate = base;
	// The bare base is tried first. If "Party" is held by the model and "Party_2" is a table in
	// the database, the result is "Party_3".
	for (int n = 2; held_by_model(candidate) || relation_name_taken(model, candidate); ++n) {
		candidate = base + "_" + std::to_string(n);
	}
	return nb::str(candidate.c_str());
}

// Validates, picks the name, creates the view, checks its ids for collisions, and only then builds
// and registers the concept, so a collision leaves no union concept behind.
nb::object concept_union(nb::args concepts, nb::handle name) {
	check_members(concepts);
	nb::object model = as_concept(concepts[0])->model;
	// The name chosen and the view made together, so two threads never take one name.
	LibraryWork work(model_connection(model), "concept_union");
	nb::object view = free_name(model, concepts, name);
	nb::dict members;
	std::string branches;
	for (nb::handle c : concepts) {
		Concept &member = *as_concept(c);
		nb::object pk = get_pk_column(c);
		members[nb::str(member.concept_name.c_str())] = nb::make_tuple(text_or_none(member.table_name), pk);
		if (!branches.empty()) {
			branches += "\nUNION ALL\n";
		}
		// Keys are cast to VARCHAR so that members with different key types stack in one column.
		// As a result, integer 1 in one table and text '1' in another are the same id. A Person
		// branch keyed on id ends up tagging its rows 'Person'.
		branches += "SELECT CAST(" + quote_identifier(text_of(pk)) + " AS VARCHAR) AS id, " +
		            sql_string_literal(member.concept_name) + " AS concept_type FROM " +
		            quote_identifier(member.table());
	}
	nb::object con = model_connection(model);
	std::string quoted = quote_identifier(text_of(view));
	con.attr("execute")("CREATE OR REPLACE VIEW " + quoted + " AS\n" + branches + ";");
	nb::object counts = fetch_one(con, nb::str(("SELECT count(*), count(DISTINCT id) FROM " + quoted).c_str()));
	// Ids 1, 2 in one member and 2, 3 in another give total 4 and distinct 3, reported as 1
	// collision. Empty members give 0 and 0 and pass. A NULL id counts in total but not in
	// distinct, so it is refused as well. The view stores no rows, so this covers only what the
	// tables hold now.
	long total = nb::cast<long>(counts[0]), distinct = nb::cast<long>(counts[1]);
	if (total != distinct) {
		// A view that failed its check would still be found by later queries of the name.
		guard_ordinary([&] { con.attr("execute")("DROP VIEW IF EXISTS " + quoted); }, [](nb::python_error &) {});
		// An ordinary failure of the drop is swallowed above, so the caller still gets the
		// collision error raised here.
		std::string listed;
		for (nb::handle c : concepts) {
			listed += (listed.empty() ? "" : ", ") + as_concept(c)->concept_name;
		}
		raise_error(PyExc_ValueError, "concept_union(" + listed + ") members have " + std::to_string(total - distinct) +
		                                  " colliding id value(s) across their tables at declaration time -- union "
		                                  "members must have disjoint identity values");
	}
	// Built with sync off because the view already stands where a concept's table would be;
	// syncing would try to create a table of that name.
	nb::object cpt = nb::type<Concept>()(model, view, "table_name"_a = view, "sync"_a = false);
	Concept &union_concept = *as_concept(cpt);
	// These marks set the concept apart from one with its own table: restore_missing_concept_table
	// skips such concepts, and check_members refuses a union as a member of another.
	union_concept.is_cte_backed = true;
	union_concept.is_concept_union = true;
	nb::setattr(cpt, "_union_members", members);
	nb::dict registered;
	// Each pair is a member name, matching a column alias of the view, and the word used in its
	// reading. For a view Party the readings are "{Concept:Party} has id" and "{Concept:Party} has
	// type", the latter over concept_type.
	for (auto [member, words] : {std::pair{"id", "id"}, std::pair{"concept_type", "type"}}) {
		nb::object prop = new_property(model, "{Concept:" + text_of(view) + "} has " + words, nb::str(member),
		                               nb::str(member), false);
		nb::borrow<nb::dict>(union_concept.properties)[member] = prop;
		registered[member] = prop;
	}
	register_cte_concept(model, cpt, registered);
	// Unlike declare_cte_concept, which puts back the flag it found, this leaves the schema marked
	// dirty, as a view was added to the database.
	mark_schema_dirty(model);
	// Reached only when every step above succeeded; an exception unwinds work without this call.
	work.done();
	return cpt;
}

} // namespace

void bind_concept_union(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.concept_union");
	// Positional arguments are collected as members, so name can be passed only by keyword.
	m.def("concept_union", &concept_union, "concepts"_a, nb::kw_only(), "name"_a.none() = nb::none(),
	      "A concept whose entities are those of all the given concepts, usable wherever a concept is: Party = "
	      "concept_union([Person, Company]).");
}

} // namespace kelvo
