"""The engine in C++ alone, no wheel: tests/engine/verify_engine.cpp built by the project's CMake
(the shared flags) and run. It checks CommunityGraph on 1, 2, 3 and 8 threads with every
schedule of the sweeps, and ORVI_Core, node by node against the plain reference engine on its
own corpus, the constructors' refusals, and many callers sharing one object; `sanitize/run.sh`
runs the same driver under the sanitizers."""

import subprocess

import pytest
from cxx import program

pytestmark = [pytest.mark.libcxx, pytest.mark.uninstrumented]


def test_engine_matches_plain_engine_on_every_thread_count():
    binary = program("verify_engine")
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=600, check=False)
    assert run.returncode == 0, run.stderr[-4000:]
    assert run.stdout.startswith("verify_engine: "), run.stdout
