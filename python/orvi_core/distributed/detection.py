"""The engine on the ranks of an MPI job: one rank's part of every step, and the exchanges that
tie the parts together, so that the result is the one-process result bit for bit.

Each rank owns one contiguous range of node ids, balanced by neighbour entries, and holds their
sorted neighbour lists; the neighbours owned elsewhere are its ghosts. The steps:

1. **Construction.** Every pair sends one entry to each end's owner. A distinct pair is weighed
   once at its end with the longer list (the larger id among equal lengths), which receives the
   other end's list when it lies elsewhere; the weight goes back to the other end. Strengths are
   summed locally. The threshold's two sums run over the pairs in edge-list order as one chain
   handed from rank to rank, never as a floating-point reduction.
2. **Seeding.** Attachments read only the rank's lists and its ghosts' strengths; the roots are
   found by pointer jumping, a round of lookups per doubling of the chains followed.
3. **Levels.** A node's level is one more than the highest level of its neighbours visited
   before it in the sweep order (0 when there are none), found once per graph as a wavefront;
   no two nodes of a level are adjacent, so a run of levels in which no label crosses ranks is
   one superstep of every rank, after which each rank sends each peer the labels, of the run's
   nodes that the peer holds as ghosts, that changed since they were last sent (lists fixed
   once per run; a label travels with its place in the list).
4. **Sweeps.** The stop rule counts the changes of a sweep with an exact integer sum.
5. **Compaction.** Communities are numbered by the first node id of each, counted rank by rank.

A rank's part of the model and of its runs is one C++ object (`orvi_core._engine.RankPart`),
which owns its arrays and checks what each call hands it; this module moves between ranks what
its steps send and calls it between the exchanges.
"""

from __future__ import annotations

import contextlib
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from mpi4py import MPI

from .. import _engine
from ._exchange import (
    Traffic,
    exchange,
    exchange_counts,
    exclusive_sum,
    group_order,
    owners_of,
    send_by_counts,
)

INT32_LIMIT = 2**31
# The other ends' lists a rank receives for weighing are sent in rounds of about this many
# entries per rank (sent and received), so that the buffers stay bounded whatever the graph.
LIST_ROUND_ENTRIES = 1 << 22
# What a rank's part of the model takes at its peak, per neighbour entry, per owned node and per
# ghost (measured by benchmarks/distributed.py: 38 B per entry on one rank, at most 211 B per
# ghost above that on 2 to 8 ranks); the memory checks ask for this much before the lists are
# built, and again once the ghosts are known, before the pairs are weighed.
BYTES_PER_ENTRY = 40
BYTES_PER_NODE = 64
BYTES_PER_GHOST = 220
# The weighing's marks: a byte for every node id of the whole graph, on every rank, which past
# 64 ranks outweighs a rank's share of the nodes.
BYTES_PER_NODE_ID = 1


@dataclass
class RankDetection:
    """One rank's share of the result: the communities of nodes `first` to `last` - 1, and the
    labels every sweep changed over the whole graph (the same on every rank)."""

    first: int
    last: int
    membership: np.ndarray
    changes: tuple[int, ...]
    community_count: int
    node_count: int
    edge_count: int
    starts: np.ndarray = field(repr=False)


def detect(
    comm: MPI.Comm,
    node_count: int,
    sources: np.ndarray,
    targets: np.ndarray,
    *,
    max_iter: int = 50,
    checkpoint: Any = None,
) -> RankDetection:
    """Runs the engine on the graph whose edge list is every rank's pairs in rank order (this
    rank's are sources[i], targets[i], node ids 0 to node_count - 1); collective. The result
    equals ``orvi_core.detect`` of the whole edge list, sweep counts included."""
    return RankGraph(comm, node_count, sources, targets).detect(max_iter, checkpoint)


class GhostPlan:
    """Who needs what of whom: this rank's ghosts (ascending ids) grouped by owner, and, for
    each peer, the owned nodes it holds as ghosts, in the order it asked for them. Pulling a
    per-node array then costs one all-to-all of the boundary values."""

    def __init__(self, comm: MPI.Comm, ghosts: np.ndarray, starts: np.ndarray, first: int):
        self.comm = comm
        self.ghost_counts = np.bincount(
            owners_of(ghosts, starts), minlength=comm.Get_size()
        ).astype(np.int64)
        self.serve_counts = exchange_counts(comm, self.ghost_counts)
        asked = send_by_counts(comm, ghosts, self.ghost_counts, self.serve_counts)
        self.serve = asked.astype(np.int64) - first

    def pull(self, owned_values: np.ndarray) -> np.ndarray:
        """The values of the ghosts, from the owners' arrays of their owned nodes."""
        return send_by_counts(
            self.comm, owned_values[self.serve], self.serve_counts, self.ghost_counts
        )


class RankGraph:
    """One rank's part of the graph model and of its runs."""

    def __init__(self, comm: MPI.Comm, node_count: int, sources: np.ndarray, targets: np.ndarray):
        self.comm = comm
        self.rank, self.size = comm.Get_rank(), comm.Get_size()
        self.node_count = int(node_count)
        sources, targets = _checked_pairs(comm, self.node_count, sources, targets)
        # Per phase: this rank's seconds, the bytes it sent and its seconds in all-to-alls
        # (benchmarks/distributed.py).
        self.phases: dict[str, list[float]] = {}
        self.longest_superstep = 0.0
        self.edge_count = int(comm.allreduce(len(sources), op=MPI.SUM))
        with self.phase("ranges"):
            self.starts = self._balanced_starts(sources, targets)
        self.part = _engine.RankPart(self.starts, self.rank)
        self.first = int(self.starts[self.rank])
        self.last = int(self.starts[self.rank + 1])
        self.owned = self.last - self.first
        with self.phase("lists"):
            self._build_lists(sources, targets)
        self._require_memory(len(self.ghosts))
        with self.phase("weights"):
            self._weigh()
            self.part.find_strengths()
            self.strength = self.part.strengths
            self.ghost_strength = self.plan.pull(self.strength)
            self.part.take_ghost_strengths(self.ghost_strength)
        with self.phase("threshold"):
            self.threshold = self._threshold(sources, targets)
        self._levels: list[tuple[int, bool]] | None = None

    @contextlib.contextmanager
    def phase(self, name: str) -> Iterator[None]:
        """Adds a block's seconds and sent bytes to the account of phase `name`."""
        start, sent, waited = time.perf_counter(), Traffic.sent, Traffic.seconds
        yield
        account = self.phases.setdefault(name, [0.0, 0.0, 0.0])
        account[0] += time.perf_counter() - start
        account[1] += Traffic.sent - sent
        account[2] += Traffic.seconds - waited

    # --- construction ---------------------------------------------------------------------

    def _balanced_starts(self, sources: np.ndarray, targets: np.ndarray) -> np.ndarray:
        """Where every rank's range of ids starts: node i goes to the rank that the position of
        its first entry in the whole id-ordered entry list falls to, so each rank holds about
        the same number of entries; the degrees are counted by provisional owners of equal id
        ranges, and no rank counts them all."""
        n, p = self.node_count, self.size
        even = np.array([r * n // p for r in range(p + 1)], dtype=np.int64)
        ends, _, counts = _engine.RankPart(even, self.rank).entries_by_owner(sources, targets)
        received = send_by_counts(self.comm, ends, counts, exchange_counts(self.comm, counts))
        del ends
        low, high = int(even[self.rank]), int(even[self.rank + 1])
        degree = np.bincount(received.astype(np.int64) - low, minlength=high - low)
        total = 2 * self.edge_count
        if total == 0:
            return even
        before = exclusive_sum(self.comm, int(degree.sum())) + np.concatenate(
            ([0], np.cumsum(degree)[:-1])
        ).astype(np.int64)
        rank_of = np.minimum(before * p // total, p - 1)
        found = np.searchsorted(rank_of, np.arange(p + 1), side="left")
        candidate = np.where(found < len(rank_of), low + found, n).astype(np.int64)
        starts = np.empty(p + 1, dtype=np.int64)
        self.comm.Allreduce(candidate, starts, op=MPI.MIN)
        starts[0], starts[p] = 0, n
        return starts

    def _require_memory(self, ghosts: int) -> None:
        """MemoryError naming this rank when its part of the graph cannot fit."""
        needed = (
            self.entry_count * BYTES_PER_ENTRY
            + (self.owned + 1) * BYTES_PER_NODE
            + ghosts * BYTES_PER_GHOST
            + self.node_count * BYTES_PER_NODE_ID
        )
        with_ghosts = f" and {ghosts} ghosts" if ghosts else ""
        _engine.rank_part.require_memory(
            min(needed, 2**64 - 1),
            f"rank {self.rank} of {self.size}: its part of the graph ({self.entry_count} "
            f"neighbour entries of {self.owned} nodes{with_ghosts})",
        )

    def _build_lists(self, sources: np.ndarray, targets: np.ndarray) -> None:
        """The owned nodes' sorted lists, their neighbours as ids and as slots, and the ghosts."""
        ends_u, ends_v, counts = self.part.entries_by_owner(sources, targets)
        received = exchange_counts(self.comm, counts)
        self.entry_count = int(received.sum())
        self._require_memory(0)
        u = send_by_counts(self.comm, ends_u, counts, received)
        del ends_u
        v = send_by_counts(self.comm, ends_v, counts, received)
        del ends_v
        self.part.build_lists(u, v)
        del u, v
        # Read-only views of the part's arrays.
        self.offsets, self.neighbours = self.part.offsets, self.part.neighbours
        self.slots, self.degree, self.ghosts = self.part.slots, self.part.degrees, self.part.ghosts
        self.slot_count = self.part.slot_count
        self.plan = GhostPlan(self.comm, self.ghosts, self.starts, self.first)
        self.ghost_degree = self.plan.pull(self.degree)

    def _weigh(self) -> None:
        """Every entry's weight: each distinct pair weighed once, at the end whose list is
        longer, from the exact common count of the two lists. The pairs of two owned nodes are
        weighed at once, both ends filled; for the pairs with a ghost, the shorter list travels
        to the longer one's owner in rounds of bounded size, and every weight found goes back to
        the other end. (send_dest, send_node) is one copy of each list per rank that weighs
        against it, grouped by that rank."""
        send_dest, send_node = self.part.weigh_owned_pairs(self.ghost_degree)
        send_len = self.degree[send_node]
        # Every rank's lists for each peer are spread evenly over the rounds (at most 1/P of a
        # round's entries per peer), so that in every round every rank sends and receives its
        # share and weighs against it: cutting the lists in the order of their destinations would
        # have each rank receive all it needs in one round and wait through the others.
        per_peer = max(LIST_ROUND_ENTRIES // self.size, 1)
        before = np.cumsum(send_len) - send_len
        # The lists come grouped by peer: each one's round counts from the peer's first list.
        peer_first = _segment_starts(np.bincount(send_dest, minlength=self.size))
        send_round = (before - before[peer_first[send_dest]]) // per_peer
        del before, peer_first
        rounds = int(
            self.comm.allreduce(int(send_round.max()) + 1 if len(send_node) else 0, MPI.MAX)
        )
        # A round's lists in the order given (by destination, then node).
        by_round = group_order(send_round, max(rounds, 1))
        bounds = np.searchsorted(send_round[by_round], np.arange(rounds + 1))
        del send_round
        for r in range(rounds):
            pick = by_round[bounds[r] : bounds[r + 1]]
            # Still grouped by destination: no reordering before they are sent.
            dest, nodes, lengths = send_dest[pick], send_node[pick], send_len[pick]
            counts = np.bincount(dest, minlength=self.size).astype(np.int64)
            got = exchange_counts(self.comm, counts)
            ids = send_by_counts(self.comm, (nodes + self.first).astype(np.int32), counts, got)
            lens = send_by_counts(self.comm, lengths, counts, got)
            entry_counts = np.bincount(
                dest, weights=lengths.astype(np.float64), minlength=self.size
            ).astype(np.int64)
            received = send_by_counts(
                self.comm,
                self.part.gather_lists(nodes),
                entry_counts,
                exchange_counts(self.comm, entry_counts),
            )
            self.part.weigh_arrived(ids, lens, received)
        del by_round
        here_ids, here_nodes, here_weights = self.part.finish_here()
        # The other ends take the weights, found by their (node, neighbour) pair; the rows come
        # by ghost, so grouped by owner already.
        counts = np.bincount(owners_of(here_ids, self.starts), minlength=self.size).astype(np.int64)
        back_counts = exchange_counts(self.comm, counts)
        back_u, back_v, back_w = (
            send_by_counts(self.comm, column, counts, back_counts)
            for column in (here_ids, here_nodes, here_weights)
        )
        del here_ids, here_nodes, here_weights
        self.part.fill_weights(back_u, back_v, back_w)
        self.weights = self.part.weights

    def _threshold(self, sources: np.ndarray, targets: np.ndarray) -> float:
        """The seeding threshold: the weights of this rank's pairs in list order, looked up at
        their first ends' owners, added to the sums handed on by the rank before."""
        owner = owners_of(sources, self.starts)
        order = group_order(owner, self.size)  # the pairs by owner, there and back
        counts = np.bincount(owner, minlength=self.size).astype(np.int64)
        del owner
        received = exchange_counts(self.comm, counts)
        u, v = (
            send_by_counts(self.comm, ends[order], counts, received) for ends in (sources, targets)
        )
        found = self.part.weights_at(u, v)
        del u, v
        weights = np.empty(len(sources), dtype=np.float64)
        weights[order] = send_by_counts(self.comm, found, received, counts)
        total, squares = 0.0, 0.0
        if self.rank > 0:
            total, squares = self.comm.recv(source=self.rank - 1, tag=7)
        total, squares = _engine.rank_part.add_weights(weights, total, squares)
        if self.rank + 1 < self.size:
            self.comm.send((total, squares), dest=self.rank + 1, tag=7)
        self.sums: tuple[float, float] = self.comm.bcast((total, squares), root=self.size - 1)
        total, squares = self.sums
        return _engine.rank_part.weight_threshold(total, squares, self.edge_count)

    def detect(self, max_iter: int = 50, checkpoint: Any = None) -> RankDetection:
        """Seeding, the sweeps and compaction on this graph: this rank's share of the result."""
        labels, changes = self.propagate(self.seed_labels(), max_iter, checkpoint)
        membership, communities = self.compact(labels)
        return RankDetection(
            self.first,
            self.last,
            membership,
            tuple(changes),
            communities,
            self.node_count,
            self.edge_count,
            self.starts,
        )

    # --- seeding ---------------------------------------------------------------------------

    def seed_labels(self) -> np.ndarray:
        """Every owned node's seed label: the root its attachments lead to."""
        with self.phase("seeding"):
            return self._seed_labels()

    def _seed_labels(self) -> np.ndarray:
        parent = self.part.attachments(self.threshold)
        own = np.arange(self.first, self.last, dtype=np.int32)
        settled = parent == own
        while self.comm.allreduce(int((~settled).sum()), MPI.SUM):
            active = np.flatnonzero(~settled)
            asked = parent[active]
            (question, counts) = exchange(self.comm, owners_of(asked, self.starts), asked)
            answer = parent[question.astype(np.int64) - self.first]
            order = group_order(owners_of(asked, self.starts), self.size)
            grand = np.empty(len(active), dtype=np.int32)
            grand[order] = send_by_counts(
                self.comm,
                answer,
                counts,
                np.bincount(owners_of(asked, self.starts), minlength=self.size).astype(np.int64),
            )
            settled[active[grand == asked]] = True
            parent[active] = grand
        roots: np.ndarray = parent
        return roots

    # --- levels ----------------------------------------------------------------------------

    def levels(self) -> list[tuple[int, bool]]:
        """The supersteps of a sweep, as (the part's step, whether labels cross ranks after it);
        the part holds each one's owned nodes and the labels to exchange after it (what to send
        each peer, where the ghosts' labels go). Found once per graph."""
        if self._levels is None:
            with self.phase("levels"):
                self._levels = self._find_levels()
        return self._levels

    def _find_levels(self) -> list[tuple[int, bool]]:
        self.part.start_levels()
        self.part.take_level_peers(self.plan.serve, self.plan.serve_counts, self.plan.ghost_counts)
        unsettled = self.owned
        while int(self.comm.allreduce(unsettled, MPI.SUM)):
            # The settled nodes' levels, to the peers that hold them as ghosts.
            sent_counts, sent, settled = self.part.settle_for_peers()
            unsettled -= settled
            got_counts = exchange_counts(self.comm, sent_counts)
            got = send_by_counts(self.comm, sent, sent_counts, got_counts)
            self.part.receive_from_peers(got, got_counts)
        highest = int(self.part.levels.max()) if self.owned else -1
        level_count = int(self.comm.allreduce(highest + 1, MPI.MAX))
        return self._schedule(level_count)

    def _schedule(self, level_count: int) -> list[tuple[int, bool]]:
        """The supersteps of a sweep: runs of consecutive levels, each visited at once, with one
        exchange after it. A label made in a level is sent after the run that holds it, so a run
        may go on only while no label made in it is read later in it on another rank; the
        first level that reads each level's labels elsewhere is known from the ghosts' owned
        neighbours. Per run: its owned nodes in level order, the labels to send each peer (those
        of the run's nodes the peer holds, in the order it asked for them) and the ghost slots
        the peers' labels go to, in the order they come."""
        levels = max(level_count, 1)
        # The first later level that reads each level's labels on this rank, then anywhere.
        read_at = self.part.first_reads(levels)
        first_read = np.empty_like(read_at)
        self.comm.Allreduce(read_at, first_read, op=MPI.MIN)
        run_of_level = np.zeros(level_count, dtype=np.int64)
        runs, start = 0, 0
        while start < level_count:
            end, soonest = start, first_read[start]
            while end + 1 < level_count and min(soonest, first_read[end + 1]) > end + 1:
                end += 1
                soonest = min(soonest, first_read[end])
            run_of_level[start : end + 1] = runs
            runs, start = runs + 1, end + 1
        traffic = self.part.plan_steps(run_of_level)
        # A run without a boundary node anywhere needs no exchange after it.
        any_traffic = np.empty_like(traffic)
        self.comm.Allreduce(traffic, any_traffic, op=MPI.SUM)
        self.level_count = level_count
        return [(run, bool(any_traffic[run])) for run in range(runs)]

    # --- propagation -----------------------------------------------------------------------

    def propagate(
        self, seeds: np.ndarray, max_iter: int, checkpoint: Any = None
    ) -> tuple[np.ndarray, list[int]]:
        """The labels after the sweeps, and the labels each sweep changed."""
        labels = np.empty(self.slot_count, dtype=np.int32)
        labels[: self.owned] = seeds
        changes: list[int] = []
        if checkpoint is not None:
            resumed = checkpoint.resume(self)
            if resumed is not None:
                labels[: self.owned], changes = resumed[0], list(resumed[1])
        if max_iter <= 0 or (changes and changes[-1] == 0) or len(changes) >= max_iter:
            return labels[: self.owned].copy(), changes
        labels[self.owned :] = self.plan.pull(labels[: self.owned])
        steps = self.levels()
        part = self.part
        part.start_sweeps(labels)
        owned_labels = part.labels[: self.owned]  # a view: the sweeps change it in place
        clock = time.perf_counter
        while len(changes) < max_iter:
            with self.phase("sweeps"):
                changed = 0
                for step, talks in steps:
                    start = clock()
                    changed += part.visit(step)
                    if talks:
                        # Only the labels changed since they were sent, with their places.
                        pairs, counts = part.changed_labels(step)
                        got_counts = exchange_counts(self.comm, counts)
                        got = send_by_counts(self.comm, pairs, counts, got_counts)
                        part.receive_changed(step, got.reshape(-1), got_counts)
                    self.longest_superstep = max(self.longest_superstep, clock() - start)
                changes.append(int(self.comm.allreduce(changed, MPI.SUM)))
            if checkpoint is not None:
                with self.phase("checkpoint"):
                    checkpoint.save(self, owned_labels, changes)
            if changes[-1] == 0:
                break
        found: np.ndarray = owned_labels.copy()
        part.end_sweeps()
        return found, changes

    # --- compaction ------------------------------------------------------------------------

    def compact(self, labels: np.ndarray) -> tuple[np.ndarray, int]:
        """Community numbers 0, 1, 2, ... in the order of each label's first node id, and how
        many there are."""
        with self.phase("compaction"):
            return self._compact(labels)

    def _compact(self, labels: np.ndarray) -> tuple[np.ndarray, int]:
        distinct, first_at, inverse = np.unique(labels, return_index=True, return_inverse=True)
        first_id = (first_at + self.first).astype(np.int64)
        owner = owners_of(distinct, self.starts)
        asked, seen_at, counts = exchange(self.comm, owner, distinct.astype(np.int64), first_id)
        # At each label's owner: its smallest first id over the ranks.
        order = np.lexsort((seen_at, asked))
        least = np.empty_like(seen_at)
        if len(order):
            group = np.concatenate(([True], np.diff(asked[order]) != 0))
            smallest = seen_at[order][group]
            least[order] = np.repeat(
                smallest, np.diff(np.append(np.flatnonzero(group), len(order)))
            )
        by_owner = group_order(owner, self.size)
        least_back = np.empty(len(distinct), dtype=np.int64)
        least_back[by_owner] = send_by_counts(
            self.comm, least, counts, np.bincount(owner, minlength=self.size).astype(np.int64)
        )
        new = least_back == first_id
        new_order = np.argsort(first_id[new], kind="stable")
        offset = exclusive_sum(self.comm, int(new.sum()))
        number = np.full(len(distinct), -1, dtype=np.int64)
        number[np.flatnonzero(new)[new_order]] = offset + np.arange(int(new.sum()))
        # The rest were first seen on an earlier rank, which numbered them.
        old = np.flatnonzero(~new)
        holder = owners_of(least_back[old], self.starts)
        question, q_counts = exchange(self.comm, holder, distinct[old].astype(np.int64))
        answer = number[np.searchsorted(distinct, question)] if len(question) else question
        by_holder = group_order(holder, self.size)
        got = np.empty(len(old), dtype=np.int64)
        got[by_holder] = send_by_counts(
            self.comm, answer, q_counts, np.bincount(holder, minlength=self.size).astype(np.int64)
        )
        number[old] = got
        total = int(self.comm.allreduce(int(new.sum()), MPI.SUM))
        return number[inverse].astype(np.int32), total


def _checked_pairs(
    comm: MPI.Comm, node_count: int, sources: Any, targets: Any
) -> tuple[np.ndarray, np.ndarray]:
    """This rank's pairs as int32 arrays, once every rank's are known to be pairs of node ids
    0 to node_count - 1; otherwise the same ValueError on every rank, naming the first bad pair
    of the whole edge list, so that no rank waits for another that gave up."""
    problem = None
    u = np.asarray(sources)
    v = np.asarray(targets)
    if not 0 <= node_count < INT32_LIMIT:
        problem = f"node_count must be from 0 to {INT32_LIMIT - 1}, not {node_count}"
    elif u.ndim != 1 or v.ndim != 1 or len(u) != len(v):
        problem = f"sources and targets must be 1-D and of one length: {u.shape} and {v.shape}"
    elif len(u) and not (np.issubdtype(u.dtype, np.integer) and np.issubdtype(v.dtype, np.integer)):
        problem = f"node ids must be integers, not {u.dtype} and {v.dtype}"
    offset = exclusive_sum(comm, len(u) if problem is None else 0)
    bad = None
    if problem is None and len(u):
        outside = (u < 0) | (u >= node_count) | (v < 0) | (v >= node_count)
        if outside.any():
            k = int(np.argmax(outside))
            a, b = int(u[k]), int(v[k])
            wrong = b if 0 <= a < node_count else a
            valid = (
                "there are none in a graph of 0 nodes"
                if node_count == 0
                else f"valid ids are 0 to {node_count - 1} for {node_count} nodes"
            )
            bad = f"edge {offset + k} is ({a}, {b}): node id {wrong} is out of range; {valid}"
    first = next((text for text in comm.allgather(problem or bad) if text is not None), None)
    if first is not None:
        raise ValueError(first)
    return np.ascontiguousarray(u, dtype=np.int32), np.ascontiguousarray(v, dtype=np.int32)


def _segment_starts(counts: np.ndarray) -> np.ndarray:
    return np.concatenate(([0], np.cumsum(counts)[:-1])).astype(np.int64)
