// kelvo_duckdb.model_requirements: requirements. A condition compiles into the SQL of its
// violating rows (build_violation_sql), is registered with the engine as a named constraint and
// kept on the model (require), can be narrowed through its handle, and is checked, with every
// concept's identity, before a query reads the model (check_requirements).
//
// The file, in order:
//   the violation query     implications rewritten, the aggregate test, the variables a condition
//                           reads, the bare aggregate targets and the rows they are checked over
//   registration            the grouping terms, the concept an unnamed requirement is named after,
//                           the engine's named constraint and the model's record of it
//   the checks              a failed check's count and keys, the groups that violate an aggregate
//                           condition, the identity checks, check_requirements
//   the binder              the model's requirement methods and the hook the pipeline calls
#include "kelvo/execution/run/requirements.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/gc.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/execution/pipeline/model_hooks.hpp"
#include "kelvo/execution/run/binders.hpp"
#include "kelvo/language/expr/aggregate_expression.hpp"
#include "kelvo/language/expr/concept_reference.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/concept_schema.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelvo {

namespace {

nb::str text(const std::string &s) {
	return nb::str(s.data(), s.size());
}

nb::object aliased(nb::handle expr, const char *alias) {
	return nb::type<AliasedExpression>()(expr, alias);
}

nb::object negated(nb::handle expr) {
	return nb::type<NegatedExpression>()(expr, false);
}

// -- the violation query -------------------------------------------------------------------------

// Every implication a => b written as (not a) or b, wrappers rebuilt with all their fields. A
// query's own filter list is replaced in place.
nb::object rewrite_implies(nb::handle e) {
	if (e.is_none()) {
		return nb::none();
	}
	switch (kind_of(e)) {
	case ExprKind::Negated: {
		auto &n = nb::cast<NegatedExpression &>(e);
		return nb::type<NegatedExpression>()(rewrite_implies(n.expr), n.strict_sql);
	}
	case ExprKind::Presence:
		return nb::type<PresenceExpression>()(rewrite_implies(nb::cast<PresenceExpression &>(e).expr));
	case ExprKind::Aliased: {
		auto &a = nb::cast<AliasedExpression &>(e);
		return nb::type<AliasedExpression>()(rewrite_implies(a.expr), a.alias_name);
	}
	default:
		break;
	}
	if (nb::isinstance<Expression>(e)) {
		auto &x = nb::cast<Expression &>(e);
		nb::object left = rewrite_implies(x.left), right = rewrite_implies(x.right);
		if (text_is(x.op, "implies")) {
			return nb::type<Expression>()(negated(left), "|", right);
		}
		// A node whose sides did not change stays itself, and keeps its own class (an existence
		// test is an Expression of a class of its own).
		if (left.is(x.left) && right.is(x.right)) {
			return nb::borrow(e);
		}
		return nb::type<Expression>()(left, x.op, right);
	}
	if (as_query(e)) {
		nb::list filters;
		for (nb::handle f : e.attr("filters")) {
			filters.append(rewrite_implies(f));
		}
		nb::setattr(e, "filters", filters);
		return nb::borrow(e);
	}
	return nb::borrow(e);
}

// Whether an aggregate is computed anywhere inside: under wrappers, both sides of a comparison,
// the arguments of a function call (coalesce(sum(x), 0) <= 100) and a window's argument.
bool has_aggregate(nb::handle e) {
	ExprKind k = kind_of(e);
	switch (k) {
	case ExprKind::Aggregate:
		return true;
	case ExprKind::Negated:
		return has_aggregate(nb::cast<NegatedExpression &>(e).expr);
	case ExprKind::Presence:
		return has_aggregate(nb::cast<PresenceExpression &>(e).expr);
	case ExprKind::Aliased:
		return has_aggregate(nb::cast<AliasedExpression &>(e).expr);
	case ExprKind::FunctionCall:
		for (nb::handle a : nb::cast<FunctionCallExpression &>(e).args) {
			if (has_aggregate(a)) {
				return true;
			}
		}
		return false;
	default:
		break;
	}
	if (WindowNode *w = as_window_node(e)) {
		return has_aggregate(w->arg);
	}
	if (nb::isinstance<Expression>(e)) {
		auto &x = nb::cast<Expression &>(e);
		for (const char *op : {"sum", "count", "avg", "min", "max"}) {
			if (text_is(x.op, op)) {
				return true;
			}
		}
		return has_aggregate(x.left) || has_aggregate(x.right);
	}
	return false;
}

// The concept variables a condition reads (concepts and references over them), each once, in the
// order the variable walk meets them; `traversed` holds the concepts reached by navigating a
// relationship. A reference is its own source: two references of one concept are a self-join.
struct Variables : VariableSink {
	std::vector<nb::object> all, traversed;
	void add(nb::handle v) override {
		nb::object cpt = nb::borrow(v);
		bool through = false;
		if (ConceptReference *r = as_concept_reference(v)) {
			cpt = r->cpt;
			nb::object path = generic_attr_opt(v, "relationship_path");
			through = path.is_valid() && !path.is_none();
		}
		if (!is_concept_object(cpt)) {
			return;
		}
		push(all, v);
		if (through) {
			push(traversed, cpt);
		}
	}
	static bool holds(const std::vector<nb::object> &list, nb::handle c) {
		return std::any_of(list.begin(), list.end(), [&](const nb::object &o) { return o.is(c); });
	}
	static void push(std::vector<nb::object> &list, nb::handle c) {
		if (!holds(list, c)) {
			list.push_back(nb::borrow(c));
		}
	}
};

nb::object concept_of_variable(nb::handle v) {
	ConceptReference *r = as_concept_reference(v);
	return r ? r->cpt : nb::borrow(v);
}

Variables variables_of(nb::handle expr) {
	Variables list;
	extract_variables(expr, list);
	return list;
}

nb::list as_list(const std::vector<nb::object> &items) {
	nb::list out;
	for (const nb::object &o : items) {
		out.append(o);
	}
	return out;
}

nb::list filters_of(nb::handle query) {
	nb::object f = query.is_none() ? nb::object() : attr_opt(query, "filters");
	return f.is_valid() && !f.is_none() ? nb::list(f) : nb::list();
}

// Bare aggregate targets must be tied together by the narrowing filters: otherwise the check
// would join them as an unscoped product.
void check_connected(const std::vector<nb::object> &bare, nb::handle existing) {
	std::unordered_map<PyObject *, PyObject *> parent;
	for (const nb::object &c : bare) {
		parent[c.ptr()] = c.ptr();
	}
	auto find = [&](PyObject *x) {
		while (parent[x] != x) {
			parent[x] = parent[parent[x]];
			x = parent[x];
		}
		return x;
	};
	for (nb::handle f : filters_of(existing)) {
		std::vector<PyObject *> here;
		for (const nb::object &c : variables_of(f).all) {
			if (parent.count(c.ptr())) {
				here.push_back(c.ptr());
			}
		}
		for (size_t i = 1; i < here.size(); ++i) {
			PyObject *ra = find(here[0]), *rb = find(here[i]);
			if (ra != rb) {
				parent[ra] = rb;
			}
		}
	}
	PyObject *root = nullptr;
	bool one = true;
	for (const nb::object &c : bare) {
		PyObject *r = find(c.ptr());
		one = one && (!root || root == r);
		root = r;
	}
	if (one) {
		return;
	}
	std::string names;
	for (const nb::object &c : bare) {
		names += (names.empty() ? "" : ", ") + concept_name_text(concept_of_variable(c));
	}
	raise_error(PyExc_ValueError,
	            "Requirement condition references multiple concepts (" + names +
	                ") purely as bare aggregate/.per() targets, with no relationship_path traversal and no connecting "
	                ".where(...) join ever attached between them. Compiling this as-is would silently join these "
	                "concepts with an unscoped CROSS JOIN instead of a real per-group aggregate check, making this "
	                "requirement pass or fail incorrectly with no error. Add a .where(<join condition>) call "
	                "connecting these concepts before this requirement is checked, e.g. "
	                "model.require(sum(X.amount).per(Y) <= 100).where(X.some_fk == Y).");
}

// The rows an aggregate condition is checked over: the concepts it reads bare (not reached by a
// relationship path), tied together by the narrowing filters.
nb::list aggregate_check_filters(nb::handle cond, nb::handle existing) {
	Variables concepts = variables_of(cond);
	std::vector<nb::object> bare;
	for (const nb::object &v : concepts.all) {
		if (!Variables::holds(concepts.traversed, concept_of_variable(v))) {
			bare.push_back(v);
		}
	}
	nb::list filters = as_list(bare);
	if (!existing.is_none() && bare.size() >= 2) {
		check_connected(bare, existing);
		for (nb::handle f : filters_of(existing)) {
			filters.append(f);
		}
	}
	return filters;
}

std::string violation_rows(nb::handle model, nb::list filters, nb::handle violation) {
	nb::object sub = new_query(model, filters);
	sub.attr("select")(aliased(violation, "violation"));
	return "SELECT 1 FROM (" + text_of(sub.attr("to_sql")()) + ") sub WHERE sub.violation";
}

nb::tuple build_violation_sql(nb::handle model, nb::handle condition, nb::handle existing) {
	nb::object cond = rewrite_implies(condition);
	ExprKind k = kind_of(cond);
	std::string cls = text_of(nb::handle(cond.type()).attr("__name__"));
	if (k == ExprKind::PropertyReference || k == ExprKind::PropertyReferenceCall || cls == "PropertyReference" ||
	    cls == "PropertyReferenceCall") {
		cond = nb::type<PresenceExpression>()(cond);
	}
	if (nb::hasattr(cond, "to_sql")) {
		nb::list aggregates, plain;
		for (nb::handle f : cond.attr("filters")) {
			(has_aggregate(f) ? aggregates : plain).append(f);
		}
		if (nb::len(aggregates) == 0) {
			return nb::make_tuple(cond.attr("to_sql")(), cond);
		}
		nb::object any = aggregates[0];
		for (size_t i = 1; i < nb::len(aggregates); ++i) {
			any = nb::type<Expression>()(any, "|", aggregates[i]);
		}
		Variables concepts;
		for (nb::handle f : cond.attr("filters")) {
			extract_variables(f, concepts);
		}
		nb::list filters = as_list(concepts.all);
		for (nb::handle f : plain) {
			filters.append(f);
		}
		return nb::make_tuple(text(violation_rows(model, filters, any)), cond);
	}
	if (has_aggregate(cond)) {
		nb::list filters = aggregate_check_filters(cond, existing);
		return nb::make_tuple(text(violation_rows(model, filters, negated(cond))), new_query(model, nb::list()));
	}
	// The violation query kept with the requirement is this very query, narrowed in place by the
	// handle's where: checking it again keeps the narrowing.
	if (as_query(existing)) {
		return nb::make_tuple(existing.attr("to_sql")(), existing);
	}
	nb::object query = new_query(model, as_list(variables_of(cond).all));
	query.attr("where")(negated(cond));
	return nb::make_tuple(query.attr("to_sql")(), query);
}

nb::object build_identity_constraint_gql(nb::handle model, nb::handle cpt) {
	std::string keys;
	for (nb::handle key : nb::list(cpt.attr("get_identity_scheme")().attr("keys")())) {
		keys += (keys.empty() ? "" : ", ") + quote_identifier(text_of(key));
	}
	if (keys.empty()) {
		keys = quote_identifier("id");
	}
	std::string clauses;
	if (truthy(cpt.attr("get_identity_includes_type")())) {
		for (nb::handle sub : model.attr("concepts")) {
			if (declares_direct_supertype(sub, cpt)) {
				std::string name = concept_name_text(sub);
				for (const char *side : {"c1", "c2"}) {
					clauses += (clauses.empty() ? "" : " AND ") + std::string("NOT (") + side + ":" + name + ")";
				}
			}
		}
	}
	std::string sql = "SELECT " + keys + " FROM " + quote_identifier(text_of(cpt.attr("table_name"))) + " c1";
	if (!clauses.empty()) {
		sql += " WHERE " + clauses;
	}
	return text(sql + " GROUP BY " + keys + " HAVING COUNT(*) > 1");
}

// -- registration --------------------------------------------------------------------------------

// The grouping terms of the aggregates a condition computes, each once, in the order met.
void aggregate_keys(nb::handle e, std::vector<nb::object> &keys) {
	switch (kind_of(e)) {
	case ExprKind::Aggregate:
		for (nb::handle term : nb::cast<AggregateExpression &>(e).per) {
			Variables::push(keys, term);
		}
		return;
	case ExprKind::Negated:
		return aggregate_keys(nb::cast<NegatedExpression &>(e).expr, keys);
	case ExprKind::Presence:
		return aggregate_keys(nb::cast<PresenceExpression &>(e).expr, keys);
	case ExprKind::Aliased:
		return aggregate_keys(nb::cast<AliasedExpression &>(e).expr, keys);
	case ExprKind::FunctionCall:
		for (nb::handle a : nb::cast<FunctionCallExpression &>(e).args) {
			aggregate_keys(a, keys);
		}
		return;
	default:
		break;
	}
	if (nb::isinstance<Expression>(e)) {
		auto &x = nb::cast<Expression &>(e);
		aggregate_keys(x.left, keys);
		aggregate_keys(x.right, keys);
	}
}

// The concept an unnamed requirement is named after: the one whose groups its aggregates compare,
// else the first one it reads.
std::string named_concept(nb::handle condition) {
	std::vector<nb::object> keys;
	Variables read;
	nb::list parts;
	if (as_query(condition)) {
		parts = filters_of(condition);
	} else {
		parts.append(condition);
	}
	for (nb::handle part : parts) {
		aggregate_keys(part, keys);
		extract_variables(part, read);
	}
	for (const nb::object &k : keys) {
		Variables in = variables_of(k);
		if (!in.all.empty()) {
			return concept_name_text(concept_of_variable(in.all.front()));
		}
	}
	return read.all.empty() ? std::string() : concept_name_text(concept_of_variable(read.all.front()));
}

struct RequirementWrapper {
	nb::object model, req_tuple;

	template <class F>
	void for_each_ref(F &&f) {
		f(model);
		f(req_tuple);
	}
};

// The registration is best effort: the model's record is what the checks read, and every catalog
// rebuild registers it again.
void register_constraint(nb::handle model, nb::handle name, nb::handle sql) {
	guard_ordinary(
	    [&] {
		    fetch_all(model_con(model), nb::str("SELECT vesk_register_constraint(?, ?)"), nb::make_tuple(name, sql));
	    },
	    [](nb::python_error &) {});
}

std::string without_terminator(std::string sql) {
	while (!sql.empty() && (sql.back() == ';' || std::isspace(static_cast<unsigned char>(sql.back())))) {
		sql.pop_back();
	}
	return sql;
}

// Every read of the model runs every check, so a check the database cannot bind would make each
// later query fail: it is refused where it is declared, naming the requirement.
void refuse_unbound_check(nb::handle model, nb::handle label, nb::handle sql) {
	guard_ordinary([&] { fetch_all(model_con(model), text("DESCRIBE " + without_terminator(text_of(sql)))); },
	               [&](nb::python_error &e) {
		               // The database's first line says what it refused; the rest quotes the SQL.
		               std::string why = error_text(e);
		               why = why.substr(0, why.find('\n'));
		               raise_from(e, PyExc_ValueError,
					              "requirement '" + text_of(label) + "' cannot be checked: " + why);
	               });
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
		// Named by its place among the model's unnamed requirements and what it is about, so the
		// name reads the same on every run.
		std::string about = condition.is_none() ? std::string() : named_concept(condition);
		label = text("requirement_" + (about.empty() ? "" : about + "_") + text_of(next));
	}
	nb::tuple compiled = build_violation_sql(model, condition, nb::none());
	refuse_unbound_check(model, label, compiled[0]);
	register_constraint(model, label, compiled[0]);
	nb::tuple record = nb::make_tuple(label, condition, compiled[1]);
	state_attr(model, &Model::requirements, "_requirements").attr("append")(record);
	state_attr(model, &Model::constraints, "constraints")[label] = compiled[0];
	return nb::cast(RequirementWrapper{nb::borrow(model), record}, nb::rv_policy::move);
}

// The narrowed check is what the record keeps: for an aggregate condition the violation query
// itself checks nothing, so its text is compiled from the condition with the new filters.
nb::object narrow(nb::handle self, nb::args filters) {
	auto &w = nb::cast<RequirementWrapper &>(self);
	nb::object name = w.req_tuple[0], condition = w.req_tuple[1], query = w.req_tuple[2];
	if (!as_query(query)) {
		return nb::borrow(self);
	}
	nb::object own = query.attr("filters");
	nb::list before(own);
	nb::object kept = attr_opt(query, "_prescriptive_filters");
	for (nb::handle f : filters) {
		own.attr("append")(f);
	}
	nb::setattr(query, "_prescriptive_filters", nb::list(own));
	nb::object sql;
	guard_ordinary(
	    [&] {
		    sql = condition.is_none() ? query.attr("to_sql")()
			                          : nb::object(build_violation_sql(w.model, condition, query)[0]);
		    refuse_unbound_check(w.model, name, sql);
	    },
	    [&](nb::python_error &) {
		    // The requirement keeps the check it had.
		    own.attr("clear")();
		    own.attr("extend")(before);
		    if (kept.is_valid()) {
			    nb::setattr(query, "_prescriptive_filters", kept);
		    } else {
			    nb::delattr(query, "_prescriptive_filters");
		    }
		    throw;
	    });
	state_attr(w.model, &Model::constraints, "constraints")[name] = sql;
	register_constraint(w.model, name, sql);
	return nb::borrow(self);
}

// -- the checks ----------------------------------------------------------------------------------

// How many rows a failed check found and the keys of the first few, for its message.
constexpr int kKeysShown = 3;

struct ReportKeys {
	nb::list terms;
	std::vector<std::string> labels;

	// A concept variable is shown by its identity, any other term as it is.
	void add(nb::handle term) {
		nb::object cpt = concept_of_variable(term);
		if (!is_concept_object(cpt)) {
			terms.append(term);
			labels.push_back(text_of(nb::str(term)));
			return;
		}
		for (nb::handle key : identity_scheme(cpt).keys()) {
			terms.append(nb::getattr(term, key));
			labels.push_back(concept_name_text(cpt) + "." + text_of(key));
		}
	}

	// The select list: each key under a column name of its own, after what comes first.
	nb::list projections(nb::list first) const {
		for (size_t i = 0; i < nb::len(terms); ++i) {
			first.append(aliased(terms[i], ("k" + std::to_string(i)).c_str()));
		}
		return first;
	}

	std::string columns() const {
		std::string out;
		for (size_t i = 0; i < labels.size(); ++i) {
			out += (i ? ", " : "") + quote_identifier("k" + std::to_string(i));
		}
		return out;
	}
};

// The groups where `violation`, an aggregate condition over the rows `filters` bind, holds: named
// by the terms the aggregates are grouped by.
std::optional<std::string> violating_groups(nb::handle model, nb::list filters, nb::handle violation,
                                            ReportKeys &keys) {
	std::vector<nb::object> per;
	aggregate_keys(violation, per);
	for (const nb::object &term : per) {
		keys.add(term);
	}
	if (keys.labels.empty()) {
		return std::nullopt;
	}
	nb::object sub = new_query(model, filters);
	nb::list first;
	first.append(aliased(violation, "violation"));
	sub.attr("select")(*keys.projections(first));
	return "SELECT DISTINCT " + keys.columns() + " FROM (" + text_of(sub.attr("to_sql")()) +
	       ") sub WHERE sub.violation";
}

// The keys of the violating rows, distinct: the groups an aggregate condition compares, or the
// identities of what a plain condition's rows bind. Nothing where the rows have no keys to show.
std::optional<std::string> violation_keys_sql(nb::handle model, nb::handle record, const std::string &sql,
                                              ReportKeys &keys) {
	nb::object condition = record[1], checked = record[2];
	if (condition.is_none()) {
		// A stored check with no condition (a uniqueness check) lists the values that break it.
		for (nb::handle column : fetch_all(model_con(model), text("DESCRIBE " + without_terminator(sql)))) {
			keys.labels.push_back(text_of(column[0]));
		}
		return "SELECT DISTINCT * FROM (" + without_terminator(sql) + ") sub";
	}
	nb::object cond = rewrite_implies(condition);
	if (!as_query(cond) && has_aggregate(cond)) {
		return violating_groups(model, aggregate_check_filters(cond, checked), negated(cond), keys);
	}
	nb::object rows = as_query(cond) ? cond : checked;
	if (!as_query(rows)) {
		return std::nullopt;
	}
	// As the check reads a query condition: its aggregate filters are what a group violates.
	nb::list filters = filters_of(rows), plain;
	nb::object violation;
	Variables read;
	for (nb::handle f : filters) {
		extract_variables(f, read);
		if (!has_aggregate(f)) {
			plain.append(f);
		} else {
			violation = violation.is_valid() ? nb::type<Expression>()(violation, "|", f) : nb::borrow(f);
		}
	}
	if (violation.is_valid()) {
		nb::list over = as_list(read.all);
		for (nb::handle f : plain) {
			over.append(f);
		}
		return violating_groups(model, over, violation, keys);
	}
	for (const nb::object &v : read.all) {
		keys.add(v);
	}
	if (keys.labels.empty()) {
		return std::nullopt;
	}
	nb::object sub = new_query(model, filters);
	sub.attr("select")(*keys.projections(nb::list()));
	return "SELECT DISTINCT " + keys.columns() + " FROM (" + text_of(sub.attr("to_sql")()) + ") sub";
}

std::string shown_value(nb::handle v) {
	return nb::isinstance<nb::str>(v) ? text_of(nb::repr(v)) : text_of(nb::str(v));
}

// "Requirement '<name>' violated", then how many rows violate it and the keys of the first few.
// The details are read only once the check has failed; where they cannot be read, the message
// says what it can.
std::string violation_message(nb::handle model, nb::handle con, nb::handle record, const std::string &sql) {
	std::string message = "Requirement '" + text_of(record[0]) + "' violated";
	std::optional<long long> count;
	guard_ordinary(
	    [&] {
		    nb::object row = fetch_one(con, text("SELECT count(*) FROM (" + without_terminator(sql) + ") sub"));
		    if (!row.is_none()) {
			    count = nb::cast<long long>(row[0]);
		    }
	    },
	    [](nb::python_error &) {});
	if (!count) {
		return message;
	}
	message += ": " + std::to_string(*count) + (*count == 1 ? " row violates it" : " rows violate it");
	std::vector<std::string> shown;
	guard_ordinary(
	    [&] {
		    ReportKeys keys;
		    std::optional<std::string> keyed = violation_keys_sql(model, record, sql, keys);
		    if (!keyed) {
			    return;
		    }
		    nb::object rows = fetch_all(con, text(*keyed + " ORDER BY ALL LIMIT " + std::to_string(kKeysShown)));
		    for (nb::handle row : rows) {
			    std::string one;
			    for (size_t i = 0; i < keys.labels.size(); ++i) {
				    one += (i ? ", " : "") + keys.labels[i] + " = " + shown_value(row[i]);
			    }
			    shown.push_back(one);
		    }
	    },
	    [&](nb::python_error &) { shown.clear(); });
	if (shown.empty()) {
		return message;
	}
	std::string listed;
	for (const std::string &one : shown) {
		listed += (listed.empty() ? "" : "; ") + one;
	}
	bool all = *count <= static_cast<long long>(shown.size());
	return message + (all ? "" : ", the first " + std::to_string(shown.size())) + " (" + listed + ")";
}

bool finds_a_row(nb::handle con, const std::string &sql) {
	nb::object row = fetch_one(con, text("SELECT EXISTS (" + without_terminator(sql) + ")"));
	return !row.is_none() && truthy(row[0]);
}

// The tables whose PRIMARY KEY DuckDB enforces, with its columns: their identity needs no check.
std::unordered_map<std::string, std::vector<std::string>> primary_keys(nb::handle con) {
	std::unordered_map<std::string, std::vector<std::string>> keys;
	nb::object rows = fetch_all(con, nb::str("SELECT table_name, constraint_column_names FROM duckdb_constraints() "
	                                         "WHERE constraint_type = 'PRIMARY KEY' AND schema_name = current_schema() "
	                                         "AND database_name = current_database()"));
	for (nb::handle row : rows) {
		std::vector<std::string> cols;
		for (nb::handle c : row[1]) {
			cols.push_back(text_of(c));
		}
		std::sort(cols.begin(), cols.end());
		keys[text_of(row[0])] = std::move(cols);
	}
	return keys;
}

void check_identities(nb::handle model, nb::handle con) {
	nb::object views = state_or(model, &Model::views, "views", nb::dict());
	std::optional<std::unordered_map<std::string, std::vector<std::string>>> enforced;
	for (nb::handle cpt : model.attr("concepts")) {
		Concept *c = as_concept(cpt);
		if (!c || !c->synced || c->cte_backed() || c->table().empty() || contains(views, text(c->concept_name))) {
			continue;
		}
		nb::dict scheme = identity_scheme(cpt);
		if (nb::len(scheme) == 0) {
			continue;
		}
		std::vector<std::string> cols;
		for (nb::handle key : scheme.keys()) {
			cols.push_back(identity_key_column(cpt, key));
		}
		if (!enforced) {
			enforced = primary_keys(con);
		}
		std::vector<std::string> sorted = cols;
		std::sort(sorted.begin(), sorted.end());
		auto pk = enforced->find(c->table());
		if (pk != enforced->end() && pk->second == sorted) {
			continue;
		}
		std::string keys;
		for (const std::string &k : cols) {
			keys += (keys.empty() ? "" : ", ") + quote_identifier(k);
		}
		if (finds_a_row(con, "SELECT " + keys + " FROM " + quote_identifier(c->table()) + " GROUP BY " + keys +
		                         " HAVING COUNT(*) > 1")) {
			raise_error(PyExc_ValueError, "Identity uniqueness violation for concept '" + c->concept_name + "'");
		}
	}
}

// The dictionary behind the model's constraints, changed without marking the schema dirty: the
// entry is kept out only for the length of its own check, which must not cost a catalog rebuild.
nb::object constraint_store(nb::handle model) {
	nb::object constraints = state_attr(model, &Model::constraints, "constraints");
	nb::object data = generic_attr_opt(constraints, "data");
	return data.is_valid() && nb::isinstance<nb::dict>(data) ? data : constraints;
}

void check_requirements(nb::handle model) {
	nb::object bypass = attr_or(model, "_bypass_requirements", nb::bool_(false));
	Model *state = as_model(model);
	if (truthy(bypass) || (state && state->requirements_bypassed_here())) {
		model_hooks().settle_rules(model);
		return;
	}
	nb::object con = model_con(model);
	StatementHold hold(con);
	model_hooks().settle_rules(model);
	check_identities(model, con);
	nb::object store = constraint_store(model);
	for (nb::handle record : nb::list(model.attr("requirements"))) {
		nb::object name = record[0], condition = record[1];
		nb::object stored = store.attr("pop")(name, nb::none());
		bool violated;
		nb::object sql;
		try {
			sql = condition.is_none() ? stored : nb::object(build_violation_sql(model, condition, record[2])[0]);
			violated = !sql.is_none() && finds_a_row(con, text_of(sql));
		} catch (...) {
			if (!stored.is_none()) {
				store[name] = stored;
			}
			throw;
		}
		if (!stored.is_none()) {
			store[name] = stored;
		}
		if (violated) {
			raise_error(PyExc_ValueError, violation_message(model, con, record, text_of(sql)));
		}
	}
}

// A subclass or a test may replace the model's method.
void check_through_the_model(nb::handle model) {
	model.attr("check_requirements")();
}

constexpr const char *kRequirements = "kelvo_duckdb.model_requirements";

// The model's requirement methods, each calling the module's function of its name.
void add_model_methods() {
	nb::class_<Model> cls = model_class();
	nb::setattr(
	    cls, "require",
	    nb::cpp_function([](nb::handle self, nb::handle arg1, nb::handle arg2,
		                    nb::handle name) { return module_attr(kRequirements, "require")(self, arg1, arg2, name); },
		                 nb::is_method(), nb::name("require"),
		                 "Declares a requirement checked before every query; returns its wrapper: model.require(p.age "
		                 ">= 0, name=\"age_not_negative\").",
		                 "arg1"_a.none(), "arg2"_a.none() = nb::none(), "name"_a.none() = nb::none()));
	nb::setattr(cls, "check_requirements",
	            nb::cpp_function([](nb::handle self) { return module_attr(kRequirements, "check_requirements")(self); },
	                             nb::is_method(), nb::name("check_requirements"),
	                             "Checks every requirement against the data now, raising on the first one violated: "
	                             "model.check_requirements()."));
	nb::setattr(cls, "_build_violation_sql",
	            nb::cpp_function(
	                [](nb::handle self, nb::handle condition) {
		                return module_attr(kRequirements, "build_violation_sql")(self, condition);
	                },
	                nb::is_method(), nb::name("_build_violation_sql"), "condition"_a.none()));
	nb::setattr(cls, "_build_identity_constraint_gql",
	            nb::cpp_function(
	                [](nb::handle self, nb::handle cpt) {
		                return module_attr(kRequirements, "build_identity_constraint_gql")(self, cpt);
	                },
	                nb::is_method(), nb::name("_build_identity_constraint_gql"), "concept"_a.none()));
}

} // namespace

std::string requirement_violation_message(nb::handle model, nb::handle record, const std::string &sql) {
	return violation_message(model, model_con(model), record, sql);
}

nb::object requirement_record(nb::handle handle) {
	if (!nb::isinstance<RequirementWrapper>(handle) || !nb::inst_ready(handle)) {
		return nb::object();
	}
	return nb::cast<RequirementWrapper &>(handle).req_tuple;
}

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
	nb::module_ m = submodule(kRequirements);
	m.def("require", &require, "model"_a.none(), "arg1"_a.none(), "arg2"_a.none() = nb::none(),
	      "name"_a.none() = nb::none(), "Registers a constraint requirement check.");
	m.def("build_violation_sql", &build_violation_sql, "model"_a.none(), "condition"_a.none(),
	      "existing_violation_query"_a.none() = nb::none(),
	      "Compiles a requirement condition into (sql_violation, violation_query).");
	m.def("build_identity_constraint_gql", &build_identity_constraint_gql, "model"_a.none(), "concept"_a.none());
	m.def("check_requirements", &check_requirements, "model"_a.none(),
	      "Runs identity uniqueness checks and custom requirement checks.");
	add_model_methods();
	install_model_hooks([](ModelHooks &hooks) { hooks.check_requirements = &check_through_the_model; });
}

} // namespace kelvo
