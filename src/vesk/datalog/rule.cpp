// A rule's heads against the catalog: which relations each writes and how its columns are computed
// from one row of the binding query, the body with the heads' values projected over it.
#include "vesk/datalog/rule.hpp"

#include "vesk/catalog/resolve.hpp"
#include "vesk/common/error.hpp"
#include "vesk/common/sql_text.hpp"
#include "vesk/compile/block.hpp"
#include "vesk/compile/literal.hpp"
#include "vesk/nodetext/kinds.hpp"

#include "vesk/datalog/text.hpp"

#include <algorithm>

namespace vesk::datalog {

namespace {

using catalog::Mapping;
using nodetext::Kind;
using nodetext::Node;

// Looks at this node alone, not at its children. The name is lower-cased first, so SUM and sum are
// found alike.
bool is_aggregate(const Node &n) {
	return n.is(Kind::FUNCTION_CALL) && compile::Block::is_aggregate_name(lower(n.name.text));
}

// An aggregate outside the embedded queries, which are values of their own.
bool holds_aggregate(const Node &node) {
	std::vector<const Node *> stack{&node};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		if (n->is(Kind::QUERY) || n->is(Kind::SET_OPERATION)) {
			continue;
		}
		if (is_aggregate(*n)) {
			return true;
		}
		for (const auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

// A parameter has no value when rules are evaluated, anywhere in the text.
bool holds_marker(const Node &node) {
	std::vector<const Node *> stack{&node};
	while (!stack.empty()) {
		const Node *n = stack.back();
		stack.pop_back();
		// Unlike the aggregate search, this one goes into embedded queries too. A marker is
		// recognised by its value field, either through the marker parser or by the prefix
		// "Parameter(".
		if (nodetext::parameter_marker_name(n->value.text) || n->value.text.rfind("Parameter(", 0) == 0) {
			return true;
		}
		for (const auto &c : n->children) {
			stack.push_back(&c);
		}
	}
	return false;
}

// Positions count from 0 and names from 1, so position 0 is column h1 under the alias __vesk_b.
// build() lists the output columns by the same scheme, and the two must agree.
std::string binding_column(size_t i) {
	return quote_identifier(kBindingAlias) + "." + quote_identifier("h" + std::to_string(i + 1));
}

// Resolves one rule and is used once, since build() moves the result out. The heads drive it:
// resolving them collects projections, PER keys and targets whose SQL refers to binding columns by
// number, and the binding query is put together afterwards. projections_ and next_column_ must
// advance together, by two columns for an entity and one for a value. For a head `x.total =
// sum(y.v)`, x takes h1 and h2 and the sum takes h3.
class Builder {
public:
	Builder(const catalog::Catalog &catalog, const RuleText &text, Relations &relations)
	    : catalog_(catalog), text_(text), relations_(relations) {
	}

	Rule build() {
		rule_.name = text_.name;
		rule_.semiring = text_.semiring;
		if (holds_marker(text_.body) ||
		    std::any_of(text_.heads.begin(), text_.heads.end(), [](const Node &h) { return holds_marker(h); })) {
			refuse("holds a parameter marker, which has no value when rules are evaluated");
		}
		// Has to come before the heads, which look their aliases up in what it collects.
		read_body();
		for (size_t i = 0; i < text_.heads.size(); ++i) {
			head_ = i + 1;
			head(text_.heads[i]);
		}
		// Has to follow the heads, which fill the projections and PER keys and decide whether the
		// rule is aggregated.
		rule_.query = binding_query();
		bool per_entity = aggregated_ && per_keys_.empty();
		// A plain value projected beside the aggregate becomes a grouping key as well, and so does
		// a PER key. Either could give one entity several rows, so both rule out one row per key.
		for (const auto &p : projections_) {
			per_entity = per_entity && (holds_aggregate(p) || p.is(Kind::CONCEPT_SOURCE));
		}
		for (auto &t : rule_.targets) {
			// Grouped by the head's entities, each of them in the relation's key: one row per key.
			const Relation &r = relations_[t.relation];
			t.one_per_key = per_entity && r.kind != Relation::Kind::Entity;
			// Every entity the heads use is a grouping key. If rows are grouped by x and z but the
			// relation's key holds x alone, one x can appear once per z, so a single missing
			// identity clears the flag.
			for (const auto &[alias, v] : variables_) {
				const std::string identity = binding_column(v.key_column);
				bool keyed = false;
				for (size_t c = 0; c < r.key_count && c < r.columns.size() && !keyed; ++c) {
					auto value = t.values.find(r.columns[c]);
					// The identity is searched for inside the column's SQL, not compared with it,
					// because a bridge end may wrap it in concat.
					keyed = value != t.values.end() && value->second.find(identity) != std::string::npos;
				}
				t.one_per_key = t.one_per_key && keyed;
			}
		}
		// Counts columns, not projections: one entity and one value are two projections but the
		// three columns h1, h2 and h3.
		for (size_t i = 0; i < next_column_; ++i) {
			rule_.columns.push_back("h" + std::to_string(i + 1));
		}
		// Two heads may write the same member. Its path is kept once, at its first place.
		std::vector<std::string> writes;
		for (auto &w : rule_.writes) {
			if (std::find(writes.begin(), writes.end(), w) == writes.end()) {
				writes.push_back(w);
			}
		}
		rule_.writes = std::move(writes);
		return std::move(rule_);
	}

private:
	// Both positions count from 0, as binding_column expects.
	struct Variable {
		std::string concept_name;
		size_t concept_column = 0; // its row's concept name
		size_t key_column = 0;     // its identity
	};

	// Callers count on this not returning: the code after a failed test goes on to use the
	// iterator or optional that was tested.
	[[noreturn]] void refuse(const std::string &what) const {
		throw EngineError("vesk: datalog rule '" + compile::shown(text_.name) + "' " + what);
	}
	[[noreturn]] void refuse_head(const std::string &what) const {
		refuse("head " + std::to_string(head_) + " " + what);
	}

	void read_body() {
		const auto &ch = text_.body.children;
		static constexpr Kind kOrder[] = {Kind::PROJECTIONS, Kind::FILTERS, Kind::GROUP_BY, Kind::FROM_CONCEPTS,
		                                  Kind::CTES};
		// binding_query() later takes the sections by position without testing them again, so the
		// count and order are settled here. A sixth section is accepted if it is OPTIONS.
		bool complete = ch.size() >= 5 && ch.size() <= 6 && (ch.size() == 5 || ch[5].is(Kind::OPTIONS));
		for (size_t i = 0; complete && i < 5; ++i) {
			complete = ch[i].is(kOrder[i]);
		}
		if (!complete) {
			refuse("has a body that is not a QUERY of projections, filters, grouping, sources and CTEs");
		}
		// Sources that are not registered concepts, or are synthetic ones, are left out, so a head
		// naming such an alias is refused in variable().
		for (const auto &entry : ch[3].children) {
			const auto *c = catalog_.find_concept(entry.value.text);
			if (entry.is(Kind::CONCEPT_SOURCE) && c && c->registered && !c->synthetic) {
				body_concepts_.emplace(entry.name.text, entry.value.text);
				if (entry.value.text.rfind("Magic_", 0) == 0) {
					if (auto magic = entity_relation(catalog_, entry.value.text)) {
						rule_.magic.push_back(std::move(*magic));
					}
				}
			}
		}
	}

	// Keeps the body's filters, sources, CTEs and options, but replaces its projections and
	// grouping with those the heads need.
	Node binding_query() {
		const auto &ch = text_.body.children;
		std::vector<Node> keys;
		if (aggregated_) {
			// Every projection without an aggregate becomes a key, followed by the PER keys.
			// Projections x and sum(y.v) with the PER key z are grouped by x and z, although z is
			// not an output column.
			for (size_t i = 0; i < projections_.size(); ++i) {
				if (!holds_aggregate(projections_[i])) {
					keys.push_back(projections_[i]);
				}
			}
			keys.insert(keys.end(), per_keys_.begin(), per_keys_.end());
		}
		std::vector<Node> sections;
		sections.push_back(nodetext::branch(Kind::PROJECTIONS, "", "", projections_));
		sections.push_back(aggregated_ ? ch[1] : joined_filters(ch[1]));
		sections.push_back(nodetext::branch(Kind::GROUP_BY, "", "", std::move(keys)));
		sections.push_back(ch[3]);
		sections.push_back(ch[4]);
		if (ch.size() == 6) {
			sections.push_back(ch[5]);
		}
		return nodetext::branch(Kind::QUERY, "", "", std::move(sections));
	}

	// `x.rel == y`, with `rel` a bridge from x's concept to y's, is the link `x.rel(y)`: the same
	// bindings, which the compiler joins through the bridge instead of testing the bridge for each
	// pair of entities. A bindings' count could differ where a bridge holds a pair twice (a middle
	// participant), so an aggregated rule keeps its conditions as written.
	Node joined_filters(const Node &filters) const {
		// Works on a copy and looks at the direct children of the filter section. A comparison
		// nested inside another condition stays as written.
		Node out = filters;
		for (auto &c : out.children) {
			if (auto link = as_link(c)) {
				c = std::move(*link);
			}
		}
		return out;
	}

	std::optional<Node> as_link(const Node &n) const {
		if (!n.is(Kind::OPERATION) || (n.name.text != "=" && n.name.text != "==") || n.children.size() != 2) {
			return std::nullopt;
		}
		// Tries the member on either side, so `y == x.rel` is rewritten like `x.rel == y`.
		for (size_t side = 0; side < 2; ++side) {
			const Node &member = n.children[side], &other = n.children[1 - side];
			if (!member.is(Kind::COLUMN) || !member.children.empty() || !other.is(Kind::CONCEPT_SOURCE) ||
			    other.value.text == "Primitive") {
				continue;
			}
			// Both aliases must be entities of the body, and the concept written in the comparison
			// must be the one the body gives that alias.
			auto source = body_concepts_.find(member.value.text);
			auto target = body_concepts_.find(other.name.text);
			if (source == body_concepts_.end() || target == body_concepts_.end() ||
			    target->second != other.value.text) {
				continue;
			}
			auto found = catalog::resolve_member(catalog_, source->second, member.name.text);
			// Needs a bridge between concepts without index columns. Foreign keys, bridges to
			// values and indexed bridges keep their comparison.
			if (found.kind != catalog::Member::Kind::Relationship || !found.relation->storage ||
			    found.relation->storage->kind != Mapping::Kind::JT || !found.relation->storage->index.empty() ||
			    !found.relation->target) {
				continue;
			}
			const auto &to = *found.relation->target;
			// The other side may be declared as the relation's target concept or as any concept
			// below it.
			auto below = catalog::descendants(catalog_, to);
			if (to != target->second && std::find(below.begin(), below.end(), target->second) == below.end()) {
				continue;
			}
			// The call carries the source alias as its value and the target alias as an unnamed
			// constant, the same form participant() reads in a head.
			return nodetext::branch(Kind::RELATIONSHIP_CALL, member.name.text, member.value.text,
			                        {Node(Kind::CONSTANT, "", other.name.text)});
		}
		return std::nullopt;
	}

	// The head alias's identity, projected once per rule.
	const Variable &variable(const std::string &alias) {
		// A repeated alias gets the columns it already has. The returned reference stays valid
		// while more aliases are added, because std::map does not move its elements; link() holds
		// up to three at once.
		auto known = variables_.find(alias);
		if (known != variables_.end()) {
			return known->second;
		}
		auto it = body_concepts_.find(alias);
		if (it == body_concepts_.end()) {
			refuse_head("names '" + compile::shown(alias) + "', which the body does not bind to an entity");
		}
		// One projection fills two columns, the concept name and then the identity. The first
		// alias takes positions 0 and 1, which are h1 and h2.
		Variable v{it->second, next_column_, next_column_ + 1};
		next_column_ += 2;
		projections_.push_back(Node(Kind::CONCEPT_SOURCE, alias, it->second));
		return variables_.emplace(alias, v).first->second;
	}

	// A value, projected as written; an aggregate's PER keys group the bindings instead. An entity
	// of the body stands for its identity. `projection` is set to the projection it becomes, if it
	// becomes one.
	std::string value(const Node &node, std::optional<std::string> *aggregate = nullptr,
	                  std::optional<size_t> *projection = nullptr) {
		// Returns before either output argument is set: an entity used as a value has no aggregate
		// and reports no projection of its own.
		if (node.is(Kind::CONCEPT_SOURCE) && node.value.text != "Primitive") {
			return key_of(variable(node.name.text));
		}
		rule_.computes_values = rule_.computes_values ||
		                        !(node.is(Kind::COLUMN) || node.is(Kind::CONSTANT) || node.is(Kind::CONCEPT_SOURCE));
		// A copy, because the PER child is cut out below while the rule text stays as it was read.
		Node v = node;
		// A value that is itself an aggregate reports its name and gives up its PER keys. One
		// nested in an expression, as in `sum(v) + 1`, leaves the name unset, but the test further
		// down still marks the rule as aggregated.
		if (is_aggregate(v)) {
			if (aggregate) {
				*aggregate = lower(v.name.text);
			}
			auto per =
			    std::find_if(v.children.begin(), v.children.end(), [](const Node &c) { return c.is(Kind::GROUP_BY); });
			if (per != v.children.end()) {
				per_keys_.insert(per_keys_.end(), per->children.begin(), per->children.end());
				v.children.erase(per);
			}
		}
		aggregated_ = aggregated_ || holds_aggregate(v);
		projections_.push_back(std::move(v));
		// This index is not the column number: after one entity the value is projection 1 but
		// column h3.
		if (projection) {
			*projection = projections_.size() - 1;
		}
		return binding_column(next_column_++);
	}

	std::string key_of(const Variable &v) const {
		return binding_column(v.key_column);
	}
	std::string end_of(const Variable &v, bool qualified) const {
		// A qualified end puts the row's own concept name before the identity, so identity 7 of a
		// Person row becomes Person:7.
		if (!qualified) {
			return key_of(v);
		}
		return "concat(" + binding_column(v.concept_column) + ", ':', " + key_of(v) + ")";
	}

	// One target per relation the branches of `alias`'s concept store `member` in; `fill` gives the
	// columns for each. A branch that does not know the member writes nothing.
	template <class Fill>
	void write_branches(const std::string &alias, const std::string &member, bool middle, Fill fill) {
		const Variable &v = variable(alias);
		auto branches = catalog::read_branches(catalog_, v.concept_name);
		std::vector<std::pair<size_t, std::vector<std::string>>> found; // relation, its branches
		for (const auto &b : branches) {
			auto r = member_relation(catalog_, b, member, middle);
			if (!r) {
				// Lacking the member is an error for the variable's own concept. Other branches
				// are skipped.
				if (b == v.concept_name) {
					refuse_head("writes '" + compile::shown(member) + "', which concept '" +
					            compile::shown(v.concept_name) + "' does not have");
				}
				continue;
			}
			// A copy for `fill`, since the next line moves the relation away.
			Relation shape = *r;
			size_t id = relations_.add(std::move(*r));
			// Branches stored in the same relation share one target. `fill` runs for the first of
			// them, and the later ones add their names for the route.
			auto it = std::find_if(found.begin(), found.end(), [&](const auto &f) { return f.first == id; });
			if (it == found.end()) {
				Target t;
				t.relation = id;
				fill(shape, t);
				rule_.targets.push_back(std::move(t));
				found.emplace_back(id, std::vector<std::string>{b});
			} else {
				it->second.push_back(b);
			}
		}
		if (branches.size() > 1) {
			// A variable over a hierarchy: each relation takes the rows of the concepts stored in it.
			size_t first = rule_.targets.size() - found.size();
			// This call's targets are the last found.size() entries. With A and B stored in one
			// relation and C in another, the first takes rows whose concept is A or B and the
			// second those of C. The route is set even when one relation was found, which keeps
			// out the rows of branches without the member.
			for (size_t i = 0; i < found.size(); ++i) {
				std::string names;
				for (const auto &b : found[i].second) {
					names += (names.empty() ? "" : ", ") + compile::text_literal(b);
				}
				rule_.targets[first + i].route = binding_column(v.concept_column) + " IN (" + names + ")";
			}
		}
		// One path, under the variable's own concept, however many relations store it.
		rule_.writes.push_back(v.concept_name + "." + member);
	}

	const Variable &participant(const Node &n) {
		// A participant is an unnamed constant whose value is the alias. Named constants and
		// expressions are refused.
		if (!n.is(Kind::CONSTANT) || !n.name.text.empty()) {
			refuse_head("has a participant that is not an alias of the body");
		}
		return variable(n.value.text);
	}

	// A link from `source` through `member` to the last participant; a middle one before it, a value
	// and index values after.
	void link(const std::string &source, const std::string &member, std::vector<const Node *> participants,
	          const Node *value_node, std::vector<const Node *> index) {
		if (participants.empty() || participants.size() > 2) {
			refuse_head("links '" + compile::shown(member) + "' to " + std::to_string(participants.size()) +
			            " participants; a link names its target, and a middle participant before it");
		}
		// Columns are handed out in the order source, target, middle, value, index. With three new
		// aliases the source has h1 and h2, the target h3 and h4, the middle h5 and h6, and a
		// plain value h7.
		const Variable &s = variable(source);
		const Variable &t = participant(*participants.back());
		const Variable *m = participants.size() == 2 ? &participant(*participants[0]) : nullptr;
		std::optional<std::string> aggregate;
		std::optional<size_t> projected;
		std::optional<std::string> val =
		    value_node ? std::optional(value(*value_node, &aggregate, &projected)) : std::nullopt;
		std::vector<std::string> idx;
		for (const Node *i : index) {
			idx.push_back(value(*i));
		}
		write_branches(source, member, m != nullptr, [&](const Relation &r, Target &out) {
			out.aggregate = aggregate;
			out.value_projection = projected;
			if (r.kind == Relation::Kind::Column) {
				if (m || val || !idx.empty()) {
					refuse_head("gives '" + compile::shown(member) +
					            "' a middle participant or values, which a "
					            "foreign-key column does not hold");
				}
				// "k" is the key of the row that holds the column and "v" the identity stored in
				// it. With the column on the target's table the ends swap: `x.rel(y)` then gives k
				// from y and v from x.
				bool on_target = r.mapping.source_key == "v";
				out.values["k"] = key_of(on_target ? t : s);
				out.values["v"] = key_of(on_target ? s : t);
				return;
			}
			if (r.mapping.kind != Mapping::Kind::JT) {
				refuse_head("links '" + compile::shown(member) + "', which links to values, not to a concept");
			}
			out.values[r.mapping.source_key] = end_of(s, r.mapping.source_qualified);
			out.values[r.mapping.target_key] = end_of(t, r.mapping.target_qualified);
			if (m) {
				out.values["field_1"] = "CAST(" + key_of(*m) + " AS VARCHAR)";
			}
			if (val) {
				if (!r.mapping.value_column) {
					refuse_head("gives '" + compile::shown(member) + "' a value, which its bridge does not hold");
				}
				out.values[*r.mapping.value_column] = *val;
			}
			// Index values fill the bridge's index columns, then a three-role bridge's middle column.
			for (size_t i = 0; i < idx.size(); ++i) {
				// With two index columns and three index values, the third goes to field_1 if no
				// middle participant has taken it, and is refused otherwise. Fewer values than
				// columns are accepted, and the columns left over are absent from the target.
				if (i < r.mapping.index.size()) {
					out.values[r.mapping.index[i]] = idx[i];
				} else if (i == r.mapping.index.size() && !m) {
					out.values["field_1"] = "CAST(" + idx[i] + " AS VARCHAR)";
				} else {
					refuse_head("gives '" + compile::shown(member) + "' more index values than its bridge has");
				}
			}
		});
	}

	void member_value(const Node &head) {
		if (head.children.size() != 2) {
			refuse_head("sets a member without giving it a value");
		}
		const Node &target = head.children[0];
		if (!target.is(Kind::COLUMN)) {
			refuse_head("is on a computed member, which stores nothing");
		}
		const auto &alias = target.value.text;
		// Tested before variable(), which would refuse the same alias with the more general
		// message that the body does not bind it.
		if (alias.find('\x01') != std::string::npos && !body_concepts_.count(alias)) {
			refuse_head("is on a link's bridge alias, not on an entity's member");
		}
		const auto &member = target.name.text;
		// Looking up the concept already projects the alias, so its two columns come before those
		// of the index and the value.
		auto found = catalog::resolve_member(catalog_, variable(alias).concept_name, member);
		// A bridge to values (JV) is not a link to a concept and goes on to the value path below.
		if (found.kind == catalog::Member::Kind::Relationship && found.relation->storage &&
		    found.relation->storage->kind != Mapping::Kind::JV) {
			// A link given as a member's value: its value is the target.
			const Node &to = head.children[1];
			if (!to.is(Kind::CONCEPT_SOURCE) || to.value.text == "Primitive" || !target.children.empty()) {
				refuse_head("sets '" + compile::shown(member) +
				            "', which links to a concept, to something other "
				            "than an entity of the body");
			}
			// Recasts the target as an unnamed constant, the form link() expects. The node is
			// local, which is enough because link() finishes with it before returning.
			Node participant(Kind::CONSTANT, "", to.name.text);
			link(alias, member, {&participant}, nullptr, {});
			return;
		}
		std::optional<std::string> aggregate;
		std::vector<std::string> idx;
		// Index values are projected before the value: for `x.m[i] = v` with plain i and v, x has
		// h1 and h2, i has h3 and v has h4.
		for (const auto &i : target.children) {
			idx.push_back(value(i));
		}
		const Variable &v = variable(alias);
		std::optional<size_t> projected;
		std::string val = value(head.children[1], &aggregate, &projected);
		write_branches(alias, member, false, [&](const Relation &r, Target &out) {
			out.aggregate = aggregate;
			out.value_projection = projected;
			if (r.kind == Relation::Kind::Column) {
				if (!idx.empty()) {
					refuse_head("indexes '" + compile::shown(member) + "', which holds one value");
				}
				out.values["k"] = key_of(v);
				out.values["v"] = val;
				return;
			}
			// The count must match exactly here, whereas a link may leave index columns out.
			if (idx.size() != r.mapping.index.size()) {
				refuse_head("gives '" + compile::shown(member) + "' " + std::to_string(idx.size()) +
				            " index values; it has " + std::to_string(r.mapping.index.size()));
			}
			out.values[r.mapping.source_key] = end_of(v, r.mapping.source_qualified);
			out.values[r.mapping.target_key] = val;
			for (size_t i = 0; i < idx.size(); ++i) {
				out.values[r.mapping.index[i]] = idx[i];
			}
		});
	}

	void entity(const Node &head) {
		const auto &concept_name = head.name.text;
		auto entity = entity_relation(catalog_, concept_name);
		if (!entity) {
			refuse_head("creates '" + compile::shown(concept_name) + "', which is no concept with a table of its own");
		}
		struct Field {
			std::string name;
			std::string value;
			std::optional<std::string> aggregate;
		};
		std::vector<Field> fields;
		for (const auto &f : head.children) {
			if (!f.is(Kind::ALIAS) || f.children.size() != 1 || f.name.text.empty()) {
				refuse_head("has an entity field that is not a named value");
			}
			Field field{f.name.text, {}, std::nullopt};
			// The projection index is not asked for, so the targets of a created entity leave
			// value_projection unset.
			field.value = value(f.children[0], &field.aggregate);
			fields.push_back(std::move(field));
		}
		std::vector<std::string> keys;
		// Keys are collected in the relation's order, whatever order the head gives them in, and
		// names are matched without regard to case. If a key is named twice, the first field
		// counts.
		for (const auto &k : entity->entity_keys) {
			auto it =
			    std::find_if(fields.begin(), fields.end(), [&](const Field &f) { return lower(f.name) == lower(k); });
			if (it == fields.end()) {
				refuse_head("creates '" + compile::shown(concept_name) + "' without its key column '" +
				            compile::shown(k) + "'");
			}
			keys.push_back(it->value);
		}
		// Built from the key fields' SQL, because the new entity is not a variable of the body and
		// has no identity column.
		std::string identity = entity->composite ? composite_identity(keys) : keys[0];
		Target row;
		for (size_t i = 0; i < keys.size(); ++i) {
			row.values[entity->entity_keys[i]] = keys[i];
		}
		rule_.writes.push_back(entity->path);
		// A copy that gains the columns this head sets, while `entity` keeps supplying the
		// original keys.
		Relation table = *entity;
		for (const auto &f : fields) {
			auto found = catalog::resolve_member(catalog_, concept_name, f.name);
			rule_.writes.push_back(concept_name + "." + f.name);
			if (found.kind == catalog::Member::Kind::Relationship && found.relation->storage &&
			    (found.relation->storage->kind == Mapping::Kind::JT ||
			     found.relation->storage->kind == Mapping::Kind::JV)) {
				// Kept in a bridge: one row from the new entity to the value.
				auto bridge = member_relation(catalog_, concept_name, f.name);
				Target t;
				t.aggregate = f.aggregate;
				const Mapping &m = bridge->mapping;
				// The concept of a new entity is known here, so a qualified source uses its name
				// as literal text instead of reading a concept column as end_of() does.
				t.values[m.source_key] =
				    m.source_qualified ? "concat(" + compile::text_literal(concept_name + ":") + ", " + identity + ")"
					                   : identity;
				t.values[m.target_key] = f.value;
				t.relation = relations_.add(std::move(*bridge));
				rule_.targets.push_back(std::move(t));
				continue;
			}
			// The value would belong in a row of the other concept's table, which the new entity's
			// row cannot hold.
			if (found.kind == catalog::Member::Kind::Relationship && found.relation->storage &&
			    found.relation->storage->kind == Mapping::Kind::FKT) {
				refuse_head("sets '" + compile::shown(f.name) + "', which is stored on the linked concept's table");
			}
			// The field's name is the fallback; a property or a stored relationship supplies its
			// actual column.
			std::string column = f.name;
			if (found.kind == catalog::Member::Kind::Property) {
				column = found.column();
			} else if (found.kind == catalog::Member::Kind::Relationship && found.relation->storage) {
				column = found.relation->storage->column;
			}
			bool is_key = std::any_of(entity->entity_keys.begin(), entity->entity_keys.end(),
			                          [&](const std::string &k) { return lower(k) == lower(column); });
			// Key columns were already put in the row above, under the relation's own spelling.
			if (!is_key) {
				table.columns.push_back(column);
				row.values[column] = f.value;
				// A row has room for one aggregate, so the first field that has one supplies it.
				row.aggregate = row.aggregate ? row.aggregate : f.aggregate;
			}
		}
		// Added after the loop, when its column list is complete. The entity's own target
		// therefore follows those of its bridges.
		row.relation = relations_.add(std::move(table));
		rule_.targets.push_back(std::move(row));
		rule_.creates_entities = true;
	}

	void head(const Node &h) {
		if (h.is(Kind::OPERATION) && (h.name.text == "=" || h.name.text == "==")) {
			member_value(h);
		} else if (h.is(Kind::RELATIONSHIP_CALL) || h.is(Kind::NARY_CALL)) {
			std::vector<const Node *> participants, index;
			const Node *val = nullptr;
			// These two forms are refused first, as their extra children would otherwise be read
			// as participants, values or index values.
			for (const auto &c : h.children) {
				if (c.is(Kind::OPTIONS)) {
					refuse_head("calls a graph algorithm, which derives nothing to store");
				}
				if (c.is(Kind::CONSTANT) && c.name.text == "optional") {
					refuse_head("is an optional link, which states no fact");
				}
			}
			// In a plain call all children are participants. In a valued one they go by position:
			// children y, 0.5 and 2020 mean target y, value 0.5 and index value 2020.
			if (h.is(Kind::RELATIONSHIP_CALL)) {
				for (const auto &c : h.children) {
					participants.push_back(&c);
				}
			} else {
				if (h.children.size() < 2) {
					refuse_head("is a valued link without its target and value");
				}
				participants.push_back(&h.children[0]);
				val = &h.children[1];
				for (size_t i = 2; i < h.children.size(); ++i) {
					index.push_back(&h.children[i]);
				}
			}
			link(h.value.text, h.name.text, std::move(participants), val, std::move(index));
		} else if (h.is(Kind::ENTITY_CREATION)) {
			entity(h);
		} else if (h.is(Kind::QUERY) || h.is(Kind::SET_OPERATION)) {
			refuse_head("is a query, which states no fact");
		} else {
			auto name = nodetext::kind_name(h.kind);
			refuse_head("is a " + (name ? std::string(*name) : "kind " + std::to_string(h.kind)) +
			            " node, which states no fact");
		}
	}

	const catalog::Catalog &catalog_;
	const RuleText &text_;
	// Owned by the caller and added to while heads are resolved; targets refer to its entries by
	// the number add() returns.
	Relations &relations_;
	Rule rule_;
	size_t head_ = 0;
	std::map<std::string, std::string> body_concepts_; // alias -> concept, for FROM entries with identity
	// Has to stay a container that keeps its elements in place, because references from variable()
	// are held while it grows.
	std::map<std::string, Variable> variables_;
	std::vector<Node> projections_;
	// Grouped by but not projected, so they take no column number.
	std::vector<Node> per_keys_;
	bool aggregated_ = false;
	// Next free binding column, counted from 0; it runs ahead of projections_.size() by one for
	// each entity projected.
	size_t next_column_ = 0;
};

} // namespace

Rule resolve_rule(const catalog::Catalog &catalog, const RuleText &text, Relations &relations) {
	// Heads are resolved before the general shape check, so an error in a head is the one reported
	// when a rule has both.
	Rule rule = Builder(catalog, text, relations).build();
	check_rule_shape(text);
	rule.reads = rule_reads(catalog, text);
	return rule;
}

} // namespace vesk::datalog
