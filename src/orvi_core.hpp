// ORVI_Core: overlap-weighted seeding followed by weighted label propagation.
//
// Construction turns an edge list into a fixed graph model. Each edge (u, v) weighs
// (c + 1) / (deg u + deg v - c + 1), where c is the size of the multiset intersection of the
// two sorted neighbour lists; a node's strength is the sum of its edge weights; the seeding
// threshold is mean + (1 - exp(-sd / mean)) * sd over all edge weights.
//
// fit_predict seeds communities by attaching every node to its heaviest neighbour when that
// edge beats the threshold and the neighbour comes earlier in the strength order (strength
// descending, larger id first on ties), resolves the attachments to roots, refines the labels
// with at most max_iter sweeps of label propagation (weakest node first, votes weighted by
// edge weight times log(e + neighbour strength), updates visible at once), and renumbers the
// labels 0, 1, 2, ... in order of first appearance by ascending node id.
//
// Every result is fixed bit for bit by the input: each floating-point step is one IEEE double
// operation in a fixed order, every tie has a stated rule, and the hash maps whose iteration
// order reaches the result are fresh std::unordered_maps with the default hash and load factor.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "edge_list.hpp"

class ORVI_Core {
public:
    using NodeId = std::int32_t;
    using Edge = std::pair<NodeId, NodeId>;
    using WeightMap = std::unordered_map<NodeId, double>;
    using Labelling = std::unordered_map<NodeId, NodeId>;

    ORVI_Core(NodeId node_count, const std::vector<Edge>& edges);
    ORVI_Core(NodeId node_count, const EdgeList& edges)
        : ORVI_Core(node_count, materialize(edges)) {}

    // Community label of every node, at most max_iter propagation sweeps (none when <= 0).
    Labelling fit_predict(std::int32_t max_iter) const;

    // The graph model, written only by the constructor.
    NodeId num_nodes;
    std::int32_t num_edges;
    std::vector<std::vector<NodeId>> adjacency;
    std::vector<std::int32_t> degree;
    std::vector<WeightMap> edge_weight;
    std::vector<double> strength;
    double weight_threshold = 0.0;

private:
    static std::vector<Edge> materialize(const EdgeList& edges) {
        std::vector<Edge> pairs(edges.size);
        edges.for_each([&](std::size_t k, NodeId u, NodeId v) { pairs[k] = {u, v}; });
        return pairs;
    }
    // Working state of one fit_predict call: flat arrays aligned with the neighbour lists.
    struct Run {
        std::vector<std::size_t> offset;   // start of each node's entries
        std::vector<double> entry_weight;  // weight of every neighbour entry
    };
    class Ballot;

    void check_node_ids(const std::vector<Edge>& edges) const;
    void compute_weights(const std::vector<std::size_t>& offset,
                         const std::vector<NodeId>& neighbour,
                         const std::vector<std::uint64_t>& entries, std::vector<double>& weights,
                         std::vector<double>& entry_weight) const;
    void fill_weight_maps_and_strengths(const std::vector<double>& entry_weight);
    void compute_threshold(const std::vector<double>& weights);

    bool comes_before(NodeId a, NodeId b) const;
    Run flatten_weights() const;
    std::vector<NodeId> seed_labels(const std::vector<NodeId>& order, const Run& run) const;
    void propagate(std::vector<NodeId>& labels, const std::vector<NodeId>& sweep_order, Run& run,
                   std::int32_t max_iter) const;
    NodeId vote(NodeId u, const double* vote_value, const std::vector<NodeId>& labels,
                Ballot& ballot) const;
};

// Converts a signed count to a container size the way the standard containers see it: a
// negative count becomes an impossibly large size, which they refuse with std::length_error.
inline std::size_t as_size(std::int32_t count) {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(count));
}

// ---------------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------------

inline ORVI_Core::ORVI_Core(NodeId node_count, const std::vector<Edge>& edges)
    : num_nodes(node_count), num_edges(static_cast<std::int32_t>(edges.size())) {
    adjacency.resize(as_size(num_nodes));
    degree.resize(as_size(num_nodes));
    edge_weight.resize(as_size(num_nodes));
    strength.resize(as_size(num_nodes));
    check_node_ids(edges);

    for (const auto& [u, v] : edges) {
        ++degree[u];
        ++degree[v];
    }
    std::vector<std::size_t> offset(adjacency.size() + 1, 0);
    for (std::size_t i = 0; i < adjacency.size(); ++i)
        offset[i + 1] = offset[i] + as_size(degree[i]);

    // Weights come only after every list is complete, so every occurrence of a pair, in
    // either orientation, gets the same bits.
    std::vector<double> weights;  // one per pair, in list order
    weights.reserve(as_size(num_edges));
    weights.resize(edges.size());
    std::vector<double> entry_weight(offset.back());  // aligned with the neighbour lists
    {
        // Each node's entries as (neighbour << 32 | pair index), sorted by neighbour: the sorted
        // neighbour list, and for every entry the pair whose weight it carries. Pair indices fit
        // in 32 bits, since a list of 2^32 pairs could not be held in memory.
        std::vector<std::uint64_t> entries(offset.back());
        std::vector<std::size_t> next(offset.begin(), offset.end() - 1);
        for (std::size_t k = 0; k < edges.size(); ++k) {
            const auto [u, v] = edges[k];
            entries[next[u]++] = std::uint64_t{std::uint32_t(v)} << 32 | std::uint32_t(k);
            entries[next[v]++] = std::uint64_t{std::uint32_t(u)} << 32 | std::uint32_t(k);
        }
        std::vector<NodeId> neighbour(offset.back());  // all neighbour lists, back to back
        for (std::size_t i = 0; i < adjacency.size(); ++i) {
            std::sort(entries.begin() + offset[i], entries.begin() + offset[i + 1]);
            for (std::size_t e = offset[i]; e < offset[i + 1]; ++e)
                neighbour[e] = static_cast<NodeId>(entries[e] >> 32);
            adjacency[i].assign(neighbour.begin() + offset[i], neighbour.begin() + offset[i + 1]);
        }
        compute_weights(offset, neighbour, entries, weights, entry_weight);
    }
    fill_weight_maps_and_strengths(entry_weight);
    compute_threshold(weights);
}

// Rejects ids outside 0..num_nodes-1 before any list is touched, naming the first bad pair.
inline void ORVI_Core::check_node_ids(const std::vector<Edge>& edges) const {
    const auto valid = [this](NodeId id) { return id >= 0 && id < num_nodes; };
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const auto [u, v] = edges[i];
        if (valid(u) && valid(v)) continue;
        const NodeId bad = valid(u) ? v : u;
        const std::string range = num_nodes == 0
                                      ? "there are none in a graph of 0 nodes"
                                      : "valid ids are 0 to " + std::to_string(num_nodes - 1) +
                                            " for " + std::to_string(num_nodes) + " nodes";
        throw std::invalid_argument("edge " + std::to_string(i) + " is (" + std::to_string(u) +
                                    ", " + std::to_string(v) + "): node id " + std::to_string(bad) +
                                    " is out of range; " + range);
    }
}

// Weighs every distinct pair once, at its end with the longer neighbour list: that list's
// multiplicities are marked, and the other list is walked against them, so the common count
// c (the size of the multiset intersection) costs the length of the shorter list. The weight
// goes to the pair's entries on both sides and to each of its occurrences in the edge list.
inline void ORVI_Core::compute_weights(const std::vector<std::size_t>& offset,
                                       const std::vector<NodeId>& neighbour,
                                       const std::vector<std::uint64_t>& entries,
                                       std::vector<double>& weights,
                                       std::vector<double>& entry_weight) const {
    const auto shorter = [this](NodeId a, NodeId b) {
        return degree[a] < degree[b] || (degree[a] == degree[b] && a < b);
    };
    struct Run {
        NodeId other;
        std::size_t begin, end;  // the run's entries in the flat arrays
    };
    std::vector<std::int32_t> multiplicity(adjacency.size(), 0);
    std::vector<Run> runs;
    for (std::size_t i = 0; i < adjacency.size(); ++i) {
        const auto node = static_cast<NodeId>(i);
        runs.clear();
        for (std::size_t begin = offset[i], end; begin < offset[i + 1]; begin = end) {
            const NodeId j = neighbour[begin];
            for (end = begin + 1; end < offset[i + 1] && neighbour[end] == j; ++end) {}
            if (j == node || shorter(j, node)) runs.push_back({j, begin, end});
        }
        if (runs.empty()) continue;
        for (std::size_t e = offset[i]; e < offset[i + 1]; ++e) ++multiplicity[neighbour[e]];

        // The other lists lie all over memory: fetch a few ahead of the one being walked.
        constexpr std::size_t ahead = 8;
        for (std::size_t t = 0; t < std::min(ahead, runs.size()); ++t)
            __builtin_prefetch(neighbour.data() + offset[runs[t].other]);
        for (std::size_t t = 0; t < runs.size(); ++t) {
            if (t + ahead < runs.size())
                __builtin_prefetch(neighbour.data() + offset[runs[t + ahead].other]);
            const auto [j, begin, end] = runs[t];

            // The r-th occurrence of x in j's list is common when i's holds x more than r times.
            const NodeId* theirs = neighbour.data() + offset[j];
            const NodeId* const theirs_end = neighbour.data() + offset[j + 1];
            std::int32_t c = 0, repeat = 0;
            NodeId previous = -1;
            for (const NodeId* x = theirs; x != theirs_end; ++x) {
                repeat = *x == previous ? repeat + 1 : 0;
                previous = *x;
                c += repeat < multiplicity[*x];
            }
            // 64-bit so that degrees near the 32-bit limit cannot overflow; below it, same value.
            const std::int64_t rest = std::int64_t{degree[i]} + degree[j] - c;
            const double w = static_cast<double>(c + 1) / static_cast<double>(rest + 1);

            for (std::size_t e = begin; e < end; ++e) {
                entry_weight[e] = w;
                weights[entries[e] & 0xffffffffu] = w;
            }
            if (j != node) {
                const NodeId* mirror = std::lower_bound(theirs, theirs_end, node);
                std::fill_n(entry_weight.begin() + offset[j] + (mirror - theirs), end - begin, w);
            }
        }
        for (std::size_t e = offset[i]; e < offset[i + 1]; ++e) multiplicity[neighbour[e]] = 0;
    }
}

// Per node, in list order: one map entry per distinct neighbour, and the strength summed
// from 0.0 over every entry, repeated ones included.
inline void ORVI_Core::fill_weight_maps_and_strengths(const std::vector<double>& entry_weight) {
    const double* w = entry_weight.data();
    for (std::size_t i = 0; i < adjacency.size(); ++i) {
        const auto& neighbours = adjacency[i];
        std::size_t distinct = 0;
        for (std::size_t k = 0; k < neighbours.size(); ++k)
            distinct += k == 0 || neighbours[k] != neighbours[k - 1];
        WeightMap& map = edge_weight[i];
        map.reserve(distinct);
        double s = 0.0;
        for (std::size_t k = 0; k < neighbours.size(); ++k, ++w) {
            if (k == 0 || neighbours[k] != neighbours[k - 1]) map.emplace(neighbours[k], *w);
            s = s + *w;
        }
        strength[i] = s;
    }
}

// One-pass population statistics in list order; the exact bits decide later comparisons.
inline void ORVI_Core::compute_threshold(const std::vector<double>& weights) {
    double mean = 0.0, sd = 0.0, ratio = 0.0;
    if (!weights.empty()) {
        const double n = static_cast<double>(weights.size());
        double sum = 0.0;
        for (const double w : weights) sum = sum + w;
        mean = sum / n;
        double squares = 0.0;
        for (const double w : weights) {
            const double square = w * w;
            squares = squares + square;
        }
        const double variance = squares / n - mean * mean;
        sd = variance > 0.0 ? std::sqrt(variance) : 0.0;
        ratio = sd / mean;
    }
    weight_threshold = (1.0 - std::exp(-ratio)) * sd + mean;
}

// ---------------------------------------------------------------------------------------------
// Detection
// ---------------------------------------------------------------------------------------------

// Strength order: strength descending, and the larger id first among equal strengths.
inline bool ORVI_Core::comes_before(NodeId a, NodeId b) const {
    if (strength[a] != strength[b]) return strength[a] > strength[b];
    return a > b;
}

inline ORVI_Core::Labelling ORVI_Core::fit_predict(std::int32_t max_iter) const {
    Labelling result;
    if (num_nodes == 0) return result;

    std::vector<NodeId> order(as_size(num_nodes));
    for (NodeId i = 0; i < num_nodes; ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [this](NodeId a, NodeId b) { return comes_before(a, b); });

    Run run = flatten_weights();
    std::vector<NodeId> labels = seed_labels(order, run);
    const std::vector<NodeId> sweep_order(order.rbegin(), order.rend());
    propagate(labels, sweep_order, run, max_iter);

    // Labels are node ids, so a flat array serves as the relabelling.
    std::vector<NodeId> relabel(as_size(num_nodes), -1);
    NodeId next_label = 0;
    for (NodeId i = 0; i < num_nodes; ++i) {
        NodeId& compact = relabel[labels[i]];
        if (compact < 0) compact = next_label++;
        result.emplace(i, compact);
    }
    return result;
}

// Looks every weight up once per call (once per run of repeated entries) into a flat array.
inline ORVI_Core::Run ORVI_Core::flatten_weights() const {
    Run run;
    run.offset.assign(adjacency.size() + 1, 0);
    for (std::size_t i = 0; i < adjacency.size(); ++i)
        run.offset[i + 1] = run.offset[i] + adjacency[i].size();
    run.entry_weight.resize(run.offset.back());
    for (std::size_t i = 0; i < adjacency.size(); ++i) {
        const auto& neighbours = adjacency[i];
        double* out = run.entry_weight.data() + run.offset[i];
        for (std::size_t k = 0; k < neighbours.size(); ++k)
            out[k] = k > 0 && neighbours[k] == neighbours[k - 1]
                         ? out[k - 1]
                         : edge_weight[i].find(neighbours[k])->second;
    }
    return run;
}

// Attaches each node to its heaviest neighbour (smallest id among equals) when that edge
// beats the threshold and the neighbour comes earlier; returns every node's root.
inline std::vector<ORVI_Core::NodeId> ORVI_Core::seed_labels(const std::vector<NodeId>& order,
                                                             const Run& run) const {
    std::vector<NodeId> parent(as_size(num_nodes));
    for (NodeId i = 0; i < num_nodes; ++i) parent[i] = i;

    for (const NodeId u : order) {
        const auto& neighbours = adjacency[u];
        if (neighbours.empty()) continue;
        const double* weight = run.entry_weight.data() + run.offset[u];
        std::size_t best = 0;
        for (std::size_t k = 1; k < neighbours.size(); ++k)
            if (weight[k] > weight[best]) best = k;
        if (weight[best] > weight_threshold && comes_before(neighbours[best], u))
            parent[u] = neighbours[best];
    }

    // Attachments point strictly earlier in a total order, so every walk ends at a root.
    for (NodeId i = 0; i < num_nodes; ++i) {
        NodeId root = i;
        while (parent[root] != root) root = parent[root];
        parent[i] = root;
    }
    return parent;
}

// The scores of one visit, per label in the order of the labels' first votes, each summed
// in the order of the walk: the same additions as in the vote map. A short neighbour list
// keeps its few labels in a small array searched front to back; a long one sums into a flat
// array indexed by label. Only an exact tie for the highest score needs the map's iteration
// order; then a fresh std::unordered_map with one bucket is built from the same walk, its
// memory bumped from a pool that is taken back whole after the visit.
class ORVI_Core::Ballot {
public:
    explicit Ballot(std::size_t node_count) : total_(node_count, 0.0) {}

    void cast(const std::vector<NodeId>& neighbours, const double* value,
              const std::vector<NodeId>& labels) {
        if (neighbours.size() <= short_list) {
            for (std::size_t k = 0; k < neighbours.size(); ++k) {
                const NodeId label = labels[neighbours[k]];
                std::uint32_t slot = (std::uint32_t(label) * 0x9E3779B1u) >> (32 - slot_bits);
                while (slot_[slot] != 0 && labels_[slot_[slot] - 1] != label)
                    slot = (slot + 1) & (slot_count - 1);
                if (slot_[slot] == 0) {
                    labels_.push_back(label);
                    scores_.push_back(value[k] + 0.0);
                    slot_[slot] = static_cast<std::uint32_t>(labels_.size());
                    used_.push_back(slot);
                } else {
                    double& score = scores_[slot_[slot] - 1];
                    score = value[k] + score;
                }
            }
            for (const std::uint32_t slot : used_) slot_[slot] = 0;
            used_.clear();
            return;
        }
        for (std::size_t k = 0; k < neighbours.size(); ++k) {
            const NodeId label = labels[neighbours[k]];
            double& score = total_[label];
            if (score == 0.0) labels_.push_back(label);  // every vote is positive
            score = value[k] + score;
        }
        for (const NodeId label : labels_) {
            scores_.push_back(total_[label]);
            total_[label] = 0.0;
        }
    }

    // The label with the highest score, or -1 when several share it.
    NodeId unique_leader() const {
        NodeId leader = -1;
        double best = -1.0;
        bool tied = false;
        for (std::size_t c = 0; c < labels_.size(); ++c) {
            if (scores_[c] > best) {
                best = scores_[c];
                leader = labels_[c];
                tied = false;
            } else if (scores_[c] == best) {
                tied = true;
            }
        }
        return tied ? -1 : leader;
    }

    const std::vector<NodeId>& labels() const { return labels_; }
    std::pmr::memory_resource* pool() { return &pool_; }

    void clear() {
        labels_.clear();
        scores_.clear();
        pool_.release();
    }

private:
    // A short list's labels are found through a small open-addressing table, at most half full.
    static constexpr std::size_t short_list = 64;
    static constexpr std::uint32_t slot_bits = 7, slot_count = 1u << slot_bits;
    std::uint32_t slot_[slot_count] = {};  // 1 + index into labels_, or 0 when free
    std::vector<std::uint32_t> used_;      // the slots taken in this visit
    std::vector<double> total_;            // zero but during a long list's walk
    std::vector<NodeId> labels_;           // labels in the order of their first vote
    std::vector<double> scores_;           // their scores
    std::vector<std::byte> buffer_ = std::vector<std::byte>(std::size_t{1} << 16);
    std::pmr::monotonic_buffer_resource pool_{buffer_.data(), buffer_.size()};
};

// Sweeps until one changes nothing or max_iter sweeps have changed labels. A node none of
// whose neighbour entries changed label since its last visit would cast the same votes in
// the same order and keep its label, so it is passed over.
inline void ORVI_Core::propagate(std::vector<NodeId>& labels,
                                 const std::vector<NodeId>& sweep_order, Run& run,
                                 std::int32_t max_iter) const {
    if (max_iter <= 0) return;

    // Every vote is weight * log(e + neighbour strength); the factor is the neighbour's alone.
    constexpr double e = 2.718281828459045;
    std::vector<double> influence(as_size(num_nodes));
    for (std::size_t r = 0; r < influence.size(); ++r) influence[r] = std::log(e + strength[r]);
    for (std::size_t i = 0; i < adjacency.size(); ++i) {
        double* value = run.entry_weight.data() + run.offset[i];
        for (std::size_t k = 0; k < adjacency[i].size(); ++k)
            value[k] = influence[adjacency[i][k]] * value[k];
    }

    std::vector<char> stale(as_size(num_nodes), 1);
    Ballot ballot(as_size(num_nodes));
    std::int32_t sweeps = 0;
    while (true) {
        bool changed = false;
        for (const NodeId u : sweep_order) {
            if (!stale[u]) continue;
            stale[u] = 0;
            const auto& neighbours = adjacency[u];
            if (neighbours.empty()) continue;
            const NodeId winner = vote(u, run.entry_weight.data() + run.offset[u], labels, ballot);
            if (winner == labels[u]) continue;
            labels[u] = winner;
            changed = true;
            for (const NodeId r : neighbours) stale[r] = 1;
        }
        if (!changed) return;
        if (++sweeps == max_iter) return;
    }
}

// The label with the highest summed vote among u's neighbour entries; an exact tie goes to the
// label nearest the front of the vote map's iteration order. A map of two labels always holds
// the later-created one first, whatever its bucket count.
inline ORVI_Core::NodeId ORVI_Core::vote(NodeId u, const double* vote_value,
                                         const std::vector<NodeId>& labels, Ballot& ballot) const {
    const auto& neighbours = adjacency[u];
    ballot.cast(neighbours, vote_value, labels);
    NodeId winner = ballot.unique_leader();
    if (winner < 0 && ballot.labels().size() == 2) winner = ballot.labels()[1];
    if (winner < 0) {
        std::pmr::unordered_map<NodeId, double> votes(ballot.pool());
        for (std::size_t k = 0; k < neighbours.size(); ++k) {
            double& score = votes[labels[neighbours[k]]];
            score = vote_value[k] + score;
        }
        double best = -1.0;
        for (const auto& [label, score] : votes) {
            if (score > best) {
                best = score;
                winner = label;
            }
        }
    }
    ballot.clear();
    return winner;
}
