// The loop of a sweep's visits, on plain arrays, written once for the sweeps of one machine
// (propagation.hpp) and those of a rank of a distributed run (rank_part.hpp).
//
// A sweep's reads lie all over memory: each visit reads a node's pass-over flag, where its list
// starts, its list and vote values, then the labels its list names. Visited one after another
// without help, every visit waits on those reads in turn; here the reads of the nodes a little
// ahead are fetched while the current one is visited. The fetches are hints only: they change
// when memory is read, never what, so the visits and their order are the caller's.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace orvi::detection {

// Whether a pass-over flag is set, for the relaxed atomic flags of threads that share a graph
// and the plain ones of a rank that has its nodes alone.
inline bool flag_set(const std::atomic<std::uint8_t>& flag) {
    return flag.load(std::memory_order_relaxed) != 0;
}
inline bool flag_set(std::uint8_t flag) { return flag != 0; }

// What the visits of a run read, as plain arrays: node v's entries are [offset[v], offset[v + 1])
// of `neighbour` (each an index into `labels`) and `vote`; stale[v] is v's pass-over flag.
template <class Offset, class Label, class Flag>
struct VisitArrays {
    const Offset* offset;
    const Label* neighbour;
    const double* vote;
    const Label* labels;
    const Flag* stale;
};

// How far ahead of the visit each read is fetched, in nodes: each stage needs the one before it
// in the cache (the flag and where the list starts, then the list, then the labels it names).
// The labels of a long list are fetched up to a point; its walk reaches the rest after the
// first ones.
inline constexpr std::ptrdiff_t flags_ahead = 24, lists_ahead = 12, labels_ahead = 5;
inline constexpr std::size_t labels_fetched = 48;

// Calls visit(u) for the nodes u of [first, last) in turn and returns how many of those calls
// said true (a changed label). The nodes up to `horizon` (at least `last`) are visited next, by
// this caller or another, so their reads are worth fetching; none past it is read.
template <class Node, class Offset, class Label, class Flag, class Visit>
std::uint64_t visit_run(const Node* first, const Node* last, const Node* horizon,
                        const VisitArrays<Offset, Label, Flag>& at, Visit&& visit) {
    // Where node v's list starts and how far its fetches reach.
    const auto fetched = [&](std::size_t v) {
        const auto begin = static_cast<std::size_t>(at.offset[v]);
        return std::pair<std::size_t, std::size_t>{
            begin, std::min<std::size_t>(static_cast<std::size_t>(at.offset[v + 1]),
                                         begin + labels_fetched)};
    };
    std::uint64_t changed = 0;
    for (const Node* u = first; u != last; ++u) {
        if (horizon - u > flags_ahead) {
            const auto v = static_cast<std::size_t>(u[flags_ahead]);
            __builtin_prefetch(at.stale + v);
            __builtin_prefetch(at.offset + v);
        }
        if (horizon - u > lists_ahead &&
            flag_set(at.stale[static_cast<std::size_t>(u[lists_ahead])])) {
            const auto [begin, end] = fetched(static_cast<std::size_t>(u[lists_ahead]));
            for (std::size_t k = begin; k < end; k += 16) __builtin_prefetch(at.neighbour + k);
            for (std::size_t k = begin; k < end; k += 8) __builtin_prefetch(at.vote + k);
            if (end > begin) {
                __builtin_prefetch(at.neighbour + end - 1);
                __builtin_prefetch(at.vote + end - 1);
            }
        }
        if (horizon - u > labels_ahead &&
            flag_set(at.stale[static_cast<std::size_t>(u[labels_ahead])])) {
            const auto [begin, end] = fetched(static_cast<std::size_t>(u[labels_ahead]));
            for (std::size_t k = begin; k < end; ++k)
                __builtin_prefetch(at.labels + static_cast<std::size_t>(at.neighbour[k]));
        }
        changed += visit(*u) ? 1 : 0;
    }
    return changed;
}

}  // namespace orvi::detection
