// The new derived set of each written relation, and the statements that bring the stored relation
// to it while its provenance table records what the engine owns.
#include "vesk/common/sql_text.hpp"
#include "vesk/datalog/script.hpp"
#include "vesk/datalog/script_parts.hpp"

#include "vesk/datalog/text.hpp"

#include <algorithm>

namespace vesk::datalog {

namespace {

std::string q(const std::string &name) {
	return quote_identifier(name);
}

std::string provenance(const Relation &r) {
	return q(provenance_table_name(r.key));
}

std::vector<std::string> key_columns(const Relation &r) {
	return {r.columns.begin(), r.columns.begin() + static_cast<long>(r.key_count)};
}

// A column relation's provenance columns from its table's rows: each cell's identity and value.
std::string prior_cells(const Relation &r, const std::string &alias) {
	return r.identity_sql(alias) + " AS \"k\", " + alias + "." + q(r.column) + " AS \"prior\"";
}

// How the rows of `r` are told apart: its key columns, or a column's identity "k".
std::vector<std::string> row_keys(const Relation &r) {
	return r.kind == Relation::Kind::Entity ? r.entity_keys : key_columns(r);
}

std::string same_keys(const std::vector<std::string> &keys, const std::string &a, const std::string &b) {
	std::vector<std::string> parts;
	for (const auto &k : keys) {
		parts.push_back("(" + a + "." + q(k) + " = " + b + "." + q(k) + ")");
	}
	return join(parts, " AND ");
}

std::string qualified(const std::vector<std::string> &cols, const std::string &alias) {
	std::vector<std::string> parts;
	for (const auto &c : cols) {
		parts.push_back(alias + "." + q(c));
	}
	return join(parts, ", ");
}

// The text a message shows for the row of `keys`.
std::string key_text(const std::vector<std::string> &keys) {
	std::vector<std::string> parts;
	for (const auto &k : keys) {
		parts.push_back("CAST(" + q(k) + " AS VARCHAR)");
	}
	return parts.size() == 1 ? parts[0] : "concat_ws(', ', " + join(parts, ", ") + ")";
}

std::string concept_of(const Relation &r) {
	return r.path.substr(0, r.path.find('.'));
}

// What a relation's stored identity must be among when a magic concept bounds its writers: the
// identities the magic tables hold.
std::optional<std::string> magic_bound(const Program &p, size_t rel, const std::string &key_sql) {
	std::vector<std::string> sets;
	for (const auto &rule : p.rules) {
		bool writes =
		    std::any_of(rule.targets.begin(), rule.targets.end(), [&](const Target &t) { return t.relation == rel; });
		for (const auto &m : rule.magic) {
			if (writes) {
				sets.push_back("(" + key_sql + " IN (SELECT " + m.identity_sql(q("__vesk_m")) + " FROM " + q(m.table) +
				               " AS " + q("__vesk_m") + "))");
			}
		}
	}
	if (sets.empty()) {
		return std::nullopt;
	}
	return sets.size() == 1 ? sets[0] : "(" + join(sets, " OR ") + ")";
}

const char *semiring_aggregate(Semiring::Add add) {
	switch (add) {
	case Semiring::Add::Min:
		return "min";
	case Semiring::Add::Max:
		return "max";
	case Semiring::Add::Sum:
		return "sum";
	case Semiring::Add::Or:
		return "bool_or";
	}
	return "min";
}

// The aggregate every writer of `rel` computes its value with, mapped to how two of its results
// combine; nullopt when they do not all share one that combines.
std::optional<std::string> shared_aggregate(const Program &p, const Stratum &s, size_t rel) {
	std::optional<std::string> shared;
	bool first = true;
	for (size_t ri : s.rules) {
		for (const auto &t : p.rules[ri].targets) {
			if (t.relation != rel) {
				continue;
			}
			if (!t.aggregate || (!first && t.aggregate != shared)) {
				return std::nullopt;
			}
			shared = t.aggregate;
			first = false;
		}
	}
	if (shared == "count" || shared == "sum") {
		return "sum";
	}
	if (shared == "min" || shared == "max") {
		return shared;
	}
	return std::nullopt;
}

// What the relation's rows become, with, for a relation the write-back inserts into, whether a row
// of the key is stored already: found once, by one join, for the two inserts that skip such rows.
std::string new_set_table(const Relation &r, size_t rel, const std::string &rows) {
	const std::string head = "CREATE OR REPLACE TEMP TABLE " + new_set(rel) + " AS ";
	if (r.kind == Relation::Kind::Column) {
		return head + rows;
	}
	// An uncorrelated IN is one join against the table's keys, where a correlated EXISTS would first
	// gather every distinct key of the new rows. A key part that is NULL matches nothing either way.
	const auto n = q("__vesk_n");
	const auto keys = row_keys(r);
	std::vector<std::string> quoted;
	for (const auto &k : keys) {
		quoted.push_back(q(k));
	}
	return head + "SELECT " + n + ".*, coalesce((" + qualified(keys, n) + ") IN (SELECT " + join(quoted, ", ") +
	       " FROM " + q(r.table) + "), FALSE) AS " + q(kStored) + " FROM (" + rows + ") AS " + n;
}

} // namespace

std::vector<std::string> provenance_tables(const Program &p) {
	std::vector<bool> written(p.relations.size(), false);
	for (const auto &r : p.rules) {
		for (const auto &t : r.targets) {
			written[t.relation] = true;
		}
	}
	std::vector<std::string> out;
	for (size_t i = 0; i < p.relations.size(); ++i) {
		if (!written[i]) {
			continue;
		}
		const Relation &r = p.relations[i];
		if (p.fresh && r.kind == Relation::Kind::Column) {
			continue; // made by the write-back, from the cells it overwrites
		}
		const std::string s = q("__vesk_s");
		std::string cols = r.kind == Relation::Kind::Column ? prior_cells(r, s) : qualified(row_keys(r), s);
		// A fresh run's plain CREATE fails where a table came to exist after all, rather than
		// running as though the engine owned nothing.
		out.push_back(std::string(p.fresh ? "CREATE TABLE " : "CREATE TABLE IF NOT EXISTS ") + provenance(r) +
		              " AS SELECT " + cols + " FROM " + q(r.table) + " AS " + s + " LIMIT 0");
	}
	return out;
}

std::string resolved_set(const Program &p, const Stratum &s, size_t rel, const std::string &derived, bool recursive) {
	const Relation &r = p.relations[rel];
	const auto d = q("__vesk_d");
	if (!r.single_valued()) {
		// A recursion's rows are distinct already: its UNION or its key on every column made them so.
		return new_set_table(r, rel, recursive ? derived : "SELECT DISTINCT * FROM (" + derived + ") AS " + d);
	}
	auto keys = row_keys(r);
	auto local = std::find(s.relations.begin(), s.relations.end(), rel) - s.relations.begin();
	const auto &semiring = s.semirings[static_cast<size_t>(local)];
	if (recursive && semiring) {
		return new_set_table(r, rel, derived); // the recursion's key made its rows one per key
	}
	auto shared = shared_aggregate(p, s, rel);
	std::vector<std::string> values, refusals{"max(" + q(kRefusal) + ")"};
	for (size_t i = r.key_count; i < r.columns.size(); ++i) {
		const auto v = q(r.columns[i]);
		std::string path = r.kind == Relation::Kind::Entity ? concept_of(r) + "." + r.columns[i] : r.path;
		auto conflict = [&](const std::string &filter) {
			refusals.push_back("CASE WHEN count(DISTINCT " + v + ")" + filter + " > 1 THEN " +
			                   message("vesk: datalog rules give " + path + " two values for ") + " || " +
			                   key_text(keys) + " END");
		};
		if (semiring) {
			values.push_back(std::string(semiring_aggregate(semiring->add)) + "(" + v + ") AS " + v);
		} else if (shared) {
			values.push_back(*shared + "(" + v + ") AS " + v);
		} else if (recursive) {
			// A stored value the recursion started from yields to the values derived from it.
			const std::string derived_only = " FILTER (WHERE NOT \"__vesk_base\")";
			conflict(derived_only);
			values.push_back("coalesce(any_value(" + v + ")" + derived_only + ", any_value(" + v + ")) AS " + v);
		} else {
			conflict("");
			values.push_back("any_value(" + v + ") AS " + v);
		}
	}
	std::string from = "(" + derived + ") AS " + d;
	if (recursive && !semiring && !shared) {
		const auto x = q("__vesk_x");
		std::vector<std::string> same;
		for (size_t i = 0; i < r.columns.size(); ++i) {
			auto c = q(r.columns[i]);
			same.push_back("(" + x + "." + c + " IS NOT DISTINCT FROM " + d + "." + c + ")");
		}
		from = "(SELECT " + d + ".*, EXISTS (SELECT 1 FROM (" + base_rows(p, r) + ") AS " + x + " WHERE " +
		       join(same, " AND ") + ") AS \"__vesk_base\" FROM (" + derived + ") AS " + d + ") AS " + d;
	}
	std::vector<std::string> quoted_keys;
	for (const auto &k : key_columns(r)) {
		quoted_keys.push_back(q(k));
	}
	return new_set_table(r, rel,
	                     "SELECT " + join(quoted_keys, ", ") + ", " + join(values, ", ") + ", " +
	                         (refusals.size() == 1 ? refusals[0] : "coalesce(" + join(refusals, ", ") + ")") + " AS " +
	                         q(kRefusal) + " FROM " + from + " GROUP BY " + join(quoted_keys, ", "));
}

std::string stratum_check(const Program &p, const Stratum &s) {
	std::vector<std::string> found, counts;
	// Only a relation of values (a conflict) or a keyed recursion (a limit's marker) can refuse.
	const bool markers = s.recursive && keyed_recursion(p, s);
	for (size_t rel : s.relations) {
		counts.push_back("(SELECT count(*) FROM " + new_set(rel) + ")");
		if (!markers && !p.relations[rel].single_valued()) {
			continue;
		}
		// A limit's marker first (its keys are NULL), then the conflict of the first key.
		std::vector<std::string> order;
		for (const auto &k : key_columns(p.relations[rel])) {
			order.push_back(q(k) + " NULLS FIRST");
		}
		found.push_back("(SELECT " + q(kRefusal) + " FROM " + new_set(rel) + " WHERE (" + q(kRefusal) +
		                " IS NOT NULL) ORDER BY " + join(order, ", ") + " LIMIT 1)");
	}
	const std::string limit = "CAST(" + setting("vesk_datalog_max_rows") + " AS BIGINT)";
	found.push_back("CASE WHEN " + join(counts, " + ") + " > " + limit + " THEN " +
	                message("vesk: datalog rules derive more than ") + " || CAST(" + limit + " AS VARCHAR) || " +
	                message(" rows (vesk_datalog_max_rows)") + " END");
	return "SELECT coalesce(" + join(found, ", ") + ") AS " + q(kRefusal);
}

std::vector<std::string> write_back(const Program &p, size_t rel) {
	const Relation &r = p.relations[rel];
	const auto table = q(r.table);
	const auto prov = provenance(r);
	const auto n = new_set(rel);
	const auto d = q("__vesk_d");
	const auto s = q("__vesk_s");
	std::vector<std::string> out;
	if (r.kind == Relation::Kind::Column) {
		const auto col = q(r.column);
		const auto id = r.identity_sql(table);
		auto bound = magic_bound(p, rel, prov + ".\"k\"");
		std::string gone = "(NOT EXISTS (SELECT 1 FROM " + n + " WHERE (" + n + ".\"k\" = " + prov + ".\"k\")))" +
		                   (bound ? " AND " + *bound : "");
		const auto sid = r.identity_sql(s);
		const std::string overwritten = " FROM " + table + " AS " + s + " INNER JOIN " + n + " ON (" + sid + " = " + n +
		                                ".\"k\") WHERE (" + s + "." + col + " IS DISTINCT FROM " + n + ".\"v\")";
		const std::string update = "UPDATE " + table + " SET " + col + " = " + n + ".\"v\" FROM " + n + " WHERE (" +
		                           id + " = " + n + ".\"k\") AND (" + table + "." + col + " IS DISTINCT FROM " + n +
		                           ".\"v\")";
		if (p.fresh) {
			// Nothing is owned yet: the provenance table is made of the cells about to be overwritten.
			out.push_back("CREATE TABLE " + prov + " AS SELECT " + prior_cells(r, s) + overwritten);
			out.push_back(update);
			return out;
		}
		out.push_back("UPDATE " + table + " SET " + col + " = " + d + ".\"prior\" FROM (SELECT \"k\", \"prior\" FROM " +
		              prov + " WHERE " + gone + ") AS " + d + " WHERE (" + id + " = " + d + ".\"k\")");
		out.push_back("DELETE FROM " + prov + " WHERE " + gone);
		out.push_back("INSERT INTO " + prov + " SELECT " + sid + ", " + s + "." + col + overwritten +
		              " AND (NOT EXISTS (SELECT 1 FROM " + prov + " WHERE (" + prov + ".\"k\" = " + n + ".\"k\")))");
		out.push_back(update);
		return out;
	}
	const auto keys = row_keys(r);
	std::vector<std::string> quoted_keys;
	for (const auto &k : keys) {
		quoted_keys.push_back(q(k));
	}
	const auto key_list = join(quoted_keys, ", ");
	std::string key_sql = r.kind == Relation::Kind::Entity ? r.identity_sql(prov) : prov + "." + quoted_keys[0];
	auto bound = magic_bound(p, rel, key_sql);
	// New rows: owned from now on. A row already stored stays as it is and is not owned.
	std::string fresh = " FROM " + n + " WHERE (NOT " + q(kStored) + ")";
	std::vector<std::string> all;
	for (const auto &c : r.columns) {
		all.push_back(q(c));
	}
	auto insert_new = [&] {
		out.push_back("INSERT INTO " + prov + " SELECT " + key_list + fresh);
		// In key order: the table's index is built far faster from sorted rows.
		out.push_back("INSERT INTO " + table + " (" + join(all, ", ") + ") SELECT " + join(all, ", ") + fresh +
		              " ORDER BY " + key_list);
	};
	if (p.fresh) {
		insert_new(); // nothing owned: nothing to delete or update
		return out;
	}
	// Owned rows no longer derived: an anti-join from what is owned, which costs nothing while the
	// engine owns nothing yet, where a set difference would read every new row.
	std::string owned_key = r.kind == Relation::Kind::Entity ? r.identity_sql(d) : d + "." + quoted_keys[0];
	auto owned_bound = magic_bound(p, rel, owned_key);
	out.push_back("DELETE FROM " + table + " USING " + prov + " AS " + d + " WHERE " + same_keys(keys, table, d) +
	              " AND (NOT EXISTS (SELECT 1 FROM " + n + " WHERE " + same_keys(keys, n, d) + "))" +
	              (owned_bound ? " AND " + *owned_bound : ""));
	out.push_back("DELETE FROM " + prov + " WHERE (NOT EXISTS (SELECT 1 FROM " + n + " WHERE " +
	              same_keys(keys, n, prov) + "))" + (bound ? " AND " + *bound : ""));
	// Owned rows still derived take their new values.
	std::vector<std::string> sets, changed;
	for (size_t i = 0; i < r.columns.size(); ++i) {
		if (std::find(keys.begin(), keys.end(), r.columns[i]) != keys.end()) {
			continue;
		}
		auto c = q(r.columns[i]);
		sets.push_back(c + " = " + d + "." + c);
		changed.push_back("(" + table + "." + c + " IS DISTINCT FROM " + d + "." + c + ")");
	}
	if (!sets.empty()) {
		out.push_back("UPDATE " + table + " SET " + join(sets, ", ") + " FROM (SELECT " + n + ".* FROM " + n +
		              " INNER JOIN " + prov + " ON " + same_keys(keys, n, prov) + ") AS " + d + " WHERE " +
		              same_keys(keys, table, d) + " AND (" + join(changed, " OR ") + ")");
	}
	insert_new();
	return out;
}

} // namespace vesk::datalog
