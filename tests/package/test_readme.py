"""The README's Python examples run as they stand, against the installed package and module."""

import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(
    r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.MULTILINE | re.DOTALL
)


def test_readme_has_python_examples():
    assert len(BLOCKS) >= 7  # the low-level module, and one for each kind of data


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block-{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(code):
    for library in re.findall(r"^import (\w+)", code, re.MULTILINE):
        pytest.importorskip(library)
    exec(compile(code, str(README), "exec"), {})  # noqa: S102 - the README's own examples
