#pragma once
// The incremental views of one database: their rules as conjunctive queries, the rows of the
// relations they read, and the upkeep of each view as single rows of those relations change.
// Not synchronised: the owner serialises calls.
#include "vesk/fivm/row_table.hpp"
#include "vesk/fivm/rule_sql.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::fivm {

enum class Semiring { boolean, tropical, real };

// How a column's values are read and compared: a declared type text falls into one of these.
enum class ValueKind { text, integer, floating, boolean };

struct Column {
	std::string name; // as declared
	std::string type; // upper-cased, as declared
	ValueKind kind = ValueKind::text;
};

// `"name" TYPE, ...`: split at top-level commas, doubled quotes undone. Throws EngineError naming
// `what` when a part has no name or no type.
std::vector<Column> read_columns(const std::string &what, const std::string &columns);

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

class View;

class Views {
public:
	Views();
	~Views();
	Views(const Views &) = delete;
	Views &operator=(const Views &) = delete;

	// Replaces a view of the same name (compared without case), its rules and state dropped.
	void create(const std::string &name, const std::string &columns, const std::string &sql,
	            const std::string &semiring);
	void add_rule(const std::string &view, const std::string &sql);
	void register_table(const std::string &table, const std::string &columns);
	// The base tables the view's rules read, lower-cased, in first-read order.
	std::vector<std::string> tables_of(const std::string &view) const;
	// The views reading `table` (compared without case), in creation order; Boolean ones only when
	// `boolean_only`.
	std::vector<std::string> views_for_table(const std::string &table, bool boolean_only) const;
	// Every base table some view's rules read, lower-cased, each once, in name order: a writer that
	// names none of them has no view to keep.
	std::vector<std::string> read_tables() const;

	// One row added (change 1) or removed (-1) in `relation`, a base table of the view or the view
	// itself; false only for an unknown view or relation with `missing_ok`. A refused change leaves
	// the view as it was. `max_rows` bounds the tuples across the view's relations.
	bool propagate(const std::string &view, const std::string &relation, int64_t change, const Row &row,
	               const Value &payload, bool missing_ok, int64_t max_rows);

	// Rows of one relation changed in turn, each with its payload, as one change: a refusal of any
	// row leaves the view as it was before the first.
	void propagate_rows(const std::string &view, const std::string &relation, int64_t change,
	                    const std::vector<Row> &rows, const std::vector<Value> &payloads, int64_t max_rows);

	struct Contents {
		std::vector<Column> columns;
		Semiring semiring = Semiring::boolean;
		std::vector<Row> rows;
		std::vector<double> payloads; // beside each row of a weighted view
		std::vector<int> changes;     // beside each row of a change record: 1 came, -1 went
	};
	Contents contents(const std::string &view) const;
	// The rows of a Boolean view that came (1) or went (-1) since the last call, each once; the
	// first call starts the record and gives none, so a view nobody asks keeps no record.
	Contents take_changes(const std::string &view);
	// The schema and semiring alone, for a table function's bind.
	Contents shape(const std::string &view) const;

private:
	View &find(const std::string &view) const;
	View *lookup(const std::string &view) const;

	std::vector<std::unique_ptr<View>> views_;          // in creation order
	std::map<std::string, std::vector<Column>> tables_; // lower-cased name
};

} // namespace vesk::fivm
