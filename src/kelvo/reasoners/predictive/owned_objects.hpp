#pragma once
// The tables and views the predictive reasoner makes under names it is given or derives from an
// estimator's name. Each carries its purpose as its comment from the moment it is made; a later
// run replaces only an object of its name that carries that same mark, and refuses any other
// before it has touched anything. The checks are reads, so a refusal inside the caller's own
// transaction leaves that transaction as it was.
#include "kelvo/common/core/python.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvo::predictive {

enum class ObjectKind { Table, View };

struct OwnedObject {
	std::string name;
	// What the object is for, as its comment says it ("prediction table", "flatten view", ...).
	std::string purpose;
};

// ValueError naming the object, what it is and `caller` when a table or view of that name is not
// one made for that purpose. Reads only.
void check_owned(nb::handle con, const std::vector<OwnedObject> &objects, const std::string &caller);

// What check_owned finds for one object: the kind of an earlier one of ours, or nullopt for none.
std::optional<ObjectKind> owned_kind(nb::handle con, const OwnedObject &o, const std::string &caller);

// Makes way for `o` as a `kind` (the check above has passed): an earlier one of another kind is
// dropped, since a CREATE OR REPLACE of one kind fails over the other. Refuses as check_owned does.
void clear_owned(nb::handle con, const OwnedObject &o, ObjectKind kind, const std::string &caller);

// Records `o`, just made as a `kind`, as made for its purpose.
void mark_owned(nb::handle con, const OwnedObject &o, ObjectKind kind);

// clear_owned, then `create` (a statement that makes the object), then mark_owned. With `found`,
// what owned_kind found just before stands for the read.
void create_owned(nb::handle con, const OwnedObject &o, ObjectKind kind, const std::string &create,
                  const std::string &caller);
void create_owned(nb::handle con, const OwnedObject &o, ObjectKind kind, const std::string &create,
                  std::optional<ObjectKind> found);

} // namespace kelvo::predictive
