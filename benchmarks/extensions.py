"""Builds the benchmark-only extension modules (never installed) into BUILD_DIR.

They are targets of the project's one CMake build (benchmarks/CMakeLists.txt, and the plain
reference engine of tests/support/plain), built in the folder of the tests' programs
(tests/support/cxx.py, build/programs-*) and compiled like the installed modules: the shared
flags of cxx_flags.txt, release optimisation, hidden visibility, link-time optimisation,
warnings as errors. CMake and ninja rebuild a module only when one of its sources changed.
"""

from __future__ import annotations

import importlib
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The build of the tests and the benchmarks (tests/support/cxx.py). Last on the path:
# tests/support has modules of the same names as the benchmarks' own (graphs.py).
sys.path.append(str(HERE.parent / "tests" / "support"))
import cxx

# Where the modules lie, and are imported from.
BUILD_DIR = cxx.programs_folder()

# Module name -> its source; a module whose source does not exist is skipped.
EXTENSIONS = {
    "_orvi_floor": HERE / "floor" / "orvi_floor.cpp",
    # The plain reference engine that the tests check the module against.
    "_orvi_plain": HERE.parent / "tests" / "support" / "plain" / "orvi_plain.cpp",
    # The engine with and without polling for Ctrl-C, built from the module's own sources.
    "_orvi_stopcheck": HERE / "stopcheck" / "orvi_stopcheck.cpp",
    # Construction pass by pass: the engine's passes and the plain kernels of the same passes.
    "_orvi_construction": HERE / "construction" / "orvi_construction.cpp",
}


def build(module: str) -> Path | None:
    # Builds one module (CMake finds it current, or rebuilds it); None when it has no source.
    if not EXTENSIONS[module].exists():
        return None
    path = cxx.module(module)
    # The import system remembers a folder that was missing or older; it must look again.
    importlib.invalidate_caches()
    return path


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
