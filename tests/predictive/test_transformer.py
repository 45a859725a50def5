"""The property feature transformer: fitting and applying against an encoder written here from the
encoding rules, on pandas and Arrow rows alike; its JSON for the engine; its refusals."""

import datetime as dt
import json
import math

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import kelvo_duckdb as kd
from kelvo_duckdb import Date, Float, Integer, String
from kelvo_duckdb.reasoners.predictive import predictive_transformer as pt


@pytest.fixture(scope="module")
def refs():
    m = kd.Model("transformer")
    person = m.Concept("Person", identify_by={"id": Integer})
    for decl in (f"{person} is {Integer:age}", f"{person} has {String:segment}", f"{person} joined {Date:joined}",
                 f"{person} wrote {String:note}", f"{person} scores {Float:score}", f"{person} lives in {String:city}"):
        m.Property(decl)
    company = m.Concept("Company", identify_by={"id": Integer})
    m.Property(f"{company} is {Integer:age}")
    out = {("Person", n): getattr(person, n) for n in ("age", "segment", "joined", "note", "score", "city")}
    out[("Company", "age")] = company.age
    yield out
    m.con.close()


# ---- the reference encoder: plain Python over lists of values ------------------------------------

def ref_hash(word):
    h = 5381
    for b in word.encode("utf-8", "replace"):
        h = (h * 33 + (b - 256 if b >= 128 else b)) & 0xFFFFFFFF
    return h - 2**32 if h >= 2**31 else h


def ref_date(v):
    if isinstance(v, dt.date):
        return v
    try:
        return dt.date.fromisoformat(v)
    except (TypeError, ValueError):
        return None


def reference(config, concept, columns, n, state=None):
    """The matrix and the state (stats, maps, dims) for `columns` (name -> list of values);
    `state` given means applying it instead of fitting."""
    fit = state is None
    state = state or {"continuous_stats": {}, "category_maps": {}, "text_dims": {}}
    features = {}

    def mine(kind):
        return [col for cpt, col in config.get(kind, []) if cpt == concept and col in columns]

    for col in mine("continuous") + mine("integer"):
        vals = [0.0 if v is None else float(v) for v in columns[col]]
        if fit:
            mean = math.fsum(vals) / n if n else math.nan
            std = math.sqrt(math.fsum((v - mean) ** 2 for v in vals) / n) if n else math.nan
            state["continuous_stats"][(concept, col)] = (mean, std or 1.0)
        mean, std = state["continuous_stats"].get((concept, col), (0.0, 1.0))
        features[col] = np.array([(v - mean) / std for v in vals])
    for col in mine("category"):
        texts = ["missing" if v is None else str(v) for v in columns[col]]
        if fit:
            state["category_maps"][(concept, col)] = {t: i for i, t in enumerate(sorted(set(texts)))}
        codes = state["category_maps"].get((concept, col), {})
        features[col] = np.array([codes.get(t, 0) for t in texts], dtype=np.int64)
    for col in mine("datetime"):
        days = [ref_date(v) for v in columns[col]]
        features[col + "_year"] = np.array([((d.year if d else 2000) - 2000) / 10.0 for d in days])
        features[col + "_month"] = np.array([((d.month if d else 1) - 1) / 12.0 for d in days])
        features[col + "_day"] = np.array([((d.day if d else 1) - 1) / 31.0 for d in days])
        features[col + "_dayofweek"] = np.array([(d.weekday() if d else 0) / 7.0 for d in days])
    for col in mine("text"):
        texts = ["" if v is None else str(v) for v in columns[col]]
        if fit:
            state["text_dims"][(concept, col)] = 16
        if (concept, col) in state["text_dims"]:
            counts = np.zeros((n, 16))
            for i, t in enumerate(texts):
                for w in t.lower().split():
                    counts[i, ref_hash(w) % 16] += 1.0
            for i in range(16):
                features[f"{col}_dim_{i}"] = counts[:, i]
    if not features:
        return np.zeros((n, 1)), state
    return np.column_stack([features[k] for k in sorted(features)]), state


def make_transformer(refs, config):
    return pt.PropertyTransformer(**{kind: [refs[e] for e in entries] for kind, entries in config.items()})


def as_frame(columns, kind):
    df = pd.DataFrame(columns)
    return pa.Table.from_pandas(df, preserve_index=False) if kind == "arrow" else df


def fitted_state(t):
    return {"continuous_stats": dict(t.continuous_stats), "category_maps": dict(t.category_maps),
            "text_dims": dict(t.text_dims)}


def assert_same(got, want):
    assert got.dtype == want.dtype
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def assert_same_state(got, want):
    assert got["category_maps"] == want["category_maps"]
    assert got["text_dims"] == want["text_dims"]
    assert list(got["continuous_stats"]) == list(want["continuous_stats"])
    for key, pair in want["continuous_stats"].items():
        np.testing.assert_allclose(got["continuous_stats"][key], pair, rtol=1e-12)


NOTES = ["Abc abc", "", None, "  x\ty  X ", "one two three four five six seven eight nine ten eleven"]

CASES = {
    "category B before a, NULL as missing": (
        {"category": [("Person", "segment")]},
        {"segment": ["a", "B", None, "a", "B"]},
        lambda m, s: s["category_maps"][("Person", "segment")] == {"B": 0, "a": 1, "missing": 2}
        and m.dtype == np.int64 and m[:, 0].tolist() == [1, 0, 2, 1, 0]),
    "constant continuous": (
        {"continuous": [("Person", "score")]},
        {"score": [2.5] * 5},
        lambda m, s: s["continuous_stats"][("Person", "score")] == (2.5, 1.0) and not m.any()),
    "integer with a null": (
        {"integer": [("Person", "age")]},
        {"age": pd.array([30, None, 50, 40, 30], dtype="Int64")},
        lambda m, s: s["continuous_stats"][("Person", "age")][0] == pytest.approx(30.0)),
    "datetime unparsed and 2010-01-01": (
        {"datetime": [("Person", "joined")]},
        {"joined": ["2010-01-01", "not a date", "2021-06-15", None, "2010-01-01"]},
        # day, dayofweek, month, year: 2010-01-01 was a Friday
        lambda m, s: m[0].tolist() == [0.0, 4 / 7, 0.0, 1.0] and not m[1].any() and m.shape == (5, 4)),
    "hashed text, Abc abc in bucket 11": (
        {"text": [("Person", "note")]},
        {"note": NOTES},
        lambda m, s: m[0, 3] == 2.0 and m[0].sum() == 2.0 and not m[1].any() and not m[2].any()
        and s["text_dims"] == {("Person", "note"): 16}),
    "note_dim_10 before note_dim_2, age first": (
        {"text": [("Person", "note")], "continuous": [("Person", "age")]},
        {"note": NOTES, "age": [1, 2, 3, 4, 5]},
        # keys: age, note_dim_0, note_dim_1, note_dim_10, ...: column 3 counts bucket 10
        lambda m, s: m.shape == (5, 17) and m[4, 3] == np.bincount(
            [ref_hash(w) % 16 for w in NOTES[4].split()], minlength=16)[10]),
    "another concept's property": (
        {"continuous": [("Company", "age"), ("Person", "score")]},
        {"age": [1, 2, 3, 4, 5], "score": [1.0, 2.0, 3.0, 4.0, 6.0]},
        lambda m, s: list(s["continuous_stats"]) == [("Person", "score")] and m.shape == (5, 1)),
    "an absent column": (
        {"category": [("Person", "city")], "continuous": [("Person", "score")]},
        {"age": [1, 2, 3, 4, 5]},
        lambda m, s: m.shape == (5, 1) and m.dtype == np.float64 and not m.any() and s == {
            "continuous_stats": {}, "category_maps": {}, "text_dims": {}}),
    "one name as continuous and category": (
        {"continuous": [("Person", "segment")], "category": [("Person", "segment")]},
        {"segment": ["2", "1", "2", None, "1"]},
        lambda m, s: m.dtype == np.int64 and ("Person", "segment") in s["continuous_stats"]),
}


def plain_columns(columns):
    return {k: [None if v is pd.NA else v for v in list(vals)] for k, vals in columns.items()}


@pytest.mark.parametrize("kind", ["pandas", "arrow"])
@pytest.mark.parametrize("case", list(CASES))
def test_fit_transform_matches_the_reference(refs, case, kind):
    config, columns, check = CASES[case]
    t = make_transformer(refs, config)
    got = t.fit_transform("Person", as_frame(columns, kind))
    want, want_state = reference(config, "Person", plain_columns(columns), 5)
    assert_same(got, want)
    assert_same_state(fitted_state(t), want_state)
    assert check(got, fitted_state(t))
    # the very rows again give the very matrix, and applying changes no state
    assert_same(t.transform("Person", as_frame(columns, kind)), got)
    assert_same_state(fitted_state(t), want_state)


@pytest.mark.parametrize("kind", ["pandas", "arrow"])
def test_transform_of_new_rows_uses_the_fitted_state(refs, kind):
    config = {"category": [("Person", "segment"), ("Person", "city")], "continuous": [("Person", "score")],
              "integer": [("Person", "age")], "datetime": [("Person", "joined")], "text": [("Person", "note")]}
    t = make_transformer(refs, config)
    fit_rows = {"segment": ["b", "a", None], "city": ["x", "y", "x"], "score": [1.0, 2.0, 4.0],
                "joined": ["2020-02-29", "2001-12-31", None], "note": ["a b", "b c", None]}
    t.fit_transform("Person", as_frame(fit_rows, kind))
    state = fitted_state(t)
    # an unseen category, a null where "missing" was fitted and one where it was not, no age column
    new_rows = {"segment": ["zzz", None], "city": [None, "y"], "score": [3.0, None],
                "joined": ["2024-07-04", "garbage"], "note": ["B  a", "unseen words"]}
    got = t.transform("Person", as_frame(new_rows, kind))
    want, _ = reference(config, "Person", new_rows, 2, state=state)
    assert_same(got, want)
    assert got[:, 0].tolist() == [0, 1]  # city: "missing" was never fitted, so a null is 0
    assert fitted_state(t) == state


@pytest.mark.parametrize("kind", ["pandas", "arrow"])
def test_transform_without_fitting_passes_numbers_and_drops_text(refs, kind):
    t = make_transformer(refs, {"continuous": [("Person", "score")], "category": [("Person", "segment")],
                                "text": [("Person", "note")]})
    got = t.transform("Person", as_frame({"score": [1.5, None], "segment": ["a", "b"], "note": ["x", "y"]}, kind))
    assert got.tolist() == [[1.5, 0.0], [0.0, 0.0]]  # score, then segment all 0; no note columns


@pytest.mark.parametrize("rows", [5, 8, 127, 129, 1000, 20001])
@pytest.mark.parametrize("arrow_type", [pa.float64(), pa.float32(), pa.int64(), pa.int32(), pa.int8(), pa.uint16()])
def test_arrow_numbers_fit_to_the_bits_of_the_array_library(refs, rows, arrow_type):
    # Sizes on both sides of the array library's summation blocks, with nulls and a wide spread of
    # magnitudes: any other order of summation shows in the last bits of the fitted statistics.
    rng = np.random.default_rng(rows)
    values = rng.normal(size=rows) * 10.0 ** rng.integers(-3, 9, rows)
    if pa.types.is_integer(arrow_type):
        values = np.round(values)
    column = pa.array(values, mask=rng.random(rows) < 0.1).cast(arrow_type, safe=False)
    t = make_transformer(refs, {"continuous": [("Person", "score")]})
    got = t.fit_transform("Person", pa.table({"score": column}))
    plain = column.cast(pa.float64()).fill_null(0.0).to_numpy()
    mean, deviation = float(plain.mean()), float(plain.std())
    assert t.continuous_stats == {("Person", "score"): (mean, deviation)}
    want = ((plain - mean) / deviation).reshape(-1, 1)
    assert got.dtype == np.float64 and np.array_equal(got, want)
    assert np.array_equal(t.transform("Person", pa.table({"score": column})), want)


def test_arrow_category_of_numbers_is_cast_to_text(refs):
    t = make_transformer(refs, {"category": [("Person", "age")]})
    t.fit_transform("Person", pa.table({"age": pa.array([10, 9, None], pa.int64())}))
    assert t.category_maps[("Person", "age")] == {"10": 0, "9": 1, "missing": 2}


SEGMENTS = ["é", "b", None, "Z", "ä", "b", "é", None]
PLAIN_SEGMENTS = pa.array(SEGMENTS, pa.string())


@pytest.mark.parametrize("column", [
    PLAIN_SEGMENTS.cast(pa.large_string()), PLAIN_SEGMENTS.cast(pa.string_view()), PLAIN_SEGMENTS.dictionary_encode(),
    pa.chunked_array([PLAIN_SEGMENTS.slice(0, 3), PLAIN_SEGMENTS.slice(3)]),
], ids=["large", "view", "dictionary", "chunks"])
def test_arrow_categories_read_as_pandas_reads_them_in_every_text_layout(refs, column):
    # The vocabulary is sorted as Python sorts texts, past ASCII too.
    config = {"category": [("Person", "segment")]}
    reference_t = make_transformer(refs, config)
    want = reference_t.fit_transform("Person", pd.DataFrame({"segment": SEGMENTS}))
    assert reference_t.category_maps[("Person", "segment")] == {"Z": 0, "b": 1, "missing": 2, "ä": 3, "é": 4}
    t = make_transformer(refs, config)
    assert_same(t.fit_transform("Person", pa.table({"segment": column})), want)
    assert t.category_maps == reference_t.category_maps
    assert_same(t.transform("Person", pa.table({"segment": column})), want)


@pytest.mark.parametrize("column", [
    pa.array([True, None, False, True]),
    pa.array([1.25, None, -3.5, 10], pa.float64()).cast(pa.decimal128(6, 2)),
], ids=["bool", "decimal"])
def test_arrow_numbers_of_other_types_are_cast_as_arrow_casts_them(refs, column):
    t = make_transformer(refs, {"continuous": [("Person", "score")]})
    got = t.fit_transform("Person", pa.table({"score": column}))
    plain = column.cast(pa.float64(), safe=False).fill_null(0.0).to_numpy()
    mean, deviation = float(plain.mean()), float(plain.std())
    assert t.continuous_stats == {("Person", "score"): (mean, deviation)}
    assert got.dtype == np.float64 and np.array_equal(got, ((plain - mean) / deviation).reshape(-1, 1))


def test_without_arrow_every_input_is_read_as_pandas(refs, monkeypatch):
    config = {"category": [("Person", "segment")], "continuous": [("Person", "score")]}
    columns = {"segment": ["b", None, "a"], "score": [1.0, 2.0, 3.0]}
    with_arrow = make_transformer(refs, config).fit_transform("Person", as_frame(columns, "pandas"))
    monkeypatch.setattr(pt, "pa", None)
    assert_same(make_transformer(refs, config).fit_transform("Person", as_frame(columns, "pandas")), with_arrow)


def test_fitting_accumulates_per_concept_and_lists_are_kept(refs):
    continuous = [refs[("Person", "age")], refs[("Company", "age")]]
    t = pt.PropertyTransformer(continuous=continuous)
    assert t.continuous is continuous and t.category == [] and t.text_encoding == "hash"
    t.fit_transform("Person", pd.DataFrame({"age": [1, 3]}))
    t.fit_transform("Company", pd.DataFrame({"age": [10, 10]}))
    t.fit_transform("Person", pd.DataFrame({"age": [4, 8]}))
    assert t.continuous_stats == {("Person", "age"): (6.0, 2.0), ("Company", "age"): (10.0, 1.0)}


@pytest.mark.parametrize("word, hashed, bucket", [
    ("abc", 193485963, 11), ("abcdef", -246887558, 10), ("", 5381, 5), ("é", 5857809, 1),
    ("\ud800", 5381 * 33 + ord("?"), (5381 * 33 + ord("?")) % 16),
])
def test_word_hash(word, hashed, bucket):
    assert pt._djb2_hash_word(word) == hashed == ref_hash(word)
    assert pt._text_hash_bucket(word, 16) == bucket
    assert pt._text_hash_bucket(word, 7) == hashed % 7


def test_get_concept_name(refs):
    person_age = refs[("Person", "age")]
    person = person_age.concept_ref
    assert pt.get_concept_name(person) == "Person"
    assert pt.get_concept_name(person.ref()) == "Person"

    class Named:
        name = "Plain"

    class WithConcept:
        concept = person

    assert pt.get_concept_name(Named()) == "Plain"
    assert pt.get_concept_name(WithConcept()) == "Person"
    assert pt.get_concept_name(object()) is None


# ---- the JSON the engine reads ---------------------------------------------------------------

def test_to_json_equals_dumps_of_the_object(refs):
    r = refs
    t = pt.PropertyTransformer(
        category=[r[("Person", "segment")], r[("Person", "segment")], r[("Person", "score")]],
        continuous=[r[("Person", "age")], r[("Company", "age")], r[("Person", "score")]],
        integer=[r[("Person", "age")], r[("Person", "city")]],
        datetime=[r[("Person", "joined")], r[("Person", "joined")], r[("Person", "segment")]],
        text=[r[("Person", "note")]])
    unfitted = {"category": ["segment", "score"], "continuous": ["age"], "datetime": ["joined", "segment"],
                "integer": ["city"], "text": ["note"]}
    assert t.to_json() == json.dumps({**unfitted, "category_maps": {}, "continuous_stats": {}, "text_dims": {}})
    t.fit_transform("Person", pd.DataFrame({"age": [20, 40], "segment": ["café", None], "score": [1.0, 1.0],
                                            "note": ["x", "y"]}))
    with pytest.warns(RuntimeWarning):  # the statistics of no rows are NaN
        t.fit_transform("Company", pd.DataFrame({"age": pd.Series([], dtype="float64")}))
    expected = {**unfitted,
                "category_maps": {"Person.segment": {"café": 0, "missing": 1}, "Person.score": {"1.0": 0}},
                "continuous_stats": {"Person.age": [30.0, 10.0], "Person.score": [1.0, 1.0],
                                     "Company.age": [math.nan, math.nan]},
                "text_dims": {"Person.note": 16}}
    text = t.to_json()
    assert text == json.dumps(expected)
    assert "NaN" in text and "caf\\u00e9" in text and text == t.to_json()


# ---- refusals and the sentence model ---------------------------------------------------------

def test_unknown_text_encoding_is_refused():
    with pytest.raises(ValueError) as err:
        pt.PropertyTransformer(text_encoding="tfidf")
    assert str(err.value) == ("PropertyTransformer text_encoding must be one of ['hash', 'sentence_transformer'], "
                              "got 'tfidf'")


def test_sentence_encoding_without_the_package_is_refused_at_construction(monkeypatch):
    monkeypatch.setattr(pt, "HAS_SENTENCE_TRANSFORMERS", False)
    with pytest.raises(RuntimeError) as err:
        pt.PropertyTransformer(text_encoding="sentence_transformer")
    assert str(err.value) == (
        "PropertyTransformer(text_encoding='sentence_transformer') requires the `sentence-transformers` package "
        "(pip install \"kelvo-duckdb[gnn]\" or \"kelvo-duckdb[nlq]\", or pip install sentence-transformers "
        "directly) -- fails here, at construction, rather than partway through fit_transform().")


class FakeSentenceModel:
    """Stands in for the embedding model: each text becomes (len, words, 1.0), as float32."""
    loaded = []

    def __init__(self, name):
        FakeSentenceModel.loaded.append(name)

    def encode(self, texts):
        return np.array([[len(t), len(t.split()), 1.0] for t in texts], dtype=np.float32)


@pytest.fixture
def fake_sentence_model(monkeypatch):
    FakeSentenceModel.loaded = []
    monkeypatch.setattr(pt, "HAS_SENTENCE_TRANSFORMERS", True)
    monkeypatch.setattr(pt, "SentenceTransformer", FakeSentenceModel, raising=False)
    monkeypatch.setattr(pt, "_SENTENCE_MODELS", {})
    monkeypatch.setattr(pt, "_SENTENCE_MODEL", "/models/local-embedder")
    return FakeSentenceModel


def test_sentence_encoding_loads_one_model_per_name(refs, fake_sentence_model):
    t = pt.PropertyTransformer(text=[refs[("Person", "note")], refs[("Person", "city")]],
                               text_encoding="sentence_transformer")
    rows = pd.DataFrame({"note": ["a b", None], "city": ["oslo", "x y z"]})
    got = t.fit_transform("Person", rows)
    t.fit_transform("Person", rows)
    assert fake_sentence_model.loaded == ["/models/local-embedder"]
    assert got.dtype == np.float32 and got.shape == (2, 6)
    assert got.tolist() == [[4, 1, 1, 3, 2, 1], [5, 3, 1, 0, 0, 1]]  # city_dim_*, then note_dim_*
    assert t.text_dims == {("Person", "note"): 3, ("Person", "city"): 3}
    assert t.text_models[("Person", "note")] is t.text_models[("Person", "city")]
    assert_same(t.transform("Person", rows), got)
    assert json.loads(t.to_json())["text_dims"] == {"Person.note": 3, "Person.city": 3}


def test_stored_model_without_the_package_gives_zero_columns(refs, fake_sentence_model, monkeypatch):
    t = pt.PropertyTransformer(text=[refs[("Person", "note")]], text_encoding="sentence_transformer")
    t.fit_transform("Person", pd.DataFrame({"note": ["a", "b c"]}))
    monkeypatch.setattr(pt, "HAS_SENTENCE_TRANSFORMERS", False)
    got = t.transform("Person", pd.DataFrame({"note": ["a", "b c"]}))
    assert got.dtype == np.float64 and got.shape == (2, 3) and not got.any()


def test_a_local_sentence_model_is_loaded_by_path(refs, tmp_path, monkeypatch):
    """A two-layer BERT over a word vocabulary, mean pooled, saved here: nothing is downloaded."""
    pytest.importorskip("sentence_transformers", reason="the sentence encoding needs the optional 'nlq' extra")
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    import torch
    from sentence_transformers import SentenceTransformer
    from sentence_transformers.sentence_transformer import modules as models
    from transformers import BertConfig, BertModel, BertTokenizerFast

    torch.manual_seed(0)
    vocab = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "red", "blue", "fox"]
    (tmp_path / "vocab.txt").write_text("\n".join(vocab) + "\n")
    BertTokenizerFast(vocab_file=str(tmp_path / "vocab.txt")).save_pretrained(str(tmp_path / "bert"))
    BertModel(BertConfig(vocab_size=len(vocab), hidden_size=8, num_hidden_layers=2, num_attention_heads=2,
                         intermediate_size=16, max_position_embeddings=32)).save_pretrained(str(tmp_path / "bert"))
    word = models.Transformer(str(tmp_path / "bert"))
    pooling = models.Pooling(word.get_embedding_dimension(), pooling_mode="mean")
    SentenceTransformer(modules=[word, pooling], device="cpu").save(str(tmp_path / "st"))

    monkeypatch.setattr(pt, "_SENTENCE_MODELS", {})
    monkeypatch.setattr(pt, "_SENTENCE_MODEL", str(tmp_path / "st"))
    t = pt.PropertyTransformer(text=[refs[("Person", "note")]], text_encoding="sentence_transformer")
    rows = pd.DataFrame({"note": ["red fox", None, "blue"]})
    got = t.fit_transform("Person", rows)
    model = t.text_models[("Person", "note")]
    assert isinstance(model, SentenceTransformer) and t.text_dims == {("Person", "note"): 8}
    np.testing.assert_allclose(got, model.encode(["red fox", "", "blue"]), rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(t.transform("Person", rows), got, rtol=1e-5, atol=1e-6)
