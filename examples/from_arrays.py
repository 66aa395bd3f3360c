"""Communities of two cliques of five joined by one edge: from a numpy edge array, then from the
same graph as a scipy.sparse adjacency matrix.

    python examples/from_arrays.py          # needs: pip install "orvi-core[scipy]"
"""

import numpy as np
import scipy.sparse as sp

import orvi_core


def main() -> np.ndarray:
    cliques = [(u, v) for b in (0, 5) for u in range(b, b + 5) for v in range(u + 1, b + 5)]
    edges = np.array([*cliques, (4, 5)])  # one edge per row
    by_rows = orvi_core.membership(edges)  # int32, entry i is node i's community
    print(f"edge array {edges.shape}: {by_rows}")

    matrix = sp.coo_array((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(10, 10))
    by_matrix = orvi_core.sparse_membership(matrix + matrix.T)  # read by its pattern
    print(f"sparse {matrix.shape[0]}x{matrix.shape[1]} matrix: {by_matrix}")
    return by_matrix


if __name__ == "__main__":
    main()
