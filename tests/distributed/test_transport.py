"""The ranks of a job on one host leave Open MPI's fabric transport out unless a transport was
chosen; jobs over several hosts, other launchers and chosen transports are left alone."""

import subprocess

import mpi_jobs
import pytest

from orvi_core.distributed._transport import prefer_shared_memory

ONE_HOST = {"OMPI_COMM_WORLD_SIZE": "4", "OMPI_COMM_WORLD_LOCAL_SIZE": "4"}


@pytest.mark.parametrize(
    ("environment", "chosen"),
    [
        (ONE_HOST, "^ofi"),
        ({**ONE_HOST, "OMPI_MCA_btl": "ofi,sm,self"}, "ofi,sm,self"),
        ({**ONE_HOST, "OMPI_MCA_btl": ""}, ""),
        ({"OMPI_COMM_WORLD_SIZE": "8", "OMPI_COMM_WORLD_LOCAL_SIZE": "4"}, None),
        ({"OMPI_COMM_WORLD_LOCAL_SIZE": "4"}, None),
        ({"SLURM_NTASKS": "4", "PMI_SIZE": "4"}, None),
        ({}, None),
    ],
    ids=["one host", "chosen", "chosen empty", "two hosts", "no world size", "srun", "no launcher"],
)
def test_fabric_left_out_only_for_one_host_and_no_choice(environment, chosen):
    environment = dict(environment)
    before = dict(environment)
    changed = prefer_shared_memory(environment)
    assert environment.get("OMPI_MCA_btl") == chosen
    assert changed == (chosen == "^ofi" and "OMPI_MCA_btl" not in before)
    assert {k: v for k, v in environment.items() if k != "OMPI_MCA_btl"} == {
        k: v for k, v in before.items() if k != "OMPI_MCA_btl"
    }


PROBE = (
    "import os, orvi_core.distributed\n"
    "from mpi4py import MPI\n"
    "total = MPI.COMM_WORLD.allreduce(1)\n"
    "print(MPI.COMM_WORLD.rank, total, os.environ.get('OMPI_MCA_btl'), flush=True)\n"
)


@pytest.mark.parametrize(("transport", "chosen"), [("unchosen", "^ofi"), ("shm", "self,sm")])
def test_job_on_one_host_starts_without_the_fabric(transport, chosen):
    job = subprocess.run(
        mpi_jobs.mpirun_command(2, ["-c", PROBE], transport),
        capture_output=True, text=True, timeout=900, env=mpi_jobs.mpi_environment(), check=False,
    )  # fmt: skip
    assert job.returncode == 0, job.stderr
    assert sorted(job.stdout.split("\n")[:-1]) == [f"0 2 {chosen}", f"1 2 {chosen}"]
