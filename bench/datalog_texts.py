"""Rule texts as the library writes them for the engine, and the run of an evaluation's statements,
shared by the engine's rule tests and bench/datalog.py."""
from urllib.parse import quote, unquote

import duckdb


def enc(text):
    """A field as the node text writes it: percent-encoded, "/" and the unreserved marks kept."""
    return quote(str(text), safe="/-._~")


def query(filters="", sources="", ctes="", projections="", group=""):
    return f"[9,,,[10,,,{projections}][11,,,{filters}][12,,,{group}][13,,,{sources}][15,,,{ctes}]]"


def rule(name, heads, body, semiring=""):
    return f"[22,{enc(name)},,{heads}{body}{semiring}]"


def semiring(name, add, mult, zero, p_stable="1", absorptive="0"):
    return (f"[24,{enc(name)},{enc(add)},[6,{enc(mult)},weight][5,zero_literal,{enc(zero)}]"
            f"[5,p_stable,{enc(p_stable)}][5,absorptive,{absorptive}]]")


TROPICAL = semiring("tropical", "MIN", "+", "'Infinity'::DOUBLE")
VITERBI = semiring("viterbi", "MAX", "*", "0.0")
SPANNING = semiring("spanning", "MAX", "LEAST", "'-Infinity'::DOUBLE", absorptive="1")
REAL = semiring("real", "SUM", "*", "0.0")
COUNTING = semiring("counting", "SUM", "*", "0", p_stable="")


def src(alias, concept):
    return f"[0,{enc(alias)},{enc(concept)}]"


def col(member, alias):
    return f"[1,{enc(member)},{enc(alias)}]"


def link(member, source, target):
    return f"[14,{enc(member)},{enc(source)},[5,,{enc(target)}]]"


def link_value(member, source, target, value="weight"):
    """A link's own value, read through its bridge row."""
    return f"[1,{enc(value)},{enc('jt_' + source + chr(1) + member + chr(1) + target)}]"


def op(name, *operands):
    return f"[2,{enc(name)},,{''.join(operands)}]"


def eq(left, right):
    return op("=", left, right)


def num(value):
    return f"[5,,{enc(value)}]"


def text(value):
    return f"[5,,{enc(repr_sql(value))}]"


def repr_sql(value):
    return "'" + str(value).replace("'", "''") + "'"


def agg(name, argument):
    return f"[6,{enc(name)},,{argument}]"


def negation(condition):
    return f"[6,NOT,,{condition}]"


def entity(concept, **fields):
    return f"[25,{enc(concept)},," + "".join(f"[7,{enc(k)},,{v}]" for k, v in fields.items()) + "]"


def name_of(rule_text):
    return unquote(rule_text[len("[22,"):rule_text.index(",,")])


def probe_types(con, name, rule_text):
    """The column types of the rule's probe, as DESCRIBE binds it on `con`."""
    sql = con.execute("SELECT vesk_datalog_rule_probe(?, ?)", [name, rule_text]).fetchone()[0]
    return [column_type for _, column_type, *_ in con.execute("DESCRIBE " + sql).fetchall()]


def register(con, *rule_texts, probed=True):
    """Registers each text under the name it carries, judged against the database as the library
    judges it unless `probed` is false."""
    for t in rule_texts:
        if probed:
            con.execute("SELECT vesk_register_datalog_rule(?, ?, ?)", [name_of(t), t, probe_types(con, name_of(t), t)])
        else:
            con.execute("SELECT vesk_register_datalog_rule(?, ?)", [name_of(t), t])


# The statements as the library asks for them: told which provenance tables exist, so that a run
# that owns nothing yet gets a first run's statements. Valid in the transaction it is read in.
LISTED = ("SELECT vesk_evaluate_datalog_rules(list(table_name)) FROM duckdb_tables() "
          "WHERE starts_with(table_name, '__vesk_derived__')")


def statements(con, listed=False):
    """One run's statements, each with its kind: "run", "check" or "cleanup"; `listed`: as the
    library reads them, for the tables that exist now."""
    sql = LISTED if listed else "SELECT vesk_evaluate_datalog_rules()"
    return [(item["statement"], item["kind"]) for item in con.execute(sql).fetchone()[0]]


def run_script(con, script):
    """Runs the statements as the library does: a check's message is raised after the clean-ups."""
    refusal = None
    for sql, kind in script:
        if refusal is not None and kind != "cleanup":
            continue
        result = con.execute(sql)
        if kind == "check":
            refusal = result.fetchone()[0]
    if refusal is not None:
        raise duckdb.InvalidInputException(refusal)


def evaluate(con, transaction=True, listed=False):
    """Runs one evaluation's statements, in a transaction of its own unless one is open; `listed`:
    the statements read inside it, as the library reads them."""
    script = None if listed else statements(con)
    if transaction:
        con.execute("BEGIN")
    try:
        if listed:
            script = statements(con, listed=True)
        run_script(con, script)
    except BaseException:
        if transaction:
            con.execute("ROLLBACK")
        raise
    if transaction:
        con.execute("COMMIT")
    return script
