"""The example catalog of the compile cases, declared as a model through the public API: the case
files' tables and data are loaded first, and the declarations adopt the tables and register what
the case registrations register."""

import os
import types as pytypes

from kelvo_duckdb import types as T
from kelvo_duckdb.compiler import catalog_sync
from kelvo_duckdb.concept import Concept
from kelvo_duckdb.model import Model
from kelvo_duckdb.property import ForeignKey, Property
from kelvo_duckdb.relationship import JoinTable, Relationship
from kelvo_duckdb.wrapper import DataFrameWrapper, TableWrapper

CASES = os.path.join(os.path.dirname(__file__), "engine", "compile_cases")


def read_case_file(name):
    with open(os.path.join(CASES, name), encoding="utf-8") as f:
        return f.read()


def declare(m):
    """The concepts and members of the example catalog on model m; returns them by name."""
    company = m.Concept("Company", identify_by={"id": T.Integer})
    company.name = Property(m, "{Concept:Company} has {Primitive:String:name}")
    company.country = Property(m, "{Concept:Company} is in {Primitive:String:country}")
    company.revenue = Property(m, "{Concept:Company} earns {Primitive:Integer:revenue}")
    project = m.Concept("Project", identify_by={"code": T.String, "year": T.Integer})
    project.title = Property(m, "{Concept:Project} has {Primitive:String:title}")
    person = m.Concept("Person", identify_by={"id": T.Integer})
    person.name = Property(m, "{Concept:Person} has {Primitive:String:name}")
    person.age = Property(m, "{Concept:Person} has {Primitive:Integer:age}")
    person.active = Property(m, "{Concept:Person} is {Primitive:Boolean:active}")
    person.employer = Property(m, "{Concept:Person} works for {Concept:Company:employer}")
    person.project = Property(m, "{Concept:Person} is on {Concept:Project:project}")
    # Declared before the subtype, so that the subtype gets its own bridge and registration.
    Relationship(m, "{Concept:Person} works at {Concept:Company} since {Primitive:Date:since}", short_name="works_at")
    mentors = Relationship(
        m, "{Concept:Person} mentors {Concept:Person}",
        mapped_to=JoinTable("rel_person_mentors_person", "source_id", "target_id", source_qualified=True,
                            target_qualified=True))
    mentors._algebraic_properties = {"irreflexive"}
    employee = m.Concept("Employee", extends=[person])
    employee.badge = Property(m, "{Concept:Employee} has {Primitive:String:badge}")
    Relationship(m, "{Concept:Person} likes {Concept:Company}")
    Relationship(m, "{Concept:Person} is assigned to {Concept:Project} at {Concept:Company}", short_name="assigned")
    Relationship(m, "{Concept:Person} has {Primitive:String:tags}")
    Relationship(m, "{Concept:Person} on {Primitive:Integer:day} has {Primitive:Float:rate}")
    Relationship(m, "{Concept:Company} employs {Concept:Person}", short_name="staff",
                 mapped_to=ForeignKey("employer_id"), fk_on_source=False)
    odd = m.Concept('Odd"Concept', table_name='odd"table', identify_by={"id": T.Integer})
    setattr(odd, 'col"x', Property(m, '{Concept:Odd"Concept} has {Primitive:String:col"x}'))
    unions = {}
    for name in ("union_3", "union_5"):
        # Concepts backed by a query's CTE: registered directly, as set-operation rewrites do.
        cte = Concept(m, name, table_name=name, sync=False)
        cte._is_cte_backed = True
        column = Property(m, "{Concept:%s} has {Primitive:String:col_0}" % name, sync=False)
        cte.properties["col_0"] = column
        catalog_sync.register_cte_concept(m, cte, {"col_0": column})
        unions[name] = cte
    m.flush_and_evaluate()
    # The case data keeps a subtype's links in its parent's bridge, which the engine reads for a
    # subtype without a registration of its own; the model gives each concept its own bridge.
    m.con.execute("INSERT INTO rel_employee_likes_company SELECT * FROM rel_person_likes_company "
                  "WHERE source_id IN (SELECT id FROM employee)")
    m.con.execute("DELETE FROM rel_person_likes_company WHERE source_id IN (SELECT id FROM employee)")
    frame = m.con.execute("SELECT * FROM df_1").df()
    return pytypes.SimpleNamespace(
        model=m, Company=company, Project=project, Person=person, Employee=employee, Odd=odd,
        union_3=unions["union_3"], union_5=unions["union_5"],
        df_1=DataFrameWrapper(frame, name="df_1", model=m), t=TableWrapper("main.t"), grants=DataFrameWrapper(
            m.con.execute("SELECT * FROM grants").df(), name="grants", model=m))


def example_model(name="example"):
    m = Model(name)
    m.con.execute(read_case_file("catalog.sql"))
    return declare(m)
