import functools
import json
import os
import resource
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest
import reference

ROOT = Path(__file__).resolve().parent.parent


class ModelProbe:
    """Runs the compiled engine probe and returns the graph model it prints."""

    def __init__(self, binary: Path):
        self.binary = binary

    def _run(self, text: str, address_space: int | None = None) -> str:
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (address_space, resource.RLIM_INFINITY))

        return subprocess.run(
            [str(self.binary)],
            input=text,
            capture_output=True,
            text=True,
            check=True,
            preexec_fn=limit if address_space is not None else None,
        ).stdout

    def graph(self, node_count: int, edges) -> dict:
        edges = list(edges)
        lines = [f"graph {node_count} {len(edges)}", *(f"{u} {v}" for u, v in edges)]
        model = json.loads(self._run("\n".join(lines) + "\n"))
        model["weights"] = [
            {int(j): float.fromhex(w) for j, w in row.items()} for row in model["weights"]
        ]
        model["strength"] = [float.fromhex(s) for s in model["strength"]]
        model["threshold"] = float.fromhex(model["threshold"])
        return model

    def nodes(self, node_count: int, edges, nodes, address_space: int) -> dict:
        """The neighbour lists, entry weights and strengths of `nodes` alone, and the threshold,
        built within `address_space` bytes."""
        edges = list(edges)
        lines = [f"nodes {node_count} {len(edges)}", *(f"{u} {v}" for u, v in edges)]
        text = "\n".join([*lines, *map(str, nodes)]) + "\n"
        model = json.loads(self._run(text, address_space))
        return {
            "nodes": {
                int(u): {
                    "adjacency": row["adjacency"],
                    "weights": [float.fromhex(w) for w in row["weights"]],
                    "strength": float.fromhex(row["strength"]),
                }
                for u, row in model["nodes"].items()
            },
            "threshold": float.fromhex(model["threshold"]),
        }

    def key_order(self, count: int) -> list[int]:
        """Iteration order of a std::unordered_map filled with 0..count-1 ascending."""
        return [int(line) for line in self._run(f"keys {count}\n").split()]


def _shared_cxx_flags() -> list[str]:
    # The compile flags that every C++ build of the project shares.
    lines = (ROOT / "cxx_flags.txt").read_text(encoding="utf-8").splitlines()
    return [line.strip() for line in lines if line.startswith("-")] + ["-Werror"]


def _cxx_command() -> list[str]:
    # The compiler of the tests' C++ helpers ($CXX), with ORVI_CXXFLAGS: the same compiler and
    # standard library as the module under test, since the library's hash map order reaches the
    # results (`make test-libcxx` sets both).
    compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    return [compiler, *shlex.split(os.environ.get("ORVI_CXXFLAGS", ""))]


@pytest.fixture(scope="session")
def cxx() -> list[str]:
    """The command that compiles the tests' C++ helpers, with the module's standard library."""
    return _cxx_command()


@functools.cache
def standard_library() -> str | None:
    """The standard library that the tests' C++ is compiled against, as the module under test
    must be: "libstdc++", "libc++", or None for another."""
    defines = subprocess.run(
        [*_cxx_command(), "-x", "c++", "-dM", "-E", "-"],
        input="#include <cstddef>\n",
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split("\n")
    macros = {line.split()[1] for line in defines if line.startswith("#define ")}
    libraries = {"__GLIBCXX__": "libstdc++", "_LIBCPP_VERSION": "libc++"}
    return next((name for macro, name in libraries.items() if macro in macros), None)


@pytest.fixture(scope="session")
def map_order_modelled() -> bool:
    """Whether tests/reference.py models the hash map order of the module's standard library."""
    return standard_library() in reference.MAP_MODELS


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "libstdcxx(what): expects libstdc++'s `what` (such as its messages); skipped against "
        "another standard library",
    )
    config.addinivalue_line(
        "markers",
        "map_model: expects the hash map order of tests/reference.py's model of the module's "
        "standard library; skipped against a library it has no model of",
    )
    # The Python statement of the rules orders its maps as the module's library does.
    reference.map_model = reference.MAP_MODELS.get(standard_library(), reference.UnorderedMap)


def pytest_collection_modifyitems(config, items):
    library = standard_library()
    for item in items:
        libstdcxx = item.get_closest_marker("libstdcxx")
        if libstdcxx and library != "libstdc++":
            built = library or "another library"
            reason = f"expects libstdc++'s {libstdcxx.args[0]}; the module is built against {built}"
            item.add_marker(pytest.mark.skip(reason=reason))
        if item.get_closest_marker("map_model") and library not in reference.MAP_MODELS:
            reason = "tests/reference.py has no model of the hash map order of the module's library"
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture(scope="session")
def probe_command(cxx):
    """command(source, binary, *flags): the command line that compiles a probe of the engine (a
    C++ file in tests/) as every C++ helper of the tests is compiled."""

    def command(source: str, binary: Path, *flags: str) -> list[str]:
        return [*cxx, "-O2", *_shared_cxx_flags(), *flags, f"-I{ROOT / 'src'}",
                str(ROOT / "tests" / source), "-o", str(binary), "-pthread"]  # fmt: skip

    return command


@pytest.fixture(scope="session")
def model_probe(tmp_path_factory, probe_command) -> ModelProbe:
    binary = tmp_path_factory.mktemp("probe") / "model_probe"
    subprocess.run(probe_command("model_probe.cpp", binary), check=True)
    return ModelProbe(binary)


# Hypothesis profiles for the randomized tests. HYPOTHESIS_PROFILE picks one: "default" keeps a
# local run short, "ci" searches ten times longer, and "sanitize" (the default under
# ORVI_SANITIZER, set by `make sanitize`) trims the search for the slow instrumented builds.
try:
    from hypothesis import HealthCheck, settings
except ImportError:  # only the randomized tests need it, and they import it themselves
    settings = None
if settings is not None:
    _slow_ok = [HealthCheck.too_slow]
    settings.register_profile("default", max_examples=150, deadline=None)
    settings.register_profile(
        "ci", max_examples=1500, deadline=None, print_blob=True, suppress_health_check=_slow_ok
    )
    settings.register_profile(
        "sanitize", max_examples=40, deadline=None, suppress_health_check=_slow_ok
    )
    settings.load_profile(
        os.environ.get("HYPOTHESIS_PROFILE")
        or ("sanitize" if os.environ.get("ORVI_SANITIZER") else "default")
    )


@pytest.fixture(scope="session")
def plain_core(tmp_path_factory):
    """The plain reference engine, compiled for this run and bound like the module."""
    import importlib.util
    import sys

    sys.path.insert(0, str(ROOT / "tests" / "plain"))
    try:
        from build import build_plain
    finally:
        sys.path.pop(0)
    path = build_plain(tmp_path_factory.mktemp("plain"))
    module_spec = importlib.util.spec_from_file_location("_orvi_plain", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.ORVI_Core
