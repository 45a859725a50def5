#include "vesk/fivm/views.hpp"
#include "vesk/common/error.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>
#include <unordered_set>

namespace vesk::fivm {

namespace {

constexpr uint32_t kUnbound = UINT32_MAX;
constexpr const char *kSeedRelation = "\x01seed";

std::string lower(std::string s) {
	for (char &c : s) {
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	}
	return s;
}

std::string upper(std::string s) {
	for (char &c : s) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	return s;
}

std::string trim(const std::string &s) {
	size_t b = 0, e = s.size();
	while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) {
		++b;
	}
	while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) {
		--e;
	}
	return s.substr(b, e - b);
}

ValueKind kind_of(const std::string &type) {
	std::string base = type.substr(0, type.find('('));
	base = trim(base);
	static const char *integers[] = {"TINYINT",  "SMALLINT",  "INTEGER",  "INT",     "BIGINT", "HUGEINT",
	                                 "INT1",     "INT2",      "INT4",     "INT8",    "LONG",   "SHORT",
	                                 "UTINYINT", "USMALLINT", "UINTEGER", "UBIGINT", "SIGNED"};
	static const char *floats[] = {"DOUBLE", "FLOAT", "REAL", "FLOAT4", "FLOAT8"};
	for (const char *t : integers) {
		if (base == t) {
			return ValueKind::integer;
		}
	}
	for (const char *t : floats) {
		if (base == t) {
			return ValueKind::floating;
		}
	}
	if (base == "BOOLEAN" || base == "BOOL" || base == "LOGICAL") {
		return ValueKind::boolean;
	}
	return ValueKind::text;
}

std::optional<double> number(const std::string &text) {
	std::string t = trim(text);
	if (t.empty()) {
		return std::nullopt;
	}
	std::string l = lower(t);
	if (l == "infinity" || l == "inf" || l == "+infinity") {
		return std::numeric_limits<double>::infinity();
	}
	if (l == "-infinity" || l == "-inf") {
		return -std::numeric_limits<double>::infinity();
	}
	char *end = nullptr;
	double d = std::strtod(t.c_str(), &end);
	if (end != t.c_str() + t.size()) {
		return std::nullopt;
	}
	return d;
}

std::string format_double(double d) {
	char buf[64];
	std::snprintf(buf, sizeof buf, "%.17g", d);
	// The shortest text that reads back as the same double.
	for (int p = 1; p <= 17; ++p) {
		char shorter[64];
		std::snprintf(shorter, sizeof shorter, "%.*g", p, d);
		if (std::strtod(shorter, nullptr) == d) {
			return shorter;
		}
	}
	return buf;
}

// A value as the column's kind reads it, so that 1, 1.0 and '1' meet in one integer column.
std::string normalise(const std::string &view, const Column &c, const std::string &text) {
	auto refuse = [&]() -> std::string {
		throw EngineError("vesk: F-IVM view '" + view + "': '" + text + "' is not a value of column " + c.name + " (" +
		                  c.type + ")");
	};
	switch (c.kind) {
	case ValueKind::text:
		return text;
	case ValueKind::boolean: {
		std::string l = lower(trim(text));
		if (l == "true" || l == "t" || l == "1") {
			return "true";
		}
		if (l == "false" || l == "f" || l == "0") {
			return "false";
		}
		return refuse();
	}
	case ValueKind::integer: {
		std::string t = trim(text);
		char *end = nullptr;
		errno = 0;
		long long v = std::strtoll(t.c_str(), &end, 10);
		if (!t.empty() && end == t.c_str() + t.size() && errno == 0) {
			return std::to_string(v);
		}
		auto d = number(t);
		if (d && std::isfinite(*d) && std::floor(*d) == *d && std::fabs(*d) < 9.2e18) {
			return std::to_string(static_cast<long long>(*d));
		}
		return refuse();
	}
	case ValueKind::floating: {
		auto d = number(text);
		if (!d) {
			return refuse();
		}
		return format_double(*d);
	}
	}
	return text;
}

} // namespace

// A journal of what one change did, undone in reverse when the change is refused.
class Journal {
public:
	void add(std::function<void()> undo) {
		undo_.push_back(std::move(undo));
	}
	void rollback() {
		for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
			(*it)();
		}
		undo_.clear();
	}

private:
	std::vector<std::function<void()>> undo_;
};

std::vector<Column> read_columns(const std::string &what, const std::string &columns) {
	std::vector<std::string> parts;
	std::string cur;
	int depth = 0;
	bool quoted = false;
	for (size_t i = 0; i < columns.size(); ++i) {
		char c = columns[i];
		if (c == '"') {
			quoted = !quoted;
		} else if (!quoted && c == '(') {
			++depth;
		} else if (!quoted && c == ')') {
			--depth;
		} else if (!quoted && depth == 0 && c == ',') {
			parts.push_back(cur);
			cur.clear();
			continue;
		}
		cur += c;
	}
	parts.push_back(cur);
	std::vector<Column> out;
	for (const auto &raw : parts) {
		std::string p = trim(raw);
		Column col;
		size_t rest = 0;
		if (!p.empty() && p[0] == '"') {
			size_t i = 1;
			for (; i < p.size(); ++i) {
				if (p[i] == '"') {
					if (i + 1 < p.size() && p[i + 1] == '"') {
						col.name += '"';
						++i;
						continue;
					}
					break;
				}
				col.name += p[i];
			}
			rest = i + 1;
		} else {
			size_t i = 0;
			while (i < p.size() && !std::isspace(static_cast<unsigned char>(p[i]))) {
				++i;
			}
			col.name = p.substr(0, i);
			rest = i;
		}
		col.type = upper(trim(rest < p.size() ? p.substr(rest) : ""));
		if (col.name.empty() || col.type.empty()) {
			throw EngineError("vesk: " + what + ": a column needs a name and a type, in \"" + columns + "\"");
		}
		col.kind = kind_of(col.type);
		out.push_back(std::move(col));
	}
	return out;
}

// -- views -------------------------------------------------------------------------------------------

class View {
public:
	View(std::string name, std::vector<Column> columns, Semiring semiring)
	    : name_(std::move(name)), key_(lower(name_)), columns_(std::move(columns)), semiring_(semiring) {
	}
	virtual ~View() = default;

	const std::string &name() const {
		return name_;
	}
	const std::string &key() const {
		return key_;
	}
	Semiring semiring() const {
		return semiring_;
	}
	const std::vector<Column> &columns() const {
		return columns_;
	}
	// The base tables the rules read, lower-cased, in first-read order, with their spelling.
	std::vector<std::string> tables() const {
		std::vector<std::string> out;
		for (const auto &q : rules_) {
			for (const auto &a : q.atoms) {
				if (a.relation != key_ && a.relation != kSeedRelation &&
				    std::find(out.begin(), out.end(), a.relation) == out.end()) {
					out.push_back(a.relation);
				}
			}
		}
		return out;
	}
	bool reads(const std::string &relation) const {
		auto t = tables();
		return std::find(t.begin(), t.end(), relation) != t.end();
	}

	virtual void add_rules(std::vector<Conjunctive> rules) = 0;
	// `relation` lower-cased; the row in the relation's column order.
	virtual void change(const std::string &relation, int64_t change, const Row &row, const Value &payload,
	                    const std::map<std::string, std::vector<Column>> &tables, int64_t max_rows) = 0;
	virtual Views::Contents contents() const = 0;
	virtual Views::Contents take_changes() {
		refuse("a " + std::string(semiring_ == Semiring::tropical ? "tropical" : "real") +
		       " view keeps no record of its changes");
	}

	// Applies changes as one: a refusal of any undoes them all.
	template <class F>
	void batch(F &&changes) {
		batching_ = true;
		try {
			changes();
		} catch (...) {
			batching_ = false;
			journal_.rollback();
			throw;
		}
		batching_ = false;
		journal_ = Journal();
	}

protected:
	// Applies one change whole: what it did so far is undone when it throws. Inside a batch the
	// journal runs on, for the batch to undo.
	template <class F>
	void whole(F &&change) {
		if (batching_) {
			change();
			return;
		}
		try {
			change();
		} catch (...) {
			journal_.rollback();
			throw;
		}
		journal_ = Journal();
	}

	[[noreturn]] void refuse(const std::string &what) const {
		throw EngineError("vesk: F-IVM view '" + name_ + "': " + what);
	}
	void check_width(const std::vector<Conjunctive> &rules, size_t width) const {
		for (const auto &q : rules) {
			if (q.head.size() != width) {
				refuse("a rule gives " + std::to_string(q.head.size()) + " columns, the view has " +
				       std::to_string(width));
			}
		}
	}

	std::string name_;
	std::string key_;
	std::vector<Column> columns_;
	Semiring semiring_;
	std::vector<Conjunctive> rules_;
	Journal journal_;
	bool batching_ = false;
};

namespace {

// -- Boolean views -------------------------------------------------------------------------------------

struct Relation {
	std::vector<Column> layout;
	std::unique_ptr<RowTable> rows;
};

// A rule's query with its atoms resolved against the layouts of the relations they read.
struct Resolved {
	const Conjunctive *query = nullptr;
	std::vector<Relation *> relations;                   // per atom; null while the relation's layout is unknown
	std::vector<std::vector<size_t>> places;             // per atom, per column: its position in the relation
	std::vector<std::vector<const Filter *>> filters_on; // per variable
	std::vector<int> uses;                               // per variable: how many atom columns read it
};

class BooleanView final : public View {
public:
	BooleanView(std::string name, std::vector<Column> columns, std::vector<Conjunctive> rules)
	    : View(std::move(name), std::move(columns), Semiring::boolean) {
		Conjunctive seed;
		Atom atom{kSeedRelation, {}};
		for (size_t i = 0; i < columns_.size(); ++i) {
			atom.columns.push_back(AtomColumn{lower(columns_[i].name), static_cast<int>(i)});
			seed.head.push_back(Term{Term::variable, static_cast<int>(i), ""});
		}
		seed.vars = static_cast<int>(columns_.size());
		seed.atoms.push_back(std::move(atom));
		rules_.push_back(std::move(seed));
		relations_[key_] = Relation{columns_, std::make_unique<RowTable>(columns_.size())};
		relations_[kSeedRelation] = Relation{columns_, std::make_unique<RowTable>(columns_.size())};
		add_rules(std::move(rules));
	}

	void add_rules(std::vector<Conjunctive> rules) override {
		check_width(rules, columns_.size());
		for (auto &q : rules) {
			rules_.push_back(std::move(q));
		}
		resolved_.clear();
	}

	void change(const std::string &relation, int64_t change, const Row &row, const Value &payload,
	            const std::map<std::string, std::vector<Column>> &tables, int64_t max_rows) override {
		if (!payload || lower(trim(*payload)) != "true") {
			refuse("a Boolean view takes the payload true, not " + (payload ? "'" + *payload + "'" : "NULL"));
		}
		resolve(tables);
		std::string target = relation == key_ ? kSeedRelation : relation;
		auto it = relations_.find(target);
		if (it == relations_.end() || !it->second.rows) {
			refuse("the table " + relation + " is not registered (vesk_fivm_register_table)");
		}
		Relation &rel = it->second;
		if (row.size() != rel.layout.size()) {
			refuse("a row of " + std::to_string(row.size()) + " values for " + relation + ", which has " +
			       std::to_string(rel.layout.size()) + " columns");
		}
		std::vector<uint32_t> ids(row.size());
		for (size_t i = 0; i < row.size(); ++i) {
			ids[i] = row[i] ? dict_.intern(normalise(name_, rel.layout[i], *row[i])) : 0;
		}
		max_rows_ = max_rows;
		steps_ = 0;
		whole([&] {
			if (change > 0) {
				insert_base(rel, ids);
			} else {
				erase_base(rel, ids);
			}
		});
	}

	Views::Contents take_changes() override {
		Views::Contents out;
		out.columns = columns_;
		out.semiring = Semiring::boolean;
		for (const auto &[ids, change] : changed_) {
			out.rows.push_back(row_text(ids.data()));
			out.changes.push_back(change);
		}
		changed_.clear();
		recording_ = true;
		return out;
	}

	Views::Contents contents() const override {
		Views::Contents out;
		out.columns = columns_;
		out.semiring = Semiring::boolean;
		const RowTable &view = *relations_.at(key_).rows;
		view.each([&](uint32_t id) {
			const uint32_t *r = view.row(id);
			Row row;
			for (size_t i = 0; i < view.arity(); ++i) {
				row.push_back(r[i] ? Value(dict_.text(r[i])) : std::nullopt);
			}
			out.rows.push_back(std::move(row));
		});
		return out;
	}

private:
	void resolve(const std::map<std::string, std::vector<Column>> &tables) {
		for (const auto &q : rules_) {
			for (const auto &a : q.atoms) {
				if (a.relation == key_ || a.relation == kSeedRelation) {
					continue;
				}
				auto t = tables.find(a.relation);
				Relation &rel = relations_[a.relation];
				if (t == tables.end()) {
					continue;
				}
				if (!rel.rows || rel.layout.size() != t->second.size()) {
					if (rel.rows && rel.rows->size() > 0) {
						refuse("the table " + a.relation + " was registered again with another width");
					}
					rel.rows = std::make_unique<RowTable>(t->second.size());
				}
				rel.layout = t->second;
			}
		}
		resolved_.clear();
		for (const auto &q : rules_) {
			Resolved r;
			r.query = &q;
			r.filters_on.assign(static_cast<size_t>(q.vars), {});
			r.uses.assign(static_cast<size_t>(q.vars), 0);
			for (const auto &f : q.filters) {
				r.filters_on[static_cast<size_t>(f.var)].push_back(&f);
			}
			for (const auto &a : q.atoms) {
				Relation &rel = relations_[a.relation];
				std::vector<size_t> places;
				bool known = rel.rows != nullptr;
				for (const auto &c : a.columns) {
					++r.uses[static_cast<size_t>(c.var)];
					size_t p = 0;
					while (known && p < rel.layout.size() && lower(rel.layout[p].name) != c.column) {
						++p;
					}
					if (known && p == rel.layout.size()) {
						refuse("a rule reads the column " + c.column + ", which " + a.relation + " does not have");
					}
					places.push_back(p);
				}
				r.relations.push_back(known ? &rel : nullptr);
				r.places.push_back(std::move(places));
			}
			resolved_.push_back(std::move(r));
		}
	}

	// -- the search over one query -------------------------------------------------------------------

	struct Search {
		const BooleanView &view;
		const Resolved &r;
		std::vector<uint32_t> bind;
		std::vector<char> done;
		std::vector<uint32_t> skip; // per atom: a row id the atom must not take
		bool stop_at_first = false;
		bool found = false;

		Search(const BooleanView &v, const Resolved &res)
		    : view(v), r(res), bind(static_cast<size_t>(res.query->vars), kUnbound), done(res.query->atoms.size(), 0),
		      skip(res.query->atoms.size(), RowTable::npos) {
		}

		bool filter_holds(const Filter &f, uint32_t value) const {
			if (f.op == Filter::not_null) {
				return value != 0;
			}
			if (value == 0) {
				return false;
			}
			const std::string &text = view.dict_.text(value);
			int cmp = 0;
			auto a = f.numeric ? number(text) : std::nullopt;
			auto b = f.numeric ? number(f.literal) : std::nullopt;
			if (a && b) {
				cmp = *a < *b ? -1 : (*a > *b ? 1 : 0);
			} else {
				cmp = text.compare(f.literal);
				cmp = cmp < 0 ? -1 : (cmp > 0 ? 1 : 0);
			}
			switch (f.op) {
			case Filter::eq:
				return cmp == 0;
			case Filter::ne:
				return cmp != 0;
			case Filter::lt:
				return cmp < 0;
			case Filter::le:
				return cmp <= 0;
			case Filter::gt:
				return cmp > 0;
			case Filter::ge:
				return cmp >= 0;
			case Filter::not_null:
				break;
			}
			return true;
		}

		bool set(int var, uint32_t value, std::vector<int> &bound) {
			auto v = static_cast<size_t>(var);
			if (bind[v] != kUnbound) {
				return bind[v] == value && value != 0;
			}
			if (value == 0 && r.uses[v] > 1) {
				return false;
			}
			for (const Filter *f : r.filters_on[v]) {
				if (!filter_holds(*f, value)) {
					return false;
				}
			}
			bind[v] = value;
			bound.push_back(var);
			return true;
		}

		bool take(size_t atom, const uint32_t *row, std::vector<int> &bound) {
			const auto &cols = r.query->atoms[atom].columns;
			for (size_t k = 0; k < cols.size(); ++k) {
				if (!set(cols[k].var, row[r.places[atom][k]], bound)) {
					return false;
				}
			}
			return true;
		}

		void unbind(std::vector<int> &bound) {
			for (int v : bound) {
				bind[static_cast<size_t>(v)] = kUnbound;
			}
			bound.clear();
		}

		template <class Emit>
		void run(Emit &&emit) {
			if (found && stop_at_first) {
				return;
			}
			size_t best = SIZE_MAX;
			size_t best_cost = SIZE_MAX;
			int best_col = -1;
			for (size_t a = 0; a < done.size(); ++a) {
				if (done[a]) {
					continue;
				}
				if (!r.relations[a]) {
					return; // a relation with no rows yet
				}
				const RowTable &rows = *r.relations[a]->rows;
				size_t cost = rows.size();
				int col = -1;
				const auto &cols = r.query->atoms[a].columns;
				for (size_t k = 0; k < cols.size(); ++k) {
					uint32_t b = bind[static_cast<size_t>(cols[k].var)];
					if (b != kUnbound) {
						size_t n = rows.with(r.places[a][k], b).size();
						if (n < cost || col < 0) {
							cost = n;
							col = static_cast<int>(k);
						}
					}
				}
				if (cost < best_cost || best == SIZE_MAX) {
					best = a;
					best_cost = cost;
					best_col = col;
				}
			}
			if (best == SIZE_MAX) {
				found = true;
				emit(bind);
				return;
			}
			const RowTable &rows = *r.relations[best]->rows;
			done[best] = 1;
			std::vector<int> bound;
			auto visit = [&](uint32_t id) {
				if (id == skip[best] || (found && stop_at_first)) {
					return;
				}
				view.step();
				if (take(best, rows.row(id), bound)) {
					run(emit);
				}
				unbind(bound);
			};
			if (best_col >= 0) {
				const auto &cols = r.query->atoms[best].columns;
				uint32_t b = bind[static_cast<size_t>(cols[static_cast<size_t>(best_col)].var)];
				const auto &ids = rows.with(r.places[best][static_cast<size_t>(best_col)], b);
				for (size_t i = 0; i < ids.size(); ++i) {
					visit(ids[i]);
				}
			} else {
				rows.each(visit);
			}
			done[best] = 0;
		}
	};

	std::vector<uint32_t> head_of(const Resolved &r, const std::vector<uint32_t> &bind) {
		std::vector<uint32_t> out;
		for (size_t k = 0; k < r.query->head.size(); ++k) {
			const Term &t = r.query->head[k];
			switch (t.kind) {
			case Term::variable:
				out.push_back(bind[static_cast<size_t>(t.var)]);
				break;
			case Term::constant:
				out.push_back(dict_.intern(normalise(name_, columns_[k], t.text)));
				break;
			case Term::prefixed: {
				uint32_t v = bind[static_cast<size_t>(t.var)];
				out.push_back(dict_.intern(normalise(name_, columns_[k], t.text + (v ? dict_.text(v) : ""))));
				break;
			}
			}
		}
		return out;
	}

	// One candidate row a join search visits. A rule of many atoms can take a change through
	// more derivations than the view will ever hold (cross joins multiply them): past
	// vesk_fivm_max_rows visits the change is refused.
	void step() const {
		if (max_rows_ >= 0 && ++steps_ > max_rows_) {
			refuse("the change would take more than vesk_fivm_max_rows (" + std::to_string(max_rows_) + ") join steps");
		}
	}

	struct HeadHash {
		size_t operator()(const std::vector<uint32_t> &h) const {
			size_t out = h.size();
			for (uint32_t v : h) {
				out = out * 0x9E3779B97F4A7C15ULL + v;
			}
			return out;
		}
	};

	// The heads derived when the row `id` of `rel` takes each place of `rel` in each rule, each
	// once; places before the one taken skip it when `semi_naive`, so a derivation through it is
	// found once.
	std::vector<std::vector<uint32_t>> derive_through(const Relation &rel, uint32_t id, bool semi_naive) {
		std::vector<std::vector<uint32_t>> heads;
		std::unordered_set<std::vector<uint32_t>, HeadHash> seen;
		for (const auto &r : resolved_) {
			for (size_t i = 0; i < r.relations.size(); ++i) {
				if (r.relations[i] != &rel) {
					continue;
				}
				Search s(*this, r);
				if (semi_naive) {
					for (size_t j = 0; j < i; ++j) {
						if (r.relations[j] == &rel) {
							s.skip[j] = id;
						}
					}
				}
				std::vector<int> bound;
				if (!s.take(i, rel.rows->row(id), bound)) {
					continue;
				}
				s.done[i] = 1;
				s.run([&](const std::vector<uint32_t> &b) {
					auto h = head_of(r, b);
					if (seen.insert(h).second) {
						heads.push_back(std::move(h));
					}
				});
			}
		}
		return heads;
	}

	bool derivable(const std::vector<uint32_t> &tuple) {
		for (const auto &r : resolved_) {
			Search s(*this, r);
			s.stop_at_first = true;
			std::vector<int> bound;
			bool fits = true;
			for (size_t k = 0; k < tuple.size() && fits; ++k) {
				const Term &t = r.query->head[k];
				if (t.kind == Term::variable) {
					fits = s.set(t.var, tuple[k], bound);
				} else if (t.kind == Term::constant) {
					fits = tuple[k] == dict_.intern(normalise(name_, columns_[k], t.text));
				} else {
					const std::string &text = dict_.text(tuple[k]);
					fits = tuple[k] != 0 && text.compare(0, t.text.size(), t.text) == 0 &&
					       s.set(t.var, dict_.intern(text.substr(t.text.size())), bound);
				}
			}
			if (!fits) {
				continue;
			}
			s.run([](const std::vector<uint32_t> &) {});
			if (s.found) {
				return true;
			}
		}
		return false;
	}

	size_t tuples() const {
		size_t n = 0;
		for (const auto &[_, rel] : relations_) {
			n += rel.rows ? rel.rows->size() : 0;
		}
		return n;
	}

	Row row_text(const uint32_t *r) const {
		Row row;
		for (size_t i = 0; i < columns_.size(); ++i) {
			row.push_back(r[i] ? Value(dict_.text(r[i])) : std::nullopt);
		}
		return row;
	}

	// A row of the view came (1) or went (-1): a row that goes and comes back is no change.
	void note(const Relation &rel, const std::vector<uint32_t> &row, int by) {
		if (!recording_ || &rel != &relations_.at(key_)) {
			return;
		}
		auto noted = [this](const std::vector<uint32_t> &r, int d) {
			int &n = changed_[r];
			n += d;
			if (n == 0) {
				changed_.erase(r);
			}
		};
		noted(row, by);
		journal_.add([noted, row, by] { noted(row, -by); });
	}

	uint32_t add_row(Relation &rel, const std::vector<uint32_t> &row) {
		uint32_t id = rel.rows->insert(row.data());
		RowTable *rows = rel.rows.get();
		journal_.add([rows, row] { rows->erase(rows->find(row.data())); });
		note(rel, row, 1);
		if (max_rows_ >= 0 && static_cast<int64_t>(tuples()) > max_rows_) {
			refuse("the change would hold more than vesk_fivm_max_rows (" + std::to_string(max_rows_) + ") tuples");
		}
		return id;
	}

	void remove_row(Relation &rel, uint32_t id) {
		std::vector<uint32_t> row(rel.rows->row(id), rel.rows->row(id) + rel.rows->arity());
		int32_t count = rel.rows->count(id);
		rel.rows->erase(id);
		RowTable *rows = rel.rows.get();
		journal_.add([rows, row, count] { rows->count(rows->insert(row.data())) = count; });
		note(rel, row, -1);
	}

	void recount(Relation &rel, uint32_t id, int32_t by) {
		RowTable *rows = rel.rows.get();
		rows->count(id) += by;
		std::vector<uint32_t> row(rows->row(id), rows->row(id) + rows->arity());
		journal_.add([rows, row, by] { rows->count(rows->find(row.data())) -= by; });
	}

	// Semi-naive: each new view tuple takes its place in every rule in turn.
	void spread(std::deque<std::pair<Relation *, uint32_t>> work) {
		Relation &view = relations_.at(key_);
		while (!work.empty()) {
			auto [rel, id] = work.front();
			work.pop_front();
			for (auto &h : derive_through(*rel, id, true)) {
				if (view.rows->find(h.data()) == RowTable::npos) {
					work.emplace_back(&view, add_row(view, h));
				}
			}
		}
	}

	void insert_base(Relation &rel, const std::vector<uint32_t> &row) {
		uint32_t id = rel.rows->find(row.data());
		if (id != RowTable::npos) {
			recount(rel, id, 1);
			return;
		}
		spread({{&rel, add_row(rel, row)}});
	}

	// Delete and rederive: what the row derived, and what that derived, leaves the view; what
	// still has a derivation without them comes back.
	void erase_base(Relation &rel, const std::vector<uint32_t> &row) {
		uint32_t id = rel.rows->find(row.data());
		if (id == RowTable::npos) {
			return;
		}
		if (rel.rows->count(id) > 1) {
			recount(rel, id, -1);
			return;
		}
		Relation &view = relations_.at(key_);
		std::unordered_set<uint32_t> marked;
		std::vector<uint32_t> order;
		std::deque<std::pair<Relation *, uint32_t>> work{{&rel, id}};
		while (!work.empty()) {
			auto [r, rid] = work.front();
			work.pop_front();
			for (auto &h : derive_through(*r, rid, false)) {
				uint32_t vid = view.rows->find(h.data());
				if (vid != RowTable::npos && marked.insert(vid).second) {
					order.push_back(vid);
					work.emplace_back(&view, vid);
				}
			}
		}
		std::vector<std::vector<uint32_t>> gone;
		for (uint32_t vid : order) {
			gone.emplace_back(view.rows->row(vid), view.rows->row(vid) + view.rows->arity());
		}
		remove_row(rel, id);
		for (const auto &g : gone) {
			remove_row(view, view.rows->find(g.data()));
		}
		std::deque<std::pair<Relation *, uint32_t>> back;
		for (const auto &g : gone) {
			if (view.rows->find(g.data()) == RowTable::npos && derivable(g)) {
				back.emplace_back(&view, add_row(view, g));
				spread(std::move(back));
				back.clear();
			}
		}
	}

	std::map<std::string, Relation> relations_;
	std::vector<Resolved> resolved_;
	Dictionary dict_;
	int64_t max_rows_ = -1;
	mutable int64_t steps_ = 0; // join steps of the change under way
	// The rows that came and went since the record was last taken, once it was first asked for.
	bool recording_ = false;
	std::map<std::vector<uint32_t>, int> changed_;
};

// -- weighted views --------------------------------------------------------------------------------------

// One key column; the payload is the value. Its one rule steps from the view along an edge table:
// SELECT e.<target> FROM <view> AS p JOIN <edges> AS e ON e.<source> = p.<key>.
class WeightedView final : public View {
public:
	WeightedView(std::string name, std::vector<Column> columns, Semiring semiring, std::vector<Conjunctive> rules)
	    : View(std::move(name), std::move(columns), semiring) {
		if (columns_.size() != 1) {
			refuse("a weighted view has one key column, not " + std::to_string(columns_.size()));
		}
		add_rules(std::move(rules));
	}

	void add_rules(std::vector<Conjunctive> rules) override {
		check_width(rules, 1);
		if (rules_.size() + rules.size() != 1) {
			refuse("a weighted view takes one rule, SELECT e.<target> FROM <view> AS p JOIN <edges> AS e ON "
			       "e.<source> = p.<key>");
		}
		const Conjunctive &q = rules.front();
		const Atom *self = nullptr;
		const Atom *edge = nullptr;
		for (const auto &a : q.atoms) {
			(a.relation == key_ ? self : edge) = &a;
		}
		bool shape = q.atoms.size() == 2 && self && edge && q.filters.empty() && self->columns.size() == 1 &&
		             edge->columns.size() == 2 && q.head.front().kind == Term::variable &&
		             edge->columns[0].var == self->columns[0].var && edge->columns[1].var == q.head.front().var &&
		             edge->columns[1].var != edge->columns[0].var;
		if (!shape) {
			refuse("rule SQL is not the weighted template SELECT e.<target> FROM <view> AS p JOIN <edges> AS e ON "
			       "e.<source> = p.<key>");
		}
		edge_table_ = edge->relation;
		source_ = edge->columns[0].column;
		target_ = edge->columns[1].column;
		rules_.push_back(q);
	}

	void change(const std::string &relation, int64_t change, const Row &row, const Value &payload,
	            const std::map<std::string, std::vector<Column>> &tables, int64_t max_rows) override {
		std::optional<double> weight;
		if (change > 0) {
			weight = payload ? number(*payload) : std::nullopt;
			if (!weight) {
				refuse("a " + semiring_name() + " view takes a number as the payload, not " +
				       (payload ? "'" + *payload + "'" : "NULL"));
			}
			// A NaN never compares, and an infinity never relaxes: either would leave the view
			// answering nothing for what rests on it.
			if (!std::isfinite(*weight)) {
				refuse("a " + semiring_name() + " view takes a finite number as the payload, not '" + *payload + "'");
			}
		}
		whole([&] {
			if (relation == key_) {
				if (row.size() != 1) {
					refuse("a seed is one key value, not " + std::to_string(row.size()));
				}
				if (!row[0]) {
					return;
				}
				uint32_t node = node_of(*row[0]);
				seed(node, weight);
			} else {
				auto t = tables.find(relation);
				if (t == tables.end()) {
					refuse("the table " + relation + " is not registered (vesk_fivm_register_table)");
				}
				const auto &layout = t->second;
				if (row.size() != layout.size()) {
					refuse("a row of " + std::to_string(row.size()) + " values for " + relation + ", which has " +
					       std::to_string(layout.size()) + " columns");
				}
				auto place = [&](const std::string &col) {
					for (size_t i = 0; i < layout.size(); ++i) {
						if (lower(layout[i].name) == col) {
							return i;
						}
					}
					refuse("the rule reads the column " + col + ", which " + relation + " does not have");
				};
				const Value &src = row[place(source_)];
				const Value &dst = row[place(target_)];
				if (!src || !dst) {
					return; // a NULL end joins nothing
				}
				uint32_t pair[2] = {node_of(*src), node_of(*dst)};
				edge(pair, weight);
			}
			if (max_rows >= 0 && static_cast<int64_t>(edges_.size() + seeds_.size() + dict_.size()) > max_rows) {
				refuse("the change would hold more than vesk_fivm_max_rows (" + std::to_string(max_rows) + ") tuples");
			}
		});
	}

	Views::Contents contents() const override {
		Views::Contents out;
		out.columns = columns_;
		out.semiring = semiring_;
		std::vector<char> present = derived_nodes();
		for (uint32_t n = 0; n < present.size(); ++n) {
			if (present[n]) {
				out.rows.push_back(Row{Value(dict_.text(n))});
				out.payloads.push_back(derived_[n]);
			}
		}
		return out;
	}

	bool reads_table(const std::string &t) const {
		return t == edge_table_;
	}

private:
	static constexpr double kInf = std::numeric_limits<double>::infinity();
	static constexpr double kTolerance = 1e-6;
	static constexpr int kMaxVisits = 100000;

	std::string semiring_name() const {
		return semiring_ == Semiring::tropical ? "tropical" : "real";
	}

	uint32_t node_of(const std::string &text) {
		uint32_t n = dict_.intern(normalise(name_, columns_[0], text));
		if (n >= derived_.size()) {
			derived_.resize(n + 1, semiring_ == Semiring::tropical ? kInf : 0.0);
			residual_.resize(n + 1, 0.0);
		}
		return n;
	}

	double seed_of(uint32_t n) const {
		auto it = seeds_.find(n);
		if (it == seeds_.end()) {
			return semiring_ == Semiring::tropical ? kInf : 0.0;
		}
		return it->second;
	}
	double value(uint32_t n) const {
		return semiring_ == Semiring::tropical ? std::min(seed_of(n), derived_[n]) : seed_of(n) + derived_[n];
	}

	void set_derived(uint32_t n, double d) {
		double old = derived_[n];
		derived_[n] = d;
		journal_.add([this, n, old] { derived_[n] = old; });
	}
	void set_residual(uint32_t n, double r) {
		double old = residual_[n];
		residual_[n] = r;
		journal_.add([this, n, old] { residual_[n] = old; });
	}

	void seed(uint32_t node, std::optional<double> weight) {
		auto it = seeds_.find(node);
		std::optional<double> old = it == seeds_.end() ? std::nullopt : std::optional<double>(it->second);
		if (weight) {
			seeds_[node] = *weight;
		} else {
			seeds_.erase(node);
		}
		journal_.add([this, node, old] {
			if (old) {
				seeds_[node] = *old;
			} else {
				seeds_.erase(node);
			}
		});
		if (semiring_ == Semiring::real) {
			double delta = (weight ? *weight : 0.0) - (old ? *old : 0.0);
			push_from(node, delta);
			return;
		}
		double before = std::min(old ? *old : kInf, derived_[node]);
		double now = value(node);
		if (now < before) {
			relax({node});
		} else if (now > before) {
			recompute(node, before);
		}
	}

	void edge(const uint32_t *pair, std::optional<double> weight) {
		uint32_t id = edges_.find(pair);
		std::optional<double> old;
		if (id != RowTable::npos) {
			old = weights_[id];
		}
		if (!weight && !old) {
			return;
		}
		uint32_t u = pair[0], v = pair[1];
		if (weight && !old) {
			id = edges_.insert(pair);
			if (id >= weights_.size()) {
				weights_.resize(id + 1);
			}
			weights_[id] = *weight;
			std::vector<uint32_t> key(pair, pair + 2);
			journal_.add([this, key] { edges_.erase(edges_.find(key.data())); });
		} else if (weight) {
			weights_[id] = *weight;
			double was = *old;
			journal_.add([this, id, was] { weights_[id] = was; });
		} else {
			edges_.erase(id);
			std::vector<uint32_t> key(pair, pair + 2);
			double was = *old;
			journal_.add([this, key, was] {
				uint32_t back = edges_.insert(key.data());
				if (back >= weights_.size()) {
					weights_.resize(back + 1);
				}
				weights_[back] = was;
			});
		}
		if (semiring_ == Semiring::real) {
			double delta = value(u) * ((weight ? *weight : 0.0) - (old ? *old : 0.0));
			if (delta != 0.0) {
				add_residual(v, delta);
				drain();
			}
			return;
		}
		double through_old = old ? value(u) + *old : kInf;
		double through_new = weight ? value(u) + *weight : kInf;
		if (through_new < derived_[v]) {
			relax_edge(v, through_new);
		} else if (through_new > through_old && through_old == derived_[v]) {
			recompute(v, value(v));
		}
	}

	// -- tropical --------------------------------------------------------------------------------------

	using Entry = std::pair<double, uint32_t>;

	void relax_edge(uint32_t v, double candidate) {
		double before = value(v);
		set_derived(v, candidate);
		if (value(v) < before) {
			relax({v});
		}
	}

	// Dijkstra from nodes whose value just fell; with negative weights a node may fall again, and
	// falling more often than there are nodes means a negative cycle.
	void relax(std::vector<uint32_t> starts) {
		std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
		for (uint32_t s : starts) {
			queue.emplace(value(s), s);
		}
		std::unordered_map<uint32_t, size_t> falls;
		size_t limit = dict_.size() + 1;
		while (!queue.empty()) {
			auto [d, u] = queue.top();
			queue.pop();
			if (d != value(u)) {
				continue;
			}
			for (uint32_t e : edges_.with(0, u)) {
				uint32_t x = edges_.row(e)[1];
				double candidate = d + weights_[e];
				if (candidate < derived_[x]) {
					double before = value(x);
					set_derived(x, candidate);
					if (value(x) < before) {
						if (++falls[x] > limit) {
							refuse("the change meets a negative cycle");
						}
						queue.emplace(value(x), x);
					}
				}
			}
		}
	}

	// After a rise at `start`, whose value was `was`: every node whose value rested on it through
	// tight edges is taken back to what its other in-edges give, then the falls spread again.
	void recompute(uint32_t start, double was) {
		std::unordered_set<uint32_t> affected{start};
		std::vector<uint32_t> stack{start};
		std::vector<uint32_t> order{start};
		while (!stack.empty()) {
			uint32_t x = stack.back();
			stack.pop_back();
			double vx = x == start ? was : value(x);
			for (uint32_t e : edges_.with(0, x)) {
				uint32_t y = edges_.row(e)[1];
				if (!affected.count(y) && vx + weights_[e] == derived_[y]) {
					affected.insert(y);
					order.push_back(y);
					stack.push_back(y);
				}
			}
		}
		for (uint32_t y : order) {
			set_derived(y, kInf);
		}
		std::vector<uint32_t> lit;
		for (uint32_t y : order) {
			double best = kInf;
			for (uint32_t e : edges_.with(1, y)) {
				uint32_t z = edges_.row(e)[0];
				if (!affected.count(z)) {
					best = std::min(best, value(z) + weights_[e]);
				}
			}
			set_derived(y, best);
			if (value(y) < kInf) {
				lit.push_back(y);
			}
		}
		relax(std::move(lit));
	}

	// -- real --------------------------------------------------------------------------------------

	void add_residual(uint32_t n, double delta) {
		set_residual(n, residual_[n] + delta);
		if (!queued_.count(n) && significant(n)) {
			queued_.insert(n);
			pending_.push_back(n);
		}
	}
	bool significant(uint32_t n) const {
		double r = std::fabs(residual_[n]);
		return r > 0.0 && r > kTolerance * std::fabs(value(n));
	}

	void push_from(uint32_t n, double delta) {
		if (delta == 0.0) {
			return;
		}
		for (uint32_t e : edges_.with(0, n)) {
			add_residual(edges_.row(e)[1], delta * weights_[e]);
		}
		drain();
	}

	// Pushes residuals along the edges until none moves its node by more than the tolerance.
	void drain() {
		std::unordered_map<uint32_t, int> visits;
		while (!pending_.empty()) {
			uint32_t n = pending_.front();
			pending_.pop_front();
			queued_.erase(n);
			double r = residual_[n];
			if (r == 0.0) {
				continue;
			}
			if (++visits[n] > kMaxVisits || !std::isfinite(derived_[n] + r)) {
				pending_.clear();
				queued_.clear();
				refuse("the change does not converge");
			}
			set_residual(n, 0.0);
			set_derived(n, derived_[n] + r);
			for (uint32_t e : edges_.with(0, n)) {
				add_residual(edges_.row(e)[1], r * weights_[e]);
			}
		}
	}

	// The nodes the rule derives: those an edge reaches from a node with a value.
	std::vector<char> derived_nodes() const {
		std::vector<char> present(derived_.size(), 0);
		std::vector<uint32_t> stack;
		for (const auto &[n, _] : seeds_) {
			stack.push_back(n);
		}
		std::vector<char> seen(derived_.size(), 0);
		while (!stack.empty()) {
			uint32_t x = stack.back();
			stack.pop_back();
			for (uint32_t e : edges_.with(0, x)) {
				uint32_t y = edges_.row(e)[1];
				if (semiring_ == Semiring::tropical && derived_[y] == kInf) {
					continue;
				}
				present[y] = 1;
				if (!seen[y]) {
					seen[y] = 1;
					stack.push_back(y);
				}
			}
		}
		return present;
	}

	std::string edge_table_, source_, target_;
	Dictionary dict_;
	RowTable edges_{2};
	std::vector<double> weights_; // by edge id
	std::map<uint32_t, double> seeds_;
	std::vector<double> derived_;  // by node: what the rule gives it
	std::vector<double> residual_; // real: what is yet to be pushed
	std::deque<uint32_t> pending_;
	std::unordered_set<uint32_t> queued_;
};

Semiring semiring_named(const std::string &view, const std::string &name) {
	std::string l = lower(trim(name));
	if (l == "boolean") {
		return Semiring::boolean;
	}
	if (l == "tropical") {
		return Semiring::tropical;
	}
	if (l == "real") {
		return Semiring::real;
	}
	throw EngineError("vesk: F-IVM view '" + view + "': unknown semiring '" + name +
	                  "' (the engine keeps boolean, tropical and real views)");
}

} // namespace

Views::Views() = default;
Views::~Views() = default;

View *Views::lookup(const std::string &view) const {
	std::string key = lower(view);
	for (const auto &v : views_) {
		if (v->key() == key) {
			return v.get();
		}
	}
	return nullptr;
}

View &Views::find(const std::string &view) const {
	View *v = lookup(view);
	if (!v) {
		throw EngineError("vesk: F-IVM view '" + view + "' does not exist");
	}
	return *v;
}

void Views::create(const std::string &name, const std::string &columns, const std::string &sql,
                   const std::string &semiring) {
	Semiring s = semiring_named(name, semiring);
	auto cols = read_columns("F-IVM view '" + name + "'", columns);
	auto rules = read_rule_sql(name, sql);
	std::unique_ptr<View> view;
	if (s == Semiring::boolean) {
		view = std::make_unique<BooleanView>(name, std::move(cols), std::move(rules));
	} else {
		view = std::make_unique<WeightedView>(name, std::move(cols), s, std::move(rules));
	}
	for (auto &v : views_) {
		if (v->key() == view->key()) {
			v = std::move(view);
			return;
		}
	}
	views_.push_back(std::move(view));
}

void Views::add_rule(const std::string &view, const std::string &sql) {
	View &v = find(view);
	v.add_rules(read_rule_sql(v.name(), sql));
}

void Views::register_table(const std::string &table, const std::string &columns) {
	tables_[lower(table)] = read_columns("F-IVM table '" + table + "'", columns);
}

std::vector<std::string> Views::tables_of(const std::string &view) const {
	return find(view).tables();
}

std::vector<std::string> Views::views_for_table(const std::string &table, bool boolean_only) const {
	std::string key = lower(table);
	std::vector<std::string> out;
	for (const auto &v : views_) {
		if ((!boolean_only || v->semiring() == Semiring::boolean) && v->reads(key)) {
			out.push_back(v->name());
		}
	}
	return out;
}

std::vector<std::string> Views::read_tables() const {
	std::vector<std::string> out;
	for (const auto &v : views_) {
		for (auto &t : v->tables()) {
			out.push_back(std::move(t));
		}
	}
	std::sort(out.begin(), out.end());
	out.erase(std::unique(out.begin(), out.end()), out.end());
	return out;
}

bool Views::propagate(const std::string &view, const std::string &relation, int64_t change, const Row &row,
                      const Value &payload, bool missing_ok, int64_t max_rows) {
	View *v = lookup(view);
	std::string rel = lower(relation);
	if (!v || (rel != v->key() && !v->reads(rel))) {
		if (missing_ok) {
			return false;
		}
		if (!v) {
			find(view);
		}
		throw EngineError("vesk: F-IVM view '" + v->name() + "' reads no relation '" + relation + "'");
	}
	if (change != 1 && change != -1) {
		throw EngineError("vesk: F-IVM view '" + v->name() + "': the change is 1 or -1, not " + std::to_string(change));
	}
	v->change(rel, change, row, payload, tables_, max_rows);
	return true;
}

void Views::propagate_rows(const std::string &view, const std::string &relation, int64_t change,
                           const std::vector<Row> &rows, const std::vector<Value> &payloads, int64_t max_rows) {
	if (payloads.size() != rows.size()) {
		throw EngineError("vesk: F-IVM view '" + view + "': " + std::to_string(rows.size()) + " rows and " +
		                  std::to_string(payloads.size()) + " payloads");
	}
	if (rows.empty()) {
		return;
	}
	View &v = find(view);
	std::string rel = lower(relation);
	if (rel != v.key() && !v.reads(rel)) {
		throw EngineError("vesk: F-IVM view '" + v.name() + "' reads no relation '" + relation + "'");
	}
	if (change != 1 && change != -1) {
		throw EngineError("vesk: F-IVM view '" + v.name() + "': the change is 1 or -1, not " + std::to_string(change));
	}
	v.batch([&] {
		for (size_t i = 0; i < rows.size(); ++i) {
			v.change(rel, change, rows[i], payloads[i], tables_, max_rows);
		}
	});
}

Views::Contents Views::contents(const std::string &view) const {
	return find(view).contents();
}

Views::Contents Views::take_changes(const std::string &view) {
	return find(view).take_changes();
}

Views::Contents Views::shape(const std::string &view) const {
	const View &v = find(view);
	Contents out;
	out.columns = v.columns();
	out.semiring = v.semiring();
	return out;
}

} // namespace vesk::fivm
