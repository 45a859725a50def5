// kelvo_duckdb.query_postprocess: row post-processing and the case chain's checks.
//
// Nulls come last in every pass, in both directions, as they do in the statement's own ORDER BY,
// so the direct road and this one agree on every order.
#include "kelvo/execution/run/postprocess.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/module_attr.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/compile/trees/tree_helpers.hpp"
#include "kelvo/execution/pipeline/tree_checks.hpp"
#include "kelvo/execution/run/binders.hpp"
#include "kelvo/language/expr/base_expression.hpp"
#include "kelvo/language/expr/nodes.hpp"
#include "kelvo/language/query/query_objects.hpp"
#include "kelvo/language/std/window_nodes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kelvo {

namespace {

constexpr const char *kModule = "kelvo_duckdb.query_postprocess";

struct RankProjection {
	nb::object node; // a RankExpression
	nb::object column;
};

struct Detected {
	std::vector<RankProjection> ranks;
	std::vector<nb::object> tops; // TopExpressions
};

nb::object list_field(nb::handle query, const char *name) {
	if (Query *q = as_query(query)) {
		return std::string_view(name) == "filters" ? q->filters : q->projections;
	}
	if (UnionQuery *u = as_union_query(query)) {
		return std::string_view(name) == "filters" ? nb::object(nb::list()) : u->projections;
	}
	nb::object value = generic_attr_opt(query, name);
	return value.is_valid() && !value.is_none() ? value : nb::object(nb::list());
}

Detected detect(nb::handle query) {
	Detected found;
	std::size_t i = 0;
	for (nb::handle projection : list_field(query, "projections")) {
		nb::object candidate = nb::borrow(projection);
		nb::object column;
		if (kind_of(projection) == ExprKind::Aliased) {
			auto &aliased = nb::cast<AliasedExpression &>(projection);
			candidate = aliased.expr;
			column = aliased.alias_name;
		}
		if (kind_of(candidate) == ExprKind::Rank) {
			if (!column.is_valid()) {
				column = nb::str(("rank_" + std::to_string(i)).c_str());
			}
			found.ranks.push_back({candidate, column});
		}
		++i;
	}
	for (nb::handle filter : list_field(query, "filters")) {
		if (kind_of(filter) == ExprKind::Top) {
			found.tops.push_back(nb::borrow(filter));
		}
	}
	return found;
}

nb::str numbered(const char *prefix, std::size_t n) {
	return nb::str((std::string(prefix) + std::to_string(n)).c_str());
}

nb::object row_value(nb::handle row, nb::handle key) {
	return row.attr("get")(key);
}

bool has_key(nb::handle row, nb::handle key) {
	return contains(row, key);
}

nb::object direction_of(nb::handle key) {
	if (nb::isinstance<SortKey>(key)) {
		return nb::cast<SortKey &>(key).direction;
	}
	return nb::none();
}

nb::tuple values_under(nb::handle row, const std::vector<nb::str> &names) {
	nb::list values;
	for (const nb::str &name : names) {
		values.append(row_value(row, name));
	}
	return nb::tuple(values);
}

bool first_row_has(nb::handle first, const std::vector<nb::str> &names) {
	for (const nb::str &name : names) {
		if (!has_key(first, name)) {
			return false;
		}
	}
	return true;
}

// Partitions in the order of their first rows, each in list order; one partition without keys.
std::vector<nb::list> partitions(nb::handle records, const std::vector<nb::str> &group_names) {
	std::vector<nb::list> parts;
	if (group_names.empty()) {
		parts.emplace_back(nb::borrow<nb::list>(records));
		return parts;
	}
	nb::dict index;
	for (nb::handle row : records) {
		nb::tuple key = values_under(row, group_names);
		nb::object at = index.attr("get")(key);
		if (at.is_none()) {
			at = nb::int_(parts.size());
			index[key] = at;
			parts.emplace_back();
		}
		parts[nb::cast<std::size_t>(at)].append(row);
	}
	return parts;
}

std::vector<nb::str> names(const char *prefix, std::size_t from, std::size_t count) {
	std::vector<nb::str> out;
	for (std::size_t j = 0; j < count; ++j) {
		out.push_back(numbered(prefix, from + j));
	}
	return out;
}

void strip(nb::handle records) {
	for (nb::handle row : records) {
		nb::list doomed;
		for (nb::handle key : row) {
			if (is_postprocess_only_alias(key)) {
				doomed.append(key);
			}
		}
		for (nb::handle key : doomed) {
			if (PyObject_DelItem(row.ptr(), key.ptr()) != 0) {
				throw nb::python_error();
			}
		}
	}
}

// One stable pass by the column, nulls last whichever the direction.
void sort_pass(nb::handle records, nb::str column, bool descending) {
	nb::object key = nb::cpp_function([column, descending](nb::handle row) {
		nb::object v = row.attr("get")(column);
		bool present = !v.is_none();
		return nb::make_tuple(nb::bool_(descending ? present : !present), v);
	});
	records.attr("sort")("key"_a = key, "reverse"_a = nb::bool_(descending));
}

// Competition ranks (1, 2, 2, 4) within each partition, for a rank column the rows lack.
void number_ranks(nb::handle records, const RankProjection &rank, const std::vector<nb::str> &sort_names,
                  std::size_t n) {
	auto &node = nb::cast<RankExpression &>(rank.node);
	std::vector<nb::str> group_names = names("__group_key_", n, nb::len(node.grouping));
	for (nb::list &part : partitions(records, group_names)) {
		nb::object previous;
		std::size_t current = 0, position = 0;
		for (nb::handle row : part) {
			nb::tuple values = values_under(row, sort_names);
			if (!previous.is_valid() || !previous.equal(values)) {
				current = position + 1;
				previous = values;
			}
			row[rank.column] = nb::int_(current);
			++position;
		}
	}
}

// The number of rows a top node keeps; none for an ordering, and none for a Parameter, whose value
// only the statement had: it made the cut itself.
std::optional<std::size_t> cut_limit(const TopExpression &top) {
	if (!PyLong_Check(top.limit.ptr())) {
		return std::nullopt;
	}
	return nb::cast<std::size_t>(nb::int_(top.limit));
}

// The sort keys that order the rows: the first rank's, else the first top's, which sorts
// descending by default and, for a bottom, inverts every direction.
struct Ordering {
	nb::list keys;
	bool bottom = false;
	const char *default_direction = "ASC";
};

Ordering ordering_of(const Detected &found) {
	Ordering out;
	nb::object keys;
	if (!found.ranks.empty()) {
		keys = nb::cast<RankExpression &>(found.ranks.front().node).sort_keys;
	} else {
		auto &top = nb::cast<TopExpression &>(found.tops.front());
		keys = top.sort_keys;
		out.default_direction = "DESC";
		out.bottom = nb::isinstance<nb::str>(top.top_kind) && text_of(top.top_kind).rfind("bottom", 0) == 0;
	}
	out.keys = keys.is_none() ? nb::list() : nb::list(keys);
	return out;
}

nb::object post_process(nb::handle query, nb::handle records) {
	Detected found = detect(query);
	if (found.ranks.empty() && found.tops.empty()) {
		strip(records);
		return nb::borrow(records);
	}
	if (nb::len(records) == 0) {
		return nb::borrow(records);
	}
	auto [key_list, bottom, default_direction] = ordering_of(found);
	std::size_t n = nb::len(key_list);
	nb::handle first = nb::borrow<nb::list>(records)[0];
	for (std::size_t idx = n; idx-- > 0;) {
		nb::str column = numbered("__sort_key_", idx);
		if (!has_key(first, column)) {
			continue;
		}
		nb::object direction = direction_of(key_list[idx]);
		bool desc = direction.is_none() ? std::string_view(default_direction) == "DESC" : text_is(direction, "DESC");
		sort_pass(records, column, desc != bottom);
	}
	std::vector<nb::str> sort_names = names("__sort_key_", 0, n);
	for (const RankProjection &rank : found.ranks) {
		// The statement's window gave each rank its own function, keys and partition: keep them.
		if (has_key(first, rank.column) || n == 0 || !first_row_has(first, sort_names)) {
			continue;
		}
		auto &node = nb::cast<RankExpression &>(rank.node);
		if (!first_row_has(first, names("__group_key_", n, nb::len(node.grouping)))) {
			continue;
		}
		number_ranks(records, rank, sort_names, n);
	}
	nb::object result = nb::borrow(records);
	if (!found.tops.empty()) {
		auto &top = nb::cast<TopExpression &>(found.tops.front());
		std::vector<nb::str> group_names = names("__group_key_", n, nb::len(top.grouping));
		if (group_names.empty() || first_row_has(first, group_names)) {
			nb::list cut;
			for (nb::list &part : partitions(records, group_names)) {
				std::size_t limit = cut_limit(top).value_or(nb::len(part));
				std::size_t taken = 0;
				for (nb::handle row : part) {
					if (taken++ >= limit) {
						break;
					}
					cut.append(row);
				}
			}
			result = cut;
		}
	}
	strip(result);
	return result;
}

bool frame_has(nb::handle columns, const std::vector<nb::str> &names) {
	for (const nb::str &name : names) {
		if (!contains(columns, name)) {
			return false;
		}
	}
	return true;
}

nb::list name_list(const std::vector<nb::str> &names) {
	nb::list out;
	for (const nb::str &name : names) {
		out.append(name);
	}
	return out;
}

// The steps of `post_process` on a frame read straight from the database, so the rows never pass
// through Python objects one by one. The key columns are those of the first row of the records
// road: here a column the frame has.
nb::object post_process_on_frame(nb::handle query, nb::handle fetched, bool internal_columns) {
	Detected found = detect(query);
	if (found.ranks.empty() && found.tops.empty()) {
		return internal_columns ? drop_internal_columns(fetched) : nb::borrow(fetched);
	}
	nb::object frame = nb::borrow(fetched);
	if (nb::len(frame) == 0) {
		return drop_internal_columns(frame);
	}
	nb::object columns = frame.attr("columns");
	auto [key_list, bottom, default_direction] = ordering_of(found);
	std::size_t n = nb::len(key_list);
	std::vector<nb::str> sort_names = names("__sort_key_", 0, n);
	// A rank column the statement did not compute is numbered row by row: the records road's own
	// pass, over the frame's rows. The engine's statements always compute it.
	for (const RankProjection &rank : found.ranks) {
		auto &node = nb::cast<RankExpression &>(rank.node);
		if (!contains(columns, rank.column) && n > 0 && frame_has(columns, sort_names) &&
		    frame_has(columns, names("__group_key_", n, nb::len(node.grouping)))) {
			// Missing values as None: NaN is a value to the records road's sort and comparisons.
			nb::object cells = frame.attr("astype")(nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
			cells = cells.attr("where")(frame.attr("notna")(), nb::none());
			nb::object rows = post_process(query, cells.attr("to_dict")("orient"_a = "records"));
			if (nb::len(rows) == 0) {
				return drop_internal_columns(frame.attr("head")(0));
			}
			return module_attr("pandas", "DataFrame")(rows);
		}
	}
	bool moved = false;
	for (std::size_t idx = n; idx-- > 0;) {
		if (!contains(columns, sort_names[idx])) {
			continue;
		}
		nb::object direction = direction_of(key_list[idx]);
		bool desc = direction.is_none() ? std::string_view(default_direction) == "DESC" : text_is(direction, "DESC");
		frame = frame.attr("sort_values")(sort_names[idx], "ascending"_a = !(desc != bottom), "kind"_a = "stable",
		                                  "na_position"_a = "last");
		moved = true;
	}
	if (!found.tops.empty()) {
		auto &top = nb::cast<TopExpression &>(found.tops.front());
		std::vector<nb::str> group_names = names("__group_key_", n, nb::len(top.grouping));
		std::optional<std::size_t> limit = cut_limit(top);
		if (group_names.empty()) {
			if (limit && *limit < nb::len(frame)) {
				frame = frame.attr("head")(nb::int_(*limit));
			}
		} else if (frame_has(columns, group_names)) {
			// Partitions in the order of their first rows, each cut to the limit in its own order;
			// null keys make a partition of their own, as equal values do.
			nb::object groups = frame.attr("groupby")(name_list(group_names), "sort"_a = false, "dropna"_a = false);
			nb::object position = groups.attr("cumcount")();
			nb::object partition = groups.attr("ngroup")();
			if (limit) {
				nb::object keep = position.attr("__lt__")(nb::int_(*limit));
				frame = frame.attr("loc")[keep];
				partition = partition.attr("loc")[keep];
			}
			frame = frame.attr("iloc")[partition.attr("argsort")("kind"_a = "stable")];
			moved = true;
		}
	}
	frame = drop_internal_columns(frame);
	return moved ? frame.attr("reset_index")("drop"_a = true) : frame;
}

nb::tuple detect_pair(nb::handle query) {
	Detected found = detect(query);
	nb::list ranks, tops;
	for (const RankProjection &r : found.ranks) {
		ranks.append(nb::make_tuple(r.node, r.column));
	}
	for (const nb::object &t : found.tops) {
		tops.append(t);
	}
	return nb::make_tuple(ranks, tops);
}

// Collects whether an arm's value reaches any query variable.
class AnyVariable : public VariableSink {
public:
	void add(nb::handle) override {
		found = true;
	}
	bool found = false;
};

void validate_case_chain_arms(nb::handle arms) {
	std::vector<nb::object> values;
	bool any_aggregate = false;
	for (nb::handle arm : arms) {
		values.push_back(case_chain_arm_value(arm));
		any_aggregate = any_aggregate || is_aggregate_or_window_shaped(values.back());
	}
	if (!any_aggregate) {
		return;
	}
	for (const nb::object &value : values) {
		if (is_aggregate_or_window_shaped(value)) {
			continue;
		}
		AnyVariable sink;
		extract_variables(value, sink);
		if (sink.found) {
			raise_error(
			    PyExc_ValueError,
			    "a `|` chain can't mix an aggregate arm (e.g. count(...)/sum(...)) with another arm that reads a "
			    "plain per-row column -- the aggregate arm collapses to one row per group, the other arm is one "
			    "row per input row, and there's no way to reconcile them in the same chain. Wrap the other arm "
			    "in an aggregate too (e.g. count(...)), or move the aggregate comparison outside the `|` chain "
			    "entirely.");
		}
	}
}

} // namespace

bool needs_python_postprocess(nb::handle query) {
	Detected found = detect(query);
	return !found.ranks.empty() || !found.tops.empty();
}

nb::object post_process_results(nb::handle query, nb::handle records) {
	return post_process(query, records);
}

nb::object post_process_frame(nb::handle query, nb::handle frame, bool internal_columns) {
	return post_process_on_frame(query, frame, internal_columns);
}

nb::object drop_internal_columns(nb::handle frame) {
	nb::list internal;
	// Only the post-processing keys: a user's own column may begin with "__" too.
	for (nb::handle column : frame.attr("columns")) {
		if (is_postprocess_only_alias(column)) {
			internal.append(column);
		}
	}
	if (nb::len(internal) == 0) {
		return nb::borrow(frame);
	}
	return frame.attr("drop")("columns"_a = internal);
}

// pandas builds a tuple per row and boxes every value through Python calls; the same values are
// taken here a column at a time, as iterating the column gives them (what itertuples reads),
// boxed as to_dict boxes an object or extension column: NA as None, and a value that is already a
// plain text, number, truth value or None as it is.
nb::object records_of(nb::handle frame) {
	nb::object converted = frame.attr("convert_dtypes")();
	nb::object labels = converted.attr("columns");
	if (!truthy(labels.attr("is_unique"))) {
		return converted.attr("to_dict")("orient"_a = "records"); // pandas' warning and its pick of a value
	}
	static PyObject *const object_dtype = module_attr("numpy", "dtype")("O").release().ptr();
	static PyObject *const extension_dtype = module_attr("pandas.api.extensions", "ExtensionDtype").release().ptr();
	static PyObject *const missing = module_attr("pandas", "NA").release().ptr();
	nb::object box = module_attr("pandas.core.dtypes.cast", "maybe_box_native");
	nb::list names = nb::borrow<nb::list>(labels.attr("tolist")());
	const size_t width = nb::len(names);
	nb::list out;
	if (width == 0) {
		return out;
	}
	nb::object iloc = converted.attr("iloc");
	std::vector<nb::list> columns;
	columns.reserve(width);
	for (size_t k = 0; k < width; ++k) {
		nb::object column = iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), k)];
		nb::object dtype = column.attr("dtype");
		nb::list values = nb::steal<nb::list>(PySequence_List(column.ptr()));
		if (!values.is_valid()) {
			throw nb::python_error();
		}
		const int is_extension = PyObject_IsInstance(dtype.ptr(), extension_dtype);
		if (is_extension < 0) {
			throw nb::python_error();
		}
		if (is_extension || dtype.equal(nb::handle(object_dtype))) {
			const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
			for (Py_ssize_t i = 0; i < n; ++i) {
				PyObject *v = PyList_GET_ITEM(values.ptr(), i);
				if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
				    v == Py_None) {
					continue;
				}
				nb::object boxed = v == missing ? nb::none() : box(nb::handle(v));
				PyList_SetItem(values.ptr(), i, boxed.release().ptr());
			}
		}
		columns.push_back(std::move(values));
	}
	const Py_ssize_t rows = PyList_GET_SIZE(columns[0].ptr());
	for (Py_ssize_t i = 0; i < rows; ++i) {
		nb::dict record;
		for (size_t k = 0; k < width; ++k) {
			if (PyDict_SetItem(record.ptr(), names[k].ptr(), PyList_GET_ITEM(columns[k].ptr(), i)) != 0) {
				throw nb::python_error();
			}
		}
		out.append(record);
	}
	return out;
}

void bind_postprocess(nb::module_ &) {
	install_query_hooks(QueryHooks{&validate_case_chain_arms});
	nb::module_ m = submodule(kModule);
	m.def("_detect_rank_and_top", &detect_pair, "query"_a.none());
	m.def("_needs_python_postprocess", &needs_python_postprocess, "query"_a.none());
	m.def("post_process_results", &post_process_results, "query"_a.none(), "records"_a.none());
	m.def(
	    "_post_process_frame", [](nb::handle query, nb::handle frame) { return post_process_frame(query, frame); },
	    "query"_a.none(), "frame"_a.none());
	m.def("_to_case_arm", &to_case_arm, "x"_a.none());
	m.def("_case_chain_arm_value", &case_chain_arm_value, "arm"_a.none());
	m.def("_validate_case_chain_arms", &validate_case_chain_arms, "arms"_a.none());
	m.attr("_CaseChain") = submodule("kelvo_duckdb.query").attr("_CaseChain");
}

} // namespace kelvo
