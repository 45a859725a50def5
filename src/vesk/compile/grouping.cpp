// Grouping: whether the block aggregates, its keys (explicit, or the projections that hold no
// aggregate), and the GROUP BY clause with the projections that depend on the keys.
#include "vesk/compile/block.hpp"
#include "vesk/compile/node_pieces.hpp"

#include <algorithm>

namespace vesk::compile {

bool Block::holds_aggregate(const Node &node) const {
	std::vector<const Node *> stack{&node};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->is(Kind::QUERY) || n->is(Kind::SET_OPERATION) || existence_count(*n)) {
			continue; // its own unit, or a test of existence
		}
		if (n->is(Kind::FUNCTION_CALL) && is_aggregate_name(lower(n->name.text))) {
			return true;
		}
		for (const auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

// An aggregate of the block's own level: no PER keys, no scalar mark, not a count of an embedded
// query (which is a value of its own).
bool Block::holds_plain_aggregate(const Node &node) const {
	std::vector<const Node *> stack{&node};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->is(Kind::QUERY) || n->is(Kind::SET_OPERATION) || existence_count(*n)) {
			continue;
		}
		if (n->is(Kind::FUNCTION_CALL) && is_aggregate_name(lower(n->name.text))) {
			bool own_level = root_level(*n);
			for (const auto &c : n->children) {
				own_level = own_level && !c.is(Kind::GROUP_BY) &&
				            !(c.is(Kind::CONSTANT) && c.name.text == "vesk_scalar_agg") &&
				            !(lower(n->name.text) == "count" && (c.is(Kind::QUERY) || c.is(Kind::SET_OPERATION)));
			}
			if (own_level) {
				return true;
			}
			continue;
		}
		for (const auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

bool Block::holds_window(const Node &node) {
	std::vector<const Node *> stack{&node};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->is(Kind::QUERY) || n->is(Kind::SET_OPERATION)) {
			continue;
		}
		if (n->is(Kind::FUNCTION_CALL) && is_window_name(lower(n->name.text))) {
			return true;
		}
		for (const auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

void Block::read_grouping() {
	rollup = group_by->name.text == "rollup" && !group_by->children.empty();
	if (!group_by->children.empty()) {
		aggregated = true;
		for (const auto &g : group_by->children) {
			key_nodes.push_back(&g);
		}
		return;
	}
	for (const auto &p : projections->children) {
		aggregated = aggregated || holds_plain_aggregate(p);
	}
	if (!aggregated) {
		return;
	}
	// The query's other projections become its keys.
	implicit_keys = true;
	for (const auto &p : projections->children) {
		if (!holds_aggregate(p) && !holds_window(p) && !unaliased(p).is(Kind::CONSTANT)) {
			key_nodes.push_back(&p);
		}
	}
}

std::vector<std::string> Block::key_of(const Node &key, std::vector<int> *variables) {
	std::vector<std::string> out;
	const Node &n = unaliased(key);
	if (n.is(Kind::CONSTANT)) {
		return out; // an integer here would name a column position
	}
	if (n.is(Kind::CONCEPT_SOURCE) && n.value.text != "Primitive" && find_source(n.name.text) >= 0) {
		int s = find_source(n.name.text);
		if (sources[s].hierarchy()) {
			out.push_back(concept_name_sql(s));
		}
		for (auto &k : key_parts(s, n)) {
			out.push_back(k);
		}
		if (variables) {
			variables->push_back(sources[s].item);
		}
		return out;
	}
	if (n.is(Kind::FUNCTION_CALL) && lower(n.name.text) == "distinct") {
		for (const auto &e : n.children) {
			out.push_back(expr(e, {0, false}));
		}
		return out;
	}
	if (holds_aggregate(n)) {
		// Only what it reads outside its aggregates groups.
		std::vector<const Node *> stack{&n};
		while (!stack.empty()) {
			const Node *m = stack.back();
			stack.pop_back();
			if ((m->is(Kind::FUNCTION_CALL) && is_aggregate_name(lower(m->name.text))) || m->is(Kind::QUERY) ||
			    m->is(Kind::SET_OPERATION)) {
				continue;
			}
			if (m->is(Kind::COLUMN) || m->is(Kind::CONCEPT_SOURCE)) {
				// Its own key would be itself again: a column indexed by an aggregate groups by nothing.
				if (holds_aggregate(*m)) {
					fail(*m, "a grouping key reads a column whose index holds an aggregate");
				}
				for (auto &k : key_of(*m, variables)) {
					out.push_back(k);
				}
				continue;
			}
			for (auto it = m->children.rbegin(); it != m->children.rend(); ++it) {
				stack.push_back(&*it);
			}
		}
		return out;
	}
	out.push_back(expr(n, {0, false}));
	return out;
}

std::vector<Block::Outside> Block::outside_aggregates(const Node &node) {
	std::vector<Outside> out;
	if (!aggregated || !holds_aggregate(node)) {
		return out;
	}
	std::vector<const Node *> stack{&node};
	while (!stack.empty()) {
		const Node *m = stack.back();
		stack.pop_back();
		if ((m->is(Kind::FUNCTION_CALL) &&
		     (is_aggregate_name(lower(m->name.text)) || is_window_name(lower(m->name.text)))) ||
		    m->is(Kind::QUERY) || m->is(Kind::SET_OPERATION) || node_scopes.count(m) || existence_count(*m)) {
			continue; // computed over rows of its own, or a subquery
		}
		if (m->is(Kind::COLUMN) || m->is(Kind::CONCEPT_SOURCE)) {
			if (holds_aggregate(*m)) {
				continue; // indexed by an aggregate: nothing to group by
			}
			std::vector<int> reads;
			std::vector<std::string> parts;
			{
				RefScope r(*this, reads);
				parts = key_of(*m, nullptr);
			}
			for (auto &p : parts) {
				out.push_back({std::move(p), reads});
			}
			continue;
		}
		for (auto it = m->children.rbegin(); it != m->children.rend(); ++it) {
			stack.push_back(&*it);
		}
	}
	return out;
}

std::string Block::group_by_text(const std::vector<Column> &columns) {
	if (!grouped) {
		return {};
	}
	std::vector<std::string> keys, dims;
	auto add = [&](const std::string &k) {
		if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
			keys.push_back(k);
		}
	};
	std::vector<bool> dependent(columns.size(), false);
	// Projections that only read what the keyed variables fix (themselves, and what they reach by
	// to-one links) depend on the keys: grouping by them changes nothing, and the database needs
	// them grouped.
	const auto fixed = determined(keyed_sources, determinations(conjuncts));
	for (size_t i = 0; i < columns.size() && i < projection_reads.size(); ++i) {
		if (columns[i].star || columns[i].window || aggregate_columns[i]) {
			continue;
		}
		bool any = false, all = true;
		for (int item : projection_reads[i]) {
			if (items[item].scope != 0) {
				continue;
			}
			any = true;
			all = all && std::find(fixed.begin(), fixed.end(), item) != fixed.end();
		}
		dependent[i] = any && all;
	}
	// What a column, condition or sort term holding an aggregate reads outside it is grouped where
	// the keyed variables fix it, and, for a column of a query whose plain values are its keys,
	// always: it is one of those values.
	auto reads_fixed = [&](const Outside &o, bool always) {
		bool any = false, all = true;
		for (int item : o.reads) {
			if (items[item].scope != 0) {
				continue;
			}
			any = true;
			all = all && std::find(fixed.begin(), fixed.end(), item) != fixed.end();
		}
		return any && (all || always);
	};
	std::vector<const Outside *> outside;
	for (size_t i = 0; i < columns.size() && i < projection_outside.size(); ++i) {
		if (columns[i].star || columns[i].window || !aggregate_columns[i]) {
			continue;
		}
		for (const auto &o : projection_outside[i]) {
			if (reads_fixed(o, implicit_keys)) {
				outside.push_back(&o);
			}
		}
	}
	for (const auto &c : block_conds) {
		auto it = c.aggregate && c.node ? condition_outside.find(c.node) : condition_outside.end();
		for (size_t j = 0; it != condition_outside.end() && j < it->second.size(); ++j) {
			if (reads_fixed(it->second[j], false)) {
				outside.push_back(&it->second[j]);
			}
		}
	}
	for (const auto &term : order_outside) {
		for (const auto &o : term) {
			if (reads_fixed(o, false)) {
				outside.push_back(&o);
			}
		}
	}
	for (size_t k = 0; k < key_sql.size(); ++k) {
		std::vector<std::string> parts;
		for (const auto &p : key_sql[k]) {
			parts.push_back(resolve(p, Place::Select));
		}
		for (const auto &p : parts) {
			add(p);
		}
		if (rollup && !parts.empty()) {
			// A concept variable's dimension carries the projections that depend on it alone.
			const Node &n = unaliased(*key_nodes[k]);
			int s = n.is(Kind::CONCEPT_SOURCE) ? find_source(n.name.text) : -1;
			for (size_t i = 0; s >= 0 && i < columns.size(); ++i) {
				if (!dependent[i]) {
					continue;
				}
				bool only_s = true;
				for (int item : projection_reads[i]) {
					only_s = only_s && (items[item].scope != 0 || item == sources[s].item);
				}
				if (only_s && std::find(parts.begin(), parts.end(), columns[i].sql) == parts.end()) {
					parts.push_back(columns[i].sql);
				}
			}
			for (const Outside *o : s >= 0 ? outside : std::vector<const Outside *>()) {
				bool only_s = true;
				for (int item : o->reads) {
					only_s = only_s && (items[item].scope != 0 || item == sources[s].item);
				}
				auto sql = resolve(o->sql, Place::Select);
				if (only_s && std::find(parts.begin(), parts.end(), sql) == parts.end()) {
					parts.push_back(sql);
				}
			}
			dims.push_back(parts.size() == 1 ? parts[0] : "(" + join(parts, ", ") + ")");
		}
	}
	if (rollup) {
		std::vector<std::string> extra;
		for (const auto &h : hoisted_keys) {
			if (std::find(extra.begin(), extra.end(), h) == extra.end()) {
				extra.push_back(h);
			}
		}
		return " GROUP BY ROLLUP (" + join(dims, ", ") + ")" + (extra.empty() ? "" : ", " + join(extra, ", "));
	}
	for (size_t i = 0; i < columns.size(); ++i) {
		if (dependent[i]) {
			add(columns[i].sql);
		}
	}
	for (const Outside *o : outside) {
		add(resolve(o->sql, Place::Select));
	}
	for (const auto &h : hoisted_keys) {
		add(h);
	}
	return keys.empty() ? std::string() : " GROUP BY " + join(keys, ", ");
}

} // namespace vesk::compile
