// Graph model: neighbour-overlap edge weights on a compressed sparse row (CSR) layout.
//
// Every pair (u, v) of the edge list puts v into u's neighbour list and u into v's, repeats and
// loops included; each list is sorted ascending. The edge (u, v) weighs
// (c + 1) / (deg u + deg v - c + 1), where c is the size of the multiset intersection of the two
// lists; a node's strength is the sum of the weights of its entries in list order; the seeding
// threshold is mean + (1 - exp(-sd / mean)) * sd over the weights of the pairs in list order.
//
// Build, in passes that touch memory in order wherever they can:
//   1. degrees, counted over the pairs (ids are checked on the way);
//   2. a blocked fill: every entry is scattered into the block of 2^b consecutive nodes that
//      owns it, then each block, small enough for the cache, is spread to its nodes and each
//      node's entries are sorted;
//   3. each distinct pair weighed once, at its end with the longer list, by marking that list's
//      multiplicities and walking the other list against the marks; the weight goes to the
//      entries on both sides;
//   4. strengths, then the threshold's sums over the pairs in list order, each pair's weight
//      found in its first end's list.
// The model never changes after construction.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "big_array.hpp"
#include "edge_list.hpp"
#include "memory_budget.hpp"
#include "stop_check.hpp"

// A read-only run of consecutive values.
template <class T>
class Run {
public:
    Run(const T* begin, const T* end) : begin_(begin), end_(end) {}
    const T* begin() const { return begin_; }
    const T* end() const { return end_; }
    std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
    bool empty() const { return begin_ == end_; }
    const T& operator[](std::size_t k) const { return begin_[k]; }

private:
    const T* begin_;
    const T* end_;
};

// Converts a signed count to a container size the way the standard containers see it: a
// negative count becomes an impossibly large size, which they refuse with std::length_error.
inline std::size_t as_size(std::int32_t count) {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(count));
}

class GraphModel {
public:
    using NodeId = std::int32_t;
    // Index of a neighbour entry: a list of fewer than 2^31 pairs has fewer than 2^32 entries.
    using EntryIndex = std::uint32_t;

    GraphModel(NodeId node_count, const EdgeList& edges, StopCheck& stop);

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

    // Bytes that building a graph of this size needs at its peak, beyond the edge list itself.
    static std::uint64_t build_bytes(std::uint64_t node_count, std::uint64_t pair_count);

private:
    template <class T>
    Run<T> run(const BigArray<T>& values, NodeId u) const {
        return {values.data() + offset(u), values.data() + offset(u + 1)};
    }

    // Every distinct pair is weighed once, at its end with the longer list (the larger id among
    // equal lengths): the other list is the one walked. A loop is weighed at its node.
    bool weighed_at(NodeId u, NodeId v) const {
        const std::int32_t du = degree(u), dv = degree(v);
        return du > dv || (du == dv && u >= v);
    }
    // While the model is built, an entry holds its neighbour shifted left by one, and in the
    // low bit whether the pair is weighed at the entry's owner: sorting the values, read as
    // unsigned 32-bit numbers, sorts the neighbours.
    static NodeId tagged(NodeId neighbour, bool weighed_here) {
        return static_cast<NodeId>(static_cast<std::uint32_t>(neighbour) << 1 | weighed_here);
    }
    static NodeId neighbour_of(NodeId entry) {
        return static_cast<NodeId>(static_cast<std::uint32_t>(entry) >> 1);
    }

    void count_degrees(const EdgeList& edges, StopCheck& stop);
    void fill_adjacency(const EdgeList& edges, BigArray<std::uint8_t>& repeats, StopCheck& stop);
    void sort_block(NodeId first, NodeId last, const BigArray<std::uint16_t>& owner,
                    BigArray<std::uint8_t>& repeats, std::vector<NodeId>& scratch,
                    std::vector<EntryIndex>& cursor);
    void compute_weights(const BigArray<std::uint8_t>& repeats, StopCheck& stop);
    void compute_strengths();
    void compute_threshold(const EdgeList& edges, StopCheck& stop);
    [[noreturn]] void refuse_pair(std::size_t index, NodeId u, NodeId v) const;
    // The first of node u's entries not below key, the values read unsigned (the tagged values
    // of the build like the plain ids): a branch-free lower bound, since the lists are short
    // and the comparisons unpredictable. u's list must not be empty.
    EntryIndex lower_bound_in(NodeId u, std::uint32_t key) const {
        const auto* const start = reinterpret_cast<const std::uint32_t*>(adjacency_.data());
        const std::uint32_t* base = start + offset(u);
        for (std::size_t n = offset(u + 1) - offset(u); n > 1; n -= n / 2)
            base = base[n / 2 - 1] < key ? base + n / 2 : base;
        return static_cast<EntryIndex>(base - start) + (*base < key);
    }
    // One unsigned comparison rejects negative ids too.
    bool valid(NodeId id) const {
        return static_cast<std::uint32_t>(id) < static_cast<std::uint32_t>(num_nodes_);
    }
    // The list is read more than once; a list that a signal handler changed in between must
    // not lead the build outside its arrays.
    [[noreturn]] static void refuse_changed_list() {
        throw std::invalid_argument("the edge list changed while the graph was built from it");
    }

    NodeId num_nodes_;
    std::int32_t num_edges_;
    BigArray<EntryIndex> offset_;   // num_nodes + 1 entry indices
    BigArray<NodeId> adjacency_;    // the neighbour of every entry
    BigArray<double> edge_weight_;  // the weight of every entry
    BigArray<double> strength_;     // per node
    double weight_threshold_ = 0.0;
};

inline std::uint64_t GraphModel::build_bytes(std::uint64_t node_count, std::uint64_t pair_count) {
    // Per node: offsets, strengths, multiplicity marks, repeat flags. Per pair, at the weighing
    // pass: two entries of neighbour and weight.
    return node_count * (sizeof(EntryIndex) + sizeof(double) + 2) +
           pair_count * 2 * (sizeof(NodeId) + sizeof(double));
}

inline GraphModel::GraphModel(NodeId node_count, const EdgeList& edges, StopCheck& stop)
    : num_nodes_(node_count), num_edges_(static_cast<std::int32_t>(edges.size)) {
    // The standard containers' own refusals: a negative count, or 2^31 pairs and more.
    if (node_count < 0) std::vector<double>().resize(as_size(node_count));
    if (edges.size > std::size_t{INT32_MAX}) std::vector<double>().reserve(SIZE_MAX);
    require_memory(build_bytes(as_size(node_count), edges.size),
                   "a graph of " + std::to_string(node_count) + " nodes and " +
                       std::to_string(edges.size) + " pairs");

    count_degrees(edges, stop);
    {
        BigArray<std::uint8_t> repeats(as_size(num_nodes_));  // a node's list repeats a neighbour
        fill_adjacency(edges, repeats, stop);
        edge_weight_.resize(adjacency_.size());
        compute_weights(repeats, stop);
    }
    for (NodeId& entry : adjacency_) entry = neighbour_of(entry);
    compute_strengths();
    compute_threshold(edges, stop);
}

// Degrees into offset_[u + 1], then their prefix sums.
inline void GraphModel::count_degrees(const EdgeList& edges, StopCheck& stop) {
    offset_.assign(as_size(num_nodes_) + 1, 0);
    edges.for_each([&](std::size_t k, NodeId u, NodeId v) {
        if (!valid(u) || !valid(v)) refuse_pair(k, u, v);
        ++offset_[static_cast<std::size_t>(u) + 1];
        ++offset_[static_cast<std::size_t>(v) + 1];
        stop.tick();
    });
    for (std::size_t i = 1; i < offset_.size(); ++i) offset_[i] += offset_[i - 1];
}

// Names the first pair with an id outside 0..num_nodes-1.
inline void GraphModel::refuse_pair(std::size_t index, NodeId u, NodeId v) const {
    const NodeId bad = valid(u) ? v : u;
    const std::string range = num_nodes_ == 0
                                  ? "there are none in a graph of 0 nodes"
                                  : "valid ids are 0 to " + std::to_string(num_nodes_ - 1) +
                                        " for " + std::to_string(num_nodes_) + " nodes";
    throw std::invalid_argument("edge " + std::to_string(index) + " is (" + std::to_string(u) +
                                ", " + std::to_string(v) + "): node id " + std::to_string(bad) +
                                " is out of range; " + range);
}

// Nodes per block of the fill: at least 512, and few enough blocks that the write position of
// every block stays in the cache while the pairs are scattered.
inline int block_bits(std::int32_t node_count) {
    int bits = 9;
    while (bits < 16 && (std::int64_t{node_count} >> bits) > 8192) ++bits;
    return bits;
}

inline void GraphModel::fill_adjacency(const EdgeList& edges, BigArray<std::uint8_t>& repeats,
                                       StopCheck& stop) {
    const std::size_t entries = offset_.back();
    adjacency_.resize(entries);
    const int bits = block_bits(num_nodes_);
    const NodeId mask = (NodeId{1} << bits) - 1;
    const std::size_t blocks = (as_size(num_nodes_) + static_cast<std::size_t>(mask)) >> bits;

    // Scatter: entries land in their owner's block, in list order; the owner within the block
    // rides along.
    BigArray<std::uint16_t> owner(entries);
    {
        std::vector<EntryIndex> next(blocks), block_end(blocks);
        for (std::size_t b = 0; b < blocks; ++b) {
            next[b] = offset_[b << bits];
            block_end[b] = offset_[std::min((b + 1) << bits, as_size(num_nodes_))];
        }
        const auto put = [&](NodeId at, NodeId entry) {
            const auto b = static_cast<std::size_t>(at >> bits);
            if (next[b] == block_end[b]) refuse_changed_list();
            const EntryIndex e = next[b]++;
            adjacency_[e] = entry;
            owner[e] = static_cast<std::uint16_t>(at & mask);
        };
        edges.for_each([&](std::size_t, NodeId u, NodeId v) {
            if (!valid(u) || !valid(v)) refuse_changed_list();
            const bool at_u = weighed_at(u, v);
            put(u, tagged(v, at_u));
            put(v, tagged(u, !at_u));
            stop.tick();
        });
    }
    // Spread and sort block by block.
    std::vector<NodeId> scratch;
    std::vector<EntryIndex> cursor(std::size_t{1} << bits);
    for (std::size_t b = 0; b < blocks; ++b) {
        const auto first = static_cast<NodeId>(b << bits);
        const auto last =
            static_cast<NodeId>(std::min<std::size_t>((b + 1) << bits, as_size(num_nodes_)));
        sort_block(first, last, owner, repeats, scratch, cursor);
        stop.tick(offset(last) - offset(first));
    }
}

// Nodes first..last-1: entries moved from list order to their owners, then each owner's sorted.
inline void GraphModel::sort_block(NodeId first, NodeId last, const BigArray<std::uint16_t>& owner,
                                   BigArray<std::uint8_t>& repeats, std::vector<NodeId>& scratch,
                                   std::vector<EntryIndex>& cursor) {
    const EntryIndex begin = offset(first), end = offset(last);
    scratch.resize(end - begin);
    for (NodeId u = first; u < last; ++u)
        cursor[static_cast<std::size_t>(u - first)] = offset(u) - begin;
    for (EntryIndex e = begin; e < end; ++e) {
        const std::uint16_t o = owner[e];
        if (cursor[o] == offset(first + o + 1) - begin) refuse_changed_list();
        scratch[cursor[o]++] = adjacency_[e];
    }
    // Unsigned: a neighbour of 2^30 or more, shifted left, reads as a negative NodeId.
    const auto before = [](NodeId a, NodeId b) {
        return static_cast<std::uint32_t>(a) < static_cast<std::uint32_t>(b);
    };
    for (NodeId u = first; u < last; ++u) {
        NodeId* const from = scratch.data() + (offset(u) - begin);
        NodeId* const to = scratch.data() + (offset(u + 1) - begin);
        if (to - from <= 16) {
            for (NodeId* x = from + 1; x < to; ++x)  // insertion sort: short lists
                for (NodeId* y = x; y > from && before(y[0], y[-1]); --y) std::swap(y[-1], y[0]);
        } else {
            std::sort(from, to, before);
        }
        bool repeated = false;
        for (const NodeId* x = from + 1; x < to; ++x)
            repeated |= neighbour_of(x[-1]) == neighbour_of(x[0]);
        repeats[static_cast<std::size_t>(u)] = repeated;
    }
    std::copy(scratch.begin(), scratch.end(), adjacency_.begin() + begin);
}

// Each distinct pair once, at the end whose entries are tagged. That node's
// list is marked with its multiplicities; walking the other list, its r-th occurrence of x is
// common when the marked list holds x more than r times. Marks are bytes while every
// multiplicity of the marked list stays below 255, else 32-bit counts. The weight goes to the
// pair's entries on both sides.
//
// The walked lists lie all over memory, so the pairs of many consecutive nodes are gathered
// first, and each walked list is fetched well before its turn.
inline void GraphModel::compute_weights(const BigArray<std::uint8_t>& repeats, StopCheck& stop) {
    struct Pair {
        NodeId marked, walked;
        EntryIndex begin, end;  // the run of walked's entries in marked's list
        bool wide;              // marked's list needs 32-bit marks
    };
    BigArray<std::uint8_t> small_marks(as_size(num_nodes_), 0);
    BigArray<std::int32_t> wide_marks;  // allocated when a multiplicity first needs it
    std::vector<Pair> pairs;
    const NodeId* const neighbour = adjacency_.data();

    // The common count c of i's marked list and j's list. Branch-free: the lists are short and
    // their values unpredictable. Most lists repeat no neighbour, and then each entry of j's list
    // is common exactly when i's list holds it at all.
    const auto count_common = [&](const auto& marks, NodeId j) {
        const NodeId* const first = neighbour + offset(j);
        const NodeId* const last = neighbour + offset(j + 1);
        std::int32_t c = 0;
        if (!repeats[static_cast<std::size_t>(j)]) {
            for (const NodeId* entry = first; entry != last; ++entry)
                c += marks[static_cast<std::size_t>(neighbour_of(*entry))] != 0;
            return c;
        }
        std::int32_t repeat = 0;
        NodeId previous = -1;
        for (const NodeId* entry = first; entry != last; ++entry) {
            const NodeId x = neighbour_of(*entry);
            repeat = (repeat + 1) & -static_cast<std::int32_t>(x == previous);
            previous = x;
            c += repeat < static_cast<std::int32_t>(marks[static_cast<std::size_t>(x)]);
        }
        return c;
    };
    const auto mark = [&](NodeId i, bool wide, int delta) {
        for (EntryIndex e = offset(i); e < offset(i + 1); ++e) {
            const auto x = static_cast<std::size_t>(neighbour_of(neighbour[e]));
            if (wide)
                wide_marks[x] += delta;
            else
                small_marks[x] = static_cast<std::uint8_t>(small_marks[x] + delta);
        }
    };
    // Up to four cache lines of a list, and the start of its weights.
    const auto fetch_list = [&](NodeId j) {
        const NodeId* const start = neighbour + offset(j);
        const NodeId* const stop_at = std::min(neighbour + offset(j + 1), start + 64);
        for (const NodeId* line = start; line < stop_at; line += 16) __builtin_prefetch(line);
        __builtin_prefetch(edge_weight_.data() + offset(j), 1);
    };

    constexpr std::size_t batch = 2048, ahead = 8;
    for (NodeId next = 0; next < num_nodes_;) {
        // Gather the pairs weighed at the next few nodes.
        pairs.clear();
        for (; next < num_nodes_ && pairs.size() < batch; ++next) {
            const std::size_t first_pair = pairs.size();
            std::int32_t longest_run = 0;
            for (EntryIndex begin = offset(next), end; begin < offset(next + 1); begin = end) {
                // The run of j's entries: the untagged ones, then the tagged ones.
                const NodeId j = neighbour_of(neighbour[begin]);
                for (end = begin + 1; end < offset(next + 1) && neighbour_of(neighbour[end]) == j;
                     ++end) {}
                const bool weighed_here = (neighbour[end - 1] & 1) != 0;
                longest_run = std::max(longest_run, static_cast<std::int32_t>(end - begin));
                if (weighed_here) pairs.push_back({next, j, begin, end, false});
            }
            if (longest_run < 255) continue;
            for (std::size_t t = first_pair; t < pairs.size(); ++t) pairs[t].wide = true;
            if (wide_marks.empty()) wide_marks.assign(as_size(num_nodes_), 0);
        }

        for (std::size_t t = 0; t < std::min(2 * ahead, pairs.size()); ++t)
            __builtin_prefetch(offset_.data() + pairs[t].walked);
        for (std::size_t t = 0; t < std::min(ahead, pairs.size()); ++t) fetch_list(pairs[t].walked);
        for (std::size_t t = 0; t < pairs.size(); ++t) {
            if (t + 2 * ahead < pairs.size())
                __builtin_prefetch(offset_.data() + pairs[t + 2 * ahead].walked);
            if (t + ahead < pairs.size()) fetch_list(pairs[t + ahead].walked);
            const auto [i, j, begin, end, wide] = pairs[t];
            if (t == 0 || pairs[t - 1].marked != i) {
                if (t > 0) mark(pairs[t - 1].marked, pairs[t - 1].wide, -1);
                mark(i, wide, +1);
            }
            const std::int32_t c =
                wide ? count_common(wide_marks, j) : count_common(small_marks, j);
            // 64-bit so that degrees near the 32-bit limit cannot overflow; below it, same value.
            const std::int64_t rest = std::int64_t{degree(i)} + degree(j) - c;
            const double w = static_cast<double>(c + 1) / static_cast<double>(rest + 1);
            std::fill(edge_weight_.begin() + begin, edge_weight_.begin() + end, w);
            if (j != i)  // the same run of entries, mirrored in j's list
                std::fill_n(edge_weight_.begin() +
                                lower_bound_in(j, static_cast<std::uint32_t>(tagged(i, false))),
                            end - begin, w);
            stop.tick(static_cast<std::uint64_t>(degree(j)));
        }
        if (!pairs.empty()) mark(pairs.back().marked, pairs.back().wide, -1);
    }
}

// Summed from 0.0 over every entry, repeated ones included, in list order.
inline void GraphModel::compute_strengths() {
    strength_.resize(as_size(num_nodes_));
    for (NodeId i = 0; i < num_nodes_; ++i) {
        double s = 0.0;
        for (const double w : edge_weight(i)) s = s + w;
        strength_[static_cast<std::size_t>(i)] = s;
    }
}

// One-pass population statistics over the pairs' weights in list order; the exact bits decide
// later comparisons. The sum and the sum of squares are two separate left-to-right sums,
// accumulated side by side. Each weight is looked up in its first end's list; those lists lie
// all over memory, so each chunk of pairs fetches ahead, first where a list starts, then the
// list.
inline void GraphModel::compute_threshold(const EdgeList& edges, StopCheck& stop) {
    double mean = 0.0, sd = 0.0, ratio = 0.0;
    if (edges.size > 0) {
        double sum = 0.0, squares = 0.0;
        constexpr std::size_t chunk = 4096, ahead = 8;
        std::vector<EdgeList::Edge> scratch(chunk);
        std::vector<EntryIndex> at(chunk);  // where each pair's weight lies
        for (std::size_t first = 0; first < edges.size; first += chunk) {
            const std::size_t count = std::min(chunk, edges.size - first);
            const EdgeList::Edge* pairs = edges.read(edges.source, first, count, scratch.data());
            for (std::size_t k = 0; k < count; ++k)
                if (!valid(pairs[k].first) || !valid(pairs[k].second)) refuse_changed_list();
            // Three stages, each `ahead` pairs behind the one before: fetch where u's list
            // starts; fetch the list; find v in it and fetch the weight.
            const auto find = [&](std::size_t k) {
                const auto [u, v] = pairs[k];
                if (degree(u) == 0) refuse_changed_list();
                at[k] = lower_bound_in(u, static_cast<std::uint32_t>(v));
                if (at[k] == offset(u + 1) || adjacency_[at[k]] != v) refuse_changed_list();
                __builtin_prefetch(edge_weight_.data() + at[k]);
            };
            for (std::size_t k = 0; k < count + 2 * ahead; ++k) {
                if (k < count) __builtin_prefetch(offset_.data() + pairs[k].first);
                if (k >= ahead && k - ahead < count)
                    __builtin_prefetch(adjacency_.data() + offset(pairs[k - ahead].first));
                if (k >= 2 * ahead && k - 2 * ahead < count) find(k - 2 * ahead);
            }
            for (std::size_t k = 0; k < count; ++k) {
                const double w = edge_weight_[at[k]];
                sum = sum + w;
                const double square = w * w;
                squares = squares + square;
            }
            stop.tick(count);
        }
        const double n = static_cast<double>(edges.size);
        mean = sum / n;
        const double variance = squares / n - mean * mean;
        sd = variance > 0.0 ? std::sqrt(variance) : 0.0;
        ratio = sd / mean;
    }
    weight_threshold_ = (1.0 - std::exp(-ratio)) * sd + mean;
}
