// Graph model: neighbour-overlap edge weights on a compressed sparse row (CSR) layout.
//
// Every pair (u, v) of the edge list puts v into u's neighbour list and u into v's, repeats and
// loops included; each list is sorted ascending. The edge (u, v) weighs
// (c + 1) / (deg u + deg v - c + 1), where c is the size of the multiset intersection of the two
// lists; a node's strength is the sum of the weights of its entries in list order; the seeding
// threshold is mean + (1 - exp(-sd / mean)) * sd over the weights of the pairs in list order.
//
// Build, in passes that touch memory in order wherever they can:
//   1. a blocked fill: the list is cut into slices, and each slice's entries are counted by the
//      block of 2^b consecutive nodes that owns them (ids are checked on the way); every slice
//      then scatters its entries into its own stretch of each block, and each block, small
//      enough for the cache, finds its nodes' degrees, is spread to its nodes and each node's
//      entries are sorted;
//   2. each distinct pair weighed once, at its end with the longer list, by marking that list's
//      multiplicities and walking the other list against the marks; the weight goes to the
//      entries on both sides;
//   3. strengths, then the threshold's sums over the pairs in list order, each pair's weight
//      found in its first end's list.
// On several threads (thread_team.hpp) every value is still computed by one thread, in the order
// above: slices, blocks and nodes are shared out in chunks, and each writes only its own part
// of the arrays; a node's sorted list does not depend on the order its entries arrived in. The
// threshold's two sums stay on one thread and one left-to-right pass, with the weights they
// add looked up by all. The model never changes after construction.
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
#include "thread_team.hpp"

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

    // Built on `threads` threads, with the same result on any number.
    GraphModel(NodeId node_count, const EdgeList& edges, StopCheck& stop, int threads = 1);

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
    static std::uint64_t build_bytes(std::uint64_t node_count, std::uint64_t pair_count,
                                     int threads = 1);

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

    // Scratch of the build that the workers share.
    struct Build {
        BigArray<std::uint8_t> repeats;  // a node's list repeats a neighbour
        BigArray<std::uint16_t> owner;   // an entry's owner within its block, during the fill
        // Per slice and block, slice-major: the entries counted, then the fill position; and
        // where the slice's stretch of the block ends.
        std::vector<EntryIndex> cursor, limit;
        std::vector<EntryIndex> block_begin;     // every block's first entry, and the end
        std::vector<std::size_t> first_refused;  // per slice: its first pair with a bad id
        std::vector<double> round;               // the weights of a round of the threshold's pairs
    };

    void build(const EdgeList& edges, Build& scratch, Worker& worker);
    void fill_adjacency(const EdgeList& edges, Build& scratch, Worker& worker);
    void sort_block(NodeId first, NodeId last, EntryIndex begin, EntryIndex end,
                    const BigArray<std::uint16_t>& owner, BigArray<std::uint8_t>& repeats,
                    std::vector<NodeId>& scratch, std::vector<EntryIndex>& cursor);
    void compute_weights(const BigArray<std::uint8_t>& repeats, Worker& worker);
    void weigh_pairs_at(NodeId first, NodeId last, const BigArray<std::uint8_t>& repeats,
                        BigArray<std::uint8_t>& small_marks, BigArray<std::int32_t>& wide_marks,
                        StopCheck& stop);
    void compute_strengths(NodeId first, NodeId last);
    void compute_threshold(const EdgeList& edges, Build& scratch, Worker& worker);
    [[noreturn]] void refuse_pair(std::size_t index, NodeId u, NodeId v) const;
    // The first of node u's entries not below key: a branch-free lower bound, since the lists
    // are short and the comparisons unpredictable. u's list must not be empty.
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

// Nodes per chunk of a loop over the nodes: all of them on one thread; on several, runs small
// enough that a hub's run does not hold the others up for long.
inline std::size_t node_grain(const Worker& worker, std::int32_t node_count) {
    const auto nodes = static_cast<std::size_t>(std::max(node_count, 1));
    if (worker.count() == 1) return nodes;
    return std::clamp<std::size_t>(nodes / (static_cast<std::size_t>(worker.count()) * 64), 64,
                                   std::size_t{1} << 14);
}

inline std::uint64_t GraphModel::build_bytes(std::uint64_t node_count, std::uint64_t pair_count,
                                             int threads) {
    // Per node: offsets, strengths, repeat flags, every worker's multiplicity marks. Per pair,
    // at the weighing pass: two entries of neighbour and weight.
    return node_count * (sizeof(EntryIndex) + sizeof(double) + 1 +
                         static_cast<std::uint64_t>(std::max(threads, 1))) +
           pair_count * 2 * (sizeof(NodeId) + sizeof(double));
}

inline GraphModel::GraphModel(NodeId node_count, const EdgeList& edges, StopCheck& stop,
                              int threads)
    : num_nodes_(node_count), num_edges_(static_cast<std::int32_t>(edges.size)) {
    // The standard containers' own refusals: a negative count, or 2^31 pairs and more.
    if (node_count < 0) std::vector<double>().resize(as_size(node_count));
    if (edges.size > std::size_t{INT32_MAX}) std::vector<double>().reserve(SIZE_MAX);
    require_memory(build_bytes(as_size(node_count), edges.size, threads),
                   "a graph of " + std::to_string(node_count) + " nodes and " +
                       std::to_string(edges.size) + " pairs");
    Build scratch;
    Team team(threads);
    team.run(stop, [&](Worker& worker) { build(edges, scratch, worker); });
}

// Every worker runs the passes in turn; whatever is allocated or freed between them is done
// by worker 0 while the others wait.
inline void GraphModel::build(const EdgeList& edges, Build& scratch, Worker& worker) {
    fill_adjacency(edges, scratch, worker);
    worker.stop().report("graph", 2, 5);
    worker.alone([&] {
        scratch.owner = {};
        edge_weight_.resize(adjacency_.size());
    });
    compute_weights(scratch.repeats, worker);
    worker.stop().report("graph", 3, 5);
    worker.alone([&] {
        scratch.repeats = {};
        strength_.resize(as_size(num_nodes_));
    });
    worker.share(0, as_size(num_nodes_), node_grain(worker, num_nodes_),
                 [&](std::size_t first, std::size_t last) {
                     compute_strengths(static_cast<NodeId>(first), static_cast<NodeId>(last));
                 });
    worker.stop().report("graph", 4, 5);
    compute_threshold(edges, scratch, worker);
    worker.stop().report("graph", 5, 5);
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

inline void GraphModel::fill_adjacency(const EdgeList& edges, Build& scratch, Worker& worker) {
    const int bits = block_bits(num_nodes_);
    const NodeId mask = (NodeId{1} << bits) - 1;
    const std::size_t blocks = (as_size(num_nodes_) + static_cast<std::size_t>(mask)) >> bits;
    // Slices of the list in list order: one on one thread, else enough to share out evenly.
    const std::size_t pairs = edges.size;
    const std::size_t slices =
        worker.count() == 1 ? 1
                            : std::clamp<std::size_t>(
                                  pairs >> 16, 1, 16 * static_cast<std::size_t>(worker.count()));
    const auto slice_begin = [&](std::size_t s) {
        return static_cast<std::size_t>(static_cast<unsigned __int128>(pairs) * s / slices);
    };
    worker.alone([&] {
        offset_.resize(as_size(num_nodes_) + 1);
        scratch.cursor.assign(slices * blocks, 0);
        scratch.limit.resize(slices * blocks);
        scratch.block_begin.resize(blocks + 1);
        scratch.first_refused.assign(slices, SIZE_MAX);
    });

    // Count: every slice its entries per block, and its first pair with an id out of range.
    worker.share(0, slices, 1, [&](std::size_t s, std::size_t) {
        EntryIndex* const count = scratch.cursor.data() + s * blocks;
        StopCheck& stop = worker.stop();
        edges.for_each_in(slice_begin(s), slice_begin(s + 1),
                          [&](std::size_t k, NodeId u, NodeId v) {
                              if (!valid(u) || !valid(v)) {
                                  scratch.first_refused[s] = std::min(scratch.first_refused[s], k);
                                  return;
                              }
                              ++count[static_cast<std::size_t>(u >> bits)];
                              ++count[static_cast<std::size_t>(v >> bits)];
                              stop.tick();
                          });
    });
    // Every slice's stretch of every block, in slice order within the block.
    worker.alone([&] {
        for (std::size_t s = 0; s < slices; ++s) {
            const std::size_t k = scratch.first_refused[s];
            if (k == SIZE_MAX) continue;
            EdgeList::Edge pair;
            const EdgeList::Edge* read = edges.read(edges.source, k, 1, &pair);
            refuse_pair(k, read->first, read->second);
        }
        EntryIndex at = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            scratch.block_begin[b] = at;
            for (std::size_t s = 0; s < slices; ++s) {
                const EntryIndex count = scratch.cursor[s * blocks + b];
                scratch.cursor[s * blocks + b] = at;
                at += count;
                scratch.limit[s * blocks + b] = at;
            }
        }
        scratch.block_begin[blocks] = at;
        offset_[as_size(num_nodes_)] = at;
        adjacency_.resize(at);
        scratch.owner.resize(at);
        scratch.repeats.resize(as_size(num_nodes_));
    });
    worker.stop().report("graph", 1, 5);

    // Scatter: entries land in their slice's stretch of their owner's block, in list order; the
    // owner within the block rides along.
    worker.share(0, slices, 1, [&](std::size_t s, std::size_t) {
        EntryIndex* const next = scratch.cursor.data() + s * blocks;
        const EntryIndex* const end = scratch.limit.data() + s * blocks;
        const auto put = [&](NodeId at, NodeId neighbour) {
            const auto b = static_cast<std::size_t>(at >> bits);
            if (next[b] == end[b]) refuse_changed_list();
            const EntryIndex e = next[b]++;
            adjacency_[e] = neighbour;
            scratch.owner[e] = static_cast<std::uint16_t>(at & mask);
        };
        StopCheck& stop = worker.stop();
        edges.for_each_in(slice_begin(s), slice_begin(s + 1), [&](std::size_t, NodeId u, NodeId v) {
            if (!valid(u) || !valid(v)) refuse_changed_list();
            put(u, v);
            put(v, u);
            stop.tick();
        });
    });
    // Degrees, spread and sort, block by block.
    std::vector<NodeId> sorting;
    std::vector<EntryIndex> cursor(std::size_t{1} << bits);
    worker.share(0, blocks, 1, [&](std::size_t b, std::size_t) {
        const auto first = static_cast<NodeId>(b << bits);
        const auto last =
            static_cast<NodeId>(std::min<std::size_t>((b + 1) << bits, as_size(num_nodes_)));
        sort_block(first, last, scratch.block_begin[b], scratch.block_begin[b + 1], scratch.owner,
                   scratch.repeats, sorting, cursor);
        worker.stop().tick(scratch.block_begin[b + 1] - scratch.block_begin[b]);
    });
}

// Nodes first..last-1, whose entries are [begin, end) in list order: their offsets from the
// owners counted, the entries moved to their owners, then each owner's sorted.
inline void GraphModel::sort_block(NodeId first, NodeId last, EntryIndex begin, EntryIndex end,
                                   const BigArray<std::uint16_t>& owner,
                                   BigArray<std::uint8_t>& repeats, std::vector<NodeId>& scratch,
                                   std::vector<EntryIndex>& cursor) {
    const auto nodes = static_cast<std::size_t>(last - first);
    std::fill_n(cursor.begin(), nodes, 0);
    for (EntryIndex e = begin; e < end; ++e) ++cursor[owner[e]];
    EntryIndex at = 0;
    for (std::size_t o = 0; o < nodes; ++o) {
        offset_[static_cast<std::size_t>(first) + o] = begin + at;
        const EntryIndex count = cursor[o];
        cursor[o] = at;
        at += count;
    }
    scratch.resize(end - begin);
    for (EntryIndex e = begin; e < end; ++e) scratch[cursor[owner[e]]++] = adjacency_[e];
    for (std::size_t o = 0; o < nodes; ++o) {
        NodeId* const from = scratch.data() + (o == 0 ? 0 : cursor[o - 1]);
        NodeId* const to = scratch.data() + cursor[o];
        if (to - from <= 16) {
            for (NodeId* x = from + 1; x < to; ++x)  // insertion sort: short lists
                for (NodeId* y = x; y > from && y[0] < y[-1]; --y) std::swap(y[-1], y[0]);
        } else {
            std::sort(from, to);
        }
        bool repeated = false;
        for (const NodeId* x = from + 1; x < to; ++x) repeated |= x[-1] == x[0];
        repeats[static_cast<std::size_t>(first) + o] = repeated;
    }
    std::copy(scratch.begin(), scratch.end(), adjacency_.begin() + begin);
}

// Each distinct pair once, at the end where weighed_at says. That node's
// list is marked with its multiplicities; walking the other list, its r-th occurrence of x is
// common when the marked list holds x more than r times. Marks are bytes while every
// multiplicity of the marked list stays below 255, else 32-bit counts. The weight goes to the
// pair's entries on both sides.
//
// The walked lists lie all over memory, so the pairs of many consecutive nodes are gathered
// first, and each walked list is fetched well before its turn.
inline void GraphModel::compute_weights(const BigArray<std::uint8_t>& repeats, Worker& worker) {
    BigArray<std::uint8_t> small_marks(as_size(num_nodes_), 0);
    BigArray<std::int32_t> wide_marks;  // allocated when a multiplicity first needs it
    worker.share(0, as_size(num_nodes_), node_grain(worker, num_nodes_),
                 [&](std::size_t first, std::size_t last) {
                     weigh_pairs_at(static_cast<NodeId>(first), static_cast<NodeId>(last), repeats,
                                    small_marks, wide_marks, worker.stop());
                 });
}

// The pairs weighed at nodes first..last-1.
inline void GraphModel::weigh_pairs_at(NodeId first, NodeId last,
                                       const BigArray<std::uint8_t>& repeats,
                                       BigArray<std::uint8_t>& small_marks,
                                       BigArray<std::int32_t>& wide_marks, StopCheck& stop) {
    struct Pair {
        NodeId marked, walked;
        EntryIndex begin, end;  // the run of walked's entries in marked's list
        bool wide;              // marked's list needs 32-bit marks
    };
    std::vector<Pair> pairs;
    const NodeId* const neighbour = adjacency_.data();

    // The common count c of i's marked list and j's list. Branch-free: the lists are short and
    // their values unpredictable. Most lists repeat no neighbour, and then each entry of j's list
    // is common exactly when i's list holds it at all.
    const auto count_common = [&](const auto& marks, NodeId j) {
        const NodeId* const list_begin = neighbour + offset(j);
        const NodeId* const list_end = neighbour + offset(j + 1);
        std::int32_t c = 0;
        if (!repeats[static_cast<std::size_t>(j)]) {
            for (const NodeId* entry = list_begin; entry != list_end; ++entry)
                c += marks[static_cast<std::size_t>(*entry)] != 0;
            return c;
        }
        std::int32_t repeat = 0;
        NodeId previous = -1;
        for (const NodeId* entry = list_begin; entry != list_end; ++entry) {
            const NodeId x = *entry;
            repeat = (repeat + 1) & -static_cast<std::int32_t>(x == previous);
            previous = x;
            c += repeat < static_cast<std::int32_t>(marks[static_cast<std::size_t>(x)]);
        }
        return c;
    };
    const auto mark = [&](NodeId i, bool wide, int delta) {
        for (EntryIndex e = offset(i); e < offset(i + 1); ++e) {
            const auto x = static_cast<std::size_t>(neighbour[e]);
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
    for (NodeId next = first; next < last;) {
        // Gather the pairs weighed at the next few nodes.
        pairs.clear();
        for (; next < last && pairs.size() < batch; ++next) {
            const std::size_t first_pair = pairs.size();
            std::int32_t longest_run = 0;
            for (EntryIndex begin = offset(next), end; begin < offset(next + 1); begin = end) {
                // The run of j's entries.
                const NodeId j = neighbour[begin];
                for (end = begin + 1; end < offset(next + 1) && neighbour[end] == j; ++end) {}
                const bool weighed_here = weighed_at(next, j);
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
                std::fill_n(edge_weight_.begin() + lower_bound_in(j, static_cast<std::uint32_t>(i)),
                            end - begin, w);
            stop.tick(static_cast<std::uint64_t>(degree(j)));
        }
        if (!pairs.empty()) mark(pairs.back().marked, pairs.back().wide, -1);
    }
}

// Strengths of nodes first..last-1: each summed from 0.0 over every entry, repeated ones
// included, in list order.
inline void GraphModel::compute_strengths(NodeId first, NodeId last) {
    for (NodeId i = first; i < last; ++i) {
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
//
// On several threads, each worker looks up one chunk of a round of pairs, and worker 0 then
// adds up the round before, whose weights lie in the other of two buffers.
inline void GraphModel::compute_threshold(const EdgeList& edges, Build& scratch, Worker& worker) {
    constexpr std::size_t ahead = 8;
    const bool alone = worker.count() == 1;
    // Large chunks on several threads, so that the rounds and their barriers are few.
    const std::size_t chunk = alone ? 4096 : 16384;
    const std::size_t round = chunk * static_cast<std::size_t>(worker.count());
    const std::size_t rounds = (edges.size + round - 1) / round;
    worker.alone([&] { scratch.round.resize(2 * std::min(round, edges.size)); });

    std::vector<EdgeList::Edge> decoded(chunk);
    std::vector<EntryIndex> at(chunk);  // where each pair's weight lies
    // Copies the weights of this worker's chunk of round r into its buffer.
    const auto look_up = [&](std::size_t r) {
        const std::size_t first = r * round + chunk * static_cast<std::size_t>(worker.index());
        if (first >= edges.size) return;
        const std::size_t count = std::min(chunk, edges.size - first);
        const EdgeList::Edge* pairs = edges.read(edges.source, first, count, decoded.data());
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
        double* const buffer = scratch.round.data() + (r % 2) * round + (first - r * round);
        for (std::size_t k = 0; k < count; ++k) buffer[k] = edge_weight_[at[k]];
    };

    double sum = 0.0, squares = 0.0;
    const auto add_up = [&](std::size_t r) {
        const std::size_t count = std::min(round, edges.size - r * round);
        const double* const buffer = scratch.round.data() + (r % 2) * round;
        for (std::size_t k = 0; k < count; ++k) {
            const double w = buffer[k];
            sum = sum + w;
            const double square = w * w;
            squares = squares + square;
        }
        worker.stop().tick(count);
    };
    for (std::size_t r = 0; r <= rounds; ++r) {
        if (r < rounds) look_up(r);
        if (worker.index() == 0 && (alone ? r < rounds : r > 0)) add_up(alone ? r : r - 1);
        worker.barrier();
    }
    if (worker.index() != 0) return;

    double mean = 0.0, sd = 0.0, ratio = 0.0;
    if (edges.size > 0) {
        const double n = static_cast<double>(edges.size);
        mean = sum / n;
        const double variance = squares / n - mean * mean;
        sd = variance > 0.0 ? std::sqrt(variance) : 0.0;
        ratio = sd / mean;
    }
    weight_threshold_ = (1.0 - std::exp(-ratio)) * sd + mean;
}
