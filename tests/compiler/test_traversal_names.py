"""Position-derived names of path traversals, on stand-in traversals until walks have behaviour."""

from kelvo_duckdb.compiler.traversal_canon import canonicalize_traversal_vars


class PathTraversal:
    _var_prefix = "path_var"
    taken_by_user = set()

    def __init__(self, model, name=None):
        self.model = model
        if name is not None:
            self._var_name = name

    def _rebind_traversal_var(self, name):
        if name not in self.taken_by_user:  # a user's concept holds the stub's name: declined
            self._var_name = name


class RpqPathResult(PathTraversal):
    _var_prefix = "rpq_var"


PathTraversal.__module__ = RpqPathResult.__module__ = "kelvo_duckdb.standin_paths"


def test_duplicates_and_unnamed_traversals_get_the_lowest_free_name(model, monkeypatch):
    monkeypatch.setattr(PathTraversal, "taken_by_user", {"path_var_q1"})
    a, b, c = PathTraversal(model, "path_var_q0"), PathTraversal(model, "path_var_q0"), PathTraversal(model)
    r = RpqPathResult(model, "path_var_q0")
    model._traversal_var_gen = {"path_var": 5}
    q = model.where().select(a, [b, {"k": c}], r)
    q.traversal = PathTraversal(model, "path_var_q3")  # under a skipped attribute, still found
    canonicalize_traversal_vars(q)
    assert (a._var_name, b._var_name, c._var_name, r._var_name) == (
        "path_var_q0", "path_var_q2", "path_var_q4", "rpq_var_q0")
    assert q.traversal._var_name == "path_var_q3"
    assert model._traversal_var_gen == {}


def test_a_query_without_traversals_changes_nothing(model):
    model._traversal_var_gen = {"path_var": 5}
    canonicalize_traversal_vars(model.where().select())
    assert model._traversal_var_gen == {"path_var": 5}
