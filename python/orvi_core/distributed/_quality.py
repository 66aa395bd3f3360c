"""The quality of the communities found on the ranks, without gathering the graph: each rank
counts its owned nodes' part (integers per community: nodes, neighbour entries inside the
community, degree volume), the counts go to the rank that owns each community number and are
summed there (integers: exact in any order), and the doubles are made by the engine's own
arithmetic (`_engine.quality_sums`, the one that `orvi_core.quality` runs), handed from rank to
rank in ascending order of community, so the bits are those of one machine."""

from __future__ import annotations

from typing import Any

import numpy as np
from mpi4py import MPI

from .. import _engine
from .._report import BIN_COUNT, LARGEST_REPORTED, bin_counts, largest_sizes, size_distribution
from ._exchange import exchange

CHAIN_TAG = 7301  # the running sums handed from rank to rank


def rank_quality(comm: MPI.Comm, graph: Any, membership: np.ndarray, count: int) -> Any:
    """The communities' fields of the report, as orvi-core finds them, on rank 0 (None on the
    others): `membership` is this rank's share (the communities 0..count-1 of the nodes that
    `graph`, its RankGraph, owns). Collective."""
    rank, size = comm.Get_rank(), comm.Get_size()
    labels = np.ascontiguousarray(membership, dtype=np.int32)
    slot_labels = np.concatenate((labels, graph.plan.pull(labels)))
    degree = np.asarray(graph.degree, dtype=np.int64)
    # An entry lies inside its node's community when its neighbour's label is the node's: each
    # internal pair gives two such entries (a loop's two entries are both in its node's list),
    # each cut pair one outside at either end.
    inside_per_node = _engine.rank_part.inside_entries(graph.offsets, graph.slots, slot_labels)
    del slot_labels
    found, at = np.unique(labels, return_inverse=True)
    at = at.reshape(-1)
    counts = [_sums(at, None, len(found)), _sums(at, inside_per_node, len(found))]
    counts.append(_sums(at, degree, len(found)))
    owner = (found.astype(np.int64) * size // max(count, 1)).astype(np.int64)
    number, *parts, _ = exchange(comm, owner, found.astype(np.int64), *counts)
    numbers, where = np.unique(number, return_inverse=True)
    sizes, inside_entries, volume = (_sums(where.reshape(-1), p, len(numbers)) for p in parts)
    internal = inside_entries // 2
    cut = volume - inside_entries
    # The sums run over the communities in ascending order: rank r's numbers all precede r + 1's.
    before = (0.0, 0, 0) if rank == 0 else comm.recv(source=rank - 1, tag=CHAIN_TAG)
    after, modularity, coverage = _engine.quality_sums(
        before, graph.edge_count, 1.0, sizes, internal, cut
    )
    if rank + 1 < size:
        comm.send(after, dest=rank + 1, tag=CHAIN_TAG)
    elif rank != 0:
        comm.send((after, modularity, coverage), dest=0, tag=CHAIN_TAG)
    if rank == 0 and size > 1:
        after, modularity, coverage = comm.recv(source=size - 1, tag=CHAIN_TAG)
    in_bins, nodes_in_bins = (np.asarray(c, dtype=np.int64) for c in bin_counts(sizes))
    total_bins = np.zeros((2, BIN_COUNT), dtype=np.int64) if rank == 0 else None
    comm.Reduce(np.stack((in_bins, nodes_in_bins)), total_bins, op=MPI.SUM, root=0)
    tops = comm.gather(largest_sizes(sizes.tolist()), root=0)
    if rank != 0:
        return None
    assert total_bins is not None
    assert tops is not None
    return {
        "communities": int(count),
        "singletons": int(after[2]),
        "largest": largest_sizes(t for top in tops for t in top)[:LARGEST_REPORTED],
        "distribution": size_distribution(total_bins[0].tolist(), total_bins[1].tolist()),
        "modularity": modularity,
        "coverage": coverage,
        "internal_edges": int(after[1]),
    }


def _sums(groups: np.ndarray, values: np.ndarray | None, length: int) -> np.ndarray:
    """Per group, the sum of `values` (the count of items when None), as int64. The sums stay
    below 2**53, where doubles add integers exactly."""
    if values is None:
        return np.bincount(groups, minlength=length).astype(np.int64)
    weights = np.asarray(values, dtype=np.float64)
    return np.bincount(groups, weights=weights, minlength=length).astype(np.int64)
