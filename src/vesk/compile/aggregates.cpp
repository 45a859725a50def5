// Aggregates with set semantics: each is computed over the distinct bindings of its grouping keys
// and of the variables its argument reads. Where the joined rows hold each binding once it is the
// plain SQL aggregate; otherwise a derived table, or a correlated subquery, over a DISTINCT layer.
// This file reads an aggregate and renders it where it stands; aggregate_forms.cpp decides its
// form, and derived_tables.cpp writes the tables and layers it is computed over.
#include "vesk/compile/aggregates.hpp"
#include "vesk/compile/block.hpp"

#include <algorithm>
#include <optional>

namespace vesk::compile {

using namespace aggregate_parts;

bool Block::root_level(const Node &aggregate_node) const {
	auto it = node_scopes.find(&aggregate_node);
	return it != node_scopes.end() && effective(scopes[it->second].parent) == 0;
}

const Node *Block::compared_count(const Node &n) {
	if (!n.is(Kind::OPERATION) || n.children.size() != 2) {
		return nullptr;
	}
	const auto &op = n.name.text;
	const Node &a = n.children[0], &zero = n.children[1];
	if ((op != "!=" && op != "==" && op != "=") || !a.is(Kind::FUNCTION_CALL) || lower(a.name.text) != "count" ||
	    !zero.is(Kind::CONSTANT) || !zero.name.text.empty() || zero.value.text != "0") {
		return nullptr;
	}
	return &a;
}

const Node *Block::existence_count(const Node &n) const {
	const Node *a = compared_count(n);
	if (!a) {
		return nullptr;
	}
	auto it = node_scopes.find(a);
	return it != node_scopes.end() && !scopes[it->second].sources.empty() ? a : nullptr;
}

Aggregate Block::read_aggregate(const Node &node) {
	Aggregate a;
	a.node = &node;
	a.f = lower(node.name.text);
	// Children stand in the order argument, separator, own filters, then PER keys or the scalar mark.
	int last = -1;
	for (const auto &c : node.children) {
		int at = 0;
		if (c.is(Kind::FUNCTION_CALL) && c.name.text == "string_join_sep") {
			at = 1;
		} else if (c.is(Kind::FILTERS)) {
			at = 2;
		} else if (c.is(Kind::GROUP_BY) || (c.is(Kind::CONSTANT) && c.name.text == "vesk_scalar_agg")) {
			at = 3;
		}
		if (at <= last || (at == 1 && (a.f != "string_join" || c.children.size() != 1))) {
			fail(node, "aggregate '" + a.f + "' has an unexpected child", "aggregate");
		}
		last = at;
		if (at == 0) {
			a.arg = &c;
		} else if (at == 1) {
			a.sep = &c;
		} else if (at == 2) {
			a.own = &c;
		} else if (c.is(Kind::GROUP_BY)) {
			a.per = &c;
		} else {
			a.scalar = true;
		}
	}
	if (a.arg && a.arg->is(Kind::FUNCTION_CALL) && lower(a.arg->name.text) == "distinct") {
		if (a.arg->children.empty()) {
			fail(*a.arg, "distinct over no expressions", "aggregate");
		}
		a.distinct = true;
		if (a.arg->children.size() == 1) {
			a.arg = &a.arg->children[0];
		} else if (a.f != "count") {
			// Only a count has a meaning over combinations: their number.
			fail(*a.arg,
			     a.f +
			         " over distinct(...) of several expressions: count their distinct combinations, as in "
			         "count(distinct(a, b)), or give " +
			         a.f + " one expression",
			     "aggregate");
		} else {
			a.tuple = true; // the argument stays the distinct node: its expressions are one value
		}
	}
	if (a.f != "count" && !a.arg) {
		fail(node, "aggregate '" + a.f + "' needs an argument", "aggregate");
	}
	if (a.f != "count" && a.arg->is(Kind::CONCEPT_SOURCE) && a.arg->value.text != "Primitive") {
		fail(*a.arg,
		     a.f + " of a concept variable: aggregate one of its members, as in " + a.f +
		         "(x.amount), or count the variable, as in count(x)",
		     "aggregate");
	}
	auto it = node_scopes.find(&node);
	a.scope = it == node_scopes.end() ? -1 : it->second;
	a.local = a.scope >= 0 && !scopes[a.scope].sources.empty();
	a.repeated = repeated_scopes.count(a.scope) > 0;
	return a;
}

std::string Block::aggregate_sql(const Aggregate &a, const std::string &x, const std::string &cond) {
	auto guarded = [&](const std::string &v, const std::string &c) {
		return c.empty() ? v : "CASE WHEN " + c + " THEN " + v + " END";
	};
	const std::string d = a.distinct ? "DISTINCT " : "";
	if (a.f == "count") {
		if (x.empty()) {
			return cond.empty() ? "count(*)" : "count(CASE WHEN " + cond + " THEN 1 END)";
		}
		if (a.identity) {
			// DuckDB counts a row value of NULLs: an absent optional variable is left out by hand.
			std::string c = cond;
			if (a.optional_pair) {
				std::vector<std::string> parts;
				if (!cond.empty()) {
					parts.push_back(cond);
				}
				parts.push_back("(" + a.key_of_x + " IS NOT NULL)");
				c = and_all(parts);
			}
			if (a.exact_rows) {
				// Each binding once: its rows, or where it may be absent its present keys.
				if (a.required) {
					return cond.empty() ? "count(*)" : "count(CASE WHEN " + cond + " THEN 1 END)";
				}
				return "count(" + guarded(a.key_of_x, cond) + ")";
			}
			return "count(DISTINCT " + guarded(x, c) + ")";
		}
		return "count(" + d + guarded(x, cond) + ")";
	}
	if (a.f == "string_join") {
		// Ordered by the values, so the text is the same on every run.
		std::string sep = a.separator.empty() ? "','" : a.separator;
		return "string_agg(" + d + guarded(x, cond) + ", " + sep + " ORDER BY " + x + " ASC NULLS LAST)";
	}
	return a.f + "(" + d + guarded(x, cond) + ")";
}

std::string Block::existence_test(const Node &node, Pos pos, bool &handled) {
	handled = false;
	const Node *count = existence_count(node);
	if (!count) {
		return {};
	}
	handled = true;
	Aggregate a = read_aggregate(*count);
	for (int s : scopes[a.scope].sources) {
		bind_navigation(s);
	}
	std::vector<const Node *> own;
	if (a.own) {
		for (const auto &f : a.own->children) {
			flatten(f, own);
		}
	}
	auto conds = conjuncts_of(a.scope, own, false);
	if (a.arg) {
		// A value counts where it is present; so does an outer variable, which may be optional.
		const Node &x = *a.arg;
		int v = x.is(Kind::CONCEPT_SOURCE) && x.value.text != "Primitive" ? find_source(x.name.text) : -1;
		if (v < 0 || (sources[v].scope != a.scope && sources[v].has_identity())) {
			Cond c;
			{
				RefScope r(*this, c.items);
				c.sql = "(" + (v >= 0 ? key_parts(v, x)[0] : expr(x, {a.scope, false})) + " IS NOT NULL)";
			}
			conds.push_back(std::move(c));
		}
	}
	const bool none = node.name.text != "!=";
	// A root conjunct drops its rows where the test is unknown, as where it is false.
	const bool conjunct = pos.scope == 0 && std::find(conjuncts.begin(), conjuncts.end(), &node) != conjuncts.end();
	if (auto member = key_membership(a.scope, conds, none, conjunct)) {
		return hoistable(*member, pos.scope);
	}
	auto text = scope_text(a.scope, std::move(conds));
	return hoistable(std::string(none ? "(NOT EXISTS " : "(EXISTS ") + "(SELECT 1 " + text.from + where_of(text.where) +
	                     "))",
	                 pos.scope);
}

std::string Block::aggregate(const Node &node, Pos pos) {
	Aggregate a = read_aggregate(node);
	if (a.f == "count" && a.arg && (a.arg->is(Kind::QUERY) || a.arg->is(Kind::SET_OPERATION))) {
		return embedded(*a.arg, {pos.scope, false}, "count");
	}
	const bool root = root_level(node);
	const bool in_call = aggregate_depth > 0;
	const int inner = a.local ? a.scope : effective(a.scope >= 0 ? a.scope : pos.scope);
	if (root) {
		++aggregate_depth;
	}
	std::vector<const Node *> own;
	if (a.own) {
		for (const auto &f : a.own->children) {
			flatten(f, own);
		}
	}
	// A root-level aggregate's reads count for its block only once its form is known.
	std::optional<SuspendRefs> apart;
	if (root) {
		apart.emplace(*this);
	}
	if (a.local) {
		// Its own variables: their navigation, then its filters (links join there), then the argument.
		for (int s : scopes[a.scope].sources) {
			bind_navigation(s);
		}
		a.local_conds = conjuncts_of(a.scope, own, false);
		for (const auto &c : a.local_conds) {
			a.filter_reads.insert(a.filter_reads.end(), c.items.begin(), c.items.end());
		}
	} else {
		RefScope r(*this, a.filter_reads);
		for (const Node *f : own) {
			a.filter_items.emplace_back();
			a.filter_nodes.push_back(f);
			RefScope one(*this, a.filter_items.back());
			a.filters.push_back(as_unit(expr(*f, {inner, true})));
		}
	}
	{
		RefScope r(*this, a.reads);
		const Node *x = a.arg;
		if (x && a.f == "count" && !a.distinct && x->is(Kind::CONCEPT_SOURCE) && x->value.text != "Primitive") {
			int v = find_source(x->name.text);
			if (v < 0) {
				fail(*x, "variable '" + shown(x->name.text) + "' names no FROM entry");
			}
			if (!sources[v].has_identity()) {
				touch(sources[v].item); // its rows are counted
			} else {
				// The key columns as they stand, a row value when there are several: never a text
				// made per row. Its first column is NULL exactly where an optional variable is absent.
				a.identity = true;
				a.required = !sources[v].optional;
				auto parts = key_parts(v, *x);
				a.key_of_x = parts[0];
				if (sources[v].hierarchy()) {
					parts.insert(parts.begin(), concept_name_sql(v));
				}
				a.x = parts.size() == 1 ? parts[0] : "(" + join(parts) + ")";
				a.optional_pair = parts.size() > 1 && sources[v].optional;
			}
		} else if (x && a.tuple) {
			// One row value per combination, unknown where any of its expressions is, so that the
			// count leaves such rows out as it leaves out an unknown single value.
			std::vector<std::string> parts, known;
			for (const auto &e : x->children) {
				parts.push_back(expr(e, {inner, false}));
				known.push_back("(" + parts.back() + " IS NOT NULL)");
			}
			a.x = "CASE WHEN " + join_and(known) + " THEN (" + join(parts) + ") END";
		} else if (x) {
			a.x = expr(*x, {inner, false});
		}
	}
	apart.reset();
	if (root) {
		--aggregate_depth;
	}
	// An aggregate in the argument is a value per binding of its keys: what they read, this one reads.
	for (int id : fragments_in(a.x)) {
		if (int n = fragments[id].aggregate; n >= 0) {
			for (auto *list : {&aggregates[n].key_reads, &aggregates[n].key_sources}) {
				a.reads.insert(a.reads.end(), list->begin(), list->end());
			}
			aggregates[n].outer = root ? static_cast<int>(aggregates.size()) : -1;
		}
	}
	if (a.local) {
		// Its own variables' ties (navigation, bridge ends) read the enclosing row as well.
		for (size_t i = 0; i < items.size(); ++i) {
			if (items[i].scope != a.scope) {
				continue;
			}
			const auto &ties = items[i].source >= 0 ? sources[items[i].source].binding : items[i].on;
			for (const auto &c : ties) {
				a.filter_reads.insert(a.filter_reads.end(), c.items.begin(), c.items.end());
			}
		}
	}
	if (a.sep) {
		a.separator = expr(a.sep->children[0], {pos.scope, false});
	}
	if (!root) {
		// Inside a subquery of the query: computed there, plainly or correlated to its row.
		if (!a.local) {
			return aggregate_sql(a, a.x, a.filters.empty() ? std::string() : and_all(a.filters));
		}
		a.form = Aggregate::Form::Correlated;
		std::vector<int> scope_items;
		for (size_t i = 0; i < items.size(); ++i) {
			if (items[i].scope == a.scope) {
				scope_items.push_back(static_cast<int>(i));
			}
		}
		decide_layer(a, scope_items);
		return hoistable(correlated(a, false), pos.scope);
	}
	if (a.per) {
		RefScope r(*this, a.key_reads);
		for (const auto &k : a.per->children) {
			for (auto &sql : key_of(k, &a.key_sources)) {
				a.keys.push_back(std::move(sql));
			}
		}
	} else if (!a.scalar) {
		(aggregated ? a.block_keys : a.row_keys) = true;
	}
	aggregates.push_back(std::move(a));
	Fragment f;
	f.aggregate = static_cast<int>(aggregates.size()) - 1;
	f.in_call = in_call;
	fragments.push_back(std::move(f));
	return placeholder(static_cast<int>(fragments.size()) - 1);
}

} // namespace vesk::compile
