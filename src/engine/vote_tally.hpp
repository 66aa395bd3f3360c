// Vote tally of one visit of the propagation: the score of every label among a node's
// neighbour entries, each summed in the order of the walk.
//
// The rule is a fresh std::unordered_map<int32_t, double> per visit, and the label with the
// greatest score wins; among exactly equal scores, the one nearest the front of that map's
// iteration order. The tally performs the same additions without the map: a short list keeps
// its few labels in a small open-addressing table, a long one sums into a flat array indexed by
// label. Only a tie for the top score can make the map's order matter, and then a real map is
// built from the same walk, its memory bumped from a pool that is taken back after the visit
// where the library has polymorphic allocators (libc++ before 16 has none; the allocator
// changes no order). Built against libstdc++ (map_order.hpp) a tie between two labels needs
// no map: libstdc++'s map holds the later-created one first, whatever its bucket count.
#pragma once

#include <cstddef>
#include <cstdint>
#if __has_include(<memory_resource>)
#include <memory_resource>
#endif
#include <unordered_map>
#include <vector>

#include "map_order.hpp"

namespace orvi {

class VoteTally {
public:
    using NodeId = std::int32_t;

    // Labels are node ids below node_count; a long list sums into a flat array of that size.
    explicit VoteTally(std::size_t node_count) : node_count_(node_count) {}

    // A tally whose labels may be any non-negative ids, without an array as large as the graph
    // (a rank of a distributed run): a long list sums in an open-addressing table sized to it.
    static VoteTally without_label_array() { return VoteTally(0); }

    // The winning label of the votes value[k] for labels[neighbour[k]], k < count.
    NodeId winner(const NodeId* neighbour, std::size_t count, const double* value,
                  const NodeId* labels) {
        cast(neighbour, count, value, labels);
        NodeId leader = unique_leader();
        if (ORVI_LIBSTDCXX_MAP_ORDER && leader < 0 && labels_.size() == 2) leader = labels_[1];
        if (leader < 0) leader = map_winner(neighbour, count, value, labels);
        labels_.clear();
        scores_.clear();
        return leader;
    }

private:
    void cast(const NodeId* neighbour, std::size_t count, const double* value,
              const NodeId* labels) {
        if (count <= short_list) {
            cast_in_table(neighbour, count, value, labels, slot_, slot_bits);
            return;
        }
        if (node_count_ == 0) {  // no flat array: a table at most half full
            std::uint32_t bits = slot_bits;
            while ((std::size_t{1} << bits) < 2 * count) ++bits;
            if (wide_slot_.size() < (std::size_t{1} << bits))
                wide_slot_.assign(std::size_t{1} << bits, 0);
            cast_in_table(neighbour, count, value, labels, wide_slot_.data(), bits);
            return;
        }
        if (total_.empty()) total_.assign(node_count_, 0.0);  // the first long list
        for (std::size_t k = 0; k < count; ++k) {
            const NodeId label = labels[neighbour[k]];
            double& score = total_[static_cast<std::size_t>(label)];
            if (score == 0.0) labels_.push_back(label);  // every vote is positive
            score = value[k] + score;
        }
        for (const NodeId label : labels_) {
            scores_.push_back(total_[static_cast<std::size_t>(label)]);
            total_[static_cast<std::size_t>(label)] = 0.0;
        }
    }

    // Sums the votes through an open-addressing table of 2^bits slots, all free on entry and
    // on return, whose labels are looked up by a multiplicative hash.
    void cast_in_table(const NodeId* neighbour, std::size_t count, const double* value,
                       const NodeId* labels, std::uint32_t* table, std::uint32_t bits) {
        const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
        for (std::size_t k = 0; k < count; ++k) {
            const NodeId label = labels[neighbour[k]];
            std::uint32_t slot = (static_cast<std::uint32_t>(label) * 0x9E3779B1u) >> (32 - bits);
            while (table[slot] != 0 && labels_[table[slot] - 1] != label) slot = (slot + 1) & mask;
            if (table[slot] == 0) {
                labels_.push_back(label);
                scores_.push_back(value[k] + 0.0);
                table[slot] = static_cast<std::uint32_t>(labels_.size());
                used_.push_back(slot);
            } else {
                double& score = scores_[table[slot] - 1];
                score = value[k] + score;
            }
        }
        for (const std::uint32_t slot : used_) table[slot] = 0;
        used_.clear();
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

    NodeId map_winner(const NodeId* neighbour, std::size_t count, const double* value,
                      const NodeId* labels) {
        NodeId leader = -1;
        {
#ifdef __cpp_lib_memory_resource
            std::pmr::unordered_map<NodeId, double> votes(&pool_);
#else
            std::unordered_map<NodeId, double> votes;
#endif
            for (std::size_t k = 0; k < count; ++k) {
                double& score = votes[labels[neighbour[k]]];
                score = value[k] + score;
            }
            double best = -1.0;
            for (const auto& [label, score] : votes) {
                if (score > best) {
                    best = score;
                    leader = label;
                }
            }
        }
#ifdef __cpp_lib_memory_resource
        pool_.release();
#endif
        return leader;
    }

    // A short list's labels are found through a small open-addressing table, at most half full.
    static constexpr std::size_t short_list = 64;
    static constexpr std::uint32_t slot_bits = 7, slot_count = 1u << slot_bits;
    std::uint32_t slot_[slot_count] = {};   // 1 + index into labels_, or 0 when free
    std::vector<std::uint32_t> wide_slot_;  // the same for long lists, without a flat array
    std::vector<std::uint32_t> used_;       // the slots taken in this visit
    std::size_t node_count_;
    std::vector<double> total_;   // zero but during a long list's walk
    std::vector<NodeId> labels_;  // labels in the order of their first vote
    std::vector<double> scores_;  // their scores
#ifdef __cpp_lib_memory_resource
    std::vector<std::byte> buffer_ = std::vector<std::byte>(std::size_t{1} << 16);
    std::pmr::monotonic_buffer_resource pool_{buffer_.data(), buffer_.size()};
#endif
};

}  // namespace orvi
