"""Generated graphs that the tests compare the engines on: random multigraphs, regular pieces
full of exact ties, hubs, petals, skewed degrees, heavily repeated pairs and clustered groups.
Each takes its random numbers from the caller, so that a seed names a graph."""

import itertools
import random


def random_multigraph(rng):
    node_count = rng.randint(1, 30)
    edges = [
        (rng.randrange(node_count), rng.randrange(node_count))
        for _ in range(rng.randint(0, 3 * node_count))
    ]
    # Repeat some pairs, in either orientation.
    edges += [
        (v, u) if rng.random() < 0.5 else (u, v) for u, v in rng.sample(edges, len(edges) // 4)
    ]
    rng.shuffle(edges)
    return node_count, edges


def relabelled(rng, node_count, edges):
    """The same graph under a random permutation of ids, pairs in random order and orientation."""
    ids = list(range(node_count))
    rng.shuffle(ids)
    edges = [(ids[u], ids[v]) if rng.random() < 0.5 else (ids[v], ids[u]) for u, v in edges]
    rng.shuffle(edges)
    return node_count, edges


def tie_rich_graph(rng):
    """Regular pieces (cycles, grids, complete bipartite graphs, cliques) full of exact ties."""
    edges, node_count = [], 0
    for _ in range(rng.randint(1, 4)):
        shape, size = rng.choice(["cycle", "grid", "bipartite", "clique"]), rng.randint(2, 7)
        if shape == "cycle":
            piece = [(i, (i + 1) % (size + 1)) for i in range(size + 1)]
            span = size + 1
        elif shape == "grid":
            piece = [(r * size + c, r * size + c + 1) for r in range(size) for c in range(size - 1)]
            piece += [
                (r * size + c, (r + 1) * size + c) for r in range(size - 1) for c in range(size)
            ]
            span = size * size
        elif shape == "bipartite":
            other = rng.randint(1, 6)
            piece = [(i, size + j) for i in range(size) for j in range(other)]
            span = size + other
        else:
            piece = [(i, j) for i in range(size) for j in range(i + 1, size)]
            span = size
        edges += [(u + node_count, v + node_count) for u, v in piece]
        node_count += span
    if edges and rng.random() < 0.5:  # a few bridges and repeats between the pieces
        edges += [(rng.randrange(node_count), rng.randrange(node_count)) for _ in range(3)]
        edges += rng.sample(edges, 2)
    node_count += rng.randint(0, 2)  # isolated nodes
    return relabelled(rng, node_count, edges)


def hub_graph(rng):
    """A few hubs with many neighbours: vote maps with many labels that grow past their buckets."""
    node_count = rng.randint(30, 250)
    hubs = rng.sample(range(node_count), rng.randint(1, 4))
    edges = [(h, rng.randrange(node_count)) for h in hubs for _ in range(rng.randint(15, 120))]
    edges += [(rng.randrange(node_count), rng.randrange(node_count)) for _ in range(node_count)]
    edges += [(h, h) for h in hubs if rng.random() < 0.3]
    rng.shuffle(edges)
    return node_count, edges


def petal_graph(rng):
    """Hubs joined to many identical petals (small cliques or paths), each petal holding a label
    of its own: a hub's vote map ties exactly among dozens of labels and grows past several
    bucket counts first, so the tie goes by the order that growth leaves."""
    size, petals = rng.randint(2, 4), rng.randint(3, 90)
    shape = rng.choice(["clique", "path"])
    hubs = list(range(rng.choice([1, 1, 2])))
    node_count = len(hubs)
    edges = []
    for _ in range(petals):
        nodes = range(node_count, node_count + size)
        node_count += size
        if shape == "clique":
            edges += [(a, b) for a in nodes for b in nodes if a < b]
        else:
            edges += list(itertools.pairwise(nodes))
        edges += [(hub, nodes[0]) for hub in hubs]
    if rng.random() < 0.3:  # a loop on every hub shifts each hub's strength alike
        edges += [(hub, hub) for hub in hubs]
    if rng.random() < 0.3:  # one extra edge breaks some of the symmetry
        edges.append((rng.randrange(node_count), rng.randrange(node_count)))
    return relabelled(rng, node_count, edges)


def skewed_graph(rng, node_count=3000, pairs=20000):
    """Half of the pairs' ends drawn by degree, so that hubs form among many sparse nodes."""
    ends = []
    edges = []
    for _ in range(pairs):
        u = rng.randrange(node_count)
        v = rng.choice(ends) if ends and rng.random() < 0.5 else rng.randrange(node_count)
        ends += (u, v)
        edges.append((u, v))
    return node_count, edges


def repeated_pairs_graph(rng, repeats):
    """A pair repeated `repeats` times, a loop half as often and another pair nearly as often,
    shuffled among random pairs of 40 nodes."""
    edges = [(0, 1)] * repeats + [(2, 2)] * (repeats // 2) + [(1, 0)] * 3
    edges += [(rng.randrange(40), rng.randrange(40)) for _ in range(200)]
    edges += [(0, 2)] * (repeats - 100)
    rng.shuffle(edges)
    return 40, edges


def clustered_graph(seed, n, pairs):
    """Dense groups of 20 to 80 nodes (random ids) with 10 % of the pairs between groups, some
    repeated pairs and loops."""
    rng = random.Random(seed)
    ids = list(range(n))
    rng.shuffle(ids)
    groups, start = [], 0
    while start < n:
        size = rng.randint(20, 80)
        groups.append(ids[start : start + size])
        start += size
    edges = []
    for _ in range(pairs):
        if rng.random() < 0.9:
            group = rng.choice(groups)
            edges.append((rng.choice(group), rng.choice(group)))
        else:
            edges.append((rng.randrange(n), rng.randrange(n)))
    edges += rng.sample(edges, pairs // 50)
    return edges
