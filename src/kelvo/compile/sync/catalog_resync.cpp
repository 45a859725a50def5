// kelvo_duckdb.compiler.catalog_sync (rebuild): the full re-registration of one model after a
// clear of the database's shared catalog.
//
// The engine's clear leaves foreign keys standing, so the rebuild registers none of its own; it
// only asks again for the refused ones whose data may have arrived since.
#include "kelvo/compile/sync/catalog_resync.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/sync/binders.hpp"
#include "kelvo/compile/sync/catalog_sync.hpp"
#include "kelvo/compile/sync/rule_hooks.hpp"
#include "kelvo/database/catalog/catalog_batch.hpp"
#include "kelvo/database/proxy/column_cache.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/registration_rows.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <string>
#include <unordered_map>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.compiler.catalog_sync";
constexpr const char *kInternalClear = "_vesk_internal_catalog_clear";
constexpr const char *kClearStatement = "SELECT vesk_clear_catalog();";
constexpr const char *kMemberWalk = "catalog rebuild";

// Every concept's members by name, inherited ones included, each concept's worked out once per
// rebuild: first parent first, a later parent overriding an earlier one, and the concept's own
// members overriding every inherited one, each name keeping its first position.
class MemberTables {
public:
	nb::dict of(nb::handle cpt) {
		auto found = tables_.find(cpt.ptr());
		if (found != tables_.end()) {
			return found->second;
		}
		ParentWalk step(kMemberWalk, cpt);
		nb::dict members;
		for (nb::handle parent : concept_parents(cpt)) {
			merge(members, of(parent));
		}
		Concept *c = as_concept(cpt);
		if (!c) {
			raise_error(PyExc_TypeError, "a concept's parent is a Concept, got " + repr_text(cpt));
		}
		merge(members, c->properties);
		tables_.emplace(cpt.ptr(), members);
		return members;
	}

	// Whether a parent of `cpt` holds `name`, itself or through its own parents.
	bool inherited(nb::handle cpt, nb::handle name) {
		for (nb::handle parent : concept_parents(cpt)) {
			if (of(parent).contains(name)) {
				return true;
			}
		}
		return false;
	}

private:
	static void merge(nb::dict &into, nb::handle members) {
		if (!members.is_none() && PyDict_Update(into.ptr(), members.ptr()) != 0) {
			throw nb::python_error();
		}
	}

	// The concepts live in the model for the whole rebuild, so their addresses are stable keys.
	std::unordered_map<PyObject *, nb::dict> tables_;
};

Model &model_of(nb::handle model) {
	Model *m = as_model(model);
	if (!m) {
		raise_error(PyExc_TypeError, "the catalog rebuild is of a Model, got " + repr_text(model));
	}
	return *m;
}

bool present(const nb::object &field) {
	return field.is_valid() && !field.is_none();
}

// The connection's own instance dictionary (the proxy reads the clear's mark from there), or None
// for a connection that has none, such as a raw DuckDB connection: nothing reads a mark there.
nb::object own_dict(nb::handle con) {
	if (!_PyObject_GetDictPtr(con.ptr())) {
		return nb::none();
	}
	PyObject *d = PyObject_GenericGetDict(con.ptr(), nullptr);
	if (!d) {
		throw nb::python_error();
	}
	return nb::steal(d);
}

struct Resync {
	Resync(nb::handle model_obj, Model &state) : model(model_obj), m(state) {
	}

	nb::handle model;
	Model &m;
	nb::object con;
	// Where registrations go: outside the caller's open transaction, so a refusal aborts nothing.
	nb::object registrations;
	nb::object batch;
	MemberTables members;
	bool had_errors = false;

	void warn(const std::string &line) {
		had_errors = true;
		py_print("WARNING: failed to " + line);
	}

	// A parent's plain member whose column the subtype's table lacks: there is nothing to point at.
	bool lacks_inherited_column(nb::handle cpt, const Concept &c, nb::handle name, nb::handle member) {
		Property *p = as_property(member);
		Relationship *r = as_relationship(member);
		if (p ? p->is_concept_to_concept : !r || r->is_concept_to_concept || r->is_primitive_valued) {
			return false;
		}
		const std::optional<std::string> &column = p ? p->column_name : r->column_name;
		if (!column || column->empty() || !members.inherited(cpt, name)) {
			return false;
		}
		return !column_exists(p ? p->model : r->model, text_or_none(c.table_name),
		                      nb::str(column->data(), column->size()));
	}

	void register_concept(nb::handle cpt) {
		Concept *c = as_concept(cpt);
		if (!c) {
			raise_error(PyExc_TypeError, "a model's concept is a Concept, got " + repr_text(cpt));
		}
		add_row(batch, concept_row(cpt));
		if (std::optional<RegistrationRow> mark = synthetic_mark_row(cpt)) {
			add_row(batch, *mark);
		}
		for (auto [name, member] : members.of(cpt)) {
			guard_ordinary(
			    [&] {
				    if (lacks_inherited_column(cpt, *c, name, member)) {
					    return;
				    }
				    for (const RegistrationRow &row : member_rows(model, c->concept_name, name, member)) {
					    add_row(batch, row);
				    }
			    },
			    [&](nb::python_error &e) {
				    warn("register property " + text_of(name) + " on " + c->concept_name + ": " + error_text(e));
			    });
		}
	}

	// The mark keeps the proxy from bumping the epoch for our own clear: the rebuild takes one. A
	// catalog that could not be cleared would keep what this model no longer declares, so the
	// rebuild ends there.
	void clear_catalog() {
		nb::object marks = own_dict(con);
		if (!marks.is_none()) {
			marks[kInternalClear] = nb::bool_(true);
		}
		auto unmark = [&] {
			if (!marks.is_none()) {
				marks.attr("pop")(kInternalClear, nb::none());
			}
		};
		try {
			run_statement(con, kClearStatement);
		} catch (nb::python_error &e) {
			unmark();
			if (!is_ordinary(e)) {
				throw;
			}
			raise_from(e, PyExc_RuntimeError,
			           std::string("the catalog rebuild could not clear the engine's catalog: ") + kClearStatement +
			               " failed: " + error_text(e));
		}
		unmark();
	}

	void register_views() {
		if (!present(m.views)) {
			return;
		}
		for (nb::handle item : m.views.attr("items")()) {
			guard_ordinary([&] { issue_row(registrations, view_row(item[0], item[1])); },
			               [&](nb::python_error &e) {
				               // Not printed, as the rebuild has never printed them; kept on the model.
				               had_errors = true;
				               record_quiet_failure(model, "vesk_register_view for view " + repr_text(item[0]),
							                        error_text(e));
			               });
		}
	}

	void register_constraints() {
		if (!present(m.constraints)) {
			return;
		}
		for (nb::handle item : m.constraints.attr("items")()) {
			guard_ordinary([&] { issue_row(registrations, constraint_row(item[0], item[1])); },
			               [&](nb::python_error &e) {
				               warn("re-register constraint " + text_of(item[0]) + ": " + error_text(e));
			               });
		}
	}

	void run(bool force) {
		if (!force && !m.schema_dirty && m.synced_epoch && *m.synced_epoch == current_sync_epoch()) {
			return;
		}
		batch = new_catalog_batch();
		if (present(m.plan_cache)) {
			m.plan_cache.attr("clear")();
		}
		con = model_con(model);
		registrations = registration_connection(con);
		clear_catalog();
		// Taken after the clear and recorded as is: a clear by anyone after this one leaves us stale.
		std::int64_t my_epoch = bump_sync_epoch();
		register_views();
		if (present(m.concepts)) {
			for (nb::handle cpt : nb::list(m.concepts.attr("values")())) {
				guard_ordinary([&] { register_concept(cpt); },
				               [&](nb::python_error &e) {
					               Concept *c = as_concept(cpt);
					               warn("register concept " + (c ? c->concept_name : repr_text(cpt)) + ": " +
								        error_text(e));
				               });
			}
		}
		for (nb::handle f : flush_batch(batch, FlushRoute{registrations, con, false})) {
			warn("register " + text_of(f[0]) + repr_text(nb::tuple(nb::object(f[1]))) + ": " + text_of(f[2]));
		}
		if (present(m.extra_catalog_syncs)) {
			for (nb::handle sync : nb::list(m.extra_catalog_syncs)) {
				guard_ordinary([&] { sync(); },
				               [&](nb::python_error &e) { warn("re-run extra catalog sync: " + error_text(e)); });
			}
		}
		register_constraints();
		if (present(m.datalog_rules) && nb::len(m.datalog_rules) > 0) {
			call_module_function(kModule, "sync_datalog_rules", model);
		}
		// A key that still cannot register is no failure of the rebuild.
		call_module_function(kModule, "_retry_recorded_fk_failures", model);
		if (!had_errors) {
			m.synced_epoch = my_epoch;
			m.schema_dirty = false;
		}
	}
};

void sync_datalog_rules(nb::handle model) {
	rule_sync_hooks().sync_datalog_rules(model);
}

} // namespace

void sync_catalog_to_cpp_locked(nb::handle model, bool force) {
	Resync resync(model, model_of(model));
	resync.run(force);
}

void bind_catalog_resync(nb::module_ &m) {
	// `force` is any truth value, as Python callers pass it.
	m.def(
	    "_sync_catalog_to_cpp_locked",
	    [](nb::handle model, nb::handle force) { sync_catalog_to_cpp_locked(model, truthy(force)); }, "model"_a,
	    "force"_a.none());
	m.def("sync_datalog_rules", &sync_datalog_rules, "model"_a);
}

} // namespace kelvo
