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
// On several threads (parallel.hpp) every value is still computed by one thread, in the order
// above: each worker counts and fills the nodes it owns from its own scan of the list; nodes,
// blocks and pairs are then shared out in chunks; the threshold's two sums stay on one thread
// and one left-to-right pass, with the weights they add looked up by all. The model never
// changes after construction.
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
#include "parallel.hpp"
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
    // While the model is built, an entry holds its neighbour shifted left by one, and in the
    // low bit whether the pair is weighed at the entry's owner: sorting the values, read as
    // unsigned 32-bit numbers, sorts the neighbours.
    static NodeId tagged(NodeId neighbour, bool weighed_here) {
        return static_cast<NodeId>(static_cast<std::uint32_t>(neighbour) << 1 | weighed_here);
    }
    static NodeId neighbour_of(NodeId entry) {
        return static_cast<NodeId>(static_cast<std::uint32_t>(entry) >> 1);
    }

    // Scratch of the build that the workers share.
    struct Build {
        BigArray<std::uint8_t> repeats;  // a node's list repeats a neighbour
        BigArray<std::uint16_t> owner;   // an entry's owner within its block, during the fill
        std::vector<EntryIndex> next, block_end;  // every block's fill position and end
        std::vector<double> round;                // the weights of a round of the threshold's pairs
    };

    void build(const EdgeList& edges, Build& scratch, Worker& worker);
    void count_degrees(const EdgeList& edges, Worker& worker);
    void fill_adjacency(const EdgeList& edges, Build& scratch, Worker& worker);
    void sort_block(NodeId first, NodeId last, const BigArray<std::uint16_t>& owner,
                    BigArray<std::uint8_t>& repeats, std::vector<NodeId>& scratch,
                    std::vector<EntryIndex>& cursor);
    void compute_weights(const BigArray<std::uint8_t>& repeats, Worker& worker);
    void weigh_pairs_at(NodeId first, NodeId last, const BigArray<std::uint8_t>& repeats,
                        BigArray<std::uint8_t>& small_marks, BigArray<std::int32_t>& wide_marks,
                        StopCheck& stop);
    void untag_and_sum(NodeId first, NodeId last);
    void compute_threshold(const EdgeList& edges, Build& scratch, Worker& worker);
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
    worker.alone([&] { offset_.assign(as_size(num_nodes_) + 1, 0); });
    count_degrees(edges, worker);
    worker.stop().report("graph", 1, 5);
    worker.alone([&] {
        for (std::size_t i = 1; i < offset_.size(); ++i) offset_[i] += offset_[i - 1];
        scratch.repeats.resize(as_size(num_nodes_));
        adjacency_.resize(offset_.back());
        scratch.owner.resize(offset_.back());
    });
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
                     untag_and_sum(static_cast<NodeId>(first), static_cast<NodeId>(last));
                 });
    worker.stop().report("graph", 4, 5);
    compute_threshold(edges, scratch, worker);
    worker.stop().report("graph", 5, 5);
}

// Each worker counts the degrees of its own range of nodes into offset_[u + 1], over the whole
// list, so that no count is shared. An id out of range lies in no worker's range; worker 0
// checks every pair and names the first such one.
inline void GraphModel::count_degrees(const EdgeList& edges, Worker& worker) {
    const auto [first, last] = worker.part(as_size(num_nodes_));
    const auto mine = [first = first, span = last - first](NodeId u) {
        return static_cast<std::size_t>(static_cast<std::uint32_t>(u)) - first < span;
    };
    StopCheck& stop = worker.stop();
    const bool checks = worker.index() == 0;
    edges.for_each([&](std::size_t k, NodeId u, NodeId v) {
        if (checks && (!valid(u) || !valid(v))) refuse_pair(k, u, v);
        if (mine(u)) ++offset_[static_cast<std::size_t>(u) + 1];
        if (mine(v)) ++offset_[static_cast<std::size_t>(v) + 1];
        if (k % EdgeList::chunk == 0) worker.check();
        stop.tick();
    });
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
    const auto block_start = [&](std::size_t b) {
        return offset_[std::min(b << bits, as_size(num_nodes_))];
    };
    worker.alone([&] {
        scratch.next.resize(blocks);
        scratch.block_end.resize(blocks);
    });

    // Scatter: entries land in their owner's block, in list order; the owner within the block
    // rides along. Each worker fills the blocks whose entries make up its share of all entries.
    const auto first_block_from = [&](std::size_t entry) {
        std::size_t low = 0, high = blocks;
        while (low < high) {
            const std::size_t middle = (low + high) / 2;
            if (block_start(middle) < entry)
                low = middle + 1;
            else
                high = middle;
        }
        return low;
    };
    const auto [first_entry, last_entry] = worker.part(offset_.back());
    const std::size_t first_block = worker.index() == 0 ? 0 : first_block_from(first_entry);
    const std::size_t last_block =
        worker.index() == worker.count() - 1 ? blocks : first_block_from(last_entry);
    for (std::size_t b = first_block; b < last_block; ++b) {
        scratch.next[b] = block_start(b);
        scratch.block_end[b] = block_start(b + 1);
    }
    {
        const auto mine = [&, first_block = first_block,
                           span = last_block - first_block](NodeId u) {
            return static_cast<std::size_t>(u >> bits) - first_block < span;
        };
        const auto put = [&](NodeId at, NodeId entry) {
            const auto b = static_cast<std::size_t>(at >> bits);
            if (scratch.next[b] == scratch.block_end[b]) refuse_changed_list();
            const EntryIndex e = scratch.next[b]++;
            adjacency_[e] = entry;
            scratch.owner[e] = static_cast<std::uint16_t>(at & mask);
        };
        StopCheck& stop = worker.stop();
        edges.for_each([&](std::size_t k, NodeId u, NodeId v) {
            const bool has_u = mine(u), has_v = mine(v);
            if (has_u || has_v) {  // only the worker's own pairs are looked at closely
                if (!valid(u) || !valid(v)) refuse_changed_list();
                const bool at_u = weighed_at(u, v);
                if (has_u) put(u, tagged(v, at_u));
                if (has_v) put(v, tagged(u, !at_u));
            }
            if (k % EdgeList::chunk == 0) worker.check();
            stop.tick();
        });
    }
    worker.barrier();
    // Spread and sort block by block.
    std::vector<NodeId> sorting;
    std::vector<EntryIndex> cursor(std::size_t{1} << bits);
    worker.share(0, blocks, 1, [&](std::size_t b, std::size_t) {
        const auto first = static_cast<NodeId>(b << bits);
        const auto last =
            static_cast<NodeId>(std::min<std::size_t>((b + 1) << bits, as_size(num_nodes_)));
        sort_block(first, last, scratch.owner, scratch.repeats, sorting, cursor);
        worker.stop().tick(offset(last) - offset(first));
    });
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
                c += marks[static_cast<std::size_t>(neighbour_of(*entry))] != 0;
            return c;
        }
        std::int32_t repeat = 0;
        NodeId previous = -1;
        for (const NodeId* entry = list_begin; entry != list_end; ++entry) {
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
    for (NodeId next = first; next < last;) {
        // Gather the pairs weighed at the next few nodes.
        pairs.clear();
        for (; next < last && pairs.size() < batch; ++next) {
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

// Entries back to plain neighbour ids, and strengths: each summed from 0.0 over every entry,
// repeated ones included, in list order.
inline void GraphModel::untag_and_sum(NodeId first, NodeId last) {
    for (EntryIndex e = offset(first); e < offset(last); ++e)
        adjacency_[e] = neighbour_of(adjacency_[e]);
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
// On several threads, worker 0 only sums: the others look up a round of chunks, one each,
// while worker 0 adds up the round before, and the rounds alternate between two buffers.
inline void GraphModel::compute_threshold(const EdgeList& edges, Build& scratch, Worker& worker) {
    constexpr std::size_t chunk = 4096, ahead = 8;
    const bool alone = worker.count() == 1;
    const int finder = alone ? 0 : worker.index() - 1;  // the chunk of each round it looks up
    const std::size_t round = chunk * static_cast<std::size_t>(alone ? 1 : worker.count() - 1);
    const std::size_t rounds = (edges.size + round - 1) / round;
    worker.alone([&] { scratch.round.resize(2 * std::min(round, edges.size)); });

    std::vector<EdgeList::Edge> decoded(chunk);
    std::vector<EntryIndex> at(chunk);  // where each pair's weight lies
    // Copies the weights of the finder's chunk of round r into its buffer.
    const auto look_up = [&](std::size_t r) {
        const std::size_t first = r * round + chunk * static_cast<std::size_t>(finder);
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
        if (finder >= 0 && r < rounds) look_up(r);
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
