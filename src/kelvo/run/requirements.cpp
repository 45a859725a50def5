// kelvo_duckdb.model_requirements.require and the handle it returns: a requirement named, compiled
// into a violation query, registered with the engine as a named constraint and kept on the model.
// The checks themselves are check_requirements'.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/gc.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/expr/concept_reference.hpp"
#include "kelvo/query/query_objects.hpp"
#include "kelvo/run/binders.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/trees/tree_helpers.hpp"

#include <string>

namespace kelvo {

namespace {

struct RequirementWrapper {
	nb::object model, req_tuple;

	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(req_tuple);
	}
};

// The registration is best effort: a constraint the engine cannot take is still checked at read.
void register_constraint(nb::handle model, nb::handle name, nb::handle sql) {
	try {
		model.attr("con")
		    .attr("execute")("SELECT vesk_register_constraint(?, ?)", nb::make_tuple(name, sql))
		    .attr("fetchall")();
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
	}
}

// The violation query of a condition: a query is its own; anything else is a query over the
// model whose rows are those where the condition fails.
nb::object violation_query(nb::handle model, nb::handle condition) {
	if (as_query(condition)) {
		return nb::borrow(condition);
	}
	nb::list filters;
	filters.append(module_attr("kelvo_duckdb.expression", "NegatedExpression")(condition));
	nb::object query = module_attr("kelvo_duckdb.query", "Query")(model, filters);
	// Each row names what breaks the condition: the condition's own variables are the selection,
	// else they would stand only under the negation and range over nothing.
	struct Concepts : VariableSink {
		nb::list found;
		void add(nb::handle v) override {
			if (as_concept(v) || as_concept_reference(v)) {
				found.append(v);
			}
		}
	} concepts;
	extract_variables(condition, concepts);
	nb::list projections = concepts.found;
	nb::setattr(query, "projections", projections);
	return query;
}

nb::object require(nb::handle model, nb::handle arg1, nb::handle arg2, nb::handle name) {
	nb::object label, condition;
	if (nb::isinstance<nb::str>(arg1)) {
		label = nb::borrow(arg1);
		condition = nb::borrow(arg2);
	} else {
		condition = nb::borrow(arg1);
		label = !name.is_none() && truthy(name) ? nb::borrow(name) : nb::borrow(arg2);
	}
	if (label.is_none()) {
		nb::object counter = attr_or(model, "_requirement_counter", nb::int_(0));
		nb::int_ next(nb::cast<long long>(counter) + 1);
		nb::setattr(model, "_requirement_counter", next);
		label = nb::str(
		    ("requirement_" + std::to_string(reinterpret_cast<std::uintptr_t>(model.ptr())) + "_" + text_of(next))
		        .c_str());
	}
	nb::object query = violation_query(model, condition);
	nb::object sql = query.attr("to_sql")();
	register_constraint(model, label, sql);
	nb::tuple record = nb::make_tuple(label, condition, query);
	model.attr("_requirements").attr("append")(record);
	model.attr("constraints")[label] = sql;
	return nb::cast(RequirementWrapper{nb::borrow(model), record}, nb::rv_policy::move);
}

nb::object narrow(nb::handle self, nb::args filters) {
	auto &w = nb::cast<RequirementWrapper &>(self);
	nb::object name = w.req_tuple[0], query = w.req_tuple[2];
	if (!as_query(query)) {
		return nb::borrow(self);
	}
	nb::object own = query.attr("filters");
	for (nb::handle f : filters) {
		own.attr("append")(f);
	}
	nb::setattr(query, "_prescriptive_filters", nb::list(own));
	nb::object sql = query.attr("to_sql")();
	w.model.attr("constraints")[name] = sql;
	register_constraint(w.model, name, sql);
	return nb::borrow(self);
}

} // namespace

void bind_requirements(nb::module_ &) {
	nb::module_ helpers = submodule("kelvo_duckdb.model_helpers");
	nb::class_<RequirementWrapper>(helpers, "RequirementWrapper", nb::type_slots(gc_slots<RequirementWrapper>()))
	    .def(nb::init<nb::object, nb::object>(), "model"_a.none(), "req_tuple"_a.none())
	    .def_rw("model", &RequirementWrapper::model, nb::arg("value").none())
	    .def_rw("req_tuple", &RequirementWrapper::req_tuple, nb::arg("value").none())
	    .def(
	        "require",
	        [](RequirementWrapper &w, nb::handle arg1, nb::handle arg2, nb::handle name) {
		        return w.model.attr("require")(arg1, arg2, name);
	        },
	        "arg1"_a.none(), "arg2"_a.none() = nb::none(), "name"_a.none() = nb::none())
	    .def("where", &narrow);
	nb::module_ m = submodule("kelvo_duckdb.model_requirements");
	m.def("require", &require, "model"_a.none(), "arg1"_a.none(), "arg2"_a.none() = nb::none(),
	      "name"_a.none() = nb::none(), "Registers a constraint requirement check.");
}

} // namespace kelvo
