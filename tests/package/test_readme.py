"""The Python examples of the documentation run as they stand, against the installed package and
module, and show what they really print: README.md, CONTRIBUTING.md and docs/*.md.

A block shows its output in one of two ways, and both are checked:

- doctest style: ``>>>`` lines, each followed by what it prints (``...`` matches anything);
- a result comment: an expression statement ending in ``# -> expected repr``.

Any other comment on an expression statement would read as output that nobody checks, so it is
refused: prose goes on a line of its own. The relative links between the documents must lead to
a file that exists and, for a ``#fragment`` into a markdown file, to one of its headings.
"""

import ast
import doctest
import io
import re
import tokenize
from pathlib import Path

import pytest

pytestmark = pytest.mark.uninstrumented


def _project_root() -> Path:
    for folder in Path(__file__).resolve().parents:
        if (folder / "pyproject.toml").is_file():
            return folder
    raise RuntimeError("no pyproject.toml above the tests")


ROOT = _project_root()
DOCUMENTS = [
    path
    for path in [
        ROOT / "README.md",
        ROOT / "CONTRIBUTING.md",
        *sorted((ROOT / "docs").glob("*.md")),
    ]
    if path.is_file()
]
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
OPTIONS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
RESULT_MARK = "->"


def _blocks(path: Path) -> list[str]:
    return BLOCK.findall(path.read_text(encoding="utf-8"))


EXAMPLES = [(path, index, code) for path in DOCUMENTS for index, code in enumerate(_blocks(path))]


def _skip_without_libraries(code: str) -> None:
    for library in re.findall(r"^(?:>>> )?(?:import|from) (\w+)", code, re.MULTILINE):
        pytest.importorskip(library)


def run_doctest(code: str, name: str) -> None:
    """Runs a block of ``>>>`` examples; fails with doctest's report of every difference."""
    test = doctest.DocTestParser().get_doctest(code, {}, name, name, 0)
    report = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=OPTIONS)
    runner.run(test, out=report.write, clear_globs=True)
    if runner.failures:
        pytest.fail(f"{name} does not print what it shows:\n{report.getvalue()}", pytrace=False)


def _comments_by_line(code: str) -> dict[int, str]:
    tokens = tokenize.generate_tokens(io.StringIO(code).readline)
    return {
        token.start[0]: token.string[1:].strip()
        for token in tokens
        if token.type == tokenize.COMMENT
    }


def run_script(code: str, name: str) -> None:
    """Runs a plain block statement by statement, checking every ``# -> expected`` comment."""
    comments = _comments_by_line(code)
    namespace: dict[str, object] = {}
    checker = doctest.OutputChecker()
    for statement in ast.parse(code, name).body:
        comment = comments.get(statement.end_lineno or statement.lineno)
        if not isinstance(statement, ast.Expr) or comment is None:
            module = ast.Module(body=[statement], type_ignores=[])
            exec(compile(module, name, "exec"), namespace)  # noqa: S102 - the docs' own examples
            continue
        line = statement.lineno
        if not comment.startswith(RESULT_MARK):
            pytest.fail(
                f"{name}, line {line}: the comment {comment!r} after an expression reads as its "
                f"output; write '# {RESULT_MARK} repr' so that it is checked, or move the prose to "
                "a line of its own",
                pytrace=False,
            )
        expected = comment[len(RESULT_MARK) :].strip()
        value = eval(compile(ast.Expression(statement.value), name, "eval"), namespace)
        if not checker.check_output(expected + "\n", repr(value) + "\n", OPTIONS):
            pytest.fail(
                f"{name}, line {line}: shows {expected}\nbut gives {value!r}", pytrace=False
            )


def run_example(code: str, name: str) -> None:
    if re.search(r"^>>> ", code, re.MULTILINE):
        run_doctest(code, name)
    else:
        run_script(code, name)


@pytest.mark.parametrize(
    ("path", "index", "code"),
    EXAMPLES,
    ids=[f"{path.relative_to(ROOT)}-block-{index}" for path, index, _ in EXAMPLES],
)
def test_example_runs_and_prints_what_it_shows(path, index, code):
    _skip_without_libraries(code)
    run_example(code, f"{path.relative_to(ROOT)}, block {index}")


def test_readme_shows_every_kind_of_data():
    # One example for each door a user meets first: edge lists and numpy, networkx, igraph,
    # scipy.sparse, pandas, scoring.
    blocks = _blocks(ROOT / "README.md")
    assert len(blocks) >= 7
    code = "\n".join(blocks)
    for function in [
        "membership",
        "detect",
        "networkx_communities",
        "networkx_labels",
        "igraph_clustering",
        "sparse_membership",
        "dataframe_communities",
        "score",
    ]:
        assert f"orvi_core.{function}(" in code, function


@pytest.mark.parametrize("name", ["algorithm.md", "module.md"])
def test_reference_documents_have_checked_examples(name):
    assert _blocks(ROOT / "docs" / name), f"docs/{name} has no Python example"


# A fault of each kind that the checks above must catch.
@pytest.mark.parametrize(
    "code",
    [
        pytest.param("1 + 1  # -> 3\n", id="result comment differs"),
        pytest.param("[1, 2]  # [1, 2, 3]\n", id="output comment without the mark"),
        pytest.param("x = 2\n(x,\n x)  # -> (2, 3)\n", id="multi-line expression differs"),
        pytest.param(">>> 1 + 1\n3\n", id="doctest output differs"),
        pytest.param(">>> 1 + 1\n", id="doctest output missing"),
        pytest.param("raise ValueError('no')\n", id="block raises"),
    ],
)
def test_wrong_example_is_caught(code):
    with pytest.raises((pytest.fail.Exception, ValueError)):
        run_example(code, "faulty")


@pytest.mark.parametrize(
    "code",
    [
        pytest.param("[1, 2]  # -> [1, 2]\n", id="result comment"),
        pytest.param("'abc' * 30  # -> 'abcabc...abc'\n", id="result comment with ellipsis"),
        pytest.param("x = 2  # prose on an assignment\nx  # -> 2\n", id="prose on assignment"),
        pytest.param(">>> sorted({3, 1})\n[1, 3]\n", id="doctest"),
    ],
)
def test_right_example_passes(code):
    run_example(code, "right")


def _slug(heading: str) -> str:
    # The anchor that GitHub gives a heading.
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    return re.sub(r"[^\w\- ]", "", text).replace(" ", "-")


def _anchors(path: Path) -> set[str]:
    text = BLOCK.sub("", path.read_text(encoding="utf-8"))
    text = re.sub(r"^```.*?^```$", "", text, flags=re.MULTILINE | re.DOTALL)
    return {_slug(h) for h in re.findall(r"^#{1,6} (.+)$", text, re.MULTILINE)}


LINKS = [
    (path, target)
    for path in [*DOCUMENTS, ROOT / "benchmarks" / "README.md"]
    for target in re.findall(r"\]\(([^)\s]+)\)", path.read_text(encoding="utf-8"))
    if not re.match(r"[a-z]+:", target)
]


@pytest.mark.parametrize(
    ("path", "target"), LINKS, ids=[f"{p.relative_to(ROOT)}->{t}" for p, t in LINKS]
)
def test_link_leads_somewhere(path, target):
    file_part, _, fragment = target.partition("#")
    destination = (path.parent / file_part).resolve() if file_part else path
    assert destination.exists(), f"{path.relative_to(ROOT)} links to missing {file_part}"
    if fragment and destination.suffix == ".md":
        assert fragment in _anchors(destination), f"no heading #{fragment} in {destination.name}"


def test_all_extra_brings_every_extra_of_the_readme_table():
    import tomllib

    extras = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"][
        "optional-dependencies"
    ]
    (everything,) = extras["all"]
    named = re.fullmatch(r"orvi-core\[([\w,]+)\]", everything)
    assert named, everything
    table = re.findall(
        r"^\| `(\w+)` \| ([^|]*) \|", (ROOT / "README.md").read_text(encoding="utf-8"), re.MULTILINE
    )
    rows = dict(table)
    assert rows.pop("all").strip() == "all of the above"
    # Every extra a user reads of, and no other but the tests' own, is in `all`.
    assert sorted(named.group(1).split(",")) == sorted(rows)
    assert sorted(rows) == sorted(set(extras) - {"all", "test"})
