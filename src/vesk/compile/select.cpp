/*
 * Renders a block's projections as SELECT columns and its options as the ORDER BY and LIMIT tail.
 * select_list flattens distinct calls, turns each projection into candidate columns, and settles
 * names only at the end, since a prefix depends on how often a name occurs in the whole list.
 * Besides the columns it leaves projection_outside and projection_reads on the block, both indexed
 * like the returned list, and may set distinct. order_and_limit walks the options in a fixed order
 * and adds to order_outside for the sort expressions it renders.
 */
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/literal.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

namespace vesk::compile {

namespace {

// Folds ASCII letters only, so names that differ just in case collide in the uniqueness check
// below; other bytes pass unchanged.
std::string upper_ascii(std::string s) {
	for (auto &c : s) {
		c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
	}
	return s;
}

// A rank-family window: no argument, its partition first.
bool is_rank_window(const Node &n) {
	static constexpr std::array<std::string_view, 5> kRanks = {"rank", "dense_rank", "percent_rank", "cume_dist",
	                                                           "row_number"};
	return n.is(Kind::FUNCTION_CALL) && std::find(kRanks.begin(), kRanks.end(), n.name.text) != kRanks.end() &&
	       !n.children.empty() && n.children[0].is(Kind::GROUP_BY);
}

} // namespace

std::vector<Block::Column> Block::select_list() {
	struct Candidate {
		Column column;
		bool counts = false; // its name takes part in the duplicate count
		bool member = false; // a member read: prefixed with its source when its name repeats
		std::string prefix;
		std::vector<Outside> outside;
	};
	// out and reads grow together: index i means the same column in both, so a path that pushes to
	// one must push to the other.
	std::vector<Candidate> out;
	std::vector<std::vector<int>> reads; // items each candidate reads
	// Set by the main loop before add_value runs, which captures it by reference and stores it as
	// the column's node.
	const Node *projection = nullptr;
	auto add_value = [&](const Node &n, std::string name, bool counts, bool member, std::string prefix) {
		Candidate c;
		reads.emplace_back();
		{
			// The braces end the scope once the text is rendered, so this entry of reads is tied
			// to this expression alone.
			RefScope r(*this, reads.back());
			c.column.sql = expr(n, {0, false});
		}
		c.outside = outside_aggregates(n);
		c.column.window = holds_window(n);
		c.column.node = projection;
		c.column.name = std::move(name);
		c.counts = counts;
		c.member = member;
		c.prefix = std::move(prefix);
		out.push_back(std::move(c));
	};
	// A rule body's variable: its concept's name and its identity, named "val" like any value.
	auto add_sql = [&](const auto &render, const Node *from) {
		Candidate c;
		reads.emplace_back();
		{
			RefScope r(*this, reads.back());
			c.column.sql = render();
		}
		c.column.node = from;
		c.column.name = "val";
		out.push_back(std::move(c));
	};
	// The arguments of a distinct call share the position of the call: x, distinct(a, b) gives (x,
	// 0), (a, 1), (b, 1).
	std::vector<std::pair<const Node *, size_t>> todo; // with its projection's position
	for (size_t i = 0; i < projections->children.size(); ++i) {
		const auto &p = projections->children[i];
		if (p.is(Kind::FUNCTION_CALL) && lower(p.name.text) == "distinct") {
			if (p.children.empty()) {
				fail(p, "distinct over no expressions");
			}
			// One distinct call sets the flag for the block, not just for its own arguments.
			distinct = true;
			for (const auto &e : p.children) {
				todo.emplace_back(&e, i);
			}
		} else {
			todo.emplace_back(&p, i);
		}
	}
	for (auto [p, position] : todo) {
		projection = p;
		const Node *n = p;
		std::string alias_name;
		// Unnamed aliases are peeled off, however deeply nested, so the checks below see the
		// expression inside; a named one stops the loop.
		while (n->is(Kind::ALIAS) && n->children.size() == 1 && n->name.text.empty()) {
			n = &n->children[0];
		}
		if (n->is(Kind::ALIAS) && n->children.size() == 1) {
			// An explicit alias counts as a duplicate but is not prefixed itself: next to an alias
			// "id", a member read of "id" from concept source a becomes "a_id" and the alias stays
			// "id".
			add_value(n->children[0], n->name.text, true, false, {});
			continue;
		}
		if (n->is(Kind::COLUMN)) {
			const auto &v = n->value.text;
			if (bridge_alias(v)) {
				add_value(*n, n->name.text, true, true, v.substr(v.rfind('\x01') + 1));
				continue;
			}
			int s = find_source(v);
			// A column of a frame, a synthetic concept or an unknown source neither counts nor
			// gets a prefix; if its name repeats, it gets a number suffix.
			bool concept_member = s >= 0 && sources[s].kind == Source::Kind::Concept && !sources[s].synthetic;
			add_value(*n, n->name.text, concept_member, concept_member, v);
			continue;
		}
		if (n->is(Kind::CONCEPT_SOURCE) && n->value.text == "Primitive") {
			add_value(*n, n->name.text, false, false, {}); // read by its own name
			continue;
		}
		if (n->is(Kind::CONCEPT_SOURCE) && n->value.text != "Primitive") {
			int s = find_source(n->name.text);
			if (s < 0) {
				fail(*n, "variable '" + shown(n->name.text) + "' names no FROM entry");
			}
			if (sources[s].kind == Source::Kind::Frame) {
				// A star has no expression to render, so its item is touched and listed in reads
				// by hand. Its column names are not known here, and the uniqueness pass skips it.
				touch(sources[s].item);
				Candidate c;
				c.column.sql = sources[s].sql_alias + ".*";
				c.column.star = true;
				c.column.node = p;
				reads.push_back({sources[s].item});
				out.push_back(std::move(c));
				continue;
			}
			// In the identity root a variable gives two columns, concept name and then key,
			// instead of its properties. Both are called "val", so with no other "val" around the
			// second ends as "val_1".
			if (&query == ctx.identity_root && sources[s].has_identity()) {
				add_sql([&] { return concept_name_sql(s); }, p);
				add_sql([&] { return key(s, *n); }, p);
				continue;
			}
			// A bare variable expands to one column for each registered property, named by its
			// mapped column or, without one, by its member. These names count as duplicates but
			// take no prefix.
			for (const auto &prop : sources[s].entry->properties) {
				Candidate c;
				auto col = prop.column && !prop.column->empty() ? *prop.column : prop.member;
				reads.emplace_back();
				{
					RefScope r(*this, reads.back());
					c.column.sql = column(s, col);
				}
				c.column.name = col;
				c.column.node = p;
				c.counts = true;
				out.push_back(std::move(c));
			}
			continue;
		}
		// An unaliased rank is named by its position, as the library's row post-processing names it.
		add_value(*n, is_rank_window(*n) ? "rank_" + std::to_string(position) : "val", false, false, {});
	}
	// Member names that repeat are prefixed with their source's alias (leading "_" dropped, since the
	// library drops columns whose names begin "__"); then DuckDB's own suffix rule makes them unique.
	std::map<std::string, int> counted;
	// Counting must finish before any renaming, so that the first of two equal names is prefixed
	// as well as the second.
	for (auto &c : out) {
		if (c.counts) {
			++counted[c.column.name];
		}
	}
	for (auto &c : out) {
		if (c.member && counted[c.column.name] > 1) {
			// For a prefix that is empty or all underscores find_first_not_of gives npos; min
			// turns that into the size, so substr returns an empty string instead of throwing.
			// "__a" becomes "a".
			auto prefix = c.prefix.substr(std::min(c.prefix.find_first_not_of('_'), c.prefix.size()));
			c.column.name = prefix + "_" + c.column.name;
		}
	}
	std::set<std::string> taken;
	std::vector<Column> columns;
	projection_outside.clear();
	for (size_t i = 0; i < out.size(); ++i) {
		projection_outside.push_back(std::move(out[i].outside));
		auto &c = out[i];
		if (!c.column.star) {
			auto name = c.column.name;
			// The check ignores case but the spelling is kept, and each try starts from the
			// unsuffixed name: "val", "VAL", "val" become "val", "VAL_1", "val_2".
			if (taken.count(upper_ascii(name))) {
				for (int k = 1;; ++k) {
					auto candidate = name + "_" + std::to_string(k);
					if (!taken.count(upper_ascii(candidate))) {
						name = candidate;
						break;
					}
				}
			}
			taken.insert(upper_ascii(name));
			c.column.name = name;
		}
		columns.push_back(std::move(c.column));
	}
	projection_reads = std::move(reads);
	return columns;
}

// Entries must come as an optional limit, one limit_kind, then the sort keys. Each branch tests
// what has been seen so far, so an entry out of order falls through to the last fail.
std::string Block::order_and_limit() {
	if (!options) {
		return {};
	}
	std::optional<std::string> limit_value;
	std::optional<std::string> kind;
	std::vector<std::string> terms;
	const Node *limit_node = nullptr;
	for (const auto &o : options->children) {
		if (o.is(Kind::CONSTANT) && o.name.text == "limit" && !limit_value && !kind && terms.empty()) {
			limit_value = o.value.text;
			limit_node = &o;
		} else if (o.is(Kind::CONSTANT) && o.name.text == "limit_kind" && !kind && terms.empty()) {
			kind = o.value.text;
			if (*kind == "top_distinct" || *kind == "bottom_distinct") {
				fail(o, "limit kind '" + shown(*kind) + "' is not supported");
			}
			if (*kind != "top" && *kind != "bottom") {
				fail(o, "unknown limit kind '" + shown(*kind) + "'");
			}
		} else if (o.is(Kind::FUNCTION_CALL) && o.name.text.rfind("sort_key_", 0) == 0 && kind &&
		           o.children.size() == 1) {
			if (o.children[0].is(Kind::CONSTANT)) {
				continue; // a constant key orders nothing, and an integer would name a column
			}
			// "bottom" flips the direction of each key: sort_key_DESC then sorts ascending. NULLS
			// LAST is written out both ways, so the flip does not move null keys to the front.
			bool desc = o.name.text == "sort_key_DESC";
			if (*kind == "bottom") {
				desc = !desc;
			}
			const Node &e = o.children[0];
			std::string sql;
			if (e.is(Kind::CONCEPT_SOURCE) && find_source(e.name.text) >= 0) {
				sql = key(find_source(e.name.text), e);
			} else {
				sql = expr(e, {0, false});
				order_outside.push_back(outside_aggregates(e));
			}
			terms.push_back(sql + (desc ? " DESC NULLS LAST" : " ASC NULLS LAST"));
		} else {
			fail(o, "unexpected OPTIONS entry");
		}
	}
	if (!kind) {
		fail(*options, "OPTIONS needs exactly one limit_kind entry");
	}
	std::string out;
	if (!terms.empty()) {
		out += " ORDER BY ";
		for (size_t i = 0; i < terms.size(); ++i) {
			out += (i ? ", " : "") + terms[i];
		}
	}
	if (limit_value) {
		// Only digits or a recognised parameter marker reach the SQL. The marker is kept as
		// written for a value to be supplied later, which is why the Direct road refuses it.
		if (is_digits(*limit_value)) {
			out += " LIMIT " + *limit_value;
		} else if (auto name = nodetext::parameter_marker_name(*limit_value)) {
			if (ctx.road == CompileRoad::Direct) {
				fail(*limit_node, "query parameter '" + *name + "' needs a value: run the query with params");
			}
			out += " LIMIT " + *limit_value;
		} else {
			fail(*limit_node, "limit '" + shown(*limit_value) + "' is neither a number nor a parameter");
		}
	}
	return out;
}

} // namespace vesk::compile
