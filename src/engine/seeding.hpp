// Seeding: every node attaches to its heaviest neighbour (the smallest id among equal weights)
// when that edge beats the threshold strictly and the neighbour comes earlier in the strength
// order; following the attachments gives each node the id of its root as its seed label.
//
// Each attachment reads only the model, so the nodes are shared out among the workers; the
// roots are then followed by worker 0 alone, by ascending id. Cost: O(n + m).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph_model.hpp"
#include "run.hpp"
#include "stop_check.hpp"
#include "strength_order.hpp"
#include "thread_team.hpp"

namespace orvi::detection {

// The node that u attaches to, or u itself.
inline NodeId attachment(const GraphModel& graph, NodeId u, StopCheck& stop) {
    const Run<double> weight = graph.edge_weight(u);
    if (weight.empty()) return u;
    stop.tick(weight.size());
    std::size_t best = 0;  // the first among equal weights, whose ids are ascending
    for (std::size_t k = 1; k < weight.size(); ++k)
        if (weight[k] > weight[best]) best = k;
    const NodeId b = graph.adjacency(u)[best];
    return weight[best] > graph.weight_threshold() && comes_before(graph, b, u) ? b : u;
}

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

// Every worker calls it; `labels` receives every node's seed label.
inline void seed_labels(const GraphModel& graph, std::vector<NodeId>& labels, Worker& worker) {
    worker.alone([&] { labels.resize(as_size(graph.num_nodes())); });
    worker.share(0, as_size(graph.num_nodes()), node_grain(worker, graph.num_nodes()),
                 [&](std::size_t first, std::size_t last) {
                     for (auto u = static_cast<NodeId>(first); u < static_cast<NodeId>(last); ++u)
                         labels[static_cast<std::size_t>(u)] = attachment(graph, u, worker.stop());
                 });
    worker.alone([&] { resolve_roots(labels, worker.stop()); });
}

}  // namespace orvi::detection
