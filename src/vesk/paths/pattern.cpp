#include "vesk/paths/pattern.hpp"

#include "vesk/common/deep_stack.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>

namespace vesk::paths {

namespace {

struct Token {
	enum class Kind { Label, Open, Close, Bar, Dot, Quant, End };
	Kind kind = Kind::End;
	size_t offset = 0;
	std::string label; // Label
	long min = 0;      // Quant
	long max = -1;     // Quant: -1 unbounded
};

// Backtick atoms are cut first, so a label may hold any character but a backtick.
std::vector<Token> tokenize(std::string_view text) {
	std::vector<Token> out;
	size_t i = 0;
	auto number = [&](size_t &at) -> long {
		size_t begin = at;
		long v = 0;
		while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
			v = v * 10 + (text[at] - '0');
			if (v > kMaxRepeatBound) {
				throw PatternError("repetition bound above " + std::to_string(kMaxRepeatBound), begin);
			}
			++at;
		}
		if (at == begin) {
			throw PatternError(at < text.size() && text[at] == '-' ? "negative repetition bound"
			                                                       : "repetition bound must be a decimal integer",
			                   at);
		}
		return v;
	};
	while (i < text.size()) {
		char c = text[i];
		Token t;
		t.offset = i;
		if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
			++i;
			continue;
		}
		if (c == '`') {
			auto close = text.find('`', i + 1);
			if (close == std::string_view::npos) {
				throw PatternError("unclosed label", i);
			}
			t.kind = Token::Kind::Label;
			t.label = std::string(text.substr(i + 1, close - i - 1));
			i = close + 1;
		} else if (c == '(') {
			t.kind = Token::Kind::Open;
			++i;
		} else if (c == ')') {
			t.kind = Token::Kind::Close;
			++i;
		} else if (c == '|') {
			t.kind = Token::Kind::Bar;
			++i;
		} else if (c == '.') {
			t.kind = Token::Kind::Dot;
			++i;
		} else if (c == '?' || c == '*' || c == '+') {
			t.kind = Token::Kind::Quant;
			t.min = c == '+' ? 1 : 0;
			t.max = c == '?' ? 1 : -1;
			++i;
		} else if (c == '{') {
			t.kind = Token::Kind::Quant;
			size_t at = i + 1;
			t.min = number(at);
			if (at < text.size() && text[at] == '}') {
				t.max = t.min; // {m}: exactly m
			} else {
				if (at >= text.size() || text[at] != ',') {
					throw PatternError("expected ',' or '}' in a repetition", at);
				}
				++at;
				if (at < text.size() && text[at] == '}') {
					t.max = -1;
				} else {
					t.max = number(at);
					if (t.max < t.min) {
						throw PatternError("repetition maximum below its minimum", i);
					}
				}
				if (at >= text.size() || text[at] != '}') {
					throw PatternError("expected '}' closing a repetition", at);
				}
			}
			i = at + 1;
		} else {
			throw PatternError(std::string("unexpected character '") + c + "'", i);
		}
		out.push_back(std::move(t));
	}
	Token end;
	end.offset = text.size();
	out.push_back(end);
	return out;
}

// A Thompson automaton with empty moves, made while parsing.
struct Nfa {
	struct State {
		std::vector<int> empty;
		std::vector<std::pair<int, int>> moves; // label index, target
	};
	std::vector<State> states;
	std::vector<std::string> labels;
	std::unordered_map<std::string, int> label_ids;

	int add() {
		if (states.size() >= kMaxStates) {
			throw PatternError("pattern needs more than " + std::to_string(kMaxStates) + " automaton states", 0);
		}
		states.emplace_back();
		return static_cast<int>(states.size()) - 1;
	}
	int label(const std::string &l) {
		auto [it, added] = label_ids.emplace(l, static_cast<int>(labels.size()));
		if (added) {
			labels.push_back(l);
		}
		return it->second;
	}
};

// A parsed pattern, kept as a tree so repetitions can copy their operand. Its nodes live in one
// vector and name their children by position: no tree of owners to take apart recursively.
struct Ast {
	enum class Kind { Label, Seq, Alt, Repeat };
	Kind kind = Kind::Label;
	int label = -1;
	long min = 0, max = -1;
	std::vector<int> children;
	int levels = 0;    // of nesting: a quantifier's own, and one a group around the node
	size_t offset = 0; // of the token that added its last level
};

// Patterns whose tree may nest deeper than this are read on a stack of their own.
constexpr size_t kInlineNesting = 48;

std::string nested_too_deep() {
	return "groups and quantifiers nested deeper than " + std::to_string(kMaxNesting);
}

// Recursive descent over the tokens, one call a group; every group and every quantifier is one
// level of nesting, counted once the tree is read (a quantifier follows what it nests).
class Parser {
public:
	Parser(std::vector<Token> tokens, Nfa &nfa, std::vector<Ast> &nodes)
	    : tokens_(std::move(tokens)), nfa_(nfa), nodes_(nodes) {
	}
	int parse() {
		int a = alternation(0);
		if (peek().kind != Token::Kind::End) {
			throw PatternError("unexpected " + shown(peek()), peek().offset);
		}
		return a;
	}

private:
	const Token &peek() const {
		return tokens_[at_];
	}
	static std::string shown(const Token &t) {
		switch (t.kind) {
		case Token::Kind::Close:
			return "')'";
		case Token::Kind::Bar:
			return "'|'";
		case Token::Kind::Dot:
			return "'.'";
		case Token::Kind::Quant:
			return "quantifier";
		case Token::Kind::End:
			return "end of pattern";
		default:
			return "token";
		}
	}
	int add(Ast a) {
		nodes_.push_back(std::move(a));
		return static_cast<int>(nodes_.size()) - 1;
	}
	int alternation(int depth) {
		int first = sequence(depth);
		if (peek().kind != Token::Kind::Bar) {
			return first;
		}
		Ast alt;
		alt.kind = Ast::Kind::Alt;
		alt.children.push_back(first);
		while (peek().kind == Token::Kind::Bar) {
			++at_;
			alt.children.push_back(sequence(depth));
		}
		return add(std::move(alt));
	}
	bool starts_operand() const {
		return peek().kind == Token::Kind::Dot || peek().kind == Token::Kind::Label || peek().kind == Token::Kind::Open;
	}
	int sequence(int depth) {
		int first = repetition(depth);
		if (!starts_operand()) {
			return first;
		}
		Ast seq;
		seq.kind = Ast::Kind::Seq;
		seq.children.push_back(first);
		while (starts_operand()) {
			if (peek().kind == Token::Kind::Dot) {
				++at_;
			}
			seq.children.push_back(repetition(depth));
		}
		return add(std::move(seq));
	}
	int repetition(int depth) {
		int operand = primary(depth);
		while (peek().kind == Token::Kind::Quant) {
			Ast r;
			r.kind = Ast::Kind::Repeat;
			r.min = peek().min;
			r.max = peek().max;
			r.children.push_back(operand);
			r.levels = 1;
			r.offset = peek().offset;
			++at_;
			operand = add(std::move(r));
		}
		return operand;
	}
	int primary(int depth) {
		const Token &t = peek();
		if (t.kind == Token::Kind::Label) {
			Ast a;
			a.label = nfa_.label(t.label);
			++at_;
			return add(std::move(a));
		}
		if (t.kind == Token::Kind::Open) {
			if (depth >= kMaxNesting) {
				throw PatternError(nested_too_deep(), t.offset);
			}
			++at_;
			if (peek().kind == Token::Kind::Close) {
				throw PatternError("empty group", t.offset);
			}
			int inner = alternation(depth + 1);
			if (peek().kind != Token::Kind::Close) {
				throw PatternError("expected ')' closing the group opened at offset " + std::to_string(t.offset),
				                   peek().offset);
			}
			++at_;
			nodes_[inner].levels += 1;
			nodes_[inner].offset = t.offset;
			return inner;
		}
		throw PatternError("expected a label or '(' but found " + shown(t), t.offset);
	}

	std::vector<Token> tokens_;
	size_t at_ = 0;
	Nfa &nfa_;
	std::vector<Ast> &nodes_;
};

// Refuses a tree whose groups and quantifiers nest deeper than kMaxNesting, so that the
// construction below, which recurses along the tree, stays within a few hundred calls.
void check_nesting(const std::vector<Ast> &nodes, int root) {
	std::vector<std::pair<int, int>> stack{{root, 0}};
	while (!stack.empty()) {
		auto [n, above] = stack.back();
		stack.pop_back();
		const int depth = above + nodes[n].levels;
		if (depth > kMaxNesting) {
			throw PatternError(nested_too_deep(), nodes[n].offset);
		}
		for (int c : nodes[n].children) {
			stack.push_back({c, depth});
		}
	}
}

// The fragment of node `a` between a fresh entry and a fresh exit state.
std::pair<int, int> build(const std::vector<Ast> &nodes, int a, Nfa &nfa) {
	const Ast &n = nodes[a];
	int in = nfa.add(), out = nfa.add();
	switch (n.kind) {
	case Ast::Kind::Label:
		nfa.states[in].moves.emplace_back(n.label, out);
		break;
	case Ast::Kind::Seq: {
		int at = in;
		for (int c : n.children) {
			auto [ci, co] = build(nodes, c, nfa);
			nfa.states[at].empty.push_back(ci);
			at = co;
		}
		nfa.states[at].empty.push_back(out);
		break;
	}
	case Ast::Kind::Alt:
		for (int c : n.children) {
			auto [ci, co] = build(nodes, c, nfa);
			nfa.states[in].empty.push_back(ci);
			nfa.states[co].empty.push_back(out);
		}
		break;
	case Ast::Kind::Repeat: {
		int at = in;
		for (long i = 0; i < n.min; ++i) {
			auto [ci, co] = build(nodes, n.children[0], nfa);
			nfa.states[at].empty.push_back(ci);
			at = co;
		}
		if (n.max < 0) {
			auto [ci, co] = build(nodes, n.children[0], nfa);
			nfa.states[at].empty.push_back(ci);
			nfa.states[co].empty.push_back(at);
			nfa.states[at].empty.push_back(out);
		} else {
			for (long i = n.min; i < n.max; ++i) {
				auto [ci, co] = build(nodes, n.children[0], nfa);
				nfa.states[at].empty.push_back(ci);
				nfa.states[at].empty.push_back(out);
				at = co;
			}
			nfa.states[at].empty.push_back(out);
		}
		break;
	}
	}
	return {in, out};
}

struct SetHash {
	size_t operator()(const std::vector<int> &v) const {
		uint64_t h = 1469598103934665603ull ^ v.size();
		for (int x : v) {
			h = (h ^ static_cast<uint32_t>(x)) * 1099511628211ull;
		}
		return static_cast<size_t>(h);
	}
};

// Subset construction, in time proportional to the sets it makes: one marking buffer for every
// closure, the moves of a set grouped by label once, each set of targets closed once, and the
// automaton's moves kept sparse.
class Determinizer {
public:
	explicit Determinizer(const Nfa &nfa) : nfa_(nfa), mark_(nfa.states.size(), 0) {
	}

	Automaton run(int in, int out) {
		Automaton dfa;
		dfa.labels = nfa_.labels;
		dfa.start = intern(closure({in}), out, dfa);
		std::vector<std::pair<int, int>> pairs; // label, target
		std::vector<int> targets;
		for (size_t s = 0; s < subsets_.size(); ++s) {
			pairs.clear();
			for (int q : *subsets_[s]) {
				pairs.insert(pairs.end(), nfa_.states[q].moves.begin(), nfa_.states[q].moves.end());
			}
			std::sort(pairs.begin(), pairs.end());
			std::vector<Automaton::Move> moves;
			for (size_t i = 0; i < pairs.size();) {
				const int label = pairs[i].first;
				targets.clear();
				for (; i < pairs.size() && pairs[i].first == label; ++i) {
					if (targets.empty() || targets.back() != pairs[i].second) {
						targets.push_back(pairs[i].second);
					}
				}
				// The same targets close to the same set: each is closed once.
				auto known = by_targets_.find(targets);
				int to = known != by_targets_.end() ? known->second : intern(closure(targets), out, dfa);
				if (known == by_targets_.end()) {
					by_targets_.emplace(targets, to);
				}
				moves.push_back({label, to});
			}
			// Moves of later states are appended after this one's: the offsets stay in order.
			dfa.moves.insert(dfa.moves.end(), moves.begin(), moves.end());
			dfa.first.push_back(static_cast<uint32_t>(dfa.moves.size()));
		}
		return dfa;
	}

private:
	// The empty-move closure of `set`, sorted and without repeats.
	std::vector<int> closure(std::vector<int> set) {
		if (++stamp_ == 0) {
			std::fill(mark_.begin(), mark_.end(), 0);
			stamp_ = 1;
		}
		size_t n = 0;
		for (int s : set) {
			if (mark_[s] != stamp_) {
				mark_[s] = stamp_;
				set[n++] = s;
			}
		}
		set.resize(n);
		for (size_t i = 0; i < set.size(); ++i) {
			for (int t : nfa_.states[set[i]].empty) {
				if (mark_[t] != stamp_) {
					mark_[t] = stamp_;
					set.push_back(t);
				}
			}
		}
		std::sort(set.begin(), set.end());
		if ((work_ += set.size()) > kMaxSubsetWork) {
			throw PatternError("pattern's automaton exceeds its bound of " + std::to_string(kMaxSubsetWork) +
			                       " states visited while it is made",
			                   0);
		}
		return set;
	}

	int intern(std::vector<int> set, int out, Automaton &dfa) {
		auto it = index_.find(set);
		if (it != index_.end()) {
			return it->second;
		}
		const size_t states = subsets_.size() + 1, labels = nfa_.labels.size();
		if (states > kMaxStates) {
			throw PatternError("pattern needs more than " + std::to_string(kMaxStates) + " automaton states", 0);
		}
		if (states * labels > kMaxStatesTimesLabels) {
			throw PatternError("pattern's automaton exceeds its bound of " + std::to_string(kMaxStatesTimesLabels) +
			                       " states times labels (" + std::to_string(states) + " states over " +
			                       std::to_string(labels) + " labels)",
			                   0);
		}
		int id = static_cast<int>(subsets_.size());
		dfa.accepting.push_back(std::binary_search(set.begin(), set.end(), out));
		auto [at, added] = index_.emplace(std::move(set), id);
		subsets_.push_back(&at->first);
		return id;
	}

	const Nfa &nfa_;
	std::vector<uint32_t> mark_;
	uint32_t stamp_ = 0;
	size_t work_ = 0;
	std::unordered_map<std::vector<int>, int, SetHash> index_;
	std::unordered_map<std::vector<int>, int, SetHash> by_targets_; // a move's targets, before closing
	std::vector<const std::vector<int> *> subsets_;                 // the keys of index_, by state
};

// Live states: those from which an accepting one is reachable, found backwards from them.
std::vector<bool> live_states(const Automaton &dfa) {
	const size_t n = dfa.states();
	std::vector<uint32_t> first(n + 1, 0);
	for (const auto &m : dfa.moves) {
		++first[m.to + 1];
	}
	for (size_t s = 0; s < n; ++s) {
		first[s + 1] += first[s];
	}
	std::vector<int> from(dfa.moves.size());
	std::vector<uint32_t> fill(first.begin(), first.end() - 1);
	for (size_t s = 0; s < n; ++s) {
		for (const auto &m : dfa.out(static_cast<int>(s))) {
			from[fill[m.to]++] = static_cast<int>(s);
		}
	}
	std::vector<bool> live = dfa.accepting;
	std::vector<int> stack;
	for (size_t s = 0; s < n; ++s) {
		if (live[s]) {
			stack.push_back(static_cast<int>(s));
		}
	}
	while (!stack.empty()) {
		int t = stack.back();
		stack.pop_back();
		for (uint32_t i = first[t]; i < first[t + 1]; ++i) {
			if (!live[from[i]]) {
				live[from[i]] = true;
				stack.push_back(from[i]);
			}
		}
	}
	return live;
}

} // namespace

int Automaton::next(int state, int label) const {
	auto moves = out(state);
	auto it = std::lower_bound(moves.begin(), moves.end(), label, [](const Move &m, int l) { return m.label < l; });
	return it != moves.end() && it->label == label ? it->to : -1;
}

int Automaton::label_index(std::string_view label) const {
	auto it = std::lower_bound(by_name.begin(), by_name.end(), label,
	                           [&](int i, std::string_view l) { return labels[i] < l; });
	return it != by_name.end() && labels[*it] == label ? *it : -1;
}

bool Automaton::accepts(const std::vector<int> &label_sequence) const {
	int s = start;
	for (int l : label_sequence) {
		if (l < 0 || static_cast<size_t>(l) >= labels.size() || (s = next(s, l)) < 0) {
			return false;
		}
	}
	return accepting[s];
}

Automaton compile_pattern(std::string_view text) {
	Nfa nfa;
	auto tokens = tokenize(text);
	if (tokens.size() == 1) {
		throw PatternError("empty pattern", 0);
	}
	// The parse recurses a few calls a group and the construction one a level of the tree, which
	// is at most three a group and one a quantifier: a pattern that may nest deeply is read on a
	// stack of its own, as deep node texts are compiled.
	size_t open = 0, deepest = 0, quantifiers = 0;
	for (const auto &t : tokens) {
		open += t.kind == Token::Kind::Open;
		open -= t.kind == Token::Kind::Close && open > 0;
		deepest = std::max(deepest, open);
		quantifiers += t.kind == Token::Kind::Quant;
	}
	int in = 0, out = 0;
	auto read = [&] {
		std::vector<Ast> nodes;
		int root = Parser(std::move(tokens), nfa, nodes).parse();
		check_nesting(nodes, root);
		std::tie(in, out) = build(nodes, root, nfa);
	};
	if (3 * (deepest + 1) + quantifiers <= kInlineNesting) {
		read();
	} else {
		run_on_deep_stack(read);
	}
	// A deterministic automaton gives each labelled path one run.
	Automaton dfa = Determinizer(nfa).run(in, out);
	dfa.live = live_states(dfa);
	dfa.by_name.resize(dfa.labels.size());
	for (size_t i = 0; i < dfa.by_name.size(); ++i) {
		dfa.by_name[i] = static_cast<int>(i);
	}
	std::sort(dfa.by_name.begin(), dfa.by_name.end(), [&](int a, int b) { return dfa.labels[a] < dfa.labels[b]; });
	return dfa;
}

} // namespace vesk::paths
