/*
 * Judges foreign keys against the data a connection sees, then registers them through a SQL
 * function whose name comes from the engine's registration catalog. A key is four names in order:
 * child table, child column, parent table, parent column. Judging gives an orphan count, a NOT
 * NULL flag and a same-type flag per key; the orphan count can become a refusal text, and
 * registration sends the count and the NOT NULL flag as parameters. Several keys share one
 * statement in both steps, so keys, judgements and result columns are matched by position.
 */
#include "kelvo/catalog/fk_registration.hpp"

#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/statement_lock.hpp"
#include "kelvo/load/sql_text.hpp"
#include "vesk/catalog/catalog.hpp"
#include "vesk/catalog/registrations.hpp"
#include "vesk/common/error.hpp"

namespace kelvo {

namespace {

std::string name_at(nb::handle key, size_t i) {
	return text_of(nb::handle(key[i]));
}

// A subquery of one column's entry in the table's column list, its parameters appended to `params`.
std::string column_entry(nb::handle table, nb::handle column, const char *pragma_field, const char *listed_field,
                         nb::list &params) {
	const std::string name = text_of(table);
	params.append(table_info_can_name(name) ? nb::object(nb::str(quote_identifier(name).c_str())) : nb::borrow(table));
	params.append(column);
	// Both field expressions are aggregates, so either subquery yields one value, and NULL when no
	// column matches.
	if (table_info_can_name(name)) {
		return std::string("(SELECT ") + pragma_field + " FROM pragma_table_info(?) WHERE name = ?)";
	}
	return std::string("(SELECT ") + listed_field +
	       " FROM duckdb_columns() WHERE table_name = ? AND column_name = ? AND schema_name = current_schema() AND "
	       "database_name = current_database())";
}

// The three judging subqueries of one key, their parameters appended to `params`.
std::string judgement_columns(nb::handle key, nb::list &params) {
	const std::string ct = quote_identifier(name_at(key, 0)), cc = quote_identifier(name_at(key, 1));
	const std::string pt = quote_identifier(name_at(key, 2)), pc = quote_identifier(name_at(key, 3));
	// Each call appends two parameters, so these three must run in the order their text appears
	// below, giving six parameters per key. Separate statements fix that order; the operands of +
	// would not.
	std::string not_null = column_entry(key[0], key[1], "bool_and(\"notnull\")", "bool_and(NOT is_nullable)", params);
	std::string child_type = column_entry(key[0], key[1], "any_value(type)", "any_value(data_type)", params);
	std::string parent_type = column_entry(key[2], key[3], "any_value(type)", "any_value(data_type)", params);
	// Null child values are not orphans, and repeated ones count each time: child values 1, 2, 2,
	// NULL against a parent holding only 1 give 2. An unknown type makes the comparison NULL,
	// which coalesce turns into "same type".
	return "(SELECT count(*) FROM " + ct + " AS c WHERE c." + cc + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + pt +
	       " AS p WHERE p." + pc + " = c." + cc + ")), " + not_null + ", coalesce(" + child_type + " = " + parent_type +
	       ", true)";
}

const char *fk_function() {
	return vesk::catalog::registration(vesk::catalog::RegistrationKind::ForeignKey).name;
}

} // namespace

std::vector<FkJudgement> judge_foreign_keys(nb::handle con, const std::vector<nb::object> &keys) {
	std::vector<FkJudgement> out;
	if (keys.empty()) {
		return out;
	}
	nb::list params;
	std::string sql = "SELECT ";
	for (size_t i = 0; i < keys.size(); ++i) {
		sql += (i ? ", " : "") + judgement_columns(keys[i], params);
	}
	nb::object row = fetch_one(con, nb::str(sql.c_str(), sql.size()), params);
	// Each key owns three adjacent columns of the single row: key 0 has columns 0 to 2, key 1 has
	// 3 to 5.
	for (size_t i = 0; i < keys.size(); ++i) {
		FkJudgement j;
		nb::handle orphans = row[3 * i], not_null = row[3 * i + 1];
		j.orphans = nb::cast<std::int64_t>(orphans);
		// NULL here means the column's entry was not found, and the flag then stays unset rather
		// than false.
		if (!not_null.is_none()) {
			j.child_not_null = truthy(not_null);
		}
		j.same_type = truthy(row[3 * i + 2]);
		out.push_back(j);
	}
	return out;
}

// Leaves the decision and its wording to the engine's own check; an exception other than
// EngineError still propagates.
std::optional<std::string> fk_refusal(nb::handle key, const FkJudgement &judgement) {
	try {
		vesk::catalog::require_no_orphans({name_at(key, 0), name_at(key, 1)}, {name_at(key, 2), name_at(key, 3)},
		                                  judgement.orphans);
	} catch (const vesk::EngineError &e) {
		return std::string(e.what());
	}
	return std::nullopt;
}

// Needs a judgement for every key, at the same index. Orphan counts are passed on, not tested,
// here.
void register_judged_foreign_keys(nb::handle con, const std::vector<nb::object> &keys,
                                  const std::vector<FkJudgement> &judgements) {
	if (keys.empty()) {
		return;
	}
	nb::list params;
	std::string sql;
	for (size_t i = 0; i < keys.size(); ++i) {
		// A key whose column types differ is left out without an error; with three keys and the
		// middle one differing, the statement has two calls and 12 parameters.
		if (!judgements[i].same_type) {
			continue;
		}
		// Empty text, not i == 0, marks the first call, because the first keys may have been
		// skipped.
		sql += std::string(sql.empty() ? "SELECT " : ", ") + fk_function() +
		       "(?, ?, ?, ?, CAST(? AS BIGINT), CAST(? AS BOOLEAN))";
		for (size_t k = 0; k < 4; ++k) {
			params.append(nb::handle(keys[i][k]));
		}
		params.append(judgements[i].orphans);
		params.append(judgements[i].child_not_null ? nb::object(nb::bool_(*judgements[i].child_not_null)) : nb::none());
	}
	// All keys were skipped, so there is no statement to run.
	if (sql.empty()) {
		return;
	}
	// Fetched in full: an unfetched result is closed as a rollback when the next statement starts.
	fetch_all(con, nb::str(sql.c_str(), sql.size()), params);
}

// Judges on `data` and registers on `registrations`, which the caller may pass as different
// connections. A refusal raises ValueError before anything is registered.
void register_foreign_key(nb::handle registrations, nb::handle data, nb::handle key) {
	std::vector<nb::object> keys{nb::borrow(key)};
	std::vector<FkJudgement> judged = judge_foreign_keys(data, keys);
	if (std::optional<std::string> refusal = fk_refusal(key, judged[0])) {
		raise_error(PyExc_ValueError, *refusal);
	}
	register_judged_foreign_keys(registrations, keys, judged);
}

} // namespace kelvo
