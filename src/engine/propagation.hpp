// Label propagation: the votes and the visit of one node in a sweep. Each neighbour entry r of
// the visited node votes w * log(e + strength r) for r's current label, and the node takes the
// winner at once (vote_tally.hpp says how ties are broken).
//
// A node none of whose neighbour entries changed label since its last visit would cast the same
// votes in the same order and keep its label, so it is passed over. Cost of a visit: O(degree).
#pragma once

#include <algorithm>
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
#include "visit_run.hpp"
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
    worker.share(0, nodes, grain, [&](std::size_t first, std::size_t last) {
        weight_rules::entry_votes(influence.data(), graph.neighbours().data(),
                                  graph.weights().data(), graph.offset(static_cast<NodeId>(first)),
                                  graph.offset(static_cast<NodeId>(last)), vote_value.data());
    });
    worker.alone([&] { release(influence); });
}

// The labels and the pass-over flags of one run's sweeps. The flags are relaxed atomics: on
// several threads, nodes visited at once may share a neighbour, and both set its flag.
class Sweeps {
public:
    // The sweeps work on their own copy of the labels, on huge pages; `labels` is emptied
    // meanwhile and filled again by copy_labels.
    Sweeps(const GraphModel& graph, std::vector<NodeId>& labels, const BigArray<double>& vote_value)
        : graph_(graph),
          label_store_(labels.begin(), labels.end()),
          labels_(label_store_.data()),
          vote_values_(vote_value),
          stale_(as_size(graph.num_nodes())) {
        release(labels);
        for (std::size_t u = 0; u < as_size(graph.num_nodes()); ++u)
            stale_[u].store(1, std::memory_order_relaxed);
    }

    // The labels after the sweeps, back where they came from; the sweeps' copy is released.
    void copy_labels(std::vector<NodeId>& labels) {
        labels.assign(label_store_.begin(), label_store_.end());
        release(label_store_);
    }

    // Visits the nodes [first, last) in turn; how many changed label. The reads of the nodes a
    // little ahead are fetched up to `horizon` (where the nodes that follow are visited next, by
    // this worker or another), by the loop of visit_run.hpp.
    std::uint64_t visit_run(const NodeId* first, const NodeId* last, const NodeId* horizon,
                            VoteTally& tally, StopCheck& stop) {
        const VisitArrays<GraphModel::EntryIndex, NodeId, std::atomic<std::uint8_t>> at{
            graph_.offsets().data(), graph_.neighbours().data(), vote_values_.data(), labels_,
            stale_.data()};
        return detection::visit_run(first, last, horizon, at,
                                    [&](NodeId u) { return visit(u, tally, stop); });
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
        const NodeId winner =
            tally.winner(neighbour + begin, count, vote_values_.data() + begin, labels_);
        if (winner == labels_[static_cast<std::size_t>(u)]) return false;
        labels_[static_cast<std::size_t>(u)] = winner;
        for (std::size_t k = begin; k < begin + count; ++k)
            stale_[static_cast<std::size_t>(neighbour[k])].store(1, std::memory_order_relaxed);
        return true;
    }

private:
    const GraphModel& graph_;
    BigArray<NodeId> label_store_;
    NodeId* labels_;
    // Read through the array, which is filled after the sweeps are set up: the copy of the
    // labels is made before the vote values exist, so that the two never add to the peak.
    const BigArray<double>& vote_values_;
    BigArray<std::atomic<std::uint8_t>> stale_;
};

}  // namespace orvi::detection
