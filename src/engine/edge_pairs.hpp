// The edge pairs as the engine reads them: a view that owns nothing, a count of pairs and a
// reader that hands them out in list order, a chunk at a time, wherever they live (a vector of
// pairs, a strided integer array of any width and byte order, a file's columns). The engine
// reads the pairs a few times front to back during construction and keeps no reference to them
// afterwards. (The package's EdgeList is something else: the names and array of a file read.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvi {

struct EdgePairs {
    using NodeId = std::int32_t;
    using Edge = std::pair<NodeId, NodeId>;

    // Pairs [begin, begin + count) of the list: either a pointer to them where they lie, or
    // `scratch` (room for `count` pairs) after decoding them into it.
    using PairReader = const Edge* (*)(const void* source, std::size_t begin, std::size_t count,
                                       Edge* scratch);

    // Pairs decoded at a time by for_each.
    static constexpr std::size_t chunk = 4096;

    std::size_t size = 0;
    PairReader read = nullptr;
    const void* source = nullptr;

    // A view of a vector of pairs, read in place.
    static EdgePairs of(const std::vector<Edge>& pairs) {
        return {pairs.size(),
                [](const void* vector, std::size_t begin, std::size_t, Edge*) {
                    return static_cast<const std::vector<Edge>*>(vector)->data() + begin;
                },
                &pairs};
    }

    // Calls visit(index, u, v) for every pair, in list order, decoding `chunk` pairs at a time.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for_each_in(0, size, visit);
    }

    // The same for pairs first..last-1.
    template <class Visit>
    void for_each_in(std::size_t first, std::size_t last, Visit&& visit) const {
        Edge scratch[chunk];
        for (std::size_t begin = first; begin < last; begin += chunk) {
            const std::size_t count = last - begin < chunk ? last - begin : chunk;
            const Edge* pairs = read(source, begin, count, scratch);
            for (std::size_t k = 0; k < count; ++k)
                visit(begin + k, pairs[k].first, pairs[k].second);
        }
    }
};

// The refusal of pair `index`, (u, v), one of whose ids lies outside 0..node_count-1: every
// reader of an edge list names it the same way.
[[noreturn]] inline void refuse_pair(std::size_t index, EdgePairs::NodeId u, EdgePairs::NodeId v,
                                     EdgePairs::NodeId node_count) {
    const auto valid = [&](EdgePairs::NodeId id) {
        return static_cast<std::uint32_t>(id) < static_cast<std::uint32_t>(node_count);
    };
    const EdgePairs::NodeId bad = valid(u) ? v : u;
    const EdgePairs::NodeId n = node_count;
    const std::string range = n == 0 ? "there are none in a graph of 0 nodes"
                                     : "valid ids are 0 to " + std::to_string(n - 1) + " for " +
                                           std::to_string(n) + " nodes";
    throw std::invalid_argument("edge " + std::to_string(index) + " is (" + std::to_string(u) +
                                ", " + std::to_string(v) + "): node id " + std::to_string(bad) +
                                " is out of range; " + range);
}

}  // namespace orvi
