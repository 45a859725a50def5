// The Boolean views: any conjunctive rules over the relations they read, kept by delta joins over
// the relations' rows, with a record of the rows that came and went for the copy-back.
#include "vesk/fivm/view.hpp"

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

// The rows stay null until the table's columns are known. The layout gives the order in which a
// row's ids are stored.
struct Relation {
	std::vector<Column> layout;
	std::unique_ptr<RowTable> rows;
};

// A rule's query with its atoms resolved against the layouts of the relations they read.
struct Resolved {
	// Points into rules_, as the relations below point into relations_, so a Resolved is good only
	// until rules_ next changes.
	const Conjunctive *query = nullptr;
	std::vector<Relation *> relations;                   // per atom; null while the relation's layout is unknown
	std::vector<std::vector<size_t>> places;             // per atom, per column: its position in the relation
	std::vector<std::vector<const Filter *>> filters_on; // per variable
	std::vector<int> uses;                               // per variable: how many atom columns read it
};

// Keeps the view as a set of rows derived by rules, which may read the view itself. Rows written
// directly to the view go into a separate seed relation, and a first rule copies them over, so
// deletion can treat them like rows of any other table. A change is resolved against the current
// layouts, applied to its base table with a count per row, and then carried through the rules;
// each step on the tables leaves its reverse in journal_.
class BooleanView final : public View {
public:
	BooleanView(std::string name, std::vector<Column> columns, std::vector<Conjunctive> rules)
	    : View(std::move(name), std::move(columns), Semiring::boolean) {
		// The seed rule maps column i to variable i on both sides. For two columns it reads:
		// view(v0, v1) holds if seed(v0, v1) does.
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
		// Growing rules_ can move its elements, which would leave the query pointers in resolved_
		// dangling. The next change resolves them all again.
		resolved_.clear();
	}

	void change(const std::string &relation, int64_t change, const Row &row, const Value &payload,
	            const std::map<std::string, std::vector<Column>> &tables, int64_t max_rows) override {
		if (!payload || lower(trim(*payload)) != "true") {
			refuse("a Boolean view takes the payload true, not " + (payload ? "'" + *payload + "'" : "NULL"));
		}
		resolve(tables);
		// A direct change to the view is stored as a seed row. The view's own table thus holds
		// derived rows only, and one that a rule also derives survives the removal of its seed
		// row.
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
			// Id 0 is NULL. Values are normalised for their column before they are interned,
			// because joins and lookups compare ids and not texts.
			ids[i] = row[i] ? dict_.intern(normalise(name_, rel.layout[i], *row[i])) : 0;
		}
		max_rows_ = max_rows;
		// The step budget is per change: all the searches one change starts draw on the same
		// counter.
		steps_ = 0;
		whole([&] {
			// A positive change adds one to the row's count, and any other value takes one off.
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
		// Recording starts with the first call, which therefore returns no rows. What the view
		// held by then has to be read through contents().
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
	// Brings the relations up to date with the registered tables, then rebuilds resolved_ from
	// scratch. It runs before each change, so the searches can rely on valid pointers and column
	// positions.
	void resolve(const std::map<std::string, std::vector<Column>> &tables) {
		for (const auto &q : rules_) {
			for (const auto &a : q.atoms) {
				// The constructor gave these two their layout and rows, and they are not looked up
				// among the tables.
				if (a.relation == key_ || a.relation == kSeedRelation) {
					continue;
				}
				auto t = tables.find(a.relation);
				// The entry is made even when the table is unknown. Its rows stay null, and the
				// rules that read it derive nothing until it appears.
				Relation &rel = relations_[a.relation];
				if (t == tables.end()) {
					continue;
				}
				if (!rel.rows || rel.layout.size() != t->second.size()) {
					// Stored rows have a fixed number of ids, so a new width is accepted only
					// while the table is empty.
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
				// Grouped by variable so that Search::set can test the filters at the moment the
				// variable gets its value.
				r.filters_on[static_cast<size_t>(f.var)].push_back(&f);
			}
			for (const auto &a : q.atoms) {
				Relation &rel = relations_[a.relation];
				std::vector<size_t> places;
				bool known = rel.rows != nullptr;
				for (const auto &c : a.columns) {
					++r.uses[static_cast<size_t>(c.var)];
					size_t p = 0;
					// The layout's name is lowered but c.column is not, so the rule must already
					// carry it in lower case. For an unknown relation the place stays 0 and is not
					// read, because the search stops at a null relation.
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
		// Per variable: kUnbound, 0 for a bound NULL, or the id of its text.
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
				// As in SQL, a comparison with NULL does not hold, not even "not equal".
				return false;
			}
			const std::string &text = view.dict_.text(value);
			int cmp = 0;
			auto a = f.numeric ? number(text) : std::nullopt;
			auto b = f.numeric ? number(f.literal) : std::nullopt;
			// Numbers are compared as numbers only if both sides parse; otherwise the texts are
			// compared. With "10" and "9" the numeric way gives greater and the text way gives
			// less.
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

		// Binds a variable or checks it against the value it already has. Only a new binding is
		// added to bound, so unbind undoes this step and leaves earlier ones alone.
		bool set(int var, uint32_t value, std::vector<int> &bound) {
			auto v = static_cast<size_t>(var);
			if (bind[v] != kUnbound) {
				// NULL does not equal NULL, so a bound NULL fails here even against another NULL.
				return bind[v] == value && value != 0;
			}
			// A variable read by several atom columns is a join key, which NULL can never satisfy,
			// so the branch ends at once. A variable read once may be NULL and can pass it on to
			// the head.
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

		// Matches one row to an atom. On failure the variables bound so far stay in bound, and the
		// caller must unbind them or drop the Search.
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
			// Picks the open atom with the fewest candidate rows. With a bound column the cost is
			// the length of its index list, otherwise the whole table: 1000 rows with bound
			// columns matching 40 and 3 rows cost 3. A cost of 0 wins and ends the branch without
			// further joins.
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
			// No atom is left open, so the bindings form one full derivation.
			if (best == SIZE_MAX) {
				found = true;
				emit(bind);
				return;
			}
			const RowTable &rows = *r.relations[best]->rows;
			// Closed while the deeper calls run and reopened below, so that the level above can
			// try its next row with the same atoms open.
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
				// The index narrows by one column only; take checks the other bound columns of
				// each row.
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

	// Builds the view row for one set of bindings. Constants and prefixed texts are normalised
	// like stored values so that equal rows get equal ids. A prefix "u:" with a variable holding
	// "7" gives "u:7", and a NULL variable adds nothing to the prefix.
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
		// A negative limit means no limit.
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
		// The heads are collected before the caller changes a table, because the search walks
		// index lists that an insert or removal would alter.
		std::vector<std::vector<uint32_t>> heads;
		std::unordered_set<std::vector<uint32_t>, HeadHash> seen;
		for (const auto &r : resolved_) {
			for (size_t i = 0; i < r.relations.size(); ++i) {
				if (r.relations[i] != &rel) {
					continue;
				}
				Search s(*this, r);
				if (semi_naive) {
					// Take path(x, z) from path(x, y) and path(y, z): a derivation with the new
					// row in both places is found at i = 0, so at i = 1 the first place skips that
					// row.
					for (size_t j = 0; j < i; ++j) {
						if (r.relations[j] == &rel) {
							s.skip[j] = id;
						}
					}
				}
				std::vector<int> bound;
				// A filter, a repeated variable or a NULL join key can rule the row out. The
				// Search is then dropped, so nothing needs unbinding.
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

	// Asks whether some rule still yields the tuple from the rows now stored. It works backwards:
	// the head's variables are bound to the tuple first, which lets the search start from index
	// lists, and one derivation is enough.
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
					// The stored text must begin with the prefix, and the rest becomes the
					// variable's value: "u:7" under the prefix "u:" binds "7".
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

	// Counts distinct rows over all relations, seed and view included; a row with count 5 is one
	// tuple.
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
		// Keeps the net change per row and drops it at zero: -1 followed by +1 leaves no entry.
		// The undo is the same step with the opposite sign.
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
		// The undo finds the row by value, since ids are reused and the row may have been put back
		// under another one. It is journalled before the limit check, so a refusal there finds it
		// in place.
		journal_.add([rows, row] { rows->erase(rows->find(row.data())); });
		note(rel, row, 1);
		if (max_rows_ >= 0 && static_cast<int64_t>(tuples()) > max_rows_) {
			refuse("the change would hold more than vesk_fivm_max_rows (" + std::to_string(max_rows_) + ") tuples");
		}
		return id;
	}

	void remove_row(Relation &rel, uint32_t id) {
		// The values and the count are copied first, because erase frees the id. The undo has to
		// restore the count, as insert starts at 1.
		std::vector<uint32_t> row(rel.rows->row(id), rel.rows->row(id) + rel.rows->arity());
		int32_t count = rel.rows->count(id);
		rel.rows->erase(id);
		RowTable *rows = rel.rows.get();
		journal_.add([rows, row, count] { rows->count(rows->insert(row.data())) = count; });
		note(rel, row, -1);
	}

	// The count must stay above 0 here, since 0 marks a free id; erase_base removes the row
	// instead when its last count goes.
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
				// Only rows new to the view are queued. This is what ends the loop when rules are
				// recursive and derive the same rows in a cycle.
				if (view.rows->find(h.data()) == RowTable::npos) {
					work.emplace_back(&view, add_row(view, h));
				}
			}
		}
	}

	void insert_base(Relation &rel, const std::vector<uint32_t> &row) {
		uint32_t id = rel.rows->find(row.data());
		// The view is a set, so another copy of a base row derives nothing new and only raises the
		// count.
		if (id != RowTable::npos) {
			recount(rel, id, 1);
			return;
		}
		// The row is stored before it is spread, so a rule that reads the table twice can join it
		// with itself.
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
		// The marking runs while all rows are still stored, because derivations through the row
		// can only be found with it in place. The set keeps each view row from being queued twice,
		// also in cycles.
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
		// Copied as values, since the ids are freed by the removals that follow.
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
			// With edges a-b, b-c and a-c, removing a-b takes out the paths a-b and a-c, and a-c
			// returns through its own edge. An earlier spread may already have restored a row. One
			// that depends on a later row is passed over here and comes back when that row is
			// spread.
			if (view.rows->find(g.data()) == RowTable::npos && derivable(g)) {
				back.emplace_back(&view, add_row(view, g));
				spread(std::move(back));
				back.clear();
			}
		}
	}

	// A std::map keeps its elements in place when entries are added, which the Relation pointers
	// in resolved_ and the work queues depend on.
	std::map<std::string, Relation> relations_;
	std::vector<Resolved> resolved_;
	Dictionary dict_;
	int64_t max_rows_ = -1;
	mutable int64_t steps_ = 0; // join steps of the change under way
	// The rows that came and went since the record was last taken, once it was first asked for.
	bool recording_ = false;
	std::map<std::vector<uint32_t>, int> changed_;
};

} // namespace

std::unique_ptr<View> make_boolean_view(std::string name, std::vector<Column> columns, std::vector<Conjunctive> rules) {
	return std::make_unique<BooleanView>(std::move(name), std::move(columns), std::move(rules));
}

} // namespace vesk::fivm
