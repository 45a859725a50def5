/*
 * Reads Arrow data batch by batch into growing C++ vectors. A column's kind is set from its schema
 * before the first batch, and each batch then appends to the vector of that kind. The kind changes
 * later in one case only, to Other when integers do not fit int64. The table reader and the
 * single-column reader share this path.
 */
#include "kelvo/reasoners/predictive/arrow_rows.hpp"

#include "kelvo/common/core/arrow_stream.hpp"

namespace kelvo::predictive {

namespace {

ArrowKind kind_of(arrow::Layout layout) {
	switch (layout) {
	case arrow::Layout::Signed:
	case arrow::Layout::Unsigned:
		return ArrowKind::Whole;
	case arrow::Layout::Float32:
	case arrow::Layout::Float64:
		return ArrowKind::Real;
	case arrow::Layout::Utf8:
	case arrow::Layout::LargeUtf8:
	case arrow::Layout::Utf8View:
		return ArrowKind::Text;
	case arrow::Layout::Boolean:
	case arrow::Layout::Map:
	case arrow::Layout::Other:
		break;
	}
	return ArrowKind::Other;
}

ArrowColumn column_of(const ArrowSchema &schema) {
	ArrowColumn c;
	c.name = schema.name ? schema.name : "";
	c.kind = kind_of(arrow::layout_of(schema));
	return c;
}

// Appends one array's rows to a column of its kind.
void append(ArrowColumn &c, const arrow::Values &v) {
	size_t start = static_cast<size_t>(c.rows);
	size_t n = v.size();
	c.rows += static_cast<int64_t>(n);
	// Rows are counted even for a column of no readable kind, so its length stays known while its
	// values and nulls are passed over.
	if (c.kind == ArrowKind::Other) {
		return;
	}
	if (v.has_nulls()) {
		// The mask starts at the first batch with nulls, and resize fills the earlier rows with
		// false. With two batches of 3 rows and a null at index 1 of the second, it grows to 6
		// entries and entry 4 is set.
		c.null.resize(static_cast<size_t>(c.rows), false);
		for (size_t i = 0; i < n; ++i) {
			if (v.null(i)) {
				c.null[start + i] = true;
				++c.null_count;
			}
		}
	} else if (!c.null.empty()) {
		c.null.resize(static_cast<size_t>(c.rows), false);
	}
	switch (c.kind) {
	case ArrowKind::Whole:
		if (!v.append_integers(c.whole)) {
			// Past int64: the column is read the data library's way.
			c.kind = ArrowKind::Other;
			c.whole.clear();
		}
		break;
	case ArrowKind::Real:
		v.append_reals(c.real);
		break;
	case ArrowKind::Text:
		c.text.reserve(start + n);
		for (size_t i = 0; i < n; ++i) {
			c.text.emplace_back(v.null(i) ? std::string_view() : v.text(i));
		}
		break;
	case ArrowKind::Other:
		break;
	}
}

} // namespace

std::vector<ArrowColumn> read_arrow_table(nb::handle table) {
	arrow::Batches batches(table);
	std::vector<ArrowColumn> columns;
	for (size_t i = 0; i < batches.width(); ++i) {
		columns.push_back(column_of(*batches.schema().children[i]));
	}
	while (batches.next()) {
		for (size_t i = 0; i < columns.size(); ++i) {
			append(columns[i], batches.column(i));
		}
	}
	return columns;
}

ArrowColumn read_arrow_column(nb::handle column) {
	arrow::Stream stream(column);
	ArrowColumn out = column_of(stream.schema());
	while (stream.next()) {
		append(out, arrow::Values(stream.schema(), stream.current()));
	}
	return out;
}

} // namespace kelvo::predictive
