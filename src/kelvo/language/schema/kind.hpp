#pragma once
#include "kelvo/common/core/python.hpp"

#include <cstdint>

namespace kelvo {

// What a schema object is, for walkers that dispatch without probing Python attributes: the
// member declarations and their storage mappings. Concepts are expression nodes and carry
// ExprKind::Concept instead.
enum class SchemaKind : std::uint8_t {
	Property,
	Relationship,
	JoinTable,
	ForeignKey,
	PropertyDefinition,
	Other,
};

// The kind of `h` (subclasses included); SchemaKind::Other for anything that is not one of ours
// or not yet initialised.
SchemaKind schema_kind_of(nb::handle h);

// The ready instance of the bound class T (or of a subclass) that `h` is, else nullptr. One subtype
// test against the class object, which is looked up once: declarations ask this of every concept
// and member they pass over, and a lookup of the class by its C++ type costs a hash of its name.
template <class T>
T *bound_instance(nb::handle h) {
	static PyTypeObject *cls = nullptr;
	if (!cls) {
		nb::handle found = nb::type<T>();
		if (!found.is_valid()) {
			return nullptr; // not bound yet: nothing can be an instance of it
		}
		cls = reinterpret_cast<PyTypeObject *>(found.ptr());
	}
	PyObject *o = h.ptr();
	return o && PyType_IsSubtype(Py_TYPE(o), cls) && nb::inst_ready(h) ? nb::inst_ptr<T>(h) : nullptr;
}

// A member declaration: a Property or a Relationship.
inline bool is_member_declaration(nb::handle h) {
	SchemaKind k = schema_kind_of(h);
	return k == SchemaKind::Property || k == SchemaKind::Relationship;
}

} // namespace kelvo
