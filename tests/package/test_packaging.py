"""The tests run against the installed wheel, not against anything in the source tree.

`make test` builds the wheel into dist/, installs it into .venv and runs pytest without the
working directory on sys.path; these tests check that this is what happened.
"""

import base64
import csv
import hashlib
import io
import sys
import sysconfig
import zipfile
from pathlib import Path

import _orvi_core
import pytest

pytestmark = pytest.mark.uninstrumented

ROOT = Path(__file__).resolve().parents[2]
SITE = Path(sysconfig.get_paths()["platlib"]).resolve()
MODULE = Path(_orvi_core.__file__).resolve()
WHEELS = sorted((ROOT / "dist").glob("orvi_core-*.whl"))


def test_module_is_imported_from_site_packages():
    assert MODULE.parent == SITE
    assert MODULE.name == f"_orvi_core{sysconfig.get_config_var('EXT_SUFFIX')}"


def test_no_module_in_the_tree_could_shadow_it():
    tests = [ROOT / "tests", *(path for path in (ROOT / "tests").rglob("*") if path.is_dir())]
    for folder in (ROOT, *tests, ROOT / "examples", ROOT / "src", ROOT / "python"):
        assert sorted(folder.glob("_orvi_core*.so")) == [], folder
        assert sorted(folder.glob("_orvi_core*.py")) == [], folder
        assert not (folder / "_orvi_core").exists(), folder


@pytest.fixture
def wheel():
    if not WHEELS:
        pytest.skip("no wheel in dist/ (`make test` and `make install` build one)")
    assert len(WHEELS) == 1, f"several wheels in dist/: {[w.name for w in WHEELS]}"
    return WHEELS[0]


def test_wheel_is_for_cpython_313_on_linux(wheel):
    name, version, python_tag, abi_tag, platform_tag = wheel.stem.split("-")
    assert (name, python_tag, abi_tag) == ("orvi_core", "cp313", "cp313")
    assert platform_tag.endswith("linux_x86_64")
    with zipfile.ZipFile(wheel) as archive:
        files = set(archive.namelist())
    package = {"__init__.py", "__main__.py", "cli.py", "edgelist.py", "py.typed", "_engine.pyi"}
    package.add(f"_engine{sysconfig.get_config_var('EXT_SUFFIX')}")
    assert {MODULE.name, "_orvi_core-stubs/__init__.pyi"} | {
        f"orvi_core/{f}" for f in package
    } <= files
    assert "_orvi_core.pyi" not in files, "one copy of the stub"
    info = f"orvi_core-{version}.dist-info"
    assert {f"{info}/RECORD", f"{info}/licenses/LICENSE", f"{info}/entry_points.txt"} <= files
    with zipfile.ZipFile(wheel) as archive:
        metadata = archive.read(f"{info}/METADATA").decode()
        entry_points = archive.read(f"{info}/entry_points.txt").decode()
    assert "orvi-core = orvi_core.cli:command" in entry_points
    assert "Classifier: Typing :: Typed" in metadata
    assert "License-Expression: MIT" in metadata
    assert "Requires-Python: >=3.10" in metadata


def test_package_version_is_the_wheel_version(wheel):
    import orvi_core

    assert orvi_core.__version__ == wheel.stem.split("-")[1]
    assert Path(orvi_core.__file__).resolve().parent == SITE / "orvi_core"


def test_installed_module_is_the_wheel_in_dist(wheel):
    if Path(sys.prefix).resolve() != (ROOT / ".venv").resolve():
        pytest.skip(f"not the project's .venv ({sys.prefix}): installed by other means")
    with zipfile.ZipFile(wheel) as archive:
        record_name = next(n for n in archive.namelist() if n.endswith(".dist-info/RECORD"))
        record = archive.read(record_name).decode()
    hashes = {row[0]: row[1] for row in csv.reader(io.StringIO(record)) if row and row[1]}
    algorithm, digest = hashes[MODULE.name].split("=", 1)
    assert algorithm == "sha256"
    actual = base64.urlsafe_b64encode(hashlib.sha256(MODULE.read_bytes()).digest()).rstrip(b"=")
    assert actual.decode() == digest, "the installed module was not built into this wheel"
