#include "vesk/compile/compile.hpp"

#include "vesk/common/deep_stack.hpp"
#include "vesk/compile/error.hpp"
#include "vesk/compile/query.hpp"
#include "vesk/nodetext/kinds.hpp"
#include "vesk/nodetext/parse.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vesk {

namespace {

// Texts nested no deeper than this compile on the caller's stack, at a few KiB a level (tens of
// KiB under the sanitizers); the texts the library writes nest less than half as deep.
constexpr size_t kInlineDepth = 16;

// Rule and problem text share the grammar but never stand in a query. Gives the text's nesting.
size_t check_kinds(const nodetext::Node &root) {
	std::vector<std::pair<const nodetext::Node *, size_t>> stack{{&root, 1}};
	size_t deepest = 0;
	while (!stack.empty()) {
		auto [n, depth] = stack.back();
		stack.pop_back();
		deepest = std::max(deepest, depth);
		if (!nodetext::is_query_kind(n->kind)) {
			auto name = nodetext::kind_name(n->kind);
			compile::fail(*n,
			              name ? "kind " + std::to_string(n->kind) + " is not part of a query"
			                   : "unknown kind " + std::to_string(n->kind),
			              "node");
		}
		for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
			stack.push_back({&*it, depth + 1});
		}
	}
	return deepest;
}

} // namespace

Compiled compile_node_text(std::string_view text, const catalog::Catalog &catalog, CompileRoad road) {
	auto root = nodetext::parse_node_text(text);
	try {
		const size_t depth = check_kinds(root);
		Compiled out;
		auto compile = [&] {
			compile::Context ctx(catalog, road);
			auto unit = compile::compile_unit(ctx, root);
			out = Compiled{compile::number_aliases(unit.sql), unit.contradiction};
		};
		// The compiler recurses along the text's nesting: a deep text gets a stack of its own.
		if (depth <= kInlineDepth) {
			compile();
		} else {
			run_on_deep_stack(compile);
		}
		return out;
	} catch (const compile::NodeError &e) {
		throw EngineError(compile::error_message(root, e));
	}
}

Compiled compile_rule_query(const nodetext::Node &query, const catalog::Catalog &catalog) {
	try {
		check_kinds(query);
		compile::Context ctx(catalog, CompileRoad::Compile);
		ctx.identity_root = &query;
		auto unit = compile::compile_unit(ctx, query);
		return Compiled{compile::number_aliases(unit.sql), unit.contradiction};
	} catch (const compile::NodeError &e) {
		throw EngineError(compile::error_message(query, e));
	}
}

} // namespace vesk
