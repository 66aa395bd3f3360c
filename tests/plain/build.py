"""Compiles the plain reference engine into an importable `_orvi_plain` extension."""

import os
import shlex
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pybind11

HERE = Path(__file__).resolve().parent
SHARED_FLAGS_FILE = HERE.parent.parent / "cxx_flags.txt"


def shared_cxx_flags() -> list[str]:
    """The compile flags that every C++ build of the project shares (cxx_flags.txt)."""
    lines = SHARED_FLAGS_FILE.read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.startswith("-")] + ["-Werror"]


def build_plain(out_dir: Path) -> Path:
    """Builds `_orvi_plain` into out_dir (with the module's optimisation flags); returns its path."""
    out_dir.mkdir(parents=True, exist_ok=True)
    target = out_dir / ("_orvi_plain" + sysconfig.get_config_var("EXT_SUFFIX"))
    sources = [HERE / "orvi_plain.cpp", HERE / "orvi_plain.hpp", SHARED_FLAGS_FILE]
    if target.exists() and all(target.stat().st_mtime > s.stat().st_mtime for s in sources):
        return target
    # $CXX and ORVI_CXXFLAGS as for every C++ helper of the tests (conftest.cxx_command): the plain
    # engine's maps must be those of the module's standard library.
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    command = [
        compiler, *shlex.split(os.environ.get("ORVI_CXXFLAGS", "")),
        "-O3", "-DNDEBUG", *shared_cxx_flags(), "-fPIC", "-shared", "-fvisibility=hidden", "-isystem", pybind11.get_include(),
        "-isystem", sysconfig.get_paths()["include"], str(HERE / "orvi_plain.cpp"), "-o", str(target),
    ]  # fmt: skip
    subprocess.run(command, check=True)
    return target
