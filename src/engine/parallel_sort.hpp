// A sort on a thread team: the items are cut into runs, each run sorted by whichever worker
// takes it, and the runs merged two by two, a round at a time, from one buffer into the other.
// The items must be distinct under `less` (no two equivalent), so that the sorted order is one
// and the same on any team and any number of runs. Cost: O(n log n), the merges O(n log runs).
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>

#include "thread_team.hpp"

namespace orvi::parallel_sort {

// Every worker calls it, with the same arguments. `scratch` holds `count` items too (it may be
// null when runs is 1 and sort_run needs none). Each run is sorted by sort_run(begin, end,
// scratch for as many items), which must leave it in `less`'s order. Returns the buffer that
// holds the sorted items: `items` or `scratch`.
template <class T, class Less, class SortRun>
T* sort_in_runs(Worker& worker, T* items, T* scratch, std::size_t count, std::size_t runs,
                const Less& less, const SortRun& sort_run) {
    runs = std::max<std::size_t>(runs, 1);
    const auto cut = [&](std::size_t k) {  // where run k starts
        return static_cast<std::size_t>(static_cast<unsigned __int128>(count) * k / runs);
    };
    worker.share(0, runs, 1, [&](std::size_t first, std::size_t last) {
        for (std::size_t run = first; run < last; ++run)
            sort_run(items + cut(run), items + cut(run + 1),
                     scratch == nullptr ? nullptr : scratch + cut(run));
    });
    T* from = items;
    T* into = scratch;
    for (std::size_t width = 1; width < runs; width *= 2) {
        const std::size_t merges = (runs + 2 * width - 1) / (2 * width);
        worker.share(0, merges, 1, [&](std::size_t first, std::size_t last) {
            for (std::size_t merge = first; merge < last; ++merge) {
                const std::size_t begin = cut(merge * 2 * width);
                const std::size_t middle = cut(std::min(runs, merge * 2 * width + width));
                const std::size_t end = cut(std::min(runs, merge * 2 * width + 2 * width));
                std::merge(from + begin, from + middle, from + middle, from + end, into + begin,
                           less);
            }
        });
        std::swap(from, into);
    }
    return from;
}

template <class T>
T* sort_in_runs(Worker& worker, T* items, T* scratch, std::size_t count, std::size_t runs) {
    const auto less = [](const T& a, const T& b) { return a < b; };
    return sort_in_runs(worker, items, scratch, count, runs, less,
                        [&](T* begin, T* end, T*) { std::sort(begin, end, less); });
}

}  // namespace orvi::parallel_sort
