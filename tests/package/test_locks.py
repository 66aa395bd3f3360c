"""The lock files hold what the requirements files ask for, and every install of make and CI
takes them: a requirement edited without `make lock`, or a step that installs around the lock,
would let the tools of a fresh clone change from one day to the next."""

import re
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

pytestmark = pytest.mark.uninstrumented

ROOT = Path(__file__).resolve().parents[2]
LOCK = ROOT / "lock"
PYTHONS = {"test-older": "3.10", "tools": "3.10"}  # the rest are locked for 3.13
# the locks installed into .venv beside lock/test.txt, and so constrained by it
BESIDE_TEST = ("demo", "bench", "lint", "dist")
# `name==version`, perhaps `; marker` (the build lock holds every Python), then its hashes
PIN = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)==([^\s;]+)(?: *;[^\\\n]*)?"
                 r"((?:\s*\\\n\s+--hash=sha256:[0-9a-f]{64})*)", re.MULTILINE)  # fmt: skip
NAMES = sorted(path.name.removeprefix("requirements-").removesuffix(".txt")
               for path in ROOT.glob("requirements-*.txt"))  # fmt: skip


def requirements(path):
    """The requirements of a requirements file, following its -r includes."""
    found = []
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if line.startswith("-r "):
            found += requirements(path.parent / line[3:].strip())
        elif line:
            found.append(Requirement(line))
    return found


def locked(name):
    """Package -> (version, number of hashes) of lock/NAME.txt."""
    text = (LOCK / f"{name}.txt").read_text(encoding="utf-8")
    return {
        canonicalize_name(package): (version, hashes.count("--hash="))
        for package, version, hashes in PIN.findall(text)
    }


def test_every_requirements_file_has_a_lock():
    assert NAMES, "no requirements files found"
    assert sorted(path.stem for path in LOCK.glob("*.txt")) == NAMES


@pytest.mark.parametrize("name", NAMES)
def test_the_lock_pins_every_requirement_within_its_range_with_hashes(name):
    pins = locked(name)
    assert pins, f"lock/{name}.txt pins nothing"
    python = PYTHONS.get(name, "3.13")
    for requirement in requirements(ROOT / f"requirements-{name}.txt"):
        if requirement.marker and not requirement.marker.evaluate({"python_version": python}):
            continue
        package = canonicalize_name(requirement.name)
        assert package in pins, f"{requirement} is not in lock/{name}.txt: run make lock"
        version, _ = pins[package]
        assert requirement.specifier.contains(version, prereleases=True), (
            f"lock/{name}.txt has {package}=={version}, outside {requirement}: run make lock"
        )
    unhashed = sorted(package for package, (_, hashes) in pins.items() if hashes == 0)
    assert unhashed == [], f"lock/{name}.txt: no hash for {unhashed}"


@pytest.mark.parametrize("name", BESIDE_TEST)
def test_the_locks_installed_together_agree_on_every_version(name):
    test = locked("test")
    differ = {package: (version, test[package][0])
              for package, (version, _) in locked(name).items()
              if package in test and test[package][0] != version}  # fmt: skip
    assert differ == {}, f"lock/{name}.txt and lock/test.txt differ: {differ}"


# lock/build.txt goes into the tests' venvs too, for the C++ they build (cmake, ninja, pybind11)
@pytest.mark.parametrize("beside", ["test", "test-older"])
def test_the_build_lock_agrees_with_the_test_locks_it_is_installed_beside(beside):
    test = locked(beside)
    differ = {package: (version, test[package][0])
              for package, (version, _) in locked("build").items()
              if package in test and test[package][0] != version}  # fmt: skip
    assert differ == {}, f"lock/build.txt and lock/{beside}.txt differ: {differ}"


INSTALL = re.compile(r"pip install[^\n]*?-r\s+(\S+)")


@pytest.mark.parametrize("script", ["Makefile", "sanitize/run.sh", ".ci/run"])
def test_every_install_of_make_and_ci_reads_a_lock(script):
    text = (ROOT / script).read_text(encoding="utf-8")
    # `make test-latest` alone installs the newest releases, on purpose
    if script == "Makefile":
        start = text.index("\ntest-latest:")
        text = text[:start] + text[text.index("\n\n", start) :]
    for source in INSTALL.findall(text.replace("\\\n", " ")):
        assert source.startswith(("$(LOCK)/", "lock/")), f"{script} installs from {source}"
    assert "--upgrade pip" not in text, f"{script} upgrades pip past its lock"
