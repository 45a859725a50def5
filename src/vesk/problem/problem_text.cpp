/*
 * Converts between the node text of a problem and its structs, in both directions. Reading parses
 * the text into a node tree, checks the shape of each section and copies its nodes into families,
 * constraints, an optional objective and references; the first mismatch throws a ProblemError
 * carrying the offending node's offset. Writing rebuilds the same four sections from a draft, and
 * a ProblemText is written by first turning it into a draft. The reader finds children by
 * position, so both directions must agree on their order.
 */
#include "vesk/problem/problem_text.hpp"

#include "vesk/nodetext/parse.hpp"
#include "vesk/nodetext/write.hpp"

namespace vesk::problem {

using nodetext::Kind;

namespace {

bool is(const Node &n, Kind k) {
	return n.kind == nodetext::number(k);
}

// Never returns, so callers may use the node's children right after a failed check without an else
// branch.
[[noreturn]] void refuse(const Node &n, const std::string &construct, const std::string &what) {
	throw ProblemError(construct, n.offset, what);
}

// Returns a reference into root, so root must outlive its use. The size test comes first and keeps
// the index in range; i counts from 0 but the message from 1, so i = 2 is reported as "section 3".
const Node &section(const Node &root, size_t i, Kind k, const char *what) {
	if (root.children.size() <= i || !is(root.children[i], k)) {
		refuse(root, "the problem", std::string("section ") + std::to_string(i + 1) + " must be the " + what);
	}
	return root.children[i];
}

// An absent bound still takes up a child slot as this leaf, which keeps the concept at index 2 and
// the property at index 3.
bool is_null_leaf(const Node &n) {
	return is(n, Kind::CONSTANT) && n.name.text.empty() && n.value.text == "NULL";
}

Family read_family(const Node &n) {
	Family f;
	f.name = n.name.text;
	f.offset = n.offset;
	std::string construct = "family '" + f.name + "'";
	// The name may be empty here, so the refusal says "a family" instead of the quoted construct
	// used by the later checks.
	if (!is(n, Kind::FUNCTION_CALL) || f.name.empty()) {
		refuse(n, "a family", "a family is [6,name,type,lower upper concept property filters?]");
	}
	const std::string &type = n.value.text;
	if (type == "cont") {
		f.type = VarType::Continuous;
	} else if (type == "int") {
		f.type = VarType::Integer;
	} else if (type == "bin") {
		f.type = VarType::Binary;
	} else {
		refuse(n, construct, "unknown variable type '" + type + "' (cont, int or bin)");
	}
	const auto &ch = n.children;
	if (ch.size() < 4 || ch.size() > 5) {
		refuse(n, construct, "a family has a lower bound, an upper bound, its concept, its property and its filters");
	}
	// A bound left unset means none on that side; any other node is kept as it stands, with no
	// check of its kind here.
	if (!is_null_leaf(ch[0])) {
		f.lower = ch[0];
	}
	if (!is_null_leaf(ch[1])) {
		f.upper = ch[1];
	}
	// The column must name the same concept as its source: [0,Route,Concept][1,open,Route] passes,
	// while [1,open,Depot] after that source is refused.
	if (!is(ch[2], Kind::CONCEPT_SOURCE) || ch[2].value.text != "Concept" || !is(ch[3], Kind::COLUMN) ||
	    ch[3].value.text != ch[2].name.text) {
		refuse(n, construct, "the concept and property of a family are [0,C,Concept][1,property,C]");
	}
	f.concept_name = ch[2].name.text;
	f.property = ch[3].name.text;
	if (ch.size() == 5) {
		if (!is(ch[4], Kind::FILTERS)) {
			refuse(ch[4], construct, "the last child of a family must be its filters");
		}
		f.filters = ch[4].children;
	}
	return f;
}

Constraint read_constraint(const Node &n) {
	Constraint c;
	c.name = n.name.text;
	c.offset = n.offset;
	std::string construct = "constraint '" + c.name + "'";
	if (!is(n, Kind::FUNCTION_CALL) || c.name.empty()) {
		refuse(n, "a constraint", "a constraint is [6,name,,formula filters? keys]");
	}
	const auto &ch = n.children;
	// The size test must precede ch.back(), which is undefined on an empty vector. The key list is
	// last in both forms: formula and keys, or formula, filters and keys.
	if (ch.size() < 2 || ch.size() > 3 || !is(ch.back(), Kind::GROUP_BY)) {
		refuse(n, construct, "a constraint has its formula, its filters and its key list");
	}
	c.formula = ch[0];
	if (ch.size() == 3) {
		if (!is(ch[1], Kind::FILTERS)) {
			refuse(ch[1], construct, "the second child of a constraint must be its filters");
		}
		c.filters = ch[1].children;
	}
	// An empty key list is accepted and leaves keys empty; the order of the keys is kept.
	for (const auto &k : ch.back().children) {
		if (!is(k, Kind::CONSTANT) || !k.name.text.empty() || k.value.text.empty()) {
			refuse(k, construct, "a key of a constraint is [5,,name]");
		}
		c.keys.push_back(k.value.text);
	}
	return c;
}

Objective read_objective(const Node &n) {
	Objective o;
	o.offset = n.offset;
	if (!is(n, Kind::FUNCTION_CALL) || n.children.size() != 1) {
		refuse(n, "the objective", "an objective is [6,minimize,,formula] or [6,maximize,,formula]");
	}
	if (n.name.text == "maximize") {
		o.maximize = true;
	} else if (n.name.text != "minimize") {
		refuse(n, "the objective", "unknown sense '" + n.name.text + "' (minimize or maximize)");
	}
	o.formula = n.children[0];
	return o;
}

} // namespace

// Puts the reason before the place, as in "vesk problem error: two families have this name (family
// 'x' at offset 12)".
ProblemError::ProblemError(const std::string &construct, size_t offset, const std::string &what)
    : EngineError("vesk problem error: " + what + " (" + construct + " at offset " + std::to_string(offset) + ")") {
}

std::string construct_name(const Family &f) {
	return "family '" + f.name + "'";
}
std::string construct_name(const Constraint &c) {
	return "constraint '" + c.name + "'";
}
std::string construct_name(const Objective &) {
	return "the objective";
}

ProblemText read_problem_text(std::string_view text) {
	Node root = nodetext::parse_node_text(text);
	if (!is(root, Kind::PROBLEM) || root.children.size() != 4) {
		refuse(root, "the problem", "a problem text is [18,,,variables constraints objectives references]");
	}
	ProblemText p;
	// Looping over the children of the returned reference is sound because root is a local that
	// lives until the function ends.
	for (const auto &f : section(root, 0, Kind::PROBLEM_VARIABLES, "variables (kind 19)").children) {
		p.families.push_back(read_family(f));
	}
	for (const auto &c : section(root, 1, Kind::PROBLEM_CONSTRAINTS, "constraints (kind 20)").children) {
		p.constraints.push_back(read_constraint(c));
	}
	const Node &objectives = section(root, 2, Kind::PROBLEM_OBJECTIVES, "objectives (kind 21)");
	// Refuses at the second objective, so the offset points to the surplus one. An empty section
	// is valid and leaves the objective unset.
	if (objectives.children.size() > 1) {
		refuse(objectives.children[1], "the objective", "a problem has at most one objective");
	}
	if (!objectives.children.empty()) {
		p.objective = read_objective(objectives.children[0]);
	}
	for (const auto &r : section(root, 3, Kind::GROUP_BY, "references (kind 12)").children) {
		if (!is(r, Kind::CONCEPT_SOURCE) || r.name.text.empty()) {
			refuse(r, "the references", "a reference is [0,alias,Concept]");
		}
		// The whole node is kept beside its alias and concept, so that the writer can emit it
		// again unchanged.
		p.references.push_back({r.name.text, r.value.text, r});
	}
	// Compares each family with those before it and reports the later of a pair: for names a, b, a
	// the refusal carries the offset of the third. It runs after all sections are read, so a
	// malformed node anywhere is reported first.
	for (size_t i = 0; i < p.families.size(); ++i) {
		for (size_t k = 0; k < i; ++k) {
			if (p.families[k].name == p.families[i].name) {
				throw ProblemError(construct_name(p.families[i]), p.families[i].offset, "two families have this name");
			}
		}
	}
	return p;
}

namespace {

// Must give the words read_family accepts, or a written problem could not be read back.
const char *type_text(VarType t) {
	return t == VarType::Binary ? "bin" : t == VarType::Integer ? "int" : "cont";
}

// Has to satisfy is_null_leaf: a constant with no name and the text NULL.
Node null_bound() {
	return Node(Kind::CONSTANT, "", nodetext::token("NULL"));
}

// Without filters no child is added, and the reader tells the two forms apart by the number of
// children.
void add_filters(std::vector<Node> &children, const std::vector<Node> &filters) {
	if (!filters.empty()) {
		children.push_back(nodetext::branch(Kind::FILTERS, "", "", filters));
	}
}

} // namespace

// Writes the draft without checking it, so a draft can hold what read_problem_text refuses: a
// constraint without a formula gets only its key list, one child where the reader wants two or
// three.
std::string write_problem_text(const ProblemDraft &p) {
	std::vector<Node> families, constraints, objectives;
	for (const auto &f : p.families) {
		std::vector<Node> ch{f.lower ? *f.lower : null_bound(), f.upper ? *f.upper : null_bound(),
		                     Node(Kind::CONCEPT_SOURCE, f.concept_name, nodetext::token("Concept")),
		                     Node(Kind::COLUMN, f.property, f.concept_name)};
		add_filters(ch, f.filters);
		families.push_back(nodetext::branch(Kind::FUNCTION_CALL, f.name, f.type, std::move(ch)));
	}
	for (const auto &c : p.constraints) {
		std::vector<Node> ch, keys;
		if (c.formula) {
			ch.push_back(*c.formula);
		}
		add_filters(ch, c.filters);
		for (const auto &k : c.keys) {
			keys.push_back(Node(Kind::CONSTANT, "", k));
		}
		// Added after the formula and filters because read_constraint takes the last child as the
		// key list.
		ch.push_back(nodetext::branch(Kind::GROUP_BY, "", "", std::move(keys)));
		constraints.push_back(nodetext::branch(Kind::FUNCTION_CALL, c.name, "", std::move(ch)));
	}
	for (const auto &o : p.objectives) {
		std::vector<Node> ch;
		if (o.formula) {
			ch.push_back(*o.formula);
		}
		objectives.push_back(nodetext::branch(Kind::FUNCTION_CALL, o.sense, "", std::move(ch)));
	}
	// The order here is the index order that read_problem_text passes to section, 0 to 3; an empty
	// section is still written, since the root must have four children.
	std::vector<Node> sections;
	sections.push_back(nodetext::branch(Kind::PROBLEM_VARIABLES, "", "", std::move(families)));
	sections.push_back(nodetext::branch(Kind::PROBLEM_CONSTRAINTS, "", "", std::move(constraints)));
	sections.push_back(nodetext::branch(Kind::PROBLEM_OBJECTIVES, "", "", std::move(objectives)));
	sections.push_back(nodetext::branch(Kind::GROUP_BY, "", "", p.references));
	return nodetext::write_node_text(nodetext::branch(Kind::PROBLEM, "", "", std::move(sections)));
}

// Offsets are not carried over, as they describe positions in the text that was read.
std::string write_problem_text(const ProblemText &p) {
	ProblemDraft d;
	for (const auto &f : p.families) {
		d.families.push_back({f.name, type_text(f.type), f.lower, f.upper, f.concept_name, f.property, f.filters});
	}
	for (const auto &c : p.constraints) {
		d.constraints.push_back({c.name, c.formula, c.filters, c.keys});
	}
	if (p.objective) {
		d.objectives.push_back({p.objective->maximize ? "maximize" : "minimize", p.objective->formula});
	}
	for (const auto &r : p.references) {
		d.references.push_back(r.node);
	}
	return write_problem_text(d);
}

} // namespace vesk::problem
