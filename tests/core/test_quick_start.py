"""The README's first model runs as a script and prints what the README says it prints."""

import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def blocks():
    text = README.read_text()
    section = text[text.index("## Set-up and a first model"):]
    section = section[:section.index("\n## ", 1)]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    printed = re.search(r"```text\n(.*?)```", section, re.S).group(1)
    return code, printed


def test_the_readme_model_prints_what_the_readme_shows(tmp_path):
    code, printed = blocks()
    script = tmp_path / "first_model.py"
    script.write_text(code)
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300, cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    got = re.sub(r"^LOADED VESK FROM: .*$", "LOADED VESK FROM: .../vesk.duckdb_extension", out.stdout, flags=re.M)
    assert got == printed
