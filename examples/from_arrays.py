"""Communities from a numpy edge array or from a scipy.sparse adjacency matrix.

- An ``(m, 2)`` integer array holds one undirected edge per row, node ids 0 to n - 1; the rows
  are passed in order, repeated rows and rows (u, u) count as they stand.
- A square, symmetric scipy.sparse matrix (any format: COO, CSR, ``*_array`` or ``*_matrix``)
  is read by its pattern, not its values: after duplicate entries are summed (scipy's rule for
  COO input) and explicit zeros dropped, every stored entry (i, j) of the upper triangle, i < j,
  is one edge, so an edge stored at both (i, j) and (j, i) counts once. The diagonal is ignored
  unless ``self_loops=True``, which makes each nonzero A[i, i] one pair (i, i). Edges are passed
  in row-major order. A matrix whose pattern is not symmetric is refused.

    python examples/from_arrays.py
"""

import numpy as np
import scipy.sparse as sp
from _orvi_core import ORVI_Core


def from_edge_array(
    pairs: np.ndarray, node_count: int | None = None, max_iter: int = 50
) -> dict[int, int]:
    """Communities of the graph whose edges are the rows of the (m, 2) integer array `pairs`.

    `node_count` defaults to the largest id plus one (0 for no rows)."""
    pairs = np.asarray(pairs)
    if pairs.ndim != 2 or pairs.shape[1] != 2:
        raise ValueError(f"expected an (m, 2) array of node ids, got shape {pairs.shape}")
    if pairs.size and not np.issubdtype(pairs.dtype, np.integer):
        raise TypeError(f"node ids must be integers, got dtype {pairs.dtype}")
    if node_count is None:
        node_count = int(pairs.max()) + 1 if pairs.size else 0
    # Plain Python ints convert much faster than numpy scalars, one by one.
    return ORVI_Core(node_count, pairs.tolist()).fit_predict(max_iter)


def sparse_edges(matrix: sp.sparray | sp.spmatrix, self_loops: bool = False) -> np.ndarray:
    """The (m, 2) edge array of a symmetric sparse adjacency matrix, by the rules above."""
    if matrix.ndim != 2 or matrix.shape[0] != matrix.shape[1]:
        raise ValueError(f"expected a square adjacency matrix, got shape {matrix.shape}")
    csr = sp.csr_array(matrix)  # sums duplicate entries
    csr.eliminate_zeros()
    pattern = csr.astype(bool)
    if (pattern != pattern.T).nnz:
        raise ValueError("the adjacency matrix is not symmetric")
    upper = sp.triu(pattern, k=0 if self_loops else 1).tocoo()
    order = np.lexsort((upper.col, upper.row))
    return np.column_stack((upper.row[order], upper.col[order])).astype(np.int64)


def from_sparse(
    matrix: sp.sparray | sp.spmatrix, self_loops: bool = False, max_iter: int = 50
) -> dict[int, int]:
    """Communities of the graph of a symmetric sparse adjacency matrix (one node per row)."""
    return from_edge_array(sparse_edges(matrix, self_loops), matrix.shape[0], max_iter)


def main() -> dict[int, int]:
    """Two cliques of five joined by one edge, first as an edge array, then as a matrix."""
    cliques = [
        (u, v) for base in (0, 5) for u in range(base, base + 5) for v in range(u + 1, base + 5)
    ]
    pairs = np.array([*cliques, (4, 5)])
    by_rows = from_edge_array(pairs)
    print(f"edge array {pairs.shape}: {sorted(by_rows.items())}")

    n = 10
    dense = np.zeros((n, n), dtype=np.int8)
    dense[pairs[:, 0], pairs[:, 1]] = dense[pairs[:, 1], pairs[:, 0]] = 1
    by_matrix = from_sparse(sp.coo_array(dense))
    print(f"sparse {n}x{n}, {sp.coo_array(dense).nnz} stored entries: {sorted(by_matrix.items())}")
    return by_matrix


if __name__ == "__main__":
    main()
