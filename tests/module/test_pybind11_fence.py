"""The pybind11 releases that the modules admit. The refusal messages, the edge list reader and
the check of an object's construction read pybind11's internals, so the build admits only the
releases they were checked against: src/python/pybind11_internals.hpp stops the compilation
for any other, and the build requirement and the requirements files pin the same range."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
FENCE = ROOT / "src" / "python" / "pybind11_internals.hpp"


def checked_range():
    """The oldest and newest release checked, as PYBIND11_VERSION_HEX values."""
    text = FENCE.read_text(encoding="utf-8")
    found = dict(re.findall(r"constexpr long (oldest|newest)_checked = 0x([0-9A-Fa-f]{8})L;", text))
    return int(found["oldest"], 16), int(found["newest"], 16)


def release(version_hex):
    """3.1.0 for 0x030100F0: the fence admits final releases only."""
    assert version_hex & 0xFF == 0xF0
    return f"{version_hex >> 24}.{(version_hex >> 16) & 0xFF}.{(version_hex >> 8) & 0xFF}"


def hex_of(major, minor, micro):
    return (major << 24) | (minor << 16) | (micro << 8) | 0xF0


def compiles_with(tmp_path, version_hex):
    """Whether the fence compiles against a pybind11 whose version is `version_hex`."""
    fake = tmp_path / "pybind11"
    fake.mkdir()
    (fake / "pybind11.h").write_text(f"#define PYBIND11_VERSION_HEX {version_hex:#010x}\n")
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    result = subprocess.run(
        [compiler, "-std=c++17", "-fsyntax-only", f"-I{tmp_path}", "-x", "c++", str(FENCE)],
        capture_output=True,
        text=True,
        check=False,
    )
    return result.returncode == 0, result.stderr


OLDEST, NEWEST = checked_range()


@pytest.mark.parametrize(
    ("version_hex", "admitted"),
    [
        pytest.param(OLDEST, True, id="oldest checked"),
        pytest.param(NEWEST, True, id="newest checked"),
        pytest.param(hex_of(3, 0, 3), True, id="3.0.3"),
        pytest.param(hex_of(3, 0, 4), True, id="3.0.4"),
        pytest.param(OLDEST - 0x100, False, id="the release before the oldest"),
        pytest.param(NEWEST + 0x100, False, id="the next micro release"),
        pytest.param(hex_of(3, 2, 0), False, id="the next minor release"),
        pytest.param(hex_of(4, 0, 0), False, id="the next major release"),
        pytest.param(hex_of(2, 13, 6), False, id="pybind11 2"),
    ],
)
def test_the_compilation_stops_outside_the_checked_releases(tmp_path, version_hex, admitted):
    compiled, errors = compiles_with(tmp_path, version_hex)
    assert compiled == admitted, errors
    if not admitted:
        assert f"pybind11 {release(OLDEST)} to {release(NEWEST)} only" in errors
        assert "widen the range" in errors


PIN = re.compile(r"^pybind11\s*(.*?)\s*(?:#.*)?$", re.MULTILINE)
LOCKED = re.compile(r"^pybind11(==[0-9.]+)", re.MULTILINE)


def pins():
    """The pybind11 specifiers of the build requirement and of every requirements file."""
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    requires = re.search(r"^requires = \[(.*)\]$", pyproject, re.MULTILINE).group(1)
    found = {"pyproject.toml": re.findall(r'"pybind11\s*([^"]*)"', requires)}
    for path in sorted(ROOT.glob("requirements*.txt")):
        found[path.name] = PIN.findall(path.read_text(encoding="utf-8"))
    # the lock files: one release each, followed by its hashes
    for path in sorted(ROOT.glob("lock/*.txt")):
        text = path.read_text(encoding="utf-8")
        found[f"lock/{path.name}"] = LOCKED.findall(text)
    return found


def test_every_pin_admits_the_checked_releases_alone():
    found = pins()
    assert found["pyproject.toml"], "the build requires pybind11"
    assert found["lock/build.txt"], "the build's lock holds pybind11"
    ranged = f">={release(OLDEST)},<={release(NEWEST)}"
    for name, specifiers in found.items():
        for specifier in specifiers:
            if specifier.startswith("=="):  # one release, e.g. the lint tools' headers
                version = tuple(int(part) for part in specifier[2:].split("."))
                assert OLDEST <= hex_of(*version) <= NEWEST, (name, specifier)
            else:
                assert specifier.replace(" ", "") == ranged, (name, specifier)
