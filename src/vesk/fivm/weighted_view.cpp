// The weighted views (tropical and real): one key column stepped along an edge table from seeded
// keys, the payload the value.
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
		// Rules held plus rules offered must come to exactly one: creating with none gives 0 and
		// adding to a finished view gives 2, and both are refused. The fields set below are thus
		// fixed once the view exists.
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
		// The edge's first column must share the view's key variable, its second must be the
		// head's, and the two must differ. The order of the conditions matters: the counts and
		// null checks guard the reads after them.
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
			// Interned keys count beside the edges and seeds: one seed on a and one edge from a to
			// b come to 1 + 1 + 2 = 4. The check runs after the change is made, inside whole, and
			// a negative max_rows lifts it.
			if (max_rows >= 0 && static_cast<int64_t>(edges_.size() + seeds_.size() + dict_.size()) > max_rows) {
				refuse("the change would hold more than vesk_fivm_max_rows (" + std::to_string(max_rows) + ") tuples");
			}
		});
	}

	Views::Contents contents() const override {
		Views::Contents out;
		out.columns = columns_;
		out.semiring = semiring_;
		// Rows are what the rule derives, with the derived value and not the seed: a node seeded 1
		// with no in-edge is left out, and one seeded 1 and derived 3 shows 3.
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
	// Seed and derived value are kept apart so that either can change without losing the other.
	// Seed 5 and derived 3 give 3 in a tropical view and 8 in a real one.
	double value(uint32_t n) const {
		return semiring_ == Semiring::tropical ? std::min(seed_of(n), derived_[n]) : seed_of(n) + derived_[n];
	}

	// Changes to existing entries of derived_ and residual_ go through these two setters, so that
	// the journal can put the old number back; a direct write would have no undo.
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
		// A seed replaces the earlier one, so a real view pushes the difference: 2 replaced by 5
		// sends 3 along the out-edges. The node's own derived value does not take the difference,
		// since the seed is no part of it.
		if (semiring_ == Semiring::real) {
			double delta = (weight ? *weight : 0.0) - (old ? *old : 0.0);
			push_from(node, delta);
			return;
		}
		// derived_ has not moved yet, so this is the value before the change. With derived 5,
		// raising the seed from 2 to 7 takes the value from 2 to 5, a rise, and recompute needs
		// the old 2 to recognise the nodes that rested on it.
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
			// Only the change in weight is sent: value(u) of 2 and a weight going from 0.5 to 0.8
			// give 0.6. A residual still waiting at u is not in value(u); it goes out later by the
			// new weight.
			double delta = value(u) * ((weight ? *weight : 0.0) - (old ? *old : 0.0));
			if (delta != 0.0) {
				add_residual(v, delta);
				drain();
			}
			return;
		}
		// An absent edge or a source without a value gives infinity. With value(u) 1, a weight
		// rising from 2 to 6 and derived_[v] 3, v rested on the old path of 3 and is recomputed;
		// had derived_[v] been 2, nothing would change. The equality is exact because derived_
		// stores that very sum.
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
		// A lower seed can hide the fall: seed 1, derived 5 and candidate 3 store 3 for contents,
		// yet the value stays 1 and nothing spreads.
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
			// A node that falls again is queued again and its older entry stays behind; that entry
			// no longer matches the value and is skipped.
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
			// The start may have risen already, so its old value is passed in; the others are
			// untouched, as nothing is written until this walk ends.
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
				// Sources in the affected set are left out, since their old values may rest on the
				// start. With a at 1, a to b of 2, b to c of 3, and d at 9 with d to c of 1,
				// removing a to b affects b and c: b becomes infinite, c becomes 9 + 1 = 10, and
				// relax spreads from c. Paths between affected nodes come back in that last step.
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
		// The residual is weighed against the node's own value: at 1000, a residual of 0.0005
		// waits and one of 0.002 is queued. At value 0 any nonzero residual counts. What waits
		// stays in residual_ and adds to later pushes.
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
				// The queue is not journalled, so it is emptied by hand; nodes left in it would be
				// worked by the next change.
				pending_.clear();
				queued_.clear();
				refuse("the change does not converge");
			}
			// Cleared before the pushes, since a self-loop adds to this same residual. A seed of 1
			// on a node with a self-loop of 0.5 derives 0.5 + 0.25 + 0.125 and so on, near 1, for
			// a value near 2.
			set_residual(n, 0.0);
			set_derived(n, derived_[n] + r);
			for (uint32_t e : edges_.with(0, n)) {
				add_residual(edges_.row(e)[1], r * weights_[e]);
			}
		}
	}

	// The nodes the rule derives: those an edge reaches from a node with a value.
	std::vector<char> derived_nodes() const {
		// Presence follows reachability from the seeds, not the value, so a real node whose
		// contributions cancel to 0 is still a row. The seen marks keep a cycle from running
		// forever.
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
	// Empty between changes; queued_ holds the same nodes so that one is not queued twice.
	std::deque<uint32_t> pending_;
	std::unordered_set<uint32_t> queued_;
};

} // namespace

std::unique_ptr<View> make_weighted_view(std::string name, std::vector<Column> columns, Semiring semiring,
                                         std::vector<Conjunctive> rules) {
	return std::make_unique<WeightedView>(std::move(name), std::move(columns), semiring, std::move(rules));
}

} // namespace vesk::fivm
