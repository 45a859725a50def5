// The schema walk of a root concept (its parent and child edges, the many-to-many tests) and the
// support check that refuses the shapes and options flattening cannot turn into one table.
#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/python_functions.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/key_column.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/model_access.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/language/types/types.hpp"
#include "kelvo/reasoners/predictive/features/flatten.hpp"
#include "kelvo/reasoners/predictive/relations.hpp"

#include <array>
#include <map>
#include <set>
#include <string_view>

namespace kelvo::flatten {

namespace {

// Concepts the estimators make to hold their results, each with a foreign key back to its source:
// rolled up, they would feed earlier predictions and explanations back in as features.
constexpr std::array<std::string_view, 2> kPredictionCompanionPrefixes{"GNNPredictions_", "TabICLPredictions_"};
// Both prefix arrays must keep the same length: is_companion_concept walks the two in one braced
// list, which only compiles when their types match. bind_flatten_edges also hands the entries to
// Python by index, so a third prefix would be matched in the scans but missing from the Python
// tuple until it is added there.
constexpr std::array<std::string_view, 2> kExplanationCompanionPrefixes{"TabICLExplainFeature_",
                                                                        "TabICLExplainContext_"};

// None reads as an empty mapping, so callers can loop over the result without a test of their own.
std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle mapping) {
	std::vector<std::pair<nb::object, nb::object>> out;
	if (mapping.is_none()) {
		return out;
	}
	// Each key and value is borrowed into an owning object, because the temporary list of items is
	// gone once the loop ends.
	for (nb::handle item : steal_checked(PyMapping_Items(mapping.ptr()))) {
		out.emplace_back(nb::borrow(item[0]), nb::borrow(item[1]));
	}
	return out;
}

// `mapping.get(key)`: read straight from a dict, through its own method from any other mapping.
nb::object mapping_get(nb::handle mapping, nb::handle key) {
	if (mapping.is_none()) {
		return nb::none();
	}
	if (PyDict_Check(mapping.ptr())) {
		// A null result means either a missing key or a failed lookup, such as an unhashable key.
		// Only the pending Python error tells the two apart; a key that is merely missing reads as
		// None.
		PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr()); // borrowed
		if (!found && PyErr_Occurred()) {
			throw nb::python_error();
		}
		return found ? nb::borrow(found) : nb::none();
	}
	return mapping.attr("get")(key);
}

// Flattening reads our concepts only: their table and keys are typed fields.
nb::object identify_by_of(nb::handle cpt) {
	return predictive::declared_concept(cpt).identify_by;
}

// A link with no mapping at all also counts as plain, and fk_column_name then takes the member's
// own column.
bool is_plain_fk(nb::handle member) {
	return member_links_concepts(member) && !as_join_table(member_mapping(member, ""));
}

// A plain link's mapping is a foreign key or none, when the member's own column holds the key.
std::string fk_column_name(nb::handle member) {
	nb::object mapping = member_mapping(member, "");
	if (mapping.is_none()) {
		return column_of(member);
	}
	if (ForeignKey *fk = as_foreign_key(mapping)) {
		// A ForeignKey without a column name gives empty text here, not an error.
		return fk->column_name.value_or("");
	}
	raise_error(PyExc_TypeError, "feature flattening reads a link's key column from a ForeignKey, got " +
	                                 std::string(Py_TYPE(mapping.ptr())->tp_name) + ": " + repr_text(mapping));
}

// A name shorter than the prefix is safe to pass: substr clamps the length, so "GNN" is compared
// whole against "GNNPredictions_" and simply differs.
bool has_prefix(const std::string &name, std::string_view prefix) {
	return std::string_view(name).substr(0, prefix.size()) == prefix;
}

// The test goes by name alone and is case-sensitive, so a concept a user happens to name
// "GNNPredictions_x" is left out of the edges as well.
bool is_companion_concept(nb::handle cpt) {
	std::string name = concept_name_text(cpt);
	for (const auto &prefixes : {kPredictionCompanionPrefixes, kExplanationCompanionPrefixes}) {
		for (std::string_view prefix : prefixes) {
			if (has_prefix(name, prefix)) {
				return true;
			}
		}
	}
	return false;
}

// The members of other concepts that name the root as their target, with the column on the
// declaring side (`on_declaring`) or on the root's.
void scan_other_concepts(nb::handle model, nb::handle root, bool on_declaring, std::vector<RawEdge> &out) {
	std::string root_name = concept_name_text(root);
	for (auto &[name, other] : items_of(model_concepts(model))) {
		// The root's own members are left to scan_root. Without this skip a self link would come
		// up in both parent_edges and child_edges; with it, a self link whose column is on the
		// declaring side is a parent edge only, and one with the column on the target side a child
		// edge only.
		if (other.is(root) || is_companion_concept(other)) {
			continue;
		}
		for (auto &[via, member] : concept_member_items(other)) {
			// The target is matched by concept name, while the root itself is skipped by object
			// identity. Comparing the side with `on_declaring` lets one call collect one direction
			// only, so the caller needs a second scan for the other.
			if (is_plain_fk(member) && member_fk_on_source(member) == on_declaring &&
			    member_target_concept_name(member) == root_name) {
				out.push_back({other, fk_column_name(member), text_of(via), member});
			}
		}
	}
}

// The root's own links to concepts, with the column on the root's side (`on_declaring`) or on
// the target's.
void scan_root(nb::handle model, nb::handle root, bool on_declaring, std::vector<RawEdge> &out) {
	for (auto &[via, member] : concept_member_items(root)) {
		if (!is_plain_fk(member) || member_fk_on_source(member) != on_declaring) {
			continue;
		}
		// The target is known only by name here; a name that the model does not resolve gives
		// None, and the link is dropped without an error.
		nb::object other = model_concept_named(model, member_target_concept_name(member));
		if (!other.is_none() && !is_companion_concept(other)) {
			out.push_back({other, fk_column_name(member), text_of(via), member});
		}
	}
}

// Python sees each edge as a tuple in the order other concept, key column, via name. The order is
// part of what Python callers unpack.
nb::list edge_list(const std::vector<Edge> &edges) {
	nb::list out;
	for (const Edge &e : edges) {
		out.append(nb::make_tuple(e.other, py_text(e.fk_column), py_text(e.via)));
	}
	return out;
}

// Types are compared by object identity with the two primitive type objects, not by name or
// equality.
bool is_datetime_type(nb::handle type) {
	return type.is(primitive_type(Primitive::Date)) || type.is(primitive_type(Primitive::DateTime));
}

// A name that is no member of the concept answers false, so callers can pass unchecked user input.
bool names_datetime_member(nb::handle cpt, nb::handle name) {
	nb::object member = concept_member(cpt, name);
	return !member.is_none() && is_datetime_member(member);
}

// The mapping is keyed by the child's name as text, not by the concept object. None, an empty
// mapping, a missing entry and an entry whose value is None all come back as None, meaning that no
// override was given.
nb::object time_override(nb::handle child, nb::handle child_time_cols) {
	if (child_time_cols.is_none() || !truthy(child_time_cols)) {
		return nb::none();
	}
	return mapping_get(child_time_cols, py_text(concept_name_text(child)));
}

// The order of own_scalar_properties is kept, which matters to resolve_child_time_column: it takes
// the first entry.
std::vector<std::pair<nb::object, nb::object>> datetime_members(nb::handle cpt) {
	std::vector<std::pair<nb::object, nb::object>> out;
	for (auto &item : own_scalar_properties(cpt)) {
		if (is_datetime_member(item.second)) {
			out.push_back(item);
		}
	}
	return out;
}

// No value means the child's time column is settled. An override decides alone, whether good or
// bad; without one the child must have exactly one Date/DateTime column. With columns "created"
// and "shipped", for instance, the reason lists both and asks for an entry in child_time_cols.
std::optional<std::string> child_time_column_reason(nb::handle child, const std::string &via,
                                                    nb::handle child_time_cols) {
	std::string child_name = concept_name_text(child);
	nb::object override_name = time_override(child, child_time_cols);
	if (!override_name.is_none()) {
		// The override is looked up among all the concept's members, not just those counted by
		// datetime_members.
		if (names_datetime_member(child, override_name)) {
			return std::nullopt;
		}
		return "child_time_cols override " + repr_text(override_name) + " for " + child_name +
		       " is not a Date/DateTime property on that concept.";
	}
	nb::list names;
	for (auto &item : datetime_members(child)) {
		names.append(item.first);
	}
	if (nb::len(names) == 1) {
		return std::nullopt;
	}
	if (nb::len(names) == 0) {
		return child_name + " (a child via " + via +
		       ") has no Date/DateTime column for cutoff-aware rollup -- pass child_time_cols={...} to name one, "
		       "or omit cutoff_col.";
	}
	return child_name + " (a child via " + via + ") has " + std::to_string(nb::len(names)) + " Date/DateTime columns " +
	       repr_text(names) + " -- ambiguous for cutoff-aware rollup; pass child_time_cols={" +
	       repr_text(py_text(child_name)) + ": '<name>'} to disambiguate.";
}

// This is Python equality, so 2.0 passes for 2 and True for 1.
bool equals_int(nb::handle value, int n) {
	return value.equal(nb::int_(n));
}

// The two depth messages are raised as NotImplementedError, unlike the other texts here, which are
// gathered as reasons.
const char *kDepthUnsupported =
    "predictive_flatten only supports max_depth=1 (direct parents + direct children) or max_depth=2 (also "
    "grandchildren, numeric rollup only) today; deeper multi-hop rollups are future work, not yet implemented.";
const char *kDepthWithCutoff =
    "predictive_flatten does not yet support max_depth=2 together with cutoff_col -- cutoff-aware grandchild "
    "rollup is future work, not yet implemented.";
// The leading space is needed because the text is appended directly to a concept name or a closing
// bracket.
const char *kManyToMany = " has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 schemas.";

// Grandchildren are found by asking for the child edges of each child. The depth-1 checks on root
// and children are made by check_flatten_supported before this runs, so only what the second hop
// adds is tested here.
void depth_two_reasons(nb::handle model, nb::handle root, std::vector<std::string> &reasons) {
	std::string root_name = concept_name_text(root);
	for (const Edge &edge : child_edges(model, root)) {
		std::vector<Edge> grandchildren = child_edges(model, edge.other);
		// A child without children of its own has nothing to roll up at the second hop, so even a
		// composite key on it is no obstacle.
		if (grandchildren.empty()) {
			continue;
		}
		std::string child_name = concept_name_text(edge.other);
		std::string as_child = " (a child of " + root_name + " via " + edge.via + ")";
		if (nb::len(identify_by_of(edge.other)) > 1) {
			reasons.push_back(child_name + as_child +
			                  " has a composite primary key -- depth-2 rollup requires a single-column PK on the "
			                  "child.");
			// One reason is enough for this child: its grandchild edges are not looked at until
			// its key is a single column.
			continue;
		}
		for (const Edge &gc : grandchildren) {
			// The order of these tests matters. The child and the root are recognised first, so a
			// link back to either is named as a self reference or a cycle and not as a
			// many-to-many problem.
			if (gc.other.is(edge.other)) {
				reasons.push_back(child_name + "." + gc.via + " is a self-referential FK (grandchild side, via " +
				                  root_name + "." + edge.via + ").");
			} else if (gc.other.is(root)) {
				// This happens when the tables point at each other. If Order holds a key to
				// Customer and Customer holds a key to its last Order, then Order is a child of
				// Customer, and Customer is in turn a child of Order.
				reasons.push_back(child_name + "." + gc.via + " (a grandchild edge of " + root_name + " via " +
				                  edge.via + ") points back to " + root_name +
				                  " itself -- a depth-2 rollup cycle back to root is not supported.");
			} else if (has_many_to_many(gc.other)) {
				reasons.push_back(concept_name_text(gc.other) + " (a grandchild of " + root_name + " via " + edge.via +
				                  "." + gc.via + ")" + kManyToMany);
			}
		}
	}
}

void window_reasons(nb::handle model, nb::handle windows, std::vector<std::string> &reasons) {
	// Two windows with one label would name one alias and one set of columns twice.
	std::map<std::string, nb::object> first_with_label;
	// Both tests run on each entry, so one window can add a duration reason and a label reason.
	for (nb::handle window : windows) {
		if (std::optional<std::string> reason = window_duration_reason(model, window)) {
			reasons.push_back(*reason);
		}
		std::string label = window_label(window);
		// emplace leaves an existing entry in place, so a later clash is reported against the
		// first window with that label. "1.5 days" and "15 days" clash, for example: both are
		// reduced to "15days".
		auto [it, fresh] = first_with_label.emplace(label, nb::borrow(window));
		if (!fresh) {
			reasons.push_back("windows entries " + repr_text(it->second) + " and " + repr_text(window) +
			                  " both give the label '" + label +
			                  "' -- windows must differ in their letters or digits.");
		}
	}
}

} // namespace

// Takes over a new reference from a C API call that signals failure with null. It must only wrap
// calls that set a Python error in that case, since the error is rethrown from there.
nb::object steal_checked(PyObject *made) {
	if (!made) {
		throw nb::python_error();
	}
	return nb::steal(made);
}

std::string concept_table(nb::handle cpt) {
	return predictive::declared_concept(cpt).table();
}

std::vector<std::pair<nb::object, nb::object>> concept_member_items(nb::handle cpt) {
	return items_of(concept_members(cpt));
}

// Gives None for a name that is not a member, where a direct subscript would raise.
nb::object concept_member(nb::handle cpt, nb::handle name) {
	return mapping_get(concept_members(cpt), name);
}

// A member without a column name gives empty text, so callers must not read the result as proof
// that a column exists.
std::string column_of(nb::handle member) {
	return member_column_name(member).value_or("");
}

bool is_datetime_member(nb::handle member) {
	return is_datetime_type(member_target_type(member));
}

std::string pk_column(nb::handle cpt) {
	return text_of(get_pk_column(cpt));
}

// Works in two passes: the first drops repeats of the same member object, the second tells apart
// different members that share a via name. The order of the input decides which edge survives and
// which keeps its bare name.
std::vector<Edge> dedupe_edges(const std::vector<RawEdge> &raw) {
	std::set<PyObject *> seen;
	std::vector<Edge> kept;
	for (const RawEdge &e : raw) {
		// Identity of the member decides, not its name: one member object listed under two names
		// gives one edge, under the name met first.
		if (seen.insert(e.member.ptr()).second) {
			kept.push_back({e.other, e.fk_column, e.via});
		}
	}
	std::map<std::string, int> used;
	for (Edge &e : kept) {
		// The count is taken under the original name and read before it is raised, so the first
		// use stays bare. Three edges via "order" become "order", "order_2" and "order_3".
		int count = used[e.via]++;
		if (count > 0) {
			e.via += "_" + std::to_string(count + 1);
		}
	}
	return kept;
}

// A parent edge is one whose key column sits in the root's own table, whichever side declares the
// link. That is why the root's members are scanned with `true` and those of other concepts with
// `false`.
std::vector<Edge> parent_edges(nb::handle model, nb::handle root) {
	std::vector<RawEdge> raw;
	// The root's own links go first, so they keep their bare names when another concept's link has
	// the same via name.
	scan_root(model, root, true, raw);
	scan_other_concepts(model, root, false, raw);
	return dedupe_edges(raw);
}

// The mirror of parent_edges: the key column sits in the other concept's table, so many of its
// rows can refer to one root row. Here the other concepts are scanned first and keep the bare
// names.
std::vector<Edge> child_edges(nb::handle model, nb::handle root) {
	std::vector<RawEdge> raw;
	scan_other_concepts(model, root, true, raw);
	scan_root(model, root, false, raw);
	return dedupe_edges(raw);
}

// Sees only join tables declared on this concept. Those declared elsewhere and pointing at it are
// found by targeted_by_many_to_many.
bool has_many_to_many(nb::handle cpt) {
	for (auto &item : concept_member_items(cpt)) {
		if (as_join_table(member_mapping(item.second, ""))) {
			return true;
		}
	}
	return false;
}

// Unlike the edge scans, this one does not pass over the companion concepts. The concept's own
// members are skipped, as has_many_to_many covers them.
bool targeted_by_many_to_many(nb::handle model, nb::handle cpt) {
	std::string name = concept_name_text(cpt);
	for (auto &[other_name, other] : items_of(model_concepts(model))) {
		if (other.is(cpt)) {
			continue;
		}
		for (auto &item : concept_member_items(other)) {
			if (as_join_table(member_mapping(item.second, "")) && member_target_concept_name(item.second) == name) {
				return true;
			}
		}
	}
	return false;
}

// No value means a valid window. "30 days" gives true and true and passes; "0 days" gives true and
// false and is refused as not positive; a text that is no interval gives false and NULL and is
// refused as unparsable.
std::optional<std::string> window_duration_reason(nb::handle model, nb::handle window) {
	// A text that does not parse reads as NULL: a failed statement would abort the caller's
	// transaction, and a refusal must leave it as it was.
	std::string sql = "SELECT w IS NOT NULL, w > INTERVAL '0 seconds' FROM (SELECT TRY_CAST(" +
	                  sql_string_literal(text_of(window)) + " AS INTERVAL) AS w)";
	nb::object row = fetch_one(model_con(model), sql);
	// The first column must be judged before the second, which is NULL for an unparsed text and
	// would otherwise lead to the wrong message.
	bool parsed = truthy(row[0]);
	nb::object positive = row[1];
	if (!parsed) {
		return "windows entry " + repr_text(window) + " could not be parsed as a duration (e.g. '30 days').";
	}
	if (!positive.is_none() && truthy(positive)) {
		return std::nullopt;
	}
	return "windows entry " + repr_text(window) +
	       " must be a positive duration (e.g. '30 days') -- zero or negative durations are not supported.";
}

// Keeps letters and digits, with their case, and drops everything else: "30 days" becomes
// "30days". A text with neither gives an empty label. Different windows can therefore share a
// label, which window_reasons refuses.
std::string window_label(nb::handle window) {
	nb::object text = str_of(window);
	Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
	std::u32string chars;
	// The loop goes over code points, not UTF-8 bytes, so letters outside ASCII are kept whole.
	for (Py_ssize_t i = 0; i < n; ++i) {
		Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
		if (Py_UNICODE_ISALNUM(c)) {
			chars.push_back(static_cast<char32_t>(c));
		}
	}
	nb::object label =
	    nb::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, chars.data(), static_cast<Py_ssize_t>(chars.size())));
	if (!label.is_valid()) {
		throw nb::python_error();
	}
	return text_of(label);
}

// Makes the same choice as child_time_column_reason but without its checks: with several date
// columns it silently takes the first. Run the check beforehand where an ambiguous child must be
// refused.
std::optional<std::string> resolve_child_time_column(nb::handle child, nb::handle child_time_cols) {
	nb::object override_name = time_override(child, child_time_cols);
	if (!override_name.is_none()) {
		// The subscript raises for a name that is not a member, so an unknown override is not
		// passed over in favour of a date column.
		return column_of(concept_members(child)[override_name]);
	}
	std::vector<std::pair<nb::object, nb::object>> dates = datetime_members(child);
	if (dates.empty()) {
		return std::nullopt;
	}
	return column_of(dates.front().second);
}

// Unsupported depths are raised at once, while schema and option problems are gathered so that the
// caller sees them together. The reasons come in the order of the checks below; moving a block
// changes the order of the list.
std::vector<std::string> check_flatten_supported(nb::handle model, nb::handle root, nb::handle max_depth,
                                                 nb::handle cutoff_col, nb::handle child_time_cols,
                                                 nb::handle windows) {
	bool depth_two = equals_int(max_depth, 2);
	if (!equals_int(max_depth, 1) && !depth_two) {
		raise_error(PyExc_NotImplementedError, kDepthUnsupported);
	}
	// Past this point depth 2 implies that cutoff_col is None, so the depth-two checks and the
	// cutoff checks below never both run.
	if (depth_two && !cutoff_col.is_none()) {
		raise_error(PyExc_NotImplementedError, kDepthWithCutoff);
	}
	std::vector<std::string> reasons;
	std::string root_name = concept_name_text(root);
	nb::object keys = identify_by_of(root);
	if (nb::len(keys) > 1) {
		// The keys are copied into a list so that the message shows them in list form whatever
		// container holds them.
		nb::list names;
		for (nb::handle key : keys) {
			names.append(key);
		}
		reasons.push_back(root_name + " has a composite primary key (" + repr_text(names) +
		                  ") -- flattening only supports a single-column PK.");
	}
	if (has_many_to_many(root)) {
		reasons.push_back(root_name + " itself" + kManyToMany);
	}
	if (targeted_by_many_to_many(model, root)) {
		reasons.push_back(root_name +
		                  " is the target of a many-to-many (JoinTable) relationship declared on another concept -- "
		                  "flattening only supports 1:N/N:1 schemas.");
	}
	// Parents are tested for self references only; a many-to-many link on a parent adds no reason,
	// in contrast to the children below.
	for (const Edge &edge : parent_edges(model, root)) {
		if (edge.other.is(root)) {
			reasons.push_back(root_name + "." + edge.via + " is a self-referential FK (parent side).");
		}
	}
	for (const Edge &edge : child_edges(model, root)) {
		// The self reference is tested first, because a many-to-many link on the root has already
		// been reported above and would otherwise be repeated here as a child's.
		if (edge.other.is(root)) {
			reasons.push_back(root_name + "." + edge.via + " is a self-referential FK (child side).");
		} else if (has_many_to_many(edge.other)) {
			reasons.push_back(concept_name_text(edge.other) + " (a child of " + root_name + " via " + edge.via + ")" +
			                  kManyToMany);
		}
	}
	if (depth_two) {
		depth_two_reasons(model, root, reasons);
	}
	if (!cutoff_col.is_none()) {
		if (!names_datetime_member(root, cutoff_col)) {
			reasons.push_back("cutoff_col=" + repr_text(cutoff_col) + " is not a Date/DateTime property on " +
			                  root_name + ".");
		}
		// The test runs per edge, not per concept: a child linked twice, say via "billing" and
		// "shipping", gives two reasons if its time column is unclear.
		for (const Edge &edge : child_edges(model, root)) {
			if (std::optional<std::string> reason = child_time_column_reason(edge.other, edge.via, child_time_cols)) {
				reasons.push_back(*reason);
			}
		}
	}
	// An empty list of windows counts the same as None and needs no cutoff.
	if (!windows.is_none() && truthy(windows)) {
		if (cutoff_col.is_none()) {
			reasons.push_back("windows requires cutoff_col to also be set -- a lookback window is measured from the "
			                  "cutoff, and has no effect without one.");
		}
		// The entries are checked even when the cutoff is missing, so both kinds of problem show
		// up in one call. With depth 2, where a cutoff is refused, windows therefore always leave
		// at least the reason above.
		window_reasons(model, windows, reasons);
	}
	return reasons;
}

namespace {

// Reads four items per edge, the member being the last. The tuples made by edge_list have three
// and cannot be passed back in.
std::vector<RawEdge> raw_edges_from(nb::handle edges) {
	std::vector<RawEdge> raw;
	for (nb::handle e : edges) {
		raw.push_back({nb::borrow(e[0]), text_of(e[1]), text_of(e[2]), nb::borrow(e[3])});
	}
	return raw;
}

nb::object optional_text(const std::optional<std::string> &text) {
	return text ? nb::object(py_text(*text)) : nb::none();
}

// The length is passed along because a string_view need not end in a null character.
nb::tuple text_tuple(std::initializer_list<std::string_view> texts) {
	nb::list out;
	for (std::string_view t : texts) {
		out.append(nb::str(t.data(), t.size()));
	}
	return nb::tuple(out);
}

} // namespace

void bind_flatten_edges(nb::module_ &m) {
	nb::setattr(m, "_PREDICTION_COMPANION_PREFIXES",
	            text_tuple({kPredictionCompanionPrefixes[0], kPredictionCompanionPrefixes[1]}));
	nb::setattr(m, "_EXPLANATION_COMPANION_PREFIXES",
	            text_tuple({kExplanationCompanionPrefixes[0], kExplanationCompanionPrefixes[1]}));
	nb::setattr(m, "_DATETIME_TYPES",
	            nb::make_tuple(primitive_type(Primitive::Date), primitive_type(Primitive::DateTime)));

	m.def("_fk_lives_on_declaring_concept", &member_fk_on_source, "prop"_a);
	m.def("_is_plain_fk", &is_plain_fk, "prop"_a);
	m.def("_fk_column_name", &fk_column_name, "prop"_a);
	// The Python name speaks of predictions only, but the function answers true for the
	// explanation prefixes too.
	m.def("_is_prediction_companion_concept", &is_companion_concept, "concept"_a);
	m.def("_has_many_to_many", &has_many_to_many, "concept"_a);
	m.def("_targeted_by_many_to_many", &targeted_by_many_to_many, "model"_a, "concept"_a);
	m.def(
	    "_parent_edges", [](nb::handle model, nb::handle root) { return edge_list(parent_edges(model, root)); },
	    "model"_a, "root_concept"_a);
	m.def(
	    "_child_edges", [](nb::handle model, nb::handle root) { return edge_list(child_edges(model, root)); },
	    "model"_a, "root_concept"_a);
	// The member serves only to find repeats and is not returned: four items go in per edge, three
	// come out.
	m.def("_dedupe_edges", [](nb::handle edges) { return edge_list(dedupe_edges(raw_edges_from(edges))); }, "edges"_a);

	define_python_function(
	    m, "check_flatten_supported",
	    "model, root_concept, max_depth=1, cutoff_col=None, child_time_cols=None, windows=None",
	    "model, root_concept, max_depth, cutoff_col, child_time_cols, windows", nb::cpp_function([](nb::args a) {
		    // The arguments are read by position, so the forwarded list above must keep the order
		    // of the C++ parameters. A new option has to be added to the signature, to that list
		    // and to this call.
		    nb::list out;
		    for (const std::string &r : check_flatten_supported(a[0], a[1], a[2], a[3], a[4], a[5])) {
			    out.append(py_text(r));
		    }
		    return out;
	    }),
	    "Return the reasons why root_concept cannot be flattened into one row per entity with these options,\n"
	    "as a list of texts in a fixed order; an empty list means it can. Window texts are probed as\n"
	    "intervals on the model's database. Raises NotImplementedError for a max_depth other than 1 or 2,\n"
	    "and for max_depth 2 together with cutoff_col.\n\n"
	    "Example:\n"
	    "    check_flatten_supported(model, Customer, cutoff_col=\"cutoff\", windows=[\"30 days\"])  # -> []");
	m.def(
	    "_window_duration_reason",
	    [](nb::handle model, nb::handle window) { return optional_text(window_duration_reason(model, window)); },
	    "model"_a, "window"_a.none());
	// The `none()` marks let Python pass None for the via name and the overrides; the child
	// concept is not marked so.
	m.def(
	    "_child_time_column_reason",
	    [](nb::handle child, nb::handle via, nb::handle child_time_cols) {
		    return optional_text(child_time_column_reason(child, text_of(via), child_time_cols));
	    },
	    "child_concept"_a, "via_name"_a.none(), "child_time_cols"_a.none());
	m.def(
	    "_resolve_child_time_column",
	    [](nb::handle child, nb::handle child_time_cols) {
		    return optional_text(resolve_child_time_column(child, child_time_cols));
	    },
	    "child_concept"_a, "child_time_cols"_a.none());
	m.def("_window_label", [](nb::handle window) { return window_label(window); }, "window"_a.none());
}

} // namespace kelvo::flatten
