#pragma once
// The reader of problem text: "[18,,,[19,,,families][20,,,constraints][21,,,objectives][12,,,refs]]",
// each family "[6,name,type,lower upper [0,C,Concept][1,prop,C] [11,,,filters]?]", each constraint
// "[6,name,,formula [11,,,filters]? [12,,,[5,,key]...]]", each objective "[6,sense,,formula]".
// Expressions inside are query node text, read by the one parser and compiled by the one compiler.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/common/error.hpp"
#include "vesk/nodetext/node.hpp"

namespace vesk::problem {

using nodetext::Node;

enum class VarType { Continuous = 0, Integer = 1, Binary = 2 };

struct Family {
	std::string name;
	VarType type = VarType::Continuous;
	std::optional<Node> lower, upper; // absent: unbounded
	std::string concept_name;
	std::string property;
	std::vector<Node> filters;
	size_t offset = 0;
};

struct Constraint {
	std::string name;
	Node formula;
	std::vector<Node> filters;
	std::vector<std::string> keys; // keyed_by, in order
	size_t offset = 0;
};

struct Objective {
	bool maximize = false;
	Node formula;
	size_t offset = 0;
};

// One entry of the reference section: an alias and the concept it ranges over.
struct Reference {
	std::string alias;
	std::string concept_name;
	Node node;
};

struct ProblemText {
	std::vector<Family> families;
	std::vector<Constraint> constraints;
	std::optional<Objective> objective;
	std::vector<Reference> references;
};

// A refusal of a problem: "vesk problem error: <what> (<construct> at offset <n>)".
class ProblemError : public EngineError {
public:
	ProblemError(const std::string &construct, size_t offset, const std::string &what);
};

// Reads a whole problem text; throws ProblemError (or the parser's NodeTextError) on malformed text.
ProblemText read_problem_text(std::string_view text);

// A problem as its author writes it, before any reading: types and senses as spelled (the reader
// refuses those it does not know), any number of objectives, and a formula or bound that lowers to
// no node left out. A family without a bound writes the NULL leaf there.
struct ProblemDraft {
	struct Family {
		std::string name, type;
		std::optional<Node> lower, upper;
		std::string concept_name, property;
		std::vector<Node> filters;
	};
	struct Constraint {
		std::string name;
		std::optional<Node> formula;
		std::vector<Node> filters;
		std::vector<std::string> keys;
	};
	struct Objective {
		std::string sense;
		std::optional<Node> formula;
	};
	std::vector<Family> families;
	std::vector<Constraint> constraints;
	std::vector<Objective> objectives;
	std::vector<Node> references;
};

// The one writer of problem text; the library's problems are written by it.
std::string write_problem_text(const ProblemDraft &draft);

// The canonical text of a problem read, which reads back as the same.
std::string write_problem_text(const ProblemText &problem);

// How messages name a family, a constraint or the objective.
std::string construct_name(const Family &f);
std::string construct_name(const Constraint &c);
std::string construct_name(const Objective &o);

} // namespace vesk::problem
