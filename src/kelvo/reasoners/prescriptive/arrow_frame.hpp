#pragma once
// Typed columns handed to a statement through the Arrow C stream interface as they are, with no
// Python object made per value.
#include "kelvo/common/core/arrow_stream.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvo {

// A frame of typed columns that DuckDB scans when it is registered: it offers them as batches of
// the Arrow C stream interface, the buffers shared, never copied.
class ArrowFrame {
public:
	ArrowFrame &integers(std::string name, const std::vector<int64_t> &values);
	// Whole numbers, None being NULL.
	ArrowFrame &integers(std::string name, nb::handle values);
	ArrowFrame &reals(std::string name, const std::vector<double> &values);
	// The texts of the values (str as they are, others by str()), None being NULL.
	ArrowFrame &texts(std::string name, nb::handle values);
	ArrowFrame &texts(std::string name, const std::vector<std::string> &values);
	// The texts of `values` at `rows`, a row of -1 being NULL.
	ArrowFrame &texts(std::string name, const std::vector<std::string> &values, const std::vector<int64_t> &rows);
	// One text in every row.
	ArrowFrame &texts(std::string name, const std::string &text, size_t rows);

	// In slices of a fixed number of rows, which DuckDB scans on several threads: only where it
	// keeps the order of inserted rows, since it inserts the slices in any order otherwise.
	ArrowFrame &in_slices(bool sliced);

	// The stream, as `__arrow_c_stream__` hands it over: a capsule owning a fresh one each call.
	nb::object stream() const;

	struct Column {
		std::string name;
		char format = 'l'; // "l" int64, "g" double, "u" utf8
		std::vector<int64_t> integers;
		std::vector<double> reals;
		std::vector<int32_t> offsets;
		std::string data;
		std::vector<uint8_t> validity; // empty: no NULLs
		int64_t nulls = 0;
		size_t rows() const;
	};

private:
	std::shared_ptr<std::vector<Column>> columns_ = std::make_shared<std::vector<Column>>();
	bool sliced_ = false;
	Column &add(std::string name, char format);
};

void bind_arrow_frame(nb::module_ &m);

} // namespace kelvo
