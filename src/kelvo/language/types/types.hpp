#pragma once
// kelvo_duckdb.types: the primitive value types, the typed value variables made from them, and the
// resolvers that turn the loose forms of a type (a Type, "Float", "Number.size(38,14)") into a Type
// or an SQL type text.
#include "kelvo/common/core/gc.hpp"
#include "kelvo/language/expr/base_expression.hpp"

#include <string>

namespace kelvo {

// A field of a Type. Every type this library makes holds text here, which walkers read as text;
// the constructor and the setters take any value, and one that is not a plain str is kept as it
// came, so Python reads back exactly what was stored.
class TypeField {
public:
	void set(nb::handle value);
	nb::object get() const;
	// The text of the field; nullptr when what was stored is not text.
	const std::string *text() const {
		return held_ == Held::Text ? &text_ : nullptr;
	}

	template <class F>
	void for_each_ref(F &&f) {
		f(original_);
	}

private:
	enum class Held { Nothing, Text, Value };
	Held held_ = Held::Nothing;
	std::string text_;
	nb::object original_; // the stored object unless it was a plain str
};

// A primitive value type: the logical name a user writes and the DuckDB type that stores it.
struct Type {
	TypeField name;     // "Float", "Integer", ..., or "Number.size(38,14)"
	TypeField sql_type; // "DOUBLE", "BIGINT", ..., or "DECIMAL(38,14)"

	~Type() {
		release_fields(*this);
	}
	template <class F>
	void for_each_ref(F &&f) {
		name.for_each_ref(f);
		sql_type.for_each_ref(f);
	}
};

// A typed value variable: one value of its type in a query or rule, as a concept reference is
// one entity.
struct PrimitiveReference : BaseExpression {
	nb::object type_obj;
	nb::object var_name;

	PrimitiveReference(nb::object t, nb::object alias)
	    : BaseExpression(ExprKind::PrimitiveReference), type_obj(std::move(t)), var_name(std::move(alias)) {
	}
	~PrimitiveReference() override {
		release_children();
	}
	void visit_refs(RefVisitor f) override {
		f(type_obj);
		f(var_name);
	}
};

// The Type behind `h`, or nullptr for anything else (a stand-in that carries `sql_type`, a text).
Type *as_type(nb::handle h);

bool is_primitive_reference(nb::handle h);

// The six simple types of PRIMITIVE_TYPE_NAMES, the module's own objects.
enum class Primitive { Float, Integer, String, Boolean, Date, DateTime };
nb::object primitive_type(Primitive p);

// PRIMITIVE_TYPE_NAMES itself: simple name to Type.
nb::object primitive_type_names();

// A new Type; both values are stored as given.
nb::object new_type(nb::handle name, nb::handle sql_type);

// Number.size(precision, scale): a new decimal Type.
nb::object number_size(nb::handle precision, nb::handle scale);

// The Type of a simple name; ValueError naming the valid ones otherwise.
nb::object resolve_primitive_type_name(nb::handle name);

// The SQL type text of a type, a name or a "Number.size(p,s)" text; `default_` only for None.
nb::object resolve_sql_type(nb::handle target_type, nb::handle default_);
nb::object resolve_sql_type(nb::handle target_type);

// A Type for a simple name or a "Number.size(p,s)" text; anything else comes back unchanged.
nb::object resolve_type_role(nb::handle value);

} // namespace kelvo
