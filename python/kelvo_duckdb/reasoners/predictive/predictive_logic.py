"""Logic constraints of a graph network: the model's requirements, or the user's constraints in
their place, over the training concept, as Lukasiewicz soft-logic loss terms on its predictions."""

import numpy as np

from kelvo_duckdb.reasoners.predictive.predictive_logic_constraints import (
    _condition_and_indices,
    _member_leaf,
    extract_properties_and_variables,
    load_static_property_values,
)

try:
    import torch

    HAS_TORCH = True
except ImportError:
    HAS_TORCH = False

__all__ = [
    "HAS_TORCH",
    "compile_expr",
    "compile_logic_constraints",
    "extract_properties_and_variables",
    "load_static_property_values",
]


def compile_expr(expr, target_prop_name, node_tensors, var_to_indices=None):
    """The truth function of one condition over the prediction vector, differentiable by torch."""
    from kelvo_duckdb.expression import AliasedExpression, Expression, NegatedExpression, PresenceExpression

    if isinstance(expr, AliasedExpression):
        expr = expr.expr
    leaf = _member_leaf(expr)
    if leaf is not None:
        return _leaf(*leaf, target_prop_name, node_tensors, var_to_indices)
    if isinstance(expr, NegatedExpression):
        inner = compile_expr(expr.expr, target_prop_name, node_tensors, var_to_indices)
        return lambda probs: 1.0 - inner(probs)
    if isinstance(expr, PresenceExpression):
        return torch.ones_like
    if isinstance(expr, Expression):
        left = compile_expr(expr.left, target_prop_name, node_tensors, var_to_indices)
        right = compile_expr(expr.right, target_prop_name, node_tensors, var_to_indices)
        form = _CONNECTIVES.get(expr.op)
        if form is not None:
            return lambda probs: form(left(probs), right(probs))
    value = float(expr) if isinstance(expr, (int, float, bool)) else 0.0
    return lambda probs: torch.tensor(value, device=probs.device)


_CONNECTIVES = {
    "&": lambda a, b: torch.clamp(a + b - 1.0, min=0.0),
    "|": lambda a, b: torch.clamp(a + b, max=1.0),
    "implies": lambda a, b: torch.clamp(1.0 - a + b, max=1.0),
    "=": lambda a, b: 1.0 - torch.abs(a - b),
    "==": lambda a, b: 1.0 - torch.abs(a - b),
    "!=": lambda a, b: torch.abs(a - b),
}


def _leaf(name, key, target_prop_name, node_tensors, var_to_indices):
    rows = None
    if var_to_indices and key is not None and key in var_to_indices:
        rows = torch.as_tensor(var_to_indices[key], dtype=torch.long)

    def at_rows(values):
        return values if rows is None else values[rows]

    if name == target_prop_name:
        return at_rows
    values = node_tensors.get(name)
    if values is None:
        return lambda probs: at_rows(torch.zeros_like(probs))
    return lambda probs: at_rows(values.to(probs.device))


def _hooks(backend):
    """(compile, to values, wrap) of the backend; None for torch when torch is absent."""
    if backend == "numpy":
        from kelvo_duckdb.reasoners.predictive.predictive_logic_numpy import compile_expr_numpy

        return compile_expr_numpy, lambda vals: np.asarray(vals, dtype=np.float32), lambda truth_fn: truth_fn
    if not HAS_TORCH:
        return None

    def wrap(truth_fn):
        def falsity(probs, tf=truth_fn):
            return 1.0 - tf(probs)

        return falsity

    return compile_expr, lambda vals: torch.tensor(vals, dtype=torch.float32), wrap


def compile_logic_constraints(
    model, target_concept_name, target_prop_name, node_to_idx, constraints_list=None, backend="torch"
):
    """One loss term per condition that ranges over the training concept, in order: the user's
    constraints when a list is given (even an empty one), else the model's requirements."""
    hooks = _hooks(backend)
    if hooks is None:
        return []
    compile_one, to_values, wrap = hooks
    compiled_losses = []
    if constraints_list is not None:
        requirements = [(f"custom_constraint_{i}", c, None) for i, c in enumerate(constraints_list)]
    else:
        requirements = getattr(model, "_requirements", None) or []
    for name, condition, violation_query in requirements:
        props, vars_set = set(), set()
        extract_properties_and_variables(
            violation_query if condition is None else condition, target_concept_name, target_prop_name, props, vars_set
        )
        if not vars_set:
            continue
        node_tensors = {
            p: to_values(load_static_property_values(model, target_concept_name, p, node_to_idx)) for p in props
        }
        chosen = _condition_and_indices(
            model, name, condition, violation_query, len(vars_set) > 1, target_concept_name, node_to_idx
        )
        if chosen is None:
            continue
        actual_condition, var_to_indices = chosen
        compiled_losses.append(wrap(compile_one(actual_condition, target_prop_name, node_tensors, var_to_indices)))
    return compiled_losses
