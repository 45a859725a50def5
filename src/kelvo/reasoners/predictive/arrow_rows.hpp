#pragma once
// Columns read once through the Arrow C stream interface (common/core/arrow_stream.hpp) into plain
// vectors, so that loops over nodes, edges and feature values read memory instead of calling the
// data library per column or per row.
#include "kelvo/common/core/python.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo::predictive {

// What a column's values were read as: whole numbers (integers that fit in int64), reals (32- and
// 64-bit floating point), UTF-8 texts, or nothing (any other type, which its reader takes through
// the data library instead).
enum class ArrowKind { Whole, Real, Text, Other };

struct ArrowColumn {
	std::string name;
	ArrowKind kind = ArrowKind::Other;
	// One entry per row in the vector of the column's kind; a null row holds 0 or "".
	std::vector<int64_t> whole;
	std::vector<double> real;
	std::vector<std::string> text;
	std::vector<bool> null; // empty when no row is null
	int64_t rows = 0;
	int64_t null_count = 0;

	bool is_null(int64_t row) const {
		return !null.empty() && null[static_cast<size_t>(row)];
	}
};

// Every column of a table (a stream of record batches).
std::vector<ArrowColumn> read_arrow_table(nb::handle table);

// One column (a stream of arrays of one type, as a chunked array gives it).
ArrowColumn read_arrow_column(nb::handle column);

} // namespace kelvo::predictive
