"""A job of the reading tests: every case of a JSON list read by read_rank_edges on every rank,
and what each rank found (its pairs, the names of its range of nodes, or the error it raised)
written as one JSON file per case and rank.

    python read_job.py CASES.json OUT_DIR
"""

import json
import sys
from pathlib import Path

from mpi4py import MPI

from orvi_core.distributed.reading import read_rank_edges
from orvi_core.edgelist import EdgeListError


def node_range(node_count: int, rank: int, ranks: int) -> tuple[int, int]:
    """Uneven ranges (the first ranks get fewer nodes, some none), contiguous and covering all."""
    return (
        node_count * rank * rank // (ranks * ranks),
        node_count * (rank + 1) * (rank + 1) // (ranks * ranks),
    )


def main() -> None:
    comm = MPI.COMM_WORLD
    rank, ranks = comm.Get_rank(), comm.Get_size()
    cases = json.loads(Path(sys.argv[1]).read_text(encoding="utf-8"))
    out = Path(sys.argv[2])
    for case in cases:
        found: dict = {}
        try:
            edges = read_rank_edges(
                case["paths"],
                comm,
                header=case.get("header", "auto"),
                columns=case.get("columns"),
                threads=case.get("threads", 1),
            )
        except EdgeListError as error:
            found["error"] = str(error)
        else:
            first, last = node_range(edges.node_count, rank, ranks)
            found.update(
                sources=edges.sources.tolist(),
                targets=edges.targets.tolist(),
                dtypes=[str(edges.sources.dtype), str(edges.targets.dtype)],
                node_count=edges.node_count,
                edge_count=edges.edge_count,
                header=edges.header,
                third_column=edges.third_column,
                names=edges.names_of(comm, first, last).tolist(),
            )
        path = out / f"{case['id']}.{rank}.json"
        path.write_text(json.dumps(found, ensure_ascii=False), encoding="utf-8")


main()
