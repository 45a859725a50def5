/*
 * Checks foreign keys against the stored data and registers them with the engine.
 * judge_foreign_keys gathers orphan counts, nullability and column types in one query, plus a
 * second one when types differ. fk_refusal turns a judgement into the engine's error text, and
 * register_judged_foreign_keys sends the keys with their judgements. Batch callers must drop
 * refused keys between those steps and keep keys and judgements at matching indexes;
 * register_foreign_key runs the whole sequence for one key.
 */
#include "kelvo/database/catalog/fk_registration.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "vesk/catalog/catalog.hpp"
#include "vesk/catalog/registrations.hpp"
#include "vesk/common/error.hpp"

#include <algorithm>
#include <cctype>

namespace kelvo {

namespace {

// A key is a sequence of child table, child column, parent table and parent column, at indexes 0
// to 3.
std::string name_at(nb::handle key, size_t i) {
	return text_of(nb::handle(key[i]));
}

// A subquery of one column's entry in the table's column list, its parameters appended to `params`.
std::string column_entry(nb::handle table, nb::handle column, const char *pragma_field, const char *listed_field,
                         nb::list &params) {
	const std::string name = text_of(table);
	params.append(table_info_can_name(name) ? nb::object(nb::str(quote_identifier(name).c_str())) : nb::borrow(table));
	params.append(column);
	if (table_info_can_name(name)) {
		return std::string("(SELECT ") + pragma_field + " FROM pragma_table_info(?) WHERE name = ?)";
	}
	return std::string("(SELECT ") + listed_field +
	       " FROM duckdb_columns() WHERE table_name = ? AND column_name = ? AND schema_name = current_schema() AND "
	       "database_name = current_database())";
}

// Must match the number of columns judgement_columns selects: key 2 starts at column 8 and its
// parent type is column 11.
constexpr size_t kJudgementColumns = 4;

// The judging subqueries of one key (orphans, NOT NULL, the child's and the parent's column
// types), their parameters appended to `params`.
std::string judgement_columns(nb::handle key, nb::list &params) {
	const std::string ct = quote_identifier(name_at(key, 0)), cc = quote_identifier(name_at(key, 1));
	const std::string pt = quote_identifier(name_at(key, 2)), pc = quote_identifier(name_at(key, 3));
	// Built in separate statements because each call appends its parameters, and these must follow
	// the order of the placeholders. The orphan count has none.
	std::string not_null = column_entry(key[0], key[1], "bool_and(\"notnull\")", "bool_and(NOT is_nullable)", params);
	std::string child_type = column_entry(key[0], key[1], "any_value(type)", "any_value(data_type)", params);
	std::string parent_type = column_entry(key[2], key[3], "any_value(type)", "any_value(data_type)", params);
	// A NULL child value is no orphan: child values 1, 2 and NULL against a parent holding only 1
	// count as one.
	return "(SELECT count(*) FROM " + ct + " AS c WHERE c." + cc + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + pt +
	       " AS p WHERE p." + pc + " = c." + cc + ")), " + not_null + ", " + child_type + ", " + parent_type;
}

// Whether the engine takes `type` as a type to read a key as: its words, digits and
// parenthesised arguments.
bool plain_type_name(const std::string &type) {
	// The type is pasted into the SQL text, since a cast target cannot be a parameter.
	// DECIMAL(18,3) passes; INTEGER[] does not, because of its brackets.
	return !type.empty() && std::all_of(type.begin(), type.end(), [](unsigned char c) {
		return std::isalnum(c) || c == '_' || c == ' ' || c == '(' || c == ')' || c == ',';
	});
}

// A subquery counting the child's rows whose parent the join finds but whose value, converted to
// the parent's type, is not that parent's key (text keys '01' and 1 are equal to the join).
std::string unfaithful_reads(nb::handle key, const std::string &parent_type) {
	const std::string ct = quote_identifier(name_at(key, 0)), cc = quote_identifier(name_at(key, 1));
	const std::string pt = quote_identifier(name_at(key, 2)), pc = quote_identifier(name_at(key, 3));
	// TRY_CAST gives NULL for a value it cannot convert, and IS DISTINCT FROM counts that row
	// where <> would drop it. An integer child 1 joined to a text parent '01' also counts, as it
	// converts to '1'.
	return "(SELECT count(*) FROM " + ct + " AS c JOIN " + pt + " AS p ON p." + pc + " = c." + cc + " WHERE p." + pc +
	       " IS DISTINCT FROM TRY_CAST(c." + cc + " AS " + parent_type + "))";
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
	// One row answers for all keys, so an error in one key's subquery fails the whole call.
	nb::object row = fetch_one(con, nb::str(sql.c_str(), sql.size()), params);
	std::vector<size_t> converted; // keys whose child column is of another type than the parent's
	std::string conversions;
	for (size_t i = 0; i < keys.size(); ++i) {
		FkJudgement j;
		nb::handle orphans = row[kJudgementColumns * i], not_null = row[kJudgementColumns * i + 1];
		nb::handle child_type = row[kJudgementColumns * i + 2], parent_type = row[kJudgementColumns * i + 3];
		j.orphans = nb::cast<std::int64_t>(orphans);
		// NULL means the column's entry was not found; child_not_null then stays unset and is
		// registered as NULL.
		if (!not_null.is_none()) {
			j.child_not_null = truthy(not_null);
		}
		// Types are compared by name, and read_as is set only when both are known and differ.
		if (!child_type.is_none() && !parent_type.is_none() && text_of(child_type) != text_of(parent_type)) {
			j.read_as = text_of(parent_type);
			j.readable_in_place = plain_type_name(*j.read_as);
			// Another type name stays unreadable in place and is left out of the second query.
			if (j.readable_in_place) {
				conversions += (conversions.empty() ? "SELECT " : ", ") + unfaithful_reads(keys[i], *j.read_as);
				converted.push_back(i);
			}
		}
		out.push_back(j);
	}
	if (!converted.empty()) {
		nb::object counts = fetch_one(con, nb::str(conversions.c_str(), conversions.size()), nb::list());
		for (size_t k = 0; k < converted.size(); ++k) {
			// Count k belongs to key converted[k]: if keys 1 and 3 were converted, counts[1] is
			// for key 3. A single mismatched row makes the key unreadable in place.
			out[converted[k]].readable_in_place = nb::cast<std::int64_t>(counts[k]) == 0;
		}
	}
	return out;
}

// Returns the message of the engine's own orphan check, or nothing when the key is accepted. Other
// exceptions pass through.
std::optional<std::string> fk_refusal(nb::handle key, const FkJudgement &judgement) {
	try {
		vesk::catalog::require_no_orphans({name_at(key, 0), name_at(key, 1)}, {name_at(key, 2), name_at(key, 3)},
		                                  judgement.orphans);
	} catch (const vesk::EngineError &e) {
		return std::string(e.what());
	}
	return std::nullopt;
}

void register_judged_foreign_keys(nb::handle con, const std::vector<nb::object> &keys,
                                  const std::vector<FkJudgement> &judgements) {
	if (keys.empty()) {
		return;
	}
	nb::list params;
	std::string sql;
	for (size_t i = 0; i < keys.size(); ++i) {
		// Passed over without an error; if this leaves no key, no statement is sent.
		if (!judgements[i].readable_in_place) {
			continue;
		}
		// The separator depends on sql being empty, not on i, because key 0 may have been skipped.
		// The casts give the last three arguments a type even when None is bound.
		sql += std::string(sql.empty() ? "SELECT " : ", ") + fk_function() +
		       "(?, ?, ?, ?, CAST(? AS BIGINT), CAST(? AS BOOLEAN), CAST(? AS VARCHAR))";
		for (size_t k = 0; k < 4; ++k) {
			params.append(nb::handle(keys[i][k]));
		}
		params.append(judgements[i].orphans);
		params.append(judgements[i].child_not_null ? nb::object(nb::bool_(*judgements[i].child_not_null)) : nb::none());
		params.append(judgements[i].read_as ? nb::object(nb::str(judgements[i].read_as->c_str())) : nb::none());
	}
	if (sql.empty()) {
		return;
	}
	// Fetched in full: an unfetched result is closed as a rollback when the next statement starts.
	fetch_all(con, nb::str(sql.c_str(), sql.size()), params);
}

// Judges on data but writes through registrations, which may be another connection. A refusal
// raises ValueError before anything is registered.
void register_foreign_key(nb::handle registrations, nb::handle data, nb::handle key) {
	std::vector<nb::object> keys{nb::borrow(key)};
	std::vector<FkJudgement> judged = judge_foreign_keys(data, keys);
	if (std::optional<std::string> refusal = fk_refusal(key, judged[0])) {
		raise_error(PyExc_ValueError, *refusal);
	}
	register_judged_foreign_keys(registrations, keys, judged);
}

} // namespace kelvo
