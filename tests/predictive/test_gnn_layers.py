"""The array backend's layers, network, optimiser and losses against float64 formulas written here."""

import numpy as np
import pytest

from kelvo_duckdb.reasoners.predictive import predictive_numpy as pn

F32 = np.float32


# ---- float64 references -------------------------------------------------------------------------


def ref_conv(p, x_src, x_dst, edges, num_dst, high, mask=None):
    """out[j] = self term + mean over j's in-edges of (masked) messages."""
    u, v = edges
    out = x_dst @ p["self_W"].T + p["self_b"]
    if len(u) == 0:
        return out
    feat_src = x_src @ p["src_W"].T
    msg = (x_dst @ p["dst_W"].T)[v] - feat_src[u] if high else feat_src[u]
    if mask is not None:
        msg = msg * mask[:, None]
    agg = np.zeros((num_dst, msg.shape[1]))
    np.add.at(agg, v, msg)
    return out + agg / np.maximum(np.bincount(v, minlength=num_dst), 1)[:, None]


def conv_params(conv):
    return {
        "src_W": conv.lin_src.W,
        "dst_W": conv.lin_dst.W,
        "self_W": conv.lin_self.W,
        "self_b": conv.lin_self.b,
    }


def conv_grads(conv):
    return {
        "src_W": conv.lin_src.dW,
        "dst_W": conv.lin_dst.dW,
        "self_W": conv.lin_self.dW,
        "self_b": conv.lin_self.db,
    }


def as64(params):
    return {k: np.array(v, dtype=np.float64) for k, v in params.items()}


def central_differences(loss, arrays, eps=1e-4):
    """d loss / d every element of every array in `arrays` (float64, perturbed in place)."""
    grads = {}
    for name, arr in arrays.items():
        g = np.zeros_like(arr)
        for i in np.ndindex(arr.shape):
            keep = arr[i]
            arr[i] = keep + eps
            up = loss()
            arr[i] = keep - eps
            down = loss()
            arr[i] = keep
            g[i] = (up - down) / (2 * eps)
        grads[name] = g
    return grads


def assert_close_grad(analytic, numeric):
    np.testing.assert_allclose(analytic, numeric, rtol=1e-3, atol=1e-4)


# ---- initialisation --------------------------------------------------------------------------------


@pytest.mark.parametrize("fan_in, bound", [(0, 0.0), (4, 0.5), (9, 1 / 3), (2, 2**-0.5)])
def test_kaiming_uniform_bound(fan_in, bound):
    assert pn._kaiming_uniform_bound(fan_in) == pytest.approx(bound)


def test_linear_draws_weights_then_bias_from_the_generator():
    layer = pn._Linear(3, 2, bias=True, rng=np.random.default_rng(7))
    expect = np.random.default_rng(7)
    w = expect.uniform(-(3**-0.5), 3**-0.5, (2, 3)).astype(F32)
    b = expect.uniform(-(3**-0.5), 3**-0.5, (2,)).astype(F32)
    np.testing.assert_array_equal(layer.W, w)
    np.testing.assert_array_equal(layer.b, b)
    assert layer.W.dtype == F32 and layer._x is None
    assert not layer.dW.any() and not layer.db.any()
    bare = pn._Linear(0, 2, bias=False, rng=np.random.default_rng(0))
    assert bare.W.shape == (2, 0) and bare.b is None and bare.db is None


def test_convolution_and_network_draw_in_construction_order():
    conv = pn._AdaptiveConv(2, 3, 4, np.random.default_rng(5))
    expect = np.random.default_rng(5)
    for w in (conv.lin_src.W, conv.lin_dst.W, conv.lin_self.W):
        n_in = w.shape[1]
        np.testing.assert_array_equal(w, expect.uniform(-(n_in**-0.5), n_in**-0.5, w.shape).astype(F32))
    np.testing.assert_array_equal(conv.lin_self.b, expect.uniform(-(3**-0.5), 3**-0.5, 4).astype(F32))
    assert conv.high_pass is False and conv.edge_mask is None and conv._cache is None

    types = [("A", "r", "B"), ("B", "s", "A")]
    net = pn.NumpyHeteroSAGE({"A": 2, "B": 3}, types, 4, 2, {}, seed=11)
    rng = np.random.default_rng(11)
    for et in types:
        first = pn._AdaptiveConv(2 if et[0] == "A" else 3, 2 if et[2] == "A" else 3, 4, rng)
        second = pn._AdaptiveConv(4, 4, 2, rng)
        for mine, theirs in ((net.conv1[et], first), (net.conv2[et], second)):
            for a, b in zip(mine.modules(), theirs.modules()):
                np.testing.assert_array_equal(a.W, b.W)
    reordered = pn.NumpyHeteroSAGE({"A": 2, "B": 3}, types[::-1], 4, 2, {}, seed=11)
    assert not np.array_equal(reordered.conv1[types[0]].lin_src.W, net.conv1[types[0]].lin_src.W)


# ---- buffers ---------------------------------------------------------------------------------------


def test_parameters_are_the_layers_own_buffers():
    layer = pn._Linear(3, 2, bias=True, rng=np.random.default_rng(0))
    w = layer.W
    layer.W = np.ones((2, 3))  # assignment copies in, converting
    assert np.shares_memory(w, layer.W) and (w == 1).all() and w.dtype == F32
    w[0, 0] = 5.0
    assert layer.W[0, 0] == 5.0
    (pw, gw), (pb, gb) = list(layer.params_and_grads())
    assert np.shares_memory(pw, layer.W) and np.shares_memory(gw, layer.dW)
    assert np.shares_memory(pb, layer.b) and np.shares_memory(gb, layer.db)
    with pytest.raises(ValueError):
        layer.W = np.ones((3, 3))
    bare = pn._Linear(2, 2, bias=False, rng=np.random.default_rng(0))
    assert len(list(bare.params_and_grads())) == 1
    with pytest.raises(AttributeError, match="no bias"):
        bare.b = np.zeros(2)


def test_linear_forward_backward_and_accumulation():
    rng = np.random.default_rng(1)
    layer = pn._Linear(4, 3, bias=True, rng=rng)
    x = rng.normal(size=(6, 4)).astype(F32)
    dy = rng.normal(size=(6, 3)).astype(F32)
    y = layer.forward(x)
    assert layer._x is x
    np.testing.assert_allclose(y, x.astype(float) @ layer.W.T.astype(float) + layer.b, rtol=1e-5, atol=1e-6)
    dx = layer.backward(dy)
    np.testing.assert_allclose(dx, dy.astype(float) @ layer.W.astype(float), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(layer.dW, dy.T.astype(float) @ x, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(layer.db, dy.sum(0), rtol=1e-5, atol=1e-6)
    first = layer.dW.copy()
    layer.backward(dy)
    np.testing.assert_allclose(layer.dW, 2 * first, rtol=1e-6)
    layer.zero_grad()
    assert not layer.dW.any() and not layer.db.any()


def test_linear_refuses_misfit_input_and_early_backward():
    layer = pn._Linear(4, 3, bias=True, rng=np.random.default_rng(1))
    with pytest.raises(RuntimeError, match="forward pass first"):
        layer.backward(np.zeros((1, 3), F32))
    with pytest.raises(ValueError, match="takes 4"):
        layer.forward(np.zeros((2, 5), F32))


def test_large_inputs_take_the_threaded_path_with_the_same_numbers():
    rng = np.random.default_rng(3)
    layer = pn._Linear(16, 8, bias=True, rng=rng)
    x = rng.normal(size=(20000, 16)).astype(F32)
    dy = rng.normal(size=(20000, 8)).astype(F32)
    np.testing.assert_allclose(layer.forward(x), x @ layer.W.T + layer.b, rtol=1e-4, atol=1e-4)
    layer.backward(dy)
    np.testing.assert_allclose(layer.dW, dy.T.astype(float) @ x, rtol=1e-3, atol=1e-2)


# ---- convolution -----------------------------------------------------------------------------------

SRC, DST = 4, 3
CONV_CASES = {
    # name: (edges, high_pass, masked, self relation)
    "low": ([[0, 1, 2, 3, 1], [0, 0, 1, 2, 2]], False, False, False),
    "high": ([[0, 1, 2, 3, 1], [0, 0, 1, 2, 2]], True, False, False),
    "low masked": ([[0, 1, 2, 3, 1], [0, 0, 1, 2, 2]], False, True, False),
    "high masked": ([[0, 1, 2, 3, 1], [0, 0, 1, 2, 2]], True, True, False),
    "duplicates, node 2 without in-edges": ([[1, 1, 3], [0, 0, 1]], True, True, False),
    "no edges": ([[], []], True, False, False),
    "self relation": ([[0, 1, 2, 2], [1, 2, 0, 2]], True, True, True),
}


@pytest.mark.parametrize("case", list(CONV_CASES))
def test_convolution_forward_and_gradients_match_the_formula(case):
    edges, high, masked, self_rel = CONV_CASES[case]
    rng = np.random.default_rng(2)
    n_src = DST if self_rel else SRC
    conv = pn._AdaptiveConv(2 if not self_rel else 3, 3, 5, rng, high_pass=high)
    x_src = rng.normal(size=(n_src, 2 if not self_rel else 3)).astype(F32)
    x_dst = x_src if self_rel else rng.normal(size=(DST, 3)).astype(F32)
    ei = np.array(edges, dtype=np.int64).reshape(2, -1)
    mask = rng.uniform(0.1, 1.0, ei.shape[1]).astype(F32) if masked else None
    conv.edge_mask = mask
    g_out = rng.normal(size=(DST, 5))

    out = conv.forward(x_src, x_dst, ei, DST)
    params = as64(conv_params(conv))
    ref = ref_conv(params, x_src.astype(float), x_dst.astype(float), ei, DST, high, mask)
    np.testing.assert_allclose(out, ref, rtol=1e-5, atol=1e-5)

    d_src, d_dst = conv.backward(g_out.astype(F32), x_src.shape, x_dst.shape)
    assert d_src.dtype == F32 and d_src.shape == x_src.shape and d_dst.shape == x_dst.shape

    def loss():
        return float((ref_conv(params, xs, xd, ei, DST, high, m) * g_out).sum())

    xs, xd = x_src.astype(float), x_dst.astype(float)
    m = None if mask is None else mask.astype(float)
    numeric = central_differences(loss, params)
    for name, grad in conv_grads(conv).items():
        if name == "dst_W" and not high:
            assert not grad.any()  # low pass: lin_dst learns nothing
        else:
            assert_close_grad(grad, numeric[name])
    if not self_rel:
        inputs = central_differences(loss, {"xs": xs, "xd": xd})
        assert_close_grad(d_src, inputs["xs"])
        assert_close_grad(d_dst, inputs["xd"])
    if masked and ei.shape[1]:
        assert_close_grad(conv.d_edge_mask, central_differences(loss, {"m": m})["m"])
    if not ei.shape[1]:
        assert not d_src.any() and not conv.lin_src.dW.any()


def test_self_relation_returns_the_two_gradients_apart():
    rng = np.random.default_rng(4)
    conv = pn._AdaptiveConv(3, 3, 2, rng, high_pass=True)
    x = rng.normal(size=(3, 3)).astype(F32)
    ei = np.array([[0, 1, 2], [1, 2, 0]])
    conv.forward(x, x, ei, 3)
    g = rng.normal(size=(3, 2)).astype(F32)
    d_src, d_dst = conv.backward(g, x.shape, x.shape)
    params = as64(conv_params(conv))
    xs, xd = x.astype(float), x.astype(float).copy()

    def loss():
        return float((ref_conv(params, xs, xd, ei, 3, True) * g).sum())

    numeric = central_differences(loss, {"xs": xs, "xd": xd})
    assert_close_grad(d_src, numeric["xs"])
    assert_close_grad(d_dst, numeric["xd"])


def test_low_pass_leaves_lin_dst_idle_and_masks_of_ones_change_nothing():
    rng = np.random.default_rng(6)
    conv = pn._AdaptiveConv(2, 2, 3, rng)
    x_src, x_dst = rng.normal(size=(4, 2)).astype(F32), rng.normal(size=(3, 2)).astype(F32)
    ei = np.array([[0, 1, 3], [0, 2, 2]])
    g = rng.normal(size=(3, 3)).astype(F32)
    plain = conv.forward(x_src, x_dst, ei, 3)
    d_plain = conv.backward(g, x_src.shape, x_dst.shape)
    assert conv.lin_dst._x is None and not conv.lin_dst.dW.any()
    conv.edge_mask = np.ones(3, F32)
    np.testing.assert_allclose(conv.forward(x_src, x_dst, ei, 3), plain, rtol=1e-6)
    for a, b in zip(conv.backward(g, x_src.shape, x_dst.shape), d_plain):
        np.testing.assert_allclose(a, b, rtol=1e-6)
    conv.edge_mask = np.zeros(3, F32)
    np.testing.assert_allclose(conv.forward(x_src, x_dst, ei, 3), conv.lin_self.forward(x_dst), rtol=1e-6)
    u, v, pre_mask, shape, deg = conv._cache
    np.testing.assert_array_equal(deg, [1, 0, 2])
    np.testing.assert_allclose(pre_mask, (x_src @ conv.lin_src.W.T)[[0, 1, 3]], rtol=1e-6)
    assert shape == (4, 3) and list(u) == [0, 1, 3] and list(v) == [0, 2, 2]


def ref_conv_grads(p, x_src, x_dst, edges, num_dst, high, g, mask=None):
    """The parameter and input gradients of sum(out * g), written out in float64."""
    u, v = edges
    w = np.ones(len(u)) if mask is None else mask.astype(float)
    inv = 1.0 / np.maximum(np.bincount(v, minlength=num_dst), 1)
    d_feat_src = np.zeros((len(x_src), g.shape[1]))
    np.add.at(d_feat_src, u, (-1 if high else 1) * (w * inv[v])[:, None] * g[v])
    d_feat_dst = g * (np.bincount(v, weights=w, minlength=num_dst) * inv)[:, None] if high else 0 * g
    grads = {
        "src_W": d_feat_src.T @ x_src,
        "dst_W": d_feat_dst.T @ x_dst,
        "self_W": g.T @ x_dst,
        "self_b": g.sum(0),
    }
    return grads, d_feat_src @ p["src_W"], g @ p["self_W"] + d_feat_dst @ p["dst_W"]


# Widths the kernels compile (2, 16, 32) and others with lanes left over (5, 20, 35), over rows
# that do not pair up evenly.
@pytest.mark.parametrize("width", [2, 5, 16, 20, 32, 35])
@pytest.mark.parametrize("high, masked", [(False, False), (True, True)], ids=["low", "high masked"])
def test_convolution_at_each_kernel_width_matches_the_formula(width, high, masked):
    rng = np.random.default_rng(width)
    n_src, n_dst, n_edges, n_in = 41, 37, 300, 19
    conv = pn._AdaptiveConv(n_in, 21, width, rng, high_pass=high)
    x_src = rng.normal(size=(n_src, n_in)).astype(F32)
    x_dst = rng.normal(size=(n_dst, 21)).astype(F32)
    ei = np.stack([rng.integers(0, n_src, n_edges), rng.integers(0, n_dst - 3, n_edges)])  # the last rows get none
    mask = rng.uniform(0.1, 1.0, n_edges).astype(F32) if masked else None
    conv.edge_mask = mask
    g = rng.normal(size=(n_dst, width))
    params = as64(conv_params(conv))
    out = conv.forward(x_src, x_dst, ei, n_dst)
    ref = ref_conv(params, x_src.astype(float), x_dst.astype(float), ei, n_dst, high, mask)
    np.testing.assert_allclose(out, ref, rtol=1e-4, atol=1e-5)
    d_src, d_dst = conv.backward(g.astype(F32), x_src.shape, x_dst.shape)
    grads, ref_src, ref_dst = ref_conv_grads(params, x_src.astype(float), x_dst.astype(float), ei, n_dst, high, g, mask)
    for name, grad in conv_grads(conv).items():
        np.testing.assert_allclose(grad, grads[name], rtol=1e-4, atol=1e-4, err_msg=name)
    np.testing.assert_allclose(d_src, ref_src, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(d_dst, ref_dst, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("rows, n_in, n_out", [(7, 37, 35), (2, 16, 32), (1, 33, 16), (0, 4, 3), (5, 0, 17)])
def test_linear_at_each_tile_shape_matches_the_formula(rows, n_in, n_out):
    rng = np.random.default_rng(rows + n_in)
    layer = pn._Linear(n_in, n_out, bias=True, rng=rng)
    x = rng.normal(size=(rows, n_in)).astype(F32)
    dy = rng.normal(size=(rows, n_out)).astype(F32)
    w = layer.W.astype(float)
    np.testing.assert_allclose(layer.forward(x), x @ w.T + layer.b, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(layer.backward(dy), dy @ w, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(layer.dW, dy.T.astype(float) @ x, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(layer.db, dy.astype(float).sum(0), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(
    "edges, error",
    [([[0, 4], [0, 1]], IndexError), ([[0, -1], [0, 1]], IndexError), ([[0, 1, 2]], ValueError)],
)
def test_convolution_refuses_edges_outside_the_rows(edges, error):
    conv = pn._AdaptiveConv(2, 2, 3, np.random.default_rng(0))
    with pytest.raises(error):
        conv.forward(np.zeros((4, 2), F32), np.zeros((3, 2), F32), np.array(edges), 3)


def test_edge_mask_of_the_wrong_length_is_refused():
    conv = pn._AdaptiveConv(2, 2, 3, np.random.default_rng(0))
    conv.edge_mask = np.ones(5, F32)
    with pytest.raises(ValueError, match="5 values for 2 edges"):
        conv.forward(np.zeros((4, 2), F32), np.zeros((3, 2), F32), np.array([[0, 1], [0, 1]]), 3)


# ---- network ---------------------------------------------------------------------------------------

# A is a source only; B receives from A and from itself; C receives from B.
NET_TYPES = [("A", "r", "B"), ("B", "self", "B"), ("B", "s", "C"), ("C", "back", "B")]
NET_COUNTS = {"A": 3, "B": 4, "C": 2}
NET_DIMS = {"A": 2, "B": 3, "C": 1}
NET_EDGES = {
    ("A", "r", "B"): np.array([[0, 1, 2, 2], [0, 1, 1, 3]]),
    ("B", "self", "B"): np.array([[0, 1, 3], [1, 2, 2]]),
    ("B", "s", "C"): np.array([[0, 2, 3], [0, 1, 1]]),
    ("C", "back", "B"): np.array([[], []], dtype=np.int64),
}
NET_HIGH = {("B", "self", "B"): True, ("B", "s", "C"): False}


def ref_net(params, x, high):
    def layer(layer_no, inputs):
        out = {}
        for et in NET_TYPES:
            s, _, d = et
            part = ref_conv(params[(layer_no, et)], inputs[s], inputs[d], NET_EDGES[et], NET_COUNTS[d], high.get(et, False))
            out[d] = out[d] + part if d in out else part
        return out

    h = {t: np.maximum(v, 0.0) for t, v in layer(1, x).items()}
    h.setdefault("A", np.zeros((NET_COUNTS["A"], 4)))
    return layer(2, h)


def net_arrays(net, grads=False):
    pick = conv_grads if grads else conv_params
    arrays = {}
    for layer_no, convs in ((1, net.conv1), (2, net.conv2)):
        for et in NET_TYPES:
            for name, arr in pick(convs[et]).items():
                arrays[(layer_no, et, name)] = arr
    return arrays


@pytest.fixture
def net_setup():
    rng = np.random.default_rng(9)
    net = pn.NumpyHeteroSAGE(NET_DIMS, NET_TYPES, 4, 2, NET_HIGH, seed=3)
    x = {t: rng.normal(size=(NET_COUNTS[t], NET_DIMS[t])).astype(F32) for t in ("C", "A", "B")}
    x["unused"] = np.zeros((1, 1), F32)
    return net, x


def test_network_forward_and_gradients_match_the_formula(net_setup):
    net, x = net_setup
    out = net.forward(x, NET_EDGES, NET_COUNTS)
    assert list(out) == ["B", "C"] and net.output_node_types == {"B", "C"}
    assert net._x_dict is x and net._node_counts is NET_COUNTS
    assert "A" not in net._relu_mask and not net._h_relu["A"].any() and net._h_relu["A"].shape == (3, 4)
    flat = {k: np.array(v, dtype=np.float64) for k, v in net_arrays(net).items()}

    def params():
        grouped = {}
        for (layer_no, et, name), arr in flat.items():
            grouped.setdefault((layer_no, et), {})[name] = arr
        return grouped

    x64 = {t: v.astype(float) for t, v in x.items()}
    ref = ref_net(params(), x64, NET_HIGH)
    for t in out:
        np.testing.assert_allclose(out[t], ref[t], rtol=1e-4, atol=1e-5)

    g = np.random.default_rng(1).normal(size=(4, 2))
    net.zero_grad()
    net.forward(x, NET_EDGES, NET_COUNTS)
    net.backward({"B": g.astype(F32), "nobody": np.zeros((1, 2), F32)})
    numeric = central_differences(lambda: float((ref_net(params(), x64, NET_HIGH)["B"] * g).sum()), flat)
    for key, grad in net_arrays(net, grads=True).items():
        layer_no, et, name = key
        if layer_no == 2 and et[2] != "B":
            assert not grad.any()  # no gradient reaches C's output
        assert_close_grad(grad, numeric[key])


def test_network_modules_order_and_zero_grad(net_setup):
    net, x = net_setup
    layers = list(net.modules())
    assert len(layers) == 6 * len(NET_TYPES)
    expect = [lin for convs in (net.conv1, net.conv2) for et in NET_TYPES for lin in convs[et].modules()]
    assert all(a.W is not None and np.shares_memory(a.W, b.W) for a, b in zip(layers, expect))
    net.forward(x, NET_EDGES, NET_COUNTS)
    net.backward({"B": np.ones((4, 2), F32), "C": np.ones((2, 2), F32)})
    assert any(layer.dW.any() for layer in layers)
    net.zero_grad()
    assert not any(layer.dW.any() or (layer.db is not None and layer.db.any()) for layer in layers)
    net.forward(x, NET_EDGES, NET_COUNTS)
    net.backward({})
    assert not any(layer.dW.any() for layer in layers)


def test_network_refuses_early_backward_and_missing_types():
    with pytest.raises(KeyError):
        pn.NumpyHeteroSAGE({"A": 2}, [("A", "r", "B")], 4, 2, {})
    net = pn.NumpyHeteroSAGE({"A": 2, "B": 2}, [("A", "r", "B")], 4, 2, {})
    with pytest.raises(RuntimeError, match="forward pass first"):
        net.backward({})
    with pytest.raises(KeyError):
        net.forward({"A": np.zeros((2, 2), F32)}, {("A", "r", "B"): np.zeros((2, 0), np.int64)}, {"A": 2, "B": 1})


# ---- optimiser and losses --------------------------------------------------------------------------


def ref_adam(p, grads, lr, steps):
    m = np.zeros_like(p)
    v = np.zeros_like(p)
    for t in range(1, steps + 1):
        g = grads[t - 1]
        m = 0.9 * m + 0.1 * g
        v = 0.999 * v + 0.001 * g * g
        p = p - lr * (m / (1 - 0.9**t)) / (np.sqrt(v / (1 - 0.999**t)) + 1e-8)
    return p


def test_adam_steps_in_place_like_the_formula():
    rng = np.random.default_rng(0)
    p = rng.normal(size=(3, 4)).astype(F32)
    g = np.zeros_like(p)
    frozen = np.ones(5, F32)
    opt = pn._Adam([(p, g), (frozen, np.zeros(5, F32))], 0.05)
    assert opt.t == 0 and opt.lr == 0.05 and opt.entries[0][0] is p and len(opt.m) == 2
    start = p.astype(float)
    grads = [rng.normal(size=p.shape) for _ in range(6)]
    for step, grad in enumerate(grads):
        g[...] = grad
        opt.step()
        if step == 0:
            np.testing.assert_allclose(p, start - 0.05 * np.sign(grad), rtol=1e-5)
    assert opt.t == 6
    np.testing.assert_allclose(p, ref_adam(start, grads, 0.05, 6), rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(frozen, 1.0)
    assert np.abs(opt.m[0]).sum() > 0 and (opt.v[1] == 0).all()


def test_adam_updates_what_the_layer_reads():
    layer = pn._Linear(2, 1, bias=True, rng=np.random.default_rng(0))
    opt = pn._Adam(list(layer.params_and_grads()), 0.1)
    x = np.ones((1, 2), F32)
    before = layer.forward(x).copy()
    layer.backward(np.ones((1, 1), F32))
    opt.step()
    np.testing.assert_allclose(layer.forward(x), before - 0.3, rtol=1e-5)


@pytest.mark.parametrize(
    "pair",
    [(np.zeros(3), np.zeros(3)), (np.zeros(3, F32)[::2], np.zeros(2, F32)), (np.zeros(3, F32), np.zeros(2, F32))],
    ids=["float64", "strided", "sizes differ"],
)
def test_adam_refuses_arrays_it_cannot_update_in_place(pair):
    with pytest.raises((TypeError, ValueError)):
        pn._Adam([pair], 0.1)


def test_softmax_rows():
    z = np.array([[1.0, 1.0, 1.0, 1.0], [1000.0, 1001.0, 999.0, 1000.0]], F32)
    p = pn._softmax(z)
    assert p.dtype == F32 and p.shape == z.shape
    np.testing.assert_allclose(p[0], 0.25)
    np.testing.assert_allclose(p[1], pn._softmax(z[1] - 1000.0), rtol=1e-6)
    np.testing.assert_allclose(p.sum(1), 1.0, rtol=1e-6)
    assert pn._softmax(np.array([0.0, np.log(3.0)])).dtype == np.float64


def test_cross_entropy_matches_the_formula():
    rng = np.random.default_rng(0)
    logits = rng.normal(size=(5, 3)).astype(F32)
    y = np.array([0, 2, 1, 1, 0])
    loss, grad = pn._cross_entropy(logits, y)
    p = np.exp(logits - logits.max(1, keepdims=True))
    p /= p.sum(1, keepdims=True)
    assert loss == pytest.approx(-np.log(p[np.arange(5), y]).mean(), rel=1e-5)
    onehot = np.eye(3)[y]
    np.testing.assert_allclose(grad, (p - onehot) / 5, rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(grad.sum(1), 0.0, atol=1e-6)
    certain, g = pn._cross_entropy(np.array([[0.0, 100.0]], F32), np.array([1]))
    assert certain == pytest.approx(0.0, abs=1e-6) and np.abs(g).max() < 1e-6
    floor, g = pn._cross_entropy(np.array([[0.0, 100.0]], F32), np.array([0]))
    assert floor == pytest.approx(-np.log(1e-12)) and g[0, 0] == pytest.approx(-1.0)
    with pytest.raises(IndexError):
        pn._cross_entropy(logits, np.array([0, 3, 1, 1, 0]))


def test_mse_matches_the_formula():
    assert pn._mse(np.array([1.0, 2.0], F32), np.array([1.0, 2.0], F32))[0] == 0.0
    loss, grad = pn._mse(np.array([3.0], F32), np.array([1.0], F32))
    assert loss == 4.0 and grad.dtype == F32 and list(grad) == [4.0]
    loss, grad = pn._mse(np.array([1.0, 0.0, -2.0], F32), np.array([0.0, 0.0, 0.0]))
    assert loss == pytest.approx(5 / 3) and np.allclose(grad, [2 / 3, 0, -4 / 3])


def test_module_constants():
    assert pn._DTYPE is np.float32 and pn._ADAM_BETAS == (0.9, 0.999) and pn._ADAM_EPS == 1e-08


# ---- against torch, where it is installed ------------------------------------------------------------


@pytest.fixture
def torch():
    return pytest.importorskip("torch", reason="torch comes with the gnn extra")


def test_adam_equals_torch_adam_over_fifty_steps(torch):
    rng = np.random.default_rng(8)
    p = rng.normal(size=(4, 3)).astype(F32)
    g = np.zeros_like(p)
    theirs = torch.tensor(p.copy(), requires_grad=True)
    opt_torch = torch.optim.Adam([theirs], lr=0.01)
    opt = pn._Adam([(p, g)], 0.01)
    for _ in range(50):
        grad = rng.normal(size=p.shape).astype(F32)
        g[...] = grad
        opt.step()
        theirs.grad = torch.tensor(grad)
        opt_torch.step()
    np.testing.assert_allclose(p, theirs.detach().numpy(), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(
    "logits, labels",
    [
        (np.random.default_rng(0).normal(size=(6, 4)), [0, 3, 1, 2, 2, 0]),
        ([[0.0, 100.0], [1.0, -1.0]], [0, 1]),  # row 0's label below the floor: 27.631 there
    ],
    ids=["random", "floor"],
)
def test_cross_entropy_equals_torch(torch, logits, labels):
    logits = np.asarray(logits, F32)
    loss, grad = pn._cross_entropy(logits, np.array(labels))
    t = torch.tensor(logits, requires_grad=True)
    ref = torch.nn.CrossEntropyLoss()(t, torch.tensor(labels))
    ref.backward()
    np.testing.assert_allclose(grad, t.grad.numpy(), rtol=1e-5, atol=1e-7)
    if logits[0, 1] == 100.0:
        # torch gives the true -log p = 100 for that row; the floor caps it at -log(1e-12)
        assert loss == pytest.approx((-np.log(1e-12) + ref.item() * 2 - 100.0) / 2, rel=1e-5)
    else:
        assert loss == pytest.approx(ref.item(), rel=1e-5)


def test_mse_equals_torch(torch):
    rng = np.random.default_rng(2)
    pred, target = rng.normal(size=7).astype(F32), rng.normal(size=7).astype(F32)
    loss, grad = pn._mse(pred, target)
    t = torch.tensor(pred, requires_grad=True)
    ref = torch.nn.MSELoss()(t, torch.tensor(target))
    ref.backward()
    assert loss == pytest.approx(ref.item(), rel=1e-5)
    np.testing.assert_allclose(grad, t.grad.numpy(), rtol=1e-5)
