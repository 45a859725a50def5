#pragma once
// What a model's concept registry holds, kept from one declaration to the next: which concepts
// lie below which through their parents, and which concepts hold members linking to which
// concept names. Each declaration asks both, and a walk over every concept (and every member)
// each time would make a declaration cost more the more came before it.
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace kelvo {

struct Concept;

// A change no watched dict reports, after which the index starts again from its registry: a
// concept's name, parents list or member table set anew, a member's link target or kind set.
void note_declaration_change();

// A field of any value whose every new value counts as such a change.
template <class Class, class T>
void noted_open_field(Class &cls, const char *name, nb::object T::*member) {
	cls.def_prop_rw(
	    name, [member](T &self) { return self.*member; },
	    [member](T &self, nb::object value) {
		    self.*member = std::move(value);
		    note_declaration_change();
	    },
	    nb::arg("value").none());
}

// A member's link fields, what decides which declarations sync it: set anew, the index hears of it.
template <class T, class Class>
void noted_link_fields(Class &cls) {
	cls.def_prop_rw(
	    "target_concept_name", [](T &m) { return text_or_none(m.target_concept_name); },
	    [](T &m, nb::handle value) {
		    m.target_concept_name = optional_text_value(value, "target_concept_name");
		    note_declaration_change();
	    },
	    nb::arg("value").none());
	cls.def_prop_rw(
	    "is_concept_to_concept", [](T &m) { return m.is_concept_to_concept; },
	    [](T &m, nb::handle value) {
		    int rc = PyObject_IsTrue(value.ptr());
		    if (rc < 0) {
			    throw nb::python_error();
		    }
		    m.is_concept_to_concept = rc == 1;
		    note_declaration_change();
	    },
	    nb::arg("value").none());
}

// Every concept with a path up its parents to `cpt` or to a concept of its name, in registry order,
// `cpt` itself left out; nullopt when `concepts` (a registry) cannot be indexed.
std::optional<nb::list> indexed_descendants(nb::handle cpt, const Concept &own, nb::handle concepts);

// The concepts of `concepts`, in registry order, that may hold a member linking concepts whose
// target is named in `targets`, or a member of a kind the index cannot read; no other concept
// holds such a member. nullopt when the registry cannot be indexed.
std::optional<nb::list> link_holders(nb::handle concepts, const std::set<std::string> &targets);

} // namespace kelvo
