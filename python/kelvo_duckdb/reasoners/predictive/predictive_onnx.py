"""ONNX export of a trained graph network and its inference inside the database.

The network is heterogeneous; the engine feeds one feature matrix and one edge index. The export
therefore wraps it as a homogeneous model over the primary node type: every other node type's
features and every other edge type's edges become constants of the file. Torch and ONNX Runtime
are imported only when an export runs, so this module imports without them.
"""
import contextlib
import hashlib
import logging
import math
import os
import sys
import warnings

import numpy as np  # noqa: F401  (the export's array conversions)

from .predictive_data import get_edges_query  # noqa: F401  (the edge query the inference sends)
from ._onnx_inference import primary_types, run_onnx_inference

__all__ = ["export_onnx", "run_onnx_inference"]

_OPSET = 17

_NO_NETWORK = ("export_onnx() requires a trained PyTorch/PyG model or a pretrained model. The 1-nearest-neighbor "
               "fallback model cannot be exported to ONNX.")

# One private directory (mode 0700) per process for the default paths: a shared temporary directory
# would let another user put a file of their own where the engine reads the model.
_EXPORT_DIR = None


def _default_path(gnn):
    global _EXPORT_DIR
    import tempfile

    if _EXPORT_DIR is None or not os.path.isdir(_EXPORT_DIR):
        _EXPORT_DIR = tempfile.mkdtemp(prefix="kelvo_gnn_")
    return os.path.join(_EXPORT_DIR, f"vesk_gnn_{gnn.gnn_name}.onnx")


def _edge_tensor(torch, pairs):
    if len(pairs) == 0:
        return torch.zeros((2, 0), dtype=torch.int64)
    from .predictive_numpy import edge_pairs_array

    return torch.tensor(edge_pairs_array(pairs).reshape(-1, 2).T.copy(), dtype=torch.int64)


def _wrapper_class(torch):
    class HomoONNXWrapper(torch.nn.Module):
        def __init__(self, hetero_model, node_type, edge_type, features_dict, edge_index_dict, can_map_edges):
            super().__init__()
            self.hetero_model = hetero_model
            self.node_type = node_type
            self.edge_type = edge_type
            self.other_features = torch.nn.ParameterDict()
            for ntype, matrix in features_dict.items():
                if ntype != node_type:
                    tensor = torch.tensor(np.asarray(matrix), dtype=torch.float32)
                    self.other_features[ntype] = torch.nn.Parameter(tensor, requires_grad=False)
            self.can_map_edges = can_map_edges
            self.other_edges = torch.nn.ParameterDict()
            for etype, pairs in edge_index_dict.items():
                if can_map_edges and tuple(etype) == tuple(edge_type):
                    continue
                key = "__".join(etype)
                self.other_edges[key] = torch.nn.Parameter(_edge_tensor(torch, pairs), requires_grad=False)

        def forward(self, x, edge_index):
            x_dict = {self.node_type: x}
            for ntype, param in self.other_features.items():
                x_dict[ntype] = param
            ei_dict = {}
            for key, param in self.other_edges.items():
                ei_dict[tuple(key.split("__"))] = param
            if tuple(self.edge_type) not in ei_dict:
                ei_dict[tuple(self.edge_type)] = edge_index
            return self.hetero_model(x_dict, ei_dict)[self.node_type]

    return HomoONNXWrapper


# The tools an export drives, by the loggers they report through: their progress lines and warnings
# are theirs, not the user's, and show only where the user lowered the tool's logging level below
# WARNING (logging.getLogger("torch.onnx").setLevel(logging.INFO), or the root logger's level).
_TOOL_LOGGERS = ("torch.onnx", "torch.export", "torch._export", "onnxscript", "onnx_ir", "onnxruntime")
_ONNXRUNTIME_DIR = None


def _asked_for(name):
    return logging.getLogger(name).getEffectiveLevel() < logging.WARNING


class _ToolRecords(logging.Filter):
    """ONNX Runtime's quantiser warns through the root logger: its records are dropped there."""

    def filter(self, record):
        return not (_ONNXRUNTIME_DIR and os.path.abspath(record.pathname).startswith(_ONNXRUNTIME_DIR))


@contextlib.contextmanager
def _quiet_tools():
    global _ONNXRUNTIME_DIR
    quieted = [logging.getLogger(n) for n in _TOOL_LOGGERS if not _asked_for(n)]
    levels = [lg.level for lg in quieted]
    for lg in quieted:
        lg.setLevel(logging.ERROR)
    root = logging.getLogger()
    handlers = list(root.handlers)
    records = None
    if not _asked_for("onnxruntime"):
        try:
            import onnxruntime

            _ONNXRUNTIME_DIR = os.path.dirname(os.path.abspath(onnxruntime.__file__)) + os.sep
        except ImportError:
            pass
        records = _ToolRecords()
        root.addFilter(records)
    try:
        with warnings.catch_warnings():
            if not sys.warnoptions:
                warnings.simplefilter("ignore")
            yield
    finally:
        for lg, level in zip(quieted, levels):
            lg.setLevel(level)
        if records is not None:
            root.removeFilter(records)
            # A warning through the root logger configures it when it has no handler; that is the
            # tool's doing, not the user's.
            if not handlers:
                for handler in [h for h in root.handlers if h not in handlers]:
                    root.removeHandler(handler)


def _digest_update(h, array):
    array = np.ascontiguousarray(array)
    h.update(f"{array.dtype.str}{array.shape}".encode())
    h.update(array.tobytes())


def _inputs_digest(torch, network, gnn, node_type, edge_type, can_map_edges, path):
    """What an export reads: the network's structure and state, every node type's features, every
    edge type's edges, the primary types and the file it writes."""
    h = hashlib.blake2b(digest_size=20)
    h.update(repr((str(network), node_type, tuple(edge_type), bool(can_map_edges), os.path.abspath(path))).encode())
    for name, tensor in network.state_dict().items():
        h.update(name.encode())
        _digest_update(h, tensor.detach().cpu().contiguous().reshape(-1).view(torch.uint8).numpy())
    for ntype in sorted(gnn.features_dict, key=str):
        h.update(repr(ntype).encode())
        _digest_update(h, np.asarray(gnn.features_dict[ntype]))
    for etype in sorted(gnn.edge_index_dict, key=str):
        h.update(repr(tuple(etype)).encode())
        _digest_update(h, np.asarray(gnn.edge_index_dict[etype], dtype=np.int64))
    return h.hexdigest()


def _file_digest(path):
    h = hashlib.blake2b(digest_size=20)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# The exporter traces the network anew at every call, though a refit changes only the values of the
# wrapper's parameters: the graph it writes for one structure is kept, without those values, and a
# later export of that structure writes the new values into it. The file that gives is the float
# network's only when ONNX Runtime answers as torch does on the current inputs; otherwise the
# exporter runs, and that structure is exported in full from then on.
_TEMPLATES = {}
_MAX_TEMPLATES = 8
# The exporter's own constants are shapes and scalars; a bigger one may be a parameter folded.
_MAX_OWN_CONSTANT = 64
_PLAIN = (bool, int, float, str, type(None))
_OPAQUE = object()


def _plain_state(value):
    """A module attribute's value as the trace may branch on it, or _OPAQUE when a trace could
    read more of it than the key holds."""
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, (tuple, list, set, frozenset)):
        items = tuple(_plain_state(v) for v in value)
        if any(v is _OPAQUE for v in items):
            return _OPAQUE
        return (type(value).__name__, tuple(sorted(items, key=repr)) if isinstance(value, (set, frozenset)) else items)
    if isinstance(value, dict):
        if not value:
            return ()
        items = tuple((repr(k), _plain_state(v)) for k, v in value.items())
        return _OPAQUE if any(v is _OPAQUE for _, v in items) else items
    return _OPAQUE


def _structure_key(torch, wrapper, num_features, opset):
    """What the exported graph rests on besides the parameters' values: each module's class,
    forward code and plain attributes, each parameter's and buffer's name, shape and type, and the
    width of `x`; None when a module holds a tensor, a hook or another value a trace may read."""
    parts = [opset, int(num_features)]
    for name, module in wrapper.named_modules():
        cls = type(module)
        if isinstance(module, torch.fx.GraphModule):
            # A class of its own per instance, whose forward is the text of its graph.
            forward, cls = module.code, cls.__mro__[1]
        else:
            forward = getattr(getattr(cls, "forward", None), "__code__", None)
        attributes = []
        for attribute, value in vars(module).items():
            if attribute in ("_parameters", "_buffers", "_modules", "_graph"):
                continue
            if isinstance(value, torch.Tensor):
                return None
            if isinstance(value, torch.nn.Module):
                continue
            state = _plain_state(value)
            if state is _OPAQUE:
                if callable(value) or isinstance(value, dict):
                    return None
                state = type(value).__module__ + "." + type(value).__qualname__
            attributes.append((attribute, state))
        parts.append((name, cls.__module__, cls.__qualname__, forward,
                      tuple(sorted(attributes, key=lambda a: a[0]))))
    for name, tensor in wrapper.state_dict(keep_vars=True).items():
        parts.append((name, tuple(tensor.shape), str(tensor.dtype)))
    return tuple(parts)


def _template_of(path, state_names):
    """The exported graph at `path` with the parameters' values taken out (their names, types and
    shapes stay); None when a constant other than a parameter may hold values folded from them."""
    import onnx

    model = onnx.load(path)
    for init in model.graph.initializer:
        if init.name not in state_names and math.prod(init.dims) > _MAX_OWN_CONSTANT:
            return None
    for init in model.graph.initializer:
        if init.name in state_names:
            kept = (init.name, list(init.dims), init.data_type)
            init.Clear()
            init.name, init.data_type = kept[0], kept[2]
            init.dims.extend(kept[1])
    return model.SerializeToString()


def _filled(template, state):
    """The template with the wrapper's current parameter values; None when one does not fit."""
    import onnx
    from onnx import numpy_helper

    model = onnx.ModelProto.FromString(template)
    for init in model.graph.initializer:
        tensor = state.get(init.name)
        if tensor is None:
            continue
        array = tensor.detach().cpu().contiguous().numpy()
        filled = numpy_helper.from_array(array, init.name)
        if filled.data_type != init.data_type or list(filled.dims) != list(init.dims):
            return None
        init.CopyFrom(filled)
    return model.SerializeToString()


def _answers_as_torch(torch, wrapper, model_bytes, x, edge_index):
    """Whether ONNX Runtime gives the wrapper's output from `model_bytes` on these inputs."""
    import onnxruntime

    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = max(1, torch.get_num_threads())
    session = onnxruntime.InferenceSession(model_bytes, options, providers=["CPUExecutionProvider"])
    feed = {"x": x.numpy()}
    if any(i.name == "edge_index" for i in session.get_inputs()):
        feed["edge_index"] = edge_index.numpy()
    got = session.run(None, feed)[0]
    with torch.no_grad():
        want = wrapper(x, edge_index).detach().cpu().numpy()
    if got.shape != want.shape or not np.isfinite(want).all():
        return False
    scale = 1.0 + float(np.abs(want).max()) if want.size else 1.0
    return bool(np.abs(got.astype(np.float64) - want.astype(np.float64)).max(initial=0.0) <= 1e-4 * scale)


def _export_from_template(torch, key, wrapper, x, edge_index, path):
    """Writes the float file at `path` from the kept graph of `key`; False when there is none or
    its answer is not the network's."""
    template = _TEMPLATES.get(key)
    if template is None or x.shape[0] == 0:
        return False
    try:
        model_bytes = _filled(template, wrapper.state_dict())
        agrees = model_bytes is not None and _answers_as_torch(torch, wrapper, model_bytes, x, edge_index)
    except Exception:  # any doubt about the kept graph is settled by the exporter
        agrees = False
    if not agrees:
        _TEMPLATES[key] = None
        return False
    with open(path, "wb") as f:
        f.write(model_bytes)
    return True


def _keep_template(key, path, state_names):
    if key is None or key in _TEMPLATES:
        return
    try:
        template = _template_of(path, state_names)
    except Exception:
        template = None
    if template is None:
        return  # the next export traces again
    while len(_TEMPLATES) >= _MAX_TEMPLATES:
        _TEMPLATES.pop(next(iter(_TEMPLATES)))
    _TEMPLATES[key] = template


def export_onnx(gnn, path=None):
    """Write the estimator's trained (else pretrained) network as one ONNX file, INT8-quantised when
    ONNX Runtime's quantiser succeeds; store the path in `onnx_model_path` and return it."""
    from .predictive_nn import HAS_TORCH_PYG

    network = gnn.torch_model if gnn.torch_model is not None else gnn.pretrained_model
    if not HAS_TORCH_PYG or network is None:
        raise RuntimeError(_NO_NETWORK)
    import torch

    if path is None:
        path = _default_path(gnn)
    node_type, edge_type, can_map_edges = primary_types(gnn)
    # The same network over the same data is the file the last export wrote, when it is still there.
    inputs = _inputs_digest(torch, network, gnn, node_type, edge_type, can_map_edges, path)
    last = getattr(gnn, "_onnx_export_digest", None)
    if last and last.split(":")[0] == inputs and os.path.isfile(path) and _file_digest(path) == last.split(":")[1]:
        gnn.onnx_model_path = path
        return path
    features = np.asarray(gnn.features_dict[node_type])
    node_count, num_features = features.shape
    wrapper = _wrapper_class(torch)(network, node_type, edge_type, gnn.features_dict, gnn.edge_index_dict,
                                    can_map_edges)
    wrapper.eval()
    x = torch.zeros((node_count, num_features), dtype=torch.float32)
    pairs = gnn.edge_index_dict.get(tuple(edge_type), []) if can_map_edges else []
    edge_index = _edge_tensor(torch, pairs)
    key = _structure_key(torch, wrapper, num_features, _OPSET)
    quantised = None
    with _quiet_tools():
        real_x = torch.tensor(features, dtype=torch.float32)
        if not _export_from_template(torch, key, wrapper, real_x, edge_index, path):
            with torch.no_grad():
                torch.onnx.export(wrapper, (x, edge_index), path, input_names=["x", "edge_index"],
                                  output_names=["logits"],
                                  dynamic_shapes={"x": {0: torch.export.Dim.DYNAMIC},
                                                  "edge_index": {1: torch.export.Dim.DYNAMIC}},
                                  opset_version=_OPSET, dynamo=True, external_data=False,
                                  verbose=True if _asked_for("torch.onnx") else False)
            _keep_template(key, path, set(wrapper.state_dict()))
        try:
            from onnxruntime.quantization import QuantType, quantize_dynamic

            quant_path = path + ".quant"
            # Weights kept to 7 bits: ONNX Runtime adds u8 x s8 products in pairs saturated at 16 bits
            # on CPUs without VNNI, and a full-range pair overflows there.
            quantize_dynamic(model_input=path, model_output=quant_path, weight_type=QuantType.QInt8,
                             reduce_range=True)
            quantised = os.path.exists(quant_path)
            if quantised:
                os.replace(quant_path, path)
        except Exception as e:  # the float32 file stays the model
            quantised = e
    if quantised is True:
        print("Successfully dynamically quantized exported GNN model to INT8.")
    elif quantised is not None and quantised is not False:
        print(f"WARNING: Could not quantize ONNX model to INT8: {quantised}. Proceeding with FP32 model.")
    gnn.onnx_model_path = path
    with contextlib.suppress(AttributeError, TypeError):
        gnn._onnx_export_digest = f"{inputs}:{_file_digest(path)}"
    return path
