/*
 * Works out from a statement's text which table it writes and how its rows can be learned, then
 * passes such rows on to the views over that table. returning_target answers for the shapes whose
 * rows a RETURNING can report, and whole_table_target covers writes it turns down;
 * any_statement_is_intercepted tries them in that order. rows_matching_update must run before the
 * UPDATE itself, since it reads the rows as they still stand. The propagate and reseed functions
 * take rows already fetched and do nothing when the table has no matching views.
 */
#include "kelvo/rules/fivm/write_target.hpp"
#include "kelvo/rules/fivm/engine_calls.hpp"
#include "kelvo/rules/fivm/upkeep.hpp"
#include "kelvo/rules/fivm/upkeep_reads.hpp"
#include "kelvo/rules/fivm/view_lookups.hpp"
#include "kelvo/rules/fivm/weighted_upkeep.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/database/proxy/connection_proxy.hpp"
#include "kelvo/database/proxy/instance_entries.hpp"
#include "kelvo/database/proxy/statement_text.hpp"
#include "kelvo/database/proxy/write_shapes.hpp"

namespace kelvo::fivm_upkeep {

// Gives (table, op, boolean views, qualifier, alias), or None when the statement is not of a shape
// handled here. op is 1 for an insert, 0 for an UPDATE and -1 for the other matched write; only an
// UPDATE can fill the last two. The view list may be empty, so a tuple alone does not mean there
// is work.
nb::object returning_target(nb::handle proxy, nb::handle written) {
	if (!keeps_views(proxy)) {
		return nb::none();
	}
	nb::object query = without_comments(written);
	sql_scan::Text text = scan_text(query);
	if (sql_scan::has_comment_or_returning_outside_literals(text)) {
		return nb::none();
	}
	sql_scan::Text stripped = sql_scan::strip_leading_ctes(text);
	if (!sql_scan::is_write_statement(stripped)) {
		return nb::none();
	}
	if (auto target = sql_scan::match_returning_target(stripped)) {
		// RETURNING gives the row as the upsert left it, not the values it replaced, so the old
		// row could not be retracted from it.
		if (sql_scan::upsert_updates(text)) {
			return nb::none();
		}
		nb::object table = py_text(target->table);
		int op = target->insert ? 1 : -1;
		return nb::make_tuple(table, op, boolean_views_for(proxy, table), nb::none(), nb::none());
	}
	auto target = sql_scan::match_update_target(stripped);
	if (!target) {
		return nb::none();
	}
	auto text_or_none = [](const std::optional<sql_scan::Text> &t) -> nb::object {
		return t ? nb::object(py_text(*t)) : nb::none();
	};
	nb::object table = py_text(target->table);
	return nb::make_tuple(table, 0, boolean_views_for(proxy, table), text_or_none(target->qualifier),
	                      text_or_none(target->alias));
}

bool any_statement_is_intercepted(nb::handle proxy, nb::handle parts) {
	for (nb::handle part : parts) {
		nb::object target = returning_target(proxy, part);
		if (!target.is_none() && (truthy(target[2]) || has_weighted_views(proxy, target[0]))) {
			return true;
		}
		// None from returning_target also stands for a proxy that keeps no views, hence the second
		// question before the statement is scanned again.
		if (target.is_none() && keeps_views(proxy)) {
			auto whole = whole_table_target(part, false);
			if (whole && keeps_views_over(proxy, whole->first)) {
				return true;
			}
		}
	}
	return false;
}

// Selects the rows an UPDATE is about to change by reusing its WHERE. None means they could not be
// read this way, which is not the same as an empty result, where the UPDATE matches nothing.
nb::object rows_matching_update(nb::handle proxy, nb::handle written, nb::handle table, nb::handle args,
                                nb::handle schema, nb::handle alias) {
	sql_scan::WhereSplit w = sql_scan::split_top_level_where(scan_text(without_comments(written)));
	if (!w.before) {
		return nb::none();
	}
	// UPDATE ... FROM joins other rows in; a FROM inside parentheses is a subquery's own.
	if (sql_scan::from_at_top_level(*w.before)) {
		return nb::none();
	}
	nb::object params = nb::borrow(args);
	// Parameters may come spread out or as one list or tuple: args of ([5, 7],) become [5, 7].
	if (nb::len(args) == 1 && (nb::isinstance<nb::list>(args[0]) || nb::isinstance<nb::tuple>(args[0]))) {
		params = args[0];
	}
	std::string ref = quote_identifier(text_of(table));
	if (!schema.is_none() && truthy(schema)) {
		// The qualifier as the statement writes it: a schema, or a catalog and a schema.
		ref = text_of(schema) + "." + ref;
	}
	// The predicate is reused word for word and may name the alias, so the read has to declare it
	// too.
	if (!alias.is_none() && truthy(alias)) {
		ref += " AS \"" + text_of(alias) + "\"";
	}
	// Before the caller's statement, in its session and so in its transaction: the session is the
	// calling thread's alone, and the read is fetched whole under the statement lock.
	nb::object on = statement_connection(proxy_of(proxy));
	try {
		if (!w.predicate) {
			return rows_of(on, "SELECT * FROM " + ref);
		}
		nb::object query = nb::str((std::string("SELECT * FROM ") + ref + " WHERE ").c_str()) + py_text(*w.predicate);
		size_t n = nb::len(params);
		if (n == 0) {
			return rows_of(on, query);
		}
		if (n < w.placeholders) {
			return nb::none();
		}
		// The placeholders ahead of the WHERE belong to the SET part and are dropped: for SET a =
		// ?, b = ? WHERE id = ? with parameters 1, 2, 7, placeholders is 2 and only 7 is passed
		// on.
		nb::list rest;
		for (size_t i = w.placeholders; i < n; ++i) {
			rest.append(params[i]);
		}
		return rows_of(on, query, rest);
	} catch (nb::python_error &e) {
		if (!is_ordinary(e)) {
			throw;
		}
		return nb::none();
	}
}

void propagate_rows(nb::handle proxy, nb::handle table, nb::handle multiplicity, nb::handle rows, nb::handle views) {
	if (!rows.is_valid() || rows.is_none() || nb::len(rows) == 0 || nb::len(views) == 0) {
		return;
	}
	nb::object cols = table_columns(proxy, table);
	if (cols.is_none()) {
		return;
	}
	register_layout(proxy, table, cols);
	size_t width = nb::len(cols);
	// The rows up to the first of another width, as they would go one by one.
	std::vector<nb::object> texts;
	for (nb::handle row : rows) {
		if (nb::len(row) != width) {
			break;
		}
		texts.push_back(texts_of(row));
	}
	propagate_boolean_rows(proxy, table, nb::cast<int>(multiplicity), texts, views);
}

bool has_weighted_views(nb::handle proxy, nb::handle table) {
	return !meta_entries(proxy, "_fivm_weighted_bridge_meta", table).is_none();
}

void propagate_weighted_rows(nb::handle proxy, nb::handle table, int multiplicity, nb::handle old_rows,
                             nb::handle rows) {
	// Asked first so that a table without weighted views does not cost a column look-up;
	// weighted_rows_in reads the entries again for itself.
	if (meta_entries(proxy, "_fivm_weighted_bridge_meta", table).is_none()) {
		return;
	}
	weighted_rows_in(proxy, table, table_columns(proxy, table), multiplicity, old_rows, rows);
}

bool has_reseed_entries(nb::handle proxy, nb::handle table) {
	return !meta_entries(proxy, "_fivm_base_rule_reseed_meta", table).is_none();
}

void reseed_rows(nb::handle proxy, nb::handle table, nb::handle rows) {
	if (meta_entries(proxy, "_fivm_base_rule_reseed_meta", table).is_none() || !rows.is_valid() || rows.is_none()) {
		return;
	}
	reseed_rows_in(proxy, table, table_columns(proxy, table), rows);
}

// Whether the model keeps views over `table` that the proxy maintains from its rows.
bool keeps_views_over(nb::handle proxy, nb::handle table) {
	return nb::len(boolean_views_for(proxy, table)) > 0 || has_weighted_views(proxy, table) ||
	       has_reseed_entries(proxy, table);
}

// The table the write names, bare and as written, when it is one whose rows only the table tells.
std::optional<std::pair<nb::object, nb::object>> whole_table_target(nb::handle written, bool update_unread) {
	nb::object query = without_comments(written);
	sql_scan::Text text = scan_text(query);
	sql_scan::Text stripped = sql_scan::strip_leading_ctes(text);
	auto ref = sql_scan::match_whole_table_write(stripped);
	if (ref) {
		return std::make_pair(nb::object(py_text(ref->table)), nb::object(py_text(ref->ref)));
	}
	if (!sql_scan::is_write_statement(stripped)) {
		return std::nullopt;
	}
	// An upsert that updates and a write with its own RETURNING are shapes returning_target
	// declines, so they count here in either mode; update_unread lets the remaining writes through
	// as well.
	if (!update_unread && !sql_scan::upsert_updates(text) && !sql_scan::returning_outside_literals(text)) {
		return std::nullopt;
	}
	ref = sql_scan::match_write_ref(stripped);
	if (!ref) {
		return std::nullopt;
	}
	return std::make_pair(nb::object(py_text(ref->table)), nb::object(py_text(ref->ref)));
}

} // namespace kelvo::fivm_upkeep
