"""Every scalar builder of the function modules: the node it makes, its parameter names, defaults,
dropped Nones, keyword rules and each refusal's message."""
import importlib
import inspect

import pytest

import kelvo_duckdb.std as std
from kelvo_duckdb import types as T
from kelvo_duckdb.relationship import FunctionCallExpression

# module: builder -> parameters (in order); "=" marks a default. The node carries the builder's own
# name and the parameters in order unless SPECIAL says otherwise.
PLAIN = {
    "strings": """length:expr lower:expr upper:expr strip:expr concat:expr1,expr2 join:exprs,separator
        replace:expr,old,new startswith:expr,prefix endswith:expr,suffix split_part:expr,delim,part
        contains:expr,search_expr levenshtein:expr1,expr2 split:expr,delim regex_match:expr,pattern soundex:expr
        instr:string,substring left:string,count right:string,count lpad:string,width,pad_string=
        rpad:string,width,pad_string= md5:string sha256:string reverse:string repeat:string,count ascii:string
        chr:code like:expr,pattern ilike:expr,pattern glob:expr,pattern substring:expr,start,length=
        trim:string,characters= ltrim:string,characters= rtrim:string,characters=""",
    "regex": """regexp_extract:expr,pattern,group= regexp_escape:expr regexp_split_to_array:expr,pattern
        match:expr,pattern search:expr,pattern fullmatch:expr,pattern findall:expr,pattern
        sub:expr,pattern,replacement""",
    "math": """clip:val,min_val,max_val round:val,precision floor:val ceil:val abs:val sqrt:val pow:base,exponent
        exp:val sin:val cos:val tan:val asin:val acos:val atan:val sinh:val cosh:val tanh:val factorial:val
        isnan:val isinf:val log:val maximum:a,b minimum:a,b modulo:a,b haversine:lat1,lon1,lat2,lon2
        isclose:a,b,tol= ln:val log10:val log2:val radians:degrees degrees:radians pi: sign:val acosh:val
        asinh:val atanh:val random: cbrt:val cot:val gamma:val lgamma:val urand: bitwise_and:expr1,expr2
        bitwise_or:expr1,expr2 bitwise_xor:expr1,expr2 bitwise_not:expr bitwise_shift_left:expr,shift
        bitwise_shift_right:expr,shift""",
    "numbers": """hash:val cast:val,type_name try_cast:val,type_name parse_uuid:val uuid_to_string:val float:val
        parse_float:val parse_int64:val parse_int128:val decimal:val,precision,scale
        parse_decimal:val,precision,scale""",
    "datetime": """year:val month:val day:val days:n hours:n minutes:n seconds:n milliseconds:n microseconds:n
        weeks:n months:n years:n now: current_date: current_time: date_trunc:part,field
        date_diff:part,start,end age:timestamp1,timestamp2= epoch:timestamp strftime:timestamp_expr,format_expr
        strptime:string_expr,format_expr""",
    "list": """list_append:list_expr,element list_prepend:element,list_expr list_concat:list1,list2
        list_slice:list_expr,start,end list_sort:list_expr list_distinct:list_expr list_filter:list_expr,lambda_expr
        list_contains:list_expr,element list_position:list_expr,element list_reverse:list_expr
        list_transform:list_expr,lambda_expr list_reduce:list_expr,lambda_expr list_dot_product:list1,list2
        list_inner_product:list1,list2 list_cosine_similarity:list1,list2 list_distance:list1,list2""",
    "map": """map:keys_expr,values_expr map_keys:map_expr map_values:map_expr map_from_entries:entries_list_expr
        map_entries:map_expr element_at:map_expr,key_expr cardinality:map_or_list_expr""",
    "struct": "struct_extract:struct_expr,key",
    "json": """json_extract:json_expr,path json_extract_string:json_expr,path json_valid:json_expr
        json_type:json_expr json_structure:json_expr json_keys:json_expr""",
    "union": "union_extract:union_expr,member union_tag:union_expr",
    "blob": """encode:string_expr decode:blob_expr,encoding= base64:blob_expr from_base64:string_expr
        hex:blob_expr unhex:string_expr""",
    "bitstring": """bit_count:integer_expr bit_position:substring_expr,bitstring_expr
        get_bit:bitstring_expr,index_expr set_bit:bitstring_expr,index_expr,state_expr""",
    "enum_module": "enum_range:enum_val enum_first:enum_val enum_last:enum_val enum_code:enum_val",
    "geometry": """st_point:x_expr,y_expr st_distance:geom1,geom2 st_area:geom_expr st_intersects:geom1,geom2
        st_centroid:geom_expr st_asgeojson:geom_expr st_astext:geom_expr st_boundary:geom_expr
        st_buffer:geom_expr,distance st_contains:geom1,geom2 st_equals:geom1,geom2 st_x:geom_expr st_y:geom_expr""",
    "system": "current_query: current_schema: current_user: version: txid_current:",
}
SQL_NAME = {"match": "regex_match_anchored", "search": "regex_search", "fullmatch": "regex_fullmatch",
            "findall": "regex_findall", "sub": "regex_sub"}
DEFAULTS = {"pad_string": " ", "length": None, "characters": None, "group": 0, "tol": 1e-09, "timestamp2": None,
            "encoding": "utf-8"}
DROPPED_WHEN_NONE = {"substring", "trim", "ltrim", "rtrim", "age"}
VARIADIC = {"math": ["coalesce", "least", "greatest"], "list": ["list_value"], "json": ["json_array"]}
KEYWORDS = {"struct": ["struct_pack"], "json": ["json_object"], "union": ["union_value"]}
# Names a module binds beyond its plain builders; each has its own test below.
OTHERS = {"strings": {"_cast_date_like_to_varchar"}, "math": {"acot", "coth", "acoth"},
          "numbers": {"raw_source", "_decimal_type_params", "precision", "scale", "digits_to_bits", "size",
                      "is_number", "parse", "PUBLIC_NAMES"},
          "datetime": {"date", "datetime"}}


def rows():
    for module, text in PLAIN.items():
        for item in text.split():
            name, params = item.split(":")
            yield module, name, [p for p in params.split(",") if p]


ROWS = list(rows())


def mod(name):
    return importlib.import_module("kelvo_duckdb.std." + name)


@pytest.mark.parametrize("module", sorted(PLAIN))
def test_the_tables_cover_every_public_name(module):
    m = mod(module)
    expected = {n for mm, n, _ in ROWS if mm == module} | set(VARIADIC.get(module, [])) | set(
        KEYWORDS.get(module, [])) | OTHERS.get(module, set()) | {"FunctionCallExpression"}
    bound = {n for n in vars(m) if not n.startswith("__")}
    assert bound == expected
    assert not hasattr(m, "__all__")
    assert m.FunctionCallExpression is FunctionCallExpression


@pytest.mark.parametrize("module, name, params", ROWS, ids=[f"{m}.{n}" for m, n, _ in ROWS])
def test_plain_builder(module, name, params):
    builder = getattr(mod(module), name)
    required = [p.rstrip("=") for p in params if not p.endswith("=")]
    optional = [p.rstrip("=") for p in params if p.endswith("=")]
    assert list(inspect.signature(builder).parameters) == required + optional
    assert builder.__doc__ and builder.__module__ == "kelvo_duckdb.std." + module
    values = [object() for _ in required + optional]
    by_position = builder(*values)
    by_keyword = builder(**dict(zip(required + optional, values)))
    sql = SQL_NAME.get(name, name)
    for node in (by_position, by_keyword):
        assert type(node) is FunctionCallExpression and node.func_name == sql
        if name in ("like", "ilike", "glob"):
            assert node.args[0] is values[0] and node.args[1:] == values[1:]
        else:
            assert all(a is v for a, v in zip(node.args, values, strict=True))
    assert by_position.args is not by_keyword.args
    # Defaults stand in the node, except a trailing optional that is None, which is left out.
    short = builder(*values[:len(required)])
    if name in DROPPED_WHEN_NONE:
        assert len(short.args) == len(required)
        assert len(builder(*values[:len(required)], 0).args) == len(required) + 1
    elif optional:
        assert short.args[len(required):] == [DEFAULTS[o] for o in optional]
    if not params:
        assert str(by_position) == sql + "()"
    with pytest.raises(TypeError, match=r"positional argument|unexpected keyword"):
        builder(*values, object())
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        builder(*values, nope=1)
    if required:
        with pytest.raises(TypeError, match=f"missing 1 required positional argument: '{required[-1]}'"):
            builder(*values[:len(required) - 1])


@pytest.mark.parametrize("module, name", [(m, n) for m, ns in VARIADIC.items() for n in ns])
def test_variadic_builders_take_positions_only(module, name):
    builder = getattr(mod(module), name)
    a, b, c = object(), object(), object()
    assert builder(a, b, c).args == [a, b, c] and builder().args == [] and builder([a]).args == [[a]]
    assert builder(a).func_name == name
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        builder(x=1)


@pytest.mark.parametrize("module, name", [(m, n) for m, ns in KEYWORDS.items() for n in ns])
def test_keyword_builders_flatten_pairs_in_call_order(module, name):
    builder = getattr(mod(module), name)
    x = object()
    if name == "union_value":
        assert builder(i=1).args == ["i", 1]
        for kwargs, count in (({}, 0), ({"a": 1, "b": x}, 2)):
            with pytest.raises(ValueError) as err:
                builder(**kwargs)
            assert str(err.value) == f"union_value() takes exactly one keyword argument (member=value), got {count}"
    else:
        assert builder(b=1, a=x).args == ["b", 1, "a", x]
        assert builder().args == [] and builder(**{"odd key": 2}).args == ["odd key", 2]
    with pytest.raises(TypeError):
        builder(1)


@pytest.fixture
def typed(model):
    p = model.Concept("Item", identify_by={"iid": T.Integer})
    model.Property(f"{p} has {T.Date:sold}")
    model.Property(f"{p} has {T.DateTime:stamp}")
    model.Property(f"{p} has {T.String:label}")
    model.Property(f"{p} has {T.Number.size(10, 2):price}")
    model.Property(f"{p} has {T.Float:weight}")
    return p.ref("i")


@pytest.mark.parametrize("builder", ["like", "ilike", "glob"])
@pytest.mark.parametrize("member, cast", [("sold", True), ("stamp", True), ("label", False), ("price", False)])
def test_pattern_builders_cast_date_members_to_text(typed, builder, member, cast):
    ref = getattr(typed, member)
    node = getattr(std.strings, builder)(ref, "1996-01%")
    first = node.args[0]
    if cast:
        assert (first.func_name, first.args[1]) == ("cast", "VARCHAR") and first.args[0] is ref
    else:
        assert first is ref
    assert node.args[1] == "1996-01%"
    sold = typed.sold
    assert std.strings.startswith(sold, "1").args[0] is sold


def test_the_date_like_cast_reads_text_types_and_leaves_other_values():
    class Member:
        target_type = "Date"

    class Ref:
        prop_obj = Member()

    ref = Ref()
    cast = std.strings._cast_date_like_to_varchar(ref)
    assert cast.func_name == "cast" and cast.args[0] is ref and cast.args[1] == "VARCHAR"
    call = std.datetime.date_trunc("month", ref)
    assert std.strings._cast_date_like_to_varchar(call) is call
    assert std.strings.like(5, "x").args == [5, "x"]


def test_composed_math_builders():
    m = std.math
    x = m.abs(1)
    acot = m.acot(x)
    assert (acot.op, acot.left.op, acot.left.right, acot.left.left.func_name, acot.left.left.args) == (
        "-", "/", 2, "pi", [])
    assert acot.right.func_name == "atan" and acot.right.args[0] is x
    coth = m.coth(x)
    assert (coth.left, coth.op, coth.right.func_name) == (1, "/", "tanh")
    acoth = m.acoth(x)
    assert acoth.func_name == "atanh" and (acoth.args[0].left, acoth.args[0].op) == (1, "/")
    assert acoth.args[0].right is x
    assert m.acoth(2).args == [0.5]
    with pytest.raises(ZeroDivisionError):
        m.acoth(0)
    with pytest.raises(TypeError, match="unsupported operand"):
        m.acoth("a")


def test_composed_builders_use_the_modules_names_when_they_run(monkeypatch):
    monkeypatch.setattr(std.math, "tanh", lambda v: ("tanh", v))
    with pytest.raises(TypeError):
        std.math.coth(1)  # 1 / ("tanh", 1): the replaced builder was called


def test_decimal_readers(typed):
    n = std.numbers
    assert (n.precision(typed.price), n.scale(typed.price), n.size(typed.price), n.is_number(typed.price)) == (
        10, 2, 34, True)
    parsed = n.parse("999.99", typed.price)
    assert (parsed.func_name, parsed.args) == ("parse_decimal", ["999.99", 10, 2])
    with pytest.raises(ValueError) as err:
        n.precision(typed.weight)
    assert str(err.value) == "Expected a Number.size(precision, scale)-typed property, got type 'Float'"
    for value in (5, None):
        with pytest.raises(ValueError) as err:
            n.scale(value)
        assert str(err.value) == ("precision()/scale()/size()/is_number() require a property reference declared via "
                                  "Number.size(precision, scale)")
        assert n.is_number(value) is False
    assert [n.digits_to_bits(d) for d in (0, 1, 2, 10, 18, 38)] == [0, 4, 7, 34, 60, 127]


@pytest.mark.parametrize("text, ok", [("Number.size(10, 2)", True), ("Number.size(10 ,2)", False),
                                      ("Number.size(10,2) extra", True), ("String", False)])
def test_the_decimal_pattern_is_matched_at_the_start(text, ok):
    class Member:
        target_type = text

    class Ref:
        prop_obj = Member()

    assert std.numbers.is_number(Ref()) is ok


def test_raw_source_checks_lang_only():
    n = std.numbers
    assert n.raw_source("SqL", "1 + 1").args == ["1 + 1"] and n.raw_source("sql", "x").func_name == "raw_source"
    for lang, shown in (("", "''"), (" sql", "' sql'"), ("python", "'python'")):
        with pytest.raises(ValueError) as err:
            n.raw_source(lang, "1")
        assert str(err.value) == 'raw_source(): vesk only understands lang="sql", got ' + shown
    assert n.PUBLIC_NAMES == ("hash", "cast", "try_cast", "parse_uuid", "uuid_to_string", "parse_float",
                              "parse_int64", "parse_int128", "decimal", "parse_decimal", "precision", "scale",
                              "digits_to_bits", "size", "is_number", "parse")


@pytest.mark.parametrize("call, text", [
    (lambda d: d.date(2024, 3, 5), "2024-03-05"),
    (lambda d: d.date(7, 1, 1), "0007-01-01"),
    (lambda d: d.date(12345, 1, 1), "12345-01-01"),
    (lambda d: d.date(2024, 13, 45), "2024-13-45"),
    (lambda d: d.date(-5, 1, 1), "-005-01-01"),
    (lambda d: d.datetime(2024, 3, 5), "2024-03-05T00:00:00Z"),
    (lambda d: d.datetime(2024, 3, 5, 14, 7, 9, "+02:00"), "2024-03-05T14:07:09+02:00"),
    (lambda d: d.datetime(2024, 3, 5, 14, 7, 9, tz="utc"), "2024-03-05T14:07:09utc"),
    (lambda d: d.datetime(2024, 3, 5, 14, 7, 9, tz=""), "2024-03-05T14:07:09"),
])
def test_date_texts(call, text):
    assert call(std.datetime) == text


def test_date_texts_refuse_what_integer_formatting_refuses():
    with pytest.raises(ValueError, match="Unknown format code 'd'"):
        std.datetime.datetime(2024, 1, 1, second=1.5)
    assert std.datetime.age(1, 0).args == [1, 0] and std.datetime.age(1, "").args == [1, ""]


def test_re_module_and_package_layout():
    star = {}
    exec("from kelvo_duckdb.std import *", star)
    assert sorted(k for k in star if k != "__builtins__") == sorted(std.__all__)
    assert std.__all__[0] == "paths" and len(std.__all__) == 19 and "list" not in std.__all__
    for alias in ("list", "struct", "json", "blob", "bitstring", "map", "union", "geometry", "system"):
        assert getattr(std, alias + "_module") is getattr(std, alias)
    import sys

    import kelvo_duckdb.std.re as re_module
    assert std.paths.PathTraversal is sys.modules["kelvo_duckdb.path"].PathTraversal and std.paths.__all__[0] == "PathPattern"
    star = {}
    exec("from kelvo_duckdb.std.re import *", star)
    assert sorted(k for k in star if k != "__builtins__") == ["findall", "fullmatch", "match", "search", "sub"]
    assert re_module.match is std.regex.match and re_module.regexp_extract is std.regex.regexp_extract


def test_the_package_is_imported_without_re():
    import subprocess
    import sys
    code = "import kelvo_duckdb, sys; print('kelvo_duckdb.std.re' in sys.modules, hasattr(kelvo_duckdb.std, 're'))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "False"]


def test_the_package_root_binds_the_library_names():
    import kelvo_duckdb
    from kelvo_duckdb.std import aggregates, math, numbers, strings
    assert kelvo_duckdb.sum is aggregates.sum and kelvo_duckdb.hash is numbers.hash
    assert kelvo_duckdb.per is aggregates.per and kelvo_duckdb.least is math.least and kelvo_duckdb.md5 is strings.md5
    assert kelvo_duckdb.list_module is kelvo_duckdb.std.list_module and kelvo_duckdb.path is not kelvo_duckdb.std.paths
    assert all(hasattr(kelvo_duckdb, n) for n in kelvo_duckdb.__all__)
    assert len(set(kelvo_duckdb.__all__)) == len(kelvo_duckdb.__all__)
    assert set(std.__all__) - {"paths"} <= set(kelvo_duckdb.__all__)
