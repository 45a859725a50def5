// The index of one registry at a time (the last one asked about): its concepts in registry order,
// their parents, and the link targets of their members. The registry's dict reports its changes
// through a dict watcher: an addition (a concept entered) extends the index, any other change
// makes it start again. Each member table reports its changes the same way and is read again on
// the next question. What no dict reports counts through note_declaration_change; a parents list
// changed in place is caught by comparing each list with what was read, a pointer per parent.
#include "kelvo/language/schema/registry_index.hpp"

#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace kelvo {

namespace {

std::uint64_t declaration_changes = 0;

// Dict watchers came with Python 3.12; before it, the callers walk the registry themselves.
#if PY_VERSION_HEX >= 0x030C0000

void erase_position(std::vector<size_t> &positions, size_t at) {
	positions.erase(std::remove(positions.begin(), positions.end(), at), positions.end());
}

struct RegistryIndex {
	// Borrowed, as are the concepts and lists below: the registry holds them, and any change to it
	// but an addition is reported before one can go.
	PyObject *registry = nullptr;
	std::uint64_t changes = 0;
	bool stale = true; // the registry changed otherwise than by an addition
	std::vector<PyObject *> added;
	bool entries_usable = false;   // every entry is one of our concepts with a parents list
	bool hierarchy_usable = false; // and every parent is an entry too

	std::vector<PyObject *> concepts, lists;
	// Each concept's parents as read, one run per concept in a single array: compared with every
	// parents list before each answer, they are read in one pass over memory.
	std::vector<PyObject *> parent_items;
	std::vector<size_t> parents_from{0};
	std::vector<std::vector<size_t>> children;
	std::unordered_map<PyObject *, size_t> position;
	std::unordered_map<std::string, std::vector<size_t>> named;
	std::uint64_t epoch = 0; // moves with every concept entered: an answer taken before is stale
	struct Answer {
		std::uint64_t epoch, declared_at;
		std::vector<size_t> found;
	};
	std::unordered_map<PyObject *, Answer> answers;

	// What a concept's member table holds that a new concept's declaration may have to sync: the
	// targets of its members linking concepts, or "opaque", a table or member of another kind.
	struct Holder {
		PyObject *members = nullptr; // borrowed: held by its concept, whose new table counts as a change
		bool opaque = false;
		std::vector<std::string> targets;
	};
	std::vector<Holder> holders;
	std::unordered_map<PyObject *, std::vector<size_t>> by_members;
	std::unordered_map<std::string, std::vector<size_t>> linking;
	std::vector<size_t> opaque;
	std::vector<PyObject *> dirty; // member tables that reported a change since they were read
	bool members_stale = false;    // too many reported to keep: every table is read again
	bool links_usable = false;

	bool lists_unchanged() const {
		for (size_t i = 0; i < lists.size(); ++i) {
			PyObject *list = lists[i];
			size_t from = parents_from[i], n = parents_from[i + 1] - from;
			if (PyList_GET_SIZE(list) != static_cast<Py_ssize_t>(n) ||
			    (n && std::memcmp(reinterpret_cast<PyListObject *>(list)->ob_item, &parent_items[from],
			                      n * sizeof(PyObject *)) != 0)) {
				return false;
			}
		}
		return true;
	}

	// The parents read of the concept at `at`.
	std::pair<PyObject *const *, PyObject *const *> parents(size_t at) const {
		return {parent_items.data() + parents_from[at], parent_items.data() + parents_from[at + 1]};
	}

	void build(PyObject *dict, int members_watcher) {
		*this = RegistryIndex();
		registry = dict;
		changes = declaration_changes;
		stale = false;
		PyObject *key, *value;
		Py_ssize_t pos = 0;
		while (PyDict_Next(dict, &pos, &key, &value)) {
			if (!enter(value)) {
				return;
			}
		}
		entries_usable = true;
		hierarchy_usable = true;
		for (size_t i = 0; i < concepts.size(); ++i) {
			for (auto [p, end] = parents(i); p != end; ++p) {
				auto at = position.find(*p);
				if (at == position.end()) {
					hierarchy_usable = false; // a parent outside the registry: its own parents are not kept here
					break;
				}
				children[at->second].push_back(i);
			}
		}
		links_usable = true;
		for (size_t i = 0; i < concepts.size() && links_usable; ++i) {
			read_members(i, members_watcher);
		}
	}

	bool enter(PyObject *value) {
		Concept *c = as_concept(value);
		if (!c || !c->extends.is_valid() || !PyList_Check(c->extends.ptr())) {
			return false;
		}
		size_t at = concepts.size();
		position.emplace(value, at);
		named[c->concept_name].push_back(at);
		concepts.push_back(value);
		PyObject *list = c->extends.ptr();
		lists.push_back(list);
		PyObject **items = reinterpret_cast<PyListObject *>(list)->ob_item;
		parent_items.insert(parent_items.end(), items, items + PyList_GET_SIZE(list));
		parents_from.push_back(parent_items.size());
		children.emplace_back();
		holders.emplace_back();
		return true;
	}

	// The entries added since the index was made, in their order; false when they need a new index.
	bool extend(int members_watcher) {
		if (!entries_usable || !hierarchy_usable || !links_usable ||
		    PyDict_GET_SIZE(registry) != static_cast<Py_ssize_t>(concepts.size() + added.size())) {
			return false;
		}
		std::vector<PyObject *> entering;
		entering.swap(added);
		for (PyObject *value : entering) {
			if (position.count(value) || !enter(value)) {
				return false;
			}
			size_t at = concepts.size() - 1;
			for (auto [p, end] = parents(at); p != end; ++p) {
				auto found = position.find(*p);
				if (found == position.end() || found->second == at) {
					return false;
				}
				children[found->second].push_back(at);
			}
			read_members(at, members_watcher);
			if (!links_usable) {
				return false;
			}
		}
		++epoch;
		return true;
	}

	void read_members(size_t at, int members_watcher) {
		Holder &h = holders[at];
		for (const std::string &t : h.targets) {
			erase_position(linking[t], at);
		}
		if (h.opaque) {
			erase_position(opaque, at);
		}
		h.targets.clear();
		h.opaque = false;
		PyObject *members = as_concept(concepts[at])->properties.ptr();
		if (h.members != members) {
			if (h.members) {
				erase_position(by_members[h.members], at);
			}
			h.members = members;
			if (members && PyDict_CheckExact(members)) {
				by_members[members].push_back(at);
			}
		}
		if (!members || members == Py_None) {
			return; // a concept without a member table holds nothing to sync
		}
		if (!PyDict_CheckExact(members)) {
			h.opaque = true;
		} else if (PyDict_Watch(members_watcher, members) < 0) {
			PyErr_Clear();
			links_usable = false;
			return;
		} else {
			PyObject *key, *member;
			Py_ssize_t pos = 0;
			while (PyDict_Next(members, &pos, &key, &member)) {
				const std::optional<std::string> *target = nullptr;
				if (Property *p = as_property(member)) {
					target = p->is_concept_to_concept ? &p->target_concept_name : nullptr;
				} else if (Relationship *r = as_relationship(member)) {
					target = r->is_concept_to_concept ? &r->target_concept_name : nullptr;
				} else {
					h.opaque = true;
					break;
				}
				if (target && *target && std::find(h.targets.begin(), h.targets.end(), **target) == h.targets.end()) {
					h.targets.push_back(**target);
				}
			}
		}
		if (h.opaque) {
			h.targets.clear();
			opaque.insert(std::lower_bound(opaque.begin(), opaque.end(), at), at);
		}
		for (const std::string &t : h.targets) {
			linking[t].push_back(at);
		}
	}

	void read_changed_members(int members_watcher) {
		if (members_stale) {
			members_stale = false;
			dirty.clear();
			for (size_t i = 0; i < concepts.size() && links_usable; ++i) {
				read_members(i, members_watcher);
			}
			return;
		}
		std::vector<PyObject *> changed;
		changed.swap(dirty);
		std::sort(changed.begin(), changed.end());
		changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
		for (PyObject *members : changed) {
			auto found = by_members.find(members);
			if (found == by_members.end()) {
				continue; // another registry's, or a table no concept here holds any more
			}
			std::vector<size_t> holding = found->second;
			for (size_t at : holding) {
				read_members(at, members_watcher);
			}
		}
	}

	const std::vector<size_t> &descendants(PyObject *cpt, const Concept &own) {
		auto known = answers.find(cpt);
		if (known != answers.end() && known->second.epoch == epoch && known->second.declared_at == own.declared_at) {
			return known->second.found;
		}
		std::vector<char> reached(concepts.size(), 0);
		std::vector<size_t> queue;
		auto seed = [&](size_t at) {
			for (size_t child : children[at]) {
				if (!reached[child]) {
					reached[child] = 1;
					queue.push_back(child);
				}
			}
		};
		if (auto at = position.find(cpt); at != position.end()) {
			seed(at->second);
		}
		if (auto same = named.find(own.concept_name); same != named.end()) {
			for (size_t at : same->second) {
				seed(at);
			}
		}
		for (size_t head = 0; head < queue.size(); ++head) {
			seed(queue[head]);
		}
		std::sort(queue.begin(), queue.end());
		Answer answer{epoch, own.declared_at, {}};
		for (size_t at : queue) {
			if (concepts[at] != cpt) {
				answer.found.push_back(at);
			}
		}
		Answer &kept = answers[cpt];
		kept = std::move(answer);
		return kept.found;
	}
};

RegistryIndex the_index;
int registry_watcher = -1;
int members_watcher = -1;

int on_registry_event(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *value) {
	RegistryIndex &index = the_index;
	if (dict != index.registry) {
		return 0; // another registry: asked about, it is read afresh
	}
	if (event == PyDict_EVENT_ADDED && !index.stale) {
		try {
			index.added.push_back(value);
			return 0;
		} catch (...) {
		}
	}
	index.stale = true;
	index.added.clear();
	if (event == PyDict_EVENT_DEALLOCATED) {
		index.registry = nullptr;
	}
	return 0;
}

int on_members_event(PyDict_WatchEvent, PyObject *dict, PyObject *, PyObject *) {
	RegistryIndex &index = the_index;
	if (index.members_stale || (!index.dirty.empty() && index.dirty.back() == dict)) {
		return 0;
	}
	if (index.dirty.size() > 2 * index.concepts.size() + 64) {
		index.members_stale = true; // read every table again rather than remember each
		index.dirty.clear();
		return 0;
	}
	try {
		index.dirty.push_back(dict);
	} catch (...) {
		index.members_stale = true;
	}
	return 0;
}

bool add_watcher(int &id, PyDict_WatchCallback callback) {
	if (id < 0) {
		id = PyDict_AddWatcher(callback);
		if (id < 0) {
			PyErr_Clear();
			return false;
		}
	}
	return true;
}

// The registry's dict (the model's keeps its entries in a UserDict's `data`), or nullptr.
PyObject *registry_dict(nb::handle concepts) {
	PyObject *dict = concepts.ptr();
	if (PyDict_CheckExact(dict)) {
		return dict;
	}
	PyObject **own = _PyObject_GetDictPtr(dict);
	dict = own && *own ? PyDict_GetItemString(*own, "data") : nullptr; // borrowed
	return dict && PyDict_CheckExact(dict) ? dict : nullptr;
}

// The index of `concepts`, current; nullptr when it cannot be indexed. The parents lists are
// compared only for an answer that rests on them.
RegistryIndex *current_index(nb::handle concepts, bool reads_parents) {
	PyObject *dict = registry_dict(concepts);
	if (!dict || !add_watcher(registry_watcher, &on_registry_event) ||
	    !add_watcher(members_watcher, &on_members_event)) {
		return nullptr;
	}
	RegistryIndex &index = the_index;
	bool fresh = index.registry == dict && !index.stale && index.changes == declaration_changes &&
	             (!reads_parents || index.lists_unchanged()) && (index.added.empty() || index.extend(members_watcher));
	if (!fresh) {
		if (PyDict_Watch(registry_watcher, dict) < 0) {
			PyErr_Clear();
			index = RegistryIndex();
			return nullptr;
		}
		index.build(dict, members_watcher);
	}
	return index.entries_usable ? &index : nullptr;
}

#endif

} // namespace

void note_declaration_change() {
	++declaration_changes;
}

#if PY_VERSION_HEX >= 0x030C0000

std::optional<nb::list> indexed_descendants(nb::handle cpt, const Concept &own, nb::handle concepts) {
	RegistryIndex *index = current_index(concepts, true);
	if (!index || !index->hierarchy_usable) {
		return std::nullopt;
	}
	nb::list out;
	for (size_t at : index->descendants(cpt.ptr(), own)) {
		out.append(nb::handle(index->concepts[at]));
	}
	return out;
}

std::optional<nb::list> link_holders(nb::handle concepts, const std::set<std::string> &targets) {
	RegistryIndex *index = current_index(concepts, false);
	if (!index || !index->links_usable) {
		return std::nullopt;
	}
	index->read_changed_members(members_watcher);
	if (!index->links_usable) {
		return std::nullopt;
	}
	std::vector<size_t> found = index->opaque;
	for (const std::string &t : targets) {
		if (auto at = index->linking.find(t); at != index->linking.end()) {
			found.insert(found.end(), at->second.begin(), at->second.end());
		}
	}
	std::sort(found.begin(), found.end());
	found.erase(std::unique(found.begin(), found.end()), found.end());
	nb::list out;
	for (size_t at : found) {
		out.append(nb::handle(index->concepts[at]));
	}
	return out;
}

#else

std::optional<nb::list> indexed_descendants(nb::handle, const Concept &, nb::handle) {
	return std::nullopt;
}

std::optional<nb::list> link_holders(nb::handle, const std::set<std::string> &) {
	return std::nullopt;
}

#endif

} // namespace kelvo
