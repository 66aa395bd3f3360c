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

// The pass-over flags of one run's sweeps. On one thread, one bit per node: a changed label
// flags its neighbours, all over the graph, and 10^7 nodes' bits (1.25 MB) stay in the core's
// cache where their bytes (10 MB) would not. On several threads, one byte per node, a relaxed
// atomic: nodes visited at once may share a neighbour, and both set its flag; bits would put
// the flags of nodes visited at once in one word, whose every change would then be a locked
// read-modify-write that waits for the word's cache line, dearer than the bytes' misses
// (benchmarks/README.md). `Bits` says which layout each access reads.
class PassOverFlags {
public:
    PassOverFlags(std::size_t nodes, bool bits)
        : flags_(bits ? (nodes + 7) / 8 : nodes, bits ? std::uint8_t{0xFF} : std::uint8_t{1}) {}

    template <bool Bits>
    bool test(std::size_t u) const {
        if constexpr (Bits) return (flags_[u / 8] >> (u % 8) & 1) != 0;
        return __atomic_load_n(&flags_[u], __ATOMIC_RELAXED) != 0;
    }
    template <bool Bits>
    void set(std::size_t u) {
        if constexpr (Bits)
            flags_[u / 8] = static_cast<std::uint8_t>(flags_[u / 8] | 1u << (u % 8));
        else
            __atomic_store_n(&flags_[u], std::uint8_t{1}, __ATOMIC_RELAXED);
    }
    template <bool Bits>
    void clear(std::size_t u) {
        if constexpr (Bits)
            flags_[u / 8] = static_cast<std::uint8_t>(flags_[u / 8] & ~(1u << (u % 8)));
        else
            __atomic_store_n(&flags_[u], std::uint8_t{0}, __ATOMIC_RELAXED);
    }
    template <bool Bits>
    const void* address(std::size_t u) const {
        return &flags_[Bits ? u / 8 : u];
    }

private:
    BigArray<std::uint8_t> flags_;  // reached through the __atomic builtins on several threads
};

// The labels and the pass-over flags of one run's sweeps.
class Sweeps {
public:
    // The sweeps work on their own copy of the labels, on huge pages; `labels` is emptied
    // meanwhile and filled again by copy_labels. `alone`: every sweep runs on one thread.
    Sweeps(const GraphModel& graph, std::vector<NodeId>& labels, const BigArray<double>& vote_value,
           bool alone = false)
        : graph_(graph),
          alone_(alone),
          label_store_(labels.begin(), labels.end()),
          labels_(label_store_.data()),
          vote_values_(vote_value),
          stale_(as_size(graph.num_nodes()), alone) {
        std::vector<NodeId>().swap(labels);  // `= {}` would keep its memory
    }

    // The labels after the sweeps, back where they came from; the sweeps' copy is released.
    void copy_labels(std::vector<NodeId>& labels) {
        labels.assign(label_store_.begin(), label_store_.end());
        BigArray<NodeId>().swap(label_store_);
    }

    // Visits the nodes [first, last) in turn; how many changed label. The lists and the
    // neighbours' labels of the nodes a little ahead are fetched while the current ones are
    // visited, up to `horizon` (where the nodes that follow are visited next, by this worker or
    // another): a sweep's reads lie all over memory, and without this each visit would wait on
    // them one after another. The fetches are hints only; they change when memory is read,
    // never what.
    std::uint64_t visit_run(const NodeId* first, const NodeId* last, const NodeId* horizon,
                            VoteTally& tally, StopCheck& stop) {
        return alone_ ? visit_run<true>(first, last, horizon, tally, stop)
                      : visit_run<false>(first, last, horizon, tally, stop);
    }

private:
    template <bool Bits>
    std::uint64_t visit_run(const NodeId* first, const NodeId* last, const NodeId* horizon,
                            VoteTally& tally, StopCheck& stop) {
        std::uint64_t changed = 0;
        const double* const vote_value = vote_values_.data();
        const GraphModel::EntryIndex* const offset = graph_.offsets().data();
        const NodeId* const neighbour = graph_.neighbours().data();
        for (const NodeId* u = first; u != last; ++u) {
            if (horizon - u > far_ahead) {
                const auto v = static_cast<std::size_t>(u[far_ahead]);
                __builtin_prefetch(stale_.address<Bits>(v));
                __builtin_prefetch(offset + v);
            }
            if (horizon - u > lists_ahead && is_stale<Bits>(u[lists_ahead])) {
                const auto v = static_cast<std::size_t>(u[lists_ahead]);
                const std::size_t begin = offset[v];
                const std::size_t end =
                    std::min<std::size_t>(offset[v + 1], begin + labels_fetched);
                for (std::size_t k = begin; k < end; k += 16) __builtin_prefetch(neighbour + k);
                for (std::size_t k = begin; k < end; k += 8) __builtin_prefetch(vote_value + k);
                if (end > begin) {
                    __builtin_prefetch(neighbour + end - 1);
                    __builtin_prefetch(vote_value + end - 1);
                }
            }
            if (horizon - u > labels_ahead && is_stale<Bits>(u[labels_ahead])) {
                const auto v = static_cast<std::size_t>(u[labels_ahead]);
                const std::size_t begin = offset[v];
                const std::size_t end =
                    std::min<std::size_t>(offset[v + 1], begin + labels_fetched);
                for (std::size_t k = begin; k < end; ++k)
                    __builtin_prefetch(labels_ + neighbour[k]);
            }
            changed += visit<Bits>(*u, tally, stop);
        }
        return changed;
    }

    // Visits u; says whether its label changed.
    template <bool Bits>
    bool visit(NodeId u, VoteTally& tally, StopCheck& stop) {
        if (!is_stale<Bits>(u)) return false;
        stale_.clear<Bits>(static_cast<std::size_t>(u));
        const std::size_t begin = graph_.offset(u), count = graph_.offset(u + 1) - begin;
        if (count == 0) return false;
        stop.tick(count);
        const NodeId* const neighbour = graph_.neighbours().data();
        const NodeId winner =
            tally.winner(neighbour + begin, count, vote_values_.data() + begin, labels_);
        if (winner == labels_[static_cast<std::size_t>(u)]) return false;
        labels_[static_cast<std::size_t>(u)] = winner;
        for (std::size_t k = begin; k < begin + count; ++k)
            stale_.set<Bits>(static_cast<std::size_t>(neighbour[k]));
        return true;
    }

    template <bool Bits>
    bool is_stale(NodeId u) const {
        return stale_.test<Bits>(static_cast<std::size_t>(u));
    }

    // How far ahead of the visit each read is fetched, in nodes: each stage needs the one
    // before it in the cache (the flag and where the list starts, then the list, then the
    // labels it names). The labels of a long list are fetched up to a point; its walk reaches
    // the rest after the first ones.
    static constexpr std::ptrdiff_t far_ahead = 24, lists_ahead = 12, labels_ahead = 5;
    static constexpr std::size_t labels_fetched = 48;

    const GraphModel& graph_;
    bool alone_;
    BigArray<NodeId> label_store_;
    NodeId* labels_;
    // Read through the array, which is filled after the sweeps are set up: the copy of the
    // labels is made before the vote values exist, so that the two never add to the peak.
    const BigArray<double>& vote_values_;
    PassOverFlags stale_;
};

}  // namespace orvi::detection
