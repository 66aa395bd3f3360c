"""The quality kernel in C++ alone, no wheel: tests/engine/verify_quality.cpp built by the
project's CMake (the shared flags) and run. It checks every field of the quality of many
partitions on 1, 2, 3 and 8 threads, bit for bit, against the plain statement that it keeps
beside the kernel, and the kernel's refusals on every thread count; `sanitize/run.sh` runs the
same driver under the sanitizers."""

import subprocess

import pytest
from cxx import program

pytestmark = [pytest.mark.libcxx, pytest.mark.uninstrumented]


def test_quality_matches_plain_statement_on_every_thread_count():
    binary = program("verify_quality")
    run = subprocess.run([str(binary)], capture_output=True, text=True, timeout=600, check=False)
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    assert run.stdout.startswith("verify_quality: "), run.stdout
