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
#include <type_traits>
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

// The pass-over flags, one bit per node, so that a sweep's flags stay in the cache on large
// graphs (1.25 MB for 10^7 nodes, against 10 MB as bytes). On several threads, nodes visited at
// once share words of bits: every change is then an atomic read-modify-write, and a set is
// skipped when the bit is already set, as it often is, to spare the locked instruction. On one
// thread (`Shared` false) a change is a plain one. Words are reached through the __atomic
// builtins, which take plain objects (std::atomic_ref is C++20).
class PassOverFlags {
public:
    explicit PassOverFlags(std::size_t nodes) : words_((nodes + 63) / 64, ~std::uint64_t{0}) {}

    bool test(std::size_t u) const {
        return (__atomic_load_n(&words_[u / 64], __ATOMIC_RELAXED) & bit(u)) != 0;
    }
    template <bool Shared>
    void set(std::size_t u) {
        std::uint64_t& word = words_[u / 64];
        if constexpr (Shared) {
            if ((__atomic_load_n(&word, __ATOMIC_RELAXED) & bit(u)) == 0)
                __atomic_fetch_or(&word, bit(u), __ATOMIC_RELAXED);
        } else {
            word |= bit(u);
        }
    }
    template <bool Shared>
    void clear(std::size_t u) {
        std::uint64_t& word = words_[u / 64];
        if constexpr (Shared)
            __atomic_fetch_and(&word, ~bit(u), __ATOMIC_RELAXED);
        else
            word &= ~bit(u);
    }
    const void* address(std::size_t u) const { return &words_[u / 64]; }

private:
    static std::uint64_t bit(std::size_t u) { return std::uint64_t{1} << (u % 64); }

    BigArray<std::uint64_t> words_;
};

// The labels of the sweeps, stored in the low three bytes of each while every label fits
// (labels are node ids: graphs of fewer than 2^24 nodes), so that the labels of 10^7 nodes take
// 30 MB and stay in a 32 MiB cache, and in four bytes on larger graphs. Each access touches the
// label's own bytes only: other threads write the labels beside it at the same time.
struct WideLabels {
    NodeId* at;
    NodeId operator[](NodeId u) const { return at[static_cast<std::size_t>(u)]; }
    void set(NodeId u, NodeId label) const { at[static_cast<std::size_t>(u)] = label; }
    const void* address(NodeId u) const { return at + static_cast<std::size_t>(u); }
};

struct NarrowLabels {
    std::uint8_t* at;
    NodeId operator[](NodeId u) const {
        const std::uint8_t* const p = at + 3 * static_cast<std::size_t>(u);
        return static_cast<NodeId>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                   std::uint32_t{p[2]} << 16);
    }
    void set(NodeId u, NodeId label) const {
        std::uint8_t* const p = at + 3 * static_cast<std::size_t>(u);
        const auto bits = static_cast<std::uint32_t>(label);
        p[0] = static_cast<std::uint8_t>(bits);
        p[1] = static_cast<std::uint8_t>(bits >> 8);
        p[2] = static_cast<std::uint8_t>(bits >> 16);
    }
    const void* address(NodeId u) const { return at + 3 * static_cast<std::size_t>(u); }
};

// Graphs of fewer nodes than this keep their labels in three bytes.
constexpr std::size_t narrow_labels_below = 0;

// The labels and the pass-over flags of one run's sweeps.
class Sweeps {
public:
    // The sweeps work on their own copy of the labels, on huge pages; `labels` is emptied
    // meanwhile and filled again by copy_labels. Graphs of fewer than `narrow_below` nodes
    // (at most narrow_labels_below, where the labels stop fitting three bytes) keep them in
    // three bytes; tests lower the bound to reach the four-byte layout on small graphs.
    Sweeps(const GraphModel& graph, std::vector<NodeId>& labels, const BigArray<double>& vote_value,
           bool alone = false, std::size_t narrow_below = narrow_labels_below)
        : graph_(graph),
          alone_(alone),
          narrow_(labels.size() < std::min(narrow_below, narrow_labels_below)),
          vote_values_(vote_value),
          stale_(as_size(graph.num_nodes())) {
        if (narrow_) {
            narrow_store_.resize(3 * labels.size());
            const NarrowLabels store{narrow_store_.data()};
            for (std::size_t u = 0; u < labels.size(); ++u)
                store.set(static_cast<NodeId>(u), labels[u]);
        } else {
            wide_store_.assign(labels.begin(), labels.end());
        }
        std::vector<NodeId>().swap(labels);  // `= {}` would keep its memory
    }

    // The labels after the sweeps, back where they came from; the sweeps' copy is released.
    void copy_labels(std::vector<NodeId>& labels) {
        if (narrow_) {
            labels.resize(narrow_store_.size() / 3);
            const NarrowLabels store{narrow_store_.data()};
            for (std::size_t u = 0; u < labels.size(); ++u)
                labels[u] = store[static_cast<NodeId>(u)];
        } else {
            labels.assign(wide_store_.begin(), wide_store_.end());
        }
        BigArray<NodeId>().swap(wide_store_);
        BigArray<std::uint8_t>().swap(narrow_store_);
    }

    // Visits the nodes [first, last) in turn; how many changed label. The lists and the
    // neighbours' labels of the nodes a little ahead are fetched while the current ones are
    // visited, up to `horizon` (where the nodes that follow are visited next, by this worker or
    // another): a sweep's reads lie all over memory, and without this each visit would wait on
    // them one after another. The fetches are hints only; they change when memory is read,
    // never what.
    std::uint64_t visit_run(const NodeId* first, const NodeId* last, const NodeId* horizon,
                            VoteTally& tally, StopCheck& stop) {
        const auto run = [&](auto shared) {
            if (narrow_)
                return visit_run<decltype(shared)::value>(NarrowLabels{narrow_store_.data()}, first, last, horizon,
                                         tally, stop);
            return visit_run<decltype(shared)::value>(WideLabels{wide_store_.data()}, first, last, horizon, tally,
                                     stop);
        };
        return alone_ ? run(std::false_type{}) : run(std::true_type{});
    }

private:
    template <bool Shared, class Labels>
    std::uint64_t visit_run(const Labels& labels, const NodeId* first, const NodeId* last,
                            const NodeId* horizon, VoteTally& tally, StopCheck& stop) {
        std::uint64_t changed = 0;
        const double* const vote_value = vote_values_.data();
        const GraphModel::EntryIndex* const offset = graph_.offsets().data();
        const NodeId* const neighbour = graph_.neighbours().data();
        for (const NodeId* u = first; u != last; ++u) {
            if (horizon - u > far_ahead) {
                const auto v = static_cast<std::size_t>(u[far_ahead]);
                __builtin_prefetch(stale_.address(v));
                __builtin_prefetch(offset + v);
            }
            if (horizon - u > lists_ahead && is_stale(u[lists_ahead])) {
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
            if (horizon - u > labels_ahead && is_stale(u[labels_ahead])) {
                const auto v = static_cast<std::size_t>(u[labels_ahead]);
                const std::size_t begin = offset[v];
                const std::size_t end =
                    std::min<std::size_t>(offset[v + 1], begin + labels_fetched);
                for (std::size_t k = begin; k < end; ++k)
                    __builtin_prefetch(labels.address(neighbour[k]));
            }
            changed += visit<Shared>(labels, *u, tally, stop);
        }
        return changed;
    }

    // Visits u; says whether its label changed.
    template <bool Shared, class Labels>
    bool visit(const Labels& labels, NodeId u, VoteTally& tally, StopCheck& stop) {
        if (!stale_.test(static_cast<std::size_t>(u))) return false;
        stale_.clear<Shared>(static_cast<std::size_t>(u));
        const std::size_t begin = graph_.offset(u), count = graph_.offset(u + 1) - begin;
        if (count == 0) return false;
        stop.tick(count);
        const NodeId* const neighbour = graph_.neighbours().data();
        const NodeId winner =
            tally.winner(neighbour + begin, count, vote_values_.data() + begin, labels);
        if (winner == labels[u]) return false;
        labels.set(u, winner);
        for (std::size_t k = begin; k < begin + count; ++k)
            stale_.set<Shared>(static_cast<std::size_t>(neighbour[k]));
        return true;
    }

    bool is_stale(NodeId u) const {
        return stale_.test(static_cast<std::size_t>(u));
    }

    // How far ahead of the visit each read is fetched, in nodes: each stage needs the one
    // before it in the cache (the flag and where the list starts, then the list, then the
    // labels it names). The labels of a long list are fetched up to a point; its walk reaches
    // the rest after the first ones.
    static constexpr std::ptrdiff_t far_ahead = 24, lists_ahead = 12, labels_ahead = 5;
    static constexpr std::size_t labels_fetched = 48;

    const GraphModel& graph_;
    bool alone_;  // swept on one thread throughout
    bool narrow_;
    BigArray<NodeId> wide_store_;
    BigArray<std::uint8_t> narrow_store_;
    // Read through the array, which is filled after the sweeps are set up: the copy of the
    // labels is made before the vote values exist, so that the two never add to the peak.
    const BigArray<double>& vote_values_;
    PassOverFlags stale_;
};

}  // namespace orvi::detection
