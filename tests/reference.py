"""Plain Python statements of the construction and seeding rules, for checking the engine."""

import math


def reference_model(node_count, edges):
    """The construction rules written plainly in Python (Python floats are IEEE doubles)."""
    adjacency = [[] for _ in range(node_count)]
    for u, v in edges:
        adjacency[u].append(v)
        adjacency[v].append(u)
    for neighbours in adjacency:
        neighbours.sort()
    weights = [{} for _ in range(node_count)]
    weight_list = []
    for u, v in edges:
        common = sum(min(adjacency[u].count(x), adjacency[v].count(x)) for x in set(adjacency[u]))
        w = (common + 1) / (len(adjacency[u]) + len(adjacency[v]) - common + 1)
        weights[u][v] = weights[v][u] = w
        weight_list.append(w)
    strength = []
    for i in range(node_count):
        s = 0.0
        for j in adjacency[i]:
            s = s + weights[i][j]
        strength.append(s)
    mean = sd = ratio = 0.0
    if weight_list:
        n = float(len(weight_list))
        total = 0.0
        for w in weight_list:
            total = total + w
        mean = total / n
        squares = 0.0
        for w in weight_list:
            squares = squares + w * w
        variance = squares / n - mean * mean
        sd = math.sqrt(variance) if variance > 0 else 0.0
        ratio = sd / mean
    threshold = (1.0 - math.exp(-ratio)) * sd + mean
    return adjacency, weights, strength, threshold


def comes_before(strength, a, b):
    """Strength order: stronger first; among equal strengths the larger id first."""
    return strength[a] > strength[b] or (strength[a] == strength[b] and a > b)


def reference_seeding(node_count, edges):
    """Compact labels of the seeding alone, as fit_predict gives them for max_iter <= 0."""
    adjacency, weights, strength, threshold = reference_model(node_count, edges)
    parent = list(range(node_count))
    for u in range(node_count):
        if not adjacency[u]:
            continue
        best_neighbour = adjacency[u][0]
        for v in adjacency[u]:
            if weights[u][v] > weights[u][best_neighbour]:
                best_neighbour = v
        if weights[u][best_neighbour] > threshold and comes_before(strength, best_neighbour, u):
            parent[u] = best_neighbour
    return compact([root_of(parent, i) for i in range(node_count)])


def root_of(parent, node):
    while parent[node] != node:
        node = parent[node]
    return node


def compact(labels):
    """Renumbers labels 0, 1, 2, ... in order of first appearance by ascending node id."""
    relabel = {}
    return {i: relabel.setdefault(label, len(relabel)) for i, label in enumerate(labels)}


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
