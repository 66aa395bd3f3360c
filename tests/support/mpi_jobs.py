"""Jobs of several ranks for the distributed tests: `mpirun` from the environment the tests run
in, oversubscribed (more ranks than cores is the normal case here), over shared memory or over
TCP on the loopback."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from collections.abc import Sequence
from pathlib import Path

import pytest

MPIRUN = Path(sys.executable).with_name("mpirun")
TRANSPORTS = {
    "shm": ["--mca", "btl", "self,sm"],
    "tcp": ["--mca", "btl", "self,tcp", "--mca", "btl_tcp_if_include", "lo"],
    "unchosen": [],  # whatever Open MPI and the package choose
}


def mpirun_command(ranks: int, argv: Sequence[str], transport: str = "shm") -> list[str]:
    """The command that starts `argv` (after the interpreter) on `ranks` ranks."""
    mpirun = str(MPIRUN) if MPIRUN.exists() else shutil.which("mpirun")
    if mpirun is None:
        pytest.skip("mpirun is not installed (pip install 'orvi-core[mpi]')")
    return [
        mpirun,
        "--oversubscribe",
        "-n",
        str(ranks),
        *TRANSPORTS[transport],
        sys.executable,
        "-P",
        *argv,
    ]


def mpi_environment() -> dict[str, str]:
    """The environment of a job: root may start it (containers), idle ranks yield their core."""
    environment = dict(os.environ)
    environment.update(
        OMPI_ALLOW_RUN_AS_ROOT="1",
        OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
        OMPI_MCA_mpi_yield_when_idle="1",
        OMPI_MCA_rmaps_base_oversubscribe="1",
        ORVI_CORE_THREADS="1",
    )
    return environment


def run_ranks(
    ranks: int,
    argv: Sequence[str],
    *,
    transport: str = "shm",
    timeout: float = 900,
    cwd: str | os.PathLike[str] | None = None,
) -> subprocess.CompletedProcess[str]:
    """Runs `python -P argv...` on `ranks` ranks and waits for the job; the timeout only
    catches a hang, and leaves room for eight ranks on one core under a sanitizer."""
    return subprocess.run(
        mpirun_command(ranks, argv, transport),
        capture_output=True,
        text=True,
        timeout=timeout,
        env=mpi_environment(),
        cwd=cwd,
        check=False,
    )
