"""Optional libraries: importing orvi_core needs none, and a missing one names the extra to install.

A library is made missing by blocking its import (None in sys.modules), in this process or in
a fresh interpreter that blocks all of them.
"""

import importlib
import os
import subprocess
import sys
import textwrap

import pytest

import orvi_core
from orvi_core._optional import MissingDependencyError

pytestmark = pytest.mark.uninstrumented

OPTIONAL = [
    "numpy",
    "networkx",
    "igraph",
    "scipy",
    "pandas",
    "sklearn",
    "pyarrow",
    "polars",
    "mpi4py",
]


@pytest.mark.skipif(not os.environ.get("CI"), reason="CI alone must have every optional library")
def test_ci_has_every_optional_library():
    # Otherwise the tests of the adapters would skip there unseen.
    for name in OPTIONAL:
        importlib.import_module(name)


def test_package_and_command_need_no_optional_library(tmp_path):
    (tmp_path / "graph.txt").write_text("a b\nb c\n", encoding="utf-8")
    (tmp_path / "graph.mtx").write_text(
        "%%MatrixMarket matrix coordinate pattern general\n3 3 2\n1 2\n2 1\n", encoding="utf-8"
    )
    script = textwrap.dedent(f"""
        import sys
        for name in {OPTIONAL!r}:
            sys.modules[name] = None  # any import of it fails
        import orvi_core
        from orvi_core import cli
        assert orvi_core.membership([(0, 1), (2, 3)]) == [0, 0, 1, 1]
        assert orvi_core.membership(((0, 1),), 3, max_iter=0) == [0, 1, 2]  # seeds alone
        assert cli.main(["-q", {str(tmp_path / "graph.mtx")!r}]) == 0
        sys.exit(cli.main(["-q", {str(tmp_path / "graph.txt")!r}]))
    """)
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=False
    )
    matrix_market = "1\t0\n2\t0\n3\t1\n"
    assert (run.returncode, run.stdout, run.stderr) == (
        0,
        matrix_market + "a\t0\nb\t0\nc\t0\n",
        "",
    )


def test_importing_the_package_imports_no_optional_library():
    script = f"import sys, orvi_core; print([m for m in {OPTIONAL!r} if m in sys.modules])"
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert run.stdout == "[]\n"


# function, its arguments (never looked at: the import comes first), the blocked module, extra
MISSING = [
    ("networkx_labels", (object(),), "networkx", "networkx"),
    ("networkx_communities", (object(),), "networkx", "networkx"),
    ("igraph_clustering", (object(),), "igraph", "igraph"),
    ("sparse_membership", (object(),), "scipy", "scipy"),
    ("sparse_membership", (object(),), "numpy", "scipy"),
    ("sparse_edges", (object(),), "scipy", "scipy"),
    ("dataframe_communities", (object(),), "pandas", "pandas"),
    ("score", (object(), [], []), "networkx", "scoring"),
    ("score", (object(), [], []), "sklearn", "scoring"),
    ("read_matrix_market", ("graph.mtx",), "numpy", "numpy"),
]


@pytest.mark.parametrize(("function", "args", "blocked", "extra"), MISSING)
def test_missing_library_names_the_extra(monkeypatch, function, args, blocked, extra):
    # Its submodules too: an earlier test may have imported scipy.sparse or sklearn.metrics.
    for name in [blocked, *(m for m in sys.modules if m.startswith(f"{blocked}."))]:
        monkeypatch.setitem(sys.modules, name, None)
    message = (
        f"orvi_core.{function} needs {blocked}, which is not installed: "
        f'pip install "orvi-core[{extra}]"'
    )
    with pytest.raises(MissingDependencyError) as info:
        getattr(orvi_core, function)(*args)
    assert str(info.value) == message
    assert isinstance(info.value, ImportError)
    assert info.value.name == blocked


@pytest.mark.parametrize("blocked", ["mpi4py", "numpy"])
def test_distributed_engine_without_mpi_names_the_extra(blocked):
    script = f"import sys; sys.modules[{blocked!r}] = None; import orvi_core.distributed"
    run = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, check=False
    )
    assert run.returncode == 1
    assert run.stderr.splitlines()[-1] == (
        "orvi_core._optional.MissingDependencyError: orvi_core.distributed needs "
        f'{blocked}, which is not installed: pip install "orvi-core[mpi]"'
    )


def test_a_broken_install_is_not_reported_as_missing(monkeypatch, tmp_path):
    # networkx is there but fails on a missing module of its own: that error passes unchanged.
    (tmp_path / "networkx.py").write_text("import orvi_no_such_module\n", encoding="utf-8")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "networkx", raising=False)
    with pytest.raises(ModuleNotFoundError) as info:
        orvi_core.networkx_labels(object())
    assert not isinstance(info.value, MissingDependencyError)
    assert info.value.name == "orvi_no_such_module"
    monkeypatch.delitem(sys.modules, "networkx", raising=False)
