// The model's entries into the subsystems that do the work. Callee modules are looked up at call
// time, so importing the model imports none of them.
#include "kelvo/modelling/model/model_forwarders.hpp"

#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/language/paths/path_walks.hpp"
#include "kelvo/language/paths/rpq_query.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/modelling/model/rule_settling.hpp"
#include "kelvo/rules/datalog/semiring.hpp"

namespace kelvo {

namespace {

// Gives a Python class its model-level methods by setting one bound function after another on it.
// The methods reach their work in two ways: query, path and flush_and_evaluate entries call C++
// functions directly, while set operations, procedures, rules and requirements fetch a Python
// callable by module and attribute name inside the lambda, on each call. In both cases the model
// travels as the first argument, except for the set operations, which drop it. The two constants
// below name the modules of the second route, so a renamed module or callee shows up as an error
// when the method is called, not when it is added.
constexpr const char *kRules = "kelvo_duckdb.model_rules";
constexpr const char *kRequirements = "kelvo_duckdb.model_requirements";

// Plain attribute assignment on the class, so adding a name twice keeps the later function. The
// function object must be built with nb::is_method(), or Python would not pass the instance as the
// first argument.
void method(nb::handle cls, const char *name, nb::object fn) {
	nb::setattr(cls, name, fn);
}

} // namespace

void add_model_forwarders(nb::handle cls) {
	method(cls, "where",
	       nb::cpp_function(
	           [](nb::handle self, nb::args filters) { return new_query(self, nb::tuple(filters)); }, nb::is_method(),
	           nb::name("where"),
	           "A new query of the model keeping the bindings where every condition holds: model.where(p.age > "
	           "30).select(p.name)."));
	method(cls, "select",
	       nb::cpp_function(
	           [](nb::handle self, nb::args projections) {
		           // The query is created without filters, projected, and then returned itself;
		           // whatever its select method returns is dropped. The result is therefore right
		           // only as long as that method records the projection on the object it is called
		           // on.
		           nb::object query = new_query(self);
		           query.attr("select")(*projections);
		           return query;
	           },
	           nb::is_method(), nb::name("select"),
	           "A new query of the model projecting the given expressions: model.select(Person.name).to_df(). "
	           "Plain columns set the rows; an aggregate's .per(...) sets its grain. Without .per(...), an "
	           "aggregate beside aggregates that have one is a single value of the whole query: select(c.name, "
	           "sum(o.amount), sum(o.amount).per(c.city)) shows the total of all orders on every row; "
	           "sum(o.amount).per(c) gives each row its own customer's."));
	// Pairs the name with its help text so that one loop can add all three operations. The name
	// serves twice, as the method's name on the class and as the attribute looked up in
	// semantic_helpers, so the two have to stay equal. The underscore in except_ is there because
	// except is a Python keyword.
	struct SetOp {
		const char *name;
		const char *doc;
	};
	for (SetOp op :
	     {SetOp{"union", "A query of the rows of any of the queries, repeats dropped: model.union(q1, q2).to_df()."},
	      SetOp{"intersect", "A query of the rows every one of the queries gives: model.intersect(q1, q2).to_df()."},
	      SetOp{"except_",
	            "A query of the first query's rows that none of the others gives: model.except_(q1, q2)."}}) {
		method(cls, op.name,
		       nb::cpp_function(
		           [name = op.name](nb::handle, nb::args queries) {
			           return module_attr("kelvo_duckdb.semantic_helpers", name)(*queries);
		           },
		           nb::is_method(), nb::name(op.name), op.doc));
	}
	method(cls, "path",
	       nb::cpp_function([](nb::handle self, nb::args args) { return new_path_pattern(self, nb::tuple(args)); },
	                        nb::is_method(), nb::name("path"),
	                        "A path pattern from the given variables and relationships, for rpq and path queries: "
	                        "model.path(a, knows, b)."));
	// Binds the C++ function itself, so the annotations must follow its parameters after self, in
	// order and number. none() lets an explicit None through to the function, which thus sees the
	// same value for an argument left out and one given as None.
	method(cls, "rpq",
	       nb::cpp_function(&new_rpq_query, nb::is_method(), nb::name("rpq"),
	                        "A regular path query from start along pattern (optionally to end), as a query: "
	                        "model.rpq(a, knows.plus(), b).to_df().",
	                        "start"_a.none(), "pattern"_a.none(), "end"_a.none() = nb::none(),
	                        "selector"_a.none() = nb::none(), "restrictor"_a.none() = nb::none(),
	                        "start_where"_a.none() = nb::none()));
	method(cls, "procedure",
	       nb::cpp_function(
	           [](nb::handle self, nb::args outputs) {
		           // The outputs go over as one tuple argument, not spread out: model.procedure(a,
		           // b) becomes ProcedureContext(model, (a, b)). The rule entries below spread
		           // theirs instead, so the two call shapes are not interchangeable.
		           return module_attr("kelvo_duckdb.procedural", "ProcedureContext")(self, nb::tuple(outputs));
	           },
	           nb::is_method(), nb::name("procedure"),
	           "A procedure block whose statements run in order (assign, upsert, loops) writing the given relations: "
	           "with model.procedure(dist) as p: ...."));
	// Joined at run time because the recursion help is a constant kept elsewhere. Being static,
	// the string is built once and keeps the pointer from c_str() valid after this function
	// returns.
	static const std::string define_doc = std::string("Declares rules that derive facts, views or computed "
	                                                  "properties from queries: model.define(model.where(p.age >= "
	                                                  "18).define(Adult(p))).\n\n") +
	                                      kRecursionHelp;
	// Keywords are taken in only so that refuse_keywords can deal with them under the method's
	// name, before the rules module is looked up. The explicit signature shows callers just the
	// positional rules, leaving **keywords out of the help.
	method(cls, "define",
	       nb::cpp_function(
	           [](nb::handle self, nb::args rules, nb::kwargs keywords) {
		           refuse_keywords("define", keywords);
		           return module_attr(kRules, "define")(self, *rules);
	           },
	           nb::is_method(), nb::name("define"), nb::sig("def define(self, *rules) -> object"), define_doc.c_str()));
	method(cls, "define_facts",
	       nb::cpp_function(
	           [](nb::handle self, nb::args consequences, nb::kwargs keywords) {
		           // Same order as in define: the keywords are dealt with first, and they are not
		           // forwarded, so the callee receives the model and the consequences alone.
		           refuse_keywords("define_facts", keywords);
		           return module_attr(kRules, "define_facts")(self, *consequences);
	           },
	           nb::is_method(), nb::name("define_facts"), nb::sig("def define_facts(self, *consequences) -> object"),
	           "Declares facts that hold always, re-derived when the rules are evaluated: "
	           "model.define_facts(Person.new(id=1))."));
	// All values are forwarded by position, with None standing for those left out: require(cond,
	// name="x") reaches the callee as (model, cond, None, "x"). Telling the one-argument form from
	// the two-argument form is thus up to the callee.
	method(
	    cls, "require",
	    nb::cpp_function([](nb::handle self, nb::handle arg1, nb::handle arg2,
		                    nb::handle name) { return module_attr(kRequirements, "require")(self, arg1, arg2, name); },
		                 nb::is_method(), nb::name("require"),
		                 "Declares a requirement checked before every query; returns its wrapper: model.require(p.age "
		                 ">= 0, name=\"age_not_negative\").",
		                 "arg1"_a.none(), "arg2"_a.none() = nb::none(), "name"_a.none() = nb::none()));
	method(
	    cls, "flush_pending_rules",
	    nb::cpp_function([](nb::handle self,
		                    nb::handle on_error) { return module_attr(kRules, "flush_pending_rules")(self, on_error); },
		                 nb::is_method(), nb::name("flush_pending_rules"),
		                 "Applies the rules waiting since the last query and gives each one's RuleResult (on_error: "
		                 "\"raise\", \"collect\" or \"skip\"): model.flush_pending_rules().",
		                 "on_error"_a.none() = "raise"));
	// Bound straight to the C++ function, unlike flush_pending_rules above, so assigning an
	// attribute of this name on the rules module does not redirect the method. Its on_error
	// default is kept the same as there.
	method(cls, "flush_and_evaluate",
	       nb::cpp_function(&flush_and_evaluate, nb::is_method(), nb::name("flush_and_evaluate"),
	                        "Applies pending rules, then evaluates the recursive ones; returns the rule results: "
	                        "model.flush_and_evaluate().",
	                        "on_error"_a.none() = "raise"));
	method(cls, "check_requirements",
	       nb::cpp_function([](nb::handle self) { return module_attr(kRequirements, "check_requirements")(self); },
	                        nb::is_method(), nb::name("check_requirements"),
	                        "Checks every requirement against the data now, raising on the first one violated: "
	                        "model.check_requirements()."));
	// The leading underscore belongs to the method only; the attribute in the requirements module
	// is spelled without it. The same holds for the builder below.
	method(cls, "_build_violation_sql",
	       nb::cpp_function(
	           [](nb::handle self, nb::handle condition) {
		           return module_attr(kRequirements, "build_violation_sql")(self, condition);
	           },
	           nb::is_method(), nb::name("_build_violation_sql"), "condition"_a.none()));
	// The Python keyword is "concept" while the C++ parameter is cpt, as concept is a reserved
	// word from C++20 on. Callers may pass it by name, so the annotation is part of the interface.
	method(cls, "_build_identity_constraint_gql",
	       nb::cpp_function(
	           [](nb::handle self, nb::handle cpt) {
		           return module_attr(kRequirements, "build_identity_constraint_gql")(self, cpt);
	           },
	           nb::is_method(), nb::name("_build_identity_constraint_gql"), "concept"_a.none()));
}

} // namespace kelvo
