// kelvo_duckdb.reasoners.prescriptive.prescriptive_constraint: the constraint, a concept whose
// table holds each instance's conflict mark and shadow price after a solve, and the objective.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/fields.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/proxy/transactions.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/schema/kind.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/reasoners/prescriptive/binders.hpp"
#include "kelvo/reasoners/prescriptive/problem_objects.hpp"

namespace kelvo {

// Gives null, not an error, for a null handle, another type or an instance whose __init__ has not
// completed, so callers can use it as a test.
ProblemConstraint *as_problem_constraint(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<ProblemConstraint>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<ProblemConstraint>(h);
}

// The strict form of as_problem_constraint: anything it does not recognise raises TypeError.
ProblemConstraint &constraint_of(nb::handle constraint) {
	ProblemConstraint *c = as_problem_constraint(constraint);
	if (!c) {
		raise_error(PyExc_TypeError,
		            "a problem's constraints are the ones satisfy() declares, got " + repr_text(constraint));
	}
	return *c;
}

ProblemObjective *as_problem_objective(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<ProblemObjective>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<ProblemObjective>(h);
}

namespace {

constexpr const char *kModule = "kelvo_duckdb.reasoners.prescriptive.prescriptive_constraint";

// One of this problem's own constraints, which the model holds under that name.
bool own_constraint(nb::handle model, nb::handle problem, const std::string &name) {
	if (!concept_name_taken(model, name)) {
		return false;
	}
	// The name may belong to a concept that is no constraint; the cast then gives null and the
	// answer is false.
	ProblemConstraint *held = as_problem_constraint(model_concepts(model)[nb::str(name.c_str())]);
	return held && held->problem.is(problem);
}

// Picks the concept name. A given name is checked and kept, so declaring it again on the same
// problem reuses it, while one held by anything else goes through the refusals. Without a name,
// numbered ones are tried until both the concept and its table are free.
std::string constraint_name(nb::handle problem, nb::handle model, nb::handle name) {
	if (truthy(name)) {
		// Of a list only the first element is the name; an empty list is falsy and gets a numbered
		// name.
		std::string chosen =
		    text_value(nb::isinstance<nb::list>(name) ? nb::object(name[0]) : nb::borrow(name), "name");
		// The solve empties and refills the constraint's table: only its own may be taken.
		if (!own_constraint(model, problem, chosen)) {
			refuse_taken_concept_name(model, chosen, "A constraint");
			refuse_taken_table(model, own_table_name(chosen), "A constraint", chosen,
			                   "a constraint table of this problem");
		}
		return chosen;
	}
	Problem *p = as_problem(problem);
	std::string chosen;
	do {
		// The counter is stored before the name is tested, so a taken number is not tried again.
		// Starting from no counter, the first try is Constraint_1; if that is taken, the next is
		// Constraint_2.
		long next = (p ? p->constraint_counter.value_or(0)
		               : nb::cast<long>(attr_or(problem, "_constraint_counter", nb::int_(0)))) +
		            1;
		if (p) {
			p->constraint_counter = next;
		} else {
			nb::setattr(problem, "_constraint_counter", nb::int_(next));
		}
		chosen = "Constraint_" + std::to_string(next);
	} while (concept_name_taken(model, chosen) || relation_name_taken(model, own_table_name(chosen)));
	return chosen;
}

// Builds one result column as a property. For Constraint_1 and in_conflict the schema text reads
// "{Concept:Constraint_1} has {Primitive:Integer:in_conflict}"; name and target type are then set
// directly on the property.
nb::object result_member(nb::handle model, const std::string &owner, const char *name, const char *type) {
	nb::object prop = new_property(model, "{Concept:" + owner + "} has {Primitive:" + type + ":" + name + "}",
	                               nb::str(name), nb::none(), false);
	Property &p = *as_property(prop);
	p.name = name;
	p.target_type = submodule("kelvo_duckdb.types").attr(type);
	return prop;
}

// A key's member, by its kind: a property's or a relationship's own schema.
void sync_member(nb::handle member, nb::handle owner) {
	if (as_property(member)) {
		property_sync_schema(member, owner);
	} else if (as_relationship(member)) {
		// Members that are neither kind sync through their own Python method, and None is skipped.
		relationship_sync_schema(member, owner);
	} else if (!member.is_none()) {
		member.attr("_sync_schema")(owner);
	}
}

// Runs in a fixed order: settle the name, construct the object, declare it as a concept, enter the
// two result members, then sync the concept's schema followed by its members'. The name comes
// first because choosing it can raise.
void constraint_init(ProblemConstraint *raw, nb::object problem, nb::object constraint_expr, nb::object name,
                     nb::object keyed_by, nb::object default_filters) {
	// Refusals come before the object is constructed: a half-made one would never be released.
	Problem *owner = as_problem(problem);
	if (!owner) {
		raise_error(PyExc_TypeError, "a constraint belongs to a Problem, not " + repr_text(problem));
	}
	nb::object model = owner->model;
	std::string chosen = constraint_name(problem, model, name);
	new (raw) ProblemConstraint();
	ProblemConstraint &c = *raw;
	c.problem = problem;
	c.constraint_expr = constraint_expr;
	c.keyed_by = truthy(keyed_by) ? keyed_by : nb::object(nb::dict());
	c.default_filters = truthy(default_filters) ? default_filters : nb::object(nb::list());
	// A borrowed handle to the Python object around raw; the caller of __init__ keeps it alive.
	nb::handle self = nb::find(raw);

	LibraryWork work(model_con(model), "the declaration of a constraint");
	declare_constructed_concept(raw, model, nb::str(chosen.c_str()), nb::none(), c.keyed_by, nb::none(),
	                            nb::bool_(false), nb::none(), nb::none(), nb::bool_(false));
	// Read only after the declaration above, which sets the concept up; the result members join
	// whatever properties it already has.
	nb::object props = c.properties;
	nb::object in_conflict = result_member(model, c.concept_name, "in_conflict", "Integer");
	props["in_conflict"] = in_conflict;
	nb::object shadow = result_member(model, c.concept_name, "shadow_price", "Float");
	props["shadow_price"] = shadow;
	concept_sync_schema(self);
	// True only while the members sync: both the normal path and the catch set it back to false.
	c.synced = true;
	try {
		property_sync_schema(in_conflict, self);
		property_sync_schema(shadow, self);
		// PyMapping_Keys gives a separate list, so the loop does not walk the mapping itself. On
		// failure it leaves a Python error set, which python_error carries on.
		nb::object keys = nb::steal(PyMapping_Keys(c.keyed_by.ptr()));
		if (!keys.is_valid()) {
			throw nb::python_error();
		}
		for (nb::handle key : keys) {
			// A key without a property of that name is passed over.
			if (contains(props, key)) {
				sync_member(props[key], self);
			}
		}
	} catch (...) {
		c.synced = false;
		throw;
	}
	c.synced = false;
	// Reached only when every sync succeeded; an exception leaves the scope without it.
	work.done();
}

// Reads as 0.0 until a number is set by hand; the table's column is not consulted.
nb::object shadow_price_of(ProblemConstraint &c) {
	return c.shadow_price.is_valid() ? c.shadow_price : nb::object(nb::float_(0.0));
}

// The member a declaration enters is the table's column; only a number set by hand is the object's own.
void set_shadow_price(ProblemConstraint &c, nb::handle value) {
	if (is_member_declaration(value) || is_property_reference(value)) {
		return;
	}
	c.shadow_price = nb::borrow(value);
}

// Nothing is checked here: the four values are stored as given, and the binding lets each be None.
void objective_init(ProblemObjective *raw, nb::object problem, nb::object objective_expr, nb::object name,
                    nb::object sense) {
	new (raw) ProblemObjective{std::move(problem), std::move(objective_expr), std::move(name), std::move(sense)};
}

} // namespace

void bind_prescriptive_constraint(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::class_<ProblemConstraint, Concept> cls(m, "ProblemConstraint", nb::type_slots(gc_slots<ProblemConstraint>()));
	cls.def("__init__", &constraint_init, "problem"_a.none(), "constraint_expr"_a.none(), "name"_a.none() = nb::none(),
	        "keyed_by"_a.none() = nb::none(), "default_filters"_a.none() = nb::none());
	// These four are plain object members and share one loop; shadow_price is bound apart because
	// its getter supplies a default and its setter filters.
	for (auto [field, member] : {std::pair{"problem", &ProblemConstraint::problem},
	                             std::pair{"constraint_expr", &ProblemConstraint::constraint_expr},
	                             std::pair{"keyed_by", &ProblemConstraint::keyed_by},
	                             std::pair{"default_filters", &ProblemConstraint::default_filters}}) {
		open_field(cls, field, member);
	}
	cls.def_prop_rw("shadow_price", &shadow_price_of, &set_shadow_price, nb::arg("value").none());

	// Unlike ProblemConstraint it is no Concept, and dynamic_attr lets Python code add attributes
	// of its own.
	nb::class_<ProblemObjective> objective(m, "ProblemObjective", nb::dynamic_attr(),
	                                       nb::type_slots(gc_slots<ProblemObjective>()));
	objective.def("__init__", &objective_init, "problem"_a.none(), "objective_expr"_a.none(),
	              "name"_a.none() = nb::none(), "sense"_a.none() = "minimize");
	for (auto [field, member] :
	     {std::pair{"problem", &ProblemObjective::problem},
	      std::pair{"objective_expr", &ProblemObjective::objective_expr}, std::pair{"name", &ProblemObjective::name},
	      std::pair{"sense", &ProblemObjective::sense}}) {
		open_field(objective, field, member);
	}
	// Reachable as an attribute of this module, yet left out of __all__, so a star import does not
	// bring it in.
	m.attr("Concept") = nb::type<Concept>();
	m.attr("__all__") = nb::make_tuple("ProblemConstraint", "ProblemObjective");
}

} // namespace kelvo
