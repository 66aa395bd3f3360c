// Community detection on a graph model: strength order, seeding, propagation, compaction.
//
// Nodes are ordered by strength, strongest first (the larger id first among equal strengths).
// Every node attaches to its heaviest neighbour (the smallest id among equal weights) when that
// edge beats the threshold strictly and the neighbour comes earlier in the order; following the
// attachments gives each node the id of its root as its seed label. At most max_iter sweeps of
// label propagation follow, weakest node first: each neighbour entry r of the visited node votes
// w * log(e + strength r) for r's current label, the node takes the winner at once (see
// vote_tally.hpp), and the sweeps stop after one that changes nothing. Finally the labels are
// renumbered 0, 1, 2, ... in order of first appearance by ascending node id.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "graph_model.hpp"
#include "stop_check.hpp"
#include "vote_tally.hpp"

namespace detection {

using NodeId = GraphModel::NodeId;

// Bytes that one detection run on a graph of this size needs at its peak.
inline std::uint64_t run_bytes(std::uint64_t node_count, std::uint64_t entry_count) {
    // Per node: sweep order, labels, relabelling, influence, the tally's flat scores, the stale
    // flags; per entry: the vote values.
    return node_count * (3 * sizeof(NodeId) + 2 * sizeof(double) + 1 + sizeof(double)) +
           entry_count * sizeof(double);
}

// Node ids weakest first: strength ascending, the smaller id first among equal strengths. That
// is the strength order reversed. Strengths are finite and never negative (nor -0.0), so their
// bit patterns order like their values, and equal bits are equal doubles.
inline std::vector<NodeId> sweep_order(const GraphModel& graph) {
    struct Key {
        std::uint64_t strength;
        NodeId id;
    };
    std::vector<Key> keys(as_size(graph.num_nodes()));
    for (NodeId i = 0; i < graph.num_nodes(); ++i) {
        const double s = graph.strength(i);
        std::memcpy(&keys[static_cast<std::size_t>(i)].strength, &s, sizeof s);
        keys[static_cast<std::size_t>(i)].id = i;
    }
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.strength < b.strength || (a.strength == b.strength && a.id < b.id);
    });
    std::vector<NodeId> order(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].id;
    return order;
}

// Strength order: a before b when stronger, or equally strong with the larger id.
inline bool comes_before(const GraphModel& graph, NodeId a, NodeId b) {
    const double sa = graph.strength(a), sb = graph.strength(b);
    return sa > sb || (sa == sb && a > b);
}

// Every node's root after the attachments. A node's decision reads nothing but the model, so
// the nodes are visited by id, in memory order.
inline std::vector<NodeId> seed_labels(const GraphModel& graph, StopCheck& stop) {
    std::vector<NodeId> parent(as_size(graph.num_nodes()));
    for (NodeId u = 0; u < graph.num_nodes(); ++u) {
        parent[static_cast<std::size_t>(u)] = u;
        const Run<double> weight = graph.edge_weight(u);
        if (weight.empty()) continue;
        stop.tick(weight.size());
        std::size_t best = 0;
        for (std::size_t k = 1; k < weight.size(); ++k)
            if (weight[k] > weight[best]) best = k;
        const NodeId b = graph.adjacency(u)[best];
        if (weight[best] > graph.weight_threshold() && comes_before(graph, b, u))
            parent[static_cast<std::size_t>(u)] = b;
    }
    // Attachments point strictly earlier in a total order, so every walk ends at a root. Every
    // node passed on the way has the same root, and gets it at once, so that long chains are
    // walked once instead of once per node.
    const auto at = [&parent](NodeId node) -> NodeId& {
        return parent[static_cast<std::size_t>(node)];
    };
    for (NodeId i = 0; i < graph.num_nodes(); ++i) {
        NodeId root = at(i);
        if (at(root) == root) continue;  // a root, or attached to one
        while (at(root) != root) root = at(root);
        for (NodeId node = i; node != root;) {
            const NodeId next = at(node);
            at(node) = root;
            node = next;
            stop.tick();
        }
    }
    return parent;
}

// Sweeps until one changes nothing or max_iter sweeps have changed labels. A node none of whose
// neighbour entries changed label since its last visit would cast the same votes in the same
// order and keep its label, so it is passed over.
inline void propagate(const GraphModel& graph, std::vector<NodeId>& labels,
                      const std::vector<NodeId>& order, std::int32_t max_iter, StopCheck& stop) {
    if (max_iter <= 0) return;

    // Every vote is weight * log(e + neighbour strength); the factor is the neighbour's alone.
    constexpr double e = 2.718281828459045;
    std::vector<double> influence(as_size(graph.num_nodes()));
    for (std::size_t r = 0; r < influence.size(); ++r)
        influence[r] = std::log(e + graph.strengths()[r]);
    const BigArray<NodeId>& neighbour = graph.neighbours();
    BigArray<double> vote_value(graph.entry_count());
    for (std::size_t k = 0; k < vote_value.size(); ++k)
        vote_value[k] = influence[static_cast<std::size_t>(neighbour[k])] * graph.weights()[k];
    influence = {};

    std::vector<char> stale(as_size(graph.num_nodes()), 1);
    VoteTally tally(as_size(graph.num_nodes()));
    for (std::int32_t sweeps = 0;;) {
        bool changed = false;
        for (const NodeId u : order) {
            if (!stale[static_cast<std::size_t>(u)]) continue;
            stale[static_cast<std::size_t>(u)] = 0;
            const std::size_t begin = graph.offset(u), count = graph.offset(u + 1) - begin;
            if (count == 0) continue;
            stop.tick(count);
            const NodeId winner = tally.winner(neighbour.data() + begin, count,
                                               vote_value.data() + begin, labels.data());
            if (winner == labels[static_cast<std::size_t>(u)]) continue;
            labels[static_cast<std::size_t>(u)] = winner;
            changed = true;
            for (std::size_t k = begin; k < begin + count; ++k)
                stale[static_cast<std::size_t>(neighbour[k])] = 1;
        }
        if (!changed || ++sweeps == max_iter) return;
    }
}

// Labels renumbered 0, 1, 2, ... in order of first appearance by ascending id. Labels are
// node ids, so a flat array serves as the relabelling.
inline void compact(std::vector<NodeId>& labels) {
    std::vector<NodeId> relabel(labels.size(), -1);
    NodeId next = 0;
    for (NodeId& label : labels) {
        NodeId& compact_label = relabel[static_cast<std::size_t>(label)];
        if (compact_label < 0) compact_label = next++;
        label = compact_label;
    }
}

}  // namespace detection
