// The tables an aggregate is computed over once its form is decided: a derived table joined to the
// block (or read from one over the same rows, or from the shared rows), a correlated subquery, the
// DISTINCT layer of its bindings, and a row's own value.
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/aggregates.hpp"
#include "vesk/compile/aliases.hpp"
#include "vesk/compile/block.hpp"

#include <algorithm>
#include <set>

namespace vesk::compile {

using namespace aggregate_parts;

namespace {

// Marks a nested aggregate's table in a derived table's text until it is written: 0xFD, like the
// fragments' 0xFE, is a byte no valid UTF-8 holds.
constexpr char kNestedTable = '\xFD';
// In a table over a DISTINCT layer of its bindings: the layer's alias, and in a value the column
// of the layer it aggregates, both decided once the table's siblings are known (bytes no valid
// UTF-8 holds either).
constexpr char kLayerAlias = '\xFC';
constexpr char kLayerColumn = '\xFB';

std::string replaced(std::string text, char mark, const std::string &by) {
	for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size())) {
		text.replace(at, 1, by);
	}
	return text;
}

// The layer's column of its i-th value: "x", "x2", ...
std::string layer_column(size_t i) {
	return i == 0 ? "\"x\"" : "\"x" + std::to_string(i + 1) + "\"";
}

} // namespace

void Block::make_derived(Aggregate &a) {
	a.form = Aggregate::Form::Derived;
	a.alias = quote_identifier(ctx.aliases.make('a'));
	a.column = "\"v\"";
}

bool Block::reads_derived(const std::string &sql) const {
	for (int id : fragments_in(sql)) {
		int n = fragments[id].aggregate;
		if (n >= 0 && aggregates[n].form == Aggregate::Form::Derived) {
			return true;
		}
	}
	return false;
}

std::string Block::derived_read(const Aggregate &a, bool in_call) const {
	// One value per group of the block, read once per group; inside another aggregate's argument
	// it is read per row, where that aggregate computes over it.
	std::string v = a.alias + "." + a.column;
	if (aggregated && !derived_per_row && !in_call) {
		v = "any_value(" + v + ")";
	}
	if (a.f == "count" && !a.keys.empty()) {
		v = "coalesce(" + v + ", 0)"; // a group none of whose rows pass counts 0
	}
	return v;
}

// SELECT DISTINCT over the bindings: the keys, each binding variable's identity, the argument.
std::string Block::layer_select(const Aggregate &a, const std::vector<std::string> &keys) {
	std::vector<std::string> cols = layer_columns(a, keys);
	if (!a.x.empty()) {
		cols.push_back(a.x + " AS \"x\"");
	}
	if (cols.empty()) {
		cols.push_back("1 AS \"x\"");
	}
	return "SELECT DISTINCT " + join(cols);
}

std::vector<std::pair<std::string, std::string>> Block::layer_parts(const Aggregate &a,
                                                                    const std::vector<std::string> &keys) {
	std::vector<std::pair<std::string, std::string>> parts;
	for (size_t i = 0; i < keys.size(); ++i) {
		parts.emplace_back(keys[i], "\"k" + std::to_string(i + 1) + "\"");
	}
	int b = 0;
	for (int item : a.bindings) {
		if (!keys.empty() && std::find(a.key_sources.begin(), a.key_sources.end(), item) != a.key_sources.end()) {
			continue; // a key variable's identity stands among the keys already
		}
		for (auto &id : identity_of(item)) {
			parts.emplace_back(id, "\"b" + std::to_string(++b) + "\"");
		}
	}
	return parts;
}

std::vector<std::string> Block::layer_columns(const Aggregate &a, const std::vector<std::string> &keys) {
	std::vector<std::string> cols;
	for (auto &[sql, name] : layer_parts(a, keys)) {
		cols.push_back(sql + " AS " + name);
	}
	return cols;
}

std::string Block::correlated(Aggregate &a, bool lateral) {
	const std::string v = lateral ? " AS \"v\"" : "";
	std::string select;
	if (a.layer) {
		select = layer_select(a, {}); // numbers the rows it needs before the FROM is written
	}
	auto text = scope_text(a.scope, a.local_conds);
	numbered.clear();
	if (!a.layer) {
		return "(SELECT " + aggregate_sql(a, a.x, "") + v + " " + text.from + where_of(text.where) + ")";
	}
	Aggregate over = a;
	over.identity = false;
	auto d = quote_identifier(ctx.aliases.make('d'));
	return "(SELECT " + aggregate_sql(over, a.x.empty() ? "" : d + ".\"x\"", "") + v + " FROM (" + select + " " +
	       text.from + where_of(text.where) + ") AS " + d + ")";
}

const Determines *Block::standing_key(int key_item, const std::vector<int> &rows,
                                      const std::vector<Determines> &edges) {
	const Item &it = items[key_item];
	if (it.source < 0 || !sources[it.source].has_identity() || sources[it.source].hierarchy() ||
	    catalog::key_columns(*sources[it.source].entry).size() != 1) {
		return nullptr;
	}
	for (const auto &e : edges) {
		if (e.to == key_item && e.by && e.value && !e.from.empty() && covers(rows, e.from)) {
			return &e;
		}
	}
	return nullptr;
}

Block::OwnRows Block::own_rows(const Aggregate &a) {
	OwnRows out;
	for (size_t i = 0; i < items.size(); ++i) {
		if (items[i].scope == a.scope) {
			out.items.push_back(static_cast<int>(i));
		}
	}
	std::vector<const Node *> own;
	if (a.own) {
		for (const auto &f : a.own->children) {
			flatten(f, own);
		}
	}
	out.edges = determinations(own);
	return out;
}

bool Block::unrestricted(int s, const std::set<const Node *> &ties) const {
	if (s < 0 || sources[s].optional || sources[s].nav_from >= 0) {
		return false;
	}
	for (size_t t = 0; t < sources.size(); ++t) {
		if (sources[t].nav_from == s) {
			return false;
		}
	}
	for (const Node *c : conjuncts) {
		if (ties.count(c)) {
			continue;
		}
		std::vector<const Node *> stack{c};
		while (!stack.empty()) {
			const Node *n = stack.back();
			stack.pop_back();
			if ((n->is(Kind::CONCEPT_SOURCE) && n->name.text == sources[s].alias) ||
			    (n->is(Kind::COLUMN) && n->value.text == sources[s].alias)) {
				return false;
			}
			for (const auto &ch : n->children) {
				stack.push_back(&ch);
			}
		}
	}
	return true;
}

bool Block::stands_apart(const Aggregate &a) {
	// Its PER keys, each a variable of the block, in order.
	// In a condition it is computed only for the keys the conditions keep, unless it stands
	// elsewhere too: computed once over its own rows, a table serves every use.
	if (!a.per || a.per->children.size() != a.key_sources.size() || a.keys.size() != a.key_sources.size() ||
	    (a.in_condition && !a.repeated) || rollup) {
		return false;
	}
	const auto [scope_items, edges] = own_rows(a);
	std::set<const Node *> by;
	for (size_t k = 0; k < a.key_sources.size(); ++k) {
		const Node &key = a.per->children[k];
		int s = items[a.key_sources[k]].source;
		// Every row of the key variable is the query's: nothing restricts them, so a table of its
		// own computes no group the query does not read (or, read more than once, it is computed once).
		if (!key.is(Kind::CONCEPT_SOURCE) || s < 0 || find_source(key.name.text) != s ||
		    (!a.repeated && !unrestricted(s, {}))) {
			return false;
		}
		const Determines *e = standing_key(a.key_sources[k], scope_items, edges);
		if (!e) {
			return false;
		}
		by.insert(e->by);
	}
	// Nothing but those equalities reads the block's rows.
	auto local = [&](const std::vector<int> &read) {
		return std::all_of(read.begin(), read.end(), [&](int i) { return items[i].scope == a.scope; });
	};
	for (const auto &c : a.local_conds) {
		if (!(c.node && by.count(c.node)) && !local(c.items)) {
			return false;
		}
	}
	for (int i : scope_items) {
		for (const auto &c : items[i].source >= 0 ? sources[items[i].source].binding : items[i].on) {
			if (!local(c.items)) {
				return false;
			}
		}
	}
	return local(a.reads);
}

void Block::derived_apart(Aggregate &a) {
	// Its own rows alone, grouped by the values its equalities compare with the keys' identities.
	const auto [scope_items, edges] = own_rows(a);
	std::set<const Node *> by;
	std::vector<std::string> values, on;
	for (size_t k = 0; k < a.key_sources.size(); ++k) {
		const Determines *e = standing_key(a.key_sources[k], scope_items, edges);
		std::vector<int> scratch;
		RefScope r(*this, scratch);
		values.push_back(expr(*e->value, {a.scope, false}));
		by.insert(e->by);
	}
	std::vector<Cond> conds;
	for (const auto &c : a.local_conds) {
		if (!(c.node && by.count(c.node))) {
			conds.push_back(c);
		}
	}
	auto text = scope_text(a.scope, std::move(conds));
	numbered.clear();
	DerivedTable table;
	table.join = "LEFT JOIN ";
	table.alias = a.alias;
	table.head = "(SELECT ";
	for (size_t k = 0; k < values.size(); ++k) {
		const std::string column = "\"k" + std::to_string(k + 1) + "\"";
		table.head += values[k] + " AS " + column + ", ";
		on.push_back("(" + a.keys[k] + " IS NOT DISTINCT FROM " + a.alias + "." + column + ")");
	}
	table.on = " ON " + and_all(on);
	table.values.push_back(aggregate_sql(a, a.x, ""));
	table.tail = " " + text.from + where_of(text.where) + " GROUP BY " + join(values) + ")";
	a.inner = false;
	add_derived(a, std::move(table));
}

void Block::derived_table(Aggregate &a) {
	if (a.apart_rows) {
		derived_apart(a);
		return;
	}
	// The block's rows again, uncorrelated. Without variables of its own, its copy joins only what
	// it reads (its keys, its argument) and quantifies the rest; a quantified part tied only to what
	// the keys fix holds for the whole group, which the block itself asks, and is left out.
	const int self = static_cast<int>(&a - aggregates.data());
	// Nor a condition on this aggregate's value, or on another's whose table the copy does not
	// join (a threshold such as count >= 3 filters the block's rows, not the rows it counts).
	auto reads_apart = [&](const Cond &c) {
		for (int id : fragments_in(c.sql)) {
			int j = fragments[id].aggregate;
			if (j >= 0 &&
			    (j == self || (aggregates[j].form == Aggregate::Form::Derived && aggregates[j].outer != self))) {
				return true;
			}
		}
		return false;
	};
	std::vector<int> keep;
	std::vector<std::string> exists;
	std::string from;
	std::vector<std::string> where;
	std::vector<Determines> edges;
	{
		std::vector<const Node *> own = conjuncts;
		if (a.own) {
			for (const auto &f : a.own->children) {
				flatten(f, own);
			}
		}
		edges = determinations(own);
	}
	a.fixed = determined(a.key_sources, edges);
	const auto &fixed = a.fixed;
	// A condition on a value of a derived table (this one's or another's) is read where those tables
	// are joined, never inside a copy, which has none of them; one whose rows the keys fix (what it
	// reads inside subqueries of its own aside) holds for a whole group, so the block's own test of
	// it leaves the groups' values as they are.
	auto per_group = [&](const Cond &c) {
		return std::all_of(c.items.begin(), c.items.end(), [&](int i) {
			return items[i].scope != 0 || std::find(fixed.begin(), fixed.end(), i) != fixed.end();
		});
	};
	std::vector<Cond> conds;
	for (const auto &c : block_conds) {
		if (c.aggregate || c.qualify || reads_apart(c) || (reads_derived(c.sql) && per_group(c))) {
			continue;
		}
		conds.push_back(c);
	}
	// A key variable that the aggregated rows fix, by an equality of its identity with a value of
	// theirs, is left out of the copy, that value standing for its key: the copy then aggregates
	// those rows alone, before anything is joined to them, and the join on the key brings the
	// variable back. Only where nothing else the copy asks reads it beside an unfixed item.
	std::vector<std::string> copy_keys = a.keys;
	std::set<int> standing_in;
	std::set<const Node *> stood_by;
	// Not beside an outer join, whose copy keeps every item as it stands, nor over shared rows,
	// which are the same for every copy.
	if (!a.local && !a.keys.empty() && !optional_root && !shared.on) {
		std::vector<int> rows = a.bindings;
		rows.insert(rows.end(), a.reads.begin(), a.reads.end());
		for (int k : a.key_sources) {
			const Determines *e =
			    std::find(rows.begin(), rows.end(), k) != rows.end() ? nullptr : standing_key(k, rows, edges);
			// Its own filters may read the variable only through that equality.
			for (size_t f = 0; e && f < a.filter_items.size(); ++f) {
				const auto &read = a.filter_items[f];
				if (a.filter_nodes[f] != e->by && std::find(read.begin(), read.end(), k) != read.end()) {
					e = nullptr;
				}
			}
			if (!e) {
				continue;
			}
			bool alone = std::all_of(conds.begin(), conds.end(), [&](const Cond &c) {
				bool reads_k = std::find(c.items.begin(), c.items.end(), k) != c.items.end();
				return !reads_k || c.node == e->by || covers(fixed, c.items);
			});
			const std::string key_sql = key_parts(items[k].source, *sources[items[k].source].node)[0];
			auto at = std::find(copy_keys.begin(), copy_keys.end(), key_sql);
			if (!alone || at == copy_keys.end()) {
				continue;
			}
			std::vector<int> scratch;
			RefScope r(*this, scratch);
			*at = expr(*e->value, {0, false});
			standing_in.insert(k);
			stood_by.insert(e->by);
		}
		conds.erase(std::remove_if(conds.begin(), conds.end(),
		                           [&](const Cond &c) { return c.node && stood_by.count(c.node) > 0; }),
		            conds.end());
	}
	std::vector<int> scope_items;
	if (a.local) {
		for (size_t i = 0; i < items.size(); ++i) {
			if (items[i].scope == a.scope) {
				scope_items.push_back(static_cast<int>(i));
			}
		}
	} else {
		for (size_t f = 0; f < a.filters.size(); ++f) {
			if (stood_by.count(a.filter_nodes[f])) {
				continue; // the key's value stands in its place
			}
			Cond c;
			c.sql = a.filters[f];
			c.items = a.filter_items[f];
			// Its node too: a to-one link among its own filters joins what it fixes (a sale's
			// promotion) where the copy would otherwise test it row by row.
			c.node = a.filter_nodes[f];
			c.own = true;
			conds.push_back(std::move(c));
		}
	}
	// It joins its keys, its argument, and (with variables of its own) the outer items they read.
	for (auto *list : {&a.key_reads, &a.key_sources, &a.bindings, &a.reads}) {
		keep.insert(keep.end(), list->begin(), list->end());
	}
	if (a.local) {
		keep.insert(keep.end(), a.filter_reads.begin(), a.filter_reads.end());
	}
	if (a.block_keys) {
		keep.insert(keep.end(), block_key_reads.begin(), block_key_reads.end());
	}
	keep.erase(std::remove_if(keep.begin(), keep.end(), [&](int i) { return standing_in.count(i) > 0; }), keep.end());
	std::vector<int> universe = scope_items;
	for (size_t i = 0; i < items.size(); ++i) {
		// An outer join's rows stay as they are: with one, the copy keeps every item.
		if (items[i].scope == 0 &&
		    (optional_root || std::find(keep.begin(), keep.end(), static_cast<int>(i)) != keep.end())) {
			universe.push_back(static_cast<int>(i));
		}
	}
	if (shared.on) {
		universe = shared.universe;
	}
	// Exact over what it joins: no DISTINCT layer needed.
	{
		std::vector<int> start = a.key_sources;
		start.insert(start.end(), a.bindings.begin(), a.bindings.end());
		a.exact_rows = covers(determined(start, edges), universe);
		a.layer = !insensitive(a) && !a.exact_rows;
	}
	std::vector<std::pair<std::string, std::string>> layer;
	if (a.layer) {
		layer = layer_parts(a, copy_keys); // numbers the rows it needs before the FROM is written
	}
	{
		auto reduced = reduce(conds, universe);
		from = reduced.clause.from;
		for (auto *list : {&reduced.clause.where, &reduced.clause.leftover}) {
			for (auto &c : *list) {
				where.push_back(c.sql);
			}
		}
		for (size_t k = 0; k < reduced.components.size(); ++k) {
			bool implied = !a.keys.empty();
			for (const auto &c : reduced.conditions[k]) {
				implied = implied && !c.own;
				for (int i : c.items) {
					bool inside = std::find(reduced.components[k].begin(), reduced.components[k].end(), i) !=
					              reduced.components[k].end();
					implied = implied && (inside || std::find(fixed.begin(), fixed.end(), i) != fixed.end());
				}
			}
			if (implied) {
				a.dropped.insert(a.dropped.end(), reduced.components[k].begin(), reduced.components[k].end());
			} else if (auto join = pair_join(reduced, k)) {
				from += " " + *join;
			} else {
				where.push_back(exists_of(reduced, k));
			}
		}
	}
	if (a.local) {
		auto own = scope_text(a.scope, a.local_conds);
		from = from.empty() ? own.from : from + " CROSS JOIN " + own.from.substr(5);
		where.insert(where.end(), own.where.begin(), own.where.end());
	}
	numbered.clear();
	if (from.empty()) {
		from = "FROM (SELECT 1 AS \"x\") AS \"_vk_one\"";
	}
	// The tables of the aggregates its argument holds are joined here, where it reads them.
	for (const auto &inner : aggregates) {
		if (inner.outer == self && inner.form == Aggregate::Form::Derived) {
			from += " " + std::string(1, kNestedTable) + std::to_string(inner.table) + kNestedTable;
		}
	}
	std::vector<std::string> keys, on;
	for (size_t i = 0; i < a.keys.size(); ++i) {
		keys.push_back("\"k" + std::to_string(i + 1) + "\"");
		on.push_back("(" + a.keys[i] + " IS NOT DISTINCT FROM " + a.alias + "." + keys.back() + ")");
	}
	// Over shared rows it reads the CTE's columns: its keys, bindings and argument are among them.
	std::string rows = " " + from + where_of(where);
	Aggregate over_rows = a;
	if (shared.on) {
		if (shared.rows.empty()) {
			shared.name = quote_identifier(ctx.aliases.make('r'));
			shared.rows = rows;
			std::vector<const Node *> nodes;
			for (const auto &c : conds) {
				if (c.node && !c.aggregate && !c.qualify) {
					nodes.push_back(c.node);
				}
			}
			shared.joined = determined(universe, determinations(nodes));
		}
		// Each copy's semi-joins have aliases of their own: alike but for those, they are the same rows.
		if (number_aliases(rows) == number_aliases(shared.rows)) {
			shared.read = true;
			a.shared_rows = true;
			rows = " FROM " + shared.name;
			for (auto &k : copy_keys) {
				k = shared.column(k);
			}
			for (auto &part : layer) {
				part.first = shared.column(part.first);
			}
			if (!a.x.empty()) {
				over_rows.x = shared.column(a.x);
			}
			if (!a.key_of_x.empty()) {
				over_rows.key_of_x = shared.column(a.key_of_x);
			}
		}
	}
	// Without filters of its own its copy holds every group of the block: an inner join then loses
	// no group, and spares the block the tests the copy already makes. Not where it joins rows the
	// block does not: those may be missing for a group.
	const bool joins_apart = std::any_of(universe.begin(), universe.end(), [&](int i) { return items[i].apart; });
	a.inner = !keys.empty() && !a.local && a.filters.empty() && !joins_apart;
	const std::string join_kind = keys.empty() ? "CROSS JOIN " : a.inner ? "INNER JOIN " : "LEFT JOIN ";
	DerivedTable table;
	table.join = join_kind;
	table.alias = a.alias;
	table.on = keys.empty() ? std::string() : " ON " + and_all(on);
	if (a.layer) {
		// Its value is one column of the layer: aggregates over the same bindings at the same keys,
		// under the same conditions, share one layer (a column each) and one table (a value each),
		// so siblings over one set of rows read it once.
		Aggregate over = a;
		over.identity = false;
		std::vector<std::string> outer;
		for (auto &k : keys) {
			outer.push_back(std::string(1, kLayerAlias) + "." + k);
		}
		table.layered = true;
		table.layer_alias = quote_identifier(ctx.aliases.make('d'));
		table.head = "(SELECT ";
		for (const auto &o : outer) {
			table.head += o + ", ";
		}
		table.values.push_back(aggregate_sql(over, a.x.empty() ? "" : std::string(1, kLayerColumn), ""));
		for (auto &[sql, name] : layer) {
			table.layer_head.push_back(sql + " AS " + name);
		}
		if (!a.x.empty()) {
			table.layer_values.push_back(over_rows.x);
		}
		table.tail = rows + ") AS " + std::string(1, kLayerAlias);
		if (!keys.empty()) {
			table.tail += " GROUP BY " + join(outer);
		}
		table.tail += ")";
	} else {
		// Its value is one column among the keys: aggregates over the same rows at the same keys
		// (alike but for what they compute) share one table, a column each.
		std::vector<std::string> cols;
		for (size_t i = 0; i < copy_keys.size(); ++i) {
			cols.push_back(copy_keys[i] + " AS " + keys[i] + ", ");
		}
		table.head = "(SELECT ";
		for (const auto &c : cols) {
			table.head += c;
		}
		table.values.push_back(aggregate_sql(over_rows, over_rows.x, ""));
		table.tail = rows;
		if (!copy_keys.empty()) {
			table.tail += " GROUP BY " + join(copy_keys);
		}
		table.tail += ")";
	}
	add_derived(a, std::move(table));
}

void Block::add_derived(Aggregate &a, DerivedTable table) {
	auto read_from = [&](size_t index, const std::string &column) {
		a.alias = derived_tables[index].alias;
		a.column = column;
		a.table = index;
	};
	std::string shape = table.join + table.head + "\x02" + table.tail + " ON " + join(a.keys);
	if (table.layered) {
		shape += "\x02" + join(table.layer_head);
	}
	// A derived table is not correlated: every engine alias its text names is its own, so two
	// copies that differ only in those aliases (a semi-join's each copy made anew) are one table.
	// So are two whose subqueries (an existence test in their filters) were each written anew.
	shape = number_aliases(unfragmented(shape));
	auto [at, fresh] = derived_group_of.try_emplace(shape, derived_tables.size());
	// A layered value reads its column of the layer: the first table's own, or in a sibling the
	// group's column of the same value, added where the group has none.
	auto layer_read = [&](size_t column) {
		table.values[0] =
		    replaced(table.values[0], kLayerColumn, std::string(1, kLayerAlias) + "." + layer_column(column));
	};
	if (fresh) {
		if (table.layered && !table.values.empty()) {
			layer_read(0);
		}
		a.table = derived_tables.size();
		derived_tables.push_back(std::move(table));
		return;
	}
	auto &group = derived_tables[at->second];
	if (table.values.empty()) {
		read_from(at->second, "\"v\"");
		return;
	}
	if (table.layered) {
		size_t column = 0;
		if (!table.layer_values.empty()) {
			auto found = std::find(group.layer_values.begin(), group.layer_values.end(), table.layer_values[0]);
			if (found == group.layer_values.end()) {
				group.layer_values.push_back(table.layer_values[0]);
				found = group.layer_values.end() - 1;
			}
			column = static_cast<size_t>(found - group.layer_values.begin());
		}
		layer_read(column);
	}
	auto same = std::find(group.values.begin(), group.values.end(), table.values[0]);
	if (same == group.values.end()) {
		group.values.push_back(table.values[0]);
		same = group.values.end() - 1;
	}
	read_from(at->second, DerivedTable::column(static_cast<size_t>(same - group.values.begin())));
}

std::string Block::SharedRows::column(const std::string &expr) {
	auto at = std::find(columns.begin(), columns.end(), expr);
	if (at == columns.end()) {
		columns.push_back(expr);
		at = columns.end() - 1;
	}
	return name + ".\"c" + std::to_string(at - columns.begin() + 1) + "\"";
}

std::string Block::shared_cte() {
	if (!shared.read) {
		return "";
	}
	std::vector<std::string> cols;
	for (size_t i = 0; i < shared.columns.size(); ++i) {
		cols.push_back(shared.columns[i] + " AS \"c" + std::to_string(i + 1) + "\"");
	}
	if (cols.empty()) {
		cols.push_back("1 AS \"c0\"");
	}
	// Materialized: every table reading it would otherwise compute the join again.
	return shared.name + " AS MATERIALIZED (SELECT " + join(cols) + shared.rows + ")";
}

std::string Block::DerivedTable::column(size_t i) {
	return i == 0 ? "\"v\"" : "\"v" + std::to_string(i + 1) + "\"";
}

std::string Block::derived_text(size_t table) const {
	const DerivedTable &d = derived_tables[table];
	std::string out = d.join + d.head;
	for (size_t i = 0; i < d.values.size(); ++i) {
		out += (i ? ", " : "") + d.values[i] + " AS " + DerivedTable::column(i);
	}
	if (d.layered) {
		std::vector<std::string> cols = d.layer_head;
		for (size_t i = 0; i < d.layer_values.size(); ++i) {
			cols.push_back(d.layer_values[i] + " AS " + layer_column(i));
		}
		if (cols.empty()) {
			cols.push_back("1 AS \"x\"");
		}
		out += " FROM (SELECT DISTINCT " + join(cols);
	}
	// Nested tables stand as marks until now: a table may still gain columns after one joins it.
	for (size_t i = 0; i < d.tail.size();) {
		size_t mark = d.tail.find(kNestedTable, i);
		if (mark == std::string::npos) {
			out.append(d.tail, i, std::string::npos);
			break;
		}
		out.append(d.tail, i, mark - i);
		size_t end = d.tail.find(kNestedTable, mark + 1);
		out += derived_text(std::stoul(d.tail.substr(mark + 1, end - mark - 1)));
		i = end + 1;
	}
	if (d.layered) {
		out = replaced(std::move(out), kLayerAlias, d.layer_alias);
	}
	return out + " AS " + d.alias + d.on;
}

std::string Block::row_value(Aggregate &a) {
	// One binding per row: the aggregate over that row's own value, if its filters hold.
	Aggregate over = a;
	over.identity = false;
	over.optional_pair = false;
	auto d = quote_identifier(ctx.aliases.make('d'));
	std::string x = a.identity ? a.key_of_x : a.x;
	return "(SELECT " + aggregate_sql(over, x.empty() ? "" : d + ".\"x\"", "") + " FROM (SELECT " +
	       (x.empty() ? std::string("1") : x) + " AS \"x\"" + where_of(a.filters) + ") AS " + d + ")";
}

} // namespace vesk::compile
