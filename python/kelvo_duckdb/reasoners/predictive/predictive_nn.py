"""The torch form of the graph network: device choice, the adaptive convolution, training,
evaluation and the two explainers.

Everything torch-specific exists only when torch and torch_geometric import; the entry points
stay defined without them and answer with their empty results, so callers choose the array
backend on ``HAS_TORCH_PYG`` alone.
"""

import contextlib
import functools
import logging
import random
import sys
import time
import warnings

import numpy as np
import pandas as pd  # noqa: F401

_log = logging.getLogger("kelvo_duckdb.reasoners.predictive")

try:
    # torch_geometric's own modules warn of torch APIs they use at import: that is theirs to mend,
    # and shows only where the user set warning filters of their own.
    with warnings.catch_warnings():
        if not sys.warnoptions:
            warnings.filterwarnings("ignore", category=FutureWarning, module=r"torch(\.|$)")
        import torch
        import torch.nn.functional as F
        from torch_geometric.data import HeteroData
        from torch_geometric.nn import SAGEConv, to_hetero, MessagePassing, HeteroConv  # noqa: F401
        from torch_geometric.explain import Explainer, GNNExplainer

    HAS_TORCH_PYG = True
except ImportError:
    HAS_TORCH_PYG = False

# At or below this edge homophily a relation sends difference messages.
HETEROPHILY_THRESHOLD = 0.3

# A pretrained SAGE encoder's projections as the adaptive convolution's: the neighbour projection
# (with the layer's bias) is the source projection, the root projection the self term. The
# destination projection, used by high-pass messages only, has no counterpart and keeps its start.
_WARM_START_NAMES = (
    (".lin_l.weight", ".lin_src.weight"),
    (".lin_l.bias", ".lin_self.bias"),
    (".lin_r.weight", ".lin_self.weight"),
)

_DEVICE_EXAMPLES = '"cpu", "cuda", "cuda:0", "mps"'


def resolve_torch_device(device):
    """The torch device for a ``GNN(device=...)`` setting; refuses one this install cannot use."""
    if not HAS_TORCH_PYG:
        return None
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        requested = device
    else:
        try:
            requested = torch.device(device)
        except (RuntimeError, TypeError, ValueError) as exc:
            raise ValueError(
                f"GNN(device={device!r}) is not a device string PyTorch understands "
                f"(expected e.g. {_DEVICE_EXAMPLES}): {exc}"
            ) from None
    available = ["cpu"]
    if torch.cuda.is_available():
        available.append("cuda")
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        available.append("mps")
    if requested.type in available:
        return requested
    raise ValueError(
        f"GNN(device={device!r}) was requested but {requested.type!r} is not available in this "
        f"PyTorch install. Available: {', '.join(available)}. Training will NOT silently fall back "
        "to CPU -- pass device='cpu' if that is what you want."
    )


if HAS_TORCH_PYG:

    class AdaptiveConv(MessagePassing):
        """Mean-aggregating convolution sending neighbour features (low pass) or the
        destination's difference from them (high pass)."""

        def __init__(self, in_channels, out_channels):
            super().__init__(aggr="mean")
            self.lin_src = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_dst = torch.nn.LazyLinear(out_channels, bias=False)
            self.lin_self = torch.nn.LazyLinear(out_channels)
            self.high_pass = False
            self._edge_mask = None

        def forward(self, x, edge_index):
            if isinstance(x, torch.Tensor):
                x = (x, x)
            size = (x[0].size(0), x[1].size(0))
            # The first pass sizes the projections, in the order they were always made.
            if isinstance(self.lin_src.weight, torch.nn.parameter.UninitializedParameter):
                self.lin_src(x[0])
            if isinstance(self.lin_dst.weight, torch.nn.parameter.UninitializedParameter):
                self.lin_dst(x[1])
            if not self.high_pass and x[0].size(-1) <= self.lin_src.out_features:
                # The projection is linear without a bias, so the mean of the projected neighbours is
                # the projection of their mean: the narrower side is the one moved along the edges,
                # and raw features moved so need no gradient through the move.
                out = self.lin_src(self.propagate(edge_index, x=(x[0], None), size=size))
            else:
                # Low-pass messages never read the destination's projection.
                feat_dst = self.lin_dst(x[1]) if self.high_pass else None
                out = self.propagate(edge_index, x=(self.lin_src(x[0]), feat_dst), size=size)
            return self.lin_self(x[1]) + out

        def message(self, x_i, x_j):
            msg = x_i - x_j if self.high_pass else x_j
            # In the library explainer's mode the base class applies its own mask.
            if self._edge_mask is not None and not self.explain:
                msg = msg * self._edge_mask.view(-1, 1)
            return msg

    class LocalHeteroSAGE(torch.nn.Module):
        """Two adaptive convolutions with a ReLU between; raw outputs."""

        def __init__(self, hidden_channels, out_channels):
            super().__init__()
            self.conv1 = AdaptiveConv((-1, -1), hidden_channels)
            self.conv2 = AdaptiveConv((-1, -1), out_channels)

        def forward(self, x, edge_index):
            x = self.conv1(x, edge_index).relu()
            return self.conv2(x, edge_index)

    def classify_relationship_homophily(node_labels, edge_index_dict):
        """The edge homophily of each relation: the share of its edges whose two ends carry one
        label, among those whose two ends both carry one (``node_labels``: concept name to labels
        by row, negative for none); 1.0 wherever nothing can be measured."""
        from .predictive_numpy import classify_relationship_homophily_numpy as measure

        measured = measure(node_labels, edge_index_dict)
        return {etype: measured.get(etype, 1.0) for etype in edge_index_dict}

    def get_hetero_conv_module(hetero_conv, etype):
        """One relation's convolution inside a heterogeneous container, or None."""
        convs = getattr(hetero_conv, "convs", None)
        if convs is not None:
            if etype in convs:
                return convs[etype]
            if "___".join(etype) in convs:
                return convs["___".join(etype)]
        if not hasattr(hetero_conv, "__contains__"):
            return None
        if etype in hetero_conv:
            return hetero_conv[etype]
        parts = tuple(str(p) for p in etype)
        for key in ("___".join(parts), "__".join(parts), ", ".join(parts), str(tuple(parts))):
            if key in hetero_conv:
                return hetero_conv[key]
        for key in hetero_conv.keys():
            if all(p in key for p in parts):
                return hetero_conv[key]
        return None


def assign_node_labels(node_to_idx, src_cname, ids, labels, mask, y, is_regression):
    """Writes one split's labels and mask in place; ids unknown to ``src_cname`` and missing
    labels are skipped."""
    # One writer for both backends; imported here so loading this module stays torch- and
    # engine-free.
    from .predictive_numpy import assign_node_labels as assign

    assign(node_to_idx, src_cname, ids, labels, mask, y, is_regression)


def _split_columns(df):
    """The ids and labels of a split; a frame without columns holds no nodes."""
    if df is None or df.shape[1] == 0:
        return [], []
    return df.iloc[:, 0].tolist(), df.iloc[:, 1].tolist()


def _relation_text(etype):
    return "(" + ", ".join(f"'{part}'" for part in etype) + ")"


def _zero_nodes_message(cname):
    return (
        f"GNN training failed: the training relationship for concept '{cname}' matched zero nodes "
        "(train_mask is entirely False). This happens when the training relationship/query matches "
        "zero rows (e.g. an over-restrictive .where() filter) or when every matched training id "
        "failed to resolve against the graph's node index for this concept. Check that the training "
        f"relationship returns at least one row whose id exists among the graph nodes for '{cname}'."
    )


def _node_counts(types, features_dict, edge_index_dict, node_to_idx):
    """Rows per node type: its features, else its id map, else 1; raised by the edges."""
    from .predictive_numpy import edge_pairs_array

    counts = {}
    for cname in types:
        if cname in features_dict:
            counts[cname] = len(features_dict[cname])
        elif node_to_idx and cname in node_to_idx:
            counts[cname] = len(node_to_idx[cname])
        else:
            counts[cname] = 1
    for (src, _, dst), pairs in edge_index_dict.items():
        if len(pairs) == 0:
            continue
        top = edge_pairs_array(pairs).max(axis=0)
        counts[src] = max(counts.get(src, 0), int(top[0]) + 1)
        counts[dst] = max(counts.get(dst, 0), int(top[1]) + 1)
    return counts


def _hetero_graph(types, features_dict, edge_index_dict, node_to_idx):
    """The graph data as a HeteroData: features (ones where a type has none) and edge indices.
    Relations without pairs are left out."""
    from .predictive_numpy import edge_pairs_array

    counts = _node_counts(types, features_dict, edge_index_dict, node_to_idx)
    data = HeteroData()
    for cname, count in counts.items():
        if cname in features_dict:
            data[cname].x = torch.as_tensor(np.asarray(features_dict[cname], dtype=np.float32))
        else:
            data[cname].x = torch.ones((count, 1), dtype=torch.float32)
    for etype, pairs in edge_index_dict.items():
        if len(pairs):
            data[etype].edge_index = torch.as_tensor(edge_pairs_array(pairs)).t().contiguous()
    return data, counts


@contextlib.contextmanager
def _seeded(seed):
    """A run under ``seed``: Python's, numpy's and torch's generators seeded and torch's
    deterministic kernels chosen; the caller's generators and setting come back afterwards.
    ``None`` leaves everything as it is."""
    if seed is None:
        yield
        return
    py_state, np_state = random.getstate(), np.random.get_state()
    deterministic = torch.are_deterministic_algorithms_enabled()
    warn_only = torch.is_deterministic_algorithms_warn_only_enabled()
    with torch.random.fork_rng(devices=[]):
        random.seed(seed)
        np.random.seed(seed)
        torch.manual_seed(seed)
        torch.use_deterministic_algorithms(True, warn_only=True)
        try:
            yield
        finally:
            torch.use_deterministic_algorithms(deterministic, warn_only=warn_only)
            random.setstate(py_state)
            np.random.set_state(np_state)


def _warm_start(model, pretrained_model):
    """Copies the pretrained encoder's weights onto the network where a layer of the one matches a
    layer of the other in name and shape; returns how many tensors were copied."""
    theirs, ours = pretrained_model.encoder.state_dict(), model.state_dict()
    kept = {}
    for key, value in theirs.items():
        target = key
        for old, new in _WARM_START_NAMES:
            if key.endswith(old):
                target = key[: -len(old)] + new
                break
        if target in ours and value.shape == ours[target].shape:
            kept[target] = value
    ours.update(kept)
    model.load_state_dict(ours)
    return len(kept)


def _endpoint_types(edge_index_dict):
    types = {}
    for (src, _, dst), pairs in edge_index_dict.items():
        if len(pairs):
            types[src] = types[dst] = None
    return list(types)


def train_gnn_local(
    features_dict,
    edge_index_dict,
    train_df,
    val_df,
    train_cname,
    task_type,
    node_to_idx,
    hyperparams,
    id_to_concept=None,
    pretrained_model=None,
    logic_losses=None,
    logic_weight=0.1,
    device="cpu",
    seed=None,
):
    """Trains the two-layer network full batch on the training concept's labelled nodes; with a
    ``seed``, the same inputs give the same network on every run.

    Returns (network, graph), the network in evaluation mode, or (None, None) without torch.
    """
    if not HAS_TORCH_PYG:
        return None, None
    with _seeded(seed):
        return _train_local(
            features_dict, edge_index_dict, train_df, val_df, train_cname, task_type, node_to_idx, hyperparams,
            pretrained_model, logic_losses, logic_weight, device,
        )


def _train_local(
    features_dict, edge_index_dict, train_df, val_df, train_cname, task_type, node_to_idx, hyperparams,
    pretrained_model, logic_losses, logic_weight, device,
):
    dev = resolve_torch_device(device)
    types = dict.fromkeys(([train_cname] if train_cname else []) + _endpoint_types(edge_index_dict))
    data, counts = _hetero_graph(types, features_dict, edge_index_dict, node_to_idx)
    src = train_cname or next(iter(node_to_idx))
    n = counts[src]
    regression = task_type == "regression"
    train_mask = torch.zeros(n, dtype=torch.bool)
    val_mask = torch.zeros(n, dtype=torch.bool)
    y = torch.zeros(n, dtype=torch.float32 if regression else torch.int64)
    assign_node_labels(node_to_idx, src, *_split_columns(train_df), train_mask, y, regression)
    if not bool(train_mask.any()):
        raise ValueError(_zero_nodes_message(src))
    assign_node_labels(node_to_idx, src, *_split_columns(val_df), val_mask, y, regression)
    data[src].y, data[src].train_mask, data[src].val_mask = y, train_mask, val_mask
    data = data.to(dev)
    y, train_mask = data[src].y, data[src].train_mask

    hp = hyperparams or {}
    hidden, n_epochs, lr = hp.get("hidden_channels", 32), hp.get("n_epochs", 10), hp.get("lr", 0.01)
    width = 1 if regression else int(torch.unique(y[train_mask]).max().item()) + 1
    from .predictive_numpy import training_node_labels

    homophily = classify_relationship_homophily(
        training_node_labels(node_to_idx, src, train_df, task_type), edge_index_dict
    )
    model = to_hetero(LocalHeteroSAGE(hidden, width), data.metadata(), aggr="sum").to(dev)
    for etype in data.metadata()[1]:
        h = homophily.get(etype, 1.0)
        high = h <= HETEROPHILY_THRESHOLD
        form = "HETEROPHILY (High-Pass Conv)" if high else "HOMOPHILY (Low-Pass SAGE)"
        print(f"Vesk Dynamic Harmonization - Relation {_relation_text(etype)}: homophily = {h:.4f} -> {form}")
        for layer in (model.conv1, model.conv2):
            conv = get_hetero_conv_module(layer, etype)
            if conv is not None:
                conv.high_pass = high
    with torch.no_grad():
        model(data.x_dict, data.edge_index_dict)
    model = model.to(dev)
    if pretrained_model is not None:
        kept = _warm_start(model, pretrained_model)
        print(f"Successfully loaded {kept} matching parameter weights from pretrained encoder.")

    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    criterion = torch.nn.MSELoss() if regression else torch.nn.CrossEntropyLoss()
    model.train()
    started = time.monotonic()
    _log.info("training the graph network (torch) (%d rounds): started", n_epochs)
    for epoch in range(n_epochs):
        optimizer.zero_grad()
        pred = model(data.x_dict, data.edge_index_dict)[src]
        if regression:
            loss = criterion(pred[train_mask].squeeze(), y[train_mask])
        else:
            loss = criterion(pred[train_mask], y[train_mask])
        if logic_losses:
            if regression:
                probs = pred.squeeze()
            elif pred.shape[-1] > 1:
                probs = F.softmax(pred, dim=-1)[:, 1]
            else:
                probs = torch.sigmoid(pred.squeeze())
            for term in logic_losses:
                val = term(probs)
                if val.numel() > 0:
                    loss += logic_weight * val.mean()
        loss.backward()
        optimizer.step()
        if _log.isEnabledFor(logging.DEBUG):
            _log.debug("training the graph network (torch): round %d/%d: loss %f", epoch + 1, n_epochs, loss.item())
    _log.info("training the graph network (torch): done after %d rounds in %.3f s", n_epochs,
              time.monotonic() - started)
    model.eval()
    return model, data


def evaluate_gnn_local(torch_model, pyg_data, ids, node_to_idx, src_cname, task_type):
    """(probs, labels, values) per requested id from one forward pass; ids the training concept
    does not know get (0.0, 0, 0.0)."""
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], [], []
    probs, labels, values = [], [], []
    with torch.no_grad():
        out = torch_model(pyg_data.x_dict, pyg_data.edge_index_dict)[src_cname].detach().cpu()
    if len(ids) == 0:
        return probs, labels, values
    index = node_to_idx[src_cname]
    rows = [index.get(node_id) for node_id in ids]
    known = np.array([r is not None for r in rows], dtype=bool)
    at = np.array([r if r is not None else 0 for r in rows], dtype=np.int64)
    regression = task_type == "regression"
    if not known.any():
        return [0.0] * len(rows), [0] * len(rows), [0.0] * len(rows)
    if regression:
        # A regression target may be negative: the output is reported as it is.
        v = out[:, 0].numpy().astype(np.float64)[at]
        probs = np.where(known, 1.0, 0.0).tolist()
        values = np.where(known, v, 0.0).tolist()
        labels = [x if k else 0 for x, k in zip(values, known.tolist())]
        return probs, labels, values
    soft = F.softmax(out, dim=-1)
    column = (soft[:, 1] if out.shape[1] > 1 else soft[:, 0]).numpy().astype(np.float64)[at]
    best = out.argmax(dim=-1).numpy()[at]
    probs = np.where(known, column, 0.0).tolist()
    labels = np.where(known, best, 0).astype(np.int64).tolist()
    return probs, labels, [0.0] * len(rows)


if HAS_TORCH_PYG:

    class HeteroModelWrapper(torch.nn.Module):
        """The heterogeneous network seen as a model of one node type's output."""

        def __init__(self, model, target_node_type):
            super().__init__()
            self.model = model
            self.target_node_type = target_node_type

        def forward(self, x_dict, edge_index_dict):
            return self.model(x_dict, edge_index_dict)[self.target_node_type]


def _read_out(etype, edge_index, weights, top_k, idx_to_node, node_weights, edge_weights):
    """The relation's strongest edges of positive weight, with both end nodes."""
    src, _, dst = etype
    edge_index = edge_index.detach().cpu().numpy()
    for p in np.argsort(weights)[::-1][:top_k]:
        w = float(weights[p])
        if w > 0.0:
            u, v = idx_to_node[src][int(edge_index[0, p])], idx_to_node[dst][int(edge_index[1, p])]
            edge_weights.append((u, v, w))
            node_weights.append((u, w))
            node_weights.append((v, w))


def _mask_keys(etype):
    src, rel, dst = etype
    return ("__".join(etype), "('" + src + "', '" + rel + "', '" + dst + "')", repr(tuple(etype)))


def _explain_robust(torch_model, pyg_data, target_idx, src_cname, task_type, noise_std):
    """Per-relation edge weights whose masked prediction survives feature noise while staying
    sparse and consistent across the noisy passes."""
    device = next(iter(pyg_data.x_dict.values())).device
    edge_masks = {
        etype: torch.nn.Parameter(torch.zeros(index.size(1), dtype=torch.float32, device=device))
        for etype, index in pyg_data.edge_index_dict.items()
    }
    mask_params = list(edge_masks.values())
    keys = {etype: _mask_keys(etype) for etype in edge_masks}
    convs = [(name, m) for name, m in torch_model.named_modules() if isinstance(m, MessagePassing)]

    def apply_masks():
        for name, module in convs:
            for etype, param in edge_masks.items():
                if any(k in name for k in keys[etype]):
                    module._edge_mask = torch.sigmoid(param)
                    break

    remove_masks = functools.partial(_clear_edge_masks, torch_model)
    torch_model.eval()
    x_dict, edge_index_dict = pyg_data.x_dict, pyg_data.edge_index_dict
    try:
        with torch.no_grad():
            remove_masks()
            orig_pred = torch_model(x_dict, edge_index_dict)[src_cname][target_idx].clone()
        optimizer = torch.optim.Adam(mask_params, lr=0.1)
        regression = task_type == "regression"
        criterion = torch.nn.MSELoss() if regression else torch.nn.CrossEntropyLoss()
        samples = 5
        for _ in range(20):
            optimizer.zero_grad()
            apply_masks()
            rows = []
            for _ in range(samples):
                noisy = {k: x + torch.randn_like(x) * noise_std for k, x in x_dict.items()}
                rows.append(torch_model(noisy, edge_index_dict)[src_cname][target_idx])
            perturb_preds = torch.stack(rows)
            if regression:
                loss_pred = criterion(perturb_preds.mean(dim=0), orig_pred)
            elif perturb_preds.shape[1] > 1:
                target = orig_pred.argmax(dim=-1).repeat(samples)
                loss_pred = criterion(perturb_preds, target)
            else:
                target = torch.full((samples,), 1.0 if orig_pred[0] > 0.0 else 0.0, device=device)
                loss_pred = F.binary_cross_entropy_with_logits(perturb_preds[:, 0], target)
            loss_sparse = 0.0
            for param in mask_params:
                loss_sparse = loss_sparse + torch.sigmoid(param).mean()
            loss_var = torch.var(perturb_preds, dim=0).mean()
            loss = loss_pred + 0.05 * loss_sparse + 1.0 * loss_var
            loss.backward()
            optimizer.step()
    finally:
        remove_masks()
    return {etype: torch.sigmoid(p).detach().cpu().numpy().astype(np.float32) for etype, p in edge_masks.items()}


def _clear_edge_masks(torch_model):
    for module in torch_model.modules():
        if isinstance(module, MessagePassing):
            # The library explainer leaves its mask registered as a parameter slot, which would
            # refuse a plain tensor later.
            module._parameters.pop("_edge_mask", None)
            module._edge_mask = None


def _explain_library(torch_model, pyg_data, target_idx, src_cname, task_type):
    mode = "regression" if task_type == "regression" else "multiclass_classification"
    explainer = Explainer(
        model=HeteroModelWrapper(torch_model, src_cname),
        algorithm=GNNExplainer(epochs=10),
        explanation_type="model",
        node_mask_type="attributes",
        edge_mask_type="object",
        model_config={"mode": mode, "task_level": "node", "return_type": "raw"},
    )
    try:
        explanation = explainer(pyg_data.x_dict, pyg_data.edge_index_dict, index=target_idx)
    finally:
        _clear_edge_masks(torch_model)
    edge_index_dict = pyg_data.edge_index_dict
    return {
        etype: mask.detach().cpu().numpy()
        for etype, mask in explanation.edge_mask_dict.items()
        if etype in edge_index_dict
    }


def explain_gnn_local(
    torch_model,
    pyg_data,
    target_id,
    node_to_idx,
    idx_to_node,
    src_cname,
    task_type,
    top_k,
    method="ood_robust",
    noise_std=0.1,
):
    """(node_weights, edge_weights) of the edges that carried one node's prediction: at most
    ``top_k`` edges per relation, strongest first."""
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    if method == "ood_robust":
        weights = _explain_robust(torch_model, pyg_data, target_idx, src_cname, task_type, noise_std)
    else:
        weights = _explain_library(torch_model, pyg_data, target_idx, src_cname, task_type)
    node_weights, edge_weights = [], []
    for etype, w in weights.items():
        _read_out(etype, pyg_data.edge_index_dict[etype], w, top_k, idx_to_node, node_weights, edge_weights)
    return node_weights, edge_weights
