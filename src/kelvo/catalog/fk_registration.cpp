#include "kelvo/catalog/fk_registration.hpp"

#include "kelvo/load/sql_text.hpp"

namespace kelvo {

std::string fk_registration_call(const std::string &child_table, const std::string &child_column,
                                 const std::string &parent_table, const std::string &parent_column) {
	const std::string ct = quote_identifier(child_table), cc = quote_identifier(child_column);
	const std::string pt = quote_identifier(parent_table), pc = quote_identifier(parent_column);
	const std::string not_null =
	    table_info_can_name(child_table)
	        ? "(SELECT bool_and(\"notnull\") FROM pragma_table_info(?) WHERE name = ?)"
	        : "(SELECT bool_and(NOT is_nullable) FROM duckdb_columns() WHERE table_name = ? AND column_name = ? "
	          "AND schema_name = current_schema() AND database_name = current_database())";
	return "vesk_register_fk(?, ?, ?, ?, (SELECT count(*) FROM " + ct + " AS c WHERE c." + cc +
	       " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + pt + " AS p WHERE p." + pc + " = c." + cc + ")), " +
	       not_null + ")";
}

std::string fk_registration_sql(const std::string &child_table, const std::string &child_column,
                                const std::string &parent_table, const std::string &parent_column) {
	return "SELECT " + fk_registration_call(child_table, child_column, parent_table, parent_column) + ";";
}

nb::tuple fk_registration_params(nb::handle child_table, nb::handle child_column, nb::handle parent_table,
                                 nb::handle parent_column) {
	std::string table = nb::cast<std::string>(nb::str(child_table));
	nb::object named =
	    table_info_can_name(table) ? nb::object(nb::str(quote_identifier(table).c_str())) : nb::borrow(child_table);
	return nb::make_tuple(child_table, child_column, parent_table, parent_column, named, child_column);
}

} // namespace kelvo
