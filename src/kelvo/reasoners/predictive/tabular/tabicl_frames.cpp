/*
 * Forwards most helpers straight to one pandas or numpy method on the Python object passed in, so
 * an error raised there reaches the caller as a Python exception. Two helpers bring their result
 * over into C++ values instead: doubles_of as a vector and any_true as a bool.
 */
#include "kelvo/reasoners/predictive/tabular/tabicl_frames.hpp"

#include "kelvo/common/core/interp.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>

namespace kelvo::tabicl {

nb::object as_dtype(nb::handle values, nb::handle dtype) {
	return values.attr("astype")(dtype);
}

nb::object as_dtype(nb::handle values, const char *dtype) {
	return as_dtype(values, nb::str(dtype));
}

std::vector<double> doubles_of(nb::handle values) {
	arrays::Dense<double> array = arrays::f64_array(values);
	// The range is copied into the vector, so the result outlives the array and its buffer.
	return {array.data, array.data + array.size};
}

nb::object float_array(nb::handle values) {
	return values.attr("to_numpy")("dtype"_a = "float64");
}

nb::object frame_copy(nb::handle frame) {
	return frame.attr("copy")();
}

nb::object rows_where(nb::handle frame, nb::handle mask) {
	// pandas matches a boolean Series to the frame by index label, but a plain boolean array by
	// position.
	return frame.attr("loc")[mask];
}

nb::object renumbered(nb::handle frame) {
	// Without drop, pandas would keep the old index as an extra column.
	return frame.attr("reset_index")("drop"_a = true);
}

nb::object merged_on(nb::handle left, nb::handle right, nb::handle on, const char *how) {
	return left.attr("merge")(right, "on"_a = on, "how"_a = how);
}

nb::object merged_by(nb::handle left, nb::handle right, nb::handle left_on, nb::handle right_on, const char *how) {
	return left.attr("merge")(right, "left_on"_a = left_on, "right_on"_a = right_on, "how"_a = how);
}

nb::object columns_renamed(nb::handle frame, nb::handle renames) {
	return frame.attr("rename")("columns"_a = renames);
}

nb::object columns_dropped(nb::handle frame, nb::handle columns) {
	return frame.attr("drop")("columns"_a = columns);
}

nb::object missing(nb::handle values) {
	return values.attr("isna")();
}

nb::object present_values(nb::handle values) {
	return values.attr("dropna")();
}

nb::object filled(nb::handle values, nb::handle fill) {
	return values.attr("fillna")(fill);
}

nb::object is_in(nb::handle values, nb::handle among) {
	return values.attr("isin")(among);
}

bool any_true(nb::handle mask) {
	// An empty Series gives false.
	return truthy(mask.attr("any")());
}

} // namespace kelvo::tabicl
