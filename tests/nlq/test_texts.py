"""The texts the generator reads: error translation, the schema text, and the selection of
worked examples (by word overlap, and by embeddings on a tiny model built here)."""

import json
import os

import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import types as T
from kelvo_duckdb.nlq import SandboxExecutionError, load_corpus, select_few_shot_examples, serialize_model_schema
from kelvo_duckdb.nlq.error_translation import translate_error
from kelvo_duckdb.nlq.schema import _GRAPH_ALGORITHM_METHODS

LATERAL_NOTE = "\n\nKelvo note: a correlated aggregate/window function referencing an outer concept isn't supported"


@pytest.mark.parametrize("exc, with_model, text", [
    (SandboxExecutionError("as is Customer_3"), False, "as is Customer_3"),
    (ZeroDivisionError("division by zero"), False, "ZeroDivisionError: division by zero"),
    (ValueError("Customer_12 and query_4 stay"), False, "ValueError: Customer_12 and query_4 stay"),
    (ValueError("Customer_12 joins query_4, union_5, intersect_6, except_7"), True,
     "ValueError: `Customer` (your `.ref()` of it) joins an internal intermediate query, an internal intermediate "
     "query, an internal intermediate query, an internal intermediate query"),
    (ValueError("customer_2 Thing_3 grp_key_1 Customer_x"), True,
     "ValueError: customer_2 Thing_3 grp_key_1 Customer_x"),
    (ValueError('Table "vesk_query_[select a b]" missing; also vesk_query_[x y" here'), False,
     "ValueError: Table <compiled query> missing; also <compiled query> here"),
    (ValueError('pre Failed to bind dynamic query: {"exception_message": "bad \\"Order_2\\"", "position": 12} tail'),
     True, "ValueError: pre syntax error in the compiled SQL: bad \"`Order` (your `.ref()` of it)\" (position 12)"),
    (ValueError('Failed to bind dynamic query: {"exception_message": "bad", "position": 0}'), False,
     "ValueError: syntax error in the compiled SQL: bad"),
    (ValueError('Failed to bind dynamic query: {"exception_message": ""}'), False,
     'ValueError: Failed to bind dynamic query: {"exception_message": ""}'),
    (ValueError("Failed to bind dynamic query: {not json}"), False,
     "ValueError: Failed to bind dynamic query: {not json}"),
])
def test_translation_rewrites_in_the_users_vocabulary(shop_model, exc, with_model, text):
    assert translate_error(exc, shop_model if with_model else None) == text


def test_at_most_one_note_the_first_that_matches():
    both = ValueError("LATERAL join cannot contain window functions; Cannot join the WCOJ result back to concept X")
    text = translate_error(both)
    assert text.startswith("ValueError: LATERAL") and text.count("Kelvo note:") == 1 and LATERAL_NOTE in text
    assert "Kelvo note" not in translate_error(ValueError("LATERAL join"))


class FakeGraph:
    """What the schema text reads of a graph."""

    def __init__(self, node, edge, directed, weighted):
        self._node_concept, self._edge_concept, self.directed, self.weighted = node, edge, directed, weighted


def test_the_schema_text_lists_concepts_members_and_graphs_in_declaration_order():
    m = kd.Model("schema")
    try:
        assert serialize_model_schema(m) == "(this model declares no concepts)\n"
        zeta = m.Concept("Zeta", identify_by={"b": T.Integer, "a": T.String})
        alpha = m.Concept("Alpha")
        m.Property(f"{zeta} points at {alpha:alpha}")
        lines = ["Concept Zeta  (identity: b, a)", "    Zeta.b -> Integer", "    Zeta.a -> String",
                 "    Zeta.alpha -> Alpha   (relationship)", "", "Concept Alpha", "    (no properties declared)"]
        assert serialize_model_schema(m, graphs={}) == "\n".join(lines) + "\n"
        graphs = {"g": FakeGraph(zeta, alpha, True, False), 7: FakeGraph(alpha, zeta, 0, 1)}
        text = serialize_model_schema(m, graphs=graphs)
        assert text.startswith("\n".join(lines) + "\n\nGraph g  (directed, unweighted; nodes: Zeta, edges: Alpha)\n"
                               "    g.Node.ref(...) / g.Edge.ref(...) -- reference the concepts above\n"
                               "    Call an algorithm like a relationship inside where(...), e.g. g.pagerank()"
                               "(node_ref, score_ref). Available: num_nodes, num_edges, neighbor,")
        assert "\n\nGraph 7  (undirected, weighted; nodes: Alpha, edges: Zeta)\n" in text
        assert text.endswith("label_propagation\n") and len(_GRAPH_ALGORITHM_METHODS) == 36
        assert text.count(", ".join(_GRAPH_ALGORITHM_METHODS)) == 2
    finally:
        m.con.close()


@pytest.fixture
def corpus_dir(tmp_path):
    files = {"a.py": "o = Order.ref()", "b.py": "x = OrderedDict()", "c.py": "c = Customer.ref()", "d.py": "p = 1"}
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    corpus = {
        "_meta": [{"id": 0, "question": "ignored", "file": "missing.py"}],
        "shop": [
            {"id": 1, "question": "Which orders, (largest) first?", "file": "a.py", "title": "Orders"},
            {"id": 2, "question": "List ordered things", "file": "b.py"},
            {"id": 3, "question": "Which customers live in Oslo?", "file": "c.py"},
        ],
        "misc": [{"id": 1, "question": "which customers ordered", "file": "d.py"}],
    }
    path = tmp_path / "corpus.json"
    path.write_text(json.dumps(corpus))
    return str(tmp_path), str(path)


def titles(examples):
    return [(e["suite"], e["title"]) for e in examples]


@pytest.mark.parametrize("options, expected", [
    ({"question": "Which customers?"}, [("shop", 3), ("misc", 1), ("shop", "Orders"), ("shop", 2)]),
    ({"question": ""}, [("shop", "Orders"), ("shop", 2), ("shop", 3), ("misc", 1)]),
    ({"question": "largest orders, please", "k": 2}, [("shop", "Orders"), ("shop", 2)]),
    ({"question": "Which customers?", "suites": ["misc"]}, [("misc", 1)]),
    ({"question": "Which customers?", "known_concepts": ["Order"]}, [("shop", "Orders")]),
    ({"question": "Which customers?", "known_concepts": []}, []),
    ({"question": "x", "k": 0}, []),
])
def test_lexical_selection_ranks_stably_and_filters_after_reading(corpus_dir, options, expected):
    base, path = corpus_dir
    corpus = load_corpus(path)
    assert titles(select_few_shot_examples(corpus, base, **options)) == expected


def test_selection_reads_files_whole_and_refuses_an_unknown_method(corpus_dir):
    base, path = corpus_dir
    corpus = load_corpus(path)
    first, = select_few_shot_examples(corpus, base, question="orders largest", k=1)
    assert first == {"suite": "shop", "title": "Orders", "question": "Which orders, (largest) first?",
                     "code": "o = Order.ref()"}
    with pytest.raises(ValueError, match=r"^unknown method 'bm25'; expected 'lexical' or 'embeddings'$"):
        select_few_shot_examples(corpus, base, method="bm25")
    corpus["shop"].append({"id": 9, "question": "x", "file": "gone.py"})
    with pytest.raises(FileNotFoundError):
        select_few_shot_examples(corpus, base, known_concepts=["Nothing"])


def test_embeddings_without_the_package_say_how_to_install_it(corpus_dir, monkeypatch):
    import sys

    from kelvo_duckdb.nlq import corpus as corpus_module

    monkeypatch.setitem(sys.modules, "sentence_transformers", None)
    monkeypatch.setattr(corpus_module, "_MODEL_CACHE", {})
    with pytest.raises(ImportError, match="requires the 'sentence-transformers' package"):
        select_few_shot_examples({}, corpus_dir[0], method="embeddings")


@pytest.fixture(scope="module")
def tiny_embedder(tmp_path_factory):
    """A sentence-transformers model small enough to build here: a two-layer BERT over a
    word-level vocabulary, mean pooled. Nothing is downloaded."""
    pytest.importorskip("sentence_transformers", reason="embeddings need the optional 'nlq' extra")
    os.environ.setdefault("HF_HUB_OFFLINE", "1")
    import torch
    from sentence_transformers import SentenceTransformer
    from sentence_transformers.sentence_transformer import modules as models
    from transformers import BertConfig, BertModel, BertTokenizerFast

    torch.manual_seed(0)
    path = tmp_path_factory.mktemp("embedder")
    words = "which customers live in oslo orders largest first list ordered things ? , ( )".split()
    vocab = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"] + words
    (path / "vocab.txt").write_text("\n".join(vocab) + "\n")
    BertTokenizerFast(vocab_file=str(path / "vocab.txt")).save_pretrained(str(path / "bert"))
    config = BertConfig(vocab_size=len(vocab), hidden_size=16, num_hidden_layers=2, num_attention_heads=2,
                        intermediate_size=32, max_position_embeddings=64)
    BertModel(config).save_pretrained(str(path / "bert"))
    word = models.Transformer(str(path / "bert"))
    pooling = models.Pooling(word.get_embedding_dimension(), pooling_mode="mean")
    SentenceTransformer(modules=[word, pooling], device="cpu").save(str(path / "st"))
    return str(path / "st")


def test_embeddings_rank_by_cosine_and_encode_a_corpus_once(corpus_dir, tiny_embedder, monkeypatch):
    import numpy

    from kelvo_duckdb.nlq import corpus as corpus_module

    base, path = corpus_dir
    corpus = load_corpus(path)
    model = corpus_module._get_embedding_model(tiny_embedder)
    calls = []
    real = model.encode
    monkeypatch.setattr(model, "encode", lambda texts, **kw: calls.append(list(texts)) or real(texts, **kw))
    question = "Which customers live in Oslo?"
    chosen = select_few_shot_examples(corpus, base, question=question, method="embeddings",
                                      embedding_model=tiny_embedder)
    entries = [(s, e) for s, es in corpus.items() if not s.startswith("_") for e in es]
    q = real([question], normalize_embeddings=True)[0]
    vectors = real([e["question"] for _, e in entries], normalize_embeddings=True)
    expected = sorted(range(len(entries)), key=lambda i: -float(numpy.dot(q, vectors[i])))
    assert [(e["suite"], e["question"]) for e in chosen] == \
        [(entries[i][0], entries[i][1]["question"]) for i in expected]
    assert chosen[0]["question"] == question
    select_few_shot_examples(corpus, base, question="orders", method="embeddings", embedding_model=tiny_embedder)
    assert calls[0] == [e["question"] for _, e in entries] and calls[1:] == [[question], ["orders"]]
    select_few_shot_examples(load_corpus(path), base, method="embeddings", embedding_model=tiny_embedder)
    assert len(calls[3]) == len(entries)  # an equal corpus that is another object is encoded again
