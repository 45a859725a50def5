// PropertyReference of kelvo_duckdb.expression: the node and its fields. What it does beyond them
// (navigation, the attribute-read rule, calls, `ref`, the path-pattern builders) reads the member's
// declaration and the concepts around it, so the schema gives the class that behaviour when it
// binds (language/schema/member_reference.hpp).
#include "kelvo/language/expr/property_reference.hpp"

#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/language/expr/schema_hooks.hpp"

#include "kelvo/language/expr/binders.hpp"
#include <unordered_set>
#include <vector>

namespace kelvo {

PropertyReference *as_property_reference(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<PropertyReference>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<PropertyReference>(h);
}

nb::object new_property_reference(nb::handle concept_ref, nb::handle name, nb::handle prop_obj) {
	return make_node(new PropertyReference(nb::borrow(concept_ref), nb::borrow(name), nb::borrow(prop_obj)));
}

bool names_own_concept(nb::handle prop_ref, nb::handle arg) {
	if (!is_concept_like(arg)) {
		return false;
	}
	nb::object arg_concept = is_concept_reference_object(arg) ? arg.attr("concept") : nb::borrow(arg);
	PropertyReference *ref = as_property_reference(prop_ref);
	nb::object owner = ref ? ref->concept_ref : prop_ref.attr("concept_ref");
	if (owner.is_none()) {
		return false;
	}
	nb::object owner_concept = is_concept_reference_object(owner) ? owner.attr("concept") : owner;
	// A fresh marker when the owner has no name, so that nothing matches it.
	nb::object marker = nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))();
	auto name_of = [](nb::handle concept_, nb::handle fallback) {
		return schema_hooks().concept_name(concept_, fallback);
	};
	nb::object owner_name = name_of(owner_concept, marker);
	auto named_owner = [&](nb::handle concept_) {
		int rc = PyObject_RichCompareBool(name_of(concept_, nb::none()).ptr(), owner_name.ptr(), Py_EQ);
		if (rc < 0) {
			throw nb::python_error();
		}
		return rc == 1;
	};
	if (named_owner(arg_concept)) {
		return true;
	}
	// Breadth first, concepts compared by identity: `==` on a concept builds a node.
	std::vector<nb::object> queue;
	size_t head = 0;
	auto enqueue_parents = [&](nb::handle concept_) {
		for (nb::handle parent : schema_hooks().concept_parents(concept_)) {
			queue.push_back(nb::borrow(parent));
		}
	};
	enqueue_parents(arg_concept);
	std::unordered_set<PyObject *> visited;
	while (head < queue.size()) {
		nb::object current = queue[head++];
		if (named_owner(current)) {
			return true;
		}
		if (visited.insert(current.ptr()).second) {
			enqueue_parents(current);
		}
	}
	return false;
}

void bind_property_reference(nb::module_ &m) {
	m.def("_names_this_propertys_own_concept", &names_own_concept, "prop_ref"_a.none(), "arg"_a.none());

	nb::class_<PropertyReference, BaseExpression> cls(
	    m, "PropertyReference", "A reference to a concept property in a query or definition expression.",
	    nb::type_slots(gc_slots<PropertyReference>()));
	cls.def(nb::init<nb::object, nb::object, nb::object>(), "concept_ref"_a.none(), "name"_a.none(),
	        "prop_obj"_a.none());
	open_field(cls, "concept_ref", &PropertyReference::concept_ref);
	open_field(cls, "name", &PropertyReference::name);
	open_field(cls, "_name", &PropertyReference::name_);
	open_field(cls, "prop_obj", &PropertyReference::prop_obj);
}

} // namespace kelvo
