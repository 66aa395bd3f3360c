// ORVI_Core: overlap-weighted seeding followed by weighted label propagation, on one thread.
//
// Construction turns a node count and an edge list into a fixed graph model (graph_model.hpp);
// fit_predict finds the communities on it (detection.hpp) and returns every node's label 0, 1,
// 2, ... Every result is fixed bit for bit by the input: each floating-point step is one IEEE
// double operation in a fixed order, every tie has a stated rule, and the orders that reach the
// result are those of fresh std::unordered_maps with the default hash and load factor.
//
// The engine is CommunityGraph's on one thread: the very code that the threaded module runs
// with threads=1. The object never changes after construction, so any number of threads may run
// fit_predict on it at once. Long work polls an optional stop check (stop_check.hpp) that may
// throw.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "community_graph.hpp"
#include "edge_pairs.hpp"
#include "graph_model.hpp"
#include "stop_check.hpp"

namespace orvi {

class ORVI_Core {
public:
    using NodeId = GraphModel::NodeId;
    using Edge = EdgePairs::Edge;
    using Labelling = std::unordered_map<NodeId, NodeId>;

    ORVI_Core(NodeId node_count, const EdgePairs& edges, StopCheck& stop)
        : engine_(node_count, edges, stop) {}
    ORVI_Core(NodeId node_count, const EdgePairs& edges)
        : ORVI_Core(node_count, edges, no_stop()) {}
    ORVI_Core(NodeId node_count, const std::vector<Edge>& edges)
        : ORVI_Core(node_count, EdgePairs::of(edges)) {}

    // Every node's community label, indexed by node id; at most max_iter propagation sweeps
    // (none when max_iter <= 0).
    std::vector<NodeId> membership(std::int32_t max_iter, StopCheck& stop) const {
        return engine_.detect(max_iter, 1, stop).membership;
    }

    // The same labels as a map from node id, filled in ascending id order.
    Labelling fit_predict(std::int32_t max_iter) const {
        const std::vector<NodeId> labels = membership(max_iter, no_stop());
        Labelling result;
        for (NodeId i = 0; i < graph().num_nodes(); ++i)
            result.emplace(i, labels[static_cast<std::size_t>(i)]);
        return result;
    }

    const GraphModel& graph() const { return engine_.graph(); }

private:
    static StopCheck& no_stop() {
        thread_local StopCheck never;
        return never;
    }

    CommunityGraph engine_;
};

}  // namespace orvi
