"""Fixtures shared by every layer of the suite. The helpers live in tests/support, which
pyproject.toml puts on sys.path (and nothing else of the tree: the tests import the wheel)."""

import functools
import os
import subprocess

import cxx
import pytest
import reference
from cxx import compiler_command
from probes import ModelProbe


@functools.cache
def standard_library() -> str | None:
    """The standard library that the tests' C++ is compiled against, as the module under test
    must be: "libstdc++", "libc++", or None for another."""
    defines = subprocess.run(
        [*compiler_command(), "-x", "c++", "-dM", "-E", "-"],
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
    """Whether the Python statement of the rules models the hash map order of the module's
    standard library."""
    return standard_library() in reference.MAP_MODELS


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "libstdcxx(what): expects libstdc++'s `what`; skipped against another standard library",
    )
    config.addinivalue_line(
        "markers",
        "timing: sends a signal while a call runs and bounds the latency of the answer; `make test` "
        "runs these alone after the others, as workers on every core would delay both ends",
    )
    config.addinivalue_line(
        "markers",
        "map_model: expects the hash map order of the Python rules' model of the module's "
        "standard library; skipped against a library it has no model of",
    )
    # The subsets of the other builds and interpreters: each test says which it belongs to, so
    # that it stays in its runs wherever it moves.
    config.addinivalue_line(
        "markers",
        "older: the module's surface or its results against the plain engine; `make test-older` "
        "runs these on the oldest Python the package admits",
    )
    config.addinivalue_line(
        "markers",
        "libcxx: its results follow a hash map's order, or it compiles C++; `make test-libcxx` "
        "runs these against the build with clang and libc++",
    )
    config.addinivalue_line(
        "markers",
        "uninstrumented: runs no instrumented C++ (Python alone, or C++ that the test compiles "
        "without the sanitizer); the AddressSanitizer run leaves these out",
    )
    config.addinivalue_line(
        "markers",
        "concurrent: runs the engine on several threads or from several threads at once; the "
        "ThreadSanitizer run selects these",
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
            reason = "the Python rules have no model of the hash map order of the module's library"
            item.add_marker(pytest.mark.skip(reason=reason))


@pytest.fixture(scope="session")
def model_probe() -> ModelProbe:
    return ModelProbe.build()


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
def plain_core():
    """The plain reference engine, built by the project's CMake and bound like the module."""
    return cxx.imported("_orvi_plain").ORVI_Core
