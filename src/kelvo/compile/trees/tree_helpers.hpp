#pragma once
// The tree functions of kelvo_duckdb.compiler.utils that the serializer and other subsystems share:
// a variable's alias, the aggregate-or-window shape test, a computed member's definition bound to
// a query variable, and the variable walk. All of them only read the trees they are given.
#include "kelvo/common/core/python.hpp"

#include <vector>

namespace kelvo {

// The alias of a query variable or table-like object: a reference's alias, a value variable's
// name, a frame's table name, a `table_name`, else the value's text form.
nb::object get_alias(nb::handle var);

// An aggregate (a case-arm carrier by what it carries) or one of the seven window nodes.
bool is_aggregate_or_window_shaped(nb::handle node);

// `expr` with each member reference over the definition's own concept read through `concept_ref`.
nb::object bind_definition(nb::handle expr, nb::handle concept_ref);

// What extract_variables hands each variable it reaches, in the order it reaches them.
class VariableSink {
public:
	virtual void add(nb::handle variable) = 0;

protected:
	~VariableSink() = default;
};

// Walks `expr` depth first, each node at most once, and adds every variable it reaches: concepts
// and references, the wrapper of a frame column, the concept (or the set operation itself) behind
// a set operation's column.
void extract_variables(nb::handle expr, VariableSink &sink);

// The members `expr` reads through member references and member calls, in the order it reaches
// them; a computed member counts as read, its definition is not followed.
std::vector<nb::object> members_read(nb::handle expr);

// A computed member's definition, None for any other member.
nb::object computed_definition(nb::handle member);

// Whether `func` of an aggregate is empty: the empty text or None (a case-arm carrier).
bool empty_function_name(nb::handle func);

} // namespace kelvo
