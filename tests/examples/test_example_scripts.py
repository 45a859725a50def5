"""Each example script runs to its end in a fresh process and prints the answers it shows."""
import importlib.util
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# Per script, the blocks its output holds, each a run of consecutive lines.
EXPECTED = {
    "rules.py": [
        "-- everyone each employee works under\nemployee works_under\n      Bo         Ada\n      Cy         Ada\n"
        "      Cy          Bo\n      Di         Ada\n      Di          Bo\n      Ed         Ada\n      Ed          Bo\n"
        "      Ed          Di\n",
        "-- the top of each chain\nemployee top\n      Bo Ada\n      Cy Ada\n      Di Ada\n      Ed Ada\n",
    ],
    "graph.py": [
        "-- edges: 5\n",
        "-- PageRank\n pid  pagerank\n   1     0.322\n   2     0.304\n   3     0.288\n   4     0.056\n   5     0.030\n",
        "-- how many follow each\n pid  followers\n   1          2\n   2          1\n   3          1\n   4          1\n"
        "   5          0\n",
    ],
    "optimisation.py": [
        "-- status: OPTIMAL | value: 51.0\n",
        "-- packed\n name  weight  value\n lamp     8.0   15.0\n rope    11.0   23.0\nstove     7.0   13.0\n",
    ],
    "prediction.py": [
        "-- 20 of 20 unlabeled customers predicted right\n",
        "-- the five most likely to churn\n id  tenure  p_churn\n",
    ],
    "questions.py": [
        '-- Which customers live in Oslo?\nc = Customer.ref()\nresult = where(c.city == "Oslo").select(c.name).to_dict()\n'
        "   {'name': 'Ada'}\n   {'name': 'Cy'}\n",
        "-- What is each customer's biggest order?\n",
        "   {'name': 'Ada', 'total': 30}\n   {'name': 'Bo', 'total': 99}\n   {'name': 'Cy', 'total': 7}\n",
    ],
}

NEEDS = {"questions.py": "anthropic", "prediction.py": "lightgbm"}


def test_every_script_is_checked():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted([*EXPECTED, "demo.py"])


@pytest.mark.parametrize("script", sorted(EXPECTED))
def test_the_example_runs_and_prints_its_answers(script, tmp_path):
    if script in NEEDS and importlib.util.find_spec(NEEDS[script]) is None:
        pytest.skip(f"{script} needs '{NEEDS[script]}' (extra 'nlq' for the client, 'tabular' for the stand-in's trainer)")
    out = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=300,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    for block in EXPECTED[script]:
        assert block in out.stdout, out.stdout
    assert "WARNING" not in out.stdout + out.stderr
