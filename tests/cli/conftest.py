"""The command runs on the engine's edge-list reader, or on the tests' stand-in for it while the
extension has none: in this process and in every command that a test starts."""

from standin_reader import edge_list_reader

__all__ = ["edge_list_reader"]
