// Value variables: [0,v,Primitive] is bound per scope, by the value column of a VALUED link that
// is joined there, or by a positive equality with an expression that does not use it; every other
// occurrence reads the binding.
#include "vesk/compile/block.hpp"

#include <algorithm>

namespace vesk::compile {

namespace {

bool is_value_variable(const Node &n) {
	return n.is(Kind::CONCEPT_SOURCE) && n.value.text == "Primitive";
}

// The value variables an expression reads (embedded queries are units of their own).
void value_variables(const Node &root, std::vector<std::string> &out) {
	std::vector<const Node *> stack{&root};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->is(Kind::QUERY) || n->is(Kind::SET_OPERATION)) {
			continue;
		}
		if (is_value_variable(*n)) {
			out.push_back(n->name.text);
		}
		for (const auto &c : n->children) {
			stack.push_back(&c);
		}
	}
}

} // namespace

const Bound *Block::bound_value(const std::string &name, int scope) const {
	for (int s = scope; s >= 0; s = scopes[s].parent) {
		auto it = scopes[s].bound.find(name);
		if (it != scopes[s].bound.end()) {
			return &it->second;
		}
	}
	return nullptr;
}

bool Block::binds_by_link(const Node &n) const {
	if (is_graph_call(n)) {
		return true;
	}
	if (!n.is(Kind::NARY_CALL)) {
		return false;
	}
	return std::any_of(n.children.begin(), n.children.end(), [](const Node &c) { return is_value_variable(c); });
}

void Block::bind_values(int scope, const std::vector<const Node *> &nodes) {
	// Variables a VALUED link binds come first: an equality with them is an ordinary condition.
	std::vector<std::string> by_link;
	for (const Node *n : nodes) {
		if (is_graph_call(*n)) {
			graph_variables(*n, by_link);
		} else if (binds_by_link(*n)) {
			value_variables(*n, by_link);
		}
	}
	for (bool moved = true; moved;) {
		moved = false;
		for (const Node *n : nodes) {
			if (consumed.count(n) || !n->is(Kind::OPERATION) || (n->name.text != "=" && n->name.text != "==") ||
			    n->children.size() != 2) {
				continue;
			}
			for (int side = 0; side < 2; ++side) {
				const Node &v = n->children[side], &x = n->children[1 - side];
				if (!is_value_variable(v) || bound_value(v.name.text, scope) ||
				    std::find(by_link.begin(), by_link.end(), v.name.text) != by_link.end()) {
					continue;
				}
				std::vector<std::string> uses;
				value_variables(x, uses);
				bool ready = std::all_of(uses.begin(), uses.end(), [&](const std::string &u) {
					return u != v.name.text && bound_value(u, scope);
				});
				if (!ready) {
					continue; // deferred until what it reads is bound
				}
				Bound b;
				{
					RefScope r(*this, b.items);
					b.sql = expr(x, {scope, false});
				}
				scopes[scope].bound[v.name.text] = std::move(b);
				consumed.insert(n);
				moved = true;
				break;
			}
		}
	}
}

std::string Block::value_variable(const Node &node, Pos pos) {
	const Bound *b = bound_value(node.name.text, pos.scope);
	if (!b) {
		fail(node, "value variable '" + shown(node.name.text) + "' is not bound by any equality", "value variable");
	}
	for (int i : b->items) {
		touch(i);
	}
	return b->sql;
}

} // namespace vesk::compile
