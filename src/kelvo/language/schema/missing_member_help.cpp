// Help for a failed member lookup: which other concepts declare the name, and the shortest chains
// of links that reach one of them. Derived from the declared schema alone, rebuilt at each call
// (only after a lookup already failed); no similarity matching of names.
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/member_fields.hpp"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelvo {

namespace {

using Path = std::vector<std::string>;

// A concept without members yields a fresh empty dict, so callers can use dict methods without a
// None test.
nb::object members_of(nb::handle concept_obj) {
	nb::object props = concept_members(concept_obj);
	return props.is_none() ? nb::object(nb::dict()) : props;
}

// An empty string stands for a member with no target concept; the callers treat it as a link that
// cannot be followed.
std::string target_name(nb::handle member) {
	return member_target_concept_name(member).value_or("");
}

} // namespace

// Names come out in the order of the model's concepts. The requesting concept is skipped by
// identity, not by name, and CTE-backed concepts are neither given help nor offered as owners.
nb::list find_sibling_property_concepts(nb::handle model, nb::handle requesting, nb::handle name) {
	nb::list out;
	if (text_of(name) == "id" || concept_is_cte_backed(requesting)) {
		return out;
	}
	for (nb::handle c : model.attr("concepts")) {
		if (c.is(requesting) || concept_is_cte_backed(c)) {
			continue;
		}
		if (nb::cast<bool>(members_of(c).attr("__contains__")(name))) {
			out.append(nb::str(concept_name_text(c).c_str()));
		}
	}
	return out;
}

namespace {

// Breadth-first search from `start` over linking members, returning every shortest chain found
// that ends at a concept owning `prop`. A path holds link names only, without the final property,
// so customer then region counts as 2 hops.
std::vector<Path> reachable_paths(nb::handle model, const std::string &start, const std::string &prop, long max_hops) {
	std::map<std::string, std::set<std::string>> plain;
	std::map<std::string, std::vector<std::pair<std::string, std::string>>> links;
	for (nb::handle c : model.attr("concepts")) {
		std::string cname = concept_name_text(c);
		// Creates empty entries even for a concept without members, so the later test on `start`
		// tells an unknown concept from one that has no links.
		plain[cname];
		links[cname];
		for (nb::handle item : members_of(c).attr("items")()) {
			nb::object member = item[1];
			std::string target = target_name(member);
			// A linking member is never entered as plain, so a search ends only where `prop` is a
			// non-linking member. A link without a known target is left out of both maps.
			if (!member_links_concepts(member)) {
				plain[cname].insert(text_of(item[0]));
			} else if (!target.empty()) {
				links[cname].push_back({text_of(item[0]), target});
			}
		}
	}
	if (!links.count(start)) {
		return {};
	}
	std::map<std::string, size_t> depth{{start, 0}};
	std::deque<std::pair<std::string, Path>> queue{{start, {}}};
	std::vector<Path> found;
	while (!queue.empty()) {
		auto [node, path] = queue.front();
		queue.pop_front();
		// Checked before expansion, so no path grows longer than max_hops, and a limit of 0 finds
		// nothing.
		if (static_cast<long>(path.size()) >= max_hops) {
			continue;
		}
		for (const auto &[member, target] : links[node]) {
			Path step = path;
			step.push_back(member);
			// The owner's depth is not recorded, so each different chain that arrives at the same
			// owner is kept.
			if (plain[target].count(prop)) {
				found.push_back(step); // an owner is never expanded further
				continue;
			}
			// If A has links x and y to B, both [x] and [y] are queued at depth 1. A link from B
			// back to A gives a step of length 2 against the recorded depth 0 and is dropped.
			auto seen = depth.find(target);
			// Ties at the same depth are all kept; anything reached earlier ends a cycle.
			if (seen == depth.end() || seen->second == step.size()) {
				depth[target] = step.size();
				queue.push_back({target, step});
			}
		}
	}
	if (found.empty()) {
		return {};
	}
	// The search runs on after the first hit, so `found` can hold longer chains too: of lengths 1,
	// 1 and 3, only the first two are returned.
	size_t shortest = found[0].size();
	for (const auto &p : found) {
		shortest = std::min(shortest, p.size());
	}
	std::vector<Path> out;
	for (const auto &p : found) {
		if (p.size() == shortest) {
			out.push_back(p);
		}
	}
	return out;
}

// Follows the member names from concept to concept and returns the name of the last one reached.
// An unknown concept or member, or one without a target, leaves the position unchanged, and an
// empty path returns `start`.
std::string walk_to_target(nb::handle model, const std::string &start, const Path &path) {
	std::string current = start;
	nb::object index = model.attr("concept_index");
	for (const auto &member : path) {
		nb::object c = index.attr("get")(current);
		if (c.is_none()) {
			continue;
		}
		nb::object m = members_of(c).attr("get")(member);
		if (!m.is_none() && !target_name(m).empty()) {
			current = target_name(m);
		}
	}
	return current;
}

std::string describe(nb::handle model, const std::string &start, const std::string &prop, nb::handle siblings) {
	if (nb::len(siblings) == 0) {
		return "";
	}
	// The limit of 3 is repeated in the message text below; change both together.
	auto paths = reachable_paths(model, start, prop, 3);
	if (paths.empty()) {
		return "\n\nNot reachable from " + start +
		       " (within 3 hops). Defined on: " + text_of(nb::str(", ").attr("join")(siblings));
	}
	std::vector<std::pair<std::string, std::string>> rows;
	size_t width = 0;
	for (const auto &p : paths) {
		std::string full = start;
		for (const auto &m : p) {
			full += "." + m;
		}
		full += "." + prop;
		// A path stores only link names, so the owner shown in parentheses is found by walking it
		// again.
		rows.push_back({full, walk_to_target(model, start, p)});
		width = std::max(width, nb::len(nb::str(full.c_str())));
	}
	std::string out = "\n\nReachable from " + start + ":\n";
	for (size_t i = 0; i < rows.size(); ++i) {
		// `width` is the maximum of this same measure over all rows, so the subtraction cannot
		// wrap around. A row of 8 characters beside one of 11 gets 3 spaces of padding.
		size_t len = nb::len(nb::str(rows[i].first.c_str())); // pad by characters, not bytes
		out += (i ? "\n" : "") + std::string("    ") + rows[i].first + std::string(width - len, ' ') + "    (" +
		       rows[i].second + ")";
	}
	nb::list unreachable;
	for (nb::handle s : siblings) {
		bool reached = false;
		for (const auto &row : rows) {
			reached = reached || row.second == text_of(s);
		}
		if (!reached) {
			unreachable.append(s);
		}
	}
	if (nb::len(unreachable) > 0) {
		out += "\n\nAlso defined on, but not reachable from " + start + ": " +
		       text_of(nb::str(", ").attr("join")(unreachable));
	}
	return out;
}

nb::list paths_to_list(const std::vector<Path> &paths) {
	nb::list out;
	for (const auto &p : paths) {
		nb::list l;
		for (const auto &m : p) {
			l.append(nb::str(m.c_str()));
		}
		out.append(l);
	}
	return out;
}

} // namespace

// The full AttributeError text of a lookup that found no member.
std::string missing_member_message(nb::handle concept_obj, const std::string &concept_name, const std::string &name) {
	// Without a model there is nothing to search, and the message falls back to the general advice
	// to declare the property.
	nb::object model = attr_or(concept_obj, "model", nb::none());
	std::string head =
	    concept_name + " has no property " + nb::cast<std::string>(nb::repr(nb::str(name.c_str()))) + ".";
	if (!model.is_none()) {
		nb::list siblings = find_sibling_property_concepts(model, concept_obj, nb::str(name.c_str()));
		// describe returns an empty string when there are no siblings, so this test is what lets
		// the general advice appear instead of a bare first sentence.
		if (nb::len(siblings) > 0) {
			return head + describe(model, concept_name, name, siblings);
		}
	}
	return head + " Undeclared properties are not auto-created -- declare it first (e.g. via Concept.new(...), "
	              "model.data(df).to_schema(), or defining a Property explicitly) before accessing it.";
}

void bind_missing_member_help(nb::module_ &) {
	// The helpers are registered in this named submodule, not in the module passed in.
	nb::module_ m = submodule("kelvo_duckdb.concept_helpers");
	m.def("find_sibling_property_concepts", &find_sibling_property_concepts, "model"_a, "requesting_concept"_a,
	      "name"_a);
	m.def(
	    "find_reachable_property_paths",
	    [](nb::handle model, nb::handle start, nb::handle prop, long max_hops) {
		    return paths_to_list(reachable_paths(model, text_of(start), text_of(prop), max_hops));
	    },
	    "model"_a, "start_concept_name"_a, "prop_name"_a, "max_hops"_a = 3);
	m.def(
	    "_walk_to_target_concept_name",
	    [](nb::handle model, nb::handle start, nb::handle path) {
		    // Accepts any Python iterable of names, not just a list.
		    Path p;
		    for (nb::handle m : path) {
			    p.push_back(text_of(m));
		    }
		    return walk_to_target(model, text_of(start), p);
	    },
	    "model"_a, "start_concept_name"_a, "path"_a);
	m.def(
	    "describe_property_reachability",
	    [](nb::handle model, nb::handle start, nb::handle prop, nb::handle siblings) {
		    return describe(model, text_of(start), text_of(prop), siblings);
	    },
	    "model"_a, "start_concept_name"_a, "prop_name"_a, "siblings"_a);
}

} // namespace kelvo
