"""Worked examples for the prompt: a corpus of question and code pairs, ranked against a new
question by word overlap or by sentence embeddings."""

import json
import os
import re

__all__ = ["load_corpus", "select_few_shot_examples"]

_DEFAULT_EMBEDDING_MODEL = "all-MiniLM-L6-v2"
_MODEL_CACHE = {}
# (id(corpus), model name) -> (corpus, table): the entry keeps its corpus alive and is matched by
# identity, so a later object at a reused address is never taken for it.
_EMBEDDING_CACHE = {}

_TRIM = ".,?()"


def load_corpus(path):
    with open(path) as f:
        return json.load(f)


def _iter_entries(corpus):
    for suite, entries in corpus.items():
        if suite.startswith("_"):
            continue
        for entry in entries:
            yield suite, entry


def _words(text):
    return {piece.strip(_TRIM).lower() for piece in text.split() if len(piece) > 3}


def _score(question, candidate):
    return len(_words(question) & _words(candidate))


def _references_any_concept(code, concept_names):
    return any(re.search(r"\b" + re.escape(name) + r"\b", code) for name in concept_names)


def _get_embedding_model(name):
    if name not in _MODEL_CACHE:
        try:
            from sentence_transformers import SentenceTransformer
        except ImportError as exc:
            raise ImportError("method='embeddings' requires the 'sentence-transformers' package. Install it with "
                              "`pip install kelvo-duckdb[nlq]` or `pip install sentence-transformers`.") from exc
        _MODEL_CACHE[name] = SentenceTransformer(name)
    return _MODEL_CACHE[name]


def _get_corpus_embeddings(corpus, model_name):
    key = (id(corpus), model_name)
    cached = _EMBEDDING_CACHE.get(key)
    if cached is not None and cached[0] is corpus:
        return cached[1]
    model = _get_embedding_model(model_name)
    entries = list(_iter_entries(corpus))
    vectors = model.encode([entry["question"] for _, entry in entries], normalize_embeddings=True)
    table = {}
    for (suite, entry), vector in zip(entries, vectors):
        table[(suite, entry["id"])] = vector
    _EMBEDDING_CACHE[key] = (corpus, table)
    return table


def select_few_shot_examples(corpus, base_dir, question="", k=6, suites=None, method="lexical",
                             embedding_model=_DEFAULT_EMBEDDING_MODEL, known_concepts=None):
    """At most `k` examples, the most relevant to `question` first."""
    candidates = [(s, e) for s, e in _iter_entries(corpus) if suites is None or s in suites]
    if method == "lexical":
        ranked = sorted(candidates, key=lambda c: _score(question, c[1]["question"]), reverse=True)
    elif method == "embeddings":
        import numpy
        model = _get_embedding_model(embedding_model)
        table = _get_corpus_embeddings(corpus, embedding_model)
        query = model.encode([question], normalize_embeddings=True)[0]
        ranked = sorted(candidates, key=lambda c: float(numpy.dot(query, table[(c[0], c[1]["id"])])), reverse=True)
    else:
        raise ValueError("unknown method " + repr(method) + "; expected 'lexical' or 'embeddings'")
    concept_filter = set(known_concepts) if known_concepts is not None else None
    examples = []
    for suite, entry in ranked:
        if len(examples) >= k:
            break
        with open(os.path.join(base_dir, entry["file"])) as f:
            code = f.read()
        if concept_filter is not None and not _references_any_concept(code, concept_filter):
            continue
        examples.append({
            "suite": suite, "title": entry["title"] if "title" in entry else entry["id"],
            "question": entry["question"], "code": code
        })
    return examples
