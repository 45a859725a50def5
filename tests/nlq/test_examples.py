"""The worked examples shipped with the package: each runs in the sandbox on the model it is written
for, the selection finds them, and the command line's help names files and sections that exist."""

import json
import os

import pytest

import quickstart
from kelvo_duckdb.nlq import execute_kelvo_code, load_corpus, select_few_shot_examples, validate_generated_code
from kelvo_duckdb.nlq.cli import _CORPUS_EXAMPLE, build_arg_parser

BASE = os.path.dirname(_CORPUS_EXAMPLE)
CORPUS = load_corpus(_CORPUS_EXAMPLE)
ENTRIES = [(suite, entry) for suite, entries in CORPUS.items() if not suite.startswith("_") for entry in entries]


@pytest.fixture(scope="module")
def quick_start():
    model = quickstart.readme_model()
    yield model, {"referrals": quickstart.referrals(model)}
    model.con.close()


def test_the_corpus_ships_both_suites_with_a_file_for_every_entry():
    assert sorted(CORPUS) == ["_about", "graph", "quickstart"]
    assert len(ENTRIES) == len({(s, e["id"]) for s, e in ENTRIES}) == 14
    for suite, entry in ENTRIES:
        assert entry["file"].startswith(suite + "/") and os.path.isfile(os.path.join(BASE, entry["file"]))
    assert sorted(os.listdir(os.path.join(BASE, "quickstart")) + os.listdir(os.path.join(BASE, "graph"))) == \
        sorted(os.path.basename(e["file"]) for _, e in ENTRIES)


@pytest.mark.parametrize("suite, entry", ENTRIES, ids=[e["id"] for _, e in ENTRIES])
def test_every_example_answers_in_the_sandbox(quick_start, suite, entry):
    model, graphs = quick_start
    with open(os.path.join(BASE, entry["file"])) as f:
        code = f.read()
    validate_generated_code(code)
    rows = execute_kelvo_code(model, code, graphs=graphs if suite == "graph" else None)
    assert isinstance(rows, list) and rows and all(isinstance(r, dict) and r for r in rows)
    json.dumps(rows)


@pytest.mark.parametrize("question, found", [
    ("Which customers live in Oslo?", ("quickstart", "oslo_customers")),
    ("which customers are central in the referral network", ("graph", "most_central_customers")),
    ("the biggest order of each customer", ("quickstart", "biggest_order_per_customer")),
])
def test_the_selection_finds_the_closest_example(quick_start, question, found):
    model, _ = quick_start
    first = select_few_shot_examples(CORPUS, BASE, question=question, k=1, known_concepts=model._concepts.keys())[0]
    assert (first["suite"], first["title"]) == found


def test_the_help_names_the_shipped_corpus_and_a_readme_section():
    ask = build_arg_parser()._subparsers._group_actions[0].choices["ask"]
    helps = {a.dest: a.help for a in ask._actions}
    assert helps["corpus"] == "Path to a few-shot corpus JSON file, e.g. " + _CORPUS_EXAMPLE + "."
    section = '"Questions in plain language"'
    assert section in helps["db_path"]
    with open(quickstart.README) as f:
        assert "\n## " + section.strip('"') + "\n" in f.read()
