/*
 * Builds a small catalog in memory and reads tab-separated case files, so that compile tests share
 * one set of inputs. Concepts are registered first, then the properties, relationships and foreign
 * keys that refer to them or their tables by name. The case reader does not touch the catalog; a
 * caller compiles the texts it returns against it.
 */
#pragma once
// The compile cases' example catalog, registered as the library registers it.
#include "vesk/catalog/catalog.hpp"

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::cases {

inline catalog::Catalog example_catalog() {
	catalog::Catalog c;
	c.register_concept("Company", "company", "id", "");
	c.register_concept("Project", "project", "code,year", "");
	c.register_concept("Person", "person", "id", "");
	// Employee names Person as its parent, yet the members it shares are registered for it again
	// below; likes and assigned are registered for Person alone.
	c.register_concept("Employee", "employee", "id", "Person");
	// The double quote tests identifier quoting: in SQL this table has to be written "odd""table".
	c.register_concept("Odd\"Concept", "odd\"table", "id", "");
	for (const char *u : {"union_3", "union_5"}) {
		c.register_concept(u, u, "id", "");
		c.mark_synthetic(u);
		c.register_property(u, "col_0", "col_0");
	}
	for (const char *m : {"id", "name", "country", "revenue"}) {
		c.register_property("Company", m, m);
	}
	for (const char *m : {"code", "year", "title"}) {
		c.register_property("Project", m, m);
	}
	for (const char *m : {"id", "name", "age", "active"}) {
		c.register_property("Person", m, m);
		c.register_property("Employee", m, m);
	}
	c.register_property("Employee", "badge", "badge");
	c.register_property("Odd\"Concept", "id", "id");
	c.register_property("Odd\"Concept", "col\"x", "col\"x");
	// An empty target marks a member that leads to no concept, as in the JV rows. Employee has its
	// own tables for works_at, tags and rate, but its mentors row reuses Person's table.
	struct Rel {
		const char *source, *member, *target, *mapping;
	};
	for (const Rel &r : std::vector<Rel>{
	         {"Person", "employer", "Company", "FK:employer_id"},
	         {"Employee", "employer", "Company", "FK:employer_id"},
	         {"Person", "project", "Project", "FK:project_id"},
	         {"Employee", "project", "Project", "FK:project_id"},
	         {"Person", "works_at", "Company", "JT:rel_person_works_at_company:source_id:target_id#since"},
	         {"Employee", "works_at", "Company", "JT:rel_employee_works_at_company:source_id:target_id#since"},
	         {"Person", "likes", "Company", "JT:rel_person_likes_company:source_id:target_id"},
	         {"Person", "assigned", "Company", "JT:rel_person_assigned_company:source_id:target_id"},
	         {"Person", "mentors", "Person", "JT:rel_person_mentors_person:source_id:target_id@qq"},
	         {"Employee", "mentors", "Person", "JT:rel_person_mentors_person:source_id:target_id@qq"},
	         {"Person", "tags", "", "JV:rel_person_tags:source_id:tags"},
	         {"Employee", "tags", "", "JV:rel_employee_tags:source_id:tags"},
	         {"Person", "rate", "", "JV:rel_person_rate:source_id:rate!day"},
	         {"Employee", "rate", "", "JV:rel_employee_rate:source_id:rate!day"},
	         {"Company", "staff", "Person", "FKT:employer_id"}}) {
		c.register_relationship(r.source, r.member, std::string(r.target), std::string(r.mapping));
	}
	// The foreign keys the data was judged to hold (a project is referred to by its generated id).
	for (const auto &[child_table, child_column, parent_table] :
	     std::vector<std::array<const char *, 3>>{{"person", "employer_id", "company"},
	                                              {"employee", "employer_id", "company"},
	                                              {"person", "project_id", "project"},
	                                              {"employee", "project_id", "project"},
	                                              {"rel_person_works_at_company", "source_id", "person"},
	                                              {"rel_person_works_at_company", "target_id", "company"},
	                                              {"rel_employee_works_at_company", "source_id", "employee"},
	                                              {"rel_employee_works_at_company", "target_id", "company"},
	                                              {"rel_person_assigned_company", "source_id", "person"},
	                                              {"rel_person_assigned_company", "target_id", "company"},
	                                              {"rel_person_likes_company", "target_id", "company"}}) {
		// The parent column is id in each row, even for project, whose concept is keyed by
		// code,year. The mentors table has no row and likes has one only for target_id, so some
		// joins have no registered key.
		c.register_foreign_key({child_table, child_column}, {parent_table, "id"}, false);
	}
	return c;
}

struct CaseText {
	std::string name, text, error;
	std::optional<size_t> offset;
};

// The node texts of the compile cases (tests/cpp/data), with the refusal each expects.
inline std::vector<CaseText> case_texts(const std::string &path) {
	// A file that cannot be opened gives an empty result, not an error, so callers have to check
	// for that.
	std::ifstream in(path, std::ios::binary);
	std::vector<CaseText> cases;
	std::string line;
	while (std::getline(in, line)) {
		if (line.empty() || line[0] == '#') {
			continue;
		}
		std::vector<std::string> parts;
		std::stringstream cells(line);
		for (std::string cell; std::getline(cells, cell, '\t');) {
			parts.push_back(cell);
		}
		// getline yields no cell after a final tab, so short rows are padded: a line with only a
		// name and a text gets an empty error and no offset. Cells past the fourth are dropped.
		parts.resize(4);
		// An empty cell means no offset is expected, which differs from an offset of 0; text that
		// does not start with a number makes stoul throw.
		cases.push_back({parts[0], parts[1], parts[2],
		                 parts[3].empty() ? std::nullopt : std::optional<size_t>(std::stoul(parts[3]))});
	}
	return cases;
}

} // namespace vesk::cases
