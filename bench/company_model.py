"""The generated company table the query benchmarks share, declared as a model."""
import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.property import Property


def company_model(name, rows):
    """A model over `rows` companies (20 countries, revenue 0..999) and a variable over them."""
    model = kd.Model(name)
    model.con._con.execute(
        "CREATE TABLE company AS SELECT i AS id, 'c' || (i % 20) AS country, i % 1000 AS revenue "
        f"FROM range({rows}) t(i)")
    company = model.Concept("Company", identify_by={"id": T.Integer})
    company.country = Property(model, "{Concept:Company} is in {Primitive:String:country}")
    company.revenue = Property(model, "{Concept:Company} earns {Primitive:Integer:revenue}")
    return model, company.ref("c")
