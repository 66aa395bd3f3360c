"""Compiles the plain reference engine into an importable `_orvi_plain` extension."""

import os
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pybind11

HERE = Path(__file__).resolve().parent


def build_plain(out_dir: Path) -> Path:
    """Builds `_orvi_plain` into out_dir (with the module's optimisation flags); returns its path."""
    out_dir.mkdir(parents=True, exist_ok=True)
    target = out_dir / ("_orvi_plain" + sysconfig.get_config_var("EXT_SUFFIX"))
    sources = [HERE / "orvi_plain.cpp", HERE / "orvi_plain.hpp"]
    if target.exists() and all(target.stat().st_mtime > s.stat().st_mtime for s in sources):
        return target
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    command = [
        compiler, "-O3", "-DNDEBUG", "-std=c++17", "-ffp-contract=off", "-fPIC", "-shared",
        "-fvisibility=hidden", f"-I{pybind11.get_include()}",
        f"-I{sysconfig.get_paths()['include']}", str(HERE / "orvi_plain.cpp"), "-o", str(target),
    ]  # fmt: skip
    subprocess.run(command, check=True)
    return target
