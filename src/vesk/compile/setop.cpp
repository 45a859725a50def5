/*
 * Compiles a query tree into a Unit of SQL. compile_unit hands a QUERY node to a Block and a set
 * operation to compile_set_operation, which calls compile_unit again for each member, so nested
 * operations are built from the inside out under the depth guard. Column counts and the
 * contradiction flag travel up with the SQL.
 */
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/query.hpp"

namespace vesk::compile {

namespace {

// Trimmed, inner blanks collapsed, upper case: "union  all" reads UNION ALL.
std::string set_operator(const std::string &raw) {
	std::string out;
	bool blank = false;
	for (char c : raw) {
		if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
			// A blank is only remembered, and written when another character follows, which drops
			// leading and trailing blanks. Text with nothing but blanks reads as UNION.
			blank = !out.empty();
			continue;
		}
		if (blank) {
			out.push_back(' ');
			blank = false;
		}
		out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
	}
	return out.empty() ? "UNION" : out;
}

Unit compile_set_operation(Context &ctx, const Node &node) {
	auto op = set_operator(node.value.text);
	bool known = false;
	for (auto k : nodetext::kSetOperators) {
		known = known || k == op;
	}
	if (!known) {
		fail(node, "unsupported set operator '" + shown(op) + "'");
	}
	std::vector<Unit> members;
	for (const auto &m : node.children) {
		if (m.is(Kind::PROJECTIONS)) {
			fail(m, "a set operation has no projections of its own");
		}
		if (!m.is(Kind::QUERY) && !m.is(Kind::SET_OPERATION)) {
			fail(m, "a set operation's members are QUERY or SET_OPERATION nodes");
		}
		members.push_back(compile_unit(ctx, m));
		auto &u = members.back();
		// A negative count on either side skips the width check.
		if (members.size() > 1 && u.columns >= 0 && members[0].columns >= 0 && u.columns != members[0].columns) {
			fail(m, "set operation member " + std::to_string(members.size()) + " has " + std::to_string(u.columns) +
			            " columns, the first has " + std::to_string(members[0].columns));
		}
	}
	if (members.empty()) {
		fail(node, "a set operation needs members");
	}
	Unit out;
	out.columns = members[0].columns;
	auto wrap = [&](const Unit &u) {
		// As a derived table a member keeps its own ORDER BY, LIMIT or nested operator to itself.
		return "SELECT * FROM (" + u.sql + ") AS " + quote_identifier(ctx.aliases.make('u'));
	};
	// A lone member has nothing to combine with, but the operators other than UNION ALL still drop
	// its duplicate rows, hence the DISTINCT.
	if (members.size() == 1) {
		out.sql = op == "UNION ALL"
		              ? wrap(members[0])
		              : "SELECT DISTINCT * FROM (" + members[0].sql + ") AS " + quote_identifier(ctx.aliases.make('u'));
	} else {
		for (size_t i = 0; i < members.size(); ++i) {
			out.sql += (i ? " " + op + " " : "") + wrap(members[i]);
		}
	}
	bool all = true, any = false;
	for (const auto &m : members) {
		all = all && m.contradiction;
		any = any || m.contradiction;
	}
	// One flagged member empties an INTERSECT, and only the first one decides for EXCEPT;
	// otherwise all members must be flagged.
	out.contradiction = op == "INTERSECT" ? any : op == "EXCEPT" ? members[0].contradiction : all;
	return out;
}

} // namespace

Unit compile_unit(Context &ctx, const Node &node) {
	DepthGuard guard(ctx.depth, node);
	if (node.is(Kind::SET_OPERATION)) {
		return compile_set_operation(ctx, node);
	}
	if (!node.is(Kind::QUERY)) {
		fail(node, "the root node must be a QUERY or SET_OPERATION node, found kind " + std::to_string(node.kind));
	}
	Block block(ctx, node);
	return block.compile();
}

} // namespace vesk::compile
