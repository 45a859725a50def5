// tabfm_fit_predict(task, train_name, test_name, model, features, opts, threads, lib, is_train,
// pos, y, x_train, x_test): the aggregate the table macros feed. Context rows carry a label and
// x_train, test rows a position and x_test; both STRUCTs hold the listed features with their own
// types. It returns one STRUCT(pos, code, value, score, proba, error) per test row, ordered by pos,
// or one that carries only its refusal: a refusal raised from the statement would abort the
// caller's open transaction, so the macros hand it on for the caller to raise.
//
// Every row of a call goes to one state (vesk/ext/heap_states.hpp): one ungrouped call, the
// macros' shape.
#include "tabfm/ext/call.hpp"
#include "tabfm/ext/functions.hpp"
#include "tabfm/model/model.hpp"
#include "vesk/ext/heap_states.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tabfm {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 4 GiB, the limit check_bytes puts on each matrix of doubles.
constexpr uint64_t kMaxMatrixBytes = uint64_t{4} << 30;
// The values are the argument positions in the data chunk, so their order has to match the order
// in which register_fit_predict adds the parameters.
enum Arg { kTask, kTrain, kTest, kModelArg, kFeatures, kOpts, kThreads, kLib, kIsTrain, kPos, kY, kXTrain, kXTest };

// DuckDB gives a null mask pointer when every row of the vector is valid.
bool valid(duckdb_vector v, idx_t row) {
	uint64_t *validity = duckdb_vector_get_validity(v);
	return !validity || duckdb_validity_row_is_valid(validity, row);
}

// The view points into the vector's memory, so it must be copied to outlive the chunk.
std::string_view text_at(duckdb_vector v, idx_t row) {
	auto *s = static_cast<duckdb_string_t *>(duckdb_vector_get_data(v)) + row;
	return {duckdb_string_t_data(s), duckdb_string_t_length(*s)};
}

template <class T>
T value_at(duckdb_vector v, idx_t row) {
	return static_cast<const T *>(duckdb_vector_get_data(v))[row];
}

// Copies the eight call arguments of one row out of the chunk. A NULL text, list element or option
// value becomes an empty string, a NULL list or map becomes an empty one, and NULL threads leave
// the default of 1.
Call read_call(duckdb_data_chunk input, idx_t row) {
	auto vec = [&](Arg a) { return duckdb_data_chunk_get_vector(input, a); };
	auto text = [&](Arg a) { return valid(vec(a), row) ? std::string(text_at(vec(a), row)) : std::string(); };
	Call c{text(kTask), text(kTrain), text(kTest), text(kModelArg), text(kLib), {}, {}, 1};
	if (valid(vec(kThreads), row)) {
		c.threads = value_at<int64_t>(vec(kThreads), row);
	}
	duckdb_vector features = vec(kFeatures);
	if (valid(features, row)) {
		const auto e = value_at<duckdb_list_entry>(features, row);
		duckdb_vector child = duckdb_list_vector_get_child(features);
		// A list row is a range of the shared child vector, so i indexes the child and not the
		// row: an entry with offset 4 and length 3 covers the children 4, 5 and 6.
		for (idx_t i = e.offset; i < e.offset + e.length; ++i) {
			c.features.emplace_back(valid(child, i) ? text_at(child, i) : std::string_view());
		}
	}
	duckdb_vector opts = vec(kOpts);
	if (valid(opts, row)) {
		const auto e = value_at<duckdb_list_entry>(opts, row);
		// A MAP is laid out as a list of structs, with the keys as child 0 and the values as child
		// 1.
		duckdb_vector entry = duckdb_list_vector_get_child(opts);
		duckdb_vector keys = duckdb_struct_vector_get_child(entry, 0);
		duckdb_vector values = duckdb_struct_vector_get_child(entry, 1);
		for (idx_t i = e.offset; i < e.offset + e.length; ++i) {
			c.opts.emplace_back(std::string(text_at(keys, i)),
			                    valid(values, i) ? std::string(text_at(values, i)) : std::string());
		}
	}
	return c;
}

// A VARCHAR's bytes as DuckDB lays them out: up to 12 inline, else behind a pointer.
std::string_view bytes_of(const duckdb_string_t &s) {
	// For a short string the view points into `s` itself, which is why `s` is taken by reference
	// and has to outlive the view.
	const uint32_t n = s.value.inlined.length;
	return {n <= 12 ? s.value.inlined.inlined : s.value.pointer.ptr, n};
}

// One vector's data and validity, taken once per chunk, so that a row is read without a call.
template <class T>
struct Column {
	const T *data;
	const uint64_t *validity;

	explicit Column(duckdb_vector v)
	    : data(static_cast<const T *>(duckdb_vector_get_data(v))), validity(duckdb_vector_get_validity(v)) {
	}
	// The mask holds one bit per row in 64-bit words, with 1 for valid: row 70 is bit 6 of word 1.
	// The data of an invalid row is not meaningful.
	bool valid(idx_t row) const {
		return !validity || ((validity[row / 64] >> (row % 64)) & 1);
	}
	const T &operator[](idx_t row) const {
		return data[row];
	}
};

// The call arguments of one chunk. Constant arguments share their strings' bytes and their
// lists' entries, so a row whose bytes equal the previous row's needs no reading.
struct CallColumns {
	std::vector<Column<duckdb_string_t>> texts;
	std::vector<Column<duckdb_list_entry>> lists;
	Column<int64_t> threads;

	explicit CallColumns(duckdb_data_chunk input) : threads(duckdb_data_chunk_get_vector(input, kThreads)) {
		for (Arg a : {kTask, kTrain, kTest, kModelArg, kLib}) {
			texts.emplace_back(duckdb_data_chunk_get_vector(input, a));
		}
		for (Arg a : {kFeatures, kOpts}) {
			lists.emplace_back(duckdb_data_chunk_get_vector(input, a));
		}
	}

	// Needs row >= 1. A false answer only costs a read and a full comparison of the Call, so equal
	// arguments stored in different places do no harm.
	bool same_as_previous(idx_t row) const {
		for (const auto &c : texts) {
			// Compares the string headers and not the text behind them: equal headers hold the
			// same inline bytes or the same length and pointer.
			if (c.valid(row) != c.valid(row - 1) || std::memcmp(&c[row], &c[row - 1], sizeof(duckdb_string_t)) != 0) {
				return false;
			}
		}
		for (const auto &c : lists) {
			if (c.valid(row) != c.valid(row - 1) || c[row].offset != c[row - 1].offset ||
			    c[row].length != c[row - 1].length) {
				return false;
			}
		}
		return threads.valid(row) == threads.valid(row - 1) && threads[row] == threads[row - 1];
	}
};

double hugeint_value(duckdb_hugeint h) {
	return static_cast<double>(h.upper) * 18446744073709551616.0 + static_cast<double>(h.lower);
}

double uhugeint_value(duckdb_uhugeint u) {
	return static_cast<double>(u.upper) * 18446744073709551616.0 + static_cast<double>(u.lower);
}

// Appends the `picked` rows of a column of T, each `convert`ed; NULL is NaN.
template <class T, class Convert>
void append_as(duckdb_vector v, const std::vector<idx_t> &picked, std::vector<double> &out, Convert convert) {
	const Column<T> column(v);
	// The output grows by one slot per picked row, NULL or not, so that each field of a side keeps
	// the same length and an index names the same row in all of them.
	const size_t at = out.size();
	out.resize(at + picked.size());
	double *to = out.data() + at;
	// Without a mask no row can be NULL, so this loop skips the test for each row.
	if (!column.validity) {
		for (idx_t row : picked) {
			*to++ = convert(column[row]);
		}
		return;
	}
	for (idx_t row : picked) {
		*to++ = column.valid(row) ? convert(column[row]) : kNaN;
	}
}

template <class T>
void append_plain(duckdb_vector v, const std::vector<idx_t> &picked, std::vector<double> &out) {
	append_as<T>(v, picked, out, [](T x) { return static_cast<double>(x); });
}

// A numeric field's rows as doubles: one loop per type, so that no row asks for its type.
void append_numbers(const Field &f, duckdb_vector v, const std::vector<idx_t> &picked, std::vector<double> &out) {
	const double scale = f.decimal_scale;
	switch (f.type) {
	case DUCKDB_TYPE_BOOLEAN:
		return append_as<bool>(v, picked, out, [](bool x) { return x ? 1.0 : 0.0; });
	case DUCKDB_TYPE_TINYINT:
		return append_plain<int8_t>(v, picked, out);
	case DUCKDB_TYPE_SMALLINT:
		return append_plain<int16_t>(v, picked, out);
	case DUCKDB_TYPE_INTEGER:
	// A DATE is stored as an int32_t of days, so it is read like an INTEGER and stays in days.
	case DUCKDB_TYPE_DATE:
		return append_plain<int32_t>(v, picked, out);
	case DUCKDB_TYPE_BIGINT:
	case DUCKDB_TYPE_TIMESTAMP_S:
		return append_plain<int64_t>(v, picked, out);
	case DUCKDB_TYPE_UTINYINT:
		return append_plain<uint8_t>(v, picked, out);
	case DUCKDB_TYPE_USMALLINT:
		return append_plain<uint16_t>(v, picked, out);
	case DUCKDB_TYPE_UINTEGER:
		return append_plain<uint32_t>(v, picked, out);
	case DUCKDB_TYPE_UBIGINT:
		return append_plain<uint64_t>(v, picked, out);
	case DUCKDB_TYPE_HUGEINT:
		return append_as<duckdb_hugeint>(v, picked, out, hugeint_value);
	case DUCKDB_TYPE_UHUGEINT:
		return append_as<duckdb_uhugeint>(v, picked, out, uhugeint_value);
	case DUCKDB_TYPE_FLOAT:
		return append_plain<float>(v, picked, out);
	case DUCKDB_TYPE_DOUBLE:
		return append_plain<double>(v, picked, out);
	// The timestamp types all come out in seconds, whatever unit they are stored in: 1500000
	// microseconds and 1500 milliseconds both give 1.5. TIMESTAMP_S already holds seconds and is
	// read as it is.
	case DUCKDB_TYPE_TIMESTAMP:
	case DUCKDB_TYPE_TIMESTAMP_TZ:
		return append_as<int64_t>(v, picked, out, [](int64_t x) { return static_cast<double>(x) / 1e6; });
	case DUCKDB_TYPE_TIMESTAMP_MS:
		return append_as<int64_t>(v, picked, out, [](int64_t x) { return static_cast<double>(x) / 1e3; });
	case DUCKDB_TYPE_TIMESTAMP_NS:
		return append_as<int64_t>(v, picked, out, [](int64_t x) { return static_cast<double>(x) / 1e9; });
	case DUCKDB_TYPE_DECIMAL:
		// The stored integer has to be read at its real width before it is divided by the scale;
		// the default case is the 128-bit storage.
		switch (f.decimal_internal) {
		case DUCKDB_TYPE_SMALLINT:
			return append_as<int16_t>(v, picked, out, [&](int16_t x) { return x / scale; });
		case DUCKDB_TYPE_INTEGER:
			return append_as<int32_t>(v, picked, out, [&](int32_t x) { return x / scale; });
		case DUCKDB_TYPE_BIGINT:
			return append_as<int64_t>(v, picked, out, [&](int64_t x) { return static_cast<double>(x) / scale; });
		default:
			return append_as<duckdb_hugeint>(v, picked, out,
			                                 [&](duckdb_hugeint x) { return hugeint_value(x) / scale; });
		}
	default:
		// Still adds one value per row, so that this field does not fall out of step with the
		// others.
		out.insert(out.end(), picked.size(), kNaN);
	}
}

std::string uuid_text(duckdb_hugeint h) {
	// Stored with the top bit flipped so that signed order is the text's order.
	const uint64_t hi = static_cast<uint64_t>(h.upper) ^ (uint64_t{1} << 63);
	const uint64_t lo = h.lower;
	static const char *digits = "0123456789abcdef";
	std::string out;
	for (int i = 0; i < 32; ++i) {
		const uint64_t word = i < 16 ? hi : lo;
		// Picks one hex digit at a time from the highest down: digit 0 uses shift 60 of the high
		// word, digit 15 shift 0, and digit 16 starts again at shift 60 of the low word.
		const int shift = 60 - 4 * (i % 16);
		out += digits[(word >> shift) & 0xF];
		// Puts the dashes after 8, 12, 16 and 20 digits, which gives the usual 8-4-4-4-12 groups.
		if (i == 7 || i == 11 || i == 15 || i == 19) {
			out += '-';
		}
	}
	return out;
}

// DuckDB stores ENUM codes in the smallest unsigned type that fits the dictionary, so the width
// has to come from the field's description.
uint64_t enum_code(const Field &f, duckdb_vector v, idx_t row) {
	if (f.enum_internal == DUCKDB_TYPE_UTINYINT) {
		return value_at<uint8_t>(v, row);
	}
	if (f.enum_internal == DUCKDB_TYPE_USMALLINT) {
		return value_at<uint16_t>(v, row);
	}
	return value_at<uint32_t>(v, row);
}

// A text field's `picked` rows by their text forms.
void append_texts(const Field &f, duckdb_vector v, const std::vector<idx_t> &picked, TextGatherer &out) {
	// For UUID and ENUM vectors only the validity of this column is used. Their data has another
	// element type and is read through value_at or enum_code.
	const Column<duckdb_string_t> column(v);
	for (idx_t row : picked) {
		if (!column.valid(row)) {
			out.add_null();
		} else if (f.type == DUCKDB_TYPE_UUID) {
			out.add(uuid_text(value_at<duckdb_hugeint>(v, row)));
		} else if (f.type == DUCKDB_TYPE_ENUM) {
			// at() checks the code against the dictionary and throws instead of reading past its
			// end.
			out.add(f.enum_values.at(enum_code(f, v, row)));
		} else {
			out.add(bytes_of(column[row]));
		}
	}
}

// The values one side has gathered for one field.
struct Gathered {
	// Only one of the two is filled, by the field's Kind; an Unused field leaves both empty.
	std::vector<double> numbers;
	TextGatherer texts;
};

// The rows gathered for one view, stored by column. values[i] belongs to fields[i], and
// describe_struct has to run before add, which loops over the described fields.
struct Side {
	bool described = false;
	std::vector<Field> fields;
	std::vector<Gathered> values;
	size_t rows = 0;

	void describe_struct(duckdb_vector v) {
		if (described) {
			return;
		}
		duckdb_logical_type t = duckdb_vector_get_column_type(v);
		// The logical type is owned here, so it is destroyed on the refusal path too before the
		// exception goes on.
		try {
			fields = struct_fields(t);
		} catch (...) {
			duckdb_destroy_logical_type(&t);
			throw;
		}
		duckdb_destroy_logical_type(&t);
		values.resize(fields.size());
		described = true;
	}

	// Appends the chunk's `picked` rows, one field at a time.
	void add(duckdb_vector v, const std::vector<idx_t> &picked) {
		for (size_t i = 0; i < fields.size(); ++i) {
			const Field &f = fields[i];
			if (f.kind == Kind::Unused) {
				continue;
			}
			// Struct children share the parent's row numbers, so `picked` applies to the children
			// unchanged.
			duckdb_vector child = duckdb_struct_vector_get_child(v, i);
			if (f.kind == Kind::Number) {
				append_numbers(f, child, picked, values[i].numbers);
			} else {
				append_texts(f, child, picked, values[i].texts);
			}
		}
		rows += picked.size();
	}

	// Appends the other side's rows after this side's, and takes the other over whole when this
	// one has seen no chunk. Both have to describe the same STRUCT type, since fields are paired
	// by index.
	void merge(Side &&other) {
		if (!other.described) {
			return;
		}
		if (!described) {
			*this = std::move(other);
			return;
		}
		for (size_t i = 0; i < values.size(); ++i) {
			auto &to = values[i];
			auto &from = other.values[i];
			to.numbers.insert(to.numbers.end(), from.numbers.begin(), from.numbers.end());
			to.texts.merge(std::move(from.texts));
		}
		rows += other.rows;
	}
};

// Everything gathered for one call. labels[i] belongs to row i of `train` and positions[i] to row
// i of `test`, so rows must be added and merged on both in the same order. Once `error` is set,
// nothing else in the state counts.
struct State {
	bool has_call = false;
	Call call;
	Plan plan;
	const LightGbm *lightgbm = nullptr;
	Side train, test;
	std::vector<double> labels;
	std::vector<int64_t> positions;
	std::optional<std::string> error; // the first refusal; the rows after it are not kept

	// Keeps the first reason and drops the gathered rows, which also frees the memory of the two
	// sides.
	void refuse(const std::string &why) {
		if (!error) {
			error = why;
		}
		train = Side();
		test = Side();
		labels.clear();
		positions.clear();
	}

	// Joins a partial state into this one. A refusal on either side decides the result, with this
	// state's own first, and a state that never saw a row adds nothing.
	void merge(State &&other) {
		if (error) {
			return;
		}
		if (other.error) {
			refuse(*other.error);
			return;
		}
		if (!other.has_call) {
			return;
		}
		if (has_call && !(call == other.call)) {
			refuse("tabfm_fit_predict: its first eight arguments differ between rows");
			return;
		}
		// When both states hold a call, the calls are equal here, so taking over the other's call,
		// plan and library changes nothing; otherwise this is how an empty state gets them.
		call = std::move(other.call);
		plan = std::move(other.plan);
		lightgbm = other.lightgbm;
		has_call = true;
		train.merge(std::move(other.train));
		test.merge(std::move(other.test));
		labels.insert(labels.end(), other.labels.begin(), other.labels.end());
		positions.insert(positions.end(), other.positions.begin(), other.positions.end());
	}
};

using States = vesk::HeapStates<State>;

// The bound is checked on 8 bytes per cell: 10,000,000 rows by 53 columns are 4,240,000,000 bytes
// and pass, while 54 columns are 4,320,000,000 and are refused. Row counts beyond an int32_t are
// refused as well.
void check_bytes(const std::string &who, const std::string &what, size_t rows, size_t cols) {
	const uint64_t bytes = static_cast<uint64_t>(rows) * cols * sizeof(double);
	if (bytes > kMaxMatrixBytes || rows > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
		throw std::runtime_error(who + ": " + what + " (" + std::to_string(rows) + " rows, " + std::to_string(cols) +
		                         " columns) is above 4 GiB");
	}
}

// What a call's rows give, in the test rows' order; refusals here depend on the rows.
std::vector<Prediction> run(State &st) {
	// Fits on the context rows and predicts the test rows. The gathered cells are moved out of the
	// state to avoid a second copy of large columns, so the state is spent afterwards.
	const Call &c = st.call;
	const Plan &plan = st.plan;
	const std::string who = function_name(c);
	if (st.labels.empty()) {
		throw std::runtime_error(who + ": view " + quoted(c.train) +
		                         " has no context row (no row whose target is not NULL)");
	}
	FitOptions fit;
	fit.task = plan.task;
	if (fit.task == Task::Classification) {
		double top = 0.0;
		for (double y : st.labels) {
			top = std::max(top, y);
		}
		// A class index names one of the call's classes, and each class has a context row.
		if (top >= static_cast<double>(st.labels.size())) {
			throw std::runtime_error(who + ": the class index " + std::to_string(static_cast<uint64_t>(top)) +
			                         " passes the " + std::to_string(st.labels.size()) + " context rows");
		}
		// Class indexes start at 0, so the labels 0, 2, 1 give a top of 2 and 3 classes. The
		// labels 0 and 5 were refused above, because 5 is not below the 2 context rows.
		fit.classes = static_cast<size_t>(top) + 1;
		check_bytes(who, "the class probabilities of view " + quoted(c.test), st.positions.size(), fit.classes);
		check_bytes(who, "the class scores of view " + quoted(c.train), st.labels.size(), fit.classes);
	}
	// The sizes are checked before encode builds the matrices, so an oversized call ends in a
	// readable refusal and not in a failed allocation.
	check_bytes(who, "the matrix of view " + quoted(c.train), st.labels.size(), plan.predictors.size());
	check_bytes(who, "the matrix of view " + quoted(c.test), st.positions.size(), plan.predictors.size());

	std::vector<Predictor> predictors;
	for (const Use &use : plan.predictors) {
		Predictor p;
		p.name = use.name;
		p.text = use.text;
		// Moving is possible because plan_call lists each feature once and leaves the row id out,
		// so no field is needed by two predictors. Of numbers and texts, the one that does not fit
		// the field's kind is empty.
		p.train = std::move(st.train.values[use.train].numbers);
		p.train_text = std::move(st.train.values[use.train].texts.cells);
		p.test = std::move(st.test.values[use.test].numbers);
		p.test_text = std::move(st.test.values[use.test].texts.cells);
		predictors.push_back(std::move(p));
	}
	std::optional<std::vector<double>> row_ids;
	if (plan.row_ids) {
		row_ids = std::move(st.train.values[*plan.row_ids].numbers);
	}
	Matrix train, test;
	encode(predictors, train, test);
	std::vector<size_t> order = context_order(train, st.labels, row_ids);
	if (plan.options.context_rows) {
		order = sample_context(std::move(order), static_cast<uint64_t>(plan.options.seed),
		                       static_cast<size_t>(*plan.options.context_rows));
	}
	Matrix context;
	std::vector<double> labels;
	// The order is usable as it stands only if it names every train row at its own place; a sample
	// with fewer rows fails on the size alone.
	bool in_order = order.size() == train.rows;
	for (size_t r = 0; in_order && r < order.size(); ++r) {
		in_order = order[r] == r;
	}
	if (in_order) {
		// The rows came in the context's order, as an estimator's numbered views give them.
		context = std::move(train);
		labels = std::move(st.labels);
	} else {
		// Builds the context row by row from the order: with the order 2, 0, 1 the first context
		// row is train row 2. Labels are picked by the same index, so that they stay with their
		// rows.
		context = Matrix{order.size(), train.cols, std::vector<double>(order.size() * train.cols)};
		labels.resize(order.size());
		for (size_t r = 0; r < order.size(); ++r) {
			std::memcpy(context.data.data() + r * train.cols, train.data.data() + order[r] * train.cols,
			            train.cols * sizeof(double));
			labels[r] = st.labels[order[r]];
		}
	}
	fit.seed = plan.options.seed;
	fit.threads = c.threads;
	fit.lightgbm = st.lightgbm;
	try {
		// The test matrix keeps the order in which the rows arrived; answer puts the predictions
		// in position order.
		return fit_predict(fit, context, labels, test);
	} catch (const std::runtime_error &e) {
		throw std::runtime_error(who + "(" + quoted(c.train) + "): " + e.what());
	}
}

const Standin &standin_of(duckdb_function_info info) {
	// The extra info points to the handle that register_fit_predict put on the heap: the first
	// dereference gives the handle, the second the object it shares.
	return **static_cast<const StandinHandle *>(duckdb_aggregate_function_get_extra_info(info));
}

// A call's arguments are checked when its first row arrives: its plan, and its library.
void take_call(State &st, Call call, const Standin &standin) {
	// Uses the field lists of both sides, so describe_struct has to have run for each of them.
	st.plan = plan_call(call, st.train.fields, st.test.fields);
	try {
		st.lightgbm = standin.library(call.lib);
	} catch (const std::runtime_error &e) {
		throw std::runtime_error(std::string("tabfm_fit_predict: ") + e.what());
	}
	// Set only after the plan and the library were accepted, so has_call means that all three are
	// usable.
	st.call = std::move(call);
	st.has_call = true;
}

void update(duckdb_function_info info, duckdb_data_chunk input, duckdb_aggregate_state *states) {
	States::update(info, input, states, [&](State *st, idx_t n) {
		duckdb_vector x_train = duckdb_data_chunk_get_vector(input, kXTrain);
		duckdb_vector x_test = duckdb_data_chunk_get_vector(input, kXTest);
		const Column<bool> is_train(duckdb_data_chunk_get_vector(input, kIsTrain));
		const Column<int64_t> pos(duckdb_data_chunk_get_vector(input, kPos));
		const Column<double> y(duckdb_data_chunk_get_vector(input, kY));
		// Only the validity of these two is used, to see whether the whole STRUCT is NULL. The
		// element type is a placeholder, as a STRUCT vector keeps its values in its children.
		const Column<uint8_t> train_valid(x_train), test_valid(x_test);
		const CallColumns call_columns(input);
		// Has to come before the row loop, since take_call plans against these fields on the first
		// row.
		st->train.describe_struct(x_train);
		st->test.describe_struct(x_test);
		std::vector<idx_t> train_rows, test_rows;
		for (idx_t row = 0; row < n; ++row) {
			// Reading and comparing a whole Call for each row would be costly. Row 0 is always
			// read, because it has no previous row in this chunk and may follow rows from another
			// one.
			if (row == 0 || !call_columns.same_as_previous(row)) {
				Call call = read_call(input, row);
				if (!st->has_call) {
					take_call(*st, std::move(call), standin_of(info));
				} else if (!(call == st->call)) {
					throw std::runtime_error("tabfm_fit_predict: its first eight arguments differ between rows");
				}
			}
			if (is_train.valid(row) && is_train[row]) {
				// A train row without a label or without features is left out silently: it cannot
				// serve as context.
				if (y.valid(row) && train_valid.valid(row)) {
					const double label = y[row];
					// Written as a negation so that NaN, for which each comparison is false, is
					// refused too. Regression labels are not restricted here.
					if (st->plan.task == Task::Classification && !(label >= 0 && std::floor(label) == label)) {
						throw std::runtime_error("tabfm_fit_predict: the class index " + std::to_string(label) +
						                         " of a context row is not a whole number of 0 or more");
					}
					st->labels.push_back(label);
					train_rows.push_back(row);
				}
			} else {
				// A row whose is_train is NULL also lands here and counts as a test row. It cannot
				// be skipped like a train row, since the caller expects an answer for it.
				if (!pos.valid(row) || !test_valid.valid(row)) {
					throw std::runtime_error("tabfm_fit_predict: a test row has no position or no features");
				}
				st->positions.push_back(pos[row]);
				test_rows.push_back(row);
			}
		}
		// The loop above only picks row numbers; the cells are then copied column by column. The
		// picked rows are in the order of the labels and positions just pushed, which keeps them
		// aligned.
		st->train.add(x_train, train_rows);
		st->test.add(x_test, test_rows);
	});
}

// One call's answer: its predictions by position, or the refusal its rows met.
struct Answer {
	std::vector<std::pair<int64_t, Prediction>> rows;
	std::optional<std::string> error;
};

// Turns the refusals that run throws into data, so that finalize can write them as a row.
// Duplicate positions are checked before the fit, so that a call that must fail does not pay for
// it.
Answer answer(State &st) {
	Answer out;
	if (st.error) {
		out.error = st.error;
		return out;
	}
	try {
		std::vector<size_t> order(st.positions.size());
		for (size_t r = 0; r < order.size(); ++r) {
			order[r] = r;
		}
		// Sorts indexes and not the rows: the positions 7, 3, 5 give the order 1, 2, 0. Equal
		// positions end up next to each other, so comparing neighbours finds every duplicate.
		std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return st.positions[a] < st.positions[b]; });
		for (size_t r = 1; r < order.size(); ++r) {
			if (st.positions[order[r]] == st.positions[order[r - 1]]) {
				throw std::runtime_error("tabfm_fit_predict: the position " + std::to_string(st.positions[order[r]]) +
				                         " is given to two test rows");
			}
		}
		std::vector<Prediction> predictions = run(st);
		// Predictions come in arrival order, so r picks both the position and its prediction; the
		// rows come out in ascending position.
		for (size_t r : order) {
			out.rows.emplace_back(st.positions[r], std::move(predictions[r]));
		}
	} catch (const std::exception &e) {
		out.rows.clear();
		out.error = e.what();
	}
	return out;
}

// Works in two passes. The first computes all answers and counts their rows and probabilities, the
// second writes them. This way the child vectors are sized once, before any pointer into them is
// taken.
void finalize(duckdb_function_info info, duckdb_aggregate_state *source, duckdb_vector result, idx_t count,
              idx_t offset) {
	try {
		std::vector<Answer> all(count);
		idx_t total = 0, total_proba = 0;
		for (idx_t i = 0; i < count; ++i) {
			State *st = States::slot(source[i]);
			// A state with no call or no test rows is not fitted and gives an empty list, not a
			// refusal.
			if (st && (st->error || (st->has_call && !st->positions.empty()))) {
				all[i] = answer(*st);
			}
			for (const auto &[position, p] : all[i].rows) {
				total_proba += p.proba.size();
			}
			// A refusal takes up one output row; its list of predictions is empty and added no
			// probabilities above.
			total += all[i].error ? 1 : all[i].rows.size();
		}
		auto *entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(result));
		// The child vector may already hold entries, so new ones are appended after them and list
		// offsets count from there.
		const idx_t base = duckdb_list_vector_get_size(result);
		duckdb_list_vector_reserve(result, base + total);
		duckdb_list_vector_set_size(result, base + total);
		duckdb_vector row = duckdb_list_vector_get_child(result);
		// The mask pointer may be null until the vector is told to make it writable, and rows can
		// be set invalid only through a real mask. It is fetched after the resize, which may move
		// the memory.
		auto member = [&](idx_t i) {
			duckdb_vector v = duckdb_struct_vector_get_child(row, i);
			duckdb_vector_ensure_validity_writable(v);
			return std::pair{v, duckdb_vector_get_validity(v)};
		};
		auto [pos, pos_valid] = member(0);
		auto [code, code_valid] = member(1);
		auto [value, value_valid] = member(2);
		auto [score, score_valid] = member(3);
		auto [proba, proba_valid] = member(4);
		auto [error, error_valid] = member(5);
		auto *f_pos = static_cast<int64_t *>(duckdb_vector_get_data(pos));
		auto *f_code = static_cast<int32_t *>(duckdb_vector_get_data(code));
		auto *f_value = static_cast<double *>(duckdb_vector_get_data(value));
		auto *f_score = static_cast<double *>(duckdb_vector_get_data(score));
		// proba is a list inside the struct with a child vector of its own, so it needs its own
		// base, reserve and size. Only then are its data pointers fetched.
		const idx_t proba_base = duckdb_list_vector_get_size(proba);
		duckdb_list_vector_reserve(proba, proba_base + total_proba);
		duckdb_list_vector_set_size(proba, proba_base + total_proba);
		auto *proba_entries = static_cast<duckdb_list_entry *>(duckdb_vector_get_data(proba));
		auto *proba_values = static_cast<double *>(duckdb_vector_get_data(duckdb_list_vector_get_child(proba)));
		// `at` walks the output rows and `pat` the probability values. Three rows with two
		// probabilities each, starting from 0, get the proba entries {0, 2}, {2, 2} and {4, 2}.
		idx_t at = base, pat = proba_base;
		for (idx_t i = 0; i < count; ++i) {
			const Answer &a = all[i];
			if (a.error) {
				// One row of the refusal alone, so that the caller can read it and raise it.
				entries[offset + i] = {at, 1};
				for (uint64_t *v : {pos_valid, code_valid, value_valid, score_valid, proba_valid}) {
					duckdb_validity_set_row_invalid(v, at);
				}
				// The entry is written even though the row is NULL, so that it never holds a stray
				// offset and length.
				proba_entries[at] = {pat, 0};
				duckdb_vector_assign_string_element_len(error, at, a.error->data(), a.error->size());
				++at;
				continue;
			}
			entries[offset + i] = {at, a.rows.size()};
			for (const auto &[position, p] : a.rows) {
				f_pos[at] = position;
				f_code[at] = p.code;
				f_value[at] = p.value;
				duckdb_validity_set_row_invalid(error_valid, at);
				if (p.score) {
					f_score[at] = *p.score;
				} else {
					duckdb_validity_set_row_invalid(score_valid, at);
				}
				if (p.proba.empty()) {
					duckdb_validity_set_row_invalid(proba_valid, at);
					proba_entries[at] = {pat, 0};
				} else {
					// The entry takes `pat` before the loop below moves it on, so it points at
					// this row's first probability.
					proba_entries[at] = {pat, p.proba.size()};
					for (double v : p.proba) {
						proba_values[pat++] = v;
					}
				}
				++at;
			}
		}
	} catch (const std::exception &e) {
		// An exception must not leave a callback that DuckDB calls through its C API, so it is
		// reported through the function info.
		duckdb_aggregate_function_set_error(info, e.what());
	}
}

// finalize reaches these members by number, from pos as 0 to error as 5, so a change of order here
// has to be made there as well.
duckdb_logical_type result_type() {
	auto type = [](duckdb_type t) { return duckdb_create_logical_type(t); };
	return vesk::struct_list_type({{"pos", type(DUCKDB_TYPE_BIGINT)},
	                               {"code", type(DUCKDB_TYPE_INTEGER)},
	                               {"value", type(DUCKDB_TYPE_DOUBLE)},
	                               {"score", type(DUCKDB_TYPE_DOUBLE)},
	                               {"proba", vesk::double_list_type()},
	                               {"error", type(DUCKDB_TYPE_VARCHAR)}});
}

} // namespace

bool register_fit_predict(duckdb_connection con, duckdb_extension_info info, duckdb_extension_access *access,
                          const StandinHandle &standin) {
	duckdb_aggregate_function f = duckdb_create_aggregate_function();
	duckdb_aggregate_function_set_name(f, "tabfm_fit_predict");
	// The function owns this heap copy of the handle and is given the deleter for it, so the
	// shared object stays alive as long as the function may need it.
	duckdb_aggregate_function_set_extra_info(f, new StandinHandle(standin), delete_standin_handle);
	// Adding a parameter does not take over the logical type, so it is destroyed right after.
	auto add = [&](duckdb_logical_type lt) {
		duckdb_aggregate_function_add_parameter(f, lt);
		duckdb_destroy_logical_type(&lt);
	};
	auto plain = [](duckdb_type t) { return duckdb_create_logical_type(t); };
	// The parameters follow the order of Arg, starting with task, train, test and model.
	for (int i = 0; i < 4; ++i) {
		add(plain(DUCKDB_TYPE_VARCHAR));
	}
	// `text` serves as both the list's element and the map's key. The composed types do not take
	// it over, so it is released only after both have been made.
	duckdb_logical_type text = plain(DUCKDB_TYPE_VARCHAR);
	add(duckdb_create_list_type(text));
	duckdb_logical_type text2 = plain(DUCKDB_TYPE_VARCHAR);
	add(duckdb_create_map_type(text, text2));
	duckdb_destroy_logical_type(&text);
	duckdb_destroy_logical_type(&text2);
	add(plain(DUCKDB_TYPE_BIGINT));
	add(plain(DUCKDB_TYPE_VARCHAR));
	add(plain(DUCKDB_TYPE_BOOLEAN));
	add(plain(DUCKDB_TYPE_BIGINT));
	add(plain(DUCKDB_TYPE_DOUBLE));
	// The two feature STRUCTs have different fields in every call, so they are declared as ANY;
	// struct_fields refuses what is no STRUCT.
	add(plain(DUCKDB_TYPE_ANY));
	add(plain(DUCKDB_TYPE_ANY));
	const bool ok = States::register_aggregate(con, f, result_type(), update, finalize);
	if (!ok) {
		access->set_error(info, "anofox_tabfm: could not register function tabfm_fit_predict");
	}
	return ok;
}

} // namespace tabfm
