// The function nodes of ranks, value windows, top-k filters, running and broadcast aggregates and
// lag/lead: each writes its argument, its partition node and its sort-keys node in a fixed order.
#include "kelvo/compile/compiler/node_lowering.hpp"

#include "kelvo/common/core/interp.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/expr/parameter.hpp"
#include "kelvo/language/std/window_nodes.hpp"

namespace kelvo {

namespace {

// The node is written even when it has no keys, so the sort keys after it keep their position
// among the children.
nt::Node partition(Lowering &cx, const WindowNode &w) {
	std::vector<nt::Node> keys;
	lower_each(cx, w.grouping, keys);
	return nt::branch(nt::Kind::GROUP_BY, "", "", std::move(keys));
}

// The default direction reaches only terms that are not a SortKey; top-k passes DESC and the other
// windows ASC.
nt::Node sort_keys(Lowering &cx, const WindowNode &w, const char *default_direction) {
	std::vector<nt::Node> terms;
	for (const nb::object &term : items_of(w.sort_keys)) {
		terms.push_back(sort_term(cx, term, default_direction));
	}
	return nt::branch(nt::Kind::FUNCTION_CALL, nt::token("sort_keys"), "", std::move(terms));
}

// Puts a trailing argument under a named call, so it is told apart by name and not by its
// position.
nt::Node wrapped(const char *name, Lowering &cx, nb::handle value) {
	std::vector<nt::Node> child;
	lower_into(cx, value, child);
	return nt::branch(nt::Kind::FUNCTION_CALL, nt::token(name), "", std::move(child));
}

std::string name_or(nb::handle func, const char *fallback) {
	return func.is_none() ? std::string(fallback) : field_text(func);
}

nt::Node function(std::string name, std::vector<nt::Node> children) {
	return nt::branch(nt::Kind::FUNCTION_CALL, escaped(std::move(name)), "", std::move(children));
}

} // namespace

// Gives nullopt for a limit that is neither an int nor a parameter; callers then write its escaped
// text form instead.
std::optional<std::string> plain_limit(nb::handle limit) {
	if (PyLong_Check(limit.ptr())) {
		// Calling int's own repr bypasses a subclass's: True, which passes PyLong_Check, is
		// written as 1 and not as True.
		return field_text(nb::steal(PyLong_Type.tp_repr(limit.ptr())));
	}
	if (Parameter *p = as_parameter(limit); p && class_named(limit, "Parameter")) {
		return nt::parameter_marker(p->name);
	}
	return std::nullopt;
}

// A SortKey brings its own direction, while a bare term takes the caller's: with default ASC, a
// bare term becomes sort_key_ASC and a key whose direction is DESC becomes sort_key_DESC.
nt::Node sort_term(Lowering &cx, nb::handle term, const char *default_direction) {
	nb::object expr = nb::borrow(term);
	std::string direction = default_direction;
	if (SortKey *key = as_sort_key(term)) {
		expr = key->expr;
		direction = field_text(key->direction);
	} else {
		// The bare wrappers that carry an `expr` are ordered by what they wrap.
		switch (kind_of(term)) {
		case ExprKind::Aliased:
			expr = nb::cast<AliasedExpression &>(term).expr;
			break;
		case ExprKind::Negated:
			expr = nb::cast<NegatedExpression &>(term).expr;
			break;
		case ExprKind::Presence:
			expr = nb::cast<PresenceExpression &>(term).expr;
			break;
		default:
			break;
		}
	}
	std::vector<nt::Node> child;
	lower_into(cx, expr, child);
	return nt::branch(nt::Kind::FUNCTION_CALL, escaped("sort_key_" + direction), "", std::move(child));
}

// The node must be a window node, as the pointer is used unchecked. Each static_cast below relies
// on kind_of matching the node's real type.
nt::Node lower_window(Lowering &cx, nb::handle node) {
	WindowNode &w = *as_window_node(node);
	std::vector<nt::Node> children;
	switch (kind_of(node)) {
	case ExprKind::Rank:
		children.push_back(partition(cx, w));
		children.push_back(sort_keys(cx, w, "ASC"));
		return function(name_or(w.func, "rank"), std::move(children));
	case ExprKind::ValueWindow: {
		auto &v = static_cast<ValueWindowExpression &>(w);
		lower_into(cx, v.arg, children);
		children.push_back(partition(cx, w));
		children.push_back(sort_keys(cx, w, "ASC"));
		// Added last and only when given, so the argument, partition and sort keys keep their
		// places either way.
		if (!v.index.is_none()) {
			children.push_back(wrapped("window_index", cx, v.index));
		}
		return function(field_text(v.func), std::move(children));
	}
	case ExprKind::Top: {
		auto &t = static_cast<TopExpression &>(w);
		// top_k_options tests the same condition before it lifts the limit, kind and sort keys
		// into the query's options; if the two tests differed, a limit would be written twice or
		// lost.
		if (empty_sequence(t.grouping)) {
			// The query's options carry an ungrouped top-k; its filter entry is always true.
			children.push_back(nt::integer_leaf(1));
			children.push_back(nt::integer_leaf(1));
			return nt::branch(nt::Kind::OPERATION, nt::token("="), "", std::move(children));
		}
		std::optional<std::string> limit = plain_limit(t.limit);
		nt::Field value = limit ? nt::token(*limit) : escaped(text_form(t.limit));
		children.push_back(partition(cx, w));
		children.push_back(sort_keys(cx, w, "DESC"));
		// The limit travels in the node's value field, not as a child: a grouped top of 3 with no
		// kind set is named top, with value 3 and two children.
		return nt::branch(nt::Kind::FUNCTION_CALL, escaped(name_or(t.top_kind, "top")), std::move(value),
		                  std::move(children));
	}
	case ExprKind::Cumsum:
		lower_into(cx, w.arg, children);
		children.push_back(partition(cx, w));
		children.push_back(sort_keys(cx, w, "ASC"));
		return nt::branch(nt::Kind::FUNCTION_CALL, nt::token("cumsum_asc"), "", std::move(children));
	case ExprKind::Cumulative:
		lower_into(cx, w.arg, children);
		children.push_back(partition(cx, w));
		children.push_back(sort_keys(cx, w, "ASC"));
		// A func of max gives cummax_asc; the suffix is fixed, and each key's real direction
		// stands in its sort_key_ child.
		return function("cum" + field_text(w.func) + "_asc", std::move(children));
	// A broadcast aggregate has no sort-keys node, since it covers the whole partition: sum
	// becomes sum_over.
	case ExprKind::WindowAgg:
		lower_into(cx, w.arg, children);
		children.push_back(partition(cx, w));
		return function(field_text(w.func) + "_over", std::move(children));
	// Every remaining kind is cast to LagLeadExpression, so a new window kind needs its own case
	// above.
	default: {
		auto &l = static_cast<LagLeadExpression &>(w);
		lower_into(cx, l.arg, children);
		children.push_back(partition(cx, w));
		children.push_back(sort_keys(cx, w, "ASC"));
		children.push_back(wrapped("lag_offset", cx, l.offset));
		// The offset is always written, but a default only when one was given.
		if (!l.default_.is_none()) {
			children.push_back(wrapped("lag_default", cx, l.default_));
		}
		return function(field_text(l.func), std::move(children));
	}
	}
}

} // namespace kelvo
