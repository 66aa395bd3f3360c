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
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "graph_model.hpp"
#include "stop_check.hpp"
#include "thread_team.hpp"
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
struct StrengthKey {
    std::uint64_t strength;
    NodeId id;
    bool operator<(const StrengthKey& other) const {
        return strength < other.strength || (strength == other.strength && id < other.id);
    }
};

inline StrengthKey strength_key(const GraphModel& graph, NodeId u) {
    StrengthKey key{0, u};
    const double s = graph.strength(u);
    std::memcpy(&key.strength, &s, sizeof s);
    return key;
}

inline std::vector<NodeId> sweep_order(const GraphModel& graph) {
    std::vector<StrengthKey> keys(as_size(graph.num_nodes()));
    for (NodeId i = 0; i < graph.num_nodes(); ++i)
        keys[static_cast<std::size_t>(i)] = strength_key(graph, i);
    std::sort(keys.begin(), keys.end());
    std::vector<NodeId> order(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) order[k] = keys[k].id;
    return order;
}

// Strength order: a before b when stronger, or equally strong with the larger id.
inline bool comes_before(const GraphModel& graph, NodeId a, NodeId b) {
    const double sa = graph.strength(a), sb = graph.strength(b);
    return sa > sb || (sa == sb && a > b);
}

// The node that u attaches to, or u itself: its heaviest neighbour (the first among equal
// weights, whose ids are ascending) when that edge beats the threshold strictly and the
// neighbour comes earlier in the strength order. The decision reads nothing but the model.
inline NodeId attachment(const GraphModel& graph, NodeId u, StopCheck& stop) {
    const Run<double> weight = graph.edge_weight(u);
    if (weight.empty()) return u;
    stop.tick(weight.size());
    std::size_t best = 0;
    for (std::size_t k = 1; k < weight.size(); ++k)
        if (weight[k] > weight[best]) best = k;
    const NodeId b = graph.adjacency(u)[best];
    return weight[best] > graph.weight_threshold() && comes_before(graph, b, u) ? b : u;
}

// Every node's root after the attachments, the nodes visited by id, in memory order.
// Each node's root, in place of its attachment. Attachments point strictly earlier in a total
// order, so every walk ends at a root. Every node passed on the way has the same root, and gets
// it at once, so that long chains are walked once instead of once per node.
inline void resolve_roots(std::vector<NodeId>& parent, StopCheck& stop) {
    const auto at = [&parent](NodeId node) -> NodeId& {
        return parent[static_cast<std::size_t>(node)];
    };
    for (NodeId i = 0; i < static_cast<NodeId>(parent.size()); ++i) {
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
}

inline std::vector<NodeId> seed_labels(const GraphModel& graph, StopCheck& stop) {
    std::vector<NodeId> parent(as_size(graph.num_nodes()));
    for (NodeId u = 0; u < graph.num_nodes(); ++u)
        parent[static_cast<std::size_t>(u)] = attachment(graph, u, stop);
    resolve_roots(parent, stop);
    return parent;
}

// Every vote that an entry casts: weight * log(e + neighbour strength); the factor is the
// neighbour's alone, so it is computed once per node. Every worker calls it with the same
// arrays.
inline void vote_values(const GraphModel& graph, std::vector<double>& influence,
                        BigArray<double>& vote_value, Worker& worker) {
    constexpr double e = 2.718281828459045;
    worker.alone([&] {
        influence.resize(as_size(graph.num_nodes()));
        vote_value.resize(graph.entry_count());
    });
    const std::size_t nodes = as_size(graph.num_nodes());
    const std::size_t grain = node_grain(worker, graph.num_nodes());
    worker.share(0, nodes, grain, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r)
            influence[r] = std::log(e + graph.strengths()[r]);
    });
    const BigArray<NodeId>& neighbour = graph.neighbours();
    worker.share(0, nodes, grain, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = graph.offset(static_cast<NodeId>(first));
             k < graph.offset(static_cast<NodeId>(last)); ++k)
            vote_value[k] = influence[static_cast<std::size_t>(neighbour[k])] * graph.weights()[k];
    });
    worker.alone([&] { influence = {}; });
}

// The labels and the flags of one run's sweeps, and the visit of one node. A node none of
// whose neighbour entries changed label since its last visit would cast the same votes in the
// same order and keep its label, so it is passed over. The flags are relaxed atomics: on
// several threads, nodes visited at once may share a neighbour, and both set its flag.
class Sweeps {
public:
    Sweeps(const GraphModel& graph, std::vector<NodeId>& labels, const BigArray<double>& vote_value)
        : graph_(graph),
          labels_(labels.data()),
          vote_value_(vote_value.data()),
          stale_(new std::atomic<std::uint8_t>[as_size(graph.num_nodes())]) {
        for (std::size_t u = 0; u < as_size(graph.num_nodes()); ++u)
            stale_[u].store(1, std::memory_order_relaxed);
    }

    // Visits u; says whether its label changed.
    bool visit(NodeId u, VoteTally& tally, StopCheck& stop) {
        std::atomic<std::uint8_t>& stale = stale_[static_cast<std::size_t>(u)];
        if (stale.load(std::memory_order_relaxed) == 0) return false;
        stale.store(0, std::memory_order_relaxed);
        const std::size_t begin = graph_.offset(u), count = graph_.offset(u + 1) - begin;
        if (count == 0) return false;
        stop.tick(count);
        const NodeId* const neighbour = graph_.neighbours().data();
        const NodeId winner = tally.winner(neighbour + begin, count, vote_value_ + begin, labels_);
        if (winner == labels_[static_cast<std::size_t>(u)]) return false;
        labels_[static_cast<std::size_t>(u)] = winner;
        for (std::size_t k = begin; k < begin + count; ++k)
            stale_[static_cast<std::size_t>(neighbour[k])].store(1, std::memory_order_relaxed);
        return true;
    }

private:
    const GraphModel& graph_;
    NodeId* labels_;
    const double* vote_value_;
    std::unique_ptr<std::atomic<std::uint8_t>[]> stale_;
};

// Sweeps in the given order until one changes nothing or max_iter sweeps have changed labels;
// returns how many labels each sweep changed.
inline std::vector<std::uint64_t> propagate(const GraphModel& graph, std::vector<NodeId>& labels,
                                            const std::vector<NodeId>& order, std::int32_t max_iter,
                                            StopCheck& stop) {
    std::vector<std::uint64_t> changes;
    if (max_iter <= 0) return changes;
    BigArray<double> vote_value;
    {
        std::vector<double> influence;
        Team solo(1);
        solo.run(stop, [&](Worker& worker) { vote_values(graph, influence, vote_value, worker); });
    }
    Sweeps sweeps(graph, labels, vote_value);
    VoteTally tally(as_size(graph.num_nodes()));
    for (;;) {
        std::uint64_t changed = 0;
        for (const NodeId u : order) changed += sweeps.visit(u, tally, stop);
        changes.push_back(changed);
        stop.report("sweeps", changes.size(), static_cast<std::uint64_t>(max_iter));
        if (changed == 0 || changes.size() == static_cast<std::size_t>(max_iter)) return changes;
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
