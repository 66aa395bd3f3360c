"""What a rank sets before MPI and numpy start: the ranks of a job on one host leave Open MPI's
fabric transport out unless a transport was chosen, and a rank's BLAS gets one thread unless a
count was chosen; jobs over several hosts, processes outside a job and choices are left alone."""

import subprocess

import mpi_jobs
import pytest

from orvi_core._rank_start import one_blas_thread, prefer_shared_memory

ONE_HOST = {"OMPI_COMM_WORLD_SIZE": "4", "OMPI_COMM_WORLD_LOCAL_SIZE": "4"}


def unchanged_but(name, before, after):
    return {k: v for k, v in after.items() if k != name} == {
        k: v for k, v in before.items() if k != name
    }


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
    before, environment = environment, dict(environment)
    changed = prefer_shared_memory(environment)
    assert environment.get("OMPI_MCA_btl") == chosen
    assert changed == (chosen == "^ofi" and "OMPI_MCA_btl" not in before)
    assert unchanged_but("OMPI_MCA_btl", before, environment)


@pytest.mark.parametrize(
    ("environment", "numpy_loaded", "threads"),
    [
        (ONE_HOST, False, "1"),
        ({"PMIX_RANK": "0"}, False, "1"),
        ({"PMI_SIZE": "4"}, False, "1"),
        ({**ONE_HOST, "OPENBLAS_NUM_THREADS": "4"}, False, "4"),
        ({**ONE_HOST, "OMP_NUM_THREADS": "2"}, False, None),
        (ONE_HOST, True, None),
        ({}, False, None),
    ],
    ids=["mpirun", "pmix", "pmi", "chosen", "chosen for OpenMP", "numpy loaded", "no job"],
)
def test_one_blas_thread_only_for_a_rank_without_a_choice(environment, numpy_loaded, threads):
    before, environment = environment, dict(environment)
    changed = one_blas_thread(environment, numpy_loaded)
    assert environment.get("OPENBLAS_NUM_THREADS") == threads
    assert changed == (threads == "1")
    assert unchanged_but("OPENBLAS_NUM_THREADS", before, environment)


PROBE = (
    "import os, orvi_core.distributed\n"
    "from mpi4py import MPI\n"
    "from threadpoolctl import threadpool_info\n"
    "blas = sorted({pool['num_threads'] for pool in threadpool_info() if pool['user_api'] == 'blas'})\n"
    "total = MPI.COMM_WORLD.allreduce(1)\n"
    "print(MPI.COMM_WORLD.rank, total, os.environ.get('OMPI_MCA_btl'), blas, flush=True)\n"
)


@pytest.mark.parametrize(("transport", "chosen"), [("unchosen", "^ofi"), ("shm", "self,sm")])
def test_job_on_one_host_starts_without_the_fabric_and_with_one_blas_thread(transport, chosen):
    pytest.importorskip("mpi4py")
    pytest.importorskip("threadpoolctl")
    environment = mpi_jobs.mpi_environment()
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
        environment.pop(name, None)
    job = subprocess.run(
        mpi_jobs.mpirun_command(2, ["-c", PROBE], transport),
        capture_output=True, text=True, timeout=900, env=environment, check=False,
    )  # fmt: skip
    assert job.returncode == 0, job.stderr
    assert sorted(job.stdout.split("\n")[:-1]) == [f"0 2 {chosen} [1]", f"1 2 {chosen} [1]"]
