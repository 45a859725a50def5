#include "vesk/paths/search.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace vesk::paths {

namespace {

constexpr std::pair<const char *, Selector> kSelectors[] = {
    {"ANY", Selector::Any},
    {"ANY_SHORTEST", Selector::AnyShortest},
    {"ALL_SHORTEST", Selector::AllShortest},
    {"REACHABLE", Selector::Reachable},
    {"ANY_K", Selector::AnyK},
    {"SHORTEST_K", Selector::ShortestK},
    {"SHORTEST_K_GROUPS", Selector::ShortestKGroups},
};
constexpr std::pair<const char *, Restrictor> kRestrictors[] = {
    {"WALK", Restrictor::Walk},
    {"TRAIL", Restrictor::Trail},
    {"SIMPLE", Restrictor::Simple},
    {"ACYCLIC", Restrictor::Acyclic},
};

} // namespace

std::optional<Selector> parse_selector(std::string_view name) {
	for (auto [n, s] : kSelectors) {
		if (name == n) {
			return s;
		}
	}
	return std::nullopt;
}

std::optional<Restrictor> parse_restrictor(std::string_view name) {
	for (auto [n, r] : kRestrictors) {
		if (name == n) {
			return r;
		}
	}
	return std::nullopt;
}

const char *selector_name(Selector s) {
	for (auto [n, v] : kSelectors) {
		if (v == s) {
			return n;
		}
	}
	return "";
}

const char *restrictor_name(Restrictor r) {
	for (auto [n, v] : kRestrictors) {
		if (v == r) {
			return n;
		}
	}
	return "";
}

bool takes_k(Selector s) {
	return s == Selector::AnyK || s == Selector::ShortestK || s == Selector::ShortestKGroups;
}

Graph::Graph(std::vector<Edge> edges, size_t labels, const std::vector<int64_t> &extra_nodes) {
	const size_t ends = edges.size() * 2 + extra_nodes.size();
	int64_t lo = INT64_MAX, hi = INT64_MIN;
	auto widen = [&](int64_t id) {
		lo = std::min(lo, id);
		hi = std::max(hi, id);
	};
	for (const auto &e : edges) {
		widen(e.from);
		widen(e.to);
	}
	for (int64_t id : extra_nodes) {
		widen(id);
	}
	// Keys numbered by the caller fill a short range: a table indexed by key replaces the sort.
	std::vector<uint32_t> slot;
	const uint64_t span = ends ? static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) : 0;
	const bool compact = ends && span < 4 * static_cast<uint64_t>(ends) + 64;
	if (compact) {
		slot.assign(span + 1, 0);
		for (const auto &e : edges) {
			slot[static_cast<uint64_t>(e.from) - static_cast<uint64_t>(lo)] = 1;
			slot[static_cast<uint64_t>(e.to) - static_cast<uint64_t>(lo)] = 1;
		}
		for (int64_t id : extra_nodes) {
			slot[static_cast<uint64_t>(id) - static_cast<uint64_t>(lo)] = 1;
		}
		for (uint64_t i = 0; i <= span; ++i) {
			if (slot[i]) {
				slot[i] = static_cast<uint32_t>(ids_.size());
				ids_.push_back(static_cast<int64_t>(static_cast<uint64_t>(lo) + i));
			}
		}
	} else {
		ids_.reserve(ends);
		for (const auto &e : edges) {
			ids_.push_back(e.from);
			ids_.push_back(e.to);
		}
		ids_.insert(ids_.end(), extra_nodes.begin(), extra_nodes.end());
		std::sort(ids_.begin(), ids_.end());
		ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
	}
	auto dense = [&](int64_t id) {
		if (compact) {
			return slot[static_cast<uint64_t>(id) - static_cast<uint64_t>(lo)];
		}
		return static_cast<uint32_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin());
	};
	const size_t n = ids_.size();
	fwd_.resize(labels);
	rev_.resize(labels);
	for (size_t l = 0; l < labels; ++l) {
		fwd_[l].offsets.assign(n + 1, 0);
		rev_[l].offsets.assign(n + 1, 0);
	}
	struct Dense {
		uint32_t a, b;
		int label;
	};
	std::vector<Dense> d;
	d.reserve(edges.size());
	for (const auto &e : edges) {
		if (e.label >= 0 && static_cast<size_t>(e.label) < labels) {
			d.push_back({dense(e.from), dense(e.to), e.label});
			++fwd_[e.label].offsets[d.back().a + 1];
			++rev_[e.label].offsets[d.back().b + 1];
		}
	}
	edges.clear();
	edges.shrink_to_fit();
	for (size_t l = 0; l < labels; ++l) {
		for (size_t i = 0; i < n; ++i) {
			fwd_[l].offsets[i + 1] += fwd_[l].offsets[i];
			rev_[l].offsets[i + 1] += rev_[l].offsets[i];
		}
		fwd_[l].targets.resize(fwd_[l].offsets[n]);
		rev_[l].targets.resize(rev_[l].offsets[n]);
	}
	std::vector<std::vector<uint32_t>> fpos(labels), rpos(labels);
	for (size_t l = 0; l < labels; ++l) {
		fpos[l].assign(fwd_[l].offsets.begin(), fwd_[l].offsets.end() - 1);
		rpos[l].assign(rev_[l].offsets.begin(), rev_[l].offsets.end() - 1);
	}
	for (const auto &e : d) {
		fwd_[e.label].targets[fpos[e.label][e.a]++] = e.b;
		rev_[e.label].targets[rpos[e.label][e.b]++] = e.a;
	}
	// Each row sorted, a repeated edge kept once, the rows closed up.
	auto tidy = [n](Rows &rows) {
		uint32_t w = 0, begin = 0;
		for (size_t i = 0; i < n; ++i) {
			uint32_t end = rows.offsets[i + 1];
			auto first = rows.targets.begin() + begin, last = rows.targets.begin() + end;
			if (end - begin > 1) {
				std::sort(first, last);
			}
			rows.offsets[i] = w;
			for (uint32_t j = begin; j < end; ++j) {
				if (j == begin || rows.targets[j] != rows.targets[j - 1]) {
					rows.targets[w++] = rows.targets[j];
				}
			}
			begin = end;
		}
		rows.offsets[n] = w;
		rows.targets.resize(w);
	};
	for (size_t l = 0; l < labels; ++l) {
		tidy(fwd_[l]);
		tidy(rev_[l]);
	}
}

std::optional<uint32_t> Graph::find(int64_t id) const {
	auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
	if (it == ids_.end() || *it != id) {
		return std::nullopt;
	}
	return static_cast<uint32_t>(it - ids_.begin());
}

namespace {

// A state of the product of graph and automaton: node * Q + q.
using State = uint64_t;

struct Move {
	uint32_t node;
	int label;
	int q;
	uint32_t edge; // position in the label's forward rows: an edge's identity
	bool operator<(const Move &o) const {
		return std::tie(node, label) < std::tie(o.node, o.label);
	}
};

// A path as the search keeps it: nodes, and the label of each hop.
struct Path {
	std::vector<uint32_t> nodes;
	std::vector<int> labels;
	bool operator<(const Path &o) const {
		if (nodes.size() != o.nodes.size()) {
			return nodes.size() < o.nodes.size();
		}
		return std::tie(nodes, labels) < std::tie(o.nodes, o.labels);
	}
};

std::string bound_message(const SearchRequest &r, const std::string &what, size_t bound) {
	return std::string("vesk_rpq_walk: selector ") + selector_name(r.selector) + " with restrictor " +
	       restrictor_name(r.restrictor) + " exceeded its bound of " + std::to_string(bound) + " " + what;
}

class Searcher {
public:
	Searcher(const Graph &g, const Automaton &a, const SearchRequest &r, std::atomic<size_t> &kept)
	    : g_(g), a_(a), r_(r), kept_(kept), Q_(a.states()) {
		prev_.assign(Q_, std::vector<std::vector<int>>(a.labels.size()));
		for (size_t p = 0; p < Q_; ++p) {
			for (size_t l = 0; l < a.labels.size(); ++l) {
				int q = a.next[p][l];
				if (q >= 0) {
					prev_[q][l].push_back(static_cast<int>(p));
				}
			}
		}
	}

	// Appends the rows from one start to `out`.
	void run(uint32_t src, PathRows &out) {
		src_ = src;
		if (r_.restrictor != Restrictor::Walk) {
			backtrack(out);
		} else if (r_.selector == Selector::Reachable ||
		           (!r_.details && (r_.selector == Selector::AnyShortest || r_.selector == Selector::Any))) {
			reachable(out);
		} else if (r_.selector == Selector::AnyShortest || r_.selector == Selector::Any) {
			any_shortest(out);
		} else if (r_.selector == Selector::AllShortest) {
			layered(out, 1, false);
		} else if (r_.selector == Selector::ShortestKGroups) {
			layered(out, r_.k, true);
		} else {
			k_shortest(out);
		}
	}

	// The paths kept are counted over all starts; each searcher adds its own count in batches.
	void flush_kept() {
		size_t n = unflushed_;
		unflushed_ = 0;
		if (kept_.fetch_add(n) + n > r_.limits.max_paths) {
			throw EngineError(bound_message(r_, "paths kept", r_.limits.max_paths));
		}
	}

private:
	State state(uint32_t node, int q) const {
		return static_cast<State>(node) * Q_ + static_cast<State>(q);
	}
	uint32_t node_of(State s) const {
		return static_cast<uint32_t>(s / Q_);
	}
	int q_of(State s) const {
		return static_cast<int>(s % Q_);
	}

	// The moves out of a state, ascending by node then label, into live states only.
	void moves(State s, std::vector<Move> &out) const {
		out.clear();
		uint32_t v = node_of(s);
		int q = q_of(s);
		int contributing = 0;
		for (size_t l = 0; l < a_.labels.size(); ++l) {
			int t = a_.next[q][l];
			if (t < 0 || !a_.live[t]) {
				continue;
			}
			const auto &rows = g_.forward(l);
			uint32_t b = rows.offsets[v], e = rows.offsets[v + 1];
			if (b == e) {
				continue;
			}
			++contributing;
			for (uint32_t i = b; i < e; ++i) {
				out.push_back({rows.targets[i], static_cast<int>(l), t, i});
			}
		}
		if (contributing > 1) {
			std::sort(out.begin(), out.end());
		}
	}

	void keep(size_t n) {
		unflushed_ += n;
		if (unflushed_ >= 4096) {
			flush_kept();
		}
	}

	void emit(PathRows &out, uint32_t dst, int64_t length) const {
		out.src.push_back(g_.id(src_));
		out.dst.push_back(g_.id(dst));
		out.length.push_back(length);
		if (out.detailed) {
			out.node_end.push_back(out.nodes.size());
			out.label_end.push_back(out.labels.size());
		}
		if (out.grouped) {
			out.group.push_back(0);
			out.rank.push_back(0);
		}
	}

	void emit(PathRows &out, uint32_t dst, const Path &p, int64_t group = 0, int64_t rank = 0) const {
		out.src.push_back(g_.id(src_));
		out.dst.push_back(g_.id(dst));
		out.length.push_back(static_cast<int64_t>(p.labels.size()));
		if (out.detailed) {
			for (uint32_t n : p.nodes) {
				out.nodes.push_back(g_.id(n));
			}
			out.labels.insert(out.labels.end(), p.labels.begin(), p.labels.end());
			out.node_end.push_back(out.nodes.size());
			out.label_end.push_back(out.labels.size());
		}
		if (out.grouped) {
			out.group.push_back(group);
			out.rank.push_back(rank);
		}
	}

	// Marks on product states (mark_) and on nodes accepted (done_), cleared by a new stamp.
	void reset_marks() {
		if (mark_.size() != g_.nodes() * Q_) {
			mark_.assign(g_.nodes() * Q_, 0);
			done_.assign(g_.nodes(), 0);
			stamp_ = 0;
		}
		if (++stamp_ == 0) {
			std::fill(mark_.begin(), mark_.end(), 0);
			std::fill(done_.begin(), done_.end(), 0);
			stamp_ = 1;
		}
	}

	bool first_accept(uint32_t node) {
		if (done_[node] == stamp_) {
			return false;
		}
		done_[node] = stamp_;
		return true;
	}

	// Breadth first: the least length at which each node is accepted. Order does not matter
	// here, so the moves are followed straight off the rows.
	void reachable(PathRows &out) {
		reset_marks();
		frontier_.assign(1, state(src_, a_.start));
		mark_[frontier_[0]] = stamp_;
		hits_.clear();
		const size_t L = a_.labels.size();
		for (int64_t depth = 0; !frontier_.empty(); ++depth) {
			next_.clear();
			for (State s : frontier_) {
				uint32_t v = node_of(s);
				int q = q_of(s);
				if (a_.accepting[q] && first_accept(v)) {
					hits_.push_back(static_cast<uint64_t>(v) << 32 | static_cast<uint64_t>(depth));
				}
				for (size_t l = 0; l < L; ++l) {
					int t = a_.next[q][l];
					if (t < 0 || !a_.live[t]) {
						continue;
					}
					const auto &rows = g_.forward(l);
					for (uint32_t i = rows.offsets[v], e = rows.offsets[v + 1]; i < e; ++i) {
						State u = state(rows.targets[i], t);
						if (mark_[u] != stamp_) {
							mark_[u] = stamp_;
							next_.push_back(u);
						}
					}
				}
			}
			std::swap(frontier_, next_);
		}
		std::sort(hits_.begin(), hits_.end());
		keep(hits_.size());
		for (uint64_t h : hits_) {
			emit(out, static_cast<uint32_t>(h >> 32), static_cast<int64_t>(h & 0xffffffffu));
		}
	}

	// Breadth first in the order of the paths' node sequences: the first time a node is accepted
	// it is by the least such sequence among the shortest.
	void any_shortest(PathRows &out) {
		reset_marks();
		if (parent_.size() != mark_.size()) {
			parent_.resize(mark_.size());
			parent_label_.resize(mark_.size());
		}
		State s0 = state(src_, a_.start);
		std::vector<State> frontier{s0}, next;
		mark_[s0] = stamp_;
		std::vector<std::pair<uint32_t, State>> hits;
		std::vector<Move> ms;
		while (!frontier.empty()) {
			next.clear();
			for (State s : frontier) {
				if (a_.accepting[q_of(s)] && first_accept(node_of(s))) {
					hits.emplace_back(node_of(s), s);
				}
				moves(s, ms);
				for (const auto &m : ms) {
					State t = state(m.node, m.q);
					if (mark_[t] != stamp_) {
						mark_[t] = stamp_;
						parent_[t] = s;
						parent_label_[t] = m.label;
						next.push_back(t);
					}
				}
			}
			std::swap(frontier, next);
		}
		std::sort(hits.begin(), hits.end());
		keep(hits.size());
		for (auto [dst, s] : hits) {
			Path p;
			for (State at = s; at != s0; at = parent_[at]) {
				p.nodes.push_back(node_of(at));
				p.labels.push_back(parent_label_[at]);
			}
			p.nodes.push_back(src_);
			std::reverse(p.nodes.begin(), p.nodes.end());
			std::reverse(p.labels.begin(), p.labels.end());
			emit(out, dst, p);
		}
	}

	// Up to k paths per node, least (length, node sequence) first: each product state is left
	// at most k times, and every prefix of one of the k least paths is among the k least to its state.
	void k_shortest(PathRows &out) {
		struct Entry {
			State s;
			uint32_t parent;
			int label;
		};
		const size_t k = static_cast<size_t>(r_.k);
		std::unordered_map<State, uint32_t> pops;
		std::unordered_map<uint32_t, size_t> per_dst;
		std::vector<Entry> entries{{state(src_, a_.start), UINT32_MAX, -1}};
		std::vector<std::pair<uint32_t, uint32_t>> hits; // dst, entry
		std::vector<Move> ms;
		for (size_t head = 0; head < entries.size(); ++head) {
			Entry e = entries[head];
			auto &c = pops[e.s];
			if (c >= k) {
				continue;
			}
			++c;
			if (a_.accepting[q_of(e.s)]) {
				auto &d = per_dst[node_of(e.s)];
				if (d < k) {
					++d;
					hits.emplace_back(node_of(e.s), static_cast<uint32_t>(head));
				}
			}
			moves(e.s, ms);
			for (const auto &m : ms) {
				if (entries.size() >= r_.limits.max_steps) {
					throw EngineError(bound_message(r_, "path-tree entries", r_.limits.max_steps));
				}
				entries.push_back({state(m.node, m.q), static_cast<uint32_t>(head), m.label});
			}
		}
		std::stable_sort(hits.begin(), hits.end(), [](auto &x, auto &y) { return x.first < y.first; });
		keep(hits.size());
		uint32_t last = UINT32_MAX;
		int64_t rank = 0;
		for (auto [dst, at] : hits) {
			rank = dst == last ? rank + 1 : 1;
			last = dst;
			Path p;
			for (uint32_t i = at; entries[i].parent != UINT32_MAX; i = entries[i].parent) {
				p.nodes.push_back(node_of(entries[i].s));
				p.labels.push_back(entries[i].label);
			}
			p.nodes.push_back(src_);
			std::reverse(p.nodes.begin(), p.nodes.end());
			std::reverse(p.labels.begin(), p.labels.end());
			emit(out, dst, p);
		}
	}

	// Every path whose length is among the k least for its node: the product states reached at
	// each length, level by level, until the levels repeat and every node seen in the repeating
	// part has its k lengths; then each path is followed back through the levels.
	void layered(PathRows &out, long k, bool groups) {
		std::vector<std::vector<State>> levels{{state(src_, a_.start)}};
		std::map<uint32_t, std::vector<int64_t>> lengths; // node -> its accepted lengths, ascending
		std::unordered_map<size_t, std::vector<size_t>> seen_levels;
		size_t total = 1;
		bool repeated = false;
		std::set<uint32_t> pending;
		std::vector<Move> ms;
		for (size_t d = 0;; ++d) {
			const auto &level = levels[d];
			for (State s : level) {
				if (a_.accepting[q_of(s)]) {
					auto &ls = lengths[node_of(s)];
					if (ls.empty() || ls.back() != static_cast<int64_t>(d)) {
						ls.push_back(static_cast<int64_t>(d));
					}
				}
			}
			if (!repeated) {
				size_t h = level.size();
				for (State s : level) {
					h = h * 1000003u ^ static_cast<size_t>(s);
				}
				for (size_t earlier : seen_levels[h]) {
					if (levels[earlier] == level) {
						repeated = true;
						for (size_t e = earlier; e < d; ++e) {
							for (State s : levels[e]) {
								if (a_.accepting[q_of(s)]) {
									pending.insert(node_of(s));
								}
							}
						}
						break;
					}
				}
				seen_levels[h].push_back(d);
			}
			if (repeated) {
				bool all = true;
				for (uint32_t n : pending) {
					all = all && lengths[n].size() >= static_cast<size_t>(k);
				}
				if (all) {
					break;
				}
			}
			std::vector<State> next;
			for (State s : level) {
				moves(s, ms);
				for (const auto &m : ms) {
					next.push_back(state(m.node, m.q));
				}
			}
			std::sort(next.begin(), next.end());
			next.erase(std::unique(next.begin(), next.end()), next.end());
			total += next.size();
			if (total > r_.limits.max_steps) {
				throw EngineError(bound_message(r_, "product states over all lengths", r_.limits.max_steps));
			}
			if (next.empty()) {
				break;
			}
			levels.push_back(std::move(next));
		}
		for (auto &[dst, ls] : lengths) {
			if (ls.size() > static_cast<size_t>(k)) {
				ls.resize(static_cast<size_t>(k));
			}
			std::vector<std::pair<int64_t, Path>> paths;
			for (size_t g = 0; g < ls.size(); ++g) {
				size_t d = static_cast<size_t>(ls[g]);
				for (State s : levels[d]) {
					if (node_of(s) == dst && a_.accepting[q_of(s)]) {
						Path p;
						std::vector<Path> got;
						back(levels, s, d, p, got);
						for (auto &x : got) {
							paths.emplace_back(static_cast<int64_t>(g) + 1, std::move(x));
						}
					}
				}
			}
			std::sort(paths.begin(), paths.end(),
			          [](auto &x, auto &y) { return x.first != y.first ? x.first < y.first : x.second < y.second; });
			keep(paths.size());
			for (size_t i = 0; i < paths.size(); ++i) {
				if (groups) {
					emit(out, dst, paths[i].second, paths[i].first, static_cast<int64_t>(i) + 1);
				} else {
					emit(out, dst, paths[i].second);
				}
			}
		}
	}

	// The paths that reach state s at level d, followed back level by level.
	void back(const std::vector<std::vector<State>> &levels, State s, size_t d, Path &suffix, std::vector<Path> &got) {
		suffix.nodes.push_back(node_of(s));
		if (d == 0) {
			Path p;
			p.nodes.assign(suffix.nodes.rbegin(), suffix.nodes.rend());
			p.labels.assign(suffix.labels.rbegin(), suffix.labels.rend());
			got.push_back(std::move(p));
			if (got.size() > r_.limits.max_paths) {
				throw EngineError(bound_message(r_, "paths kept", r_.limits.max_paths));
			}
		} else {
			uint32_t v = node_of(s);
			int q = q_of(s);
			for (size_t l = 0; l < a_.labels.size(); ++l) {
				if (prev_[q][l].empty()) {
					continue;
				}
				const auto &rows = g_.reverse(l);
				for (uint32_t i = rows.offsets[v]; i < rows.offsets[v + 1]; ++i) {
					for (int p : prev_[q][l]) {
						State t = state(rows.targets[i], p);
						const auto &lv = levels[d - 1];
						if (std::binary_search(lv.begin(), lv.end(), t)) {
							suffix.labels.push_back(static_cast<int>(l));
							back(levels, t, d - 1, suffix, got);
							suffix.labels.pop_back();
						}
					}
				}
			}
		}
		suffix.nodes.pop_back();
	}

	// Pruned backtracking for the restrictors: every path the restrictor admits, then the
	// selector's choice per node.
	void backtrack(PathRows &out) {
		std::map<uint32_t, std::vector<Path>> by_dst;
		Path p;
		p.nodes.push_back(src_);
		std::vector<bool> on_path(g_.nodes());
		std::unordered_set<uint64_t> used_edges;
		on_path[src_] = true;
		size_t steps = 0;
		size_t local = 0;
		std::vector<std::vector<Move>> stack_moves;
		auto dfs = [&](auto &self, State s, bool closed) -> void {
			if (++steps > r_.limits.max_steps) {
				throw EngineError(bound_message(r_, "backtracking steps", r_.limits.max_steps));
			}
			if (a_.accepting[q_of(s)]) {
				auto &v = by_dst[node_of(s)];
				v.push_back(p);
				if (++local > r_.limits.max_paths) {
					throw EngineError(bound_message(r_, "paths kept", r_.limits.max_paths));
				}
				trim(v);
			}
			if (closed) {
				return;
			}
			std::vector<Move> ms;
			moves(s, ms);
			for (const auto &m : ms) {
				bool back_to_start = false;
				if (r_.restrictor == Restrictor::Trail) {
					uint64_t edge = (static_cast<uint64_t>(m.label) << 32) | m.edge;
					if (!used_edges.insert(edge).second) {
						continue;
					}
				} else if (on_path[m.node]) {
					if (r_.restrictor == Restrictor::Simple && m.node == src_) {
						back_to_start = true;
					} else {
						continue;
					}
				}
				bool was = on_path[m.node];
				on_path[m.node] = true;
				p.nodes.push_back(m.node);
				p.labels.push_back(m.label);
				self(self, state(m.node, m.q), back_to_start);
				p.nodes.pop_back();
				p.labels.pop_back();
				on_path[m.node] = was;
				if (r_.restrictor == Restrictor::Trail) {
					used_edges.erase((static_cast<uint64_t>(m.label) << 32) | m.edge);
				}
			}
		};
		dfs(dfs, state(src_, a_.start), false);
		for (auto &[dst, paths] : by_dst) {
			std::sort(paths.begin(), paths.end());
			finish(paths);
			keep(paths.size());
			int64_t group = 0, last_len = -1;
			for (size_t i = 0; i < paths.size(); ++i) {
				auto length = static_cast<int64_t>(paths[i].labels.size());
				if (length != last_len) {
					++group;
					last_len = length;
				}
				if (r_.selector == Selector::ShortestKGroups) {
					emit(out, dst, paths[i], group, static_cast<int64_t>(i) + 1);
				} else {
					emit(out, dst, paths[i]);
				}
			}
		}
	}

	// Drops what the selector can no longer choose, so the kept paths stay few.
	void trim(std::vector<Path> &v) const {
		if (v.size() < 64) {
			return;
		}
		std::sort(v.begin(), v.end());
		finish(v);
	}

	// The selector's choice among the sorted paths to one node.
	void finish(std::vector<Path> &v) const {
		if (v.empty()) {
			return;
		}
		switch (r_.selector) {
		case Selector::Any:
		case Selector::AnyShortest:
		case Selector::Reachable:
			v.resize(1);
			break;
		case Selector::AllShortest: {
			size_t n = 0;
			while (n < v.size() && v[n].labels.size() == v[0].labels.size()) {
				++n;
			}
			v.resize(n);
			break;
		}
		case Selector::AnyK:
		case Selector::ShortestK:
			if (v.size() > static_cast<size_t>(r_.k)) {
				v.resize(static_cast<size_t>(r_.k));
			}
			break;
		case Selector::ShortestKGroups: {
			size_t n = 0;
			long groups = 0;
			size_t last = SIZE_MAX;
			while (n < v.size()) {
				if (v[n].labels.size() != last) {
					if (++groups > r_.k) {
						break;
					}
					last = v[n].labels.size();
				}
				++n;
			}
			v.resize(n);
			break;
		}
		}
	}

	const Graph &g_;
	const Automaton &a_;
	const SearchRequest &r_;
	std::atomic<size_t> &kept_;
	size_t Q_;
	std::vector<std::vector<std::vector<int>>> prev_; // state, label -> predecessors
	uint32_t src_ = 0;
	std::vector<uint32_t> mark_;
	uint32_t stamp_ = 0;
	std::vector<State> parent_;
	std::vector<int> parent_label_;
	std::vector<uint32_t> done_;
	std::vector<State> frontier_, next_;
	std::vector<uint64_t> hits_; // node << 32 | length, so that they sort by node
	size_t unflushed_ = 0;
};

} // namespace

PathRow PathRows::operator[](size_t i) const {
	PathRow row;
	row.src = src[i];
	row.dst = dst[i];
	row.length = length[i];
	if (detailed) {
		size_t n0 = i ? node_end[i - 1] : 0, l0 = i ? label_end[i - 1] : 0;
		row.nodes = std::span<const int64_t>(nodes.data() + n0, node_end[i] - n0);
		row.labels = std::span<const int>(labels.data() + l0, label_end[i] - l0);
	}
	if (grouped) {
		row.group = group[i];
		row.rank = rank[i];
	}
	return row;
}

void PathRows::append(const PathRows &from, size_t begin, size_t end) {
	auto copy = [&](auto &to, const auto &v) { to.insert(to.end(), v.begin() + begin, v.begin() + end); };
	copy(src, from.src);
	copy(dst, from.dst);
	copy(length, from.length);
	if (detailed && begin < end) {
		size_t n0 = begin ? from.node_end[begin - 1] : 0, l0 = begin ? from.label_end[begin - 1] : 0;
		size_t n_shift = nodes.size() - n0, l_shift = labels.size() - l0;
		for (size_t i = begin; i < end; ++i) {
			node_end.push_back(from.node_end[i] + n_shift);
			label_end.push_back(from.label_end[i] + l_shift);
		}
		nodes.insert(nodes.end(), from.nodes.begin() + n0, from.nodes.begin() + from.node_end[end - 1]);
		labels.insert(labels.end(), from.labels.begin() + l0, from.labels.begin() + from.label_end[end - 1]);
	}
	if (grouped) {
		copy(group, from.group);
		copy(rank, from.rank);
	}
}

size_t SearchResult::size() const {
	size_t n = 0;
	for (const auto &s : slices) {
		n += s.end - s.begin;
	}
	return n;
}

PathRows SearchResult::joined() const {
	PathRows out;
	if (parts.empty()) {
		return out;
	}
	out.detailed = parts[0].detailed;
	out.grouped = parts[0].grouped;
	for (const auto &s : slices) {
		out.append(parts[s.part], s.begin, s.end);
	}
	return out;
}

SearchResult search(const Graph &graph, const Automaton &automaton, const std::vector<int64_t> &starts,
                    const SearchRequest &request) {
	std::vector<uint32_t> nodes;
	for (int64_t s : starts) {
		if (auto n = graph.find(s)) {
			nodes.push_back(*n);
		}
	}
	std::sort(nodes.begin(), nodes.end());
	nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
	PathRows shape;
	shape.detailed = request.details && request.selector != Selector::Reachable;
	shape.grouped = request.selector == Selector::ShortestKGroups;
	unsigned threads =
	    request.threads ? request.threads : std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
	threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, nodes.size())));
	// Starts are handed out one at a time: their work differs wildly (a tree's first keys reach
	// most of it), so blocks of neighbouring starts would leave one thread with most of the work.
	// Each start's rows lie together in its thread's rows, one slice per start, in order of start.
	SearchResult result;
	result.slices.resize(nodes.size());
	result.parts.assign(threads, shape);
	std::atomic<size_t> next{0}, kept{0};
	std::atomic<bool> failed{false};
	std::exception_ptr error;
	std::mutex error_mutex;
	auto work = [&](unsigned t) {
		try {
			Searcher searcher(graph, automaton, request, kept);
			auto &rows = result.parts[t];
			for (size_t b = next++; b < nodes.size() && !failed; b = next++) {
				size_t begin = rows.size();
				searcher.run(nodes[b], rows);
				result.slices[b] = {t, begin, rows.size()};
			}
			searcher.flush_kept();
		} catch (...) {
			std::lock_guard<std::mutex> lock(error_mutex);
			if (!error) {
				error = std::current_exception();
			}
			failed = true;
		}
	};
	if (threads == 1) {
		work(0);
	} else {
		std::vector<std::thread> pool;
		for (unsigned t = 0; t < threads; ++t) {
			pool.emplace_back(work, t);
		}
		for (auto &t : pool) {
			t.join();
		}
	}
	if (error) {
		std::rethrow_exception(error);
	}
	return result;
}

} // namespace vesk::paths
