#include "kelvo/reasoners/prescriptive/highs_model.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interrupts.hpp"

#include <nanobind/ndarray.h>

namespace kelvo {

namespace {

// A vector handed to HiGHS as a numpy array that owns it.
template <class T>
nb::object to_numpy(std::vector<T> values) {
	auto *heap = new std::vector<T>(std::move(values));
	nb::capsule owner(heap, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
	size_t shape[1] = {heap->size()};
	return nb::ndarray<nb::numpy, T, nb::ndim<1>>(heap->data(), 1, shape, owner).cast();
}

// highspy gives its vectors as lists.
nb::list list_of(nb::handle values) {
	return PyList_CheckExact(values.ptr()) ? nb::borrow<nb::list>(values) : nb::list(values);
}

std::vector<double> doubles(nb::handle values) {
	std::vector<double> out;
	nb::list items = list_of(values);
	out.reserve(items.size());
	for (nb::handle v : items) {
		out.push_back(PyFloat_CheckExact(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : nb::cast<double>(v));
	}
	return out;
}

int number(nb::handle status) {
	return nb::cast<int>(nb::int_(status));
}

nb::module_ core() {
	return nb::module_::import_("highspy._core");
}

} // namespace

const char *basis_text(int s) {
	using namespace highs_status;
	return s == kBasic   ? "BASIC"
	       : s == kLower ? "AT_LOWER"
	       : s == kUpper ? "AT_UPPER"
	       : s == kZero  ? "ZERO"
	                     : "NONBASIC";
}

// The core class: the Python wrapper adds callbacks we do not use, and prints a banner.
HighsModel::HighsModel() : highs_(core().attr("_Highs")()) {
	set_option_ = highs_.attr("setOptionValue");
	get_option_ = highs_.attr("getOptionValue");
	pass_model_ = highs_.attr("passModel");
	run_ = highs_.attr("run");
	model_status_ = highs_.attr("getModelStatus");
	get_solution_ = highs_.attr("getSolution");
	get_basis_ = highs_.attr("getBasis");
	get_info_ = highs_.attr("getInfoValue");
	add_row_ = highs_.attr("addRow");
	get_iis_ = highs_.attr("getIis");
	set_callback_ = highs_.attr("setCallback");
	start_callback_ = highs_.attr("startCallback");
	set_option("output_flag", false);
}

void HighsModel::set_option(const char *name, bool value) const {
	set_option_(name, value);
}

void HighsModel::set_option(const char *name, int value) const {
	set_option_(name, value);
}

void HighsModel::set_option(const char *name, double value) const {
	set_option_(name, value);
}

void HighsModel::set_option(const char *name, const char *value) const {
	set_option_(name, value);
}

double HighsModel::double_option(const char *name) const {
	return nb::cast<double>(nb::borrow<nb::tuple>(get_option_(name))[1]);
}

bool HighsModel::pass(HighsArrays a) const {
	// Sizes first: the arrays are moved into the call.
	int cols = int(a.cost.size()), rows = int(a.row_lo.size()), nz = int(a.value.size());
	nb::object status =
	    pass_model_(cols, rows, nz, 1, a.sense, a.offset, to_numpy(std::move(a.cost)), to_numpy(std::move(a.col_lo)),
		            to_numpy(std::move(a.col_hi)), to_numpy(std::move(a.row_lo)), to_numpy(std::move(a.row_hi)),
		            to_numpy(std::move(a.start)), to_numpy(std::move(a.index)), to_numpy(std::move(a.value)),
		            to_numpy(std::move(a.integrality)));
	return number(status) >= 0;
}

// HiGHS holds the calling thread until it returns, so a signal's handler runs in its interrupt
// callbacks (the simplex's, the interior point's and the branch and bound's): one that raises
// stops the solve there, and what it raised goes on once HiGHS returned.
int HighsModel::run() const {
	PendingInterrupt pending;
	nb::object callback = nb::cpp_function(
	    [&pending](nb::handle, nb::handle, nb::handle, nb::handle data_in, nb::handle) {
		    if (!data_in.is_none() && pending.check()) {
			    nb::setattr(data_in, "user_interrupt", nb::bool_(true));
		    }
	    },
	    nb::arg("type"), nb::arg("message"), nb::arg("data_out").none(), nb::arg("data_in").none(),
	    nb::arg("user_data").none());
	set_callback_(callback, nb::none());
	nb::object kinds = core().attr("cb").attr("HighsCallbackType");
	for (const char *kind : {"kCallbackSimplexInterrupt", "kCallbackIpmInterrupt", "kCallbackMipInterrupt"}) {
		start_callback_(kinds.attr(kind));
	}
	try {
		run_();
	} catch (...) {
		set_callback_(nb::none(), nb::none());
		throw;
	}
	// Released before `pending` goes: the callback holds it.
	set_callback_(nb::none(), nb::none());
	callback.reset();
	pending.raise_if_pending();
	return number(model_status_());
}

// Each field of highspy's solution converts the whole vector when read: only those asked are.
HighsModel::Solution HighsModel::solution() const {
	nb::object got = get_solution_();
	return {nb::cast<bool>(got.attr("value_valid")), doubles(got.attr("col_value"))};
}

HighsModel::Duals HighsModel::duals() const {
	nb::object got = get_solution_();
	return {doubles(got.attr("col_dual")), doubles(got.attr("row_dual"))};
}

std::vector<int> HighsModel::col_basis() const {
	std::vector<int> out;
	nb::list statuses = list_of(get_basis_().attr("col_status"));
	out.reserve(statuses.size());
	// A status's `value` reads in half the time of its int(), and a basis has a status per column.
	nb::str value("value");
	for (nb::handle s : statuses) {
		nb::object number = nb::steal(PyObject_GetAttr(s.ptr(), value.ptr()));
		if (!number.is_valid()) {
			throw nb::python_error();
		}
		out.push_back(nb::cast<int>(number));
	}
	return out;
}

double HighsModel::info(const char *name) const {
	return nb::cast<double>(nb::borrow<nb::tuple>(get_info_(name))[1]);
}

void HighsModel::add_row(double lo, double hi, std::vector<int32_t> index, std::vector<double> value) const {
	int nz = int(index.size());
	add_row_(lo, hi, nz, to_numpy(std::move(index)), to_numpy(std::move(value)));
}

std::vector<int64_t> HighsModel::conflict_rows() const {
	nb::tuple got = nb::borrow<nb::tuple>(get_iis_());
	std::vector<int64_t> out;
	for (nb::handle r : got[1].attr("row_index_")) {
		out.push_back(nb::cast<int64_t>(r));
	}
	return out;
}

} // namespace kelvo
