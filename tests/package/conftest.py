"""The command that these tests start runs on the engine's edge-list reader, or on the tests'
stand-in for it while the extension has none."""

from standin_reader import edge_list_reader

__all__ = ["edge_list_reader"]
