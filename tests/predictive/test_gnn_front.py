"""The GNN estimator: construction, the target property name, and fit's backends, notices,
warnings, refusal, validation scoring and requirement bypass."""

import subprocess
import sys
import threading
import types

import numpy as np
import pandas as pd
import pytest

import kelvo_duckdb.reasoners.predictive as package
from kelvo_duckdb import types as T
from kelvo_duckdb.reasoners.predictive import predictive as front
from kelvo_duckdb.reasoners.predictive import predictive_metrics as pm
from kelvo_duckdb.reasoners.predictive import predictive_numpy as pn
from kelvo_duckdb.reasoners.predictive.predictive_transformer import FallbackModel, PropertyTransformer

PKG = "kelvo_duckdb.reasoners.predictive"
NOTICE = (
    "Vesk GNN: torch/torch_geometric not available -- trained with the numpy backend. Same architecture (2-layer "
    "hetero SAGE, same per-relation message passing, same high/low-pass selection) and the same training "
    "objective; no GPU, and explain() is supported but slower."
)
FALLBACK_WARNING = (
    "WARNING: torch/torch_geometric not available -- falling back to a structure-blind 1-nearest-neighbor model "
    "over raw node features. This does NOT perform any graph message passing and is not equivalent to the "
    "requested GNN; predictions may differ materially from a real GNN trained on the same data."
)


def patch_module(monkeypatch, name, attr, value):
    """Sets `attr` on the module `name` of the package, standing an empty module in for one that is
    not importable here."""
    full = f"{PKG}.{name}"
    try:
        module = __import__(full, fromlist=["_"])
    except ModuleNotFoundError:
        module = types.ModuleType(full)
        monkeypatch.setitem(sys.modules, full, module)
    monkeypatch.setattr(module, attr, value, raising=False)
    return module


@pytest.fixture
def no_torch(monkeypatch):
    monkeypatch.setattr(front, "HAS_TORCH_PYG", False, raising=False)
    patch_module(monkeypatch, "predictive_nn", "HAS_TORCH_PYG", False)


class Recorder:
    def __init__(self, result=None, error=None):
        self.calls, self.result, self.error = [], result, error

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error:
            raise self.error
        return self.result


def stand_in_graph(model=None):
    return types.SimpleNamespace(model=model if model is not None else types.SimpleNamespace())


# ---- the package and construction ----------------------------------------------------------------


def test_the_package_and_facade_offer_gnn_and_the_transformer():
    from kelvo_duckdb.semantics.reasoners import predictive as facade

    assert package.GNN is front.GNN and package.PropertyTransformer is PropertyTransformer
    assert facade.GNN is front.GNN and facade.PropertyTransformer is PropertyTransformer
    assert not hasattr(package, "__all__")
    assert front.GNN.__bases__ == (object,)


def test_loading_the_front_imports_no_torch():
    code = (
        "import sys\n"
        "import kelvo_duckdb.reasoners.predictive as p\n"
        "from kelvo_duckdb.reasoners.predictive import predictive, predictive_metrics\n"
        "print(sorted(n for n in ('torch', 'torch_geometric') if n in sys.modules))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_defaults(no_torch):
    graph, train = stand_in_graph(), object()
    gnn = front.GNN(graph=graph, train=train)
    assert gnn.graph is graph and gnn.model is graph.model and gnn.train_rel is train and gnn.val_rel is None
    assert (gnn.task_type, gnn.eval_metric, gnn.eval_score, gnn.device) == ("binary_classification", None, None, "cpu")
    assert (gnn.seed, gnn.logic_weight, gnn.allow_fallback, gnn.logic_constraints) == (42, 0.1, False, None)
    assert gnn.hyperparams == {} and isinstance(gnn.property_transformer, PropertyTransformer)
    for field in ["torch_model", "numpy_model", "numpy_state", "backend", "pretrained_model", "fallback_model",
                  "pyg_data", "train_cname"]:
        assert getattr(gnn, field) is None, field
    for field in ["compiled_losses", "onnx_model_path"]:
        with pytest.raises(AttributeError):
            getattr(gnn, field)
    gnn.note = "kept"  # an instance __dict__
    assert vars(gnn) == {"note": "kept"}


def test_thirteen_positional_parameters_then_hyperparameters(no_torch):
    graph, pt, train, val, cons = stand_in_graph(), PropertyTransformer(), object(), object(), ["c"]
    gnn = front.GNN("db", "schema", graph, pt, train, val, "regression", " RMSE", "cuda:7", 7, cons, 0.5, True,
                    n_epochs=50, lr=0.001)
    assert gnn.property_transformer is pt and gnn.train_rel is train and gnn.val_rel is val
    assert (gnn.task_type, gnn.eval_metric, gnn.device, gnn.seed, gnn.logic_weight) == (
        "regression", "rmse", "cuda:7", 7, 0.5)
    assert gnn.logic_constraints is cons and gnn.allow_fallback is True
    assert gnn.hyperparams == {"n_epochs": 50, "lr": 0.001}
    assert not any("db" == v or "schema" == v for v in vars(gnn).values())
    with pytest.raises(TypeError):
        front.GNN(None, None, graph, None, train, None, "regression", None, "cpu", 1, None, 0.1, False, "extra")
    assert front.GNN(graph=graph, hidden_chanels=8).hyperparams == {"hidden_chanels": 8}  # unchecked


def test_estimators_have_their_own_names_and_dictionaries(no_torch):
    graph = stand_in_graph()
    a, b = front.GNN(graph=graph), front.GNN(graph=graph)
    assert a.gnn_name.startswith("gnn_") and a.gnn_name[4:].isdigit() and a.gnn_name != b.gnn_name
    fields = ["node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict", "hyperparams"]
    dicts = [getattr(g, f) for g in (a, b) for f in fields]
    assert len({id(d) for d in dicts}) == len(dicts) and all(d == {} for d in dicts)
    names = {front.GNN(graph=graph).gnn_name for _ in range(3)}  # one dies before the next is made
    assert len(names) == 3


def test_a_graph_without_a_model_is_refused():
    for call in (lambda: front.GNN(), lambda: front.GNN(graph=object())):
        with pytest.raises(AttributeError, match=r"^GNN: graph= is required, a Graph of the model's concepts"):
            call()


def test_help_says_what_each_parameter_takes_and_which_are_required():
    doc = front.GNN.__init__.__doc__
    required, optional = doc.split("Required:")[1].split("Optional:")
    named = lambda text: {line.split()[0].rstrip(",") for line in text.splitlines() if line.startswith("    ") and  # noqa: E731
                          not line.startswith("     ")}
    assert named(required) == {"graph", "train"}
    params = ["exp_database", "exp_schema", "graph", "property_transformer", "train", "validation", "task_type",
              "eval_metric", "device", "seed", "logic_constraints", "logic_weight", "allow_fallback"]
    assert named(optional) | {"exp_schema"} == (set(params) - {"graph", "train"}) | {"**hyperparams"}
    for option in ("hidden_channels", "n_epochs", "lr"):
        assert option in optional


def test_the_metric_is_checked_before_the_device(monkeypatch):
    resolve = Recorder(result="resolved")
    monkeypatch.setattr(front, "HAS_TORCH_PYG", True, raising=False)
    monkeypatch.setattr(front, "resolve_torch_device", resolve, raising=False)
    with pytest.raises(ValueError, match=r"^eval_metric='rmse' is a regression metric"):
        front.GNN(graph=stand_in_graph(), eval_metric="rmse", device="tpu")
    assert resolve.calls == []
    assert front.GNN(graph=stand_in_graph(), device="mps:1").device == "resolved"
    assert resolve.calls == [(("mps:1",), {})]
    resolve.error = ValueError("GNN(device='tpu') ...")
    with pytest.raises(ValueError, match=r"^GNN\(device="):
        front.GNN(graph=stand_in_graph(), device="tpu")


def test_with_torch_the_device_is_a_torch_device():
    torch = pytest.importorskip("torch", reason="the torch extra is not installed")
    nn = pytest.importorskip(f"{PKG}.predictive_nn", reason="the torch trainers are not part of this build")
    if not nn.HAS_TORCH_PYG:
        pytest.skip("torch_geometric does not import here")
    assert front.GNN(graph=stand_in_graph()).device == torch.device("cpu")


# ---- the target property name --------------------------------------------------------------------


def test_target_property_name(model):
    p = model.Concept("Person")
    model.Property(f"{p} has {T.Integer:label}")
    ns = types.SimpleNamespace
    assert front.get_target_property_name(model.select(p.id, p.label)) == "label"
    assert front.get_target_property_name(model.select(p.id)) is None
    assert front.get_target_property_name(ns(projections=[ns(), ns(expr=ns(name="label"))])) == "label"
    assert front.get_target_property_name(ns(projections=[ns(), ns(expr=ns())])) is None
    assert front.get_target_property_name(ns(projections=[ns(), ns(name="y")])) == "y"
    assert front.get_target_property_name(object()) is None
    assert front.get_target_property_name(None) is None


# ---- fit over a two-community graph ---------------------------------------------------------------

N = 12
EDGE = ("P", "to", "P")


def two_communities():
    """Twelve nodes in two cliques whose labels and features follow the community."""
    rng = np.random.default_rng(0)
    community = np.array([1] * 6 + [0] * 6)
    features = np.column_stack([community * 2.0 - 1.0, rng.normal(0, 0.3, N)])
    edges = [(i, j) for i in range(N) for j in range(N) if i != j and community[i] == community[j]]
    return community, features, edges


class Stage:
    """Stands in for data preparation: the graph above, ids 100 + index."""

    def __init__(self, monkeypatch, train_ids, val_ids, task="class"):
        community, features, edges = two_communities()
        self.community, self.features, self.edges = community, features, edges
        labels = community if task == "class" else community * 3.0 - 1.0  # -1.0 and 2.0
        self.train = pd.DataFrame({"id": [100 + i for i in train_ids], "label": labels[train_ids]})
        self.val = pd.DataFrame({"id": [100 + i for i in val_ids], "label": labels[val_ids]})
        self.prepared = 0
        self.inside = None
        monkeypatch.setattr(front, "prepare_gnn_data", self.prepare, raising=False)
        monkeypatch.setattr(front, "resolve_concept_name", lambda rel: "P" if rel is not None else None,
                            raising=False)
        monkeypatch.setattr(front, "get_df", self.get_df, raising=False)

    def prepare(self, gnn):
        self.prepared += 1
        gnn.node_to_idx["P"] = {100 + i: i for i in range(N)}
        gnn.idx_to_node["P"] = {i: 100 + i for i in range(N)}
        gnn.id_to_concept.update({100 + i: "P" for i in range(N)})
        gnn.features_dict["P"] = self.features
        gnn.edge_index_dict[EDGE] = list(self.edges)
        if self.inside:
            self.inside(gnn)

    def get_df(self, gnn, rel):
        if rel is None:
            return pd.DataFrame()
        return self.val if rel == "val" else self.train


TRAIN_IDS, VAL_IDS = [0, 1, 2, 6, 7, 8], [3, 4, 5, 9, 10, 11]


def make(model=None, **kwargs):
    kwargs.setdefault("train", "train")
    kwargs.setdefault("validation", "val")
    return front.GNN(graph=stand_in_graph(model if model is not None else StubModel()), **kwargs)


class StubModel:
    def __init__(self):
        self.flushes = 0

    def flush_and_evaluate(self):
        self.flushes += 1


def printed(capsys):
    return capsys.readouterr().out.splitlines()


@pytest.mark.parametrize(
    "task_type, metric, labels",
    [("binary_classification", "accuracy", "class"), ("regression", "rmse", "values")],
)
def test_array_backend_trains_prints_the_notice_and_scores(no_torch, monkeypatch, capsys, task_type, metric, labels):
    stage = Stage(monkeypatch, TRAIN_IDS, VAL_IDS, labels)
    model = StubModel()
    gnn = make(model, task_type=task_type, eval_metric=metric, n_epochs=30)
    assert gnn.fit() is None
    assert (gnn.backend, gnn.train_cname, gnn.compiled_losses, gnn.onnx_model_path) == ("numpy", "P", [], None)
    assert model.flushes == 1 and stage.prepared == 1 and gnn.torch_model is None
    ids = [100 + i for i in VAL_IDS]
    probs, predicted, values = pn.evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, "P",
                                                     task_type)
    truth = stage.val["label"].tolist()
    if labels == "class":
        expected = np.mean(np.array(predicted) == np.array(truth))
    else:
        expected = np.sqrt(np.mean((np.array(values) - np.array(truth)) ** 2))
        assert min(values) < 0  # negative targets come back unclipped
    assert gnn.eval_score == pytest.approx(expected, abs=1e-12)
    assert printed(capsys) == [NOTICE, f"Vesk validation {metric}: {expected:.6f}"]


def test_array_backend_arguments_and_high_pass_switch(no_torch, monkeypatch, capsys):
    stage = Stage(monkeypatch, TRAIN_IDS, VAL_IDS)
    other = ("P", "knows", "P")
    homophily = Recorder({EDGE: 0.3, other: 0.31})
    monkeypatch.setattr(pn, "classify_relationship_homophily_numpy", homophily)
    train = Recorder(("net", "state"))
    monkeypatch.setattr(pn, "train_gnn_numpy", train)
    compile_ = Recorder(["t1", "t2"])
    patch_module(monkeypatch, "predictive_logic", "compile_logic_constraints", compile_)
    query = types.SimpleNamespace(projections=[types.SimpleNamespace(), types.SimpleNamespace(name="label")])
    gnn = make(train=query, validation=None, seed=9, logic_weight=0.25, lr=0.5)
    gnn.fit()
    (args, kwargs), = train.calls
    assert args == (gnn.features_dict, gnn.edge_index_dict, args[2], args[3], "P", "binary_classification",
                    gnn.node_to_idx, gnn.hyperparams, gnn.id_to_concept)
    assert kwargs == {"relation_high_pass": {EDGE: True, other: False}, "seed": 9, "logic_losses": ["t1", "t2"],
                      "logic_weight": 0.25, "threads": 0}
    # the homophily test reads the training split's labels by row, none for the other nodes
    (labels, edges), _ = homophily.calls[0]
    expect = np.full(N, -1)
    expect[TRAIN_IDS] = stage.community[TRAIN_IDS]
    assert list(labels) == ["P"] and labels["P"].tolist() == expect.tolist() and edges is gnn.edge_index_dict
    assert (gnn.numpy_model, gnn.numpy_state, gnn.compiled_losses) == ("net", "state", ["t1", "t2"])
    assert compile_.calls == [((gnn.model, "P", "label", gnn.node_to_idx, None), {"backend": "numpy"})]
    assert printed(capsys) == [NOTICE + " 2 logic constraint(s) enforced."]


def test_torch_backend_arguments_and_scoring(monkeypatch, capsys):
    Stage(monkeypatch, TRAIN_IDS, VAL_IDS)
    monkeypatch.setattr(front, "HAS_TORCH_PYG", True, raising=False)
    monkeypatch.setattr(front, "resolve_torch_device", lambda d: f"device({d})", raising=False)
    train = Recorder(("torch net", "pyg data"))
    monkeypatch.setattr(front, "train_gnn_local", train, raising=False)
    patch_module(monkeypatch, "predictive_logic", "compile_logic_constraints", Recorder([]))
    evaluate = Recorder(([0.9] * 3 + [0.1] * 3, ["1", "1", "0", "0", "0", "0"], [0.0] * 6))
    patch_module(monkeypatch, "predictive_nn", "evaluate_gnn_local", evaluate)
    gnn = make(eval_metric="accuracy", allow_fallback=True, hidden_channels=4)
    gnn.pretrained_model = "encoder"
    gnn.fit()
    (args, kwargs), = train.calls
    assert args[4:] == ("P", "binary_classification", gnn.node_to_idx, {"hidden_channels": 4}, gnn.id_to_concept)
    assert args[2] is not None and kwargs == {"pretrained_model": "encoder", "logic_losses": [], "logic_weight": 0.1,
                                              "device": "device(cpu)", "seed": 42}
    assert (gnn.backend, gnn.torch_model, gnn.pyg_data, gnn.fallback_model) == ("torch", "torch net", "pyg data",
                                                                                  None)
    assert evaluate.calls[0][0][:2] == ("torch net", "pyg data") and evaluate.calls[0][0][2] == [103, 104, 105, 109,
                                                                                              110, 111]
    # truth integers, predictions texts: aligned into one domain first, else nothing would match
    assert printed(capsys) == [f"Vesk validation accuracy: {5 / 6:.6f}"]


def test_fallback_trains_on_the_labelled_known_nodes(no_torch, monkeypatch, capsys):
    stage = Stage(monkeypatch, TRAIN_IDS, VAL_IDS)
    stage.train = pd.concat([stage.train, pd.DataFrame({"id": [999, 105], "label": [1, None]})])
    triple = Recorder(([0.5] * 6, [1, 1, 1, 0, 0, 0], [0.0] * 6))
    patch_module(monkeypatch, "predictive_predict", "predictions_fallback", triple)
    gnn = make(eval_metric="macro_f1", allow_fallback=True)
    gnn.fit()
    model = gnn.fallback_model
    assert gnn.backend == "nearest-neighbour" and isinstance(model, FallbackModel) and model.is_fit
    np.testing.assert_array_equal(model.train_X, stage.features[TRAIN_IDS])
    assert model.train_y.tolist() == [1, 1, 1, 0, 0, 0]
    assert triple.calls == [((gnn, [100 + i for i in VAL_IDS], "P"), {})]
    assert printed(capsys) == [FALLBACK_WARNING, "Vesk validation macro_f1: 1.000000"]


def test_fallback_with_no_usable_training_row_stays_unfitted(no_torch, monkeypatch, capsys):
    stage = Stage(monkeypatch, TRAIN_IDS, VAL_IDS)
    stage.train = pd.DataFrame({"id": [999], "label": [1]})
    gnn = make(allow_fallback=True)
    gnn.fit()
    assert gnn.fallback_model.is_fit is False
    assert printed(capsys) == [FALLBACK_WARNING, "WARNING: X_train is empty!"]


def test_the_fallback_refuses_unless_asked(no_torch):
    gnn = make()
    with pytest.raises(RuntimeError) as info:
        gnn._fit_fallback(pd.DataFrame(), pd.DataFrame(), "P")
    lines = str(info.value).split("\n")
    assert len(lines) == 9 and lines[1] == lines[3] == lines[7] == ""
    assert lines[0] == ("GNN requires torch and torch_geometric, which are not importable here, and the "
                        "structure-blind fallback was not requested.")
    assert lines[2].startswith("The fallback is a 1-nearest-neighbor model over raw node features.")
    assert lines[2].endswith("a run that silently substitutes it exits 0 and prints an authoritative-looking table.")
    assert lines[4] == "  pip install 'kelvo-duckdb[gnn]'  -- installs torch/torch_geometric, and is"
    assert lines[5] == " " * 38 + "the fix on any normal machine."
    assert lines[6] == "  GNN(..., allow_fallback=True)    -- proceed with 1-NN anyway, deliberately."
    assert lines[4].index("installs") == 38 and lines[4].index("--") == lines[6].index("--") == 35
    assert lines[8].startswith("In a browser (Pyodide/wasm) the first option does not exist")
    assert lines[8].endswith("and its numbers are 1-NN numbers.")


@pytest.mark.parametrize("resolvable", [True, False])
def test_constraints_that_compile_to_nothing_warn_once_at_the_callers_line(no_torch, monkeypatch, capsys,
                                                                           resolvable):
    Stage(monkeypatch, TRAIN_IDS, VAL_IDS)
    compile_ = Recorder([])
    patch_module(monkeypatch, "predictive_logic", "compile_logic_constraints", compile_)
    if not resolvable:
        monkeypatch.setattr(front, "resolve_concept_name", lambda rel: None)
    query = types.SimpleNamespace(projections=[types.SimpleNamespace(), types.SimpleNamespace(name="label")])
    gnn = make(train=query, logic_constraints=["a", "b", "c"])
    with pytest.warns(RuntimeWarning) as record:
        gnn.fit()
    assert len(record) == 1 and record[0].filename == __file__
    assert str(record[0].message) == ("vesk: 3 logic constraint(s) compiled to no loss term and are NOT being "
                                      "enforced -- this model trains unconstrained.")
    assert len(compile_.calls) == (1 if resolvable else 0) and gnn.compiled_losses == []
    assert printed(capsys) == [NOTICE]


# ---- validation scoring ---------------------------------------------------------------------------


def fitted(monkeypatch, metric, triple=None, error=None):
    """An estimator whose array network is stood in for, scored on `val`."""
    gnn = make(eval_metric=metric)
    gnn.numpy_model, gnn.numpy_state = "net", "state"
    gnn.node_to_idx["P"] = {}
    monkeypatch.setattr(pn, "evaluate_gnn_numpy", Recorder(triple, error))
    return gnn


@pytest.mark.parametrize(
    "metric, val, triple, error, line, score",
    [
        ("roc_auc", pd.DataFrame({"id": [1, 2], "y": [1, 1]}), ([0.2, 0.9], [0, 1], [0, 0]), None,
         "Vesk validation roc_auc: not computable on this validation split", None),
        ("accuracy", pd.DataFrame({"id": [1, 2], "y": ["1", "0"]}), ([0.9, 0.1], [1, 1], [0, 0]), None,
         "Vesk validation accuracy: 0.500000", 0.5),
        ("accuracy", pd.DataFrame({"id": [], "y": []}), None, None,
         "Vesk eval_metric: validation split is empty; accuracy not computed", 0.3),
        ("accuracy", pd.DataFrame(), None, None,
         "Vesk eval_metric: validation split is empty; accuracy not computed", 0.3),
        ("accuracy", pd.DataFrame({"id": [1]}), ([0.5], [1], [0.0]), None,
         "Vesk eval_metric: could not compute accuracy (IndexError: single positional indexer is out-of-bounds)", 0.3),
        ("f1", pd.DataFrame({"id": [1], "y": [1]}), None, KeyError("P"),
         "Vesk eval_metric: could not compute f1 (KeyError: 'P')", 0.3),
    ],
)
def test_scoring_lines_never_raise(no_torch, monkeypatch, capsys, metric, val, triple, error, line, score):
    gnn = fitted(monkeypatch, metric, triple, error)
    gnn.train_cname = "P"
    gnn.eval_score = 0.3
    gnn._evaluate_on_validation(val, "P")
    assert gnn.eval_score == score
    assert printed(capsys) == [line]


def test_no_metric_prints_nothing(no_torch, monkeypatch, capsys):
    gnn = fitted(monkeypatch, None, error=AssertionError("never called"))
    gnn._evaluate_on_validation(pd.DataFrame({"id": [1], "y": [1]}), "P")
    assert gnn.eval_score is None and printed(capsys) == []


def test_scoring_takes_the_first_concept_without_a_training_concept(no_torch, monkeypatch, capsys):
    gnn = fitted(monkeypatch, "accuracy", ([0.9], [1], [0.0]))
    gnn.node_to_idx["Q"] = {}
    gnn._evaluate_on_validation(pd.DataFrame({"id": [7], "y": [1]}), None)
    assert pn.evaluate_gnn_numpy.calls[0][0][2:] == ([7], gnn.node_to_idx, "P", "binary_classification")
    gnn = fitted(monkeypatch, "accuracy", ([0.9], [1], [0.0]))
    gnn.node_to_idx.clear()
    gnn._evaluate_on_validation(pd.DataFrame({"id": [7], "y": [1]}), None)
    assert printed(capsys) == ["Vesk validation accuracy: 1.000000", "Vesk eval_metric: could not compute accuracy "
                               "(StopIteration: )"]


# ---- the requirement bypass -----------------------------------------------------------------------


@pytest.fixture
def violated(model):
    p = model.Concept("Person", identify_by={"pid": T.Integer})
    model.Property(f"{p} has {T.Integer:age}")
    model.where().define(p.new(pid=1, age=-3))
    model.require(p.age >= 0, name="adult")
    with pytest.raises(ValueError, match="adult"):
        model.check_requirements()
    return model


def test_the_bypass_holds_for_the_fitting_thread_only(no_torch, monkeypatch, violated):
    stage = Stage(monkeypatch, TRAIN_IDS, VAL_IDS)
    seen = {}

    person = violated._concepts["Person"]

    def query():
        return violated.select(person.pid, person.age).to_df()

    def inside(gnn):
        seen["here"] = query()  # the fitting thread reads past the violated requirement
        other = threading.Thread(target=lambda: seen.setdefault("other", capture(query)))
        other.start()
        other.join()

    stage.inside = inside
    make(violated).fit()
    assert seen["here"].values.tolist() == [[1, -3]]
    assert isinstance(seen["other"], ValueError) and "adult" in str(seen["other"])
    with pytest.raises(ValueError, match="adult"):
        violated.check_requirements()
    assert not hasattr(violated, "_bypass_requirements")


def capture(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - the thread hands its error back
        return e
    return None


def test_the_bypass_is_restored_after_a_failing_fit(no_torch, monkeypatch, violated):
    stage = Stage(monkeypatch, TRAIN_IDS, VAL_IDS)
    stage.inside = lambda gnn: (_ for _ in ()).throw(LookupError("prepare failed"))
    with pytest.raises(LookupError, match="prepare failed"):
        make(violated).fit()
    with pytest.raises(ValueError, match="adult"):
        violated.check_requirements()
    violated._bypass_requirements = True
    stage.inside = None
    make(violated).fit()
    assert violated._bypass_requirements is True
    violated.check_requirements()


@pytest.mark.parametrize("before", [None, True, False])
def test_a_stand_in_model_gets_its_bypass_attribute_back(no_torch, monkeypatch, before):
    stage = Stage(monkeypatch, TRAIN_IDS, VAL_IDS)
    model = StubModel()
    if before is not None:
        model._bypass_requirements = before
    stage.inside = lambda gnn: seen.append(model._bypass_requirements)
    seen = []
    make(model).fit()
    assert seen == [True] and model._bypass_requirements is bool(before)
