#pragma once
// What the view upkeep reads off a write's text when DuckDB cannot tell it the rows: the table a
// write names, the rows of an INSERT's VALUES, the equalities of a DELETE's or UPDATE's WHERE, and
// whether a FROM or RETURNING stands outside literals. Each reader gives exactly what the proxy
// module's pattern named beside it gives, as sql_scan.hpp's statement shapes do: keywords and the
// patterns' [A-Za-z] compare as IGNORECASE does (İ and ı match i, K matches k, ſ matches s),
// blanks are Unicode white space, `.` is any character but a newline unless DOTALL is named, and
// `$` is the end or a last newline. "Searched" readers find the leftmost match, as `search` does;
// the others look at the text's start, as `match` does. Names are given as the groups give them:
// without the double quotes around them.
#include "kelvo/database/proxy/sql_scan.hpp"

#include <optional>
#include <vector>

namespace kelvo::sql_scan {

// _FIVM_INSERT_PATTERN (IGNORECASE, DOTALL), searched: INSERT INTO t [(columns)] VALUES (...),
// the columns as the list writes them, the values from their first parenthesis to the text's end.
struct InsertValues {
	Text table;
	std::optional<Text> columns;
	Text values;
};
std::optional<InsertValues> search_insert_values(TextView s);

// _FIVM_INSERT_SELECT_PATTERN (IGNORECASE, DOTALL), searched: INSERT INTO t [(columns)] SELECT ...,
// the query without a trailing semicolon and blanks.
struct InsertSelect {
	Text table;
	std::optional<Text> columns;
	Text query;
};
std::optional<InsertSelect> search_insert_select(TextView s);

// _FIVM_DELETE_PATTERN (IGNORECASE), searched: DELETE FROM t WHERE predicate.
struct DeleteWhere {
	Text table;
	Text predicate;
};
std::optional<DeleteWhere> search_delete_where(TextView s);

// _FIVM_UPDATE_PATTERN (IGNORECASE), searched: UPDATE t SET assignments WHERE predicate, with no
// FROM or WHERE word inside the assignments.
struct UpdateWhere {
	Text table;
	Text assignments;
	Text predicate;
};
std::optional<UpdateWhere> search_update_where(TextView s);

// _FIVM_EQUALITY_PATTERN (letter case exact): column = value, the value without blanks around it.
struct Equality {
	Text column;
	Text value;
};
std::optional<Equality> match_equality(TextView s);

// The pieces of the text between its _FIVM_AND_SPLIT matches (" AND " with any blanks), as
// re.split gives them.
std::vector<Text> split_and(TextView s);

// _FIVM_RETURNING_TARGET_RE: the table of an INSERT INTO or DELETE FROM, after up to two
// qualifiers, and which of the two the statement is.
struct ReturningTarget {
	bool insert;
	Text table;
};
std::optional<ReturningTarget> match_returning_target(TextView s);

// _FIVM_UPDATE_TARGET_RE: UPDATE [qualifier.]t [[AS] alias] SET, the qualifier (one or two names
// and the dot between, as written) and the alias when there are some.
struct UpdateTarget {
	std::optional<Text> qualifier;
	Text table;
	std::optional<Text> alias;
};
std::optional<UpdateTarget> match_update_target(TextView s);

// A table as a write names it: `ref` as written (qualifiers and quotes included), `table` its last
// name.
struct TableRef {
	Text ref;
	Text table;
};
// _FIVM_WRITE_REF_RE: the table of an INSERT INTO, DELETE FROM or UPDATE.
std::optional<TableRef> match_write_ref(TextView s);
// _FIVM_WHOLE_TABLE_WRITE_RE: the table of a TRUNCATE, DROP TABLE, CREATE OR REPLACE TABLE,
// CREATE TABLE ... AS or COPY.
std::optional<TableRef> match_whole_table_write(TextView s);

// _FIVM_UPSERT_DO_UPDATE_RE (IGNORECASE, DOTALL), searched: ON CONFLICT ... DO UPDATE with no DO
// NOTHING between, or INSERT OR REPLACE.
bool upsert_updates(TextView s);

// The tables of the writes in the text (_FIVM_ANY_WRITE_TARGET_RE, every match in text order)
// whose match starts outside literals; of every match when the text cannot be scanned.
std::vector<Text> write_targets_outside_literals(TextView s);
// Whether the word FROM (_BARE_FROM_RE) stands outside literals and parentheses; true when the
// text cannot be scanned and holds one.
bool from_at_top_level(TextView s);
// Whether the word RETURNING (_FIVM_RETURNING_RE) starts outside literals, or at all when the text
// cannot be scanned.
bool returning_outside_literals(TextView s);

// _FIVM_CREATE_VIEW_RE, searched.
bool mentions_view_creation(TextView s);
// The names of _FIVM_CREATE_VIEW_NAME_RE's matches: each view created by name, in text order.
std::vector<Text> created_view_names(TextView s);

// The text without the white space around it, as str.strip() leaves it.
TextView stripped(TextView s);
// The names of a column list ("a, \"b\""), each without its blanks and double quotes around it.
std::vector<Text> column_list_names(TextView list);
// The rows of an INSERT's VALUES text ("(1, 'a'), (2, 'b')"), each item unquoted; none when a
// row's tuple is not balanced.
std::vector<std::vector<Text>> values_rows(TextView values);

} // namespace kelvo::sql_scan
