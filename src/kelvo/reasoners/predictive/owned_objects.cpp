/*
 * Guards the tables and views a run writes by using their SQL comment as the record of who made
 * them. A catalog lookup finds what holds a name, and its comment must equal the fixed prefix plus
 * the purpose, or a ValueError stops the call before any statement has changed the database.
 * Creation then keeps one order: drop an earlier object of the other kind, run the caller's
 * CREATE, write the mark. Nothing is remembered between calls, so each decision rests on a fresh
 * read or on a result the caller passes in.
 */
#include "kelvo/reasoners/predictive/owned_objects.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/database/load/sql_text.hpp"

#include <optional>

namespace kelvo::predictive {

namespace {

// Stored in users' databases as part of each mark: with another prefix, objects made by earlier
// runs would be refused as foreign.
constexpr const char *kMarkPrefix = "kelvo_duckdb ";

std::string mark_of(const OwnedObject &o) {
	return kMarkPrefix + o.purpose;
}

struct Found {
	ObjectKind kind;
	std::optional<std::string> comment;
};

// What holds the name where an unqualified statement would find it: the current schema of the
// current database, or a temporary object, which a read would take first.
std::optional<Found> find_object(nb::handle con, const std::string &name) {
	std::string where = " WHERE lower(%s) = lower(" + sql_string_literal(name) +
	                    ") AND schema_name = current_schema() AND database_name IN (current_database(), 'temp')";
	// Replaces the first "%s" only. That is the column's place, since it stands before the name
	// literal, so a name that itself contains "%s" stays intact.
	auto clause = [&](const char *column) {
		std::string out = where;
		out.replace(out.find("%s"), 2, column);
		return out;
	};
	std::string sql = "SELECT 0, comment FROM duckdb_tables()" + clause("table_name") +
	                  " UNION ALL SELECT 1, comment FROM duckdb_views()" + clause("view_name") + " AND NOT internal";
	nb::object row = fetch_one(con, nb::str(sql.data(), sql.size()));
	if (row.is_none()) {
		return std::nullopt;
	}
	Found f{nb::cast<int>(row[0]) == 0 ? ObjectKind::Table : ObjectKind::View, std::nullopt};
	if (!row[1].is_none()) {
		f.comment = text_of(row[1]);
	}
	return f;
}

const char *kind_word(ObjectKind kind) {
	return kind == ObjectKind::Table ? "TABLE" : "VIEW";
}

std::optional<Found> checked(nb::handle con, const OwnedObject &o, const std::string &caller) {
	std::optional<Found> found = find_object(con, o.name);
	// An object without a comment holds nullopt, which never equals a mark, so it is refused too.
	// The purpose counts as well: "kelvo_duckdb flatten view" does not pass for the purpose
	// "prediction table".
	if (found && found->comment != mark_of(o)) {
		std::string what = found->kind == ObjectKind::Table ? "a table" : "a view";
		raise_error(PyExc_ValueError, caller + ": " + what + " named " + repr_text(nb::str(o.name.c_str())) +
		                                  " already exists and is not a " + o.purpose +
		                                  " this library made; it is left as it is. Drop or rename it, or give "
		                                  "this run another name.");
	}
	return found;
}

} // namespace

void check_owned(nb::handle con, const std::vector<OwnedObject> &objects, const std::string &caller) {
	for (const OwnedObject &o : objects) {
		checked(con, o, caller);
	}
}

std::optional<ObjectKind> owned_kind(nb::handle con, const OwnedObject &o, const std::string &caller) {
	std::optional<Found> found = checked(con, o, caller);
	return found ? std::optional<ObjectKind>(found->kind) : std::nullopt;
}

namespace {

// An object of the wanted kind is left in place, so the caller's CREATE must cope with it, as
// CREATE OR REPLACE does.
void drop_other_kind(nb::handle con, const OwnedObject &o, ObjectKind kind, std::optional<ObjectKind> found) {
	if (found && *found != kind) {
		std::string sql = std::string("DROP ") + kind_word(*found) + " " + quote_identifier(o.name) + ";";
		run_statement(con, sql);
	}
}

} // namespace

void clear_owned(nb::handle con, const OwnedObject &o, ObjectKind kind, const std::string &caller) {
	drop_other_kind(con, o, kind, owned_kind(con, o, caller));
}

void mark_owned(nb::handle con, const OwnedObject &o, ObjectKind kind) {
	std::string sql = std::string("COMMENT ON ") + kind_word(kind) + " " + quote_identifier(o.name) + " IS " +
	                  sql_string_literal(mark_of(o)) + ";";
	run_statement(con, sql);
}

// Does not check the mark itself: `found` must come from owned_kind for this same object, with
// nothing in between that could make or drop it. The mark comes last because COMMENT ON needs the
// object to exist.
void create_owned(nb::handle con, const OwnedObject &o, ObjectKind kind, const std::string &create,
                  std::optional<ObjectKind> found) {
	drop_other_kind(con, o, kind, found);
	run_statement(con, create);
	mark_owned(con, o, kind);
}

void create_owned(nb::handle con, const OwnedObject &o, ObjectKind kind, const std::string &create,
                  const std::string &caller) {
	create_owned(con, o, kind, create, owned_kind(con, o, caller));
}

} // namespace kelvo::predictive
