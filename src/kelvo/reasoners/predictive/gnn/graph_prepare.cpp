// Graph data preparation: node types, their rows and features, and typed edge lists, written into
// the estimator's five dictionaries. The dictionaries are emptied first, so preparing twice (a
// pretraining and then a fit) gives the same result rather than every edge twice. Node types are
// visited in first-met order, so every dictionary's order repeats from run to run.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/pyio.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/expr/property_reference.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/reasoners/predictive/arrays.hpp"
#include "kelvo/reasoners/predictive/arrow_rows.hpp"
#include "kelvo/reasoners/predictive/features/transformer.hpp"
#include "kelvo/reasoners/predictive/gnn/gnn.hpp"
#include "kelvo/reasoners/predictive/gnn/graph_data.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo::predictive {

namespace {

// A set of names that keeps the order they were first added in.
struct NameList {
	std::vector<std::string> names;
	void add(const std::string &name) {
		if (!has(name)) {
			names.push_back(name);
		}
	}
	bool has(const std::string &name) const {
		return std::find(names.begin(), names.end(), name) != names.end();
	}
	void remove(const std::string &name) {
		names.erase(std::remove(names.begin(), names.end(), name), names.end());
	}
};

// A dictionary value or an invalid object, errors of the key's hash passing through.
nb::object dict_get(nb::handle dict, nb::handle key) {
	PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
	if (!v && PyErr_Occurred()) {
		throw nb::python_error();
	}
	return v ? nb::borrow(v) : nb::object();
}

nb::handle str_type() {
	return reinterpret_cast<PyObject *>(&PyUnicode_Type);
}

// The members of a member table: a dict's values, a stand-in mapping's through its own method.
nb::list member_list(nb::handle members) {
	if (PyDict_Check(members.ptr())) {
		return nb::steal<nb::list>(PyDict_Values(members.ptr()));
	}
	return nb::list(members.attr("values")());
}

// The series' text form, element by element, as a list.
nb::list texts_of(nb::handle series) {
	return arrays::list_of(series.attr("astype")(str_type()));
}

nb::object lookup_id(nb::handle map, nb::handle id) {
	nb::object found = dict_get(map, id);
	return found.is_valid() ? found : dict_get(map, str_of(id));
}

using Pairs = std::vector<std::pair<long long, long long>>;

// A node type's rows by whole-number identity: a table over the identities' range when they fill
// enough of it, else a hash map. A repeated identity keeps its last row, as the index map does.
class WholeIndex {
public:
	explicit WholeIndex(const std::vector<int64_t> &ids) {
		if (ids.empty()) {
			return;
		}
		auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
		low_ = *lo;
		uint64_t span = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);
		if (span < 4 * static_cast<uint64_t>(ids.size()) + 64) {
			dense_.assign(static_cast<size_t>(span) + 1, -1);
			for (size_t i = 0; i < ids.size(); ++i) {
				dense_[static_cast<size_t>(ids[i] - low_)] = static_cast<long long>(i);
			}
			return;
		}
		sparse_.reserve(ids.size());
		for (size_t i = 0; i < ids.size(); ++i) {
			sparse_[ids[i]] = static_cast<long long>(i);
		}
	}
	// The row of `id`, or -1.
	long long find(int64_t id) const {
		if (!dense_.empty()) {
			uint64_t at = static_cast<uint64_t>(id) - static_cast<uint64_t>(low_);
			return at < dense_.size() ? dense_[static_cast<size_t>(at)] : -1;
		}
		auto it = sparse_.find(id);
		return it == sparse_.end() ? -1 : it->second;
	}

private:
	int64_t low_ = 0;
	std::vector<long long> dense_;
	std::unordered_map<int64_t, long long> sparse_;
};

struct Prepared {
	nb::dict node_to_idx, idx_to_node, id_to_concept, features, edges;
	// Row numbers as Python integers, made once and shared by the index maps and the edge lists.
	std::vector<nb::object> numbers;
	// The rows of each node type by integer identity, where its key column is whole numbers: the
	// edges of such types are mapped in one pass over their arrays.
	std::map<std::string, WholeIndex> int_index;
	// Each edge type's pairs, in the order the types were first met; written out at the end.
	std::vector<std::pair<nb::tuple, Pairs>> pending;
};

nb::handle number(Prepared &out, long long i) {
	while (out.numbers.size() <= static_cast<size_t>(i)) {
		out.numbers.push_back(nb::int_(static_cast<long long>(out.numbers.size())));
	}
	return out.numbers[static_cast<size_t>(i)];
}

// dict[key] = value, errors of the key's hash passing through.
void put(nb::handle dict, nb::handle key, nb::handle value) {
	if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) {
		throw nb::python_error();
	}
}

// Adds the pairs under the edge type, which is listed only once it has pairs.
void add_edges(Prepared &out, const std::string &src, nb::handle relation, const std::string &dst, Pairs pairs) {
	if (pairs.empty()) {
		return;
	}
	nb::tuple key = nb::make_tuple(py_text(src), relation, py_text(dst));
	for (auto &[held, list] : out.pending) {
		if (held.equal(key)) {
			list.insert(list.end(), pairs.begin(), pairs.end());
			return;
		}
	}
	out.pending.emplace_back(key, std::move(pairs));
}

// Each edge type's pairs as an (E, 2) int64 array, in index order: the order the database returns
// joined rows in is no promise, and training over one graph must meet its edges in one order.
// The pairs' order by (source, target): two stable counting passes over the row indices, which
// are bounded by the edges' own largest index.
std::vector<std::pair<long long, long long>> index_order(const Pairs &pairs) {
	long long top = 0;
	for (const auto &[a, b] : pairs) {
		top = std::max({top, a, b});
	}
	std::vector<size_t> count(static_cast<size_t>(top) + 2);
	Pairs by_target(pairs.size()), sorted(pairs.size());
	auto pass = [&](const Pairs &in, Pairs &result, bool by_first) {
		std::fill(count.begin(), count.end(), 0);
		for (const auto &p : in) {
			++count[static_cast<size_t>(by_first ? p.first : p.second) + 1];
		}
		for (size_t i = 1; i < count.size(); ++i) {
			count[i] += count[i - 1];
		}
		for (const auto &p : in) {
			result[count[static_cast<size_t>(by_first ? p.first : p.second)]++] = p;
		}
	};
	pass(pairs, by_target, false);
	pass(by_target, sorted, true);
	return sorted;
}

// The collector paused while the edge lists are made: their tuples hold plain integers alone, so
// none can be part of a cycle, and a collection every few thousand of them would walk the heap.
class CollectorPause {
public:
	CollectorPause() : was_enabled_(PyGC_Disable()) {
	}
	~CollectorPause() {
		if (was_enabled_) {
			PyGC_Enable();
		}
	}
	CollectorPause(const CollectorPause &) = delete;
	CollectorPause &operator=(const CollectorPause &) = delete;

private:
	int was_enabled_;
};

void write_edges(Prepared &out) {
	CollectorPause pause;
	for (auto &[key, unsorted] : out.pending) {
		Pairs pairs = index_order(unsorted);
		Pairs().swap(unsorted);
		// A list of (source, target) tuples of plain integers, as the graph data is read everywhere.
		nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
		if (!list.is_valid()) {
			throw nb::python_error();
		}
		for (size_t i = 0; i < pairs.size(); ++i) {
			PyObject *pair = PyTuple_New(2);
			if (!pair) {
				throw nb::python_error();
			}
			PyTuple_SET_ITEM(pair, 0, number(out, pairs[i].first).inc_ref().ptr());
			PyTuple_SET_ITEM(pair, 1, number(out, pairs[i].second).inc_ref().ptr());
			// As the collector itself untracks a tuple of untracked items at its first visit.
			PyObject_GC_UnTrack(pair);
			PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), pair);
		}
		out.edges[key] = list;
	}
}

bool whole_without_nulls(const ArrowColumn *c) {
	return c && c->kind == ArrowKind::Whole && c->null_count == 0;
}

// The identities of a key column as the host reads them (to_pylist's values): made here for whole
// numbers and texts, by the data library for any other type.
nb::list key_values(const ArrowColumn &key, nb::handle column) {
	if (key.kind == ArrowKind::Other) {
		return nb::borrow<nb::list>(column.attr("to_pylist")());
	}
	nb::list ids = nb::steal<nb::list>(PyList_New(key.rows));
	for (int64_t i = 0; i < key.rows; ++i) {
		PyObject *v = nullptr;
		if (key.is_null(i)) {
			v = Py_NewRef(Py_None);
		} else if (key.kind == ArrowKind::Whole) {
			v = PyLong_FromLongLong(key.whole[static_cast<size_t>(i)]);
		} else if (key.kind == ArrowKind::Real) {
			v = PyFloat_FromDouble(key.real[static_cast<size_t>(i)]);
		} else {
			const std::string &t = key.text[static_cast<size_t>(i)];
			v = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "strict");
		}
		if (!v) {
			throw nb::python_error();
		}
		PyList_SET_ITEM(ids.ptr(), i, v);
	}
	return ids;
}

// Stage 1: the node types to read, and those relationship edges may connect.
struct NodeTypes {
	NameList read, graph;
	nb::object train_cname;
};

NodeTypes node_types(const EstimatorFields &est, const GraphFields &g) {
	NodeTypes t;
	ConfiguredLists lists = configured_lists(est.property_transformer);
	for (const nb::object *entries :
	     {&lists.category, &lists.continuous, &lists.datetime, &lists.integer, &lists.text}) {
		if (entries->is_none()) {
			continue;
		}
		for (nb::handle entry : *entries) {
			nb::object name = get_concept_name(read_entry(entry).concept_ref);
			if (!name.is_none()) {
				t.read.add(text_of(name));
			}
		}
	}
	if (!g.node_concept.is_none()) {
		t.read.add(concept_name_text(g.node_concept));
	}
	t.graph = t.read;
	for (nb::handle end : {g.edge_src, g.edge_dst}) {
		std::optional<std::string> name = endpoint_concept_name(end);
		if (name && !name->empty()) {
			t.read.add(*name);
			t.graph.add(*name);
		}
	}
	nb::object train_rel = est.train_rel;
	if (t.read.names.size() > 1 && t.read.has("Node")) {
		nb::object train = resolve_concept_name(train_rel), val = resolve_concept_name(est.val_rel);
		if (!text_is(train, "Node") && !text_is(val, "Node")) {
			t.read.remove("Node");
		}
	}
	t.train_cname = resolve_concept_name(train_rel);
	return t;
}

// The node type's SELECT: each column under its own name.
std::string node_select(nb::handle cpt, const std::string &pk) {
	std::string sql = "SELECT ";
	bool first = true;
	for (const auto &[name, stored] : node_columns(cpt, pk)) {
		sql += (first ? "" : ", ") + quote_identifier(stored);
		if (stored != name) {
			sql += " AS " + quote_identifier(name);
		}
		first = false;
	}
	return sql + " FROM " + quote_identifier(concept_table(cpt));
}

// Stages 2 and 3 for one node type.
void read_node_type(Prepared &out, const EstimatorFields &est, nb::handle con, const std::string &type, nb::handle cpt,
                    const NodeTypes &types) {
	std::string pk = gnn_pk_column(cpt);
	std::string sql = node_select(cpt, pk);
	bool arrow = !data_lib("pa").is_none();
	nb::object rows;
	nb::list ids;
	if (arrow) {
		rows = fetch_arrow(con, sql);
		nb::object key_column = rows.attr("column")(py_text(pk));
		ArrowColumn key = read_arrow_column(key_column);
		if (key.rows == 0) {
			return;
		}
		ids = key_values(key, key_column);
		if (whole_without_nulls(&key)) {
			out.int_index.emplace(type, WholeIndex(key.whole));
		}
	} else {
		rows = fetch_df(con, sql);
		ids = arrays::list_of(rows[py_text(pk)]);
		if (ids.size() == 0) {
			return;
		}
	}
	// The frame's rows are numbered from 0 on either road: an Arrow table's positions, a fresh
	// frame's default index.
	nb::str name = py_text(type);
	nb::dict to_node, to_idx;
	size_t n = ids.size();
	std::vector<nb::object> texts;
	texts.reserve(n);
	for (size_t i = 0; i < n; ++i) {
		put(to_node, number(out, static_cast<long long>(i)), ids[i]);
		put(to_idx, ids[i], number(out, static_cast<long long>(i)));
	}
	for (size_t i = 0; i < n; ++i) {
		texts.push_back(str_of(ids[i]));
		put(to_idx, texts.back(), number(out, static_cast<long long>(i)));
	}
	out.idx_to_node[name] = to_node;
	out.node_to_idx[name] = to_idx;
	for (size_t i = 0; i < n; ++i) {
		put(out.id_to_concept, ids[i], name);
	}
	for (size_t i = 0; i < n; ++i) {
		put(out.id_to_concept, texts[i], name);
	}

	nb::object train_ids;
	if (text_is(types.train_cname, type) && !est.train_rel.is_none()) {
		nb::object frame = model_relation_frame(est.model, est.train_rel);
		if (arrays::frame_width(frame) > 0) {
			train_ids = nb::set(texts_of(arrays::column_at(frame, 0)));
		}
	}
	nb::object matrix;
	if (train_ids.is_valid() && nb::len(train_ids) > 0) {
		nb::list picked, mask;
		for (size_t i = 0; i < n; ++i) {
			bool in = contains(train_ids, texts[i]);
			mask.append(nb::bool_(in));
			if (in) {
				picked.append(number(out, static_cast<long long>(i)));
			}
		}
		if (nb::len(picked) > 0) {
			nb::object train_rows =
			    arrow ? nb::object(rows.attr("take")(picked)) : nb::object(rows[data_lib("np").attr("array")(mask)]);
			encode_rows(est.property_transformer, name, train_rows, true);
			matrix = encode_rows(est.property_transformer, name, rows, false);
		}
	}
	if (!matrix.is_valid()) {
		matrix = encode_rows(est.property_transformer, name, rows, true);
	}
	out.features[name] = matrix;
}

std::string strip_quotes(std::string text) {
	size_t a = text.find_first_not_of('\'');
	if (a == std::string::npos) {
		return "";
	}
	size_t b = text.find_last_not_of('\'');
	return text.substr(a, b - a + 1);
}

bool unresolved(const std::string &type) {
	return type.empty() || type == "Node" || type == "None";
}

// Stage 4 over Arrow, for edges whose ends are whole numbers of node types keyed by whole numbers
// and named by the query: one pass over the arrays. False, with nothing added, for any other
// edges, which the general reading takes.
bool whole_number_edges(Prepared &out, const std::vector<ArrowColumn> &table, bool mirror) {
	auto column = [&](const char *name) -> const ArrowColumn * {
		for (const ArrowColumn &c : table) {
			if (c.name == name) {
				return &c;
			}
		}
		return nullptr;
	};
	const ArrowColumn *src = column("src"), *dst = column("dst");
	const ArrowColumn *ends[2] = {column("src_type"), column("dst_type")};
	if (!whole_without_nulls(src) || !whole_without_nulls(dst)) {
		return false;
	}
	// Each end's type texts, numbered as first met, and the node type each names.
	std::vector<std::string> type_names[2];
	std::vector<int64_t> type_codes[2];
	for (int end = 0; end < 2; ++end) {
		const ArrowColumn *c = ends[end];
		if (!c || c->kind != ArrowKind::Text) {
			return false;
		}
		// The node type a type text names; false when preparation over the arrays cannot take it.
		auto name_type = [&](std::string t) {
			if (unresolved(t)) {
				// A generic end takes the type that holds its id: with one node type, that one.
				if (nb::len(out.node_to_idx) != 1) {
					return false;
				}
				t = text_of(*nb::iter(out.node_to_idx));
			}
			if (!out.int_index.count(t)) {
				return false;
			}
			type_names[end].push_back(t);
			return true;
		};
		std::unordered_map<std::string_view, int64_t> codes;
		int64_t null_code = -1, last_code = -1;
		const std::string *last = nullptr;
		type_codes[end].resize(static_cast<size_t>(c->rows));
		for (int64_t i = 0; i < c->rows; ++i) {
			int64_t code = 0;
			if (c->is_null(i)) {
				if (null_code < 0) {
					null_code = static_cast<int64_t>(type_names[end].size());
					if (!name_type("")) {
						return false;
					}
				}
				code = null_code;
			} else if (const std::string &text = c->text[static_cast<size_t>(i)]; last && *last == text) {
				// Rows of one type mostly come together: the last text answers without a look-up.
				code = last_code;
			} else {
				auto [it, added] = codes.emplace(text, static_cast<int64_t>(type_names[end].size()));
				if (added && !name_type(strip_quotes(text))) {
					return false;
				}
				code = last_code = it->second;
				last = &text;
			}
			type_codes[end][static_cast<size_t>(i)] = code;
		}
	}
	std::map<std::pair<std::string, std::string>, Pairs> groups;
	size_t n_dst = type_names[1].size();
	std::vector<Pairs *> forward(type_names[0].size() * n_dst, nullptr), backward(forward.size(), nullptr);
	std::vector<const WholeIndex *> src_index, dst_index;
	for (const std::string &t : type_names[0]) {
		src_index.push_back(&out.int_index.at(t));
	}
	for (const std::string &t : type_names[1]) {
		dst_index.push_back(&out.int_index.at(t));
	}
	for (size_t i = 0; i < src->whole.size(); ++i) {
		size_t a = static_cast<size_t>(type_codes[0][i]), b = static_cast<size_t>(type_codes[1][i]);
		long long x = src_index[a]->find(src->whole[i]), y = dst_index[b]->find(dst->whole[i]);
		if (x < 0 || y < 0) {
			continue;
		}
		Pairs *&group = forward[a * n_dst + b];
		if (!group) {
			group = &groups[{type_names[0][a], type_names[1][b]}];
		}
		group->emplace_back(x, y);
		if (mirror) {
			// Every edge in both directions, as the undirected query lists it.
			Pairs *&back = backward[a * n_dst + b];
			if (!back) {
				back = &groups[{type_names[1][b], type_names[0][a]}];
			}
			back->emplace_back(y, x);
		}
	}
	for (auto &[types, pairs] : groups) {
		add_edges(out, types.first, nb::str("to"), types.second, std::move(pairs));
	}
	return true;
}

// Stage 4: the graph's own edges, grouped by their end types.
void graph_edges(Prepared &out, nb::handle con, nb::handle graph, const GraphFields &g) {
	bool undirected = !truthy(g.directed);
	if (!data_lib("pa").is_none()) {
		// The edges once, mirrored here when undirected: the database joins each edge's ends once.
		std::vector<ArrowColumn> table = read_arrow_table(fetch_arrow(con, edges_query(graph, false)));
		if (table.empty() || table.front().rows == 0 || whole_number_edges(out, table, undirected)) {
			return;
		}
	}
	nb::object frame = fetch_df(con, edges_query(graph, undirected));
	if (nb::len(frame) == 0) {
		return;
	}
	nb::list srcs = arrays::list_of(frame["src"]), dsts = arrays::list_of(frame["dst"]);
	nb::list src_types = texts_of(frame["src_type"]), dst_types = texts_of(frame["dst_type"]);
	auto resolve = [&](nb::handle type, nb::handle id) -> std::optional<std::string> {
		std::string t = strip_quotes(nb::cast<std::string>(type));
		if (!unresolved(t)) {
			return t;
		}
		nb::object found = dict_get(out.id_to_concept, str_of(id));
		return found.is_valid() ? std::optional<std::string>(text_of(found)) : std::nullopt;
	};
	std::map<std::pair<std::string, std::string>, std::vector<size_t>> groups;
	for (size_t i = 0, n = nb::len(srcs); i < n; ++i) {
		std::optional<std::string> s = resolve(src_types[i], srcs[i]), d = resolve(dst_types[i], dsts[i]);
		if (s && d) {
			groups[{*s, *d}].push_back(i);
		}
	}
	for (const auto &[types, rows] : groups) {
		nb::object src_map = dict_get(out.node_to_idx, py_text(types.first));
		nb::object dst_map = dict_get(out.node_to_idx, py_text(types.second));
		if (!src_map.is_valid() || !dst_map.is_valid() || !truthy(src_map) || !truthy(dst_map)) {
			continue;
		}
		Pairs pairs;
		for (size_t i : rows) {
			nb::object a = lookup_id(src_map, srcs[i]), b = lookup_id(dst_map, dsts[i]);
			if (a.is_valid() && b.is_valid()) {
				pairs.emplace_back(nb::cast<long long>(nb::int_(a)), nb::cast<long long>(nb::int_(b)));
			}
		}
		add_edges(out, types.first, nb::str("to"), types.second, std::move(pairs));
	}
}

// Stage 5: every relationship between two node types of the graph, as declared; one that fails
// costs only its own edges.
void relationship_edges(Prepared &out, nb::handle model, const NodeTypes &types) {
	nb::object concepts = model_concepts(model);
	for (nb::handle cpt : table_values(concepts)) {
		nb::object members = concept_members(cpt);
		if (members.is_none()) {
			continue;
		}
		for (nb::handle member : member_list(members)) {
			std::optional<std::string> target = member_target_concept_name(member);
			if (!is_relationship_like(member) || !target) {
				continue;
			}
			std::optional<std::string> source = member_source_concept_name(member);
			if (!source || !types.graph.has(*source) || !types.graph.has(*target)) {
				continue;
			}
			nb::object src_map = dict_get(out.node_to_idx, py_text(*source));
			nb::object dst_map = dict_get(out.node_to_idx, py_text(*target));
			if (!src_map.is_valid() || !dst_map.is_valid() || !truthy(src_map) || !truthy(dst_map)) {
				continue;
			}
			nb::object a = concept_variable(concepts[py_text(*source)], "a");
			nb::object b = concept_variable(concepts[py_text(*target)], "b");
			nb::object name = member_name(member, nb::none());
			guard_ordinary(
			    [&] {
				    // The identities alone: a selected variable would bring all of its columns.
				    nb::object frame = model.attr("select")(a.attr("id"), b.attr("id"))
					                       .attr("where")(nb::borrow(member)(a, b))
					                       .attr("to_df")();
				    if (nb::len(frame) == 0) {
					    return;
				    }
				    nb::list firsts = texts_of(arrays::column_at(frame, 0)),
				             seconds = texts_of(arrays::column_at(frame, 1));
				    Pairs pairs;
				    for (size_t i = 0, n = nb::len(firsts); i < n; ++i) {
					    nb::object x = dict_get(src_map, firsts[i]), y = dict_get(dst_map, seconds[i]);
					    if (x.is_valid() && y.is_valid()) {
						    pairs.emplace_back(nb::cast<long long>(nb::int_(x)), nb::cast<long long>(nb::int_(y)));
					    }
				    }
				    add_edges(out, *source, name, *target, std::move(pairs));
			    },
			    [&](nb::python_error &e) {
				    py_print("WARNING: failed to load relationship edges for " + text_of(name) + ": " + error_text(e));
			    });
		}
	}
}

void prepare_gnn_data(nb::handle gnn) {
	EstimatorFields est = estimator_fields(gnn);
	Prepared out{
	    est.node_to_idx, est.idx_to_node, est.id_to_concept, est.features_dict, est.edge_index_dict, {}, {}, {}};
	for (nb::dict *d : {&out.node_to_idx, &out.idx_to_node, &out.id_to_concept, &out.features, &out.edges}) {
		d->clear();
	}
	nb::object con = model_con(est.model);
	GraphFields g = graph_fields(est.graph);
	NodeTypes types = node_types(est, g);
	for (const std::string &type : types.read.names) {
		nb::object cpt = concept_named(est.model, type);
		if (cpt.is_valid()) {
			read_node_type(out, est, con, type, cpt, types);
		}
	}
	graph_edges(out, con, est.graph, g);
	relationship_edges(out, est.model, types);
	write_edges(out);
}

} // namespace

std::vector<std::pair<std::string, std::string>> node_columns(nb::handle cpt, const std::string &pk) {
	std::vector<std::pair<std::string, std::string>> columns{{pk, pk}};
	nb::object members = concept_members(cpt);
	if (members.is_none()) {
		return columns;
	}
	for (nb::handle member : member_list(members)) {
		if (is_relationship_like(member) || member_links_concepts(member)) {
			continue;
		}
		std::string name = member_name_text(member);
		std::pair<std::string, std::string> column{name, member_column_name(member).value_or(name)};
		if (std::find(columns.begin(), columns.end(), column) == columns.end()) {
			columns.push_back(std::move(column));
		}
	}
	return columns;
}

void bind_graph_prepare(nb::module_ &m) {
	m.def("prepare_gnn_data", &prepare_gnn_data, "gnn_obj"_a,
	      "Fill the estimator's node index maps, feature matrices and edge lists from its graph.");
}

} // namespace kelvo::predictive
