// kelvo_duckdb.query (beginning): Query, UnionQuery, their column references and _CaseChain.
#include "kelvo/language/query/query_objects.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/dsl_validation.hpp"
#include "kelvo/language/expr/query_object_hooks.hpp"
#include "kelvo/language/query/binders.hpp"

#include <string>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.query";

// Empty until install_query_hooks runs. Users test the member before calling it, so a chain built
// earlier is simply not validated.
QueryHooks hooks;

// Iteration and `in` fall back to positional indexing, so this one refusal covers them too.
[[noreturn]] void refuse_indexing(nb::handle, nb::handle) {
	raise_error(PyExc_ValueError,
	            "query results can't be indexed positionally (query[0]) -- give the column a name with .alias(...) "
	            "where you select it and reference it by that name, or combine queries with union()/concat() first "
	            "(whose own [i] indexing does work).");
}

// A chain's own arms; any other operand is one arm.
nb::list arms_of(nb::handle operand) {
	// For a chain this is the live list, not a copy, so a caller that wants to change it must copy
	// first, as concat_arms does.
	if (kind_of(operand) == ExprKind::CaseChain) {
		return nb::borrow<nb::list>(nb::cast<CaseChain &>(operand).arms);
	}
	nb::list one;
	one.append(to_case_arm(operand));
	return one;
}

// Copies into a new list, first before second, so neither operand's chain is changed: [a, b] and
// [c] give [a, b, c].
nb::list concat_arms(nb::handle first, nb::handle second) {
	nb::list arms;
	for (nb::handle a : first) {
		arms.append(a);
	}
	for (nb::handle a : second) {
		arms.append(a);
	}
	return arms;
}

// Serves chains created from Python; make_case_chain runs the same hook for those created in C++,
// which do not pass through here. None is stored without validation. The check comes before
// placement new, so a refused chain is never constructed.
void case_chain_init(CaseChain *self, nb::object arms) {
	if (hooks.validate_case_chain_arms && !arms.is_none()) {
		hooks.validate_case_chain_arms(arms);
	}
	new (self) CaseChain(std::move(arms));
}

// Calls Python's own append method, since filters and projections can be rebound from Python and
// need not be the list that the constructor made.
void append_all(nb::handle target, nb::handle items) {
	for (nb::handle item : nb::iter(items)) {
		target.attr("append")(item);
	}
}

void query_init(Query *self, nb::object model, nb::object filters) {
	// None and an empty sequence mean the same: no filters, and no checks to run.
	bool given = !filters.is_none() && nb::len(filters) > 0;
	if (given) {
		reject_none(filters, nb::str("where"));
		reject_sort_key_or_distinct(filters);
		reject_multiple_top_filters(filters);
	}
	// Copies the filters, so the query does not share a list with its caller.
	nb::list own = given ? nb::list(filters) : nb::list();
	// The counter is raised only once the checks passed: a refused query draws no number.
	std::int64_t n = next_ref_number(model);
	// The number must be drawn before this line, which moves model away. It makes the alias: 3
	// gives "query_3".
	new (self) Query{std::move(model), std::move(own), nb::list(), nb::str(("query_" + std::to_string(n)).c_str())};
}

// Changes the query in place and returns the same object, so every holder of it sees the new
// filters. Repeated calls add up.
nb::object query_where(nb::handle self, nb::args filters) {
	Query &q = nb::cast<Query &>(self);
	// These two checks judge each filter by itself, so they need only the new ones and run before
	// anything is added.
	reject_none(filters, nb::str("where"));
	reject_sort_key_or_distinct(filters);
	append_all(q.filters, filters);
	// This rule concerns the filters together, and an earlier call may have added a top filter
	// already. It therefore looks at the joined list, after the append.
	reject_multiple_top_filters(q.filters);
	return nb::borrow(self);
}

// Calls add up here too: select(a) followed by select(b) leaves [a, b], not just [b].
nb::object query_select(nb::handle self, nb::args projections) {
	Query &q = nb::cast<Query &>(self);
	reject_none(projections, nb::str("select"));
	append_all(q.projections, projections);
	return nb::borrow(self);
}

nb::object query_rollup(nb::handle self, nb::args dimensions) {
	// Neither name is a bound field of the class, so both land in the instance's dict and are
	// absent from it until rollup is called. A second call replaces the dimensions of the first
	// instead of extending them.
	nb::setattr(self, "grouping", nb::list(dimensions));
	nb::setattr(self, "_is_rollup", nb::bool_(true));
	return nb::borrow(self);
}

nb::object query_cross_join(nb::handle self) {
	// Kept in the instance's dict like the rollup marks.
	nb::setattr(self, "_allow_cross_join", nb::bool_(true));
	return nb::borrow(self);
}

void union_init(UnionQuery *self, nb::handle queries, nb::object set_op) {
	// A new list, so later changes to the caller's sequence do not alter the union.
	nb::list members(queries);
	// Must come before the first member is read, as that member supplies the model.
	if (nb::len(members) == 0) {
		raise_error(PyExc_ValueError, "a set operation needs at least one query");
	}
	nb::object model = members[0].attr("model");
	std::int64_t n = next_ref_number(model);
	// The alias joins the lower-cased operation and the number: "UNION" with 4 gives "union_4".
	// Numbers come from the same function that Query uses.
	nb::object alias = nb::str("{}_{}").attr("format")(set_op.attr("lower")(), n);
	new (self) UnionQuery{std::move(members), std::move(set_op), nb::list(), std::move(alias)};
}

// Hashes the target by its address and idx by its own hash, so two references to the same object
// with equal idx hash alike. The address stays valid because the reference holds the target. An
// unhashable idx raises.
Py_hash_t pair_hash(nb::handle target, nb::handle idx) {
	return nb::hash(nb::make_tuple(nb::int_(reinterpret_cast<intptr_t>(target.ptr())), idx));
}

} // namespace

// Turns a query into one expression node that holds its single projection and its filters, so that
// it can stand beside ordinary arms. For model.where(p.age > 30).select(p.name) the node's
// argument is p.name and its condition is p.age > 30. Anything that is not a query comes back
// unchanged.
nb::object to_case_arm(nb::handle operand) {
	Query *q = as_query(operand);
	if (!q) {
		return nb::borrow(operand);
	}
	// An arm stands for one value, so a query with no projection is refused just like one with
	// two.
	if (nb::len(q->projections) != 1) {
		raise_error(PyExc_ValueError, "`|` case-when arms must select() exactly one value");
	}
	nb::object carrier = make_node(new AggregateExpression(nb::str(""), q->projections[nb::int_(0)]));
	// where() takes the filters as separate arguments, and unpacking with * wants a tuple. Without
	// filters the call is skipped and the node gets no condition.
	nb::tuple filters(q->filters);
	if (nb::len(filters) > 0) {
		carrier.attr("where")(*filters);
	}
	return carrier;
}

// Gives the inner value of an aggregate whose func is a string of length zero. Other arms come
// back whole, including aggregates with a named function. Conditions on the node are not part of
// the result, so a caller that needs them must read them from the arm.
nb::object case_chain_arm_value(nb::handle arm) {
	if (kind_of(arm) == ExprKind::Aggregate) {
		auto &agg = nb::cast<AggregateExpression &>(arm);
		// The type is tested first, because func may be something other than a string and its
		// length would then mean nothing.
		if (nb::isinstance<nb::str>(agg.func) && nb::len(agg.func) == 0) {
			return agg.arg;
		}
	}
	return nb::borrow(arm);
}

// Creates the node directly, without the Python constructor, and so has to run the validation hook
// itself.
nb::object make_case_chain(nb::list arms) {
	if (hooks.validate_case_chain_arms) {
		hooks.validate_case_chain_arms(arms);
	}
	return make_node(new CaseChain(std::move(arms)));
}

// Replaces the whole set; a member left empty in the new one is lost even if it was set before.
void install_query_hooks(const QueryHooks &installed) {
	hooks = installed;
}

// Returns a borrowed pointer that is good only while the Python object lives. The inst_ready test
// rules out an instance whose __init__ has not completed.
Query *as_query(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<Query>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<Query>(h);
}

UnionQuery *as_union_query(nb::handle h) {
	if (!h.ptr() || !nb::isinstance<UnionQuery>(h) || !nb::inst_ready(h)) {
		return nullptr;
	}
	return nb::inst_ptr<UnionQuery>(h);
}

// Tries the most specific form first: a query's own field, then a union's first member, then any
// object with a non-empty queries attribute, and last a plain model attribute.
nb::object model_of(nb::handle query) {
	if (Query *q = as_query(query)) {
		return q->model;
	}
	if (UnionQuery *u = as_union_query(query)) {
		if (nb::len(u->queries) > 0) {
			// The first member may be a union itself, so this descends until it reaches something
			// that carries a model.
			return model_of(u->queries[nb::int_(0)]);
		}
	}
	// Reached by objects that are not instances of the two bound classes but offer the same
	// attributes.
	nb::object queries = generic_attr_opt(query, "queries");
	if (queries.is_valid() && !queries.is_none() && nb::len(queries) > 0) {
		return queries[nb::int_(0)].attr("model");
	}
	return query.attr("model");
}

// Fetches the class from the module at each call, so a Query replaced there is the one created. A
// null handle leaves the argument out; None is passed on and means no filters as well.
nb::object new_query(nb::handle model, nb::handle filters) {
	nb::object query_class = module_attr(kModule, "Query");
	return filters.is_valid() ? query_class(model, filters) : query_class(model);
}

void bind_query_objects(nb::module_ &) {
	// The hooks find the classes by name when they are called, so they can be installed before the
	// classes below exist.
	QueryObjectHooks classes;
	classes.is_query = [](nb::handle value) { return is_instance_of(value, kModule, "Query"); };
	classes.is_union_query = [](nb::handle value) { return is_instance_of(value, kModule, "UnionQuery"); };
	classes.new_union_query = [](nb::handle queries) { return module_attr(kModule, "UnionQuery")(queries); };
	install_hooks(classes);

	nb::module_ m = submodule(kModule);
	// rollup and cross_join set attributes that are not bound here; without dynamic_attr those
	// assignments would raise.
	nb::class_<Query>(m, "Query",
	                  "A query over a model: model.where(...) and .select(...) build it, and nothing runs until "
	                  "to_df(), to_dict() or to_sql().",
	                  nb::dynamic_attr(), nb::is_weak_referenceable(), nb::type_slots(gc_slots<Query>()))
	    .def("__init__", &query_init, "model"_a.none(), "filters"_a.none() = nb::none())
	    .def_rw("model", &Query::model, nb::arg("value").none())
	    .def_rw("filters", &Query::filters, nb::arg("value").none())
	    .def_rw("projections", &Query::projections, nb::arg("value").none())
	    .def_rw("alias", &Query::alias, nb::arg("value").none())
	    .def("where", &query_where, "Adds conditions to the query (all must hold) and returns it: q.where(p.age > 30).")
	    .def("select", &query_select,
		     "Adds projections to the query and returns it: q.select(p.name, p.age.alias(\"years\")). Plain "
		     "columns set the rows; an aggregate's .per(...) sets its grain. Without .per(...), an aggregate beside "
		     "aggregates that have one is a single value of the whole query: select(c.name, sum(o.amount), "
		     "sum(o.amount).per(c.city)) shows the total of all orders on every row; sum(o.amount).per(c) gives "
		     "each row its own customer's.")
	    .def("rollup", &query_rollup,
		     "Groups the query's aggregates by the dimensions with subtotals (SQL ROLLUP) and returns it: "
		     "q.select(c.region, sum(o.total)).rollup(c.region).")
	    .def("cross_join", &query_cross_join,
		     "Allows the query's unconnected variables to combine as a cross product and returns it: "
		     "model.select(a.name, b.name).cross_join().")
	    .def("__getitem__", &refuse_indexing)
	    .def("__or__",
		     [](nb::handle self, nb::handle other) {
		         // Gives a chain of exactly two arms in written order, self first.
		         nb::list arms;
		         arms.append(to_case_arm(self));
		         arms.append(to_case_arm(other));
		         return make_case_chain(std::move(arms));
	         })
	    .def("__ror__", [](nb::handle self, nb::handle other) {
		    // Python calls this when the left operand does not handle `|`, so other stood on the
		    // left and its arm goes first.
		    nb::list arms;
		    arms.append(to_case_arm(other));
		    arms.append(to_case_arm(self));
		    return make_case_chain(std::move(arms));
	    });

	// model is computed from the first member at each read, so it follows a change to queries.
	nb::class_<UnionQuery>(m, "UnionQuery", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                       nb::type_slots(gc_slots<UnionQuery>()))
	    .def("__init__", &union_init, "queries"_a.none(), "set_op"_a.none() = "UNION")
	    .def_rw("queries", &UnionQuery::queries, nb::arg("value").none())
	    .def_rw("set_op", &UnionQuery::set_op, nb::arg("value").none())
	    .def_rw("projections", &UnionQuery::projections, nb::arg("value").none())
	    .def_rw("alias", &UnionQuery::alias, nb::arg("value").none())
	    .def_prop_ro("model", [](UnionQuery &u) { return u.queries[nb::int_(0)].attr("model"); })
	    .def("__getitem__", [](nb::handle self, nb::object idx) {
		    // Each access makes a new node that keeps the union alive. Two nodes for u[0] are
		    // distinct objects but hash alike through pair_hash.
		    return make_node(new UnionColumnReference(nb::borrow(self), std::move(idx)));
	    });

	// BaseExpression has to be bound before this, since nanobind needs the base class registered.
	nb::class_<QueryColumnReference, BaseExpression>(m, "QueryColumnReference",
	                                                 nb::type_slots(gc_slots<QueryColumnReference>()))
	    .def(nb::init<nb::object, nb::object>(), "query"_a.none(), "idx"_a.none())
	    .def_rw("query", &QueryColumnReference::query, nb::arg("value").none())
	    .def_rw("idx", &QueryColumnReference::idx, nb::arg("value").none())
	    .def("__hash__", [](QueryColumnReference &r) { return pair_hash(r.query, r.idx); })
	    .def("__str__", [](QueryColumnReference &r) {
		    // Reads like "QueryCol(query_3, 0)". The alias is fetched at each call, so a renamed
		    // query shows its new name.
		    return Text().lit("QueryCol(").str(r.query.attr("alias")).lit(", ").str(r.idx).lit(")").done();
	    });

	nb::class_<UnionColumnReference, BaseExpression>(m, "UnionColumnReference",
	                                                 nb::type_slots(gc_slots<UnionColumnReference>()))
	    .def(nb::init<nb::object, nb::object>(), "union_query"_a.none(), "idx"_a.none())
	    .def_rw("union_query", &UnionColumnReference::union_query, nb::arg("value").none())
	    .def_rw("idx", &UnionColumnReference::idx, nb::arg("value").none())
	    .def("__hash__", [](UnionColumnReference &r) { return pair_hash(r.union_query, r.idx); })
	    .def("_dedup_key",
		     [](nb::handle self) {
		         auto &r = nb::cast<UnionColumnReference &>(self);
		         // Two separate references to one column give equal keys, as the union's address
		         // and idx match. The leading class keeps the key from equalling another node
		         // type's key with the same numbers.
		         return nb::make_tuple(nb::type<UnionColumnReference>(),
				                       nb::int_(reinterpret_cast<intptr_t>(r.union_query.ptr())), r.idx);
	         })
	    .def("__str__", [](UnionColumnReference &r) {
		    return Text().lit("UnionCol(").str(r.union_query.attr("alias")).lit(", ").str(r.idx).lit(")").done();
	    });

	nb::class_<CaseChain, BaseExpression>(m, "_CaseChain", nb::type_slots(gc_slots<CaseChain>()))
	    .def("__init__", &case_chain_init, "arms"_a.none())
	    .def_rw("arms", &CaseChain::arms, nb::arg("value").none())
	    .def_static("_arms_of", &arms_of, "arm"_a.none())
	    .def("__or__",
		     [](CaseChain &self, nb::handle other) {
		         // Extends the chain flat instead of nesting it: (a | b) | c has the three arms a,
		         // b, c. The result is a new chain and self keeps its arms.
		         nb::list mine = nb::borrow<nb::list>(self.arms);
		         return make_case_chain(concat_arms(mine, arms_of(other)));
	         })
	    .def("__ror__", [](CaseChain &self, nb::handle other) {
		    // The left operand's arms come first, so c | (a | b) gives c, a, b when c leaves the
		    // operator to the chain.
		    nb::list theirs = arms_of(other);
		    return make_case_chain(concat_arms(theirs, nb::borrow<nb::list>(self.arms)));
	    });
	// None is allowed in and, not being a query, is returned as it is.
	m.def("_to_case_arm", &to_case_arm, "x"_a.none());
	m.def("_case_chain_arm_value", &case_chain_arm_value, "arm"_a.none());
}

} // namespace kelvo
