#include "vesk/paths/pattern.hpp"

#include <algorithm>
#include <map>
#include <memory>

namespace vesk::paths {

namespace {

constexpr int kMaxNesting = 200;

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
	size_t origin = 0; // the pattern's start offset, for limit errors

	int add() {
		if (states.size() >= kMaxStates) {
			throw PatternError("pattern needs more than " + std::to_string(kMaxStates) + " automaton states", origin);
		}
		states.emplace_back();
		return static_cast<int>(states.size()) - 1;
	}
	int label(const std::string &l) {
		auto it = std::find(labels.begin(), labels.end(), l);
		if (it != labels.end()) {
			return static_cast<int>(it - labels.begin());
		}
		labels.push_back(l);
		return static_cast<int>(labels.size()) - 1;
	}
};

// A parsed pattern, kept as a tree so repetitions can copy their operand.
struct Ast {
	enum class Kind { Label, Seq, Alt, Repeat };
	Kind kind = Kind::Label;
	int label = -1;
	long min = 0, max = -1;
	std::vector<std::unique_ptr<Ast>> children;
};

class Parser {
public:
	Parser(std::vector<Token> tokens, Nfa &nfa) : tokens_(std::move(tokens)), nfa_(nfa) {
	}
	std::unique_ptr<Ast> parse() {
		auto a = alternation(0);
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
	std::unique_ptr<Ast> alternation(int depth) {
		auto first = sequence(depth);
		if (peek().kind != Token::Kind::Bar) {
			return first;
		}
		auto alt = std::make_unique<Ast>();
		alt->kind = Ast::Kind::Alt;
		alt->children.push_back(std::move(first));
		while (peek().kind == Token::Kind::Bar) {
			++at_;
			alt->children.push_back(sequence(depth));
		}
		return alt;
	}
	std::unique_ptr<Ast> sequence(int depth) {
		auto first = repetition(depth);
		if (peek().kind != Token::Kind::Dot && peek().kind != Token::Kind::Label && peek().kind != Token::Kind::Open) {
			return first;
		}
		auto seq = std::make_unique<Ast>();
		seq->kind = Ast::Kind::Seq;
		seq->children.push_back(std::move(first));
		while (peek().kind == Token::Kind::Dot || peek().kind == Token::Kind::Label ||
		       peek().kind == Token::Kind::Open) {
			if (peek().kind == Token::Kind::Dot) {
				++at_;
			}
			seq->children.push_back(repetition(depth));
		}
		return seq;
	}
	std::unique_ptr<Ast> repetition(int depth) {
		auto operand = primary(depth);
		while (peek().kind == Token::Kind::Quant) {
			auto r = std::make_unique<Ast>();
			r->kind = Ast::Kind::Repeat;
			r->min = peek().min;
			r->max = peek().max;
			++at_;
			r->children.push_back(std::move(operand));
			operand = std::move(r);
		}
		return operand;
	}
	std::unique_ptr<Ast> primary(int depth) {
		const Token &t = peek();
		if (t.kind == Token::Kind::Label) {
			auto a = std::make_unique<Ast>();
			a->label = nfa_.label(t.label);
			++at_;
			return a;
		}
		if (t.kind == Token::Kind::Open) {
			if (depth >= kMaxNesting) {
				throw PatternError("parentheses nested deeper than " + std::to_string(kMaxNesting), t.offset);
			}
			++at_;
			if (peek().kind == Token::Kind::Close) {
				throw PatternError("empty group", t.offset);
			}
			auto inner = alternation(depth + 1);
			if (peek().kind != Token::Kind::Close) {
				throw PatternError("expected ')' closing the group opened at offset " + std::to_string(t.offset),
				                   peek().offset);
			}
			++at_;
			return inner;
		}
		throw PatternError("expected a label or '(' but found " + shown(t), t.offset);
	}

	std::vector<Token> tokens_;
	size_t at_ = 0;
	Nfa &nfa_;
};

// The fragment of `a` between a fresh entry and a fresh exit state.
std::pair<int, int> build(const Ast &a, Nfa &nfa) {
	int in = nfa.add(), out = nfa.add();
	switch (a.kind) {
	case Ast::Kind::Label:
		nfa.states[in].moves.emplace_back(a.label, out);
		break;
	case Ast::Kind::Seq: {
		int at = in;
		for (const auto &c : a.children) {
			auto [ci, co] = build(*c, nfa);
			nfa.states[at].empty.push_back(ci);
			at = co;
		}
		nfa.states[at].empty.push_back(out);
		break;
	}
	case Ast::Kind::Alt:
		for (const auto &c : a.children) {
			auto [ci, co] = build(*c, nfa);
			nfa.states[in].empty.push_back(ci);
			nfa.states[co].empty.push_back(out);
		}
		break;
	case Ast::Kind::Repeat: {
		int at = in;
		for (long i = 0; i < a.min; ++i) {
			auto [ci, co] = build(*a.children[0], nfa);
			nfa.states[at].empty.push_back(ci);
			at = co;
		}
		if (a.max < 0) {
			auto [ci, co] = build(*a.children[0], nfa);
			nfa.states[at].empty.push_back(ci);
			nfa.states[co].empty.push_back(at);
			nfa.states[at].empty.push_back(out);
		} else {
			for (long i = a.min; i < a.max; ++i) {
				auto [ci, co] = build(*a.children[0], nfa);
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

std::vector<int> closure(const Nfa &nfa, std::vector<int> set) {
	std::vector<bool> seen(nfa.states.size());
	std::vector<int> stack = set;
	for (int s : set) {
		seen[s] = true;
	}
	while (!stack.empty()) {
		int s = stack.back();
		stack.pop_back();
		for (int t : nfa.states[s].empty) {
			if (!seen[t]) {
				seen[t] = true;
				set.push_back(t);
				stack.push_back(t);
			}
		}
	}
	std::sort(set.begin(), set.end());
	return set;
}

} // namespace

int Automaton::label_index(std::string_view label) const {
	auto it = std::find(labels.begin(), labels.end(), label);
	return it == labels.end() ? -1 : static_cast<int>(it - labels.begin());
}

bool Automaton::accepts(const std::vector<int> &label_sequence) const {
	int s = start;
	for (int l : label_sequence) {
		if (l < 0 || static_cast<size_t>(l) >= labels.size() || (s = next[s][l]) < 0) {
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
	Parser parser(std::move(tokens), nfa);
	auto ast = parser.parse();
	auto [in, out] = build(*ast, nfa);

	// Subset construction: a deterministic automaton gives each labelled path one run.
	Automaton dfa;
	dfa.labels = nfa.labels;
	const size_t n_labels = nfa.labels.size();
	std::map<std::vector<int>, int> index;
	std::vector<std::vector<int>> subsets;
	auto intern = [&](std::vector<int> set) {
		auto it = index.find(set);
		if (it != index.end()) {
			return it->second;
		}
		if (subsets.size() >= kMaxStates) {
			throw PatternError("pattern needs more than " + std::to_string(kMaxStates) + " automaton states", 0);
		}
		int id = static_cast<int>(subsets.size());
		index.emplace(set, id);
		dfa.accepting.push_back(std::binary_search(set.begin(), set.end(), out));
		dfa.next.emplace_back(n_labels, -1);
		subsets.push_back(std::move(set));
		return id;
	};
	dfa.start = intern(closure(nfa, {in}));
	for (size_t s = 0; s < subsets.size(); ++s) {
		std::vector<std::vector<int>> by_label(n_labels);
		for (int q : subsets[s]) {
			for (auto [l, t] : nfa.states[q].moves) {
				by_label[l].push_back(t);
			}
		}
		for (size_t l = 0; l < n_labels; ++l) {
			if (!by_label[l].empty()) {
				int t = intern(closure(nfa, std::move(by_label[l])));
				dfa.next[s][l] = t;
			}
		}
	}
	// Live states: those from which acceptance is still reachable.
	dfa.live = dfa.accepting;
	for (bool changed = true; changed;) {
		changed = false;
		for (size_t s = 0; s < dfa.states(); ++s) {
			if (dfa.live[s]) {
				continue;
			}
			for (int t : dfa.next[s]) {
				if (t >= 0 && dfa.live[t]) {
					dfa.live[s] = true;
					changed = true;
					break;
				}
			}
		}
	}
	return dfa;
}

} // namespace vesk::paths
