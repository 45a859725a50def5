// kelvo_duckdb.semantic_helpers: the modelling language without naming a model. The query, rule and
// requirement starters find the model their arguments belong to and call its method of the same
// name; the others build nodes or hand on to a model's or a concept's own operation.
//
// Replacement points (looked up at each call, as the module imports them inside its functions):
//   kelvo_duckdb.std.aggregates: asc, desc, rank  -- rank_asc, rank_desc
//   kelvo_duckdb.semantic_helpers: union, intersect, except_  -- the Model's methods of those names,
//   which tests replace on this module
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/python_functions.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/active_model.hpp"
#include "kelvo/modelling/surface/binders.hpp"
#include "kelvo/modelling/surface/model_inference.hpp"
#include "kelvo/modelling/surface/set_operations.hpp"
#include "kelvo/rules/datalog/semiring.hpp"

#include <string>

namespace kelvo {

namespace {

// The arguments are searched as one group before any of them is handed on, so arguments from two
// models raise ValueError here and the model's method is not called. They are then unpacked:
// where(a, b) becomes model.where(a, b) on the model found, or on the active model when the
// arguments name none.
nb::object start(const char *method, nb::handle args) {
	return inferred_or_active_model(args).attr(method)(*args);
}

nb::object require(nb::handle given, nb::handle name_given) {
	// A list copy, because the trailing name is popped off below and the arguments arrive as a
	// tuple.
	nb::list conditions(given);
	nb::object name = nb::borrow(name_given);
	std::size_t count = nb::len(conditions);
	// Only the last argument can be the name: require(c1, c2, "n") leaves two conditions and the
	// name "n". A lone text, require("n"), leaves no condition and is refused below.
	if (count > 0 && nb::isinstance<nb::str>(conditions[count - 1])) {
		if (!name.is_none()) {
			raise_error(PyExc_TypeError, "require() got a name both positionally and as a keyword");
		}
		name = conditions.attr("pop")();
		--count;
	}
	if (count == 0) {
		raise_error(PyExc_TypeError, "require() needs at least one condition");
	}
	// The model keeps requirements by name: one name over several conditions would keep only the
	// last, so each gets its position.
	nb::list handles;
	for (std::size_t i = 0; i < count; ++i) {
		nb::object condition = conditions[i];
		// The model is inferred for each condition alone, so the conditions of one call may belong
		// to different models.
		nb::object model = inferred_or_active_model(nb::make_tuple(condition));
		nb::object chosen = name;
		// A single condition keeps the name as given; "n" over two conditions becomes "n_1" and
		// "n_2". Without a name, None is passed on for each of them.
		if (!name.is_none() && count > 1) {
			chosen = nb::str((text_of(name) + "_" + std::to_string(i + 1)).c_str());
		}
		handles.append(model.attr("require")(condition, "name"_a = chosen));
	}
	// One condition returns its handle itself, not a list of one.
	return count == 1 ? nb::object(handles[0]) : nb::object(handles);
}

// A DataFrame goes on to the model as it is, and `columns` then has no effect. Any other value
// goes through pandas' constructor, where columns=None leaves the column labels to pandas. The
// import sits in the call, so binding this function does not need pandas.
nb::object data(nb::handle frame, nb::handle columns) {
	nb::module_ pandas = nb::module_::import_("pandas");
	nb::object df = nb::borrow(frame);
	if (!nb::isinstance(frame, pandas.attr("DataFrame"))) {
		df = pandas.attr("DataFrame")(frame, "columns"_a = columns);
	}
	// Rows mention no concept that a model could be inferred from, so the active model takes them.
	return get_active_model().attr("data")(df);
}

// `direction` is the name of the wrapper to look up, "asc" or "desc": rank_desc(a, b) becomes
// rank(desc(a), desc(b)). The same wrapper serves each key of the call, and the order of the keys
// is kept.
nb::object ranked(const char *direction, nb::handle sort_keys) {
	nb::object wrap = module_attr("kelvo_duckdb.std.aggregates", direction);
	nb::list keys;
	for (nb::handle key : sort_keys) {
		keys.append(wrap(key));
	}
	return module_attr("kelvo_duckdb.std.aggregates", "rank")(*keys);
}

// not_(a, b) means NOT (a AND b), which holds as soon as one of the two fails; it is not the same
// as negating each and requiring both. `who` serves the error message alone, and `strict_sql` is
// passed through to the node.
nb::object negate(const char *who, nb::handle exprs, bool strict_sql) {
	std::size_t count = nb::len(exprs);
	if (count == 0) {
		raise_error(PyExc_ValueError, std::string(who) + " requires at least one expression");
	}
	// One negation of the conjunction: not all of them hold.
	nb::object combined = nb::borrow(exprs[0]);
	// Folds from the left, so a, b, c become (a & b) & c. A single expression skips the loop and
	// is negated as it stands.
	for (std::size_t i = 1; i < count; ++i) {
		// This is Python's & operator, so the operands' own overloads build the combined node. It
		// returns a new reference, which steal takes over below, or null with the Python error
		// already set, which python_error carries on.
		PyObject *both = PyNumber_And(combined.ptr(), nb::handle(exprs[i]).ptr());
		if (!both) {
			throw nb::python_error();
		}
		combined = nb::steal(both);
	}
	return new_negation(combined, strict_sql);
}

nb::object alias(nb::handle expr, nb::handle alias_name) {
	// Checked at the call that received the None, while the alias is still at hand to name in the
	// message.
	if (expr.is_none()) {
		raise_error(PyExc_ValueError, "alias(expr, " + repr_text(alias_name) +
		                                  ") received expr=None -- did you forget to build the expression before "
		                                  "aliasing it?");
	}
	return make_node(new AliasedExpression(nb::borrow(expr), nb::borrow(alias_name)));
}

using Impl = nb::object (*)(nb::args);

// `call` hands the wrapper's parameters on positionally; `impl` reads them from its arguments.
void def(nb::module_ &m, const char *name, const char *params, const char *call, Impl impl, const char *doc) {
	// Impl is a plain function pointer, so a lambda passed here cannot capture anything. The
	// positions it reads must match `call`: for "rules, keywords", a[0] is the tuple of rules and
	// a[1] the dict of keywords.
	define_python_function(m, name, params, call, nb::cpp_function(impl), doc);
}

} // namespace

namespace {

// The model's set operations, each calling this module's function of its name.
void add_model_methods() {
	struct SetOp {
		const char *name;
		const char *doc;
	};
	for (SetOp op :
	     {SetOp{"union", "A query of the rows of any of the queries, repeats dropped: model.union(q1, q2).to_df()."},
	      SetOp{"intersect", "A query of the rows every one of the queries gives: model.intersect(q1, q2).to_df()."},
	      SetOp{"except_",
	            "A query of the first query's rows that none of the others gives: model.except_(q1, q2)."}}) {
		// Set on the class, so the methods serve every instance of it. The captured name points to
		// a string literal and so stays valid as long as the method lives.
		nb::setattr(model_class(), op.name,
		            nb::cpp_function(
		                [name = op.name](nb::handle, nb::args queries) {
			                // The model the method is called on is not handed on; the combining
			                // function takes its model from the queries.
			                return module_attr("kelvo_duckdb.semantic_helpers", name)(*queries);
		                },
		                nb::is_method(), nb::name(op.name), op.doc));
	}
}

} // namespace

void bind_semantic_helpers(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.semantic_helpers");
	// What the module imports when it loads.
	for (const char *name : {"NegatedExpression", "AliasedExpression", "DistinctExpression"}) {
		// These reads fail unless the expression and query modules were filled before this binder
		// runs.
		m.attr(name) = submodule("kelvo_duckdb.expression").attr(name);
	}
	m.attr("UnionQuery") = submodule("kelvo_duckdb.query").attr("UnionQuery");
	m.attr("get_active_model") = submodule("kelvo_duckdb.query").attr("get_active_model");

	def(
	    m, "_infer_model", "*args", "args", [](nb::args a) { return infer_model(a[0]); },
	    "The one Model that the concepts and query variables of the arguments belong to (an entity "
	    "creation's own concept counts too), or None when they name none; ValueError when they belong to "
	    "more than one Model.");
	def(
	    m, "where", "*filters", "filters", [](nb::args a) { return start("where", a[0]); },
	    "Starts a query context with initial filters.");
	def(
	    m, "select", "*projections", "projections", [](nb::args a) { return start("select", a[0]); },
	    "Starts a query context with projections.");
	// The doc is put together at run time and passed as a pointer into this string; being static,
	// the string stays alive after the binder returns.
	static const std::string define_doc =
	    std::string("Declarative rule definition.\n\nThe rules go to the Model their concepts belong to, as "
		            "model.define(...) takes them. ") +
	    kRecursionHelp;
	def(
	    m, "define", "*rules, **keywords", "rules, keywords",
	    [](nb::args a) {
		    // The signature takes keywords so that they reach this check, which comes before any
		    // model is looked for. They are not passed on to the model.
		    refuse_keywords("define", a[1]);
		    return start("define", a[0]);
	    },
	    define_doc.c_str());
	def(
	    m, "require", "*conditions, name=None", "conditions, name", [](nb::args a) { return require(a[0], a[1]); },
	    "Registers each condition as a requirement of the Model it belongs to. A trailing text is the "
	    "name; with several conditions each is registered as <name>_1, <name>_2, ... so that none "
	    "replaces another. Returns one handle, or a list of them for several conditions.");
	def(
	    m, "data", "frame, columns=None", "frame, columns", [](nb::args a) { return data(a[0], a[1]); },
	    "A joinable source of the active Model from a DataFrame, or from rows (a list of tuples with "
	    "`columns` naming the columns, or a list of mappings) made into one.");
	// New(C, 1, x=2) runs C.new(1, x=2): a[1] holds the positional arguments and a[2] the
	// keywords.
	def(
	    m, "New", "concept, *args, **kwargs", "concept, args, kwargs",
	    [](nb::args a) -> nb::object { return a[0].attr("new")(*a[1], **nb::borrow<nb::dict>(a[2])); },
	    "Another name for concept.new(...): an entity creation.");
	def(
	    m, "rank_asc", "*sort_keys", "sort_keys", [](nb::args a) { return ranked("asc", a[0]); },
	    "rank(...) over each key wrapped in asc(...).");
	def(
	    m, "rank_desc", "*sort_keys", "sort_keys", [](nb::args a) { return ranked("desc", a[0]); },
	    "rank(...) over each key wrapped in desc(...).");
	def(
	    m, "not_", "*exprs", "exprs", [](nb::args a) { return negate("not_", a[0], false); },
	    "Negates the expression logic.");
	def(
	    m, "not_sql", "*exprs", "exprs", [](nb::args a) { return negate("not_sql", a[0], true); },
	    "Negates like not_, but as SQL's own NOT: not_(x == y) also holds where x has no value, "
	    "not_sql(x == y) does not.");
	def(
	    m, "find_primitive_references", "expr", "expr",
	    [](nb::args a) -> nb::object { return find_primitive_references(a[0]); }, nullptr);
	def(
	    m, "_combine_queries", "queries, set_op", "queries, set_op",
	    [](nb::args a) { return combine_queries(a[0], a[1]); }, nullptr);
	// The four set functions differ only in the operator text. In SQL terms, over the rows 1, 2
	// and 2, 3, UNION gives 1, 2, 3, UNION ALL gives 1, 2, 2, 3, INTERSECT gives 2 and EXCEPT
	// gives 1.
	def(
	    m, "union", "*queries", "queries", [](nb::args a) { return combine_queries(a[0], nb::str("UNION")); },
	    "Performs union query combination.");
	def(
	    m, "concat", "*queries", "queries", [](nb::args a) { return combine_queries(a[0], nb::str("UNION ALL")); },
	    "Concatenates query results without deduplication (UNION ALL).");
	def(
	    m, "intersect", "*queries", "queries", [](nb::args a) { return combine_queries(a[0], nb::str("INTERSECT")); },
	    "Performs intersect query combination.");
	def(
	    m, "except_", "*queries", "queries", [](nb::args a) { return combine_queries(a[0], nb::str("EXCEPT")); },
	    "Performs except query combination.");
	def(
	    m, "alias", "expr, alias_name", "expr, alias_name", [](nb::args a) { return alias(a[0], a[1]); },
	    "Aliases an expression projection.");
	// All the expressions go into one node as a tuple; distinct(a, b) does not make a node for
	// each.
	def(
	    m, "distinct", "*exprs", "exprs",
	    [](nb::args a) { return make_node(new DistinctExpression(nb::borrow(a[0]))); }, "Forces distinct projection.");
	// The methods look up their functions when called, so this step does not depend on the
	// definitions above.
	add_model_methods();
}

} // namespace kelvo
