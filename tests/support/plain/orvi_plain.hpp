// The engine's rules written plainly, kept beside the tests as the reference that every
// faster path of src/orvi_core.hpp must match bit for bit: the same graph model, one hash
// lookup and one logarithm per vote, a fresh std::unordered_map for every visited node.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plain {

class ORVI_Core {
public:
    using NodeId = std::int32_t;
    using Edge = std::pair<NodeId, NodeId>;
    using WeightMap = std::unordered_map<NodeId, double>;
    using Labelling = std::unordered_map<NodeId, NodeId>;

    ORVI_Core(NodeId node_count, const std::vector<Edge>& edges);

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
    void check_node_ids(const std::vector<Edge>& edges) const;
    std::int32_t common_count(NodeId u, NodeId v) const;
    void compute_strengths();
    void compute_threshold(const std::vector<double>& weights);

    bool comes_before(NodeId a, NodeId b) const;
    std::vector<NodeId> seed_labels(const std::vector<NodeId>& order) const;
    void propagate(std::vector<NodeId>& labels, const std::vector<NodeId>& sweep_order,
                   std::int32_t max_iter) const;
    NodeId vote(NodeId u, const std::vector<NodeId>& labels) const;
};

// Converts a signed count to a container size the way the standard containers see it: a
// negative count becomes an impossibly large size, which they refuse with std::length_error.
inline std::size_t as_size(std::int32_t count) {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(count));
}

inline ORVI_Core::ORVI_Core(NodeId node_count, const std::vector<Edge>& edges)
    : num_nodes(node_count), num_edges(static_cast<std::int32_t>(edges.size())) {
    adjacency.resize(as_size(num_nodes));
    degree.resize(as_size(num_nodes));
    edge_weight.resize(as_size(num_nodes));
    strength.resize(as_size(num_nodes));
    check_node_ids(edges);

    for (const auto& [u, v] : edges) {
        adjacency[u].push_back(v);
        adjacency[v].push_back(u);
        ++degree[u];
        ++degree[v];
    }
    for (auto& neighbours : adjacency) std::sort(neighbours.begin(), neighbours.end());

    // Weights come only after every list is complete, so every occurrence of a pair, in
    // either orientation, gets the same bits.
    std::vector<double> weights;
    weights.reserve(as_size(num_edges));
    for (const auto& [u, v] : edges) {
        const std::int32_t c = common_count(u, v);
        // 64-bit so that degrees near the 32-bit limit cannot overflow; below it, same value.
        const std::int64_t rest = std::int64_t{degree[u]} + degree[v] - c;
        const double w = static_cast<double>(c + 1) / static_cast<double>(rest + 1);
        edge_weight[u][v] = w;
        edge_weight[v][u] = w;
        weights.push_back(w);
    }
    compute_strengths();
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

// Size of the multiset intersection of two sorted neighbour lists, by one linear merge.
inline std::int32_t ORVI_Core::common_count(NodeId u, NodeId v) const {
    const auto& a = adjacency[u];
    const auto& b = adjacency[v];
    std::int32_t c = 0;
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            ++i;
        } else if (a[i] > b[j]) {
            ++j;
        } else {
            ++c;
            ++i;
            ++j;
        }
    }
    return c;
}

inline void ORVI_Core::compute_strengths() {
    for (std::size_t i = 0; i < adjacency.size(); ++i) {
        double s = 0.0;
        for (const NodeId j : adjacency[i]) s = s + edge_weight[i].find(j)->second;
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

    std::vector<NodeId> labels = seed_labels(order);
    std::vector<NodeId> sweep_order(order.rbegin(), order.rend());
    propagate(labels, sweep_order, max_iter);

    std::unordered_map<NodeId, NodeId> relabel;
    NodeId next_label = 0;
    for (NodeId i = 0; i < num_nodes; ++i) {
        const auto [it, inserted] = relabel.try_emplace(labels[i], next_label);
        if (inserted) ++next_label;
        result.emplace(i, it->second);
    }
    return result;
}

// Attaches each node to its heaviest neighbour (smallest id among equals) when that edge
// beats the threshold and the neighbour comes earlier; returns every node's root.
inline std::vector<ORVI_Core::NodeId> ORVI_Core::seed_labels(
    const std::vector<NodeId>& order) const {
    std::vector<NodeId> parent(as_size(num_nodes));
    for (NodeId i = 0; i < num_nodes; ++i) parent[i] = i;

    for (const NodeId u : order) {
        const auto& neighbours = adjacency[u];
        if (neighbours.empty()) continue;
        const WeightMap& weights = edge_weight[u];
        NodeId best_neighbour = neighbours.front();
        double best = weights.find(best_neighbour)->second;
        for (const NodeId v : neighbours) {
            const double w = weights.find(v)->second;
            if (w > best) {
                best = w;
                best_neighbour = v;
            }
        }
        if (best > weight_threshold && comes_before(best_neighbour, u)) parent[u] = best_neighbour;
    }

    // Attachments point strictly earlier in a total order, so every walk ends at a root.
    for (NodeId i = 0; i < num_nodes; ++i) {
        NodeId root = i;
        while (parent[root] != root) root = parent[root];
        parent[i] = root;
    }
    return parent;
}

// Sweeps until one changes nothing or max_iter sweeps have changed labels.
inline void ORVI_Core::propagate(std::vector<NodeId>& labels,
                                 const std::vector<NodeId>& sweep_order,
                                 std::int32_t max_iter) const {
    if (max_iter <= 0) return;
    std::int32_t sweeps = 0;
    while (true) {
        bool changed = false;
        for (const NodeId u : sweep_order) {
            if (adjacency[u].empty()) continue;
            const NodeId winner = vote(u, labels);
            if (winner != labels[u]) {
                labels[u] = winner;
                changed = true;
            }
        }
        if (!changed) return;
        if (++sweeps == max_iter) return;
    }
}

// The label with the highest weighted vote among u's neighbour entries; an exact tie goes to
// the label nearest the front of the vote map's iteration order.
inline ORVI_Core::NodeId ORVI_Core::vote(NodeId u, const std::vector<NodeId>& labels) const {
    constexpr double e = 2.718281828459045;
    const WeightMap& weights = edge_weight[u];
    std::unordered_map<NodeId, double> votes;
    for (const NodeId r : adjacency[u]) {
        const double w = weights.find(r)->second;
        const double influence = std::log(e + strength[r]);
        const double v = influence * w;
        double& score = votes[labels[r]];
        score = v + score;
    }
    NodeId winner = -1;
    double best = -1.0;
    for (const auto& [label, score] : votes) {
        if (score > best) {
            best = score;
            winner = label;
        }
    }
    return winner;
}

}  // namespace plain
