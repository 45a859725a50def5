// kelvo_duckdb.query (beginning): Query, UnionQuery, their column references and _CaseChain.
#include "kelvo/query/query_objects.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/module_attr.hpp"
#include "kelvo/core/submodules.hpp"
#include "kelvo/expr/dsl_validation.hpp"
#include "kelvo/query/binders.hpp"
#include "kelvo/state/model_state.hpp"

#include <string>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.query";

// Goes through the Python-level append, because the fields it extends can be reassigned from
// Python and need not hold an exact list.
void append_all(nb::handle target, nb::handle items) {
	for (nb::handle item : nb::iter(items)) {
		target.attr("append")(item);
	}
}

// Constructs the Query in the memory nanobind has already allocated, so the checks run before the
// placement new and a refusal leaves nothing constructed. With a counter value of 3 the alias
// becomes "query_3".
void query_init(Query *self, nb::object model, nb::object filters) {
	// None and an empty sequence both mean no filters, and the checks are skipped for them.
	bool given = !filters.is_none() && nb::len(filters) > 0;
	if (given) {
		reject_none(filters, nb::str("where"));
		reject_sort_key_or_distinct(filters);
		reject_multiple_top_filters(filters);
	}
	// The list is a fresh copy, so a later where() extends the query's own filters and not the
	// sequence the caller passed in.
	nb::list own = given ? nb::list(filters) : nb::list();
	// The counter is raised only once the checks passed: a refused query draws no number.
	std::int64_t n = next_ref_number(model);
	new (self) Query{std::move(model), std::move(own), nb::list(), nb::str(("query_" + std::to_string(n)).c_str())};
}

nb::object query_where(nb::handle self, nb::args filters) {
	Query &q = nb::cast<Query &>(self);
	reject_none(filters, nb::str("where"));
	reject_sort_key_or_distinct(filters);
	append_all(q.filters, filters);
	// This check reads the whole stored list, not just the new arguments, so that filters given at
	// construction or by earlier where() calls count together with these.
	reject_multiple_top_filters(q.filters);
	return nb::borrow(self);
}

nb::object query_select(nb::handle self, nb::args projections) {
	Query &q = nb::cast<Query &>(self);
	reject_none(projections, nb::str("select"));
	append_all(q.projections, projections);
	return nb::borrow(self);
}

// Stores the dimensions in the instance __dict__, which exists because the class is bound with
// dynamic_attr. A second call replaces the earlier dimensions, whereas where() and select() add to
// what is there. Returning self lets the calls be chained.
nb::object query_rollup(nb::handle self, nb::args dimensions) {
	nb::setattr(self, "grouping", nb::list(dimensions));
	nb::setattr(self, "_is_rollup", nb::bool_(true));
	return nb::borrow(self);
}

nb::object query_cross_join(nb::handle self) {
	nb::setattr(self, "_allow_cross_join", nb::bool_(true));
	return nb::borrow(self);
}

// The compile road's SQL text of the query, under the model's statement lock so that the text
// and the catalog it was compiled against belong together.
nb::object query_to_sql(nb::handle self) {
	Query &q = nb::cast<Query &>(self);
	nb::object con = model_con(q.model);
	// A connection without a statement_lock leaves this object invalid, and each enter and exit
	// below is then skipped.
	nb::object lock = nb::hasattr(con, "statement_lock") ? con.attr("statement_lock")() : nb::object();
	if (lock.is_valid()) {
		lock.attr("__enter__")();
	}
	nb::object sql;
	try {
		// The node text is produced inside the lock too, since serializing and compiling must see
		// the same catalog. It is passed as a bound parameter, so quotes in it need no escaping.
		nb::object text = module_attr("kelvo_duckdb.compiler.ast_serializer_query", "serialize_query")(self);
		sql = con.attr("execute")("SELECT vesk_compile_ast(?)", nb::make_tuple(text)).attr("fetchone")()[0];
	} catch (...) {
		// The lock is released with three None arguments even on failure, so the context manager
		// is not told of the error. The rethrow below happens whatever __exit__ returns.
		if (lock.is_valid()) {
			lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
		}
		throw;
	}
	// The release on success stands outside the try block: if __exit__ itself raised in there, the
	// handler would call it a second time.
	if (lock.is_valid()) {
		lock.attr("__exit__")(nb::none(), nb::none(), nb::none());
	}
	return sql;
}

// The members are copied into a new list, and an empty one is refused before a number is drawn.
// The model comes from the first member, whose counter also numbers that model's plain queries.
// For example, "UNION ALL" with the number 4 gives the alias "union all_4".
void union_init(UnionQuery *self, nb::handle queries, nb::object set_op) {
	nb::list members(queries);
	if (nb::len(members) == 0) {
		raise_error(PyExc_ValueError, "a set operation needs at least one query");
	}
	nb::object model = members[0].attr("model");
	std::int64_t n = next_ref_number(model);
	nb::object alias = nb::str("{}_{}").attr("format")(set_op.attr("lower")(), n);
	new (self) UnionQuery{std::move(members), std::move(set_op), nb::list(), std::move(alias)};
}

// Hashes the target by its address instead of its own hash, so two references made separately to
// the same object and equal idx hash alike. An unhashable idx raises a TypeError.
Py_hash_t pair_hash(nb::handle target, nb::handle idx) {
	return nb::hash(nb::make_tuple(nb::int_(reinterpret_cast<intptr_t>(target.ptr())), idx));
}

} // namespace

// The readiness test matters for an instance whose __init__ has not completed, such as a subclass
// that has not called the base __init__ yet: its type matches, but its fields are not constructed.
// The pointer is borrowed and stays valid only while the Python object lives.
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

// BaseExpression must be bound before this runs, because three of the classes name it as their
// base and nanobind looks it up at registration.
void bind_query_objects(nb::module_ &) {
	nb::module_ m = submodule(kModule);
	nb::class_<Query>(m, "Query", nb::dynamic_attr(), nb::is_weak_referenceable(), nb::type_slots(gc_slots<Query>()))
	    .def("__init__", &query_init, "model"_a.none(), "filters"_a.none() = nb::none())
	    .def_rw("model", &Query::model, nb::arg("value").none())
	    .def_rw("filters", &Query::filters, nb::arg("value").none())
	    .def_rw("projections", &Query::projections, nb::arg("value").none())
	    .def_rw("alias", &Query::alias, nb::arg("value").none())
	    .def("where", &query_where)
	    .def("select", &query_select)
	    .def("rollup", &query_rollup)
	    .def("cross_join", &query_cross_join)
	    .def("to_sql", &query_to_sql);

	// `model` is read-only and is looked up through the first member on each access, so assigning
	// `queries` can change the answer.
	nb::class_<UnionQuery>(m, "UnionQuery", nb::dynamic_attr(), nb::is_weak_referenceable(),
	                       nb::type_slots(gc_slots<UnionQuery>()))
	    .def("__init__", &union_init, "queries"_a.none(), "set_op"_a.none() = "UNION")
	    .def_rw("queries", &UnionQuery::queries, nb::arg("value").none())
	    .def_rw("set_op", &UnionQuery::set_op, nb::arg("value").none())
	    .def_rw("projections", &UnionQuery::projections, nb::arg("value").none())
	    .def_rw("alias", &UnionQuery::alias, nb::arg("value").none())
	    .def_prop_ro("model", [](UnionQuery &u) { return u.queries[nb::int_(0)].attr("model"); })
	    .def("__getitem__", [](nb::handle self, nb::object idx) {
		    // Each access makes a new node that holds a reference to the set operation. The idx is
		    // stored as given, without a check against the number of columns.
		    return make_node(new UnionColumnReference(nb::borrow(self), std::move(idx)));
	    });

	nb::class_<QueryColumnReference, BaseExpression>(m, "QueryColumnReference",
	                                                 nb::type_slots(gc_slots<QueryColumnReference>()))
	    .def(nb::init<nb::object, nb::object>(), "query"_a.none(), "idx"_a.none())
	    .def_rw("query", &QueryColumnReference::query, nb::arg("value").none())
	    .def_rw("idx", &QueryColumnReference::idx, nb::arg("value").none())
	    .def("__hash__", [](QueryColumnReference &r) { return pair_hash(r.query, r.idx); })
	    .def("__str__", [](QueryColumnReference &r) {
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
		         // The type leads the key so that it cannot equal the key of another kind of node
		         // with the same address and idx. The address does not keep the set operation
		         // alive, so keys are comparable only while their targets exist.
		         auto &r = nb::cast<UnionColumnReference &>(self);
		         return nb::make_tuple(nb::type<UnionColumnReference>(),
				                       nb::int_(reinterpret_cast<intptr_t>(r.union_query.ptr())), r.idx);
	         })
	    .def("__str__", [](UnionColumnReference &r) {
		    return Text().lit("UnionCol(").str(r.union_query.attr("alias")).lit(", ").str(r.idx).lit(")").done();
	    });

	nb::class_<CaseChain, BaseExpression>(m, "_CaseChain", nb::type_slots(gc_slots<CaseChain>()))
	    .def(nb::init<nb::object>(), "arms"_a.none())
	    .def_rw("arms", &CaseChain::arms, nb::arg("value").none());
}

} // namespace kelvo
