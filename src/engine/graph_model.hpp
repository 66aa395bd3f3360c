// Graph model: neighbour-overlap edge weights on a compressed sparse row (CSR) layout.
//
// Every pair (u, v) of the edge list puts v into u's neighbour list and u into v's, repeats and
// loops included; each list is sorted ascending. The edge (u, v) weighs
// (c + 1) / (deg u + deg v - c + 1), where c is the size of the multiset intersection of the two
// lists; a node's strength is the sum of the weights of its entries in list order; the seeding
// threshold is mean + (1 - exp(-sd / mean)) * sd over the weights of the pairs in list order.
//
// The model is built once (graph_builder.hpp) and never changes afterwards, so any number of
// threads may read it at once. Every accessor costs O(1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "big_array.hpp"
#include "build_rules.hpp"
#include "run.hpp"

namespace orvi {

class GraphModel {
public:
    using NodeId = std::int32_t;
    // Index of a neighbour entry: a list of fewer than 2^31 pairs has fewer than 2^32 entries.
    using EntryIndex = std::uint32_t;

    NodeId num_nodes() const { return num_nodes_; }
    // The number of pairs, reduced to 32 bits.
    std::int32_t num_edges() const { return num_edges_; }
    std::size_t entry_count() const { return adjacency_.size(); }

    // Node u's entries are [offset(u), offset(u + 1)) of the flat arrays.
    EntryIndex offset(NodeId u) const { return offset_[static_cast<std::size_t>(u)]; }
    std::int32_t degree(NodeId u) const {
        return static_cast<std::int32_t>(offset(u + 1) - offset(u));
    }
    Run<NodeId> adjacency(NodeId u) const { return run(adjacency_, u); }
    Run<double> edge_weight(NodeId u) const { return run(edge_weight_, u); }
    double strength(NodeId u) const { return strength_[static_cast<std::size_t>(u)]; }
    double weight_threshold() const { return weight_threshold_; }

    // The flat arrays: every node's sorted neighbours back to back, and their weights.
    const BigArray<EntryIndex>& offsets() const { return offset_; }
    const BigArray<NodeId>& neighbours() const { return adjacency_; }
    const BigArray<double>& weights() const { return edge_weight_; }
    const BigArray<double>& strengths() const { return strength_; }

    // The first of node u's entries not below key (a node id), in O(log degree).
    EntryIndex lower_bound_in(NodeId u, std::uint32_t key) const {
        return offset(u) + static_cast<EntryIndex>(build_rules::lower_bound(
                               adjacency_.data() + offset(u), offset(u + 1) - offset(u),
                               static_cast<NodeId>(key)));
    }

private:
    friend class GraphBuilder;

    template <class T>
    Run<T> run(const BigArray<T>& values, NodeId u) const {
        return {values.data() + offset(u), values.data() + offset(u + 1)};
    }

    NodeId num_nodes_ = 0;
    std::int32_t num_edges_ = 0;
    BigArray<EntryIndex> offset_;   // num_nodes + 1 entry indices
    BigArray<NodeId> adjacency_;    // the neighbour of every entry
    BigArray<double> edge_weight_;  // the weight of every entry
    BigArray<double> strength_;     // per node
    double weight_threshold_ = 0.0;
};

}  // namespace orvi
