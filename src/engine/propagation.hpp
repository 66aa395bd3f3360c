// Label propagation: the votes and the visit of one node in a sweep. Each neighbour entry r of
// the visited node votes w * log(e + strength r) for r's current label, and the node takes the
// winner at once (vote_tally.hpp says how ties are broken).
//
// A node none of whose neighbour entries changed label since its last visit would cast the same
// votes in the same order and keep its label, so it is passed over. Cost of a visit: O(degree).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "big_array.hpp"
#include "graph_model.hpp"
#include "run.hpp"
#include "stop_check.hpp"
#include "strength_order.hpp"
#include "thread_team.hpp"
#include "vote_tally.hpp"
#include "weight_rules.hpp"

namespace orvi::detection {

// The vote that every entry casts: weight * log(e + neighbour strength). The factor is the
// neighbour's alone, so it is computed once per node, into `influence`. Every worker calls it
// with the same arrays.
inline void vote_values(const GraphModel& graph, std::vector<double>& influence,
                        BigArray<double>& vote_value, Worker& worker) {
    worker.alone([&] {
        influence.resize(as_size(graph.num_nodes()));
        vote_value.resize(graph.entry_count());
    });
    const std::size_t nodes = as_size(graph.num_nodes());
    const std::size_t grain = node_grain(worker, graph.num_nodes());
    worker.share(0, nodes, grain, [&](std::size_t first, std::size_t last) {
        for (std::size_t r = first; r < last; ++r)
            influence[r] = weight_rules::vote_factor(graph.strengths()[r]);
    });
    const BigArray<NodeId>& neighbour = graph.neighbours();
    worker.share(0, nodes, grain, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = graph.offset(static_cast<NodeId>(first));
             k < graph.offset(static_cast<NodeId>(last)); ++k)
            vote_value[k] = influence[static_cast<std::size_t>(neighbour[k])] * graph.weights()[k];
    });
    worker.alone([&] { influence = {}; });
}

// The labels and the pass-over flags of one run's sweeps. The flags are relaxed atomics: on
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

}  // namespace orvi::detection
