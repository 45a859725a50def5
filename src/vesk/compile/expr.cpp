/*
 * Turns the expression nodes of a query tree into SQL text for DuckDB. Block::expr picks a method
 * by node kind, and those methods call back into it for their operands, with Pos carrying the
 * scope and whether the place wants a condition or a value; the same node can give different SQL
 * for each. Names are resolved against the block's sources, and many subqueries go through
 * hoistable together with their scope. Compiling also changes state, such as aliases, recorded
 * reads and the last equality, so an operand is compiled once and its text reused.
 */
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/literal.hpp"
#include "vesk/compile/query.hpp"

#include <algorithm>
#include <optional>

namespace vesk::compile {

using catalog::Mapping;

namespace {

// A CONSTANT that carries a name is not taken for null here, so it goes on to literal, which
// refuses it.
bool is_null_leaf(const Node &n) {
	return n.is(Kind::CONSTANT) && n.name.text.empty() && (n.value.text.empty() || n.value.text == "null");
}

// A "Primitive" source stands for a plain value, which variable_ref hands to value_variable, so it
// must stay out of the comparisons by entity identity.
bool is_variable(const Node &n) {
	return n.is(Kind::CONCEPT_SOURCE) && n.value.text != "Primitive";
}

// From this many integer members on, a membership list is one list literal that DuckDB reads
// once instead of one constant per member: parsing and binding a long IN list costs far more than
// the join it becomes (measured: 100,000 members, 0.39 s as constants, 0.06 s as one literal).
constexpr size_t kListLiteralMembers = 128;
// Digits that always fit a BIGINT, whatever they are.
constexpr size_t kBigintSafeDigits = 18;

// "[m1, m2, ...]" when every member of a long list is an integer literal a BIGINT holds; nullopt
// otherwise. The text is made of validated digits only, so it stands inside one SQL text literal.
std::optional<std::string> integer_list_literal(const Node &list) {
	if (list.children.size() < kListLiteralMembers) {
		return std::nullopt;
	}
	std::string out = "[";
	for (const Node &m : list.children) {
		const std::string &v = m.value.text;
		// For "-42" the sign is 1 and two digits remain. Empty text and a lone "-" both have a
		// size equal to `sign`, which the test below rejects.
		size_t sign = !v.empty() && v[0] == '-' ? 1 : 0;
		if (!m.is(Kind::CONSTANT) || !m.name.text.empty() || !m.children.empty() || v.size() == sign ||
		    v.size() - sign > kBigintSafeDigits || !is_digits(std::string_view(v).substr(sign))) {
			return std::nullopt;
		}
		out += (out.size() > 1 ? ", " : "") + v;
	}
	return out + "]";
}

struct OpInfo {
	std::string_view name;
	std::string_view sql;
};
constexpr OpInfo kComparisons[] = {{"=", "="},   {"==", "="}, {"!=", "<>"}, {"<", "<"},
                                   {"<=", "<="}, {">", ">"},  {">=", ">="}};
constexpr OpInfo kArithmetic[] = {{"+", "+"}, {"-", "-"}, {"*", "*"}, {"/", "/"}};

// A null result is an answer, not an error: operation and shape use it to tell comparisons,
// arithmetic and other operators apart.
const OpInfo *find_op(std::string_view name, const OpInfo *begin, const OpInfo *end) {
	for (auto *op = begin; op != end; ++op) {
		if (op->name == name) {
			return op;
		}
	}
	return nullptr;
}

} // namespace

// Changes ASCII letters only, so the bytes of a multi-byte UTF-8 character pass through untouched
// whatever the locale.
std::string lower(std::string_view text) {
	std::string out(text);
	for (auto &c : out) {
		if (c >= 'A' && c <= 'Z') {
			c = static_cast<char>(c - 'A' + 'a');
		}
	}
	return out;
}

// Tells whether the first parenthesis is closed by the last one. "(a) OR (b)" begins and ends with
// the right characters, but its depth falls to 0 at index 2, before the end, so it is not one
// unit.
bool one_unit(std::string_view sql) {
	if (sql.size() < 2 || sql.front() != '(' || sql.back() != ')') {
		return false;
	}
	int depth = 0;
	char quote = 0;
	for (size_t i = 0; i < sql.size(); ++i) {
		char c = sql[i];
		// Parentheses inside quotes do not count. A doubled quote closes and reopens at once,
		// which leaves the state right for the text after it.
		if (quote) {
			if (c == quote) {
				quote = 0;
			}
			continue;
		}
		if (c == '\'' || c == '"') {
			quote = c;
		} else if (c == '(') {
			++depth;
		} else if (c == ')' && --depth == 0 && i + 1 != sql.size()) {
			return false;
		}
	}
	return depth == 0;
}

// Adds parentheses only where they are missing, so text can pass through several callers without
// gathering layers of them.
std::string as_unit(const std::string &sql) {
	return one_unit(sql) ? sql : "(" + sql + ")";
}

// Each part is made a unit first, because an OR at the top of a part would otherwise bind more
// loosely than the AND that joins the parts.
std::string and_all(const std::vector<std::string> &parts) {
	if (parts.size() == 1) {
		return as_unit(parts[0]);
	}
	std::string out = "(";
	for (size_t i = 0; i < parts.size(); ++i) {
		out += (i ? " AND " : "") + as_unit(parts[i]);
	}
	return out + ")";
}

// Records the item in every set that refs points to, so an outer recording also sees what an inner
// one reads. An item already in a set is not added twice.
void Block::touch(int item) {
	for (auto *r : refs) {
		if (std::find(r->begin(), r->end(), item) == r->end()) {
			r->push_back(item);
		}
	}
}

// Climbs to the nearest scope that has a source or a bridge of its own. Scope 0 ends the climb
// even when it has neither.
int Block::effective(int scope) const {
	while (scope > 0 && scopes[scope].sources.empty() && scopes[scope].bridges.empty()) {
		scope = scopes[scope].parent;
	}
	return scope;
}

std::string Block::literal(const Node &node) {
	if (!node.name.text.empty() || !node.children.empty()) {
		fail(node, "a CONSTANT with a name or children is not a value");
	}
	auto lit = read_literal(node.value.text);
	if (!lit) {
		fail(node, "malformed text literal");
	}
	// On the direct road a parameter has to have its value by now, so a marker still in the tree
	// is refused; on other roads its SQL is returned like that of any literal.
	if (lit->kind == Literal::Class::Marker && ctx.road == CompileRoad::Direct) {
		fail(node, "query parameter '" + lit->marker + "' needs a value: run the query with params");
	}
	return lit->sql;
}

std::string Block::expr(const Node &node, Pos pos) {
	// Lives until this call returns, so ctx.depth equals the number of nested expression calls
	// still open and falls again when one of them throws.
	DepthGuard guard(ctx.depth, node);
	switch (static_cast<Kind>(node.kind)) {
	case Kind::CONCEPT_SOURCE:
		return variable_ref(node, pos);
	case Kind::COLUMN:
		return column_ref(node, pos);
	case Kind::OPERATION:
		return operation(node, pos);
	// The parts are compiled as conditions even when the conjunction itself stands where a value
	// is wanted. No parts at all gives TRUE, the neutral element of AND.
	case Kind::CONJUNCTION: {
		if (node.children.empty()) {
			return "(TRUE)";
		}
		std::string out = "(";
		for (size_t i = 0; i < node.children.size(); ++i) {
			out += (i ? " AND " : "") + expr(node.children[i], {pos.scope, true});
		}
		// With one child the opening parenthesis is cut off again and as_unit decides: "((x = 1)"
		// becomes "(x = 1)" and not "((x = 1))".
		return node.children.size() == 1 ? as_unit(out.substr(1)) : out + ")";
	}
	case Kind::DISJUNCTION:
		return disjunction(node, pos);
	case Kind::CONSTANT:
		return literal(node);
	case Kind::FUNCTION_CALL:
		return function_call(node, pos);
	// The alias name plays no part inside an expression; the child is compiled in the same
	// position as the alias.
	case Kind::ALIAS:
		if (node.children.size() != 1) {
			fail(node, "an ALIAS needs exactly one child");
		}
		return expr(node.children[0], pos);
	case Kind::POSTFIX_OP:
		return presence(node, pos);
	case Kind::QUERY:
	case Kind::SET_OPERATION:
		// As a condition the subquery asks whether it has any row; as a value it has to yield one
		// column.
		return embedded(node, pos, pos.condition ? "exists" : "value");
	case Kind::RELATIONSHIP_CALL:
	case Kind::NARY_CALL:
		return link(node, pos, false);
	case Kind::ENTITY_CREATION:
		return entity_lookup(node, pos);
	case Kind::LIST: {
		std::string out = "[";
		for (size_t i = 0; i < node.children.size(); ++i) {
			out += (i ? ", " : "") + expr(node.children[i], {pos.scope, false});
		}
		return out + "]";
	}
	default:
		fail(node, "this node cannot stand in an expression");
	}
}

std::string Block::variable_ref(const Node &node, Pos pos) {
	if (node.value.text == "Primitive") {
		return value_variable(node, pos);
	}
	int s = find_source(node.name.text);
	if (s < 0) {
		fail(node, "variable '" + shown(node.name.text) + "' names no FROM entry");
	}
	// A variable may repeat the description given in FROM, but then it has to match it exactly; a
	// bare mention with no children skips the comparison.
	if (!node.children.empty() && !(*sources[s].node == node)) {
		fail(node, "variable '" + shown(node.name.text) + "' differs from its FROM entry");
	}
	if (pos.condition) {
		// A source without identity has no key to test. If it is optional, the marker column shows
		// whether a row was joined; otherwise its row is there and the test is TRUE. The touch
		// keeps the read on record even when the text does not name the source.
		if (!sources[s].has_identity()) {
			touch(sources[s].item);
			return sources[s].optional ? "(" + sources[s].sql_alias + ".\"_vk_present\" IS NOT NULL)" : "(TRUE)";
		}
		// The first key part stands for the whole key in a test for presence.
		return "(" + key_parts(s, node)[0] + " IS NOT NULL)";
	}
	return key(s, node);
}

// True for a bare member whose relationship is stored outside the entity's own row. A foreign key
// is a column of that row and holds one value, so it does not count.
bool Block::is_many_valued(const Node &node, Pos) {
	if (!node.is(Kind::COLUMN) || !node.children.empty()) {
		return false;
	}
	int s = find_source(node.value.text);
	if (s < 0 || sources[s].kind != Source::Kind::Concept) {
		return false;
	}
	auto m = member_of(s, node.name.text, node);
	return m.kind == catalog::Member::Kind::Relationship && m.relation->storage->kind != Mapping::Kind::FK;
}

std::string Block::column_ref(const Node &node, Pos pos) {
	const auto &v = node.value.text;
	const auto &name = node.name.text;
	// Comes before the other checks: when node_at has text for this node, that text is used as it
	// is, even if the node has children.
	if (auto at = node_at(node)) {
		return *at;
	}
	if (!node.children.empty()) {
		fail(node, "index children are allowed only on the left of an indexed equality");
	}
	if (bridge_alias(v)) {
		// jt_<s> U+0001 <relationship> U+0001 <far alias>: a property of the link's bridge row.
		auto first = v.find('\x01');
		auto second = v.find('\x01', first + 1);
		// With "jt_a", "owns" and "b" joined by U+0001, `first` is 4 and `second` is 9, so the
		// parts are "a" from index 3, "owns" from 5 and "b" from 10.
		std::string s_alias = v.substr(3, first - 3), rel = v.substr(first + 1, second - first - 1),
		            f_alias = v.substr(second + 1);
		int s = find_source(s_alias), f = find_source(f_alias);
		if (s < 0 || f < 0) {
			fail(node, "bridge alias names no FROM entry", "bridge alias");
		}
		auto m = member_of(s, rel, node);
		if (m.kind != catalog::Member::Kind::Relationship || m.relation->storage->kind != Mapping::Kind::JT) {
			fail(node, "'" + shown(rel) + "' is not a link through a bridge table", "bridge alias");
		}
		const Mapping &map = *m.relation->storage;
		std::string col = name;
		// The relationship may also be a concept with properties of its own. Then the property's
		// column is used, or its member name if the column is unset or empty; otherwise the name
		// is taken as the column.
		if (const auto *rc = ctx.catalog.find_concept(rel); rc && rc->find_property(name)) {
			const auto *p = rc->find_property(name);
			col = p->column && !p->column->empty() ? *p->column : p->member;
		}
		// Looks from this scope outward for a link already joined between the same two sources, so
		// that the column comes from that very bridge row and not from a second read of the table.
		for (int sc = pos.scope; sc >= 0; sc = scopes[sc].parent) {
			auto it = scopes[sc].links.find(s_alias + '\x01' + rel + '\x01' + f_alias);
			if (it != scopes[sc].links.end()) {
				for (size_t i = 0; i < items.size(); ++i) {
					// An item is matched by its SQL ending in the link's alias and by having no
					// source. Touching it records that this expression depends on the join.
					if (items[i].source < 0 && items[i].sql.size() >= it->second.size() &&
					    items[i].sql.compare(items[i].sql.size() - it->second.size(), it->second.size(), it->second) ==
					        0) {
						touch(static_cast<int>(i));
					}
				}
				return it->second + "." + quote_identifier(col);
			}
		}
		// With index columns one pair of entities can have several bridge rows, and the subquery
		// below could not tell which one is meant.
		if (!map.index.empty()) {
			fail(node, "several bridge rows per link", "bridge alias");
		}
		auto b = bridge_from(s, rel, node, false);
		std::vector<std::string> conds;
		for (auto &c : b.source_end) {
			conds.push_back(c.sql);
		}
		// The source end and the far end together pin the subquery to the row that links these two
		// entities.
		conds.push_back(far_end(b, f, node, false).sql);
		std::string where;
		for (size_t i = 0; i < conds.size(); ++i) {
			where += (i ? " AND " : "") + conds[i];
		}
		return hoistable("(SELECT " + b.alias + "." + quote_identifier(col) + " FROM " + b.item + " AS " + b.alias +
		                     " WHERE " + where + ")",
		                 pos.scope);
	}
	int s = find_source(v);
	if (s < 0) {
		fail(node, "'" + shown(v) + "' names no source");
	}
	const auto &src = sources[s];
	// Sources that are not concepts have no members to look up, so the name is used directly as a
	// column.
	if (src.kind != Source::Kind::Concept) {
		return column(s, name);
	}
	auto m = member_of(s, name, node);
	switch (m.kind) {
	case catalog::Member::Kind::Property:
		return stored_column(s, m, m.column(), node);
	case catalog::Member::Kind::Relationship: {
		const Mapping &map = *m.relation->storage;
		// A foreign key lies in the entity's own row and needs no join; other relationships have
		// their values joined in.
		if (map.kind == Mapping::Kind::FK) {
			return stored_column(s, m, map.column, node);
		}
		// The join goes to the scope that effective picks, so a scope with no sources or bridges
		// leaves it to an ancestor.
		return value_join(s, name, effective(pos.scope) == pos.scope ? pos.scope : effective(pos.scope), node);
	}
	default:
		return column(s, name);
	}
}

// Judges from the tree alone whether an expression gives a truth value or some other value,
// without compiling it or looking at the catalog. Columns and variables come out as Unknown, since
// their type is not visible here.
Shape Block::shape(const Node &node) {
	switch (static_cast<Kind>(node.kind)) {
	case Kind::OPERATION: {
		const auto &op = node.name.text;
		if (find_op(op, std::begin(kComparisons), std::end(kComparisons)) || op == "in" || op == "not in" ||
		    op == "implies" || op == "&" || op == "|") {
			return Shape::Boolean;
		}
		return find_op(op, std::begin(kArithmetic), std::end(kArithmetic)) ? Shape::Value : Shape::Unknown;
	}
	case Kind::CONJUNCTION:
	case Kind::POSTFIX_OP:
	case Kind::RELATIONSHIP_CALL:
	case Kind::NARY_CALL:
		return Shape::Boolean;
	case Kind::DISJUNCTION: {
		Shape out = Shape::Unknown;
		for (const auto &c : node.children) {
			auto s = shape(c);
			// One boolean branch settles the whole disjunction, while a value is only remembered
			// because a later branch may still be boolean.
			if (s == Shape::Boolean) {
				return Shape::Boolean;
			}
			if (s == Shape::Value) {
				out = Shape::Value;
			}
		}
		return out;
	}
	case Kind::CONSTANT: {
		auto lit = read_literal(node.value.text);
		// Null and parameters fit any type. A malformed literal is Unknown too and is not refused
		// here; literal does that when the node is compiled.
		if (!lit || lit->kind == Literal::Class::Null || lit->kind == Literal::Class::Marker) {
			return Shape::Unknown;
		}
		return lit->kind == Literal::Class::Boolean ? Shape::Boolean : Shape::Value;
	}
	case Kind::ALIAS:
		return node.children.size() == 1 ? shape(node.children[0]) : Shape::Unknown;
	case Kind::FUNCTION_CALL: {
		auto name = lower(node.name.text);
		static constexpr std::string_view kBoolean[] = {"not",
		                                                "starts_with",
		                                                "startswith",
		                                                "ends_with",
		                                                "endswith",
		                                                "contains",
		                                                "like",
		                                                "ilike",
		                                                "glob",
		                                                "regexp_matches",
		                                                "regex_match",
		                                                "regex_search",
		                                                "regex_fullmatch",
		                                                "regex_match_anchored",
		                                                "isnan",
		                                                "isinf",
		                                                "isfinite",
		                                                "list_contains",
		                                                "json_valid",
		                                                "isclose",
		                                                "regexp_full_match",
		                                                "array_contains"};
		if (std::find(std::begin(kBoolean), std::end(kBoolean), name) != std::end(kBoolean)) {
			return Shape::Boolean;
		}
		// These hand back one of their arguments or stored values, so the name alone does not fix
		// the type.
		static constexpr std::string_view kUntyped[] = {"coalesce",   "greatest", "least",   "nullif",    "ifnull",
		                                                "raw_source", "maximum",  "minimum", "any_value", "first",
		                                                "last",       "min",      "max"};
		if (std::find(std::begin(kUntyped), std::end(kUntyped), name) != std::end(kUntyped)) {
			return Shape::Unknown;
		}
		// A function in neither list is taken to give a plain value, so a new boolean function has
		// to be added to kBoolean, or a disjunction of its calls becomes coalesce instead of OR.
		return Shape::Value;
	}
	default:
		return Shape::Unknown;
	}
}

std::string Block::disjunction(const Node &node, Pos pos) {
	if (pos.condition && null_aware_negation(node)) {
		// The scopes are keyed by the node's address, so this finds only the very node that was
		// registered and not an equal copy.
		auto it = node_scopes.find(&node);
		if (it != node_scopes.end() && !scopes[it->second].sources.empty()) {
			// "A is not B or A is unknown" with B's variable only here: no such B exists.
			const Node &ne = node.children[0];
			// A working copy turns "!=" into "=" and leaves the tree unchanged. NOT EXISTS over
			// the equality then states that no match exists, which also holds when there are no
			// rows at all.
			Node eq = ne;
			eq.name = nodetext::Field("=", true);
			return scoped_subquery(it->second, {&eq}, "1", "NOT EXISTS ");
		}
	}
	// With no alternatives nothing can hold, the counterpart of TRUE for an empty conjunction.
	if (node.children.empty()) {
		return "(FALSE)";
	}
	// Outside a condition, "a | b" may mean a fallback value and not a logical OR, so the shapes
	// of the branches decide. One boolean branch is enough to make it OR.
	if (!pos.condition) {
		Shape s = Shape::Unknown;
		for (const auto &c : node.children) {
			auto cs = shape(c);
			if (cs == Shape::Boolean) {
				s = Shape::Boolean;
				break;
			}
			if (cs == Shape::Value) {
				s = Shape::Value;
			}
		}
		if (s != Shape::Boolean) {
			// Values: the first one present; unknown shapes are decided by the database's types.
			std::string out = s == Shape::Value ? "coalesce(" : "vesk_either(";
			// vesk_either is called with two arguments, so other lengths are folded from the left:
			// a, b, c give vesk_either(vesk_either(a, b), c), and a single branch is returned as
			// it is. coalesce takes any number and needs no folding.
			if (s != Shape::Value && node.children.size() != 2) {
				std::string acc = expr(node.children[0], pos);
				for (size_t i = 1; i < node.children.size(); ++i) {
					acc = "vesk_either(" + acc + ", " + expr(node.children[i], pos) + ")";
				}
				return acc;
			}
			for (size_t i = 0; i < node.children.size(); ++i) {
				out += (i ? ", " : "") + expr(node.children[i], pos);
			}
			return out + ")";
		}
	}
	std::string out = "(";
	for (size_t i = 0; i < node.children.size(); ++i) {
		out += (i ? " OR " : "") + expr(node.children[i], {pos.scope, true});
	}
	return node.children.size() == 1 ? as_unit(out.substr(1)) : out + ")";
}

// Reads a solution's value by a correlated subquery on the family's table, matching the solution
// index and the subject's key. When no row matches, the scalar subquery gives NULL.
std::string Block::solved_value(const Node &node, Pos pos) {
	const auto &ch = node.children;
	if (ch.size() != 3 || !ch[0].is(Kind::CONCEPT_SOURCE) || ch[0].value.text.empty()) {
		fail(node, "a solved-value read is [2,vesk_values,,FAMILY SUBJECT SOLUTION]");
	}
	const Node &subject = ch[1];
	int s = -1;
	// The subject only has to lead to a source: a variable names it directly, and a column names
	// it through the source it belongs to.
	if (subject.is(Kind::CONCEPT_SOURCE) && subject.value.text != "Primitive") {
		s = find_source(subject.name.text);
	} else if (subject.is(Kind::COLUMN)) {
		s = find_source(subject.value.text);
	}
	if (s < 0) {
		fail(subject, "solved values are read for an entity: a variable or one of its members");
	}
	// The family is lower-cased before quoting, so its spelling in the query does not matter for
	// ASCII letters.
	std::string table = quote_identifier("vesk_sol_" + lower(ch[0].value.text));
	std::string index = expr(ch[2], {pos.scope, false});
	return hoistable("(SELECT \"_vk_s\".\"val\" FROM " + table + " AS \"_vk_s\" WHERE (\"_vk_s\".\"sol_index\" = " +
	                     index + ") AND (\"_vk_s\".\"key_id\" = " + key_text(s, subject) + "))",
	                 pos.scope);
}

std::string Block::operation(const Node &node, Pos pos) {
	const auto &op = node.name.text;
	const auto &ch = node.children;
	// Operands of comparisons, arithmetic and membership tests are values even when the operation
	// itself stands as a condition.
	Pos value{pos.scope, false};
	if (op == "&") {
		if (ch.empty()) {
			return "(TRUE)";
		}
		std::string out = "(";
		for (size_t i = 0; i < ch.size(); ++i) {
			out += (i ? " AND " : "") + expr(ch[i], {pos.scope, true});
		}
		return ch.size() == 1 ? as_unit(out.substr(1)) : out + ")";
	}
	if (op == "|") {
		return disjunction(node, pos);
	}
	if (op == "implies") {
		if (ch.size() != 2) {
			fail(node, "'implies' needs two operands");
		}
		// "a implies b" is written as NOT a OR b, with both sides compiled as conditions.
		return "((NOT " + expr(ch[0], {pos.scope, true}) + ") OR " + expr(ch[1], {pos.scope, true}) + ")";
	}
	if (op == "in" || op == "not in") {
		if (ch.size() != 2) {
			fail(node, "membership test needs a list");
		}
		// Compiled before the list is looked at, so a faulty left side is refused even when the
		// list is empty.
		std::string x = expr(ch[0], value);
		const Node &list = ch[1];
		const char *word = op == "in" ? " IN " : " NOT IN ";
		if (list.is(Kind::LIST)) {
			// The answer does not depend on the left side: nothing is in an empty list. A null on
			// the left gives FALSE or TRUE here as well, not NULL.
			if (list.children.empty()) {
				return op == "in" ? "(FALSE)" : "(TRUE)";
			}
			// Short lists and lists with any member that is not a plain integer fall through to
			// the ordinary form below, where each member is compiled on its own.
			if (auto members = integer_list_literal(list)) {
				return hoistable("(" + x + word + "(SELECT unnest(CAST('" + *members + "' AS BIGINT[]))))", pos.scope);
			}
			std::string out = "(" + x + word + "(";
			for (size_t i = 0; i < list.children.size(); ++i) {
				out += (i ? ", " : "") + expr(list.children[i], value);
			}
			return out + "))";
		}
		if (list.is(Kind::QUERY) || list.is(Kind::SET_OPERATION)) {
			return hoistable("(" + x + word + embedded(list, value, "in") + ")", pos.scope);
		}
		fail(node, "membership test needs a list");
	}
	if (op == "vesk_values") {
		return solved_value(node, pos);
	}
	const OpInfo *cmp = find_op(op, std::begin(kComparisons), std::end(kComparisons));
	const OpInfo *ar = find_op(op, std::begin(kArithmetic), std::end(kArithmetic));
	if (!cmp && !ar) {
		fail(node, "unsupported operator '" + shown(op) + "'");
	}
	if (ch.size() > 2) {
		fail(node, "operator '" + shown(op) + "' has more than two operands");
	}
	const bool equality = op == "=" || op == "==" || op == "!=";
	// These rewrites come before the operands are compiled as plain values, and their order
	// matters: the first one to claim the node returns. The text of a test is used only if its
	// flag was set.
	if (equality) {
		// A count over variables of its own compared with zero asks whether any such row exists.
		bool exists = false;
		auto test = existence_test(node, pos, exists);
		if (exists) {
			return test;
		}
	}
	if (equality) {
		// Tests on many-valued members, indexed values and entity equality before plain values.
		bool handled = false;
		auto test = many_valued_test(node, pos, handled);
		if (handled) {
			return test;
		}
		// A missing operand and a null constant are treated alike, since only operands that are
		// present and not null are gathered.
		std::vector<const Node *> present;
		for (const auto &c : ch) {
			if (!is_null_leaf(c)) {
				present.push_back(&c);
			}
		}
		if (present.empty()) {
			// Two nulls count as equal here, where SQL's own "NULL = NULL" would give NULL.
			return op == "!=" ? "(FALSE)" : "(TRUE)";
		}
		if (present.size() == 1) {
			// SQL's "=" against NULL is never true, so a comparison with null becomes a presence
			// test: x != null gives (x IS NOT NULL).
			return "(" + expr(*present[0], value) + (op == "!=" ? " IS NOT NULL)" : " IS NULL)");
		}
		// Both operands are present from here on, so indexes 0 and 1 are valid. Two variables are
		// compared by identity, because an entity's key may have more than one part.
		if (is_variable(ch[0]) && is_variable(ch[1])) {
			int a = find_source(ch[0].name.text), b = find_source(ch[1].name.text);
			if (a < 0 || b < 0) {
				fail(node, "variable names no FROM entry");
			}
			auto eq = identity_equality(a, b, node);
			return op == "!=" ? "(NOT " + eq + ")" : eq;
		}
		// A foreign key compared with a variable holds the column its store entry names.
		auto side = [&](size_t i) {
			// Given 0 or 1, this is the opposite operand, so the rule works whichever side the
			// variable is on.
			const Node &other = ch[1 - i];
			if (is_variable(ch[i]) && other.is(Kind::COLUMN) && other.children.empty()) {
				int s = find_source(other.value.text), t = find_source(ch[i].name.text);
				if (s >= 0 && t >= 0) {
					auto m = member_of(s, other.name.text, other);
					if (fk_parent_column(m)) {
						return fk_target(t, m, ch[i]);
					}
				}
			}
			return expr(ch[i], value);
		};
		// Each side is compiled under its own RefScope, and the braces end the first before the
		// second begins, which keeps apart the items that each side reads.
		std::array<std::vector<int>, 2> reads;
		std::string l, r;
		{
			RefScope in(*this, reads[0]);
			l = side(0);
		}
		{
			RefScope in(*this, reads[1]);
			r = side(1);
		}
		// Keeps the latest equality with its operand texts and reads. It is set after both sides
		// are compiled, so an outer equality replaces whatever an inner one left. "!=" leaves the
		// record as it was.
		if (op != "!=") {
			equality_node = &node;
			equality_operands = {l, r};
			equality_reads = std::move(reads);
		}
		return "(" + l + " " + std::string(cmp->sql) + " " + r + ")";
	}
	// Ordering and arithmetic get none of the null handling above: a missing operand is written as
	// NULL, and SQL then makes the whole result NULL.
	std::string l = ch.size() > 0 ? expr(ch[0], value) : "NULL";
	std::string r = ch.size() > 1 ? expr(ch[1], value) : "NULL";
	return "(" + l + " " + std::string(cmp ? cmp->sql : ar->sql) + " " + r + ")";
}

// Compiles a nested query as a unit of its own and wraps it for its use. Testing for rows and
// counting them work with any number of columns, so both return before the column check.
std::string Block::embedded(const Node &node, Pos pos, const char *use) {
	Unit inner = compile_unit(ctx, node);
	std::string alias = quote_identifier(ctx.aliases.make('q'));
	std::string_view u(use);
	if (u == "exists") {
		return hoistable("(EXISTS (SELECT 1 FROM (" + inner.sql + ") AS " + alias + "))", pos.scope);
	}
	if (u == "count") {
		return hoistable("(SELECT count(*) FROM (" + inner.sql + ") AS " + alias + ")", pos.scope);
	}
	// A column count of -1 is let through as well; any other count but 1 is refused here, with the
	// number in the message.
	if (inner.columns != 1 && inner.columns != -1) {
		fail(node,
		     "an embedded query here must have exactly one output column, it has " + std::to_string(inner.columns));
	}
	if (u == "in") {
		return "(SELECT * FROM (" + inner.sql + ") AS " + alias + ")"; // the membership test is hoisted whole
	}
	return hoistable("(SELECT * FROM (" + inner.sql + ") AS " + alias + ")", pos.scope);
}

// Finds the key of the one entity whose fields have the given values. The fields are joined by
// AND; with no fields there is no WHERE and the whole table is searched.
std::string Block::entity_lookup(const Node &node, Pos pos) {
	const auto &concept_name = node.name.text;
	const auto *c = ctx.catalog.find_concept(concept_name);
	if (!c || !c->registered) {
		fail(node, "unknown concept '" + shown(concept_name) + "' (not registered)");
	}
	// The looked-up entity gets a scope of its own under the current one, so it is kept apart from
	// the sources of the surrounding query.
	int scope = new_scope(Scope::Kind::Aggregate, pos.scope, nullptr);
	int e = add_engine_target(concept_name, scope, node);
	sources[e].alias = ctx.aliases.make('e');
	sources[e].sql_alias = quote_identifier(sources[e].alias);
	std::vector<std::string> conds;
	for (const auto &field : node.children) {
		if (!field.is(Kind::ALIAS) || field.children.size() != 1 || field.name.text.empty()) {
			fail(field, "an entity's field must be an ALIAS node naming the field");
		}
		auto m = member_of(e, field.name.text, field);
		// The field name serves as the column unless the catalog gives another: a property's
		// column, or the column that stores a foreign key.
		std::string col = field.name.text;
		if (m.kind == catalog::Member::Kind::Property) {
			col = m.column();
		} else if (m.relation && m.relation->storage->kind == Mapping::Kind::FK) {
			col = m.relation->storage->column;
		}
		// The field's value is compiled in the outer scope, not the new one, so it can refer to
		// variables of the surrounding query.
		conds.push_back("(" + column(e, col) + " = " + expr(field.children[0], {pos.scope, false}) + ")");
	}
	std::string id = key(e, node);
	// An aggregate without GROUP BY gives one row, so no match yields NULL and one match yields
	// its key. More than one match raises an error when the query runs, because any_value would
	// otherwise pick one silently.
	std::string out = "(SELECT CASE WHEN (count(*) > 1) THEN error(" +
	                  text_literal("vesk: the " + concept_name + " given by its fields matches more than one entity") +
	                  ") ELSE any_value(" + id + ") END FROM " + from_item(e);
	for (size_t i = 0; i < conds.size(); ++i) {
		out += (i ? " AND " : " WHERE ") + conds[i];
	}
	return hoistable(out + ")", pos.scope);
}

} // namespace vesk::compile
