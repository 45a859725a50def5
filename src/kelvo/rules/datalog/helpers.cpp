// kelvo_duckdb.compiler.datalog_helpers: get_dest_table and get_relation_value_sum.
#include "kelvo/rules/datalog/helpers.hpp"

#include "kelvo/common/core/errors.hpp"
#include "kelvo/common/core/interp.hpp"
#include "kelvo/common/core/statement_lock.hpp"
#include "kelvo/common/core/submodules.hpp"
#include "kelvo/common/state/model_state.hpp"
#include "kelvo/database/load/sql_text.hpp"
#include "kelvo/language/schema/concept.hpp"
#include "kelvo/language/schema/kind.hpp"
#include "kelvo/language/schema/member_fields.hpp"
#include "kelvo/language/schema/property.hpp"
#include "kelvo/language/schema/relationship.hpp"
#include "kelvo/rules/datalog/binders.hpp"

#include <algorithm>
#include <cctype>

namespace kelvo {

namespace {

// An absent text becomes None, while an empty one stays an empty str. The explicit length keeps
// text with embedded NUL characters whole.
nb::object text_or_none(const std::optional<std::string> &text) {
	return text ? nb::object(nb::str(text->data(), text->size())) : nb::none();
}

nb::object concept_table(nb::handle cpt) {
	// A native Concept is read through its field; another object goes through its Python
	// attribute, with None as the default.
	if (Concept *c = as_concept(cpt)) {
		return text_or_none(c->table_name);
	}
	return attr_or(cpt, "table_name", nb::none());
}

// The table of the concept that declares the member: the registered concept of its name, else
// the first concept whose members hold this very member, else the default table of that name.
nb::object declaring_table(nb::handle model, nb::handle member) {
	std::optional<std::string> source = member_source_concept_name(member);
	std::string name = source.value_or("");
	nb::object concepts = model_concepts(model);
	if (!concepts.is_none()) {
		nb::object found = concepts.attr("get")(nb::str(name.c_str()), nb::none());
		if (!found.is_none()) {
			// A match by name settles it: the concept is not asked whether it holds the member,
			// and if it has no table the result is None, with no scan after it.
			return concept_table(found);
		}
		for (nb::handle cpt : table_values(concepts)) {
			nb::object members = concept_members(cpt);
			// The borrow below does not check the type, so anything but a real dict must be
			// skipped here.
			if (members.is_none() || !PyDict_Check(members.ptr())) {
				continue;
			}
			for (auto [key, value] : nb::borrow<nb::dict>(members)) {
				if (value.is(member)) {
					return concept_table(cpt);
				}
			}
		}
	}
	// Nothing checks that this table exists: a source name of "Warehouse" simply gives
	// "warehouse".
	return py_text(lower_ascii(name));
}

// One of the three tests is enough. The answer decides whether get_dest_table looks at the
// member's mapping at all.
bool is_link(nb::handle member) {
	return schema_kind_of(member) == SchemaKind::Relationship || is_relationship_like(member) ||
	       member_links_concepts(member);
}

nb::object mapped_to(nb::handle member) {
	if (Property *p = as_property(member)) {
		return p->mapped_to;
	}
	if (Relationship *r = as_relationship(member)) {
		return r->mapped_to;
	}
	return attr_or(member, "mapped_to", nb::none());
}

// The table is looked up outside the guard, so an error raised there reaches the caller instead of
// counting as 0.0.
double relation_value_sum(nb::handle model, nb::handle member) {
	nb::object table = get_dest_table(model, member);
	std::optional<std::string> column = member_column_name(member);
	std::string col = column ? *column : member_name_text(member);
	double total = 0.0;
	guard_ordinary(
	    [&] {
		    std::string c = quote_identifier(col);
		    std::string sql =
		        "SELECT SUM(" + c + ") FROM " + quote_identifier(text_of(table)) + " WHERE " + c + " IS NOT NULL";
		    nb::object row = fetch_one(model_con(model), nb::str(sql.c_str()));
		    // SUM over no rows is NULL, which arrives as None and leaves the total at 0.0.
		    if (!row.is_none() && !row[0].is_none()) {
			    // Calling Python's float first converts whatever number type the driver returns,
			    // so Decimal('12.50') becomes 12.5.
			    total = nb::cast<double>(nb::handle(reinterpret_cast<PyObject *>(&PyFloat_Type))(row[0]));
		    }
	    },
	    // A missing table or column, or a value that is no number, sums to nothing.
	    [&](nb::python_error &) { total = 0.0; });
	return total;
}

} // namespace

nb::object get_dest_table(nb::handle model, nb::handle member) {
	if (!is_link(member)) {
		return declaring_table(model, member);
	}
	nb::object mapping = mapped_to(member);
	if (mapping.is_none()) {
		return nb::none();
	}
	if (JoinTable *jt = as_join_table(mapping)) {
		return nb::str(jt->table_name.c_str());
	}
	if (as_foreign_key(mapping)) {
		return declaring_table(model, member);
	}
	// Another kind of mapping answers through its own table_name, or None without one.
	return attr_or(mapping, "table_name", nb::none());
}

void bind_helpers(nb::module_ &) {
	nb::module_ m = submodule("kelvo_duckdb.compiler.datalog_helpers");
	m.def("get_dest_table", &get_dest_table, "model"_a.none(), "prop"_a.none());
	m.def("get_relation_value_sum", &relation_value_sum, "model"_a.none(), "prop"_a.none());
}

} // namespace kelvo
