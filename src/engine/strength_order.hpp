// Strength order: node a comes before node b when it is stronger, or equally strong with the
// larger id. Seeding attaches nodes to neighbours earlier in this order; the propagation sweeps
// visit the nodes in its reverse, the sweep order (weakest first, the smaller id first among
// equal strengths).
//
// The sweep order is sorted in one run per worker and the runs are merged pairwise
// (parallel_sort.hpp): the keys are distinct, so any number of workers gives the same order.
// Cost: O(n) per varying byte of the strengths in each run, O(n log workers) to merge.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "graph_model.hpp"
#include "parallel_sort.hpp"
#include "run.hpp"
#include "thread_team.hpp"

namespace orvi::detection {

using NodeId = GraphModel::NodeId;

// Strengths are finite and never negative (nor -0.0), so their bit patterns order like their
// values, and equal bits are equal doubles.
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

// Node a (strength sa) before node b (strength sb) in the strength order, on plain values:
// every engine's order, a rank's of its nodes and ghosts too.
inline bool comes_before(double sa, NodeId a, double sb, NodeId b) {
    return sa > sb || (sa == sb && a > b);
}

// a before b in the strength order.
inline bool comes_before(const GraphModel& graph, NodeId a, NodeId b) {
    return comes_before(graph.strength(a), a, graph.strength(b), b);
}

// Sorts keys [first, last), made with their ids ascending, into their order: a least
// significant digit first radix sort on the strength's bytes, each pass stable, so that equal
// strengths keep their ids' order; a byte that every key shares is passed over. Short runs are
// sorted by comparisons. `scratch` holds as many keys. Cost: O(n) per byte in which the
// strengths differ (a handful: strengths of one graph share their sign and most of their
// exponent), where comparisons cost O(n log n) at random.
inline void sort_by_strength(StrengthKey* first, StrengthKey* last, StrengthKey* scratch) {
    const auto count = static_cast<std::size_t>(last - first);
    if (count < 1024) {
        std::sort(first, last);
        return;
    }
    constexpr std::size_t bytes = sizeof(std::uint64_t), values = 256;
    const auto digit = [](const StrengthKey& key, std::size_t b) {
        return static_cast<std::size_t>((key.strength >> (8 * b)) & (values - 1));
    };
    std::vector<std::size_t> place(bytes * values, 0);
    for (const StrengthKey* key = first; key != last; ++key)
        for (std::size_t b = 0; b < bytes; ++b) ++place[b * values + digit(*key, b)];
    StrengthKey* from = first;
    StrengthKey* into = scratch;
    for (std::size_t b = 0; b < bytes; ++b) {
        std::size_t* const at = place.data() + b * values;
        if (std::find(at, at + values, count) != at + values) continue;  // one value of the byte
        for (std::size_t v = 0, before = 0; v < values; ++v) before += std::exchange(at[v], before);
        for (const StrengthKey* key = from; key != from + count; ++key)
            into[at[digit(*key, b)]++] = *key;
        std::swap(from, into);
    }
    if (from != first) std::copy(from, from + count, first);
}

// The keys that the workers sort and merge together; freed once the order is made.
struct SortScratch {
    std::vector<StrengthKey> keys, merged;
};

// Every worker calls it; `order` receives the node ids in sweep order.
inline void sort_sweep_order(const GraphModel& graph, std::vector<NodeId>& order,
                             SortScratch& scratch, Worker& worker) {
    const std::size_t n = as_size(graph.num_nodes());
    std::vector<StrengthKey>& keys = scratch.keys;
    worker.alone([&] {
        keys.resize(n);
        scratch.merged.resize(n);
        order.resize(n);
    });
    const auto [first, last] = worker.part(n);
    for (std::size_t i = first; i < last; ++i)
        keys[i] = strength_key(graph, static_cast<NodeId>(i));
    worker.barrier();
    // Each run's keys are made in ascending ids, as sort_by_strength needs.
    const StrengthKey* sorted = parallel_sort::sort_in_runs(
        worker, keys.data(), scratch.merged.data(), n, static_cast<std::size_t>(worker.count()),
        std::less<StrengthKey>(), sort_by_strength);
    worker.share(0, n, node_grain(worker, graph.num_nodes()), [&](std::size_t a, std::size_t b) {
        for (std::size_t k = a; k < b; ++k) order[k] = sorted[k].id;
    });
    worker.alone([&] { scratch = {}; });
}

}  // namespace orvi::detection
