"""Label-free pretraining of a heterogeneous two-layer SAGE encoder: link prediction or
attribute masking. The result warm-starts supervised training and gives embeddings."""

import numpy as np

from .predictive_nn import HAS_TORCH_PYG, _endpoint_types, _hetero_graph

if HAS_TORCH_PYG:
    import torch
    import torch.nn.functional as F
    from torch_geometric.nn import SAGEConv, to_hetero

METHODS = ("link_prediction", "attribute_masking")

# Candidates drawn per batch of negative sampling; one batch usually suffices.
_MIN_NEGATIVE_BATCH = 4096


if HAS_TORCH_PYG:

    class BaseSAGEEncoder(torch.nn.Module):
        """Two lazily sized SAGE layers with a ReLU between."""

        def __init__(self, hidden_channels, out_channels):
            super().__init__()
            self.conv1 = SAGEConv((-1, -1), hidden_channels)
            self.conv2 = SAGEConv((-1, -1), out_channels)

        def forward(self, x, edge_index):
            x = self.conv1(x, edge_index).relu()
            return self.conv2(x, edge_index)

    class GNNPretrainModel(torch.nn.Module):
        """The heterogeneous encoder, with one feature decoder per concept when masking."""

        def __init__(self, metadata, hidden_channels, out_channels, features_dict, method="link_prediction"):
            super().__init__()
            self.method = method
            self.encoder = to_hetero(BaseSAGEEncoder(hidden_channels, out_channels), metadata, aggr="sum")
            if method == "attribute_masking":
                self.decoders = torch.nn.ModuleDict(
                    {
                        cname: torch.nn.Linear(out_channels, np.asarray(feats).shape[1])
                        for cname, feats in features_dict.items()
                    }
                )

        def forward(self, x_dict, edge_index_dict):
            return self.encoder(x_dict, edge_index_dict)

        def decode_features(self, z_dict):
            if self.method != "attribute_masking":
                return {}
            # A concept that no relation reaches has a decoder but no embedding.
            return {cname: dec(z_dict[cname]) for cname, dec in self.decoders.items() if cname in z_dict}


def sample_negative_edges(edge_index, num_nodes_src, num_nodes_dst, num_neg_samples=None):
    """Up to ``num_neg_samples`` uniformly drawn (source, target) pairs that are not edges,
    as a two-row int64 tensor; fewer, possibly none, when the graph is dense."""
    if not HAS_TORCH_PYG:
        raise ImportError("sample_negative_edges needs torch and torch_geometric (the 'gnn' extra)")
    if num_neg_samples is None:
        num_neg_samples = edge_index.size(1)
    edge_index = edge_index.cpu()
    pos_flat_unique = torch.unique(edge_index[0] * num_nodes_dst + edge_index[1])
    neg_src = torch.empty(0, dtype=torch.int64)
    neg_dst = torch.empty(0, dtype=torch.int64)
    batch_size = max(num_neg_samples, _MIN_NEGATIVE_BATCH)
    attempts, max_attempts = 0, num_neg_samples * 10
    while neg_src.numel() < num_neg_samples and attempts < max_attempts:
        src = torch.randint(0, num_nodes_src, (batch_size,), dtype=torch.int64)
        dst = torch.randint(0, num_nodes_dst, (batch_size,), dtype=torch.int64)
        keep = ~torch.isin(src * num_nodes_dst + dst, pos_flat_unique)
        neg_src = torch.cat([neg_src, src[keep]])
        neg_dst = torch.cat([neg_dst, dst[keep]])
        attempts += batch_size
    return torch.stack([neg_src[:num_neg_samples], neg_dst[:num_neg_samples]])


def _link_prediction_loss(model, data):
    """Mean over relations of the positive and negative logistic losses of embedding dot
    products, or None when no relation contributes."""
    z_dict = model(data.x_dict, data.edge_index_dict)
    loss, total_edges = torch.tensor(0.0), 0
    for (src, rel, dst), edge_index in data.edge_index_dict.items():
        if edge_index.size(1) == 0 or src not in z_dict or dst not in z_dict:
            continue
        z_src, z_dst = z_dict[src], z_dict[dst]
        pos_scores = (z_src[edge_index[0]] * z_dst[edge_index[1]]).sum(dim=-1)
        neg = sample_negative_edges(edge_index, z_src.size(0), z_dst.size(0)).to(edge_index.device)
        if neg.size(1) == 0:
            continue
        neg_scores = (z_src[neg[0]] * z_dst[neg[1]]).sum(dim=-1)
        pos_loss = F.binary_cross_entropy_with_logits(pos_scores, torch.ones_like(pos_scores))
        neg_loss = F.binary_cross_entropy_with_logits(neg_scores, torch.zeros_like(neg_scores))
        loss = loss + (pos_loss + neg_loss)
        total_edges += 1
    return loss / total_edges if total_edges else None


def _attribute_masking_loss(model, data, mask_ratio):
    """Mean over concepts of the reconstruction error on the blanked feature entries, or None
    when nothing was blanked where a decoder reads."""
    masked_x_dict, masks_dict = {}, {}
    for cname, x in data.x_dict.items():
        mask = torch.rand(x.shape) < mask_ratio
        masked = x.clone()
        masked[mask] = 0.0
        masked_x_dict[cname], masks_dict[cname] = masked, mask
    rec_x_dict = model.decode_features(model(masked_x_dict, data.edge_index_dict))
    loss, total_concepts = torch.tensor(0.0), 0
    for cname, mask in masks_dict.items():
        if cname not in rec_x_dict or not bool(mask.any()):
            continue
        loss = loss + F.mse_loss(rec_x_dict[cname][mask], data.x_dict[cname][mask])
        total_concepts += 1
    return loss / total_concepts if total_concepts else None


def pretrain_gnn_local(features_dict, edge_index_dict, method="link_prediction", hyperparams=None, node_to_idx=None):
    """Pretrains the encoder without labels; the model in evaluation mode, or None without torch."""
    if method not in METHODS:
        raise ValueError(f"pretrain_gnn_local: unknown method {method!r}, expected one of {METHODS}")
    if not HAS_TORCH_PYG:
        return None
    hp = hyperparams or {}
    hidden, out = hp.get("hidden_channels", 32), hp.get("out_channels", 16)
    n_epochs, lr, mask_ratio = hp.get("n_epochs", 50), hp.get("lr", 0.01), hp.get("mask_ratio", 0.2)
    # Without any pairs the featured concepts are the node types.
    types = _endpoint_types(edge_index_dict) or list(features_dict)
    data, _ = _hetero_graph(types, features_dict, edge_index_dict, node_to_idx)
    model = GNNPretrainModel(data.metadata(), hidden, out, features_dict, method)
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    model.train()
    for _ in range(n_epochs):
        optimizer.zero_grad()
        if method == "link_prediction":
            loss = _link_prediction_loss(model, data)
        else:
            loss = _attribute_masking_loss(model, data, mask_ratio)
        if loss is not None:
            loss.backward()
            optimizer.step()
    model.eval()
    return model


def embedding_outputs(network, features_dict, edge_index_dict, node_to_idx):
    """One forward pass of `network`, without gradients, over the whole graph the estimator's
    arrays describe: every featured concept, every relation's ends and every indexed concept is a
    node type. Its output per node type."""
    types = dict.fromkeys([*features_dict, *(t for src, _, dst in edge_index_dict for t in (src, dst)), *node_to_idx])
    data, _ = _hetero_graph(list(types), features_dict, edge_index_dict, node_to_idx)
    with torch.no_grad():
        return network(data.x_dict, data.edge_index_dict)
