// Where a member's rows would go, checked before its storage is made: a table another member or
// concept already keeps its rows in is not taken over.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <string>
#include <vector>

namespace kelvo {

namespace {

// Refuses, with a Python ValueError, storage for a member that would collide with rows kept for
// something else. Automatically named bridge tables are claimed in a dict on the model, from table
// name to member object, and a claim gives way only to a redeclaration or once its holder is no
// longer declared. Bridge tables are also compared with the concepts' own tables and with the
// columns the table already has. Foreign-key columns are compared with the identity columns of the
// table they would be written to. Apart from recording claims, the checks change nothing and
// simply return when there is no conflict.
std::string member_owner(nb::handle member) {
	if (Relationship *r = as_relationship(member)) {
		return "relationship " + repr_of(r->name) + " of " + repr_of_text(r->source_concept_name.value_or("?"));
	}
	if (Property *p = as_property(member)) {
		return "property " + repr_of_text(p->name) + " of " + repr_of_text(p->source_concept_name.value_or("?"));
	}
	return repr_of(member);
}

// The same member declared again (a new object under the same name on the same concept) takes
// over what its earlier declaration claimed.
bool same_declaration(nb::handle a, nb::handle b) {
	if (a.is(b)) {
		return true;
	}
	// For anything but two relationships one of these is null, so a property matches only itself,
	// by the test above. The names are Python objects, hence equal() rather than ==.
	Relationship *x = as_relationship(a), *y = as_relationship(b);
	return x && y && x->source_concept_name == y->source_concept_name && x->name.equal(y->name);
}

// A claim stands while its member is still declared: a member whose declaration failed, or that
// was taken out since, no longer keeps rows in the table.
bool still_declared(nb::handle model, nb::handle member) {
	Relationship *r = as_relationship(member);
	// Without a relationship and its source concept there is nothing to look the member up by, so
	// the claim is kept.
	if (!r || !r->source_concept_name) {
		return true;
	}
	nb::object cpt = model_concept_named(model, r->source_concept_name);
	nb::object members = cpt.is_none() ? nb::none() : concept_members(cpt);
	// The entry must be this very object. A relationship replaced under its own name has therefore
	// lost its claim, and so has one whose concept is gone, because None fails the dict check.
	return PyDict_Check(members.ptr()) && nb::borrow<nb::dict>(members).get(r->name, nb::none()).is(member);
}

// The concept whose own table `table` is, if any.
nb::object concept_with_table(nb::handle model, const std::string &table) {
	nb::object concepts = model_concepts(model);
	if (concepts.is_none()) {
		return nb::none();
	}
	// Both sides are lowercased, so a bridge named Orders collides with a concept table named
	// orders.
	std::string wanted = lower_text(table);
	for (nb::handle cpt : table_values(concepts)) {
		Concept *c = as_concept(cpt);
		if (c && !c->cte_backed() && c->table_name && lower_text(*c->table_name) == wanted) {
			return nb::borrow(cpt);
		}
	}
	return nb::none();
}

} // namespace

nb::dict bridge_claims(nb::handle model) {
	nb::object claims = state_get(model, &Model::primitive_bridge_names, "_primitive_bridge_names");
	if (!claims.is_valid() || claims.is_none()) {
		// The new dict is put on the model as well as returned, because claim_auto_named_bridge
		// writes into what it gets from here.
		claims = nb::dict();
		state_set(model, &Model::primitive_bridge_names, "_primitive_bridge_names", claims);
	}
	return nb::borrow<nb::dict>(claims);
}

void claim_auto_named_bridge(nb::handle self, const std::string &owner, const std::string &table) {
	Relationship &r = rel_of(self);
	nb::dict claims = bridge_claims(r.model);
	nb::str key(table.data(), table.size());
	nb::object claimant = claims.get(key, nb::none());
	// All three must hold for a refusal: somebody holds the name, it is not an earlier declaration
	// of this member, and that holder is still declared.
	if (!claimant.is_none() && !same_declaration(claimant, self) && still_declared(r.model, claimant)) {
		raise_error(PyExc_ValueError, owner + " would keep its rows in the automatically named bridge table " +
		                                  repr_of_text(table) + ", which is already the bridge of " +
		                                  member_owner(claimant) +
		                                  " -- two relationships cannot share one bridge. Give one of them an explicit "
		                                  "mapped_to=JoinTable(table_name, source_key, target_key).");
	}
	// Reached for a free name, a redeclaration or a lapsed claim; the last two are overwritten. A
	// refusal above leaves the earlier claim in place.
	claims[key] = self;
}

void check_bridge_table(nb::handle model, const std::string &owner, const std::string &table,
                        const std::vector<std::string> &key_columns) {
	// Tested before the columns, since a concept's table could happen to have all the key columns
	// and pass as a bridge.
	nb::object cpt = concept_with_table(model, table);
	if (!cpt.is_none()) {
		raise_error(PyExc_ValueError, owner + ": the bridge table " + repr_of_text(table) +
		                                  " is the table of concept " + repr_of_text(concept_name_text(cpt)) +
		                                  ", not a bridge -- map the member onto a table of its own.");
	}
	nb::object columns = table_columns_cached(model, nb::str(table.data(), table.size()));
	if (columns.is_none()) {
		return; // no such table yet: the bridge makes it
	}
	// Only missing key columns matter: a table with further columns is accepted. The first missing
	// one raises, with the table's columns listed.
	for (const std::string &key : key_columns) {
		if (!column_exists(model, nb::str(table.data(), table.size()), nb::str(key.data(), key.size()))) {
			std::string listed;
			for (nb::handle c : columns) {
				listed += (listed.empty() ? "" : ", ") + text_of(c);
			}
			raise_error(PyExc_ValueError, owner + ": the bridge table " + repr_of_text(table) +
			                                  " exists and is not a bridge of this member: it has no column " +
			                                  repr_of_text(key) + " (its columns: " + listed +
			                                  ") -- map the member onto a table of its own.");
		}
	}
}

void check_foreign_key_column(nb::handle holder, nb::handle member, const std::string &owner,
                              const std::string &column) {
	Concept *c = as_concept(holder);
	if (!c || column.empty()) {
		return;
	}
	ForeignKey *fk = nullptr;
	if (Property *p = as_property(member)) {
		fk = as_foreign_key(p->mapped_to);
	} else if (Relationship *r = as_relationship(member)) {
		fk = as_foreign_key(r->mapped_to);
	}
	// A foreign key marked as sharing the identity is meant to sit on that column, so the
	// comparison does not apply.
	if (fk && fk->shares_identity) {
		return;
	}
	nb::dict scheme = identity_scheme(holder);
	std::vector<std::string> identity;
	for (auto [key, kind] : scheme) {
		// A key's own member is the one member whose column the identity column is.
		if (Property *p = as_property(member);
		    p && text_of(key) == p->name && p->source_concept_name == c->concept_name) {
			return;
		}
		identity.push_back(identity_key_column(holder, key));
	}
	// A single key serves as the identity by its own column. With keys a and b the list is their
	// two columns plus id; with no keys it is id alone.
	if (scheme.size() != 1) {
		identity.push_back("id"); // the generated identity column
	}
	for (const std::string &col : identity) {
		if (lower_text(col) == lower_text(column)) {
			raise_error(PyExc_ValueError, owner + ": its foreign-key column " + repr_of_text(column) + " on table " +
			                                  repr_of_text(c->table()) + " is the identity column of concept " +
			                                  repr_of_text(c->concept_name) +
			                                  " -- writing the link would change which entity the row is. Give "
			                                  "the member a column of its own.");
		}
	}
}

} // namespace kelvo
