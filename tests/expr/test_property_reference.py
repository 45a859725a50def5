"""Member references: fields, the attribute-read rule, navigation, `ref` and the path-pattern builders.

Concept, ConceptReference, Property and Relationship are small stand-ins installed in sys.modules
under the names of the modules that will hold the real classes."""

import gc
import sys
import types
import weakref

import pytest

import kelvo_duckdb.expression as ex
import kelvo_duckdb.rpq as rpq


# -- stand-ins ------------------------------------------------------------------------------------

class Model:
    def __init__(self):
        self.ref_counter = 0
        self._concepts = {}


def _member(concept, name):
    """The declaration `name` on `concept` or any of its ancestors, as concept attribute access finds it."""
    pending, seen = [concept], set()
    while pending:
        current = pending.pop(0)
        if id(current) in seen:
            continue
        seen.add(id(current))
        if name in current.properties:
            return current.properties[name]
        pending.extend(current.extends)
    return None


class Concept(ex.BaseExpression):
    def __init__(self, model, name, extends=()):
        super().__init__()
        self.model = model
        self._concept_name = name
        self.extends = list(extends)
        self.properties = {}
        self.table_name = name.lower()
        model._concepts[name] = self

    def declare(self, name, declaration):
        self.properties[name] = declaration
        return declaration

    def __getattr__(self, name):
        declaration = None if name.startswith("_") else _member(self, name)
        if declaration is None:
            raise AttributeError(f"Concept {self._concept_name} has no member {name!r}")
        return ex.PropertyReference(self, name, declaration)

    def ref(self, alias=None):
        if alias is None:
            self.model.ref_counter += 1
            made = ConceptReference(self, f"{self._concept_name}_{self.model.ref_counter}")
            made._auto_alias = True
            return made
        return ConceptReference(self, alias)

    def __format__(self, spec):
        return "{Concept:" + self._concept_name + (":" + spec if spec else "") + "}"

    def __str__(self):
        return format(self, "")


class ConceptReference(ex.BaseExpression):
    def __init__(self, concept, alias):
        super().__init__()
        self.concept = concept
        self.alias = alias

    def __getattr__(self, name):
        declaration = None if name.startswith("_") else _member(self.concept, name)
        if declaration is None:
            raise AttributeError(f"ConceptReference {self.alias} has no member {name!r}")
        return ex.PropertyReference(self, name, declaration)

    def __repr__(self):
        return self.alias


class Property:
    def __init__(self, name, target_concept_name=None, target_type=None, roles=None, **extra):
        self.name = name
        self.is_concept_to_concept = target_concept_name is not None
        self.target_concept_name = target_concept_name
        self.target_type = target_type
        self.extra_primitive_roles = roles
        self.column_name = name
        self.__dict__.update(extra)


class Relationship:
    def __init__(self, name, target_concept_name=None, target_type=None, value_type=None, roles=None,
                 properties=None, union_typed=False, **extra):
        self.name = name
        self.is_concept_to_concept = target_concept_name is not None
        self.target_concept_name = target_concept_name
        self.target_type = target_type
        self.value_type = value_type
        self.extra_primitive_roles = roles
        self.is_primitive_valued = target_concept_name is None and target_type is not None
        self.properties = dict(properties or {})
        self.table_name = name + "_table"
        self._is_union_typed = union_typed
        self.__dict__.update(extra)


def _extra_roles(prop):
    return len(getattr(prop, "extra_primitive_roles", None) or ())


def _valued(prop):
    return getattr(prop, "target_type", None) is not None or getattr(prop, "value_type", None) is not None


def raise_if_extra_index_roles_called(prop, arg_count, expected, spelling):
    if prop.is_concept_to_concept and _valued(prop) and arg_count > expected + _extra_roles(prop):
        raise TypeError(f"stand-in: too many arguments for {prop.name!r} ({spelling}): {arg_count}")


def raise_if_index_role_in_target_position(prop, args):
    if prop.is_concept_to_concept and not _extra_roles(prop) and _valued(prop) and isinstance(args[1], PrimitiveRef):
        raise TypeError(f"stand-in: value variable in the target position of {prop.name!r}")


def raise_if_weighted_binary_call_omits_value(prop, args, spelling):
    concept_like = (Concept, ConceptReference)
    if len(args) == 2 and prop.is_concept_to_concept and _valued(prop) and isinstance(args[1], concept_like):
        raise TypeError(f"stand-in: {prop.name!r} ({spelling}) takes a value")


class PrimitiveRef(ex.BaseExpression):
    """A typed value variable, as far as the arity checks look at it."""


def install_standins(monkeypatch):
    modules = {
        "kelvo_duckdb.concept": {"Concept": Concept, "ConceptReference": ConceptReference},
        "kelvo_duckdb.property": {
            "Property": Property,
            "raise_if_extra_index_roles_called": raise_if_extra_index_roles_called,
            "raise_if_index_role_in_target_position": raise_if_index_role_in_target_position,
            "raise_if_weighted_binary_call_omits_value": raise_if_weighted_binary_call_omits_value,
        },
        "kelvo_duckdb.relationship": {"Relationship": Relationship, "Property": Property},
    }
    for name, contents in modules.items():
        module = types.ModuleType(name)
        module.__dict__.update(contents)
        monkeypatch.setitem(sys.modules, name, module)


@pytest.fixture
def world(monkeypatch):
    install_standins(monkeypatch)
    model = Model()
    w = types.SimpleNamespace(model=model)
    w.Customer = Concept(model, "Customer")
    w.Customer.declare("email", Property("email", target_type="String"))
    w.Order = Concept(model, "Order")
    w.Order.declare("customer", Property("customer", "Customer"))
    w.Order.declare("total", Property("total", target_type="Float"))
    w.Person = Concept(model, "Person")
    w.Person.declare("age", Property("age", target_type="Integer"))
    w.weight = Property("weight", target_type="Float")
    w.Person.declare("knows", Relationship("knows", "Person", properties={"weight": w.weight}))
    w.Person.declare("likes", Relationship("likes", "Person"))
    w.Person.declare("in_group", Relationship("in_group", "Person", union_typed=True))
    w.Grand = Concept(model, "Grand")
    w.Grand.declare("ref", Property("ref", target_type="String"))
    w.Grand.declare("label", Property("label", target_type="String"))
    w.Post = Concept(model, "Post", extends=[w.Grand])
    w.Post.declare("author", Property("author", target_type="String"))
    w.Comment = Concept(model, "Comment", extends=[w.Post])
    w.Comment.declare("body", Property("body", target_type="String"))
    w.Ticket = Concept(model, "Ticket")
    w.Ticket.declare("has_comment", Relationship("has_comment", "Comment"))
    return w


# -- the class ------------------------------------------------------------------------------------

def test_constructor_stores_its_arguments_and_nothing_else():
    source, prop = object(), types.SimpleNamespace(name="age")
    ref = ex.PropertyReference(source, "age", prop)
    assert ref.concept_ref is source and ref.prop_obj is prop
    assert ref.name == "age" and ref._name == "age"
    assert isinstance(ref, ex.BaseExpression)
    for later in ("active_target", "semiring"):
        assert not hasattr(ref, later)
    with pytest.raises(AttributeError, match=r"^PropertyReference has no attribute 'relationship_path'$"):
        ref.relationship_path
    with pytest.raises(TypeError):
        ex.PropertyReference(source, "age")


def test_class_surface():
    cls = ex.PropertyReference
    assert cls.__doc__ == "A reference to a concept property in a query or definition expression."
    assert cls._POTENTIALLY_SHADOWED_METHODS == frozenset(
        {"star", "repeat", "as_bool", "ref", "plus", "opt", "isin", "alias", "not_in", "label"})
    assert type(cls._POTENTIALLY_SHADOWED_METHODS) is frozenset
    names = list(vars(cls))
    order = ["__init__", "__setattr__", "_POTENTIALLY_SHADOWED_METHODS", "_traversal_target_declares_property",
             "__getattribute__", "__call__", "__getattr__", "ref", "__repr__", "_reject_union_typed_rpq", "repeat",
             "label", "star", "plus", "opt", "__rshift__", "__rrshift__"]
    assert [n for n in names if n in order] == order
    assert "Supports chained traversal lookup, e.g. Ticket.has_comment.author" in cls.__getattr__.__doc__
    assert "Supports traversal call syntax: Order.customer(Customer)" in cls.__call__.__doc__
    assert "Creates a ConceptReference for the target of this relationship/property." in cls.ref.__doc__
    assert "exactly min_hops" in cls.repeat.__doc__
    assert "__eq__" not in vars(cls) and "__hash__" not in vars(cls)


def test_equality_builds_nodes_and_hashing_is_by_identity():
    a, b = ex.PropertyReference(None, "x", None), ex.PropertyReference(None, "x", None)
    node = a == b
    assert type(node) is ex.Expression and node.left is a and node.op == "=" and node.right is b
    assert hash(a) != hash(b) and len({a, b}) == 2


def test_text_form_is_the_source_and_the_member_name(world):
    o = ConceptReference(world.Order, "o")
    assert repr(o.customer) == str(o.customer) == "o.customer"
    assert repr(world.Order.customer) == "{Concept:Order}.customer"
    world.Customer.declare("name", Property("name", target_type="String"))
    assert repr(world.Order.customer).endswith(".customer")


def test_deep_text_form_raises_instead_of_overflowing():
    ref = None
    for _ in range(200_000):
        ref = ex.PropertyReference(ref, "m", None)
    with pytest.raises(RecursionError):
        repr(ref)
    del ref


def test_instance_state_is_collected_with_its_cycle():
    ref = ex.PropertyReference(None, "x", None)
    ref.active_target = ref
    gone = weakref.ref(ref)
    del ref
    gc.collect()
    assert gone() is None


# -- the attribute-read rule ------------------------------------------------------------------------

def test_name_navigates_when_the_target_declares_it(world):
    name_prop = world.Customer.declare("name", Property("name", target_type="String"))
    member = world.Order.customer
    got = member.name
    assert type(got) is ex.PropertyReference
    assert got.prop_obj is name_prop and got._name == "name"
    assert type(got.concept_ref) is ConceptReference and got.concept_ref.concept is world.Customer
    assert got.relationship_path is member and got.concept_ref.relationship_path is member
    assert member._name == "customer"


def test_name_is_the_text_without_such_a_member(world):
    assert world.Order.customer.name == "customer"


@pytest.mark.parametrize("method", sorted(ex.PropertyReference._POTENTIALLY_SHADOWED_METHODS))
def test_each_shadowable_method_yields_to_a_target_member(world, method):
    member = world.Order.customer
    own = getattr(member, method)
    assert callable(own) and own.__name__ == method
    declared = world.Customer.declare(method, Property(method, target_type="String"))
    shadowed = getattr(world.Order.customer, method)
    assert type(shadowed) is ex.PropertyReference and shadowed.prop_obj is declared
    assert shadowed.concept_ref.concept is world.Customer


@pytest.mark.parametrize(("source", "method", "shadowed"), [
    ("Ticket", "author", True),   # a direct parent's member navigates by attribute
    ("Ticket", "ref", False),     # declared only on a grandparent: the method stays
    ("Ticket", "label", False),
    ("Post", "ref", True),        # the same member on a direct parent shadows
    ("Post", "label", True),
])
def test_only_direct_parents_shadow(world, source, method, shadowed):
    if source == "Post":
        world.Ticket.declare("has_post", Relationship("has_post", "Comment"))
        world.Post.declare(method, Property(method, target_type="String"))
        member = world.Ticket.has_post
    else:
        member = world.Ticket.has_comment
    got = getattr(member, method)
    assert (type(got) is ex.PropertyReference) is shadowed


@pytest.mark.parametrize("attribute", ["name", "ref", "label", "isin"])
def test_value_members_keep_their_own_attributes(world, attribute):
    world.Customer.declare(attribute, Property(attribute, target_type="String"))
    member = world.Person.age
    got = getattr(member, attribute)
    assert got == "age" if attribute == "name" else got.__name__ == attribute
    assert world.model.ref_counter == 0


def test_no_declaration_keeps_the_own_attributes(world):
    member = ex.PropertyReference(world.Order, "customer", None)
    assert member.name == "customer" and member.ref.__name__ == "ref"


_READER = "def read(member, attribute):\n    return getattr(member, attribute)\n"


def _reader_in(module_name):
    namespace = {"__name__": module_name}
    exec(compile(_READER, "<reader>", "exec"), namespace)
    return namespace["read"]


@pytest.mark.parametrize(("module_name", "internal"), [
    ("kelvo_duckdb.compiler", True),
    ("kelvo_duckdb.compiler_driver", True),
    ("kelvo_duckdb.compiler.node_text", True),
    ("kelvo_duckdb.serial.ast_serializer", True),
    ("kelvo_duckdb.query", True),
    ("kelvo_duckdb.rewrites.path_rewrite", True),
    ("kelvo_duckdb.graph_rewrite", True),
    ("kelvo_duckdb.query.plan", False),
    ("kelvo_duckdb.model", False),
    ("kelvo_duckdb", False),
    ("kelvo_duckdbcompiler", False),
    ("other.ast_serializer", False),
    ("__main__", False),
])
def test_reads_from_the_compiler_side_get_the_reference_itself(world, module_name, internal):
    world.Customer.declare("name", Property("name", target_type="String"))
    world.Customer.declare("ref", Property("ref", target_type="String"))
    read = _reader_in(module_name)
    name, ref = read(world.Order.customer, "name"), read(world.Order.customer, "ref")
    if internal:
        assert name == "customer" and ref.__name__ == "ref"
    else:
        assert type(name) is ex.PropertyReference and type(ref) is ex.PropertyReference


def test_an_outer_compiler_frame_makes_the_read_internal(world):
    world.Customer.declare("name", Property("name", target_type="String"))
    namespace = {"__name__": "kelvo_duckdb.compiler.walk"}
    exec("def walk(fn):\n    return fn()\n", namespace)
    member = world.Order.customer
    assert namespace["walk"](lambda: member.name) == "customer"
    assert type(member.name) is ex.PropertyReference


def test_a_frame_without_a_module_name_counts_as_user_code(world):
    world.Customer.declare("name", Property("name", target_type="String"))
    namespace = {}
    exec("def read(member):\n    return member.name\n", namespace)
    assert "__name__" not in namespace
    assert type(namespace["read"](world.Order.customer)) is ex.PropertyReference


def test_an_attribute_found_nowhere_goes_to_navigation(world):
    member = world.Order.customer
    got = member.email
    assert type(got) is ex.PropertyReference and got.concept_ref.concept is world.Customer


# -- navigation -----------------------------------------------------------------------------------

def test_separate_navigations_are_separate_variables(world):
    email = world.Order.customer.email
    again = world.Order.customer.email
    assert email.concept_ref.alias == "Customer_1" and again.concept_ref.alias == "Customer_2"
    assert email.concept_ref._auto_alias is True
    assert world.model.ref_counter == 2


def test_a_traversal_call_fixes_the_variable(world):
    c = ConceptReference(world.Customer, "c")
    world.Order.customer(c)
    first, second = world.Order.customer.email, world.Order.customer.email
    assert first.concept_ref is c and second.concept_ref is c
    assert first.relationship_path is not second.relationship_path
    assert c.relationship_path is second.relationship_path
    assert world.model.ref_counter == 0


def test_a_traversal_over_a_reference_is_recorded_on_it(world):
    o, c = ConceptReference(world.Order, "o"), ConceptReference(world.Customer, "c")
    o.customer(c)
    assert o.customer.email.concept_ref is c
    assert world.Order.customer.email.concept_ref is not c


@pytest.mark.parametrize("kind", ["concept", "tuple of concept", "tuple of reference"])
def test_recorded_concepts_and_tuples(world, kind):
    c = ConceptReference(world.Customer, "c")
    recorded = {"concept": world.Customer, "tuple of concept": (world.Customer, 1), "tuple of reference": (c, 2)}[kind]
    world.Order._traversed_targets = {"customer": recorded}
    first, second = world.Order.customer.email, world.Order.customer.email
    if kind == "tuple of reference":
        assert first.concept_ref is c and second.concept_ref is c
    else:
        assert (first.concept_ref.alias, second.concept_ref.alias) == ("Customer_1", "Customer_2")
        assert first.concept_ref.concept is world.Customer


def test_the_references_own_target_serves_when_the_source_holds_none(world):
    c = ConceptReference(world.Customer, "c")
    member = world.Order.customer
    member.active_target = c
    assert member.email.concept_ref is c
    world.Order._traversed_targets = {"customer": None}  # a consumed call: the entry wins
    assert member.email.concept_ref.alias == "Customer_1"


def test_a_recorded_plain_value_is_used_as_it_is(world):
    recorded = types.SimpleNamespace()
    world.Order._traversed_targets = {"customer": recorded}
    got = world.Order.customer.email
    assert got.concept_ref is recorded and recorded.relationship_path is not None


def test_a_parent_declaration_is_found_through_the_implicit_reference(world):
    member = world.Ticket.has_comment
    author = member.author
    assert author.prop_obj is world.Post.properties["author"]
    assert author.concept_ref.concept is world.Comment and author.relationship_path is member


def test_a_grandparent_member_comes_from_the_target_references_own_attribute(world):
    world.Grand.declare("score", Property("score", target_type="Float"))
    member = world.Ticket.has_comment
    got = member.score
    assert got.prop_obj is world.Grand.properties["score"]
    assert got.concept_ref.relationship_path is member
    assert not hasattr(got, "relationship_path") or got.relationship_path is not member


def test_a_relationships_own_property(world):
    member = world.Person.knows
    got = member.weight
    assert got.prop_obj is world.weight and got._name == "weight"
    assert type(got.concept_ref) is ConceptReference and got.concept_ref.concept is world.Person
    assert got.relationship_path is member and got.concept_ref.relationship_path is member


def test_prediction_columns_are_read_on_the_source(world):
    probs = world.Order.declare("predictions_probs", Property("predictions_probs", target_type="Float"))
    world.Order.declare("predictions", Relationship("predictions", "Customer"))
    o = ConceptReference(world.Order, "o")
    for source in (world.Order, o):
        got = getattr(source, "predictions").probs
        assert got.concept_ref is source and got._name == "probs" and got.prop_obj is probs
        assert not hasattr(got, "relationship_path")
    assert world.model.ref_counter == 0


@pytest.mark.parametrize(("declaration", "expected"), [
    (Relationship("knows", "Person"), "knows_table"),
    (types.SimpleNamespace(concept=types.SimpleNamespace(table_name="people")), "people"),
])
def test_table_name(declaration, expected):
    assert ex.PropertyReference(None, "m", declaration).table_name == expected


def test_relationship_path_is_absent_until_navigation_sets_it(world):
    member = world.Order.customer
    with pytest.raises(AttributeError, match=r"^PropertyReference has no attribute 'relationship_path'$"):
        member.relationship_path
    assert world.model.ref_counter == 0
    assert member.email.relationship_path is member


@pytest.mark.parametrize(("build", "message"), [
    (lambda w: w.Person.age, "PropertyReference 'age' has no attribute 'nothing'"),
    (lambda w: ex.PropertyReference(ConceptReference(w.Order, "o"), "customer", Property("customer", "Nowhere")),
     "PropertyReference 'customer' has no attribute 'nothing'"),
    (lambda w: ex.PropertyReference(types.SimpleNamespace(), "customer", Property("customer", "Customer")),
     "PropertyReference 'customer' has no attribute 'nothing'"),
])
def test_navigation_without_a_target_concept(world, build, message):
    with pytest.raises(AttributeError) as caught:
        build(world).nothing
    assert str(caught.value) == message


def test_a_failed_member_look_up_keeps_its_traces(world):
    c = ConceptReference(world.Customer, "c")
    auto = world.Order.customer
    with pytest.raises(AttributeError, match="ConceptReference Customer_1 has no member 'nothing'"):
        auto.nothing
    assert world.model.ref_counter == 1
    world.Order.customer(c)
    member = world.Order.customer
    with pytest.raises(AttributeError):
        member.nothing
    assert c.relationship_path is member


def test_target_declares_test(world):
    world.Post.declare("topic", Property("topic", target_type="String"))
    member = world.Ticket.has_comment
    assert member._traversal_target_declares_property("body") is True
    assert member._traversal_target_declares_property("topic") is True
    assert member._traversal_target_declares_property("ref") is False  # grandparent only
    assert world.Person.age._traversal_target_declares_property("age") is False
    modelless = ex.PropertyReference(types.SimpleNamespace(), "x", Property("x", "Comment"))
    assert modelless._traversal_target_declares_property("body") is False
    assert world.model.ref_counter == 0


def test_navigation_deeper_than_the_stack_raises(world):
    world.Customer.declare("next", Property("next", "Customer"))
    member = world.Order.customer
    # a recorded target whose attribute reads navigate into the same member again
    class Loop(ex.BaseExpression):
        def __getattr__(self, name):
            return getattr(member, name)
    world.Order._traversed_targets = {"customer": Loop()}
    with pytest.raises(RecursionError):
        member.nothing


# -- ref ------------------------------------------------------------------------------------------

def test_ref_names_a_variable_over_the_target(world):
    member = world.Order.customer
    c = member.ref("c")
    assert type(c) is ConceptReference and c.alias == "c" and c.concept is world.Customer
    assert c.relationship_path is member and world.model.ref_counter == 0
    auto = world.Order.customer.ref(None)
    assert auto.alias == "Customer_1" and auto._auto_alias is True


def test_ref_uses_the_concepts_method_when_it_declares_a_member_ref(world):
    world.Customer.declare("ref", Property("ref", target_type="String"))
    member = ex.PropertyReference(world.Order, "customer", world.Order.properties["customer"])
    made = ex.PropertyReference.ref(member, "c")
    assert type(made) is ConceptReference and made.alias == "c"


@pytest.mark.parametrize(("build", "error", "message"), [
    (lambda w: w.Order.customer.ref(), TypeError, None),
    (lambda w: ex.PropertyReference(w.Order, "m", Property("m", "Nowhere")).ref("x"), ValueError,
     "Target concept 'Nowhere' not found for property reference path"),
    (lambda w: ex.PropertyReference(w.Order, "m", types.SimpleNamespace()).ref("x"), AttributeError, None),
    (lambda w: ex.PropertyReference(types.SimpleNamespace(), "m", Property("m", "Customer")).ref("x"), AttributeError,
     None),
])
def test_ref_refusals(world, build, error, message):
    with pytest.raises(error) as caught:
        build(world)
    if message is not None:
        assert str(caught.value) == message


# -- attribute writes -----------------------------------------------------------------------------

def test_semiring_reaches_the_declaration(world):
    member = world.Person.knows
    member.semiring = "TROPICAL"
    assert member.semiring == "TROPICAL" and world.Person.properties["knows"].semiring == "TROPICAL"
    bare = ex.PropertyReference(None, "knows", None)
    bare.semiring = "TROPICAL"
    assert bare.semiring == "TROPICAL"


def test_other_writes_are_plain_stores(world):
    member = world.Person.knows
    member.extra = 1
    member.name = "renamed"
    assert member.extra == 1 and member.name == "renamed" and member._name == "knows"
    assert not hasattr(world.Person.properties["knows"], "extra")
    del member.extra
    assert not hasattr(member, "extra")


# -- path-pattern builders ------------------------------------------------------------------------

@pytest.mark.parametrize(("args", "bounds"), [((2,), (2, 2)), ((0, 3), (0, 3)), ((3, 1), (3, 1)), ((1, None), (1, 1))])
def test_repeat(world, args, bounds):
    member = world.Person.knows
    pattern = member.repeat(*args)
    # Not imported here: importing kelvo_duckdb.path would set the package attribute `path`.
    assert (type(pattern).__module__, type(pattern).__name__) == ("kelvo_duckdb.path", "RepeatPattern")
    assert isinstance(pattern, rpq.Repeat)
    assert (pattern.min_hops, pattern.max_hops) == bounds and pattern.relation is member
    assert type(pattern.pattern) is rpq.Label and pattern.pattern.relationship is member
    assert pattern.pattern.label == "knows"


@pytest.mark.parametrize("args", [(0,), (0, 0), (0, None)])
def test_repeat_of_zero_hops_is_refused(world, args):
    with pytest.raises(ValueError) as caught:
        world.Person.knows.repeat(*args)
    assert str(caught.value) == (".repeat(0) means 'exactly 0 hops', which is never useful -- use .star() for "
                                 "'0 or more' or .repeat(0, N) for a bounded range")


def test_label(world):
    member = world.Person.knows
    atom = member.label()
    assert type(atom) is rpq.Label and atom.relationship is member
    assert atom._rel_obj is world.Person.properties["knows"] and atom.label == "knows"
    assert member.label("k").label == "k"
    with pytest.raises(ValueError, match="backtick"):
        member.label("a`b")


@pytest.mark.parametrize(("method", "bounds"), [("star", (0, None)), ("plus", (1, None)), ("opt", (0, 1))])
def test_star_plus_opt(world, method, bounds):
    member = world.Person.knows
    pattern = getattr(member, method)()
    assert type(pattern) is rpq.Repeat and (pattern.min_hops, pattern.max_hops) == bounds
    assert pattern.pattern.relationship is member and pattern.pattern.label == "knows"
    with pytest.raises(TypeError) as caught:
        getattr(world.Order.customer, method)()
    assert str(caught.value) == "Cannot use PropertyReference as an RPQ pattern operand"


@pytest.mark.parametrize(("build", "method"), [
    (lambda m: m.repeat(2), "repeat"),
    (lambda m: m.label(), "label"),
    (lambda m: m.star(), "star"),
    (lambda m: m.plus(), "plus"),
    (lambda m: m.opt(), "opt"),
    (lambda m: m >> rpq.star(m.prop_obj), "label"),
    (lambda m: "x" >> m, "label"),
])
def test_union_typed_relationships_are_refused_first(world, build, method):
    with pytest.raises(NotImplementedError) as caught:
        build(world.Person.in_group)
    assert str(caught.value) == (f"'in_group'.{method}() -- RPQ traversal through a concept_union(...)-typed "
                                 "relationship is not supported yet")


def test_sequences_keep_the_written_order(world):
    knows, likes = world.Person.knows, world.Person.likes
    seq = knows >> likes
    assert type(seq) is rpq.Seq
    first, second = seq.patterns
    assert first.relationship is knows and second.relationship is likes
    assert (first.label, second.label) == ("knows", "likes")
    declaration = world.Person.properties["likes"]
    reflected = declaration >> knows
    assert [p.relationship for p in reflected.patterns] == [declaration, knows]
    chained = knows.star() >> likes >> knows
    assert type(chained.patterns[0]) is rpq.Repeat and len(chained.patterns) == 3
    assert chained.patterns[2].relationship is knows


@pytest.mark.parametrize("build", [lambda m: m >> "x", lambda m: "x" >> m, lambda m: m.star() >> "x"])
def test_sequence_operands_must_be_patterns_or_relationships(world, build):
    with pytest.raises(TypeError) as caught:
        build(world.Person.knows)
    assert str(caught.value) == "Cannot use str as an RPQ pattern operand"


def test_a_long_sequence_is_built_and_dropped(world):
    pattern = world.Person.knows.star()
    for _ in range(100_000):
        pattern = pattern >> world.Person.properties["likes"]
    gone = weakref.ref(pattern)
    del pattern
    gc.collect()
    assert gone() is None


def test_building_a_pattern_does_not_import_the_path_module_into_the_package(world, monkeypatch):
    import kelvo_duckdb

    marker = object()
    monkeypatch.setattr(kelvo_duckdb, "path", marker, raising=False)
    monkeypatch.delitem(sys.modules, "kelvo_duckdb.path", raising=False)
    world.Person.knows.repeat(2)
    assert kelvo_duckdb.path is marker


@pytest.mark.parametrize("function", ["star", "plus", "opt"])
def test_pattern_operands(world, function):
    build = getattr(rpq, function)
    declaration = world.Person.properties["knows"]
    over_declaration = build(declaration)
    assert over_declaration.pattern.relationship is declaration and over_declaration.pattern._rel_obj is declaration
    atom = rpq.Label(declaration, "k")
    assert build(atom).pattern is atom and build(over_declaration).pattern is over_declaration
    with pytest.raises(TypeError) as caught:
        build(5)
    assert str(caught.value) == "Cannot use int as an RPQ pattern operand"


@pytest.mark.parametrize("args, bounds", [((2,), (2, None)), ((2, 5), (2, 5)), ((0, 1), (0, 1))])
def test_repeat_free_function(world, args, bounds):
    declaration = world.Person.properties["knows"]
    pattern = rpq.repeat(declaration, *args)
    assert isinstance(pattern, rpq.Repeat) and (pattern.min_hops, pattern.max_hops) == bounds
    assert pattern.pattern.relationship is declaration
    with pytest.raises(TypeError, match="^Cannot use str as an RPQ pattern operand$"):
        rpq.repeat("x", 1)
