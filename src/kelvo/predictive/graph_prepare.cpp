// Graph data preparation: node types, their rows and features, and typed edge lists, written into
// the estimator's five dictionaries. The dictionaries are emptied first, so preparing twice (a
// pretraining and then a fit) gives the same result rather than every edge twice. Node types are
// visited in first-met order, so every dictionary's order repeats from run to run.
#include "kelvo/core/errors.hpp"
#include "kelvo/core/interp.hpp"
#include "kelvo/core/pyio.hpp"
#include "kelvo/core/statement_lock.hpp"
#include "kelvo/expr/property_reference.hpp"
#include "kelvo/load/sql_text.hpp"
#include "kelvo/predictive/graph_data.hpp"
#include "kelvo/predictive/transformer.hpp"
#include "kelvo/schema/concept.hpp"
#include "kelvo/schema/member_fields.hpp"
#include "kelvo/state/model_state.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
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

nb::object entry_concept_ref(nb::handle entry) {
	if (PropertyReference *p = as_property_reference(entry)) {
		return p->concept_ref;
	}
	return entry.attr("concept_ref");
}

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

nb::list list_of(nb::handle series) {
	return nb::borrow<nb::list>(series.attr("tolist")());
}

// The series' text form, element by element, as a list.
nb::list texts_of(nb::handle series) {
	return list_of(series.attr("astype")(str_type()));
}

// Column `i` of a frame, by position.
nb::object column_at(nb::handle frame, int i) {
	return frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), i)];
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
	// The rows of each node type by integer identity, where its key column is whole numbers: the
	// edges of such types are mapped in one pass over their arrays.
	std::map<std::string, WholeIndex> int_index;
	// Each edge type's pairs, in the order the types were first met; written out at the end.
	std::vector<std::pair<nb::tuple, Pairs>> pending;
};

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

void write_edges(Prepared &out) {
	for (auto &[key, unsorted] : out.pending) {
		Pairs pairs = index_order(unsorted);
		Pairs().swap(unsorted);
		// A list of (source, target) tuples of plain integers, as the graph data is read everywhere.
		nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
		if (!list.is_valid()) {
			throw nb::python_error();
		}
		for (size_t i = 0; i < pairs.size(); ++i) {
			PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i),
			                nb::make_tuple(pairs[i].first, pairs[i].second).release().ptr());
		}
		out.edges[key] = list;
	}
}

// A column of whole numbers without NULLs as int64 values; nullopt for any other column.
std::optional<std::vector<int64_t>> whole_numbers(nb::handle column) {
	nb::object pa = data_lib("pa");
	if (!truthy(pa.attr("types").attr("is_integer")(column.attr("type"))) ||
	    nb::cast<long long>(column.attr("null_count")) != 0) {
		return std::nullopt;
	}
	nb::object values = data_lib("np").attr("ascontiguousarray")(column.attr("to_numpy")(), "dtype"_a = "int64");
	auto view = nb::cast<nb::ndarray<const int64_t, nb::c_contig, nb::device::cpu>>(values, false);
	return std::vector<int64_t>(view.data(), view.data() + view.size());
}

// Stage 1: the node types to read, and those relationship edges may connect.
struct NodeTypes {
	NameList read, graph;
	nb::object train_cname;
};

NodeTypes node_types(nb::handle gnn, const GraphFields &g) {
	NodeTypes t;
	nb::object pt = gnn.attr("property_transformer");
	for (const char *kind : {"category", "continuous", "datetime", "integer", "text"}) {
		nb::object entries = pt.attr(kind);
		if (entries.is_none()) {
			continue;
		}
		for (nb::handle entry : entries) {
			nb::object name = get_concept_name(entry_concept_ref(entry));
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
	nb::object train_rel = attr_or(gnn, "train_rel", nb::none());
	nb::object val_rel = attr_or(gnn, "val_rel", nb::none());
	if (t.read.names.size() > 1 && t.read.has("Node")) {
		nb::object train = resolve_concept_name(train_rel), val = resolve_concept_name(val_rel);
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
void read_node_type(Prepared &out, nb::handle gnn, nb::handle con, const std::string &type, nb::handle cpt,
                    const NodeTypes &types) {
	std::string pk = gnn_pk_column(cpt);
	nb::str sql = py_text(node_select(cpt, pk));
	nb::object pa = data_lib("pa");
	nb::object rows, ids, labels;
	if (!pa.is_none()) {
		{
			StatementHold hold(con);
			rows = con.attr("execute")(sql).attr("to_arrow_table")();
		}
		if (nb::cast<Py_ssize_t>(rows.attr("num_rows")) == 0) {
			return;
		}
		nb::object key_column = rows.attr("column")(py_text(pk));
		ids = key_column.attr("to_pylist")();
		labels = data_lib("np").attr("arange")(nb::len(ids)).attr("tolist")();
		if (std::optional<std::vector<int64_t>> whole = whole_numbers(key_column)) {
			out.int_index.emplace(type, WholeIndex(*whole));
		}
	} else {
		rows = fetch_df(con, sql);
		if (truthy(rows.attr("empty"))) {
			return;
		}
		ids = rows[py_text(pk)].attr("tolist")();
		labels = rows.attr("index").attr("tolist")();
	}
	nb::str name = py_text(type);
	nb::dict to_node, to_idx;
	size_t n = nb::len(ids);
	std::vector<nb::object> texts;
	texts.reserve(n);
	for (size_t i = 0; i < n; ++i) {
		to_node[labels[i]] = ids[i];
		to_idx[ids[i]] = labels[i];
	}
	for (size_t i = 0; i < n; ++i) {
		texts.push_back(str_of(ids[i]));
		to_idx[texts.back()] = labels[i];
	}
	out.idx_to_node[name] = to_node;
	out.node_to_idx[name] = to_idx;
	for (size_t i = 0; i < n; ++i) {
		out.id_to_concept[ids[i]] = name;
	}
	for (size_t i = 0; i < n; ++i) {
		out.id_to_concept[texts[i]] = name;
	}

	nb::object pt = gnn.attr("property_transformer");
	nb::object train_rel = attr_or(gnn, "train_rel", nb::none());
	nb::object train_ids;
	if (text_is(types.train_cname, type) && !train_rel.is_none()) {
		nb::object frame = relation_frame(gnn, train_rel);
		if (nb::len(nb::object(frame.attr("columns"))) > 0) {
			train_ids = nb::set(texts_of(column_at(frame, 0)));
		}
	}
	nb::object matrix;
	if (train_ids.is_valid() && nb::len(train_ids) > 0) {
		nb::list picked, mask;
		for (size_t i = 0; i < n; ++i) {
			bool in = contains(train_ids, texts[i]);
			mask.append(nb::bool_(in));
			if (in) {
				picked.append(labels[i]);
			}
		}
		if (nb::len(picked) > 0) {
			nb::object train_rows = pa.is_none() ? nb::object(rows[data_lib("np").attr("array")(mask)])
			                                     : nb::object(rows.attr("take")(picked));
			pt.attr("fit_transform")(name, train_rows);
			matrix = pt.attr("transform")(name, rows);
		}
	}
	if (!matrix.is_valid()) {
		matrix = pt.attr("fit_transform")(name, rows);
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
// and named by the query: one pass over the two arrays. False, with nothing added, for any other
// edges, which the general reading takes.
bool whole_number_edges(Prepared &out, nb::handle table, bool mirror) {
	if (data_lib("pa").is_none()) {
		return false;
	}
	nb::object pc = nb::module_::import_("pyarrow.compute");
	std::vector<std::vector<std::string>> type_names(2);
	std::vector<std::vector<int64_t>> type_codes(2);
	const char *type_columns[2] = {"src_type", "dst_type"};
	for (int end = 0; end < 2; ++end) {
		nb::object encoded =
		    pc.attr("dictionary_encode")(table.attr("column")(type_columns[end])).attr("combine_chunks")();
		for (nb::handle name : encoded.attr("dictionary").attr("to_pylist")()) {
			std::string t = name.is_none() ? "" : strip_quotes(text_of(name));
			if (unresolved(t)) {
				// A generic end takes the type that holds its id: with one node type, that one.
				if (nb::len(out.node_to_idx) != 1) {
					return false;
				}
				t = text_of(*nb::iter(out.node_to_idx));
			}
			type_names[end].push_back(t);
		}
		std::optional<std::vector<int64_t>> codes = whole_numbers(encoded.attr("indices"));
		if (!codes) {
			return false;
		}
		type_codes[end] = std::move(*codes);
	}
	for (int end = 0; end < 2; ++end) {
		for (const std::string &t : type_names[end]) {
			if (!out.int_index.count(t)) {
				return false;
			}
		}
	}
	std::optional<std::vector<int64_t>> src = whole_numbers(table.attr("column")("src"));
	std::optional<std::vector<int64_t>> dst = whole_numbers(table.attr("column")("dst"));
	if (!src || !dst) {
		return false;
	}
	std::map<std::pair<std::string, std::string>, Pairs> groups;
	size_t n_dst = type_names[1].size();
	std::vector<Pairs *> forward(type_names[0].size() * n_dst, nullptr), backward(forward.size(), nullptr);
	for (size_t i = 0; i < src->size(); ++i) {
		size_t a = static_cast<size_t>(type_codes[0][i]), b = static_cast<size_t>(type_codes[1][i]);
		const std::string &s_type = type_names[0][a], &d_type = type_names[1][b];
		long long x = out.int_index.at(s_type).find((*src)[i]), y = out.int_index.at(d_type).find((*dst)[i]);
		if (x < 0 || y < 0) {
			continue;
		}
		Pairs *&group = forward[a * n_dst + b];
		if (!group) {
			group = &groups[{s_type, d_type}];
		}
		group->emplace_back(x, y);
		if (mirror) {
			// Every edge in both directions, as the undirected query lists it.
			Pairs *&back = backward[a * n_dst + b];
			if (!back) {
				back = &groups[{d_type, s_type}];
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
	nb::object frame;
	if (!data_lib("pa").is_none()) {
		// The edges once, mirrored here when undirected: the database joins each edge's ends once.
		nb::object table;
		{
			StatementHold hold(con);
			table = con.attr("execute")(py_text(edges_query(graph, false))).attr("to_arrow_table")();
		}
		if (nb::cast<Py_ssize_t>(table.attr("num_rows")) == 0 || whole_number_edges(out, table, undirected)) {
			return;
		}
	}
	frame = fetch_df(con, py_text(edges_query(graph, undirected)));
	if (nb::len(frame) == 0) {
		return;
	}
	nb::list srcs = list_of(frame["src"]), dsts = list_of(frame["dst"]);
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
		for (nb::handle member : nb::list(members.attr("values")())) {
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
			nb::object a = concepts[py_text(*source)].attr("ref")("a");
			nb::object b = concepts[py_text(*target)].attr("ref")("b");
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
				    nb::list firsts = texts_of(column_at(frame, 0)), seconds = texts_of(column_at(frame, 1));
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
	Prepared out{nb::borrow<nb::dict>(gnn.attr("node_to_idx")),
	             nb::borrow<nb::dict>(gnn.attr("idx_to_node")),
	             nb::borrow<nb::dict>(gnn.attr("id_to_concept")),
	             nb::borrow<nb::dict>(gnn.attr("features_dict")),
	             nb::borrow<nb::dict>(gnn.attr("edge_index_dict")),
	             {},
	             {}};
	for (nb::dict *d : {&out.node_to_idx, &out.idx_to_node, &out.id_to_concept, &out.features, &out.edges}) {
		d->clear();
	}
	nb::object graph = gnn.attr("graph");
	nb::object model = gnn.attr("model");
	nb::object con = model_con(model);
	GraphFields g = graph_fields(graph);
	NodeTypes types = node_types(gnn, g);
	for (const std::string &type : types.read.names) {
		nb::object cpt = concept_named(model, type);
		if (cpt.is_valid()) {
			read_node_type(out, gnn, con, type, cpt, types);
		}
	}
	graph_edges(out, con, graph, g);
	relationship_edges(out, model, types);
	write_edges(out);
}

} // namespace

std::vector<std::pair<std::string, std::string>> node_columns(nb::handle cpt, const std::string &pk) {
	std::vector<std::pair<std::string, std::string>> columns{{pk, pk}};
	nb::object members = concept_members(cpt);
	if (members.is_none()) {
		return columns;
	}
	for (nb::handle member : members.attr("values")()) {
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

std::string concept_table(nb::handle cpt) {
	return as_concept(cpt) ? as_concept(cpt)->table() : text_of(cpt.attr("table_name"));
}

void bind_graph_prepare(nb::module_ &m) {
	m.def("prepare_gnn_data", &prepare_gnn_data, "gnn_obj"_a,
	      "Fill the estimator's node index maps, feature matrices and edge lists from its graph.");
}

} // namespace kelvo::predictive
