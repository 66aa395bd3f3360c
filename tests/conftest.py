"""Fixtures shared by every layer of the suite. The helpers live in tests/support, which
pyproject.toml puts on sys.path (and nothing else of the tree: the tests import the wheel)."""

import importlib.util
import os

import pytest
from plain.build import build_plain
from probes import ModelProbe


@pytest.fixture(scope="session")
def model_probe(tmp_path_factory) -> ModelProbe:
    return ModelProbe.build(tmp_path_factory.mktemp("probe"))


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
    path = build_plain(tmp_path_factory.mktemp("plain"))
    module_spec = importlib.util.spec_from_file_location("_orvi_plain", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.ORVI_Core
