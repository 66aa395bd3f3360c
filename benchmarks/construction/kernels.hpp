// Plain kernels of the passes of construction, each written for speed alone, with nothing of the
// engine's bookkeeping (no stop checks, no progress, no refusals beyond the id check): the
// yardstick that the engine's passes are measured against. They compute what the engine
// computes, with the same arithmetic (weight_rules.hpp), so their bits can be compared:
//   count:     per slice of the list, its entries per block of 2^b nodes, and the id check;
//   lists:     every entry scattered to its slice's stretch of its block through a small
//              write-combining buffer per block, then each block's entries spread to their
//              nodes and each list sorted;
//   weights:   each distinct pair weighed once at its end with the longer list, marks against
//              the other list, the walked lists prefetched a few pairs ahead;
//   strengths: one pass over the weights in list order;
//   threshold: every pair's weight gathered in edge-list order (prefetched in stages) and the
//              two sums carried left to right.
// Options (below) switch on other ways of the lists and weights passes, to be measured against
// these and the engine's in one run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "engine/big_array.hpp"
#include "engine/thread_team.hpp"
#include "engine/weight_rules.hpp"

namespace kernels {

using NodeId = std::int32_t;
using Entry = std::uint32_t;
using Edge = std::pair<NodeId, NodeId>;
using Clock = std::chrono::steady_clock;

struct Graph {
    orvi::BigArray<Entry> offsets;
    orvi::BigArray<NodeId> neighbours;
    orvi::BigArray<double> weights;
    orvi::BigArray<double> strengths;
    double threshold = 0.0;
};

inline int block_bits(std::int32_t n) {
    int bits = 9;
    while (bits < 16 && (std::int64_t{n} >> bits) > 8192) ++bits;
    return bits;
}

// Ways of the passes tried against the plain ones, each computing the same bits:
//   marks_ahead:   the marks that a walked list reads fetched this many pairs ahead (0: not);
//   presence_bits: a bit per node for whether the marked list holds it, read by the walks of
//                  lists without repeats (a multiplicity mark only where a walked list repeats);
//   transpose:     the lists left unsorted by the fill, then read node by node and each entry
//                  (u, v) put as (v, u) through the same write-combining buffers: every list
//                  receives its neighbours in increasing order, with no sort;
//   merge_below:   a pair whose marked list is at most this long (0: none) counted by merging
//                  the two sorted lists, one step past the lesser head (both when equal) with
//                  no branch on their values, instead of against marks; a list all of whose
//                  pairs are merged is never marked. Both give the sum over neighbours of the
//                  lesser multiplicity;
//   filter_below:  a marked list at most this long (0: none) is not marked: its neighbours set
//                  bits of a filter of 8192 bits by a hash of their ids, small enough for the
//                  first-level cache; a walked list without repeats tests the filter, and only
//                  the entries that pass are looked up in the marked list itself (a binary
//                  search). A walked list with repeats is merged with it;
//   mirror_ahead:  the line where a pair's weight lands in the walked list, found once that
//                  list has arrived and fetched this many pairs ahead (below 8; 0: the start of
//                  the list's weights, fetched with the list);
//   gather_ahead:  while the pairs of a node are gathered, where the lists of the neighbours
//                  of the node this many ahead start (their degrees decide which pairs are
//                  weighed there) fetched (0: not).
struct Options {
    std::size_t marks_ahead = 0;
    bool presence_bits = false;
    bool transpose = false;
    std::size_t merge_below = 0;
    std::size_t filter_below = 0;
    std::size_t mirror_ahead = 0;
    std::size_t gather_ahead = 0;
};

struct Builder {
    std::int32_t n;
    const Edge* pairs;
    std::size_t m;
    Graph& g;
    int bits = 0;
    std::size_t blocks = 0, slices = 1;
    std::vector<Entry> cursor, block_begin;
    orvi::BigArray<std::uint16_t> owner;
    orvi::BigArray<std::uint8_t> repeats;
    std::vector<double> seconds;
    Clock::time_point lap_start = Clock::now();

    void lap(orvi::Worker& worker) {
        worker.barrier();
        if (worker.index() != 0) return;
        const Clock::time_point now = Clock::now();
        seconds.push_back(std::chrono::duration<double>(now - lap_start).count());
        lap_start = now;
    }

    std::size_t slice_begin(std::size_t s) const {
        return static_cast<std::size_t>(static_cast<unsigned __int128>(m) * s / slices);
    }

    void run(orvi::Worker& worker) {
        count(worker);
        lap(worker);
        lists(worker);
        lap(worker);
        weigh(worker);
        lap(worker);
        strengths(worker);
        lap(worker);
        threshold(worker);
        lap(worker);
    }

    void count(orvi::Worker& worker) {
        worker.alone([&] {
            bits = block_bits(n);
            blocks = (static_cast<std::size_t>(n) + (std::size_t{1} << bits) - 1) >> bits;
            slices = worker.count() == 1
                         ? 1
                         : std::clamp<std::size_t>(m >> 16, 1, 16 * std::size_t(worker.count()));
            cursor.assign(slices * blocks, 0);
            block_begin.resize(blocks + 1);
            g.offsets.resize(static_cast<std::size_t>(n) + 1);
        });
        worker.share(0, slices, 1, [&](std::size_t s, std::size_t) {
            Entry* const c = cursor.data() + s * blocks;
            bool bad = false;
            for (std::size_t k = slice_begin(s); k < slice_begin(s + 1); ++k) {
                const auto [u, v] = pairs[k];
                bad |= static_cast<std::uint32_t>(u) >= static_cast<std::uint32_t>(n) ||
                       static_cast<std::uint32_t>(v) >= static_cast<std::uint32_t>(n);
                ++c[static_cast<std::uint32_t>(u) >> bits];
                ++c[static_cast<std::uint32_t>(v) >> bits];
            }
            if (bad) throw std::invalid_argument("an id out of range");
        });
        worker.alone([&] {
            Entry at = 0;
            for (std::size_t b = 0; b < blocks; ++b) {
                block_begin[b] = at;
                for (std::size_t s = 0; s < slices; ++s) {
                    const Entry c = cursor[s * blocks + b];
                    cursor[s * blocks + b] = at;
                    at += c;
                }
            }
            block_begin[blocks] = at;
            g.offsets[static_cast<std::size_t>(n)] = at;
            g.neighbours.resize(at);
            owner.resize(at);
            repeats.resize(static_cast<std::size_t>(n));
        });
    }

    void lists(orvi::Worker& worker) {
        constexpr std::size_t width = 16;  // entries per write-combining buffer: 64 bytes
        struct alignas(64) Buffer {
            NodeId neighbour[width];
            std::uint16_t owner[width];
        };
        const NodeId mask = (NodeId{1} << bits) - 1;
        worker.share(0, slices, 1, [&](std::size_t s, std::size_t) {
            Entry* const next = cursor.data() + s * blocks;
            std::vector<Buffer> buffers(blocks);
            std::vector<std::uint8_t> filled(blocks, 0);
            const auto flush = [&](std::size_t b, std::size_t count) {
                std::memcpy(g.neighbours.data() + next[b], buffers[b].neighbour,
                            count * sizeof(NodeId));
                std::memcpy(owner.data() + next[b], buffers[b].owner, count * 2);
                next[b] += static_cast<Entry>(count);
            };
            const auto put = [&](NodeId at, NodeId neighbour) {
                const auto b = static_cast<std::size_t>(at >> bits);
                const std::size_t f = filled[b];
                buffers[b].neighbour[f] = neighbour;
                buffers[b].owner[f] = static_cast<std::uint16_t>(at & mask);
                if (f + 1 == width) {
                    flush(b, width);
                    filled[b] = 0;
                } else {
                    filled[b] = static_cast<std::uint8_t>(f + 1);
                }
            };
            for (std::size_t k = slice_begin(s); k < slice_begin(s + 1); ++k) {
                const auto [u, v] = pairs[k];
                put(u, v);
                put(v, u);
            }
            for (std::size_t b = 0; b < blocks; ++b) flush(b, filled[b]);
        });
        std::vector<NodeId> sorted;
        std::vector<Entry> at(std::size_t{1} << bits);
        worker.share(0, blocks, 1, [&](std::size_t b, std::size_t) {
            const std::size_t first = b << bits;
            const std::size_t nodes = std::min<std::size_t>(std::size_t{1} << bits, n - first);
            const Entry begin = block_begin[b], end = block_begin[b + 1];
            std::fill_n(at.begin(), nodes, 0);
            for (Entry e = begin; e < end; ++e) ++at[owner[e]];
            Entry sum = 0;
            for (std::size_t o = 0; o < nodes; ++o) {
                g.offsets[first + o] = begin + sum;
                const Entry c = at[o];
                at[o] = sum;
                sum += c;
            }
            sorted.resize(end - begin);
            for (Entry e = begin; e < end; ++e) sorted[at[owner[e]]++] = g.neighbours[e];
            for (std::size_t o = 0; o < nodes; ++o) {
                NodeId* const from = sorted.data() + (o == 0 ? 0 : at[o - 1]);
                NodeId* const to = sorted.data() + at[o];
                if (options.transpose) continue;  // sorted by the transpose instead
                std::sort(from, to);
                bool repeated = false;
                for (const NodeId* x = from + 1; x < to; ++x) repeated |= x[-1] == x[0];
                repeats[first + o] = repeated;
            }
            std::copy(sorted.begin(), sorted.end(), g.neighbours.begin() + begin);
        });
        if (options.transpose) transpose_lists(worker);
        worker.alone([&] {
            owner = {};
            g.weights.resize(g.neighbours.size());
        });
    }

    // The unsorted lists read node by node, in order, and each entry (u, v) put as (v, u):
    // every list receives its neighbours in increasing order, so no list needs a sort.
    void transpose_lists(orvi::Worker& worker) {
        constexpr std::size_t width = 16;
        struct alignas(64) Buffer {
            NodeId neighbour[width];
            std::uint16_t owner[width];
        };
        const NodeId mask = (NodeId{1} << bits) - 1;
        const auto node_begin = [&](std::size_t s) {
            return static_cast<std::size_t>(static_cast<unsigned __int128>(n) * s / slices);
        };
        worker.alone([&] {
            unsorted.resize(g.neighbours.size());
            cursor.assign(slices * blocks, 0);
        });
        worker.share(0, slices, 1, [&](std::size_t s, std::size_t) {
            Entry* const c = cursor.data() + s * blocks;
            for (Entry e = g.offsets[node_begin(s)]; e < g.offsets[node_begin(s + 1)]; ++e)
                ++c[static_cast<std::uint32_t>(g.neighbours[e]) >> bits];
        });
        worker.alone([&] {
            for (std::size_t b = 0; b < blocks; ++b) {
                Entry at = block_begin[b];
                for (std::size_t s = 0; s < slices; ++s) {
                    const Entry c = cursor[s * blocks + b];
                    cursor[s * blocks + b] = at;
                    at += c;
                }
            }
        });
        worker.share(0, slices, 1, [&](std::size_t s, std::size_t) {
            Entry* const next = cursor.data() + s * blocks;
            std::vector<Buffer> buffers(blocks);
            std::vector<std::uint8_t> filled(blocks, 0);
            const auto flush = [&](std::size_t b, std::size_t count) {
                std::memcpy(unsorted.data() + next[b], buffers[b].neighbour,
                            count * sizeof(NodeId));
                std::memcpy(owner.data() + next[b], buffers[b].owner, count * 2);
                next[b] += static_cast<Entry>(count);
            };
            for (std::size_t u = node_begin(s); u < node_begin(s + 1); ++u) {
                for (Entry e = g.offsets[u]; e < g.offsets[u + 1]; ++e) {
                    const NodeId v = g.neighbours[e];
                    const auto b = static_cast<std::size_t>(v >> bits);
                    const std::size_t f = filled[b];
                    buffers[b].neighbour[f] = static_cast<NodeId>(u);
                    buffers[b].owner[f] = static_cast<std::uint16_t>(v & mask);
                    if (f + 1 == width) {
                        flush(b, width);
                        filled[b] = 0;
                    } else {
                        filled[b] = static_cast<std::uint8_t>(f + 1);
                    }
                }
            }
            for (std::size_t b = 0; b < blocks; ++b) flush(b, filled[b]);
        });
        std::vector<Entry> at(std::size_t{1} << bits);
        worker.share(0, blocks, 1, [&](std::size_t b, std::size_t) {
            const std::size_t first = b << bits;
            const std::size_t nodes = std::min<std::size_t>(std::size_t{1} << bits, n - first);
            for (std::size_t o = 0; o < nodes; ++o) at[o] = g.offsets[first + o];
            for (Entry e = block_begin[b]; e < block_begin[b + 1]; ++e)
                g.neighbours[at[owner[e]]++] = unsorted[e];
            for (std::size_t o = 0; o < nodes; ++o) {
                bool repeated = false;
                for (Entry e = g.offsets[first + o] + 1; e < g.offsets[first + o + 1]; ++e)
                    repeated |= g.neighbours[e - 1] == g.neighbours[e];
                repeats[first + o] = repeated;
            }
        });
        worker.alone([&] { unsorted = {}; });
    }

    std::int32_t degree(NodeId u) const {
        return static_cast<std::int32_t>(g.offsets[std::size_t(u) + 1] - g.offsets[std::size_t(u)]);
    }

    Entry lower_bound_in(NodeId u, std::uint32_t key) const {
        const auto* const start = reinterpret_cast<const std::uint32_t*>(g.neighbours.data());
        const std::uint32_t* base = start + g.offsets[std::size_t(u)];
        for (std::size_t n_ = std::size_t(degree(u)); n_ > 1; n_ -= n_ / 2)
            base = base[n_ / 2 - 1] < key ? base + n_ / 2 : base;
        return static_cast<Entry>(base - start) + (*base < key);
    }

    // The common count of two sorted lists: the sum over neighbours of the lesser multiplicity.
    std::int32_t merge_count(NodeId i, NodeId j) const {
        const NodeId* a = g.neighbours.data() + g.offsets[std::size_t(i)];
        const NodeId* const a_end = g.neighbours.data() + g.offsets[std::size_t(i) + 1];
        const NodeId* b = g.neighbours.data() + g.offsets[std::size_t(j)];
        const NodeId* const b_end = g.neighbours.data() + g.offsets[std::size_t(j) + 1];
        std::int32_t c = 0;
        while (a != a_end && b != b_end) {
            const NodeId x = *a, y = *b;
            c += x == y;
            a += x <= y;
            b += y <= x;
        }
        return c;
    }

    static constexpr std::size_t filter_words = 8192 / 64;
    static std::uint32_t filter_hash(NodeId x) {
        return (static_cast<std::uint32_t>(x) * 0x9E3779B1U) >> 19;  // 13 bits
    }

    struct Pair {
        NodeId marked, walked;
        Entry begin, end;
        bool counts;       // some pair of the marked list walks a list with repeats: counted marks
        bool merged;       // counted by a merge of the two lists, without marks
        Entry mirror = 0;  // where the weight lands in the walked list (mirror_ahead)
    };

    // Byte marks while no list repeats a neighbour 255 times, else 32-bit marks throughout.
    void weigh(orvi::Worker& worker) {
        worker.alone([&] {
            wide = false;
            std::size_t run = 1;  // runs across two lists only ever choose the wider marks
            for (std::size_t e = 1; e < g.neighbours.size() && !wide; ++e) {
                run = g.neighbours[e] == g.neighbours[e - 1] ? run + 1 : 1;
                wide = run >= 255;
            }
        });
        if (wide)
            weigh_with<std::int32_t>(worker);
        else
            weigh_with<std::uint8_t>(worker);
    }

    template <class Mark>
    void weigh_with(orvi::Worker& worker) {
        orvi::BigArray<Mark> marks(static_cast<std::size_t>(n), 0);
        const bool use_bits = options.presence_bits;
        orvi::BigArray<std::uint64_t> present(
            use_bits ? (static_cast<std::size_t>(n) + 63) / 64 : 0, 0);
        constexpr std::size_t ahead = 8;
        const std::size_t marks_ahead = options.marks_ahead;
        const std::size_t mirror_ahead = std::min(options.mirror_ahead, ahead - 1);
        const NodeId* const nb = g.neighbours.data();
        const auto merged_only = [&](NodeId i) {
            return std::size_t(degree(i)) <= options.merge_below;
        };
        const auto filtered = [&](NodeId i) {
            return std::size_t(degree(i)) <= options.filter_below;
        };
        // Cleared by whole words as the list that set them is taken off.
        std::uint64_t filter[filter_words] = {};
        const auto set_filter = [&](NodeId i, bool on) {
            for (Entry e = g.offsets[std::size_t(i)]; e < g.offsets[std::size_t(i) + 1]; ++e) {
                const std::uint32_t h = filter_hash(nb[e]);
                filter[h >> 6] = on ? filter[h >> 6] | (std::uint64_t{1} << (h & 63)) : 0;
            }
        };
        // The entries of j's list that pass the filter, 64 at a time without a branch on them,
        // then those of them found in i's list.
        const auto filter_count = [&](NodeId i, NodeId j) {
            NodeId passed[64];
            std::int32_t c = 0;
            const NodeId* x = nb + g.offsets[std::size_t(j)];
            const NodeId* const x_end = nb + g.offsets[std::size_t(j) + 1];
            while (x != x_end) {
                const NodeId* const part_end = x_end - x > 64 ? x + 64 : x_end;
                std::size_t k = 0;
                for (; x != part_end; ++x) {
                    const std::uint32_t h = filter_hash(*x);
                    passed[k] = *x;
                    k += (filter[h >> 6] >> (h & 63)) & 1;
                }
                for (std::size_t q = 0; q < k; ++q) {
                    const Entry at = lower_bound_in(i, static_cast<std::uint32_t>(passed[q]));
                    c += at < g.offsets[std::size_t(i) + 1] && nb[at] == passed[q];
                }
            }
            return c;
        };
        worker.share(
            0, static_cast<std::size_t>(n), orvi::node_grain(worker, n),
            [&](std::size_t first, std::size_t last) {
                std::vector<Pair> todo;
                for (std::size_t next = first; next < last;) {
                    todo.clear();
                    for (; next < last && todo.size() < 2048; ++next) {
                        const auto i = static_cast<NodeId>(next);
                        const Entry stop = g.offsets[next + 1];
                        const std::size_t group = todo.size();
                        if (options.gather_ahead > 0 && next + options.gather_ahead < last) {
                            const std::size_t later = next + options.gather_ahead;
                            for (Entry e = g.offsets[later]; e < g.offsets[later + 1]; ++e)
                                __builtin_prefetch(g.offsets.data() + nb[e]);
                        }
                        bool counts = !use_bits;
                        for (Entry begin = g.offsets[next], end; begin < stop; begin = end) {
                            const NodeId j = nb[begin];
                            for (end = begin + 1; end < stop && nb[end] == j; ++end) {}
                            const std::int32_t di = degree(i), dj = degree(j);
                            if (di > dj || (di == dj && i >= j)) {
                                todo.push_back({i, j, begin, end, false, merged_only(i)});
                                if (use_bits) counts |= repeats[std::size_t(j)] != 0;
                            }
                        }
                        if (counts)
                            for (std::size_t t = group; t < todo.size(); ++t) todo[t].counts = true;
                    }
                    const auto fetch = [&](std::size_t t) {
                        const NodeId j = todo[t].walked;
                        const NodeId* const start = nb + g.offsets[std::size_t(j)];
                        const NodeId* const stop =
                            std::min(nb + g.offsets[std::size_t(j) + 1], start + 64);
                        for (const NodeId* line = start; line < stop; line += 16)
                            __builtin_prefetch(line);
                        if (mirror_ahead == 0)
                            __builtin_prefetch(g.weights.data() + g.offsets[std::size_t(j)], 1);
                    };
                    // Once the walked list has arrived: where the weight lands in it, fetched.
                    const auto fetch_mirror = [&](std::size_t t) {
                        Pair& pair = todo[t];
                        pair.mirror =
                            lower_bound_in(pair.walked, static_cast<std::uint32_t>(pair.marked));
                        __builtin_prefetch(g.weights.data() + pair.mirror, 1);
                    };
                    // The marks that a walked list reads, once its list has arrived.
                    const auto fetch_marks = [&](std::size_t t) {
                        const NodeId j = todo[t].walked;
                        const NodeId* const start = nb + g.offsets[std::size_t(j)];
                        const NodeId* const stop =
                            std::min(nb + g.offsets[std::size_t(j) + 1], start + 64);
                        for (const NodeId* x = start; x < stop; ++x)
                            __builtin_prefetch(marks.data() + *x);
                        const double* const w = g.weights.data() + g.offsets[std::size_t(j)];
                        const double* const w_stop =
                            g.weights.data() + g.offsets[std::size_t(j) + 1];
                        const double* const w_end = std::min(w_stop, w + 64);
                        for (const double* line = w + 8; line < w_end; line += 8)
                            __builtin_prefetch(line, 1);
                    };
                    for (std::size_t t = 0; t < std::min(2 * ahead, todo.size()); ++t)
                        __builtin_prefetch(g.offsets.data() + todo[t].walked);
                    for (std::size_t t = 0; t < std::min(ahead, todo.size()); ++t) fetch(t);
                    for (std::size_t t = 0; t < std::min(marks_ahead, todo.size()); ++t)
                        fetch_marks(t);
                    for (std::size_t t = 0; t < std::min(mirror_ahead, todo.size()); ++t)
                        fetch_mirror(t);
                    const auto mark_counts = [&](NodeId i, int delta) {
                        for (Entry e = g.offsets[std::size_t(i)]; e < g.offsets[std::size_t(i) + 1];
                             ++e)
                            marks[std::size_t(nb[e])] =
                                static_cast<Mark>(marks[std::size_t(nb[e])] + delta);
                    };
                    const auto mark_bits = [&](NodeId i, bool on) {
                        for (Entry e = g.offsets[std::size_t(i)]; e < g.offsets[std::size_t(i) + 1];
                             ++e) {
                            const auto x = static_cast<std::uint32_t>(nb[e]);
                            const std::uint64_t bit = std::uint64_t{1} << (x & 63);
                            present[x >> 6] = on ? present[x >> 6] | bit : present[x >> 6] & ~bit;
                        }
                    };
                    const auto mark = [&](const Pair& pair, int delta) {
                        if (merged_only(pair.marked)) return;
                        if (filtered(pair.marked)) {
                            set_filter(pair.marked, delta > 0);
                            return;
                        }
                        if (use_bits) mark_bits(pair.marked, delta > 0);
                        if (pair.counts) mark_counts(pair.marked, delta);
                    };
                    for (std::size_t t = 0; t < todo.size(); ++t) {
                        if (t + 2 * ahead < todo.size())
                            __builtin_prefetch(g.offsets.data() + todo[t + 2 * ahead].walked);
                        if (t + ahead < todo.size()) fetch(t + ahead);
                        if (marks_ahead > 0 && t + marks_ahead < todo.size())
                            fetch_marks(t + marks_ahead);
                        if (mirror_ahead > 0 && t + mirror_ahead < todo.size())
                            fetch_mirror(t + mirror_ahead);
                        const auto [i, j, begin, end, counts, merged, mirror] = todo[t];
                        if (t == 0 || todo[t - 1].marked != i) {
                            if (t > 0) mark(todo[t - 1], -1);
                            mark(todo[t], +1);
                        }
                        const NodeId* x = nb + g.offsets[std::size_t(j)];
                        const NodeId* const x_end = nb + g.offsets[std::size_t(j) + 1];
                        std::int32_t c = 0;
                        if (merged || (filtered(i) && repeats[std::size_t(j)] != 0)) {
                            c = merge_count(i, j);
                        } else if (filtered(i)) {
                            c = filter_count(i, j);
                        } else if (use_bits && !repeats[std::size_t(j)]) {
                            for (; x != x_end; ++x) {
                                const auto y = static_cast<std::uint32_t>(*x);
                                c += static_cast<std::int32_t>((present[y >> 6] >> (y & 63)) & 1);
                            }
                        } else if (!repeats[std::size_t(j)]) {
                            for (; x != x_end; ++x) c += marks[std::size_t(*x)] != 0;
                        } else {
                            std::int32_t repeat = 0;
                            NodeId previous = -1;
                            for (; x != x_end; ++x) {
                                repeat = (repeat + 1) & -static_cast<std::int32_t>(*x == previous);
                                previous = *x;
                                c += repeat < static_cast<std::int32_t>(marks[std::size_t(*x)]);
                            }
                        }
                        const double w = orvi::weight_rules::pair_weight(c, degree(i), degree(j));
                        std::fill(g.weights.begin() + begin, g.weights.begin() + end, w);
                        if (j != i)
                            std::fill_n(
                                g.weights.begin() +
                                    (mirror_ahead > 0
                                         ? mirror
                                         : lower_bound_in(j, static_cast<std::uint32_t>(i))),
                                end - begin, w);
                    }
                    if (!todo.empty()) mark(todo.back(), -1);
                }
            });
        worker.alone([&] {
            repeats = {};
            g.strengths.resize(static_cast<std::size_t>(n));
        });
    }

    void strengths(orvi::Worker& worker) {
        worker.share(0, static_cast<std::size_t>(n), orvi::node_grain(worker, n),
                     [&](std::size_t first, std::size_t last) {
                         for (std::size_t i = first; i < last; ++i)
                             g.strengths[i] = orvi::weight_rules::strength(
                                 g.weights.data() + g.offsets[i], g.offsets[i + 1] - g.offsets[i]);
                     });
    }

    // Every worker gathers its part of a round into a buffer; worker 0 adds up the round before.
    void threshold(orvi::Worker& worker) {
        constexpr std::size_t ahead = 8;
        const std::size_t workers = static_cast<std::size_t>(worker.count());
        const std::size_t chunk = workers == 1 ? 4096 : 16384, round = chunk * workers;
        const std::size_t rounds = (m + round - 1) / round;
        static thread_local std::vector<Entry> at;
        at.resize(chunk);
        std::vector<double>& buffer = rounds_buffer;
        worker.alone([&] { buffer.resize(2 * round); });
        double sum = 0.0, squares = 0.0;
        const auto gather = [&](std::size_t r) {
            const std::size_t first = r * round + chunk * std::size_t(worker.index());
            if (first >= m) return;
            const std::size_t count = std::min(chunk, m - first);
            const Edge* const p = pairs + first;
            double* const out =
                buffer.data() + (r % 2) * round + chunk * std::size_t(worker.index());
            for (std::size_t k = 0; k < count + 2 * ahead; ++k) {
                if (k < count) __builtin_prefetch(g.offsets.data() + p[k].first);
                if (k >= ahead && k - ahead < count)
                    __builtin_prefetch(g.neighbours.data() +
                                       g.offsets[std::size_t(p[k - ahead].first)]);
                if (k >= 2 * ahead && k - 2 * ahead < count) {
                    const std::size_t q = k - 2 * ahead;
                    at[q] = lower_bound_in(p[q].first, static_cast<std::uint32_t>(p[q].second));
                    __builtin_prefetch(g.weights.data() + at[q]);
                }
            }
            for (std::size_t k = 0; k < count; ++k) out[k] = g.weights[at[k]];
        };
        const auto add = [&](std::size_t r) {
            orvi::weight_rules::add_weights(buffer.data() + (r % 2) * round,
                                            std::min(round, m - r * round), sum, squares);
        };
        for (std::size_t r = 0; r <= rounds; ++r) {
            if (r < rounds) gather(r);
            if (workers == 1) {
                if (r < rounds) add(r);
                continue;
            }
            if (worker.index() == 0 && r > 0) add(r - 1);
            worker.barrier();
        }
        if (worker.index() == 0)
            g.threshold = orvi::weight_rules::weight_threshold(sum, squares, std::int64_t(m));
    }

    std::vector<double> rounds_buffer;
    bool wide = false;
    Options options{};
    orvi::BigArray<NodeId> unsorted{};  // the lists before their transpose
};

// Builds `g` on `threads` threads; the seconds of each pass.
inline std::vector<double> build(std::int32_t n, const Edge* pairs, std::size_t m, int threads,
                                 Graph& g, const Options& options = {}) {
    Builder builder{n, pairs, m, g, 0, 0, 1, {}, {}, {}, {}, {}, Clock::now(), {}, false, options};
    orvi::Team team(threads);
    orvi::StopCheck stop;
    builder.lap_start = Clock::now();
    team.run(stop, [&](orvi::Worker& worker) { builder.run(worker); });
    return builder.seconds;
}

}  // namespace kernels
