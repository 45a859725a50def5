// Whether any upkeep of the views can apply to a statement, told before it runs from its first
// keyword and the words it could name a table with: the statement path asks for every statement.
#include "kelvo/rules/fivm/upkeep.hpp"
#include "kelvo/rules/fivm/upkeep_reads.hpp"
#include "kelvo/rules/fivm/view_lookups.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/statement_text.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace kelvo::fivm_upkeep {

namespace {

// Words that name no table unless quoted: DuckDB's reserved keywords.
constexpr std::string_view kReserved[] = {
    "all",        "analyse",      "analyze",     "and",       "any",       "array",    "as",         "asc",
    "asymmetric", "both",         "case",        "cast",      "check",     "collate",  "column",     "constraint",
    "create",     "default",      "deferrable",  "desc",      "describe",  "distinct", "do",         "else",
    "end",        "except",       "false",       "fetch",     "for",       "foreign",  "from",       "group",
    "having",     "in",           "initially",   "intersect", "into",      "lambda",   "lateral",    "leading",
    "limit",      "not",          "null",        "offset",    "on",        "only",     "or",         "order",
    "pivot",      "pivot_longer", "pivot_wider", "placing",   "primary",   "qualify",  "references", "returning",
    "select",     "show",         "some",        "summarize", "symmetric", "table",    "then",       "to",
    "trailing",   "true",         "union",       "unique",    "unpivot",   "using",    "variadic",   "when",
    "where",      "window",       "with"};

bool has_entry(nb::handle meta, nb::handle key) {
	return !meta.is_none() && truthy(meta) && !get_or_none(meta, key).is_none();
}

bool reserved(std::string_view lowered) {
	return std::find(std::begin(kReserved), std::end(kReserved), lowered) != std::end(kReserved);
}

// A table map of the weighted bridge on the model (`_fivm_weighted_bridge_meta`,
// `_fivm_base_rule_reseed_meta`), when it maps any table; an invalid object otherwise. The
// library's Model keeps it in its instance dictionary, where the bridge sets it.
nb::object table_meta(nb::handle proxy, ConnectionProxy &p, const EntryKey &field) {
	nb::object meta;
	if (p.library_model) {
		PyObject *found = own_entry(p.model, field);
		meta = found ? nb::borrow(found) : nb::none();
	} else {
		meta = model_field(proxy, field.text());
	}
	return meta.is_none() || !truthy(meta) ? nb::object() : meta;
}

bool meta_holds(nb::handle meta, const std::string &table) {
	return meta.is_valid() && has_entry(meta, nb::str(table.data(), table.size()));
}

template <class Text>
bool names_kept_table(nb::handle proxy, ConnectionProxy &p, Text text, const sql_scan::TextFacts &facts) {
	const std::vector<std::string> &tables = view_read_tables(proxy, *p.state);
	nb::object weighted = table_meta(proxy, p, kWeightedMeta);
	nb::object reseeded = table_meta(proxy, p, kReseedMeta);
	if (tables.empty() && !weighted.is_valid() && !reseeded.is_valid()) {
		// No word can name a kept table; what else could apply is the engine's own. An unterminated
		// literal or comment, which leaves the words untold, DuckDB refuses before anything is written.
		return facts.may_name_engine();
	}
	std::optional<std::string> first;
	std::string lowered;
	auto names_kept = [&](std::string_view word) {
		if (!first) {
			first.emplace(word);
			return false;
		}
		if (word == *first) {
			return false;
		}
		lowered.assign(word);
		for (char &c : lowered) {
			c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
		}
		bool kept = std::binary_search(tables.begin(), tables.end(), lowered) || meta_holds(weighted, lowered) ||
		            meta_holds(reseeded, lowered);
		return kept && !reserved(lowered);
	};
	return sql_scan::any_table_word(text, facts, names_kept).value_or(true);
}

} // namespace

bool upkeep_may_apply(nb::handle proxy, sql_scan::TextView text, const sql_scan::TextFacts &facts) {
	ConnectionProxy &p = proxy_of(proxy);
	if (p.model.is_none()) {
		return false; // keeps no views
	}
	if (!sql_scan::may_write_existing_table(text, facts)) {
		// Only a text whose words cannot be told simply may still name the engine's functions.
		auto no_word = [](std::string_view) { return false; };
		return !sql_scan::any_table_word(text, facts, no_word).has_value();
	}
	return names_kept_table(proxy, p, text, facts);
}

bool write_may_reach_views(nb::handle proxy, std::string_view ascii, const sql_scan::TextFacts &facts) {
	ConnectionProxy &p = proxy_of(proxy);
	return !p.model.is_none() && names_kept_table(proxy, p, ascii, facts);
}

} // namespace kelvo::fivm_upkeep
