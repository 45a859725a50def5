/*
 * Turns the SQL text of a view's rule into conjunctive queries and throws on what falls outside
 * select, join and union. The text passes through three stages in order: tokenize cuts it up,
 * Parser builds a tree of queries and blocks by recursive descent, and Lowering flattens that tree
 * into atoms, filters and heads. A derived table is lowered first and merged into the block that
 * reads it, so unions inside it multiply the results. While one query is built, its variables live
 * in a Draft, where column equalities unite them before finish numbers them afresh.
 */
#include "vesk/fivm/rule_sql.hpp"
#include "vesk/common/error.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

namespace vesk::fivm {

namespace {

// Derived tables and parenthesised groups are read by recursion, and so are the queries they
// become: past this depth a text is refused before the stack runs out, on a thread of a small
// stack too. The compiler's rules nest a few levels.
constexpr size_t kMaxNesting = 100;
// Each union inside a derived table multiplies the queries of the block that reads it.
constexpr size_t kMaxQueries = 10'000;

// Folds byte by byte. The cast to unsigned char matters because tolower is undefined for a
// negative char.
std::string lower(std::string s) {
	for (char &c : s) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return s;
}

struct Token {
	enum Kind { word, quoted, string, number, symbol, end } kind = end;
	std::string text; // a word lower-cased; quoted names and strings undone
	size_t offset = 0;
};

// Carries the view's name into each message. The call is marked noreturn, which lets functions
// that return a value end on a refusal without a return statement.
class Refusal {
public:
	Refusal(std::string view) : view_(std::move(view)) {
	}
	[[noreturn]] void operator()(const std::string &construct, size_t offset) const {
		throw EngineError("vesk: F-IVM view '" + view_ + "': rule SQL is not a select-project-join: " + construct +
		                  " at offset " + std::to_string(offset));
	}

private:
	std::string view_;
};

// Offsets are byte positions in the text, kept for the messages. The list ends with an end token,
// so the parser can look one token past a word or symbol without a bounds check.
std::vector<Token> tokenize(const std::string &sql, const Refusal &refuse) {
	std::vector<Token> out;
	size_t i = 0;
	auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
	while (i < sql.size()) {
		char c = sql[i];
		if (std::isspace(static_cast<unsigned char>(c))) {
			++i;
			continue;
		}
		// This test comes before the symbol branch, which would otherwise cut the two dashes into
		// two minus signs.
		if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
			refuse("a comment", i);
		}
		Token t;
		t.offset = i;
		if (c == '\'' || c == '"') {
			t.kind = c == '\'' ? Token::string : Token::quoted;
			size_t j = i + 1;
			for (;; ++j) {
				if (j >= sql.size()) {
					refuse("an unterminated quote", i);
				}
				if (sql[j] == c) {
					// A doubled quote stands for one quote character inside the text: 'it''s' is
					// read as it's. A single one closes the token.
					if (j + 1 < sql.size() && sql[j + 1] == c) {
						t.text += c;
						++j;
						continue;
					}
					break;
				}
				t.text += sql[j];
			}
			i = j + 1;
		} else if (std::isdigit(static_cast<unsigned char>(c)) ||
		           (c == '.' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1])))) {
			t.kind = Token::number;
			size_t j = i;
			// A sign belongs to the number just after an exponent letter, so 1e-5 is one token
			// while 1-5 becomes 1, - and 5. Looking at j - 1 stays in range because the first
			// character is a digit or a point.
			while (j < sql.size() &&
			       (std::isdigit(static_cast<unsigned char>(sql[j])) || sql[j] == '.' || sql[j] == 'e' ||
			        sql[j] == 'E' || ((sql[j] == '-' || sql[j] == '+') && (sql[j - 1] == 'e' || sql[j - 1] == 'E')))) {
				++j;
			}
			t.text = sql.substr(i, j - i);
			i = j;
		} else if (is_word(c)) {
			t.kind = Token::word;
			size_t j = i;
			while (j < sql.size() && is_word(sql[j])) {
				++j;
			}
			t.text = lower(sql.substr(i, j - i));
			i = j;
		} else {
			t.kind = Token::symbol;
			static const char *two[] = {"<>", "!=", "<=", ">=", "::"};
			t.text = std::string(1, c);
			// A two-character operator replaces the single character, so <= does not fall apart
			// into < and =. At the last character the comparison sees a shorter piece and matches
			// nothing.
			for (const char *s : two) {
				if (sql.compare(i, 2, s) == 0) {
					t.text = s;
				}
			}
			// The size test lets != and :: through although ! and : alone are refused. The parser
			// needs :: as a token to name a cast in its refusal.
			if (std::string("(),.=<>*;-+").find(c) == std::string::npos && t.text.size() == 1) {
				refuse("the character '" + t.text + "'", i);
			}
			i += t.text.size();
		}
		out.push_back(std::move(t));
	}
	Token e;
	e.offset = sql.size();
	out.push_back(e);
	return out;
}

// -- the syntax tree -------------------------------------------------------------------------------

struct Expr {
	// A column uses qualifier and name, a literal uses name and numeric, and concat keeps its two
	// operands in args.
	enum Kind { column, literal, concat } kind = column;
	std::string qualifier; // lower-cased, empty when unqualified
	std::string name;      // the column, lower-cased; or the literal's text
	bool numeric = false;  // a number literal
	std::vector<Expr> args;
	size_t offset = 0;
};

struct Condition {
	Expr left;
	std::string op; // "=", "<>", "<", "<=", ">", ">=", "not null"
	Expr right;
	size_t offset = 0;
};

// Declared ahead because a FROM item holds a query and a query holds FROM items; the shared
// pointer accepts the incomplete type.
struct Query;

struct FromItem {
	std::string table; // lower-cased; empty for a derived table
	std::shared_ptr<Query> sub;
	std::string alias; // lower-cased
	std::vector<std::string> column_aliases;
	size_t offset = 0;
};

struct SelectItem {
	Expr expr;
	std::string name; // the output name, lower-cased
};

struct Block {
	std::vector<SelectItem> items;
	// The parser records a star and goes on; lowering refuses it, using the offset kept here.
	bool star = false;
	size_t star_offset = 0;
	std::vector<FromItem> from;
	std::vector<Condition> conditions;
};

struct Query {
	std::vector<Block> blocks;
};

class Parser {
public:
	Parser(std::vector<Token> tokens, const Refusal &refuse) : t_(std::move(tokens)), refuse_(refuse) {
	}

	// Accepts trailing semicolons, then insists on the end of the text, so a second statement is
	// refused rather than ignored.
	Query statement() {
		Query q = query();
		while (peek_symbol(";")) {
			++at_;
		}
		if (cur().kind != Token::end) {
			refuse_(describe(cur()), cur().offset);
		}
		return q;
	}

private:
	// The index stays in range because the parser steps only over a token it has already matched,
	// and the end token matches none of those tests.
	const Token &cur() const {
		return t_[at_];
	}
	bool peek_word(const char *w) const {
		return cur().kind == Token::word && cur().text == w;
	}
	bool peek_symbol(const char *s) const {
		return cur().kind == Token::symbol && cur().text == s;
	}
	bool take_word(const char *w) {
		if (peek_word(w)) {
			++at_;
			return true;
		}
		return false;
	}
	bool take_symbol(const char *s) {
		if (peek_symbol(s)) {
			++at_;
			return true;
		}
		return false;
	}
	void expect_symbol(const char *s) {
		if (!take_symbol(s)) {
			refuse_(describe(cur()) + " where '" + std::string(s) + "' belongs", cur().offset);
		}
	}
	static std::string describe(const Token &t) {
		switch (t.kind) {
		case Token::end:
			return "the end of the text";
		case Token::word: {
			std::string up = t.text;
			std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
			return up;
		}
		case Token::string:
			return "the literal '" + t.text + "'";
		default:
			return "'" + t.text + "'";
		}
	}
	// These words cannot serve as bare names, which is what stops an optional alias from
	// swallowing the next clause: in "from a where" the second word is not an alias of a. A quoted
	// name is not held to the list.
	bool is_reserved(const Token &t) const {
		static const char *words[] = {"select",    "from",    "where", "join",   "inner",   "cross",  "on",
		                              "union",     "and",     "or",    "group",  "order",   "limit",  "left",
		                              "right",     "full",    "outer", "having", "not",     "as",     "except",
		                              "intersect", "natural", "using", "window", "qualify", "offset", "is"};
		if (t.kind != Token::word) {
			return false;
		}
		for (const char *w : words) {
			if (t.text == w) {
				return true;
			}
		}
		return false;
	}
	// Quoted names are folded here, since the tokenizer folds just bare words; "Edge" and edge
	// therefore mean the same name.
	std::string name() {
		if (cur().kind == Token::quoted) {
			return lower(t_[at_++].text);
		}
		if (cur().kind == Token::word && !is_reserved(cur())) {
			return t_[at_++].text;
		}
		refuse_(describe(cur()) + " where a name belongs", cur().offset);
	}
	bool at_name() const {
		return cur().kind == Token::quoted || (cur().kind == Token::word && !is_reserved(cur()));
	}

	// One level deeper for as long as it lives.
	class Nested {
	public:
		Nested(Parser &p) : p_(p) {
			// The outermost query counts as level one, so level 100 passes and level 101 is
			// refused. The count is shared by queries and groups of conditions.
			if (++p_.depth_ > kMaxNesting) {
				p_.refuse_("nesting deeper than " + std::to_string(kMaxNesting), p_.cur().offset);
			}
		}
		~Nested() {
			--p_.depth_;
		}
		Nested(const Nested &) = delete;
		Nested &operator=(const Nested &) = delete;

	private:
		Parser &p_;
	};

	Query query() {
		Nested level(*this);
		Query q;
		q.blocks.push_back(block());
		while (peek_word("union")) {
			++at_;
			take_word("all");
			take_word("distinct");
			q.blocks.push_back(block());
		}
		return q;
	}

	// Reads one SELECT, or one wrapped in parentheses. The wrapped form goes back through query,
	// which counts the nesting level, and must yield a single block because a block has no place
	// for a union.
	Block block() {
		if (take_symbol("(")) {
			Query inner = query();
			expect_symbol(")");
			if (inner.blocks.size() != 1) {
				refuse_("a parenthesised union", cur().offset);
			}
			return std::move(inner.blocks.front());
		}
		if (!take_word("select")) {
			refuse_(describe(cur()) + " where SELECT belongs", cur().offset);
		}
		take_word("distinct");
		Block b;
		if (peek_symbol("*")) {
			b.star = true;
			b.star_offset = cur().offset;
			++at_;
		} else {
			do {
				SelectItem item;
				item.expr = expr();
				if (take_word("as")) {
					item.name = name();
				} else if (at_name()) {
					item.name = name();
				} else {
					// Without an alias a column keeps its own name, while a literal or concat gets
					// an empty one. These names are what an enclosing block looks up when this one
					// is a derived table.
					item.name = item.expr.kind == Expr::column ? item.expr.name : "";
				}
				b.items.push_back(std::move(item));
			} while (take_symbol(","));
		}
		if (!take_word("from")) {
			refuse_(describe(cur()) + " where FROM belongs", cur().offset);
		}
		b.from.push_back(from_item());
		for (;;) {
			if (take_symbol(",")) {
				b.from.push_back(from_item());
			} else if (peek_word("cross")) {
				++at_;
				if (!take_word("join")) {
					refuse_(describe(cur()) + " after CROSS", cur().offset);
				}
				b.from.push_back(from_item());
			} else if (peek_word("join") || peek_word("inner")) {
				// With a bare JOIN the first test fails and takes nothing; with INNER it takes
				// that word. Either way the current token is JOIN when the step below skips it.
				if (take_word("inner") && !peek_word("join")) {
					refuse_(describe(cur()) + " after INNER", cur().offset);
				}
				++at_;
				b.from.push_back(from_item());
				if (!take_word("on")) {
					refuse_(describe(cur()) + " where ON belongs", cur().offset);
				}
				// ON conditions go into the same list as WHERE, since for an inner join both
				// restrict the result alike.
				conjunction(b.conditions);
			} else {
				break;
			}
		}
		if (take_word("where")) {
			conjunction(b.conditions);
		}
		// A leftover word here is a clause outside the accepted shape, such as HAVING, LIMIT or
		// the LEFT of an outer join. Symbols are left to the caller, which may expect a closing
		// parenthesis or a semicolon.
		if (cur().kind == Token::word && !peek_word("union")) {
			std::string what = describe(cur());
			if ((peek_word("group") || peek_word("order")) && t_[at_ + 1].kind == Token::word &&
			    t_[at_ + 1].text == "by") {
				what += " BY";
			}
			refuse_(what, cur().offset);
		}
		return b;
	}

	// Reads a derived table or a possibly qualified table name, then an optional alias. For
	// main.edge the loop keeps edge, which also becomes the alias when none is written.
	FromItem from_item() {
		FromItem f;
		f.offset = cur().offset;
		if (take_symbol("(")) {
			f.sub = std::make_shared<Query>(query());
			expect_symbol(")");
		} else {
			f.table = name();
			while (take_symbol(".")) {
				f.table = name(); // a schema qualifier names no other relation
			}
			if (peek_symbol("(")) {
				refuse_("the table function " + f.table, f.offset);
			}
		}
		take_word("as");
		if (at_name()) {
			f.alias = name();
			if (take_symbol("(")) {
				do {
					f.column_aliases.push_back(name());
				} while (take_symbol(","));
				expect_symbol(")");
			}
		} else if (f.sub) {
			refuse_("a derived table without an alias", f.offset);
		} else {
			f.alias = f.table;
		}
		return f;
	}

	// No expression of a rule starts with a parenthesis, so one where a condition starts opens a
	// group of conditions, nested as deep as it likes.
	void conjunction(std::vector<Condition> &out) {
		// AND is the one connective allowed, so groups need no tree: a = 1 and (b = 2 and c = 3)
		// appends three conditions to the same list.
		do {
			if (peek_symbol("(")) {
				Nested level(*this);
				++at_;
				conjunction(out);
				expect_symbol(")");
			} else {
				out.push_back(condition());
			}
			if (peek_word("or")) {
				refuse_("OR", cur().offset);
			}
		} while (take_word("and"));
	}

	Condition condition() {
		Condition c;
		c.offset = cur().offset;
		if (peek_word("not")) {
			refuse_("NOT", cur().offset);
		}
		c.left = expr();
		if (take_word("is")) {
			if (!take_word("not")) {
				refuse_("IS NULL", c.offset);
			}
			if (!take_word("null")) {
				refuse_(describe(cur()) + " after IS NOT", cur().offset);
			}
			c.op = "not null";
			return c;
		}
		static const char *ops[] = {"=", "<>", "!=", "<", "<=", ">", ">="};
		for (const char *op : ops) {
			if (peek_symbol(op)) {
				// Both spellings of "not equal" become <>, the one form that the operator tables
				// in lowering know.
				c.op = std::string(op) == "!=" ? "<>" : op;
				++at_;
				c.right = expr();
				return c;
			}
		}
		refuse_(describe(cur()) + " where a comparison belongs", cur().offset);
	}

	Expr expr() {
		Expr e;
		e.offset = cur().offset;
		if (cur().kind == Token::string || cur().kind == Token::number) {
			e.kind = Expr::literal;
			e.numeric = cur().kind == Token::number;
			// The tokenizer gives the minus as a symbol of its own, so a negative literal is
			// joined here: - and 5 become the text -5.
			e.name = t_[at_++].text;
		} else if (peek_symbol("-") && t_[at_ + 1].kind == Token::number) {
			++at_;
			e.kind = Expr::literal;
			e.numeric = true;
			e.name = "-" + t_[at_++].text;
		} else if (peek_word("true") || peek_word("false")) {
			e.kind = Expr::literal;
			e.name = t_[at_++].text;
		} else if (at_name()) {
			bool quoted = cur().kind == Token::quoted;
			std::string first = name();
			// Only a bare name followed by a parenthesis is taken as a call.
			if (!quoted && peek_symbol("(")) {
				if (first != "concat") {
					refuse_("the function " + first, e.offset);
				}
				++at_;
				e.kind = Expr::concat;
				do {
					e.args.push_back(expr());
				} while (take_symbol(","));
				expect_symbol(")");
				// A term can hold one literal prefix before one variable, so concat('n', t.id)
				// fits, while a nested concat, a third operand or the reverse order does not.
				if (e.args.size() != 2 || e.args[0].kind != Expr::literal || e.args[1].kind != Expr::column) {
					refuse_("concat other than of a literal and a column", e.offset);
				}
			} else if (take_symbol(".")) {
				e.qualifier = first;
				e.name = name();
			} else {
				e.name = first;
			}
		} else {
			refuse_(describe(cur()), cur().offset);
		}
		// These operators could only extend the expression just read. Checking here names the
		// construct, where the caller would merely report an unexpected symbol.
		if (peek_symbol("::")) {
			refuse_("a cast", cur().offset);
		}
		if (peek_symbol("+") || peek_symbol("-") || peek_symbol("*")) {
			refuse_("arithmetic", cur().offset);
		}
		return e;
	}

	std::vector<Token> t_;
	size_t at_ = 0;
	size_t depth_ = 0;
	const Refusal &refuse_;
};

// -- lowering to conjunctive queries -----------------------------------------------------------------

// A query under construction: its variables unite by equalities, resolved when it is finished.
struct Draft {
	std::vector<Atom> atoms;
	std::vector<Filter> filters;
	std::vector<Term> head;
	std::vector<int> parent;

	int fresh() {
		parent.push_back(static_cast<int>(parent.size()));
		return static_cast<int>(parent.size()) - 1;
	}
	// Halves the path as it climbs, pointing each visited variable at its grandparent, so later
	// lookups are shorter.
	int find(int v) {
		while (parent[v] != v) {
			parent[v] = parent[parent[v]];
			v = parent[v];
		}
		return v;
	}
	void unite(int a, int b) {
		parent[find(a)] = find(b);
	}
	// Appends `q` with its variables moved past this one's; returns the offset.
	int absorb(const Conjunctive &q) {
		// With three variables already here, the base is 3 and the variables 0 and 1 of q become 3
		// and 4. The head of q is not copied; the caller shifts those terms by the returned base.
		int base = static_cast<int>(parent.size());
		for (int v = 0; v < q.vars; ++v) {
			fresh();
		}
		for (Atom a : q.atoms) {
			for (auto &c : a.columns) {
				c.var += base;
			}
			atoms.push_back(std::move(a));
		}
		for (Filter f : q.filters) {
			f.var += base;
			filters.push_back(std::move(f));
		}
		return base;
	}
	// Numbers the groups in order of first use across atoms, filters and head. If 0 and 2 were
	// united, atom columns using 0, 1, 2 come out as 0, 1, 0 and vars is 2. It moves the lists
	// out, so a draft is finished once.
	Conjunctive finish() {
		std::map<int, int> number;
		auto canon = [&](int v) {
			int root = find(v);
			auto it = number.emplace(root, static_cast<int>(number.size())).first;
			return it->second;
		};
		Conjunctive q;
		for (auto &a : atoms) {
			for (auto &c : a.columns) {
				c.var = canon(c.var);
			}
		}
		for (auto &f : filters) {
			f.var = canon(f.var);
		}
		for (auto &t : head) {
			if (t.kind != Term::constant) {
				t.var = canon(t.var);
			}
		}
		q.atoms = std::move(atoms);
		q.filters = std::move(filters);
		q.head = std::move(head);
		q.vars = static_cast<int>(number.size());
		return q;
	}
};

class Lowering {
public:
	explicit Lowering(const Refusal &refuse) : refuse_(refuse) {
	}

	std::vector<Conjunctive> query(const Query &q) {
		std::vector<Conjunctive> out;
		for (const auto &b : q.blocks) {
			for (auto &c : block(b)) {
				// Each query is measured against the first, which gives the caller one common
				// width. The offset is 0 because the tree keeps no position for a union.
				if (!out.empty() && c.head.size() != out.front().head.size()) {
					refuse_("a union of different widths", 0);
				}
				if (out.size() == kMaxQueries) {
					refuse_("a union of more than " + std::to_string(kMaxQueries) + " queries", 0);
				}
				out.push_back(std::move(c));
			}
		}
		return out;
	}

	// The output names of a query, from its first block.
	static std::vector<std::string> names(const Query &q) {
		std::vector<std::string> out;
		for (const auto &item : q.blocks.front().items) {
			out.push_back(item.name);
		}
		return out;
	}

private:
	// What one FROM item offers under one alternative: a base atom, or a derived table's head.
	struct Source {
		const FromItem *item = nullptr;
		int atom = -1; // index into the draft's atoms for a base table
		std::vector<std::string> names;
		std::vector<Term> terms;
	};

	std::vector<Conjunctive> block(const Block &b) {
		if (b.star) {
			refuse_("SELECT *", b.star_offset);
		}
		std::vector<std::vector<Conjunctive>> alternatives(b.from.size());
		std::vector<std::vector<std::string>> sub_names(b.from.size());
		for (size_t i = 0; i < b.from.size(); ++i) {
			const FromItem &f = b.from[i];
			if (f.sub) {
				// Lowering the derived table comes before asking for its names: it refuses a star
				// inside, which would leave no items to name.
				alternatives[i] = query(*f.sub);
				sub_names[i] = f.column_aliases.empty() ? names(*f.sub) : f.column_aliases;
			}
		}
		std::vector<Conjunctive> out;
		// Works like an odometer with one wheel per FROM item. Derived tables of 2 and 3 queries
		// give the picks (0,0), (1,0), (0,1), (1,1), (0,2), (1,2), six queries in all. A base
		// table has a single position, and the loop ends when the last wheel wraps.
		std::vector<size_t> pick(b.from.size(), 0);
		for (;;) {
			if (out.size() == kMaxQueries) {
				refuse_("unions in derived tables that make more than " + std::to_string(kMaxQueries) + " queries",
				        b.from.front().offset);
			}
			out.push_back(combine(b, alternatives, sub_names, pick));
			size_t k = 0;
			for (; k < b.from.size(); ++k) {
				if (b.from[k].sub && ++pick[k] < alternatives[k].size()) {
					break;
				}
				pick[k] = 0;
			}
			if (k == b.from.size()) {
				break;
			}
		}
		return out;
	}

	Conjunctive combine(const Block &b, const std::vector<std::vector<Conjunctive>> &alternatives,
	                    const std::vector<std::vector<std::string>> &sub_names, const std::vector<size_t> &pick) {
		Draft d;
		std::vector<Source> sources;
		for (size_t i = 0; i < b.from.size(); ++i) {
			const FromItem &f = b.from[i];
			Source s;
			s.item = &f;
			if (f.sub) {
				const Conjunctive &alt = alternatives[i][pick[i]];
				int base = d.absorb(alt);
				s.names = sub_names[i];
				// Terms are copied, not moved, since other picks use the same alternative again.
				// Variables shift by the base so that they match the atoms just absorbed;
				// constants have none to shift.
				for (Term t : alt.head) {
					if (t.kind != Term::constant) {
						t.var += base;
					}
					s.terms.push_back(std::move(t));
				}
				if (s.names.size() != s.terms.size()) {
					refuse_("column aliases that do not fit the derived table", f.offset);
				}
			} else {
				// An index rather than a pointer, because the atom list can grow and move as later
				// FROM items are added. Each mention of a table gets its own atom, which keeps the
				// two sides of a self-join apart.
				s.atom = static_cast<int>(d.atoms.size());
				d.atoms.push_back(Atom{f.table, {}});
			}
			sources.push_back(std::move(s));
		}
		auto resolve = [&](const Expr &e) -> Term {
			if (e.kind == Expr::literal) {
				return Term{Term::constant, 0, e.name};
			}
			if (e.kind == Expr::concat) {
				Term inner = column(d, sources, e.args[1]);
				// The column may come from a derived table and be a constant or already prefixed
				// there, and a term has room for one prefix.
				if (inner.kind != Term::variable) {
					refuse_("concat of a column that is not a plain column", e.offset);
				}
				return Term{Term::prefixed, inner.var, e.args[0].name};
			}
			return column(d, sources, e);
		};
		for (const auto &c : b.conditions) {
			Term l = resolve(c.left);
			if (c.op == "not null") {
				if (l.kind != Term::variable) {
					refuse_("IS NOT NULL of a value that is not a column", c.offset);
				}
				d.filters.push_back(Filter{Filter::not_null, l.var, "", false});
				continue;
			}
			Term r = resolve(c.right);
			if (l.kind == Term::prefixed || r.kind == Term::prefixed) {
				refuse_("concat in a condition", c.offset);
			}
			if (l.kind == Term::variable && r.kind == Term::variable) {
				if (c.op != "=") {
					refuse_("a comparison of two columns", c.offset);
				}
				// An equality of columns leaves no filter behind: both sides become one variable,
				// and that shared variable is the join.
				d.unite(l.var, r.var);
				continue;
			}
			if (l.kind == Term::constant && r.kind == Term::constant) {
				refuse_("a comparison of two literals", c.offset);
			}
			std::string op = c.op;
			// Filters keep the variable on the left, so 5 < t.a is swapped and mirrored into t.a >
			// 5. The numeric flag is then read from the left expression, where the literal was
			// written.
			bool flipped = l.kind == Term::constant;
			if (flipped) {
				std::swap(l, r);
				static const std::map<std::string, std::string> mirror = {{"<", ">"},   {">", "<"}, {"<=", ">="},
				                                                          {">=", "<="}, {"=", "="}, {"<>", "<>"}};
				op = mirror.at(op);
			}
			static const std::map<std::string, Filter::Op> ops = {{"=", Filter::eq}, {"<>", Filter::ne},
			                                                      {"<", Filter::lt}, {"<=", Filter::le},
			                                                      {">", Filter::gt}, {">=", Filter::ge}};
			const Expr &lit = flipped ? c.left : c.right;
			d.filters.push_back(Filter{ops.at(op), l.var, r.text, lit.numeric});
		}
		for (const auto &item : b.items) {
			d.head.push_back(resolve(item.expr));
		}
		return d.finish();
	}

	// Finds the FROM item that gives a column and returns its term. A qualifier must equal an
	// alias, and the first match wins; without one, exactly one item may offer the name.
	Term column(Draft &d, std::vector<Source> &sources, const Expr &e) {
		Source *found = nullptr;
		for (auto &s : sources) {
			if (!e.qualifier.empty()) {
				if (s.item->alias == e.qualifier) {
					found = &s;
					break;
				}
				continue;
			}
			// No schema is at hand, so a base table is taken to offer whatever column is asked
			// for. An unqualified name is therefore refused as soon as two base tables are in
			// FROM.
			bool offers = s.atom >= 0 || std::find(s.names.begin(), s.names.end(), e.name) != s.names.end();
			if (offers) {
				if (found) {
					refuse_("the unqualified column " + e.name + " of several relations", e.offset);
				}
				found = &s;
			}
		}
		if (!found) {
			refuse_("the column " + (e.qualifier.empty() ? e.name : e.qualifier + "." + e.name) +
			            " of no relation in FROM",
			        e.offset);
		}
		if (found->atom < 0) {
			auto it = std::find(found->names.begin(), found->names.end(), e.name);
			if (it == found->names.end()) {
				refuse_("the column " + e.name + " the derived table does not give", e.offset);
			}
			return found->terms[static_cast<size_t>(it - found->names.begin())];
		}
		Atom &atom = d.atoms[static_cast<size_t>(found->atom)];
		// Naming a column of an atom again returns its existing variable, so conditions and head
		// items on t.a speak of the same value.
		for (const auto &c : atom.columns) {
			if (c.column == e.name) {
				return Term{Term::variable, c.var, ""};
			}
		}
		int v = d.fresh();
		atom.columns.push_back(AtomColumn{e.name, v});
		return Term{Term::variable, v, ""};
	}

	const Refusal &refuse_;
};

} // namespace

std::vector<Conjunctive> read_rule_sql(const std::string &view, const std::string &sql) {
	// The parser and the lowering keep references to this object, so it has to outlive both.
	Refusal refuse(view);
	Parser parser(tokenize(sql, refuse), refuse);
	Query q = parser.statement();
	return Lowering(refuse).query(q);
}

} // namespace vesk::fivm
