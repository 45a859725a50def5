// kelvo_duckdb.std.alglib: algebraic properties and the cardinality bound of relationships.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/std/binders.hpp"

namespace kelvo {

namespace {

// The reference points into the object that rel holds, so it is good only while rel stays alive.
// The bindings let None through, so anything that is not a Relationship ends in this one
// TypeError.
Relationship &relationship_of(nb::handle rel) {
	Relationship *r = as_relationship(rel);
	if (!r) {
		raise_error(PyExc_TypeError, "alglib relation properties can only be declared on Relationship types.");
	}
	return *r;
}

void register_property(nb::handle rel, nb::handle prop) {
	Relationship &r = relationship_of(rel);
	// The set is made on the first declaration. Declaring the same word twice leaves one entry,
	// though the statement below is sent each time.
	if (!r.algebraic_properties.is_valid()) {
		r.algebraic_properties = nb::steal(PySet_New(nullptr));
	}
	// This runs outside the guard: an unhashable prop raises to the caller and nothing is sent.
	r.algebraic_properties.attr("add")(prop);
	// The word is recorded: every catalog rebuild sends it again, so a failure now is not lost.
	guard_ordinary(
	    [&] {
		    nb::list params;
		    params.append(r.name);
		    params.append(prop);
		    model_con(r.model)
		        .attr("execute")("SELECT vesk_register_relationship_property(?, ?);", params)
		        .attr("fetchall")();
	    },
	    [](nb::python_error &) {});
}

} // namespace

void bind_alglib(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.std.alglib");
	m.attr("Relationship") = nb::type<Relationship>();
	m.def("_register_property", &register_property, "rel"_a.none(), "prop"_a.none());
	for (const char *word : {"symmetric", "transitive", "reflexive", "irreflexive", "antisymmetric"}) {
		// The lambda copies only the pointer, which stays good after the loop because string
		// literals live as long as the program.
		m.def(word, [word](nb::handle rel) { register_property(rel, nb::str(word)); }, "rel"_a.none());
	}
	m.def(
	    "equivalence_relation",
	    [](nb::handle rel) {
		    nb::object module = nb::module_::import_("kelvo_duckdb.std.alglib");
		    for (const char *word : {"reflexive", "symmetric", "transitive"}) {
			    module.attr(word)(rel);
		    }
	    },
	    "rel"_a.none(), "Declares the relationship reflexive, symmetric and transitive.");
	m.def(
	    "max_cardinality",
	    [](nb::handle rel, nb::handle limit) {
		    // Called only for its TypeError, which must come before the attribute is written.
		    relationship_of(rel);
		    nb::setattr(rel, "_max_cardinality", limit);
	    },
	    "rel"_a.none(), "limit"_a.none() = 1, "The largest number of targets one source may have.");
}

} // namespace kelvo
