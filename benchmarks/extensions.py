"""Builds the benchmark-only extension modules into benchmarks/build/ (never installed).

They are compiled like the installed module: release optimisation, no contraction into
fused multiply-adds, no fast-math, no machine-specific code, C++17, hidden visibility, LTO.
"""

from __future__ import annotations

import shlex
import subprocess
import sysconfig
from pathlib import Path

import pybind11

HERE = Path(__file__).resolve().parent
BUILD_DIR = HERE / "build"
SHARED_FLAGS_FILE = HERE.parent / "cxx_flags.txt"
# Besides the flags every C++ build of the project shares (exactness, warnings as errors).
OWN_FLAGS = ["-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden", "-flto=auto", "-shared"]


def shared_flags() -> list[str]:
    lines = SHARED_FLAGS_FILE.read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.startswith("-")]


# Module name -> its source; a module whose source does not exist is skipped.
EXTENSIONS = {
    "_orvi_floor": HERE / "floor" / "orvi_floor.cpp",
    # The plain reference engine that the tests check the module against.
    "_orvi_plain": HERE.parent / "tests" / "plain" / "orvi_plain.cpp",
}


def compile_command(source: Path, target: Path) -> list[str]:
    system = [pybind11.get_include(), sysconfig.get_paths()["include"]]
    includes = [arg for path in system for arg in ("-isystem", path)] + [f"-I{source.parent}"]
    return ["c++", *OWN_FLAGS, *shared_flags(), *includes, str(source), "-o", str(target)]


def build(module: str) -> Path | None:
    # Compile one module unless its build is up to date; None when it has no source.
    source = EXTENSIONS[module]
    if not source.exists():
        return None
    BUILD_DIR.mkdir(exist_ok=True)
    target = BUILD_DIR / f"{module}{sysconfig.get_config_var('EXT_SUFFIX')}"
    command = compile_command(source, target)
    stamp = target.with_suffix(".cmd")
    inputs = [p for p in source.parent.iterdir() if p.suffix in (".cpp", ".hpp", ".h")]
    fresh = (
        target.exists()
        and stamp.exists()
        and stamp.read_text() == shlex.join(command)
        and all(p.stat().st_mtime <= target.stat().st_mtime for p in inputs)
    )
    if not fresh:
        print(f"building {module}: {shlex.join(command)}", flush=True)
        subprocess.run(command, check=True)
        stamp.write_text(shlex.join(command))
    return target


def build_all() -> dict[str, Path]:
    # Every module that has a source, built; name -> shared object.
    built = {}
    for module in EXTENSIONS:
        target = build(module)
        if target is not None:
            built[module] = target
    return built


if __name__ == "__main__":
    for name, path in build_all().items():
        print(name, path)
