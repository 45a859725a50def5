"""The demo the README offers runs to its end and shows what it claims."""

import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_the_demo_runs_and_reads_inside_the_open_transaction():
    out = subprocess.run([sys.executable, str(DEMO)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "engine loaded: True" in out.stdout
    assert "customers with an order over 10, inside the open transaction: ['Ada', 'Edsger', 'Grace']" in out.stdout
    assert "and after the rollback: ['Ada', 'Grace']" in out.stdout
