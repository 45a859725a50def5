// kelvo_duckdb.compiler.catalog_sync (rebuild): the full re-registration of one model after a
// clear of the database's shared catalog, and the entry that takes its locks.
//
// The engine's clear leaves foreign keys standing, so the rebuild registers none of its own; it
// only asks again for the refused ones whose data may have arrived since.
#include "kelvo/bindings/submodules.hpp"
#include "kelvo/catalog/binders.hpp"
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/pyio.hpp"
#include "kelvo/core/recursion.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/schema/mapping_text.hpp"
#include "kelvo/schema/member_fields.hpp"
#include "kelvo/schema/property.hpp"
#include "kelvo/schema/relationship.hpp"

#include <string>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.compiler.catalog_sync";
constexpr const char *kInternalClear = "_vesk_internal_catalog_clear";

// The generic attribute lookup: model objects answer unknown names through hooks (a concept's
// member lookup probes columns and can make members), which a walker must never set off.
PyObject *generic_get(nb::handle obj, const char *name) {
	nb::str key(name);
	return PyObject_GenericGetAttr(obj.ptr(), key.ptr());
}

// Invalid when the attribute is absent.
nb::object probe(nb::handle obj, const char *name) {
	return generic_attr_opt(obj, name);
}

nb::object probe_or(nb::handle obj, const char *name, nb::handle fallback) {
	nb::object value = probe(obj, name);
	return value.is_valid() ? value : nb::borrow(fallback);
}

// A field the rebuild cannot do without: its absence is the AttributeError of the lookup.
nb::object field(nb::handle obj, const char *name) {
	PyObject *value = generic_get(obj, name);
	if (!value) {
		throw nb::python_error();
	}
	return nb::steal(value);
}

std::string concept_label(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return c->concept_name;
	}
	nb::object name = probe(cpt, "_concept_name");
	return text_of(name.is_valid() ? nb::handle(name) : cpt);
}

// Concepts on the current path of one walk over `extends`: a cycle ends the walk with an error
// naming it, instead of recursing without bound.
class HierarchyPath {
public:
	struct Step {
		Step(HierarchyPath &path, nb::handle cpt) : path_(path), guard_("walk over concept parents") {
			for (PyObject *p : path_.on_path_) {
				if (p == cpt.ptr()) {
					std::string names;
					bool on = false;
					for (PyObject *q : path_.on_path_) {
						on = on || q == cpt.ptr();
						if (on) {
							names += concept_label(q) + " -> ";
						}
					}
					raise_error(PyExc_ValueError,
					            "the parents of concept " +
					                nb::cast<std::string>(nb::repr(nb::str(concept_label(cpt).c_str()))) +
					                " form a cycle: " + names + concept_label(cpt));
				}
			}
			path_.on_path_.push_back(cpt.ptr());
		}
		~Step() {
			path_.on_path_.pop_back();
		}
		Step(const Step &) = delete;
		Step &operator=(const Step &) = delete;

	private:
		HierarchyPath &path_;
		RecursionGuard guard_;
	};

private:
	std::vector<PyObject *> on_path_;
};

nb::list parents_of(nb::handle cpt) {
	if (as_concept(cpt)) {
		return concept_parents(cpt);
	}
	nb::object extends = field(cpt, "extends");
	return extends.is_none() ? nb::list() : nb::list(extends);
}

// Our concepts' member tables are read directly; a stand-in's through the generic lookup.
nb::object members_field(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return c->properties;
	}
	return field(cpt, "properties");
}

nb::object table_field(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return text_or_none(c->table_name);
	}
	return field(cpt, "table_name");
}

nb::object name_field(nb::handle cpt) {
	if (Concept *c = as_concept(cpt)) {
		return nb::str(c->concept_name.c_str());
	}
	return field(cpt, "_concept_name");
}

nb::object column_field(nb::handle member) {
	if (Property *p = as_property(member)) {
		return text_or_none(p->column_name);
	}
	if (Relationship *r = as_relationship(member); r && r->column_name) {
		return nb::str(r->column_name->c_str());
	}
	return field(member, "column_name");
}

// Members by name, first parent first; a later parent overrides an earlier one and the concept's
// own members override every inherited one, each keeping the earlier position.
void all_properties(nb::handle cpt, nb::dict &into, HierarchyPath &path) {
	HierarchyPath::Step step(path, cpt);
	nb::list parents = parents_of(cpt);
	for (nb::handle p : parents) {
		nb::dict inherited;
		all_properties(p, inherited, path);
		into.attr("update")(inherited);
	}
	into.attr("update")(members_field(cpt));
}

void inherited_names(nb::handle cpt, nb::set &into, HierarchyPath &path) {
	HierarchyPath::Step step(path, cpt);
	nb::object extends = as_concept(cpt) ? nb::object(concept_parents(cpt)) : probe_or(cpt, "extends", nb::none());
	if (extends.is_none()) {
		return;
	}
	for (nb::handle p : extends) {
		for (nb::handle name : members_field(p)) {
			into.add(name);
		}
		inherited_names(p, into, path);
	}
}

nb::dict get_all_properties(nb::handle cpt) {
	HierarchyPath path;
	nb::dict out;
	all_properties(cpt, out, path);
	return out;
}

nb::set get_inherited_property_names(nb::handle cpt) {
	HierarchyPath path;
	nb::set out;
	inherited_names(cpt, out, path);
	return out;
}

std::string key_columns(nb::handle cpt) {
	nb::object scheme =
	    as_concept(cpt) ? nb::object(identity_scheme(cpt)) : nb::borrow(cpt).attr("get_identity_scheme")();
	nb::object props = as_concept(cpt) ? as_concept(cpt)->properties : probe(cpt, "properties");
	std::string out;
	bool any = false;
	for (nb::handle key : scheme) {
		nb::object column = nb::borrow(key);
		if (props.is_valid() && !props.is_none() && truthy(props.attr("__contains__")(key))) {
			nb::object member = props[key];
			nb::object declared = as_property(member) ? text_or_none(as_property(member)->column_name)
			                                          : probe_or(member, "column_name", nb::none());
			if (!declared.is_none()) {
				column = declared;
			}
		}
		out += (any ? "," : "") + text_of(column);
		any = true;
	}
	return any ? out : "id";
}

std::string parent_names(nb::handle cpt) {
	std::string out;
	bool any = false;
	for (nb::handle p : parents_of(cpt)) {
		out += (any ? "," : "") + text_of(name_field(p));
		any = true;
	}
	return out;
}

bool is_relationship(nb::handle member) {
	return is_relationship_like(member);
}

// The "JT:" text of a bridge, after the bridge's qualification is resolved against the model;
// a resolved copy replaces the member's own entries for this concept.
nb::object join_table_mapping(nb::handle model, nb::handle member, nb::handle mapped, nb::handle name,
                              nb::handle concept_name, nb::handle target) {
	Relationship *rel = as_relationship(member);
	nb::object bridge;
	if (rel) {
		bridge = relationship_bridge_for(*rel, concept_name);
	} else {
		nb::object bridge_for = probe(member, "bridge_for");
		bridge = bridge_for.is_valid() ? bridge_for(concept_name) : nb::borrow(mapped);
	}
	nb::object source;
	if (Property *p = as_property(member)) {
		source = text_or_none(p->source_concept_name);
	} else if (rel) {
		source = text_or_none(rel->source_concept_name);
	} else {
		source = probe_or(member, "source_concept_name", concept_name);
	}
	nb::object resolved = call_resolve_bridge_qualification(model, bridge, source, target);
	if (!resolved.is(bridge)) {
		nb::object per_concept = rel ? rel->concept_bridges : probe(member, "_concept_bridges");
		if (per_concept.is_valid() && !per_concept.is_none() && truthy(per_concept) &&
		    truthy(per_concept.attr("__contains__")(concept_name))) {
			per_concept[concept_name] = resolved;
		}
		nb::object own_mapping = rel ? rel->mapped_to : field(member, "mapped_to");
		if (own_mapping.is(bridge)) {
			nb::setattr(member, "mapped_to", resolved);
		}
	}
	nb::object value_col = nb::none();
	if (rel) {
		if (rel->value_type) {
			value_col = rel->value_column_name && !rel->value_column_name->empty()
			                ? nb::object(nb::str(rel->value_column_name->c_str()))
			                : nb::object(nb::str("value"));
		}
	} else if (is_relationship(member)) {
		if (!probe_or(member, "value_type", nb::none()).is_none()) {
			nb::object column = field(member, "value_column_name");
			value_col = truthy(column) ? column : nb::object(nb::str("value"));
		}
	} else if (!member_target_type(member).is_none()) {
		nb::object column = column_field(member);
		value_col = truthy(column) ? column : nb::borrow(name);
	}
	return call_jt_mapping_string(resolved, value_col);
}

using vesk::catalog::Mapping;

nb::object foreign_key_mapping(Mapping::Kind kind, std::string column) {
	std::string text = foreign_key_mapping_text(kind, std::move(column));
	return nb::str(text.data(), text.size());
}

struct Resync {
	nb::handle model;
	nb::object con;
	nb::object batch;
	nb::set declared; // the model's concept names, for links whose target may not exist yet
	bool had_errors = false;

	void add(const char *fn, nb::handle row) {
		batch.attr("add")(fn, row);
	}

	void warn(const std::string &line) {
		had_errors = true;
		py_print("WARNING: failed to " + line);
	}

	void member_rules(nb::handle cpt, nb::handle concept_name, nb::handle name, nb::handle member, nb::set &inherited) {
		Property *prop = as_property(member);
		Relationship *rel = as_relationship(member);
		bool linked = prop || rel ? member_links_concepts(member) : truthy(field(member, "is_concept_to_concept"));
		bool primitive = member_is_primitive_valued(member);
		if (!linked && !primitive && truthy(inherited.attr("__contains__")(name))) {
			// A parent's plain member whose column the subtype's table lacks: nothing to point at.
			nb::object column = column_field(member);
			if (truthy(column) && !truthy(nb::borrow(member).attr("_column_exists")(table_field(cpt), column))) {
				return;
			}
		}
		if (rel) {
			std::optional<std::string> mapping = relationship_primitive_bridge_mapping(*rel, concept_name);
			if (mapping && !mapping->empty()) {
				add("vesk_register_relationship", nb::make_tuple(concept_name, name, "", nb::str(mapping->c_str())));
				return;
			}
		} else if (nb::object value_bridge = prop ? nb::object() : probe(member, "primitive_bridge_mapping");
		           value_bridge.is_valid()) {
			nb::object mapping = value_bridge(concept_name);
			if (truthy(mapping)) {
				add("vesk_register_relationship", nb::make_tuple(concept_name, name, "", mapping));
				return;
			}
		}
		if (!linked) {
			add("vesk_register_property", nb::make_tuple(concept_name, name, column_field(member)));
			return;
		}
		nb::object target;
		if (prop || rel) {
			target = text_or_none(member_target_concept_name(member));
		} else {
			target = probe(member, "target_concept_name");
		}
		if (!target.is_valid()) {
			target = field(field(member, "target_concept"), "_concept_name");
		}
		nb::object mapped = prop ? prop->mapped_to : rel ? rel->mapped_to : field(member, "mapped_to");
		// A link to a concept not declared yet has no storage: there is nothing to register until
		// the target's declaration syncs it, and refusing it would keep the whole model dirty.
		if (mapped.is_none() && !declared.contains(target)) {
			return;
		}
		nb::object mapping;
		if (is_foreign_key_like(mapped)) {
			bool fk_on_source = rel ? rel->fk_on_source : truthy(probe_or(member, "fk_on_source", nb::bool_(false)));
			bool on_target_side = is_relationship(member) && !fk_on_source && !concept_name.equal(target);
			ForeignKey *fk = as_foreign_key(mapped);
			nb::object column = fk ? text_or_none(fk->column_name) : field(mapped, "column_name");
			mapping = foreign_key_mapping(on_target_side ? Mapping::Kind::FKT : Mapping::Kind::FK, text_of(column));
		} else if (is_join_table_like(mapped)) {
			mapping = join_table_mapping(model, member, mapped, name, concept_name, target);
		} else {
			mapping = foreign_key_mapping(Mapping::Kind::FK, text_of(column_field(member)));
		}
		add("vesk_register_relationship", nb::make_tuple(concept_name, name, target, mapping));
		// Keyed by the member's name, so an inherited relationship queues the same rows per subtype
		// and the batch keeps one of each.
		nb::object own = rel ? rel->properties : prop ? nb::object() : probe(member, "properties");
		if (own.is_valid() && !own.is_none() && truthy(own)) {
			for (nb::handle key : own) {
				add("vesk_register_relationship_property", nb::make_tuple(name, key));
			}
		}
		nb::object algebraic = probe(member, "_algebraic_properties");
		if (algebraic.is_valid() && !algebraic.is_none() && truthy(algebraic)) {
			for (nb::handle prop : algebraic) {
				add("vesk_register_relationship_property", nb::make_tuple(name, prop));
			}
		}
	}

	void register_concept(nb::handle cpt) {
		nb::object concept_name = name_field(cpt);
		add("vesk_register_concept",
		    nb::make_tuple(concept_name, table_field(cpt), key_columns(cpt), parent_names(cpt)));
		if (as_concept(cpt) ? as_concept(cpt)->cte_backed()
		                    : truthy(probe_or(cpt, "_is_cte_backed", nb::bool_(false)))) {
			add("vesk_mark_concept_synthetic", nb::make_tuple(concept_name));
		}
		nb::dict members = get_all_properties(cpt);
		nb::set inherited = get_inherited_property_names(cpt);
		for (auto [name, member] : members) {
			guard_ordinary([&] { member_rules(cpt, concept_name, name, member, inherited); },
			               [&](nb::python_error &e) {
				               warn("register property " + text_of(name) + " on " + text_of(concept_name) + ": " +
							        error_text(e));
			               });
		}
	}

	// Through the connection's own instance dictionary, which a raw connection does not have.
	void change_mark(bool set) {
		guard_ordinary(
		    [&] {
			    nb::dict d = nb::borrow<nb::dict>(nb::getattr(con, "__dict__"));
			    if (set) {
				    d[kInternalClear] = nb::bool_(true);
			    } else {
				    d.attr("pop")(kInternalClear, nb::none());
			    }
		    },
		    [](nb::python_error &) {});
	}

	// The mark keeps the proxy from bumping the epoch for our own clear: the rebuild takes one.
	void clear_catalog() {
		change_mark(true);
		try {
			guard_ordinary([&] { con.attr("execute")("SELECT vesk_clear_catalog();"); }, [](nb::python_error &) {});
		} catch (...) {
			change_mark(false);
			throw;
		}
		change_mark(false);
	}

	void run(bool force) {
		if (!force) {
			bool dirty = truthy(probe_or(model, "_schema_dirty", nb::bool_(true)));
			nb::object synced = probe_or(model, "_catalog_synced_epoch", nb::int_(-1));
			if (!dirty && synced.equal(module_attr(kModule, "_SYNC_EPOCH")[0])) {
				return;
			}
		}
		batch = module_attr("kelvo_duckdb.catalog_batch", "CatalogBatch")();
		nb::object plan_cache = probe(model, "_plan_cache");
		if (plan_cache.is_valid()) {
			plan_cache.attr("clear")();
		}
		con = field(model, "con");
		clear_catalog();
		// Taken after the clear and recorded as is: a clear by anyone after this one leaves us stale.
		nb::object my_epoch = call_module_function(kModule, "_bump_sync_epoch");

		nb::object views = probe(model, "views");
		if (views.is_valid()) {
			for (nb::handle item : views.attr("items")()) {
				guard_ordinary(
				    [&] {
					    con.attr("execute")("SELECT vesk_register_view(?, ?)", nb::make_tuple(item[0], item[1]))
					        .attr("fetchall")();
				    },
				    [&](nb::python_error &) { had_errors = true; });
			}
		}
		nb::object concepts = nb::list(field(model, "concepts"));
		for (nb::handle cpt : concepts) {
			nb::object name = as_concept(cpt) ? name_field(cpt) : probe(cpt, "_concept_name");
			if (name.is_valid()) {
				declared.add(name);
			}
		}
		for (nb::handle cpt : concepts) {
			guard_ordinary(
			    [&] { register_concept(cpt); },
			    [&](nb::python_error &e) { warn("register concept " + concept_label(cpt) + ": " + error_text(e)); });
		}
		for (nb::handle f : batch.attr("flush")(con)) {
			warn("register " + text_of(f[0]) + text_of(nb::repr(nb::tuple{nb::handle(nb::object(f[1]))})) + ": " +
			     text_of(f[2]));
		}
		nb::object extra = probe_or(model, "_extra_catalog_syncs", nb::list());
		for (nb::handle sync : extra) {
			guard_ordinary([&] { sync(); },
			               [&](nb::python_error &e) { warn("re-run extra catalog sync: " + error_text(e)); });
		}
		nb::object constraints = probe(model, "constraints");
		if (constraints.is_valid()) {
			for (nb::handle item : constraints.attr("items")()) {
				guard_ordinary(
				    [&] {
					    con.attr("execute")("SELECT vesk_register_constraint(?, ?)", nb::make_tuple(item[0], item[1]))
					        .attr("fetchall")();
				    },
				    [&](nb::python_error &e) {
					    warn("re-register constraint " + text_of(item[0]) + ": " + error_text(e));
				    });
			}
		}
		nb::object rules = probe(model, "datalog_rules");
		if (rules.is_valid() && !rules.is_none() && nb::len(rules) > 0) {
			call_module_function(kModule, "sync_datalog_rules", model);
		}
		// A key that still cannot register is no failure of the rebuild.
		call_module_function(kModule, "_retry_recorded_fk_failures", model);
		if (!had_errors) {
			nb::setattr(model, "_catalog_synced_epoch", my_epoch);
			nb::setattr(model, "_schema_dirty", nb::bool_(false));
		}
	}
};

void sync_catalog_to_cpp_locked(nb::handle model, bool force) {
	Resync resync{model, {}, {}, {}};
	resync.run(force);
}

// Releases in reverse order also on the way out of an error.
class HeldContext {
public:
	explicit HeldContext(nb::object cm) : cm_(std::move(cm)) {
		cm_.attr("__enter__")();
	}
	~HeldContext() {
		PyObject *type, *value, *trace;
		PyErr_Fetch(&type, &value, &trace);
		PyObject *done = PyObject_CallMethod(cm_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
		Py_XDECREF(done);
		if (!done) {
			PyErr_WriteUnraisable(cm_.ptr());
		}
		PyErr_Restore(type, value, trace);
	}
	HeldContext(const HeldContext &) = delete;
	HeldContext &operator=(const HeldContext &) = delete;

private:
	nb::object cm_;
};

void sync_catalog_to_cpp(nb::handle model, bool force) {
	// Statement lock first, then the database's resync lock: the order every path keeps.
	HeldContext statements(call_module_function(kModule, "_connection_lock", model));
	HeldContext resync(call_module_function(kModule, "_catalog_lock", model));
	call_module_function(kModule, "_sync_catalog_to_cpp_locked", model, nb::bool_(force));
}

// Bound now, resolved when a rebuild has rules to register.
void sync_datalog_rules(nb::handle model) {
	call_module_function("kelvo_duckdb.compiler.datalog_catalog_sync", "sync_datalog_rules", model);
}

} // namespace

void bind_catalog_resync(nb::module_ &m) {
	// `force` is any truth value, as Python callers pass it.
	m.def(
	    "_sync_catalog_to_cpp_locked",
	    [](nb::handle model, nb::handle force) { sync_catalog_to_cpp_locked(model, truthy(force)); }, "model"_a,
	    "force"_a.none());
	m.def(
	    "sync_catalog_to_cpp", [](nb::handle model, nb::handle force) { sync_catalog_to_cpp(model, truthy(force)); },
	    "model"_a, "force"_a.none() = false);
	m.def("sync_datalog_rules", &sync_datalog_rules, "model"_a);
}

} // namespace kelvo
