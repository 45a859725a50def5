// Bridge ends: which ends store the hierarchy-global key "<Concept>:<pk>", the one SQL form of a
// stored key, index columns, the rebuild of a bridge whose key types no longer fit, and the
// mapping strings that tell the engine where a member lives.
#include "kelvo/language/schema/relationship.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/mapping_text.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/registry_index.hpp"
#include "kelvo/language/types/types.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelvo {

namespace {

// Looks for substrings, so "VARCHAR(20)" and "BPCHAR" both match through "CHAR". The test is
// case-sensitive, so callers upper-case the type name first, with upper_text or ascii_upper.
bool is_string_type(const std::string &upper) {
	return upper.find("CHAR") != std::string::npos || upper.find("TEXT") != std::string::npos ||
	       upper.find("STRING") != std::string::npos;
}

// None becomes empty text, which is_string_type then counts as not a string type.
std::string upper_text(nb::handle value) {
	return value.is_none() ? std::string() : text_of_value(nb::str(value).attr("upper")());
}

// Changes only the bytes a to z, without a Python call or the C locale, so the bytes of a
// multi-byte UTF-8 character pass through unaltered.
std::string ascii_upper(std::string s) {
	for (char &c : s) {
		if (c >= 'a' && c <= 'z') {
			c = static_cast<char>(c - 'a' + 'A');
		}
	}
	return s;
}

// A concept by name from the model's table; invalid when there is none.
nb::object lookup_concept(nb::handle model, const std::optional<std::string> &name) {
	nb::object concepts = model_concepts(model);
	if (concepts.is_none() || !name) {
		return nb::object();
	}
	// A missing name comes back from `get` as None and is turned into an invalid object, so
	// callers test is_valid() and not is_none().
	nb::object found = concepts.attr("get")(py_text(*name));
	return found.is_none() ? nb::object() : found;
}

// The own identity keys a concept declares (not inherited ones).
bool declares_identity(nb::handle cpt) {
	// Our own concepts are read through the typed field; any other object goes through its
	// attribute, where a missing one counts as no keys.
	nb::object own = as_concept(cpt) ? as_concept(cpt)->identify_by : attr_or(cpt, "identify_by", nb::none());
	return nonempty(own);
}

} // namespace

bool nonempty(nb::handle value) {
	return !value.is_none() && truthy(value);
}

std::string text_of_value(nb::handle value) {
	return nb::cast<std::string>(nb::str(value));
}

std::string repr_of(nb::handle value) {
	return nb::cast<std::string>(nb::repr(value));
}

std::string repr_of_text(const std::string &text) {
	return repr_of(py_text(text));
}

// Tries the characters in the order of `chars`, not in the order of the name: with chars ",:" the
// name "a:b,c" is refused because of the comma. An absent name passes.
void refuse_engine_separators(const std::string &what, const std::optional<std::string> &name, const char *chars) {
	if (!name) {
		return;
	}
	const std::string &text = *name;
	for (const char *c = chars; *c; ++c) {
		if (text.find(*c) != std::string::npos) {
			raise_error(PyExc_ValueError,
			            what + " " + repr_of_text(text) + " contains '" + std::string(1, *c) +
			                "', which the engine's catalog texts use as a separator, so the name would be read as "
			                "something else -- use a name without any of '" +
			                chars + "'.");
		}
	}
}

namespace {

// The parents of a concept, as borrowed items of its own list where it has one.
template <class F>
void for_each_parent(nb::handle cpt, F &&f) {
	Concept *c = as_concept(cpt);
	if (c && PyList_Check(c->extends.ptr())) {
		PyObject *list = c->extends.ptr();
		// The items are borrowed from the list, so a callback that keeps a parent beyond its own
		// call must take a reference, as concept_descendants does with nb::borrow.
		for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
			f(nb::handle(PyList_GET_ITEM(list, i)));
		}
		return;
	}
	for (nb::handle p : concept_parents(cpt)) {
		f(p);
	}
}

// Must split the cases the same way as for_each_parent, so that a concept skipped here is one for
// which that walk would yield nothing.
bool has_parents(nb::handle cpt) {
	Concept *c = as_concept(cpt);
	if (c && PyList_Check(c->extends.ptr())) {
		return PyList_GET_SIZE(c->extends.ptr()) > 0;
	}
	return nb::len(concept_parents(cpt)) > 0;
}

} // namespace

namespace {

// The parents of one of our concepts whose `extends` is a list, else nullptr.
PyObject *typed_parents(PyObject *o) {
	// nullptr means "not readable without Python code" and differs from an empty list, which means
	// one of our concepts with no parents.
	Concept *c = as_concept(o);
	return c && PyList_Check(c->extends.ptr()) ? c->extends.ptr() : nullptr;
}

// The walk below when every concept it meets is one of ours with its parents in a list: reading
// them runs no Python code, so borrowed references stay valid throughout and a concept costs a
// few pointer reads. A concept's ancestors are looked through breadth-first in reused buffers;
// only a walk that meets many ancestors takes the memoised walk, which keeps a deep chain linear.
// False when it met anything else; `out` is then to be discarded.
bool typed_descendants(nb::handle cpt, const std::string &name, nb::handle snapshot, nb::list &out) {
	// Dereferences as_concept(p) unchecked, so p must already have passed typed_parents. Both
	// walks below make that call first. A concept also matches by name, not just by identity.
	auto is_target = [&](PyObject *p) { return p == cpt.ptr() || as_concept(p)->concept_name == name; };
	// Counts distinct ancestors that are not the target. The 33rd one makes short_walk give up and
	// hands the concept to the memoised walk.
	constexpr size_t kShortWalk = 32;
	// Walking means the concept is on the stack right now. Yes and No are final answers that later
	// concepts reuse.
	enum class Mark : char { Walking, Yes, No };
	std::unordered_map<PyObject *, Mark> marks;
	struct Frame {
		PyObject *node, *parents;
		Py_ssize_t next = 0;
		bool found = false, partial = false;
	};
	// Shared by every call of `reaches`, as `marks` is. A walk that finishes has emptied the
	// stack, so the next one starts clean; a walk cut short ends the whole function.
	std::vector<Frame> stack;
	bool typed = true;
	// The general walk's memoised form: a "no" that rested on a concept still being walked (a
	// loop) is not kept.
	auto reaches = [&](PyObject *start, PyObject *start_parents) {
		stack.push_back({start, start_parents});
		marks[start] = Mark::Walking;
		bool result = false;
		while (!stack.empty()) {
			Frame &f = stack.back();
			// A frame is finished at the first parent that reaches the target or once its parents
			// run out, so later parents may never be looked at.
			if (f.found || f.next == PyList_GET_SIZE(f.parents)) {
				result = f.found;
				bool partial = f.partial;
				// A yes is final even inside a loop; a no is final only if it did not lean on an
				// unfinished concept. Example: A extends B and T, B extends A, and the target is
				// T. Walking A first, B meets A still unfinished and ends with a partial no. A
				// then finds T. Keeping B's no would lose B, which reaches T through A.
				if (result || !partial) {
					marks[f.node] = result ? Mark::Yes : Mark::No;
				} else {
					marks.erase(f.node);
				}
				stack.pop_back();
				if (!stack.empty()) {
					// The frame now on top is the child that was waiting for this parent. It takes
					// over a yes, and it also takes over the doubt, since its own no would rest on
					// the same unfinished concept.
					stack.back().found = stack.back().found || result;
					stack.back().partial = stack.back().partial || partial;
				}
				continue;
			}
			PyObject *p = PyList_GET_ITEM(f.parents, f.next++);
			PyObject *grand = typed_parents(p);
			if (!grand) {
				// The false returned here is no answer. The caller has to look at `typed` before
				// using the result.
				typed = false;
				return false;
			}
			if (is_target(p)) {
				f.found = true;
			} else if (auto m = marks.find(p); m != marks.end()) {
				// A known No leaves both flags as they are and the loop moves on to the next
				// parent. A parent still being walked only makes the frame partial.
				f.found = m->second == Mark::Yes;
				f.partial = f.partial || m->second == Mark::Walking;
			} else {
				marks[p] = Mark::Walking;
				// The push may move the stack's storage, so `f` must not be used after it; the
				// loop fetches it again from the top.
				stack.push_back({p, grand});
			}
		}
		return result;
	};
	// Whether `other`'s ancestors hold the target; nullopt when the walk grew long.
	std::vector<PyObject *> queue, seen;
	auto short_walk = [&](PyObject *parents) -> std::optional<bool> {
		queue.clear();
		seen.clear();
		for (Py_ssize_t j = 0; j < PyList_GET_SIZE(parents); ++j) {
			queue.push_back(PyList_GET_ITEM(parents, j));
		}
		// Runs by index because the loop body appends to `queue`, which would invalidate
		// iterators.
		for (size_t head = 0; head < queue.size(); ++head) {
			PyObject *current = queue[head];
			PyObject *grand = typed_parents(current);
			if (!grand) {
				typed = false;
				return false;
			}
			if (is_target(current)) {
				return true;
			}
			// Skips an ancestor reached by a second path, and is also what ends the walk in a loop
			// of parents. The linear search stays cheap because `seen` holds at most 32 entries.
			if (std::find(seen.begin(), seen.end(), current) != seen.end()) {
				continue;
			}
			if (seen.size() == kShortWalk) {
				return std::nullopt;
			}
			seen.push_back(current);
			for (Py_ssize_t j = 0; j < PyList_GET_SIZE(grand); ++j) {
				queue.push_back(PyList_GET_ITEM(grand, j));
			}
		}
		return false;
	};
	PyObject *list = snapshot.ptr();
	for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
		PyObject *other = PyList_GET_ITEM(list, i);
		PyObject *parents = typed_parents(other);
		// One foreign object in the table is enough to give up, even if it has nothing to do with
		// `cpt`.
		if (!parents) {
			return false;
		}
		// A concept is never its own descendant, even when a loop leads back to it, and one
		// without parents cannot reach anything.
		if (other == cpt.ptr() || PyList_GET_SIZE(parents) == 0) {
			continue;
		}
		std::optional<bool> yes;
		// Only the memoised walk fills `marks`, and when it completes no Walking entry is left, so
		// an entry found here is a final Yes or No.
		if (auto m = marks.find(other); m != marks.end()) {
			yes = m->second == Mark::Yes;
		} else {
			yes = short_walk(parents);
			if (!yes) {
				yes = reaches(other, parents);
			}
		}
		// Has to come before `*yes` is read: a walk that met a foreign object returns false, which
		// would otherwise pass for "not a descendant".
		if (!typed) {
			return false;
		}
		if (*yes) {
			out.append(nb::handle(other));
		}
	}
	return true;
}

} // namespace

// One pass over the model: whether a concept reaches `cpt` through its parents is worked out once
// per concept and reused by every concept below it, without recursion, so a deep extends chain
// costs its length and not its square.
nb::list concept_descendants(nb::handle cpt) {
	nb::list out;
	Concept *own = as_concept(cpt);
	nb::object model = own ? own->model : attr_or(cpt, "model", nb::none());
	if (model.is_none()) {
		return out;
	}
	nb::object concepts = model_concepts(model);
	if (concepts.is_none()) {
		return out;
	}
	// Three ways are tried, cheapest first: the index, the walk over typed concepts, then the
	// general walk. The first two need `cpt` to be one of our own concepts.
	if (own) {
		if (std::optional<nb::list> found = indexed_descendants(cpt, *own, concepts)) {
			return *found;
		}
	}
	nb::list snapshot = table_values(concepts);
	if (own && typed_descendants(cpt, own->concept_name, snapshot, out)) {
		return out;
	}
	// The typed walk may have appended some descendants before it met a foreign object, so the
	// general walk starts from a fresh list; otherwise those would appear twice.
	out = nb::list();
	std::optional<std::string> own_name;
	// The target's name is read at most once, and only when identity did not settle the question.
	// An object without a `_concept_name` can match by identity alone.
	auto is_target = [&](nb::handle current) {
		if (current.is(cpt)) {
			return true;
		}
		if (!own_name) {
			own_name = concept_name_text(cpt);
		}
		Concept *c = as_concept(current);
		if (c) {
			return c->concept_name == *own_name;
		}
		nb::object n = attr_or(current, "_concept_name", nb::none());
		return !n.is_none() && text_of(n) == *own_name;
	};
	// Holds owning references, unlike the typed walk's frame, because reading a foreign object's
	// attributes can run Python code that changes the parent lists.
	struct Frame {
		nb::object node;
		std::vector<nb::object> parents;
		size_t next = 0;
		bool found = false;
		bool partial = false; // skipped a parent still being walked (a loop): a "no" is not final
	};
	// Holds final answers only; unfinished concepts are kept apart in `walking`. Together the two
	// do the work of the typed walk's marks.
	std::unordered_map<PyObject *, bool> known;
	std::unordered_set<PyObject *> walking;
	auto push = [&](std::vector<Frame> &stack, nb::handle node) {
		Frame f{nb::borrow(node), {}};
		for_each_parent(node, [&](nb::handle p) { f.parents.push_back(nb::borrow(p)); });
		walking.insert(node.ptr());
		stack.push_back(std::move(f));
	};
	auto reaches = [&](nb::handle start) {
		std::vector<Frame> stack;
		push(stack, start);
		bool result = false;
		while (!stack.empty()) {
			Frame &f = stack.back();
			if (f.found || f.next == f.parents.size()) {
				result = f.found;
				bool partial = f.partial;
				walking.erase(f.node.ptr());
				// Follows the same rule as the typed walk: a no that rested on a loop is
				// forgotten, so that concept is walked again when its own turn comes.
				if (result || !partial) {
					known[f.node.ptr()] = result;
				}
				stack.pop_back();
				if (!stack.empty()) {
					stack.back().found = stack.back().found || result;
					stack.back().partial = stack.back().partial || partial;
				}
				continue;
			}
			// Takes its own reference, since `push` below may move the stack and leave `f`
			// dangling.
			nb::object p = f.parents[f.next++];
			if (is_target(p)) {
				f.found = true;
			} else if (auto k = known.find(p.ptr()); k != known.end()) {
				f.found = k->second;
			} else if (walking.count(p.ptr())) {
				f.partial = true;
			} else {
				push(stack, p);
			}
		}
		return result;
	};
	for (nb::handle other : snapshot) {
		if (other.is(cpt) || !has_parents(other)) {
			continue;
		}
		auto k = known.find(other.ptr());
		// Results are appended in table order, whichever concept's walk happened to work out the
		// answer.
		if (k != known.end() ? k->second : reaches(other)) {
			out.append(other);
		}
	}
	return out;
}

// Without descendants the answer is no. With them it is yes if the concept's identity scheme is
// empty, or if some descendant declares keys of its own. Example: Person is identified by id and
// Employee extends it. If Employee adds no identify_by the end stays a bare key; if it declares
// one, the end becomes qualified.
bool bridge_endpoint_is_qualified(nb::handle model, const std::optional<std::string> &declared_concept_name) {
	if (!declared_concept_name || declared_concept_name->empty()) {
		return false;
	}
	nb::object cpt = lookup_concept(model, declared_concept_name);
	if (!cpt.is_valid()) {
		return false;
	}
	nb::list descendants = concept_descendants(cpt);
	if (nb::len(descendants) == 0) {
		return false;
	}
	if (nb::len(identity_scheme(cpt)) == 0) {
		return true;
	}
	for (nb::handle d : descendants) {
		if (declares_identity(d)) {
			return true;
		}
	}
	return false;
}

// True only when the catalog lists the column with a type that is not text, since a key such as
// "Person:7" does not fit an INTEGER column. Empty names, an unknown table or column, and a failed
// lookup all give false, which leaves the decision to the concepts.
bool bridge_key_column_cannot_be_qualified(nb::handle model, const std::string &table_name,
                                           const std::string &key_column) {
	if (table_name.empty() || key_column.empty()) {
		return false;
	}
	bool cannot = false;
	guard_ordinary(
	    [&] {
		    nb::object rows = fetch_all(model.attr("con"),
			                            nb::str("SELECT data_type FROM information_schema.columns WHERE table_name = ? "
			                                    "AND column_name = ?"),
			                            nb::make_tuple(py_text(table_name), py_text(key_column)));
		    if (nb::len(rows) > 0) {
			    cannot = !is_string_type(upper_text(rows[0][0]));
		    }
	    },
	    [&](nb::python_error &) { cannot = false; });
	return cannot;
}

// Never changes the mapping it is given. It returns the same object when there is nothing to
// derive, and otherwise a new JoinTable with the open flags filled in.
nb::object resolve_bridge_qualification(nb::handle model, nb::handle mapping,
                                        const std::optional<std::string> &source_concept_name,
                                        const std::optional<std::string> &target_concept_name) {
	JoinTable *j = as_join_table(mapping);
	if (!j) {
		return nb::borrow(mapping);
	}
	// Keeps what was stated apart from what was derived. Say the source is stated true and the
	// target is open and derived false. The copy carries false for the target but still records it
	// as open, so resolving the copy again after a subtype is declared derives the target afresh.
	auto stated =
	    j->stated_qualification ? *j->stated_qualification : std::pair{j->source_qualified, j->target_qualified};
	if (stated.first && stated.second) {
		return nb::borrow(mapping);
	}
	auto derive = [&](const std::optional<std::string> &concept_name, const std::string &key) {
		// The catalog is asked only when the concepts call for a qualified key. An existing column
		// that cannot hold text then keeps that end unqualified.
		return bridge_endpoint_is_qualified(model, concept_name) &&
		       !bridge_key_column_cannot_be_qualified(model, j->table_name, key);
	};
	// Tests whether a flag was stated, not its value, so a stated false is kept and never
	// overridden by derivation.
	std::optional<bool> src_q =
	    stated.first ? stated.first : std::optional<bool>(derive(source_concept_name, j->source_key));
	std::optional<bool> tgt_q =
	    stated.second ? stated.second : std::optional<bool>(derive(target_concept_name, j->target_key));
	nb::object copy = new_join_table(j->table_name, j->source_key, j->target_key, src_q, tgt_q, j->index_keys);
	// Without this the copy's derived flags would look like stated ones to the next call.
	as_join_table(copy)->stated_qualification = stated;
	return copy;
}

// With expression t.id and concept Person, a qualified end gives concat('Person:', t.id) and an
// unqualified one gives t.id unchanged. None for `qualified` counts as unqualified.
std::string bridge_endpoint_key_sql(nb::handle expr_sql, nb::handle concept_name, nb::handle qualified) {
	if (!truthy(qualified)) {
		return text_of_value(expr_sql);
	}
	std::string name = text_of_value(concept_name), doubled;
	for (char c : name) {
		doubled += c;
		// Doubles each single quote so that it stays inside the SQL literal: Driver's becomes
		// 'Driver''s:'.
		if (c == '\'') {
			doubled += '\'';
		}
	}
	return "concat('" + doubled + ":', " + text_of_value(expr_sql) + ")";
}

std::vector<IndexColumn> build_bridge_index_columns(const std::string &declaration_name,
                                                    const std::vector<TypedRole> &roles, const std::string &table_name,
                                                    JoinTable *mapping,
                                                    const std::vector<std::optional<std::string>> &reserved) {
	// Holds lower-cased names, because "Since" and "since" would clash as columns. Python's
	// lower() is used, so letters outside ASCII are folded as well.
	std::set<std::string> taken;
	for (const auto &r : reserved) {
		if (r && !r->empty()) {
			taken.insert(text_of(py_text(*r).attr("lower")()));
		}
	}
	std::vector<IndexColumn> columns;
	std::vector<std::string> names;
	for (const TypedRole &pair : roles) {
		if (pair.role.empty()) {
			continue;
		}
		std::string lower = text_of(py_text(pair.role).attr("lower")());
		// The insert fails both for a reserved name and for a role listed earlier, so two roles
		// that differ only in case are refused too.
		if (!taken.insert(lower).second) {
			raise_error(PyExc_ValueError,
			            "Relationship " + repr_of_text(declaration_name) + " declares an index role " +
			                repr_of_text(pair.role) + ", but its bridge table " + repr_of_text(table_name) +
			                " already has a column of that name (an endpoint key or the value). Index roles become "
			                "real columns beside them, so the name has to be distinct -- rename the role in the "
			                "reading.");
		}
		nb::object sql_type = resolve_sql_type(py_text(pair.type_name), nb::str("VARCHAR"));
		validate_sql_type_name(sql_type, table_name + "." + pair.role);
		columns.push_back({pair.role, text_of(sql_type)});
		names.push_back(pair.role);
	}
	// Written only after every role has passed, so a refused role leaves the mapping's index keys
	// as they were. On success the old list is replaced, in the same order as the returned
	// columns.
	if (mapping) {
		mapping->index_keys = std::move(names);
	}
	return columns;
}

// Returns true only when the table was dropped, so the caller knows it has to be created again.
// False means that nothing was changed.
bool realign_auto_named_bridge_key_types(nb::handle model, const std::string &table_name,
                                         const std::vector<WantedKey> &wanted, bool auto_named) {
	if (table_name.empty()) {
		return false;
	}
	nb::object rows;
	bool ok = true;
	guard_ordinary(
	    [&] {
		    rows =
		        fetch_all(model.attr("con"),
				          nb::str("SELECT column_name, data_type FROM information_schema.columns WHERE table_name = ?"),
				          nb::make_tuple(py_text(table_name)));
	    },
	    [&](nb::python_error &) { ok = false; });
	// A failed lookup is treated like a table that does not exist yet: there is nothing to
	// realign.
	if (!ok || nb::len(rows) == 0) {
		return false;
	}
	std::map<std::string, std::string> current;
	for (nb::handle row : rows) {
		current[text_of(row[0])] = upper_text(row[1]);
	}
	std::vector<const WantedKey *> mismatched;
	for (const WantedKey &w : wanted) {
		auto found = current.find(w.column);
		if (found == current.end()) {
			continue;
		}
		// Only one direction counts: text is wanted and the column is not text. Wanting VARCHAR
		// over an INTEGER column is a mismatch; wanting INTEGER over a VARCHAR column is left
		// alone.
		if (is_string_type(ascii_upper(w.sql_type)) && !is_string_type(found->second)) {
			mismatched.push_back(&w);
		}
	}
	if (mismatched.empty()) {
		return false;
	}
	long count = 0;
	guard_ordinary(
	    [&] {
		    nb::object row =
		        fetch_one(model.attr("con"), nb::str(("SELECT count(*) FROM " + quote_identifier(table_name)).c_str()));
		    count = nb::cast<long>(row[0]);
	    },
	    [&](nb::python_error &) { ok = false; });
	// If the rows cannot be counted, the table is not known to be empty and must not be dropped.
	if (!ok) {
		return false;
	}
	// A table the caller named may be theirs: only our own auto-named bridges are dropped, and
	// only when empty.
	if (count != 0 || !auto_named) {
		// Lists every mismatched column in the message, for example "person_id INTEGER" against
		// "person_id VARCHAR". A table the caller named is refused even when empty, and then
		// reports 0 rows.
		std::string have, need;
		for (const WantedKey *w : mismatched) {
			have += (have.empty() ? "" : ", ") + w->column + " " + current[w->column];
			need += (need.empty() ? "" : ", ") + w->column + " " + w->sql_type;
		}
		// Only the first mismatched column's concept is named, even when both ends are affected.
		nb::object owner = mismatched[0]->concept_name ? nb::object(py_text(*mismatched[0]->concept_name))
		                                               : nb::object(nb::str("the endpoint concept"));
		raise_error(PyExc_ValueError,
		            "vesk: the bridge table " + repr_of_text(table_name) + " already holds " + std::to_string(count) +
		                " row(s) with " + have + ", but " + need + " is now required -- declaring a subtype of " +
		                repr_of(owner) +
		                " after this relationship changed its key format to the hierarchy-global \"<Concept>:<pk>\". "
		                "DuckDB cannot retype a primary-key column, so this needs the rows rewritten: declare the "
		                "subtype before the relationship, or state the format outright with "
		                "mapped_to=JoinTable(..., source_qualified=...).");
	}
	// Reached only for an auto-named bridge with no rows in it.
	model.attr("con").attr("execute")("DROP TABLE " + quote_identifier(table_name) + ";");
	return true;
}

std::string jt_mapping_string(const JoinTable &mapping, const std::string &prefix,
                              const std::optional<std::string> &value_col) {
	using vesk::catalog::Mapping;
	if (prefix != "JT" && prefix != "JV") {
		raise_error(PyExc_ValueError,
		            "a bridge's mapping string is JT or JV, not " + repr_text(nb::str(prefix.c_str())));
	}
	Mapping m;
	m.kind = prefix == "JV" ? Mapping::Kind::JV : Mapping::Kind::JT;
	m.table = mapping.table_name;
	m.source_key = mapping.source_key;
	m.target_key = mapping.target_key;
	m.index = mapping.index_keys;
	if (value_col && !value_col->empty()) {
		m.value_column = *value_col;
	}
	// A flag that is still open is written as false, so the text cannot show the difference
	// between "not qualified" and "not decided". Run resolve_bridge_qualification first where that
	// matters.
	m.source_qualified = mapping.source_qualified.value_or(false);
	m.target_qualified = mapping.target_qualified.value_or(false);
	return mapping_text(m);
}

namespace {

// The Python entries take what tests and other code hand them: our objects, or plain ones with
// the same attribute names.
std::optional<std::string> optional_text_of(nb::handle value) {
	// Only None becomes nullopt; empty text stays an empty string. Entries that want both treated
	// as absent check nonempty first.
	return value.is_none() ? std::nullopt : std::optional<std::string>(text_of(value));
}

// Returns a copy in either case, so changes to it do not reach the caller's mapping.
JoinTable join_table_view(nb::handle mapping) {
	if (JoinTable *j = as_join_table(mapping)) {
		return *j;
	}
	JoinTable out;
	out.table_name = text_of(mapping.attr("table_name"));
	out.source_key = text_of(mapping.attr("source_key"));
	out.target_key = text_of(mapping.attr("target_key"));
	nb::object index = attr_or(mapping, "index_keys", nb::none());
	if (!index.is_none() && truthy(index)) {
		for (nb::handle k : index) {
			// Refuses a key that is not a str with a TypeError worded like the one Python's
			// str.join gives.
			if (!PyUnicode_Check(k.ptr())) {
				raise_error(PyExc_TypeError, "sequence item: expected str instance, " +
				                                 text_of(nb::handle(k.type()).attr("__name__")) + " found");
			}
			out.index_keys.push_back(text_of(k));
		}
	}
	// A plain object always ends up with a definite flag here: a missing attribute or None is read
	// as false, not as open.
	out.source_qualified = truthy(attr_or(mapping, "source_qualified", nb::bool_(false)));
	out.target_qualified = truthy(attr_or(mapping, "target_qualified", nb::bool_(false)));
	return out;
}

std::vector<TypedRole> declaration_roles(nb::handle declaration) {
	if (Property *p = as_property(declaration)) {
		return p->extra_primitive_roles;
	}
	if (Relationship *r = as_relationship(declaration)) {
		return r->extra_primitive_roles;
	}
	std::vector<TypedRole> out;
	nb::object roles = attr_or(declaration, "extra_primitive_roles", nb::none());
	if (roles.is_none() || !truthy(roles)) {
		return out;
	}
	for (nb::handle pair : roles) {
		// Plain declarations give pairs of type name and role, in that order. A role of None
		// becomes empty text, which build_bridge_index_columns skips.
		nb::object role = pair[1];
		out.push_back({text_of(pair[0]), role.is_none() ? std::string() : text_of(role)});
	}
	return out;
}

} // namespace

void bind_relationship_keys(nb::module_ &m) {
	m.def("concept_descendants", &concept_descendants, "concept"_a);
	m.def(
	    "bridge_endpoint_is_qualified",
	    [](nb::handle model, nb::handle name) {
		    return bridge_endpoint_is_qualified(model, nonempty(name) ? optional_text_of(name) : std::nullopt);
	    },
	    "model"_a.none(), "declared_concept_name"_a.none());
	m.def(
	    "bridge_key_column_cannot_be_qualified",
	    [](nb::handle model, nb::handle table, nb::handle key) {
		    return nonempty(table) && nonempty(key) &&
			       bridge_key_column_cannot_be_qualified(model, text_of(table), text_of(key));
	    },
	    "model"_a.none(), "table_name"_a.none(), "key_column"_a.none());
	m.def(
	    "resolve_bridge_qualification",
	    [](nb::handle model, nb::handle mapping, nb::handle source, nb::handle target) {
		    return resolve_bridge_qualification(model, mapping, optional_text_of(source), optional_text_of(target));
	    },
	    "model"_a.none(), "mapping"_a.none(), "source_concept_name"_a.none(), "target_concept_name"_a.none());
	m.def("bridge_endpoint_key_sql", &bridge_endpoint_key_sql, "expr_sql"_a.none(), "concept_name"_a.none(),
	      "qualified"_a.none());
	m.def(
	    "build_bridge_index_columns",
	    [](nb::handle declaration, nb::handle table, nb::handle mapping, nb::handle reserved) {
		    std::vector<std::optional<std::string>> taken;
		    if (!reserved.is_none()) {
			    for (nb::handle r : reserved) {
				    // Empty entries are passed on as nullopt, which the builder ignores, so
				    // callers may hand over an absent value column as it is.
				    taken.push_back(nonempty(r) ? optional_text_of(r) : std::nullopt);
			    }
		    }
		    nb::object name = member_name(declaration, nb::str("?"));
		    std::vector<IndexColumn> cols = build_bridge_index_columns(text_of(name), declaration_roles(declaration),
			                                                           text_of(table), as_join_table(mapping), taken);
		    // The builder can store the names only in a JoinTable, so a plain mapping gets its
		    // index_keys here, and only after the build has succeeded.
		    if (!mapping.is_none() && !as_join_table(mapping)) {
			    nb::list names;
			    for (const IndexColumn &c : cols) {
				    names.append(py_text(c.name));
			    }
			    nb::setattr(mapping, "index_keys", names);
		    }
		    nb::list out;
		    for (const IndexColumn &c : cols) {
			    out.append(nb::make_tuple(py_text(c.name), py_text(c.sql_type)));
		    }
		    return out;
	    },
	    "declaration"_a.none(), "table_name"_a.none(), "mapping"_a.none() = nb::none(),
	    "reserved"_a.none() = nb::none());
	m.def(
	    "realign_auto_named_bridge_key_types",
	    [](nb::handle model, nb::handle table, nb::handle wanted, nb::handle concept_names, bool auto_named) {
		    if (!nonempty(table)) {
			    return false;
		    }
		    std::vector<WantedKey> keys;
		    // Iterating a dict yields its keys, so each column's type is looked up separately. A
		    // type of None becomes empty text, which never counts as a mismatch.
		    for (nb::handle column : nb::iter(wanted)) {
			    nb::object type = wanted[column];
			    nb::object owner = nb::none();
			    // A column without an entry leaves the owner as None, and the error text then says
			    // "the endpoint concept" if that column is the first mismatch.
			    if (!concept_names.is_none() && nb::cast<bool>(concept_names.attr("__contains__")(column))) {
				    owner = concept_names[column];
			    }
			    keys.push_back(
			        {text_of(column), type.is_none() ? std::string() : text_of(type), optional_text_of(owner)});
		    }
		    // From Python `auto_named` is keyword-only and defaults to true, which allows an empty
		    // mismatched table to be dropped. Pass false for a table the user named.
		    return realign_auto_named_bridge_key_types(model, text_of(table), keys, auto_named);
	    },
	    "model"_a.none(), "table_name"_a.none(), "wanted"_a.none(), "concept_names"_a.none(), nb::kw_only(),
	    "auto_named"_a = true);
	m.def(
	    "jt_mapping_string",
	    [](nb::handle mapping, nb::handle prefix, nb::handle value_col) {
		    return jt_mapping_string(join_table_view(mapping), text_of(prefix),
			                         nonempty(value_col) ? optional_text_of(value_col) : std::nullopt);
	    },
	    "mapping"_a, "prefix"_a.none() = "JT", "value_col"_a.none() = nb::none());
}

} // namespace kelvo
