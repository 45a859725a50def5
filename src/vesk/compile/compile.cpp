#include "vesk/compile/compile.hpp"

#include "vesk/compile/error.hpp"
#include "vesk/compile/query.hpp"
#include "vesk/nodetext/kinds.hpp"
#include "vesk/nodetext/parse.hpp"

#include <vector>

namespace vesk {

namespace {

// Rule and problem text share the grammar but never stand in a query.
void check_kinds(const nodetext::Node &root) {
	std::vector<const nodetext::Node *> stack{&root};
	while (!stack.empty()) {
		const auto *n = stack.back();
		stack.pop_back();
		if (!nodetext::is_query_kind(n->kind)) {
			auto name = nodetext::kind_name(n->kind);
			compile::fail(*n,
			              name ? "kind " + std::to_string(n->kind) + " is not part of a query"
			                   : "unknown kind " + std::to_string(n->kind),
			              "node");
		}
		for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
			stack.push_back(&*it);
		}
	}
}

} // namespace

Compiled compile_node_text(std::string_view text, const catalog::Catalog &catalog, CompileRoad road) {
	auto root = nodetext::parse_node_text(text);
	try {
		check_kinds(root);
		compile::Context ctx(catalog, road == CompileRoad::Direct ? compile::Road::Direct : compile::Road::Compile);
		auto unit = compile::compile_unit(ctx, root);
		return Compiled{compile::number_aliases(unit.sql), unit.contradiction};
	} catch (const compile::NodeError &e) {
		throw EngineError(compile::error_message(root, e));
	}
}

Compiled compile_rule_query(const nodetext::Node &query, const catalog::Catalog &catalog) {
	try {
		check_kinds(query);
		compile::Context ctx(catalog, compile::Road::Compile);
		ctx.identity_root = &query;
		auto unit = compile::compile_unit(ctx, query);
		return Compiled{compile::number_aliases(unit.sql), unit.contradiction};
	} catch (const compile::NodeError &e) {
		throw EngineError(compile::error_message(query, e));
	}
}

} // namespace vesk
