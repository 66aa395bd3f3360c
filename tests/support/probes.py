"""The C++ probes of the tests: the engine's graph model printed exactly (model_probe.cpp) and
the iteration order of std::unordered_map (hash_order_probe.cpp), each a target of the tests'
CMake build (tests/CMakeLists.txt)."""

import json
import resource
import subprocess
from pathlib import Path

from cxx import program


class ModelProbe:
    """Runs the compiled engine probe and returns the graph model it prints."""

    def __init__(self, binary: Path):
        self.binary = binary

    @classmethod
    def build(cls) -> "ModelProbe":
        return cls(program("model_probe"))

    def _run(self, text: str, address_space: int | None = None) -> str:
        def limit():
            resource.setrlimit(resource.RLIMIT_AS, (address_space, resource.RLIM_INFINITY))

        return subprocess.run(
            [str(self.binary)],
            input=text,
            capture_output=True,
            text=True,
            check=True,
            preexec_fn=limit if address_space is not None else None,
        ).stdout

    def graph(self, node_count: int, edges) -> dict:
        edges = list(edges)
        lines = [f"graph {node_count} {len(edges)}", *(f"{u} {v}" for u, v in edges)]
        model = json.loads(self._run("\n".join(lines) + "\n"))
        model["weights"] = [
            {int(j): float.fromhex(w) for j, w in row.items()} for row in model["weights"]
        ]
        model["strength"] = [float.fromhex(s) for s in model["strength"]]
        model["threshold"] = float.fromhex(model["threshold"])
        return model

    def nodes(self, node_count: int, edges, nodes, address_space: int) -> dict:
        """The neighbour lists, entry weights and strengths of `nodes` alone, and the threshold,
        built within `address_space` bytes."""
        edges = list(edges)
        lines = [f"nodes {node_count} {len(edges)}", *(f"{u} {v}" for u, v in edges)]
        text = "\n".join([*lines, *map(str, nodes)]) + "\n"
        model = json.loads(self._run(text, address_space))
        return {
            "nodes": {
                int(u): {
                    "adjacency": row["adjacency"],
                    "weights": [float.fromhex(w) for w in row["weights"]],
                    "strength": float.fromhex(row["strength"]),
                }
                for u, row in model["nodes"].items()
            },
            "threshold": float.fromhex(model["threshold"]),
        }

    def key_order(self, count: int) -> list[int]:
        """Iteration order of a std::unordered_map filled with 0..count-1 ascending."""
        return [int(line) for line in self._run(f"keys {count}\n").split()]


class HashOrderProbe:
    """Runs the std::unordered_map probe: key sequences in, (bucket count, key order) out."""

    def __init__(self, binary: Path):
        self.binary = binary

    @classmethod
    def build(cls) -> "HashOrderProbe":
        return cls(program("hash_order_probe"))

    def __call__(self, sequences):
        text = "".join(" ".join(map(str, keys)) + "\n" for keys in sequences)
        out = subprocess.run(
            [str(self.binary)], input=text, capture_output=True, text=True, check=True
        ).stdout
        return [
            (int(count), [int(k) for k in keys])
            for count, *keys in map(str.split, out.splitlines())
        ]
