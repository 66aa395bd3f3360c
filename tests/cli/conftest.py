"""The command runs on the engine's edge-list reader, or on the tests' stand-in for it while the
extension has none: in this process and in every command that a test starts."""

import os

import pytest
import standin_reader


@pytest.fixture(autouse=True)
def edge_list_reader(monkeypatch):
    if standin_reader.install() or standin_reader.EdgeListReader is getattr(
        __import__("orvi_core")._engine, "EdgeListReader", None
    ):
        support = os.path.dirname(standin_reader.SITE)
        monkeypatch.setenv(
            "PYTHONPATH", os.pathsep.join([standin_reader.SITE, support, os.environ.get("PYTHONPATH", "")])
        )
