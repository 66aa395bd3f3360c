"""Puts the stand-in edge-list reader into orvi_core._engine in the commands the tests start
(on PYTHONPATH with tests/support), when the extension has no reader of its own."""

import standin_reader

standin_reader.install()
