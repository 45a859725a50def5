"""Objects whose __init__ never ran: made by `cls.__new__(cls)`, or by a subclass whose __init__
forgets super().__init__(). They have no C++ object behind them, so every C++-backed method and
property refuses them with TypeError naming the class, instead of reading zeroed memory.

The classes come from the module registry, so a class bound later is covered without a test edit."""

import pytest

import kelvo_duckdb
from kelvo_duckdb.concept import Concept

_kelvo = kelvo_duckdb._kelvo
SKIPPED_NAMES = {"__init__", "__new__"}


def bound_classes():
    found = {}
    for module in [*_kelvo._cpp_modules.values(), _kelvo]:
        for value in vars(module).values():
            if isinstance(value, type) and type(value).__name__.startswith("nb_type"):
                found.setdefault(value.__qualname__ + "@" + value.__module__, value)
    return dict(sorted(found.items()))


CLASSES = bound_classes()


def is_bound(klass):
    return type(klass).__name__.startswith("nb_type") and klass.__module__.startswith("kelvo_duckdb")


def members(cls):
    """Every method and property the class has from a bound class, own or inherited."""
    out = {}
    for klass in cls.__mro__:
        if not is_bound(klass):
            continue
        for name, value in vars(klass).items():
            if name in SKIPPED_NAMES or name in out:
                continue
            if isinstance(value, property):
                out[name] = value
            elif (callable(value) and hasattr(type(value), "__get__")
                  and not isinstance(value, (type, staticmethod, classmethod))
                  and type(value).__name__ not in ("getset_descriptor", "member_descriptor")):
                out[name] = value
    return out


def blank_instances(cls):
    """(form, instance, expected message) for each way to get an object whose __init__ never ran."""
    yield "new", cls.__new__(cls), f"{cls.__name__} object was not initialised"
    try:
        forgetful = type("Forgetful", (cls,), {"__init__": lambda self, *a, **k: None})
    except TypeError:
        return  # not a base class
    yield "subclass", forgetful(), f"Forgetful object was not initialised: {cls.__name__}.__init__ never ran"


def failures_of(cls):
    failures = []
    for form, blank, message in blank_instances(cls):
        for name, value in members(cls).items():
            expected = AttributeError if name == "__getattr__" else TypeError
            if name == "__getattribute__":
                # Falls back to the generic lookup, which reaches the refusing methods.
                assert type(blank).__getattribute__(blank, "__class__") is type(blank)
                continue
            calls = [lambda: getattr(blank, name)] if isinstance(value, property) else [
                lambda: getattr(type(blank), name)(blank), lambda: getattr(type(blank), name)(blank, None)]
            if isinstance(value, property) and value.fset is not None:
                calls.append(lambda: setattr(blank, name, None))
            for call in calls:
                try:
                    call()
                except expected as e:
                    if not str(e).startswith(message):
                        failures.append(f"{form} {name}: {type(e).__name__}: {e}")
                except BaseException as e:  # noqa: BLE001 - every other outcome is the fault looked for
                    failures.append(f"{form} {name}: {type(e).__name__}: {e}")
                else:
                    failures.append(f"{form} {name}: no error")
    return failures


def test_the_registry_lists_the_bound_classes():
    names = {cls.__name__ for cls in CLASSES.values()}
    assert {"Concept", "Property", "Relationship", "Model", "ConnectionProxy", "TableWrapper",
            "DataFrameWrapper", "PropertyReference", "ConceptReference", "Type"} <= names
    assert sum(len(members(cls)) for cls in CLASSES.values()) > 500


@pytest.mark.parametrize("cls", CLASSES.values(), ids=CLASSES.keys())
def test_every_method_and_property_refuses_an_object_whose_init_never_ran(cls):
    assert failures_of(cls) == []


def test_a_concept_subclass_that_forgets_super_init_is_told_so(model):
    class Person(Concept):
        def __init__(self, model, name):
            self.model_given = model  # before super().__init__(), which never comes

    with pytest.raises(TypeError, match=r"^Person object was not initialised: Concept.__init__ never ran"):
        Person(model, "Person")

    class Quiet(Concept):
        def __init__(self, *args):
            pass

    blank = Quiet(model, "Quiet")
    for use in (str, hash, lambda c: c.name, lambda c: c.ref(), lambda c: f"{c} has {{x}}",
                lambda c: c.get_identity_scheme(), lambda c: c == c, lambda c: c["x"]):
        with pytest.raises(TypeError, match=r"^Quiet object was not initialised"):
            use(blank)
    # attribute probes still read "absent", so copying protocols and hasattr keep working
    assert not hasattr(blank, "anything")
    # an object that was initialised is untouched, and the class's methods keep their names
    assert model.Concept("Real").name == "Real"
    assert Concept.ref.__name__ == "ref" and Concept.ref.__wrapped__ is not Concept.ref


def test_the_guard_of_a_method_hands_pydoc_the_methods_docstring():
    # pydoc reads __doc__ past the guard's attribute lookup; help() showed no docstring at all.
    import inspect
    import pydoc

    from kelvo_duckdb.model import Model

    guarded = Model.__dict__["select"]
    assert type(guarded).__name__ == "initialised_method"
    assert pydoc.getdoc(guarded) == inspect.getdoc(guarded) != ""
    assert inspect.getdoc(guarded).splitlines()[-1] in pydoc.render_doc(Model.select)
