"""Compiles the plain reference engine into an importable `_orvi_plain` extension."""

import subprocess
import sysconfig
from pathlib import Path

import pybind11
from cxx import SHARED_FLAGS_FILE, compiler_command, shared_cxx_flags

HERE = Path(__file__).resolve().parent


def build_plain(out_dir: Path) -> Path:
    """Builds `_orvi_plain` into out_dir (with the module's optimisation flags); returns its path."""
    out_dir.mkdir(parents=True, exist_ok=True)
    target = out_dir / ("_orvi_plain" + sysconfig.get_config_var("EXT_SUFFIX"))
    sources = [HERE / "orvi_plain.cpp", HERE / "orvi_plain.hpp", SHARED_FLAGS_FILE]
    if target.exists() and all(target.stat().st_mtime > s.stat().st_mtime for s in sources):
        return target
    # The plain engine's maps must be those of the module's standard library.
    command = [
        *compiler_command(), "-O3", "-DNDEBUG", *shared_cxx_flags(), "-fPIC", "-shared",
        "-fvisibility=hidden", "-isystem", pybind11.get_include(),
        "-isystem", sysconfig.get_paths()["include"], str(HERE / "orvi_plain.cpp"), "-o", str(target),
    ]  # fmt: skip
    subprocess.run(command, check=True)
    return target
