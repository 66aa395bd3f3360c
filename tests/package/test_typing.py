"""The type stubs and annotations in the wheel: found where type checkers look, true to the module.

The wheel holds one copy of the stub of src/, as the stub-only package _orvi_core-stubs, which
both mypy and pyright (run here as basedpyright, which brings its own node) find; the package
orvi_core is typed inline (py.typed). stubtest compares the stub with the imported module. Each
checker runs once over all the snippets below.
"""

import json
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SITE = Path(sysconfig.get_paths()["platlib"])

pytestmark = [
    pytest.mark.uninstrumented,
    pytest.mark.skipif(
        bool(os.environ.get("ORVI_SANITIZER")),
        reason="static checks of the stub; the sanitizer run checks the engine, not its types",
    ),
]

GOOD = """\
from typing import assert_type

from _orvi_core import ORVI_Core

model = ORVI_Core(3, [(0, 1), (1, 2)])
other = ORVI_Core(True, ((0, 0),))
labels = model.fit_predict()
assert_type(labels, dict[int, int])
assert_type(model.fit_predict(10), dict[int, int])
assert_type(other.fit_predict(max_iter=0), dict[int, int])
first: int = min(labels)
"""

# The package: membership gives a list for pairs and an int32 array for a numpy array.
GOOD_PACKAGE = """\
from typing import assert_type

import numpy as np
import numpy.typing as npt

import orvi_core

vector = orvi_core.membership([(0, 1), (1, 2)])
assert_type(vector, list[int])
array = orvi_core.membership(np.array([[0, 1]], dtype=np.int64), 3, max_iter=0)
assert_type(array, npt.NDArray[np.int32])
version: str = orvi_core.__version__

found = orvi_core.detect([(0, 1)], threads=2, progress=lambda stage, done, total: None)
assert_type(found, orvi_core.Detection[list[int]])
assert_type(found.changes, tuple[int, ...])
sweeps: int = found.sweeps
by_rows = orvi_core.detect(np.array([[0, 1]], dtype=np.int32), max_iter=3, threads=None)
assert_type(by_rows.membership, npt.NDArray[np.int32])

# Every reader's graph is a GraphRead; an edge list's has lines, a Matrix Market file's none.
from orvi_core.formats import EdgeListLines, GraphRead
from orvi_core.tables import read_table_graph

graphs: list[GraphRead] = [
    orvi_core.read_edge_list("graph.txt"),
    orvi_core.read_matrix_market("graph.mtx"),
    read_table_graph("graph.parquet", None, 1),
]
assert_type(orvi_core.read_edge_list("graph.txt").lines, EdgeListLines)
assert_type(orvi_core.read_matrix_market("graph.mtx").lines, None)
"""

# The threaded extension under the package, through its stub beside it.
GOOD_ENGINE = """\
from typing import assert_type

import numpy as np

from orvi_core import _engine

graph = _engine.CommunityGraph(3, [(0, 1)], threads=2, progress=print)
in_place = _engine.CommunityGraph(3, np.array([[0, 1]]), threads_from=0)
membership, changes = graph.detect(10, threads=2, level_entries=1)
assert_type(changes, list[int])
labels: list[int] = memoryview(membership).tolist()
size: int = len(membership) + graph.node_count + in_place.edge_count
"""

# name: (the faulty line, the mypy error code, the pyright rule) - each must be reported there.
BAD = {
    "str_node_count": ('ORVI_Core("3", [(0, 1)])', "arg-type", "reportArgumentType"),
    "keyword_arguments": ("ORVI_Core(arg0=3, arg1=[])", "call-arg", "reportCallIssue"),
    "three_element_pair": ("ORVI_Core(3, [(0, 1, 2)])", "list-item", "reportArgumentType"),
    "unknown_keyword": (
        "ORVI_Core(3, [(0, 1)]).fit_predict(iterations=5)",
        "call-arg",
        "reportCallIssue",
    ),
    "result_type": (
        "labels: dict[str, int] = ORVI_Core(3, []).fit_predict()",
        "assignment",
        "reportAssignmentType",
    ),
    "membership_positional_max_iter": (
        "orvi_core.membership([(0, 1)], 2, 10)",
        "call-overload",
        "reportCallIssue",
    ),
    "membership_result_type": (
        "names: list[str] = orvi_core.membership([(0, 1)])",
        "assignment",
        "reportAssignmentType",
    ),
    "threads_as_text": (
        'orvi_core.membership([(0, 1)], threads="4")',
        "call-overload",
        "reportCallIssue",
    ),
    "progress_not_callable": (
        'orvi_core.detect([(0, 1)], progress="bar")',
        "call-overload",
        "reportCallIssue",
    ),
    "matrix_market_header": (
        'orvi_core.read_matrix_market("graph.mtx").lines.header',
        "attr-defined",
        "reportAttributeAccessIssue",
    ),
}
BAD_IMPORT = "import orvi_core; from _orvi_core import ORVI_Core"
BAD_LINE = 3  # the faulty line follows the import and a blank line


def _checker_env():
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return env


def _run(args, cwd):
    return subprocess.run(
        args, check=False, cwd=cwd, env=_checker_env(), capture_output=True, text=True, timeout=240
    )


@pytest.fixture(scope="module")
def snippets(tmp_path_factory):
    """A directory with good.py and one bad_<name>.py per entry of BAD."""
    folder = tmp_path_factory.mktemp("typing")
    (folder / "good.py").write_text(GOOD, encoding="utf-8")
    (folder / "good_package.py").write_text(GOOD_PACKAGE, encoding="utf-8")
    (folder / "good_engine.py").write_text(GOOD_ENGINE, encoding="utf-8")
    for name, (line, _, _) in BAD.items():
        text = f"{BAD_IMPORT}\n\n{line}\n"
        (folder / f"bad_{name}.py").write_text(text, encoding="utf-8")
    return folder


@pytest.fixture(scope="module")
def mypy_report(snippets):
    """{file name: [(line, error code), ...]} from one `mypy --strict` run over every snippet."""
    pytest.importorskip("mypy")
    files = sorted(p.name for p in snippets.glob("*.py"))
    run = _run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(snippets / ".mypy_cache"),
         "--show-error-codes", "--no-pretty", "--no-error-summary", *files],
        snippets,
    )  # fmt: skip
    assert run.returncode in (0, 1), run.stdout + run.stderr
    report = {name: [] for name in files}
    for text in run.stdout.splitlines():
        if ": error: " in text:
            where, message = text.split(": error: ", 1)
            name, line = where.split(":")[:2]
            report[name].append((int(line), message.rsplit("[", 1)[1].rstrip("]")))
    return report


@pytest.fixture(scope="module")
def pyright_report(snippets):
    """{file name: [(line, rule, severity), ...]} from one strict basedpyright run."""
    binary = Path(sys.executable).parent / "basedpyright"
    if not binary.exists():
        pytest.skip("basedpyright is not installed (requirements-test.txt installs it)")
    (snippets / "pyrightconfig.json").write_text(
        json.dumps({"typeCheckingMode": "strict"}), encoding="utf-8"
    )
    files = sorted(p.name for p in snippets.glob("*.py"))
    run = _run([str(binary), "--pythonpath", sys.executable, "--outputjson", *files], snippets)
    assert run.returncode in (0, 1), run.stdout + run.stderr
    output = json.loads(run.stdout)
    assert output["summary"]["filesAnalyzed"] == len(files)
    report = {name: [] for name in files}
    for d in output["generalDiagnostics"]:
        entry = (d["range"]["start"]["line"] + 1, d.get("rule"), d["severity"])
        report[Path(d["file"]).name].append(entry)
    return report


def test_one_stub_is_installed_as_the_source_stub():
    source = (ROOT / "src" / "python" / "_orvi_core.pyi").read_text(encoding="utf-8")
    package = SITE / "_orvi_core-stubs" / "__init__.pyi"
    assert package.read_text(encoding="utf-8") == source
    assert sorted(p.name for p in package.parent.iterdir() if p.name != "__pycache__") == [
        "__init__.pyi"
    ]
    assert sorted(SITE.glob("_orvi_core*.pyi")) == [], "a second copy beside the extension"
    assert (SITE / "orvi_core" / "py.typed").is_file()


def test_stub_of_the_threaded_extension_lies_beside_it():
    package = SITE / "orvi_core"
    assert (package / "_engine.pyi").read_text(encoding="utf-8") == (
        ROOT / "python" / "orvi_core" / "_engine.pyi"
    ).read_text(encoding="utf-8")
    assert len(list(package.glob("_engine*.so"))) == 1


def test_package_passes_mypy_strict(tmp_path):
    # The installed package's own annotations; the optional libraries may lack stubs.
    pytest.importorskip("mypy")
    run = _run(
        [sys.executable, "-m", "mypy", "--strict", "--disable-error-code", "import-untyped",
         "--cache-dir", str(tmp_path / ".mypy_cache"), "-p", "orvi_core"],
        tmp_path,
    )  # fmt: skip
    assert run.returncode == 0, run.stdout + run.stderr
    # Every module of the package and the stub beside its extension, none left out.
    package = SITE / "orvi_core"
    sources = len([*package.rglob("*.py"), *package.rglob("*.pyi")])
    assert f"Success: no issues found in {sources} source files" in run.stdout


@pytest.mark.parametrize("module", ["_orvi_core", "orvi_core._engine"])
def test_stubtest_finds_the_stub_true_to_the_module(tmp_path, module):
    pytest.importorskip("mypy")
    run = _run([sys.executable, "-m", "mypy.stubtest", module], tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "Success: no issues found in 1 module" in run.stdout


@pytest.mark.parametrize("name", ["good.py", "good_package.py", "good_engine.py"])
def test_mypy_strict_accepts_correct_use(mypy_report, name):
    assert mypy_report[name] == []


@pytest.mark.parametrize("name", BAD)
def test_mypy_strict_rejects_misuse(mypy_report, name):
    _, code, _ = BAD[name]
    errors = mypy_report[f"bad_{name}.py"]
    assert errors, f"mypy accepted {BAD[name][0]!r}"
    assert {(BAD_LINE, code)} == set(errors)


@pytest.mark.parametrize("name", ["good.py", "good_package.py", "good_engine.py"])
def test_pyright_strict_accepts_correct_use(pyright_report, name):
    assert pyright_report[name] == []


@pytest.mark.parametrize("name", BAD)
def test_pyright_strict_rejects_misuse(pyright_report, name):
    _, _, rule = BAD[name]
    errors = [
        (line, r) for line, r, severity in pyright_report[f"bad_{name}.py"] if severity == "error"
    ]
    assert (BAD_LINE, rule) in errors, pyright_report[f"bad_{name}.py"]
