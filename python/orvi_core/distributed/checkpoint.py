"""Saved sweeps: after every sweep each rank writes its labels, then rank 0 records the sweep as
complete; a later run of the same graph on the same ranks resumes from the last complete sweep,
and its result is the one of an uninterrupted run (the pass-over flags are not saved: every node
is visited again in the first sweep after resuming, which casts the votes that were cast before
and keeps the same labels)."""

from __future__ import annotations

import contextlib
import json
import os
from pathlib import Path
from typing import Any

import numpy as np

STATE = "state.json"


class CheckpointError(ValueError):
    """A checkpoint folder that holds the sweeps of another graph or another number of ranks."""


class Checkpoint:
    """The sweeps of one run, saved in `directory` (created if missing). `notes(text)`, when
    given, is called on rank 0 with the sweep a run resumes from."""

    def __init__(self, directory: str | os.PathLike[str], notes: Any = None):
        self.directory = Path(directory)
        self.notes = notes

    def resume(self, graph: Any) -> tuple[np.ndarray, list[int]] | None:
        """The owned labels and the changes of the last complete sweep, or None to start anew;
        collective. CheckpointError when the folder holds another run."""
        comm = graph.comm
        state, refused = None, None
        if comm.Get_rank() == 0:
            try:
                self.directory.mkdir(parents=True, exist_ok=True)
                with contextlib.suppress(FileNotFoundError, ValueError):
                    state = json.loads((self.directory / STATE).read_text())
            except OSError as error:  # told to every rank, which would wait for rank 0 else
                refused = f"cannot keep the sweeps in {self.directory}: {error.strerror or error}"
        state, refused = comm.bcast((state, refused), root=0)
        if refused is not None:
            raise CheckpointError(refused)
        if state is None:
            return None
        if state["graph"] != _fingerprint(graph):
            raise CheckpointError(
                f"{self.directory} holds the sweeps of another graph or of another number of "
                "ranks; give another folder or empty this one"
            )
        labels = np.load(self._labels_path(graph, state["sweep"]))
        if labels.shape != (graph.owned,):
            # One rank's fault, not the job's: it ends the job.
            raise RuntimeError(
                f"{self.directory}: the saved labels of rank {graph.rank} are damaged"
            )
        if self.notes is not None and comm.Get_rank() == 0:
            self.notes(
                f"resuming from sweep {state['sweep']}, the last one saved in {self.directory}"
            )
        return labels.astype(np.int32), list(state["changes"])

    def save(self, graph: Any, labels: np.ndarray, changes: list[int]) -> None:
        """Records the sweep just ended; collective."""
        comm, sweep = graph.comm, len(changes)
        path = self._labels_path(graph, sweep)
        _write_atomically(path, lambda f: np.save(f, labels, allow_pickle=False))
        comm.Barrier()
        if comm.Get_rank() == 0:
            state = {"graph": _fingerprint(graph), "sweep": sweep, "changes": changes}
            _write_atomically(self.directory / STATE, lambda f: f.write(json.dumps(state).encode()))
        comm.Barrier()
        with contextlib.suppress(FileNotFoundError):
            self._labels_path(graph, sweep - 1).unlink()

    def _labels_path(self, graph: Any, sweep: int) -> Path:
        width = len(str(graph.size - 1))
        return self.directory / f"labels-{graph.rank:0{width}d}-of-{graph.size}.sweep{sweep}.npy"


def _fingerprint(graph: Any) -> dict[str, Any]:
    """What identifies a graph and its spread over the ranks: the counts, every rank's range and
    the threshold's two sums, bit for bit."""
    return {
        "nodes": graph.node_count,
        "edges": graph.edge_count,
        "ranks": graph.size,
        "starts": [int(start) for start in graph.starts],
        "sums": [float(value).hex() for value in graph.sums],
    }


def _write_atomically(path: Path, write: Any) -> None:
    temporary = path.with_name(f".{path.name}.tmp")
    with open(temporary, "wb") as file:
        write(file)
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, path)
