// What a model does when the caller's transaction rolls back: the tables and columns made inside
// it are gone, so the concepts and members declared inside it go too, and the engine's catalog is
// rebuilt from what stays; the rules are evaluated again. A registration the engine took inside the transaction is
// undone that way; the foreign keys, which the engine cannot take back, were held back until a commit.
#include "kelvo/modelling/model/binders.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/sync/catalog_sync.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <cstdint>

namespace kelvo {

namespace {

bool declared_after(nb::handle decl, std::uint64_t begun_at) {
	if (Concept *c = as_concept(decl)) {
		return c->declared_at > begun_at;
	}
	if (Property *p = as_property(decl)) {
		return p->declared_at > begun_at;
	}
	if (Relationship *r = as_relationship(decl)) {
		return r->declared_at > begun_at;
	}
	return false; // a stand-in carries no serial: nothing says it was declared inside
}

// Takes `name` out of the concept's members and its attribute of that name.
void forget_member(nb::handle cpt, nb::handle members, nb::handle name) {
	if (PyDict_DelItem(members.ptr(), name.ptr()) != 0) {
		throw nb::python_error();
	}
	PyObject **dict = _PyObject_GetDictPtr(cpt.ptr());
	if (dict && *dict && PyDict_Contains(*dict, name.ptr()) == 1 && PyDict_DelItem(*dict, name.ptr()) != 0) {
		throw nb::python_error();
	}
}

bool forget_declared_after(Model &m, std::uint64_t begun_at) {
	bool changed = false;
	if (!m.concepts.is_valid() || m.concepts.is_none()) {
		return false;
	}
	for (nb::handle item : nb::list(m.concepts.attr("items")())) {
		if (declared_after(item[1], begun_at)) {
			m.concepts.attr("__delitem__")(item[0]);
			changed = true;
		}
	}
	for (nb::handle cpt : nb::list(m.concepts.attr("values")())) {
		Concept *c = as_concept(cpt);
		if (!c || !PyDict_Check(c->properties.ptr())) {
			continue;
		}
		for (nb::handle item : nb::list(nb::borrow<nb::dict>(c->properties).items())) {
			if (declared_after(item[1], begun_at)) {
				forget_member(cpt, c->properties, item[0]);
				changed = true;
			}
		}
	}
	if (m.primitive_bridge_names.is_valid() && PyDict_Check(m.primitive_bridge_names.ptr())) {
		nb::dict claims = nb::borrow<nb::dict>(m.primitive_bridge_names);
		for (nb::handle item : nb::list(claims.items())) {
			if (declared_after(item[1], begun_at)) {
				claims.attr("pop")(item[0]);
			}
		}
	}
	return changed;
}

void undo_rolled_back_declarations(nb::handle model, std::uint64_t begun_at) {
	Model *m = as_model(model);
	if (!m) {
		return;
	}
	// Rows the rules derived inside the transaction went with it.
	if (m->datalog_rules.is_valid() && !m->datalog_rules.is_none() && nb::len(m->datalog_rules) > 0) {
		m->datalog_dirty = true;
		m->datalog_data_dirty = true;
	}
	// What waits in the batch was queued inside the transaction (a BEGIN sends what came before).
	bool changed = m->pending_catalog_batch.is_valid() && !m->pending_catalog_batch.is_none();
	m->pending_catalog_batch.reset();
	changed = forget_declared_after(*m, begun_at) || changed;
	if (changed) {
		mark_schema_dirty(model);
		sync_catalog_to_cpp(model, true);
	}
}

} // namespace

void bind_transaction_undo(nb::module_ &) {
	set_rollback_hook(&undo_rolled_back_declarations);
}

} // namespace kelvo
