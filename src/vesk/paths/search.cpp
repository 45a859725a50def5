// The search behind vesk_rpq_walk, one start at a time on each thread (graph.cpp builds the graph
// it walks, path_rows.cpp holds the rows it leaves). Its sections, in file order:
//   names         the selectors and restrictors as SQL spells them
//   the product   a state (node * Q + q), a move, a path as kept, the call's budget, and each
//                 state's predecessors by label, one copy for the threads that walk back
//   Searcher      one thread's search; `run` picks the walk for the request:
//     counting      paths, elements and visits, added in batches to the call's totals and bounds
//     moves         the arcs the automaton follows out of a state, in node-sequence order
//     rows          a row per path found, with its nodes and labels where details are asked
//     reachable     breadth first, the least length per node (REACHABLE, and ANY without details)
//     any_shortest  breadth first in node-sequence order (ANY, ANY_SHORTEST)
//     k_shortest    each product state left at most k times (ANY_K, SHORTEST_K)
//     layered       the states of each length, then the walk back through them (ALL_SHORTEST,
//                   SHORTEST_K_GROUPS)
//     backtrack     pruned backtracking for TRAIL, SIMPLE and ACYCLIC; trim and finish make the
//                   selector's choice per node
//   search        the starts handed out one at a time to the threads, their rows sliced in order
#include "vesk/paths/search.hpp"

#include "vesk/common/threads.hpp"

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

namespace {

// A state of the product of graph and automaton: node * Q + q.
using State = uint64_t;

struct Move {
	uint32_t node;
	int label;
	int q;
	uint32_t edge; // the arc's position in the forward arcs: an edge's identity
	bool operator<(const Move &o) const {
		return std::tie(node, label) < std::tie(o.node, o.label);
	}
};

// A path as the search keeps it: nodes, and the label of each hop.
struct Path {
	std::vector<uint32_t> nodes;
	std::vector<int> labels;
	size_t elements() const {
		return nodes.size() + labels.size();
	}
	bool operator<(const Path &o) const {
		if (nodes.size() != o.nodes.size()) {
			return nodes.size() < o.nodes.size();
		}
		return std::tie(nodes, labels) < std::tie(o.nodes, o.labels);
	}
};

// "vesk_rpq_walk: selector <s> with restrictor <r> exceeded its bound of <bound> <what>".
std::string bound_message(const SearchRequest &r, const std::string &what, size_t bound) {
	return std::string("vesk_rpq_walk: selector ") + selector_name(r.selector) + " with restrictor " +
	       restrictor_name(r.restrictor) + " exceeded its bound of " + std::to_string(bound) + " " + what;
}

// The totals of one call, over every start and thread; each searcher adds its own in batches.
struct Budget {
	std::atomic<size_t> paths{0}, elements{0}, visits{0};
};

// Whether the search marks every product state in arrays of its own: the breadth-first walks.
bool marks_product(const SearchRequest &r) {
	return r.restrictor == Restrictor::Walk &&
	       (r.selector == Selector::Reachable || r.selector == Selector::AnyShortest || r.selector == Selector::Any);
}

// Each state's predecessors by label, ascending by label, then by predecessor: the walk back
// through the levels reads them; the threads share one copy.
struct Predecessors {
	std::vector<uint32_t> first; // per state: its predecessors are moves[first[q], first[q + 1])
	std::vector<Automaton::Move> moves;

	explicit Predecessors(const Automaton &a) : first(a.states() + 1, 0), moves(a.moves.size()) {
		for (const auto &m : a.moves) {
			++first[m.to + 1];
		}
		for (size_t q = 0; q < a.states(); ++q) {
			first[q + 1] += first[q];
		}
		std::vector<uint32_t> at(first.begin(), first.end() - 1);
		for (size_t p = 0; p < a.states(); ++p) {
			for (const auto &m : a.out(static_cast<int>(p))) {
				moves[at[m.to]++] = {m.label, static_cast<int>(p)};
			}
		}
		for (size_t q = 0; q < a.states(); ++q) {
			std::sort(moves.begin() + first[q], moves.begin() + first[q + 1],
			          [](const Automaton::Move &x, const Automaton::Move &y) {
				          return std::tie(x.label, x.to) < std::tie(y.label, y.to);
			          });
		}
	}
};

// Whether the search walks back through levels: every shortest path, and the groups of them.
bool walks_back(const SearchRequest &r) {
	return r.restrictor == Restrictor::Walk &&
	       (r.selector == Selector::AllShortest || r.selector == Selector::ShortestKGroups);
}

class Searcher {
public:
	Searcher(const Graph &g, const Automaton &a, const SearchRequest &r, Budget &budget, const Predecessors *prev)
	    : g_(g), a_(a), r_(r), budget_(budget), Q_(a.states()), prev_(prev) {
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

	// Adds what this searcher has not yet counted to the call's totals.
	void flush() {
		add(budget_.paths, paths_, r_.limits.max_paths, "paths kept");
		add(budget_.elements, elements_, r_.limits.max_elements, "nodes and labels kept");
		add(budget_.visits, visits_, r_.limits.max_visits, "product states visited");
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

	void add(std::atomic<size_t> &total, long &pending, size_t bound, const char *what) {
		long n = pending;
		pending = 0;
		size_t now = total.fetch_add(static_cast<size_t>(n)) + static_cast<size_t>(n);
		if (n > 0 && now > bound) {
			throw EngineError(bound_message(r_, what, bound));
		}
	}
	void count(long &pending, long n) {
		pending += n;
		if (pending >= 4096 || pending <= -4096) {
			flush();
		}
	}
	void keep(size_t n) {
		count(paths_, static_cast<long>(n));
	}
	void hold(long elements) {
		count(elements_, elements);
	}
	void visit() {
		count(visits_, 1);
	}

	// Calls f(arc, label, next state) for each arc out of s's node whose label the automaton
	// follows from s's state into a live one, in the order of the node's arcs.
	template <class F>
	void each_move(State s, F &&f) const {
		const auto qm = a_.out(q_of(s));
		if (qm.empty()) {
			return;
		}
		const auto &arcs = g_.forward();
		const uint32_t v = node_of(s);
		size_t k = 0;
		for (uint32_t i = arcs.offsets[v], e = arcs.offsets[v + 1]; i < e; ++i) {
			const int l = arcs.labels[i];
			while (k < qm.size() && qm[k].label < l) {
				++k;
			}
			if (k == qm.size()) {
				return;
			}
			if (qm[k].label == l && a_.live[qm[k].to]) {
				f(i, l, qm[k].to);
			}
		}
	}

	// The moves out of a state, ascending by node then label, into live states only.
	void moves(State s, std::vector<Move> &out) const {
		out.clear();
		int labels = 0, last = -1;
		const auto &arcs = g_.forward();
		each_move(s, [&](uint32_t i, int l, int t) {
			labels += l != last;
			last = l;
			out.push_back({arcs.ends[i], l, t, i});
		});
		if (labels > 1) {
			std::sort(out.begin(), out.end());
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

	// A path's row; its nodes and labels count towards the call's bound where they are kept.
	void emit(PathRows &out, uint32_t dst, const Path &p, int64_t group = 0, int64_t rank = 0) {
		out.src.push_back(g_.id(src_));
		out.dst.push_back(g_.id(dst));
		out.length.push_back(static_cast<int64_t>(p.labels.size()));
		if (out.detailed) {
			hold(static_cast<long>(p.elements()));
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
	// here, so the moves are followed straight off the arcs.
	void reachable(PathRows &out) {
		reset_marks();
		frontier_.assign(1, state(src_, a_.start));
		mark_[frontier_[0]] = stamp_;
		hits_.clear();
		const auto &arcs = g_.forward();
		for (int64_t depth = 0; !frontier_.empty(); ++depth) {
			next_.clear();
			for (State s : frontier_) {
				visit();
				uint32_t v = node_of(s);
				if (a_.accepting[q_of(s)] && first_accept(v)) {
					hits_.push_back(static_cast<uint64_t>(v) << 32 | static_cast<uint64_t>(depth));
				}
				each_move(s, [&](uint32_t i, int, int t) {
					State u = state(arcs.ends[i], t);
					if (mark_[u] != stamp_) {
						mark_[u] = stamp_;
						next_.push_back(u);
					}
				});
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
				visit();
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
			visit();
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
				visit();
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
						std::vector<Path> got;
						back(levels, s, d, got);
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
				// Held while they were gathered; counted again where emit keeps them.
				hold(-static_cast<long>(paths[i].second.elements()));
				if (groups) {
					emit(out, dst, paths[i].second, paths[i].first, static_cast<int64_t>(i) + 1);
				} else {
					emit(out, dst, paths[i].second);
				}
			}
		}
	}

	// One state of the walk back through the levels, and where its predecessors were left off:
	// the node's reverse arcs, the state's predecessors by label, and the one within the label.
	struct Back {
		State s;
		size_t d;
		uint32_t arc, arc_end, pk, pj;
	};

	Back back_frame(State s, size_t d) const {
		const uint32_t v = node_of(s);
		return {s, d, g_.reverse().offsets[v], g_.reverse().offsets[v + 1], prev_->first[q_of(s)], UINT32_MAX};
	}

	// The next state of the level below that leads into f's state, and the label of that hop.
	bool predecessor(Back &f, const std::vector<std::vector<State>> &levels, State &t, int &label) const {
		const auto &arcs = g_.reverse();
		const uint32_t p_end = prev_->first[q_of(f.s) + 1];
		const auto &prev = prev_->moves;
		const auto &below = levels[f.d - 1];
		for (; f.arc < f.arc_end; ++f.arc, f.pj = UINT32_MAX) {
			const int l = arcs.labels[f.arc];
			while (f.pk < p_end && prev[f.pk].label < l) {
				++f.pk;
			}
			if (f.pk == p_end) {
				return false;
			}
			if (prev[f.pk].label != l) {
				continue;
			}
			if (f.pj == UINT32_MAX) {
				f.pj = f.pk;
			}
			for (; f.pj < p_end && prev[f.pj].label == l; ++f.pj) {
				State c = state(arcs.ends[f.arc], prev[f.pj].to);
				if (std::binary_search(below.begin(), below.end(), c)) {
					++f.pj;
					t = c;
					label = l;
					return true;
				}
			}
		}
		return false;
	}

	// The paths that reach state s at level d, followed back level by level with a stack of its
	// own: a path as long as the graph is wide needs no deeper call stack.
	void back(const std::vector<std::vector<State>> &levels, State s, size_t d, std::vector<Path> &got) {
		std::vector<uint32_t> nodes{node_of(s)}; // the path from its end backwards
		std::vector<int> labels;
		auto found = [&] {
			Path p;
			p.nodes.assign(nodes.rbegin(), nodes.rend());
			p.labels.assign(labels.rbegin(), labels.rend());
			hold(static_cast<long>(p.elements()));
			got.push_back(std::move(p));
			if (got.size() > r_.limits.max_paths) {
				throw EngineError(bound_message(r_, "paths kept", r_.limits.max_paths));
			}
		};
		if (d == 0) {
			found();
			return;
		}
		std::vector<Back> stack{back_frame(s, d)};
		while (!stack.empty()) {
			State t;
			int l;
			if (!predecessor(stack.back(), levels, t, l)) {
				stack.pop_back();
				nodes.pop_back();
				if (!stack.empty()) {
					labels.pop_back();
				}
				continue;
			}
			visit();
			const size_t below = stack.back().d - 1;
			nodes.push_back(node_of(t));
			labels.push_back(l);
			if (below == 0) {
				found();
				nodes.pop_back();
				labels.pop_back();
			} else {
				stack.push_back(back_frame(t, below));
			}
		}
	}

	// Pruned backtracking for the restrictors: every path the restrictor admits, then the
	// selector's choice per node. The walk keeps its own stack: one frame a hop.
	void backtrack(PathRows &out) {
		struct Frame {
			std::vector<Move> ms;
			size_t next = 0;
		};
		std::map<uint32_t, std::vector<Path>> by_dst;
		Path p;
		p.nodes.push_back(src_);
		std::vector<bool> on_path(g_.nodes());
		std::vector<bool> was_on_path;
		std::unordered_set<uint64_t> used_edges;
		on_path[src_] = true;
		size_t steps = 0, local = 0, depth = 0;
		std::vector<Frame> frames;
		std::vector<Move> via; // the hop into each frame's state but the first
		// Enters state s; opens a frame for its moves unless the path has closed.
		auto enter = [&](State s, bool closed) {
			if (++steps > r_.limits.max_steps) {
				throw EngineError(bound_message(r_, "backtracking steps", r_.limits.max_steps));
			}
			visit();
			if (a_.accepting[q_of(s)]) {
				auto &v = by_dst[node_of(s)];
				v.push_back(p);
				hold(static_cast<long>(p.elements()));
				if (++local > r_.limits.max_paths) {
					throw EngineError(bound_message(r_, "paths kept", r_.limits.max_paths));
				}
				trim(v);
			}
			if (closed) {
				return false;
			}
			if (frames.size() == depth) {
				frames.emplace_back();
			}
			moves(s, frames[depth].ms);
			frames[depth].next = 0;
			++depth;
			return true;
		};
		auto leave = [&](const Move &m) {
			p.nodes.pop_back();
			p.labels.pop_back();
			on_path[m.node] = was_on_path.back();
			was_on_path.pop_back();
			if (r_.restrictor == Restrictor::Trail) {
				used_edges.erase(static_cast<uint64_t>(m.edge));
			}
		};
		enter(state(src_, a_.start), false);
		while (depth > 0) {
			Frame &f = frames[depth - 1];
			if (f.next == f.ms.size()) {
				--depth;
				if (!via.empty()) {
					leave(via.back());
					via.pop_back();
				}
				continue;
			}
			const Move m = f.ms[f.next++];
			bool back_to_start = false;
			if (r_.restrictor == Restrictor::Trail) {
				if (!used_edges.insert(static_cast<uint64_t>(m.edge)).second) {
					continue;
				}
			} else if (on_path[m.node]) {
				if (r_.restrictor == Restrictor::Simple && m.node == src_) {
					back_to_start = true;
				} else {
					continue;
				}
			}
			was_on_path.push_back(on_path[m.node]);
			on_path[m.node] = true;
			p.nodes.push_back(m.node);
			p.labels.push_back(m.label);
			if (enter(state(m.node, m.q), back_to_start)) {
				via.push_back(m);
			} else {
				leave(m);
			}
		}
		for (auto &[dst, paths] : by_dst) {
			std::sort(paths.begin(), paths.end());
			finish(paths);
			keep(paths.size());
			int64_t group = 0, last_len = -1;
			for (size_t i = 0; i < paths.size(); ++i) {
				hold(-static_cast<long>(paths[i].elements()));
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
	void trim(std::vector<Path> &v) {
		if (v.size() < 64) {
			return;
		}
		std::sort(v.begin(), v.end());
		finish(v);
	}

	// The selector's choice among the sorted paths to one node; what it drops is no longer held.
	void finish(std::vector<Path> &v) {
		if (v.empty()) {
			return;
		}
		size_t n = v.size();
		switch (r_.selector) {
		case Selector::Any:
		case Selector::AnyShortest:
		case Selector::Reachable:
			n = 1;
			break;
		case Selector::AllShortest:
			n = 0;
			while (n < v.size() && v[n].labels.size() == v[0].labels.size()) {
				++n;
			}
			break;
		case Selector::AnyK:
		case Selector::ShortestK:
			n = std::min(n, static_cast<size_t>(r_.k));
			break;
		case Selector::ShortestKGroups: {
			n = 0;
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
			break;
		}
		}
		for (size_t i = n; i < v.size(); ++i) {
			hold(-static_cast<long>(v[i].elements()));
		}
		v.resize(n);
	}

	const Graph &g_;
	const Automaton &a_;
	const SearchRequest &r_;
	Budget &budget_;
	size_t Q_;
	const Predecessors *prev_; // for the walk back, else null
	uint32_t src_ = 0;
	std::vector<uint32_t> mark_;
	uint32_t stamp_ = 0;
	std::vector<State> parent_;
	std::vector<int> parent_label_;
	std::vector<uint32_t> done_;
	std::vector<State> frontier_, next_;
	std::vector<uint64_t> hits_; // node << 32 | length, so that they sort by node
	long paths_ = 0, elements_ = 0, visits_ = 0;
};

} // namespace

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
	unsigned threads = thread_count(request.threads);
	threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, nodes.size())));
	if (marks_product(request) && !nodes.empty()) {
		// Each thread marks every product state: their number bounds the threads, and one thread's.
		const size_t product = graph.nodes() * automaton.states();
		if (product > request.limits.max_product) {
			throw EngineError(bound_message(request,
			                                "graph nodes times automaton states (" + std::to_string(graph.nodes()) +
			                                    " nodes, " + std::to_string(automaton.states()) + " states)",
			                                request.limits.max_product));
		}
		threads = static_cast<unsigned>(std::min<size_t>(threads, request.limits.max_product / product));
	}
	// Starts are handed out one at a time: their work differs wildly (a tree's first keys reach
	// most of it), so blocks of neighbouring starts would leave one thread with most of the work.
	// Each start's rows lie together in its thread's rows, one slice per start, in order of start.
	SearchResult result;
	result.slices.resize(nodes.size());
	result.parts.assign(threads, shape);
	std::atomic<size_t> next{0};
	Budget budget;
	budget.paths = request.spent.paths;
	budget.elements = request.spent.elements;
	budget.visits = request.spent.visits;
	std::optional<Predecessors> prev;
	if (walks_back(request)) {
		prev.emplace(automaton);
	}
	std::atomic<bool> failed{false};
	std::exception_ptr error;
	std::mutex error_mutex;
	auto work = [&](unsigned t) {
		try {
			Searcher searcher(graph, automaton, request, budget, prev ? &*prev : nullptr);
			auto &rows = result.parts[t];
			for (size_t b = next++; b < nodes.size() && !failed; b = next++) {
				size_t begin = rows.size();
				searcher.run(nodes[b], rows);
				result.slices[b] = {t, begin, rows.size()};
			}
			searcher.flush();
		} catch (...) {
			std::lock_guard<std::mutex> lock(error_mutex);
			if (!error) {
				error = std::current_exception();
			}
			failed = true;
		}
	};
	// The starts go to whichever threads run, so those the system refuses to start leave nothing
	// undone; the caller is thread 0.
	std::vector<std::thread> pool;
	start_threads(pool, threads - 1, [&](unsigned t) { return [&work, t] { work(t); }; });
	work(0);
	for (auto &t : pool) {
		t.join();
	}
	if (error) {
		std::rethrow_exception(error);
	}
	result.spent = {budget.paths, budget.elements, budget.visits};
	return result;
}

} // namespace vesk::paths
