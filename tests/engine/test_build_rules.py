"""The build's rules on plain arrays (src/engine/build_rules.hpp) in C++ alone, no wheel:
tests/engine/verify_build_rules.cpp built by the project's CMake (the shared flags) and run. It
checks the list sort, where a pair is weighed, the lower bound and the walk against byte and
32-bit marks against their plain statements, and the weights that the rules find on plain
lists against GraphBuilder's model, bit for bit, on 1, 2 and 8 threads."""

import subprocess

import pytest
from cxx import program

pytestmark = [pytest.mark.libcxx, pytest.mark.uninstrumented]


def test_build_rules_match_plain_statements_and_the_builder():
    binary = program("verify_build_rules")
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=600, check=False)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert run.stdout.startswith("verify_build_rules: "), run.stdout
