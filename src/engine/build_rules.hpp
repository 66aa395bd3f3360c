// The rules and kernels of a graph's build on plain arrays, written once for every builder: the
// one-machine builder (graph_builder.hpp) and a rank's part of a distributed run
// (rank_part.hpp) call the same functions, so that both sort a list, choose where a pair is
// weighed and count the common neighbours of two lists alike, at the same speed.
//
// A pair is weighed at the end whose list is longer (the larger id among equal lengths, a loop
// at its node), by marking that list's multiplicities and walking the other list against the
// marks: the r-th occurrence of x in the walked list is common when the marked list holds x
// more than r times, so the count is the size of the multiset intersection whichever list is
// marked. Marks are bytes while every run of the marked list is shorter than 255, else 32-bit
// counts. Cost: O(length of the marked list) to mark and unmark it once for all of its pairs,
// O(length of the walked list) per pair.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace orvi::build_rules {

using NodeId = std::int32_t;

// Sorts a node's list ascending in place; returns whether it repeats a neighbour. Most lists are
// short, and an insertion sort beats std::sort on them.
inline bool sort_list(NodeId* from, NodeId* to) {
    if (to - from <= 16) {
        for (NodeId* x = from + 1; x < to; ++x)
            for (NodeId* y = x; y > from && y[0] < y[-1]; --y) std::swap(y[-1], y[0]);
    } else {
        std::sort(from, to);
    }
    bool repeated = false;
    for (const NodeId* x = from + 1; x < to; ++x) repeated |= x[-1] == x[0];
    return repeated;
}

// The place of the first entry not below key in a sorted list, in O(log length): branch-free,
// since the lists are short and the comparisons unpredictable.
inline std::size_t lower_bound(const NodeId* list, std::size_t length, NodeId key) {
    if (length == 0) return 0;
    const NodeId* base = list;
    for (std::size_t n = length; n > 1; n -= n / 2)
        base = base[n / 2 - 1] < key ? base + n / 2 : base;
    return static_cast<std::size_t>(base - list) + (*base < key ? 1 : 0);
}

// Whether the pair of u (list length degree_u) and v is weighed at u: u's list is longer, or as
// long with u's id at least v's.
inline bool weighed_at(std::int64_t degree_u, NodeId u, std::int64_t degree_v, NodeId v) {
    return degree_u > degree_v || (degree_u == degree_v && u >= v);
}

// Whether a marked list whose longest run of one neighbour is this long needs 32-bit marks: a
// byte holds a multiplicity up to 254, and a walked list's repeat count is compared against it.
inline bool needs_wide_marks(std::int64_t longest_run) { return longest_run >= 255; }

// Adds `delta` to the mark of every entry of a sorted list.
template <class Marks>
void mark_list(const NodeId* list, std::size_t length, Marks& marks, int delta) {
    using Mark = typename Marks::value_type;
    for (std::size_t e = 0; e < length; ++e) {
        const auto x = static_cast<std::size_t>(list[e]);
        marks[x] = static_cast<Mark>(marks[x] + delta);
    }
}

// The common count of the marked list and a sorted walked list. Branch-free: the lists are short
// and their values unpredictable. When the walked list repeats no neighbour, each of its entries
// is common exactly when the marked list holds it at all.
template <class Marks>
std::int32_t common_count(const Marks& marks, const NodeId* list, std::size_t length,
                          bool repeats) {
    const NodeId* const list_end = list + length;
    std::int32_t c = 0;
    if (!repeats) {
        for (const NodeId* entry = list; entry != list_end; ++entry)
            c += marks[static_cast<std::size_t>(*entry)] != 0;
        return c;
    }
    std::int32_t repeat = 0;  // earlier occurrences of this entry's value in the walked list
    NodeId previous = -1;
    for (const NodeId* entry = list; entry != list_end; ++entry) {
        const NodeId x = *entry;
        repeat = (repeat + 1) & -static_cast<std::int32_t>(x == previous);
        previous = x;
        c += repeat < static_cast<std::int32_t>(marks[static_cast<std::size_t>(x)]);
    }
    return c;
}

// The common counts of a batch of pairs, pairs[t].marked's list against pairs[t].walked's, the
// pairs of one marked list next to each other (each is marked once for them all), with marks
// of the width pairs[t].wide asks for; counted(t, c) takes each count in turn. Both mark
// arrays are zero on entry and on return, and index every value the lists hold.
//
// Lists give a list's begin and end pointers (`list(i)`, a pair), whether it repeats a
// neighbour (`repeats(i)`), and fetch where a list starts (`fetch_start(i)`) and the list
// itself (`fetch(i)`) ahead of use: the walked lists lie all over memory, so each is fetched
// well before its turn, where it starts two strides ahead, the list itself one stride ahead.
template <class MarkedLists, class WalkedLists, class Pair, class SmallMarks, class WideMarks,
          class Counted>
void count_common(const MarkedLists& marked_lists, const WalkedLists& walked_lists,
                  const Pair* pairs, std::size_t count, SmallMarks& small_marks,
                  WideMarks& wide_marks, Counted&& counted) {
    constexpr std::size_t lists_ahead = 8, offsets_ahead = 2 * lists_ahead;
    const auto mark = [&](const Pair& pair, int delta) {
        const auto [begin, end] = marked_lists.list(pair.marked);
        const auto length = static_cast<std::size_t>(end - begin);
        if (pair.wide)
            mark_list(begin, length, wide_marks, delta);
        else
            mark_list(begin, length, small_marks, delta);
    };
    for (std::size_t t = 0; t < std::min(offsets_ahead, count); ++t)
        walked_lists.fetch_start(pairs[t].walked);
    for (std::size_t t = 0; t < std::min(lists_ahead, count); ++t)
        walked_lists.fetch(pairs[t].walked);
    for (std::size_t t = 0; t < count; ++t) {
        if (t + offsets_ahead < count) walked_lists.fetch_start(pairs[t + offsets_ahead].walked);
        if (t + lists_ahead < count) walked_lists.fetch(pairs[t + lists_ahead].walked);
        const Pair& pair = pairs[t];
        if (t == 0 || pairs[t - 1].marked != pair.marked) {  // a new marked list
            if (t > 0) mark(pairs[t - 1], -1);
            mark(pair, +1);
        }
        const auto [begin, end] = walked_lists.list(pair.walked);
        const auto length = static_cast<std::size_t>(end - begin);
        const bool repeats = walked_lists.repeats(pair.walked);
        counted(t, pair.wide ? common_count(wide_marks, begin, length, repeats)
                             : common_count(small_marks, begin, length, repeats));
    }
    if (count > 0) mark(pairs[count - 1], -1);
}

}  // namespace orvi::build_rules
