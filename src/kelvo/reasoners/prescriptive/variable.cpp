// kelvo_duckdb.reasoners.prescriptive.prescriptive_variable: the decision-variable family and the
// read of its solved values inside a query.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/expr/values_expression.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/reasoners/prescriptive/binders.hpp"
#include "kelvo/reasoners/prescriptive/problem_objects.hpp"

namespace kelvo {

// Makes a decision-variable family a concept of its model and keeps the solver's answer for it.
// variable_init checks the family's name and tables first, then builds the concept, links it to
// its base concept, and registers both the family and its solution table with the engine. Solved
// values arrive either as a Python object or as shared columns, which become a dict when
// solved_values is first read. The Python bindings at the end expose the family and the expression
// that reads one solution's values inside a query.
ProblemVariable *as_problem_variable(nb::handle h) {
	// inst_ready turns away an object whose type is right but whose constructor has not finished,
	// since its C++ storage cannot be read yet. Callers get a null pointer for that as for a null
	// handle or another type, and must test for it.
	if (!h.ptr() || !nb::isinstance<ProblemVariable>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<ProblemVariable>(h);
}

nb::object ProblemVariable::solved_values() {
	// The columns become a dict on the first read only, so a solve whose values nobody reads pays
	// nothing for Python objects. If a key is listed twice, the later value wins.
	if (unread_solved_) {
		nb::dict values;
		for (size_t i = 0; i < unread_solved_->keys.size(); ++i) {
			if (PyDict_SetItem(values.ptr(), py_text(unread_solved_->keys[i]).ptr(),
			                   nb::float_(unread_solved_->values[i]).ptr()) != 0) {
				throw nb::python_error();
			}
		}
		// The columns are dropped after the whole dict is built. An error in the loop leaves them
		// in place, so the next read starts again.
		solved_ = values;
		unread_solved_.reset();
	}
	return solved_;
}

void ProblemVariable::set_solved_values(nb::object values) {
	solved_ = std::move(values);
	// Columns left from an earlier solve must go as well, or the next solved_values() would build
	// its dict from them and overwrite what was just set.
	unread_solved_.reset();
}

void ProblemVariable::set_solved_values(std::shared_ptr<const SolvedValues> values) {
	// Readers of the values have to go through solved_values(): until its first call solved_ is
	// None although a solution is held.
	solved_ = nb::none();
	unread_solved_ = std::move(values);
}

bool ProblemVariable::has_solved_values() const {
	// Answers from the columns when they are still unread, so asking does not force the dict to be
	// built. A solve that left zero keys counts as having no values, like an empty dict.
	return unread_solved_ ? !unread_solved_->keys.empty() : truthy(solved_);
}

bool concept_name_taken(nb::handle model, const std::string &name) {
	nb::object concepts = model_concepts(model);
	// A model whose concepts are None has no name taken, so the answer is false.
	return !concepts.is_none() && contains(concepts, nb::str(name.c_str()));
}

void refuse_taken_concept_name(nb::handle model, const std::string &name, const char *what) {
	if (concept_name_taken(model, name)) {
		raise_error(PyExc_ValueError, std::string(what) + " name " + repr_text(nb::str(name.c_str())) +
		                                  " already names a concept of the model; choose another name.");
	}
}

namespace {} // namespace

std::string own_table_name(const std::string &name) {
	// Two names that differ only in case share a table: "Flow" and "FLOW" both give "flow". The
	// table check in variable_init can therefore refuse a name that the concept check let through.
	return lower_text(name);
}

void refuse_taken_table(nb::handle model, const std::string &table, const char *what, const std::string &name,
                        const char *owner) {
	// A null owner leaves the "and is not" phrase out of the message, as variable_init does.
	if (relation_name_taken(model, table)) {
		raise_error(PyExc_ValueError, std::string(what) + " name " + repr_text(nb::str(name.c_str())) +
		                                  " would take the table " + repr_text(nb::str(table.c_str())) +
		                                  ", which already exists" +
		                                  (owner ? std::string(" and is not ") + owner : "") +
		                                  "; choose another name. Nothing has been written.");
	}
}

namespace {

constexpr const char *kModule = "kelvo_duckdb.reasoners.prescriptive.prescriptive_variable";

// Registrations are best effort: the engine may not be loaded, and every rebuild makes them again.
void register_quietly(nb::handle con, std::initializer_list<std::pair<const char *, nb::object>> statements) {
	guard_ordinary(
	    [&] {
		    // One guard spans the whole list, so the first statement that fails also skips those
		    // after it. Statements that should not depend on each other belong in separate calls.
		    for (const auto &[sql, params] : statements) {
			    fetch_all(con, nb::str(sql), params);
		    }
	    },
	    [](nb::python_error &) {});
}

constexpr const char *kRegisterConcept = "SELECT vesk_register_concept(?, ?, ?, ?);";
constexpr const char *kRegisterRelationship = "SELECT vesk_register_relationship(?, ?, ?, ?);";
constexpr const char *kRegisterProperty = "SELECT vesk_register_property(?, ?, ?);";

// The solution concept has no object in the model, so a rebuild registers it through this.
void register_solution_concept(nb::handle family) {
	ProblemVariable *v = as_problem_variable(family);
	if (!v) {
		// Reached when the weak reference in variable_init's callback has died and yields None. A
		// family that is gone is passed over without an error.
		return;
	}
	Concept *base = as_concept(v->base_concept);
	// The base may be something other than a Concept object, in which case its name is taken from
	// its text form.
	std::string base_name = base ? base->concept_name : concept_name_text(v->base_concept);
	nb::str sol(v->temp_table_name.c_str());
	nb::object con = model_con(v->model);
	// The solution table serves as both concept name and table name, keyed by key_id. For a family
	// "Flow" over "Route" the calls register "vesk_sol_flow", then its relationship "route" to
	// "Route" through key_id.
	fetch_all(con, nb::str(kRegisterConcept), nb::make_tuple(sol, sol, "key_id", ""));
	fetch_all(con, nb::str(kRegisterRelationship),
	          nb::make_tuple(sol, lower_text(base_name), nb::str(base_name.c_str()), "FK:key_id"));
}

// The member constructor binds a declaration under the name its reading gives ("has" for a link);
// the family holds it under its own name only.
void forget_own_binding(nb::handle family, nb::handle prop) {
	nb::dict members = nb::borrow<nb::dict>(as_concept(family)->properties);
	nb::dict own = instance_dict(family);
	// Names are gathered before any is deleted, because a dict must not change size while it is
	// being iterated. The match is by identity, so another property that merely looks the same
	// stays.
	nb::list names;
	for (auto [name, member] : members) {
		if (member.is(prop)) {
			names.append(name);
		}
	}
	for (nb::handle name : names) {
		if (PyDict_DelItem(members.ptr(), name.ptr()) != 0 ||
		    (own.contains(name) && PyDict_DelItem(own.ptr(), name.ptr()) != 0)) {
			throw nb::python_error();
		}
	}
}

nb::object typed_member(nb::handle model, const std::string &reading, const char *name, const char *type) {
	nb::object prop = new_property(model, reading, nb::str(name), nb::none(), false);
	Property &p = *as_property(prop);
	// The name is set again after construction so that it is the given one, whatever the
	// constructor drew from the reading.
	p.name = name;
	p.target_type = submodule("kelvo_duckdb.types").attr(type);
	return prop;
}

void variable_init(ProblemVariable *raw, nb::object problem, nb::object name, nb::object base_concept,
                   nb::object prop_ref, nb::object var_type, nb::object lower, nb::object upper, nb::object where,
                   nb::object name_keys, nb::object populate) {
	// Refusals come before the object is constructed: a half-made one would never be released.
	Problem *owner = as_problem(problem);
	if (!owner) {
		raise_error(PyExc_TypeError, "a decision-variable family belongs to a Problem, not " + repr_text(problem));
	}
	nb::object model = owner->model;
	std::string family = text_value(name, "name");
	std::string type = text_value(var_type, "var_type");
	refuse_taken_concept_name(model, family, "A decision-variable family");
	// Both tables the family will use are checked: "Flow" needs "flow" for itself and
	// "vesk_sol_flow" for its solutions.
	for (const std::string &table : {own_table_name(family), "vesk_sol_" + own_table_name(family)}) {
		refuse_taken_table(model, table, "A decision-variable family", family, nullptr);
	}
	// Placement new, because nanobind hands over storage that has been allocated but not
	// constructed. Nothing may touch the fields before this line.
	new (raw) ProblemVariable();
	ProblemVariable &v = *raw;
	v.problem = problem;
	v.base_concept = base_concept;
	v.prop_ref = prop_ref;
	v.var_type = type;
	v.lower = lower;
	v.upper = upper;
	v.where = where;
	v.name_keys = name_keys;
	v.populate = truthy(populate);
	// An empty dict, so that solved_values reads as a dict before the first solve while
	// has_solved_values() is still false.
	v.set_solved_values(nb::dict());
	v.temp_table_name = "vesk_sol_" + lower_text(family);
	nb::handle self = nb::find(raw);

	LibraryWork work(model_con(model), "the declaration of a decision-variable family");
	// This has to precede the members: forget_own_binding and enter_member work on the concept,
	// and the registrations below read v.concept_name, which nothing else here sets.
	declare_constructed_concept(raw, model, name, nb::none(), nb::none(), nb::none(), nb::bool_(false), nb::none(),
	                            nb::none(), nb::bool_(false));
	std::string base_name = concept_name_text(base_concept);
	nb::str link = py_text(lower_text(base_name));
	nb::object prop = new_property(model, "{Concept:" + family + "} has {Concept:" + base_name + "}", nb::str("id"),
	                               nb::none(), false);
	Property &p = *as_property(prop);
	p.mapped_to = new_foreign_key("id");
	p.custom_mapping = true;
	p.name = text_of(link);
	p.is_concept_to_concept = true;
	// The order matters. forget_own_binding removes each entry that holds this very property, so
	// entering it under the link name first would delete that entry too.
	forget_own_binding(self, prop);
	enter_member(self, link, prop);
	nb::object con = model_con(model);
	nb::str own(v.concept_name.c_str()), table(v.table().c_str());
	register_quietly(con, {{kRegisterConcept, nb::make_tuple(own, table, "id", "")},
	                       {kRegisterRelationship, nb::make_tuple(own, link, nb::str(base_name.c_str()), "FK:id")}});

	// The callback goes into a list the model keeps, so it holds the family weakly; a strong
	// reference would keep every declared family alive as long as that list.
	nb::object weak = nb::steal(PyWeakref_NewRef(self.ptr(), nullptr));
	if (!weak.is_valid()) {
		throw nb::python_error();
	}
	nb::object sync =
	    nb::cpp_function([weak]() { register_solution_concept(weak()); }, nb::name("_register_sol_concept"));
	nb::object syncs = state_or(model, &Model::extra_catalog_syncs, "_extra_catalog_syncs", nb::none());
	if (syncs.is_none()) {
		syncs = nb::list();
		state_set(model, &Model::extra_catalog_syncs, "_extra_catalog_syncs", syncs);
	}
	// The model's list marks the schema dirty as it takes one.
	syncs.attr("append")(sync);
	// Run once now so the solution concept is known without waiting for a rebuild. A failure is
	// dropped, since the callback stays in the list.
	guard_ordinary([&] { sync(); }, [](nb::python_error &) {});

	enter_member(
	    self, nb::str("reduced_cost"),
	    typed_member(model, "{Concept:" + family + "} has {Primitive:Float:reduced_cost}", "reduced_cost", "Float"));
	enter_member(
	    self, nb::str("basis_status"),
	    typed_member(model, "{Concept:" + family + "} has {Primitive:String:basis_status}", "basis_status", "String"));
	// A separate call from the first registrations, so these two are still tried when one of those
	// failed.
	register_quietly(con, {{kRegisterProperty, nb::make_tuple(own, "reduced_cost", "reduced_cost")},
	                       {kRegisterProperty, nb::make_tuple(own, "basis_status", "basis_status")}});
	// An exception in an unguarded step above leaves the function without reaching this, and work
	// is then destroyed without done().
	work.done();
}

nb::object values_read(nb::handle var, nb::handle sol_index, nb::handle value_ref) {
	// The C++ constructor takes the value reference before the solution index, the reverse of this
	// method's and of the Python constructor's order. Both are Python objects, so a swap would
	// compile.
	return make_node(
	    new ProblemVariableValuesExpression(nb::borrow(var), nb::borrow(value_ref), nb::borrow(sol_index)));
}

} // namespace

void bind_prescriptive_variable(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::class_<ProblemVariableValuesExpression, Expression>(m, "ProblemVariableValuesExpression",
	                                                        nb::type_slots(gc_slots<ProblemVariableValuesExpression>()))
	    .def(
	        "__init__",
	        [](ProblemVariableValuesExpression *raw, nb::object var, nb::object sol_index, nb::object value_ref) {
		        new (raw) ProblemVariableValuesExpression(std::move(var), std::move(value_ref), std::move(sol_index));
	        },
	        "var"_a.none(), "sol_index"_a.none(), "value_ref"_a.none())
	    .def_rw("sol_index", &ProblemVariableValuesExpression::sol_index, nb::arg("value").none());

	nb::object concept_cls = nb::borrow(nb::type<Concept>());
	// nanobind looks the base class up here, so Concept must be bound before this runs. The
	// weak-reference flag is what lets variable_init create its PyWeakref.
	nb::class_<ProblemVariable, Concept> cls(m, "ProblemVariable", nb::is_weak_referenceable(),
	                                         nb::type_slots(gc_slots<ProblemVariable>()));
	cls.def("__init__", &variable_init, "problem"_a.none(), "name"_a.none(), "base_concept"_a.none(),
	        "prop_ref"_a.none(), "var_type"_a.none() = "cont", "lower"_a.none() = nb::none(),
	        "upper"_a.none() = nb::none(), "where"_a.none() = nb::none(), "name_keys"_a.none() = nb::none(),
	        "populate"_a.none() = true);
	for (auto [field, member] :
	     {std::pair{"problem", &ProblemVariable::problem}, std::pair{"base_concept", &ProblemVariable::base_concept},
	      std::pair{"prop_ref", &ProblemVariable::prop_ref}, std::pair{"lower", &ProblemVariable::lower},
	      std::pair{"upper", &ProblemVariable::upper}, std::pair{"where", &ProblemVariable::where},
	      std::pair{"name_keys", &ProblemVariable::name_keys}}) {
		open_field(cls, field, member);
	}
	// Bound through the accessors rather than as a plain field, so that a read from Python turns
	// unread columns into the dict and a write discards them.
	cls.def_prop_rw(
	    "solved_values", [](ProblemVariable &v) { return v.solved_values(); },
	    [](ProblemVariable &v, nb::object values) { v.set_solved_values(std::move(values)); }, nb::arg("value").none());
	text_field(cls, "var_type", &ProblemVariable::var_type);
	text_field(cls, "temp_table_name", &ProblemVariable::temp_table_name);
	flag_field(cls, "populate", &ProblemVariable::populate);
	cls.def("values", &values_read, "sol_index"_a.none(), "value_ref"_a.none(),
	        "The read of this family's solved values in solution `sol_index`, standing for `value_ref`.");
	m.attr("Concept") = concept_cls;
	m.attr("__all__") = nb::make_tuple("ProblemVariable", "ProblemVariableValuesExpression");
}

} // namespace kelvo
