"""Builds the benchmark-only extension modules into benchmarks/build/ (never installed).

They are compiled like the installed module: release optimisation, no contraction into
fused multiply-adds, no fast-math, no machine-specific code, C++17, hidden visibility, LTO.
"""

from __future__ import annotations

import importlib
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path

import pybind11

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parent / "src"
BUILD_DIR = HERE / "build"
# cxx_flags.txt has one reader, the tests' (tests/support/cxx.py), which adds -Werror. Last on
# the path: tests/support has modules of the same names as the benchmarks' own (graphs.py).
sys.path.append(str(HERE.parent / "tests" / "support"))
from cxx import shared_cxx_flags

# Besides the flags every C++ build of the project shares (exactness, warnings as errors).
OWN_FLAGS = ["-O3", "-DNDEBUG", "-fPIC", "-fvisibility=hidden", "-flto=auto", "-shared"]


# Module name -> its source; a module whose source does not exist is skipped.
EXTENSIONS = {
    "_orvi_floor": HERE / "floor" / "orvi_floor.cpp",
    # The plain reference engine that the tests check the module against.
    "_orvi_plain": HERE.parent / "tests" / "support" / "plain" / "orvi_plain.cpp",
    # The engine with and without polling for Ctrl-C, built from the module's own sources.
    "_orvi_stopcheck": HERE / "stopcheck" / "orvi_stopcheck.cpp",
}
# Module name -> the folders besides its own that it includes from (and is rebuilt after).
INCLUDE_DIRS = {"_orvi_stopcheck": [SOURCE_DIR, SOURCE_DIR / "python"]}


def source_dirs(module: str) -> list[Path]:
    return [EXTENSIONS[module].parent, *INCLUDE_DIRS.get(module, [])]


def compile_flags(target: Path, source: Path, include_dirs: list[Path]) -> list[str]:
    # The compiler's command for one module's source, including from the given folders.
    system = [pybind11.get_include(), sysconfig.get_paths()["include"]]
    includes = [arg for path in system for arg in ("-isystem", path)]
    includes += [f"-I{path}" for path in include_dirs]
    return ["c++", *OWN_FLAGS, *shared_cxx_flags(), *includes, str(source), "-o", str(target)]


def compile_command(module: str, target: Path) -> list[str]:
    return compile_flags(target, EXTENSIONS[module], source_dirs(module))


def build(module: str) -> Path | None:
    # Compile one module unless its build is up to date; None when it has no source.
    source = EXTENSIONS[module]
    if not source.exists():
        return None
    BUILD_DIR.mkdir(exist_ok=True)
    target = BUILD_DIR / f"{module}{sysconfig.get_config_var('EXT_SUFFIX')}"
    command = compile_command(module, target)
    stamp = target.with_suffix(".cmd")
    inputs = [
        p for d in source_dirs(module) for p in d.iterdir() if p.suffix in (".cpp", ".hpp", ".h")
    ]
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
        # The import system remembers a folder that was missing or older; it must look again.
        importlib.invalidate_caches()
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
