// The level schedule: label propagation on several threads with the one-thread result.
//
// A sweep visits the nodes in one fixed order and updates labels in place. Give every node a
// level: one more than the highest level among its neighbours visited before it, 0 if it has
// none. Nodes of one level are never adjacent; every neighbour visited before a node lies in a
// lower level and every one visited after it in a higher one. A sweep run level by level thus
// visits each node with exactly the labels and flags of the one-thread sweep, whatever the
// order within a level, so the nodes of a large level are shared out among the workers with a
// barrier after it. Runs of consecutive small levels, where a barrier would cost more than it
// saves, are merged and visited by one worker in sweep order, which keeps the same property.
// Graphs whose levels are mostly small (long paths, grids) are swept on one thread throughout.
//
// Cost: the levels O(n + m) once per graph, shared out among the workers; a plan O(n) per run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "big_array.hpp"
#include "graph_model.hpp"
#include "run.hpp"
#include "stop_check.hpp"
#include "strength_order.hpp"
#include "thread_team.hpp"

namespace orvi::detection {

// What does not depend on the run: the sweep order and every node's level.
struct Schedule {
    std::vector<NodeId> order;
    std::vector<std::int32_t> level;
    std::vector<std::uint64_t> level_entries;  // the neighbour entries of each level's nodes
};

// Every node's level: each node's is found from the levels of its neighbours visited before it.
// The sweep order is shared out in short runs taken in order, first come first served, and a
// node whose earlier neighbour lies in a run that another worker still holds waits for that
// level. The worker holding the earliest unfinished node never waits, so the pass always
// advances; on most graphs a node's earlier neighbours lie far back in the order and nobody
// waits. Until a node's level is found, its entry holds -(position + 2), its position in the
// order: a later neighbour cannot be found before the node itself (it needs the node's level),
// so a neighbour's entry is a level (an earlier neighbour, found), the position of a later one
// (below -1, and less than any level, so the highest level passes over it), or that of an
// earlier one still in work, the one case that waits. The pass is bound by memory: every worker
// fetches where the lists of its next nodes start, then the lists, then the entries they name,
// each stage a little ahead of the one after it.
inline void schedule_levels(const GraphModel& graph, Schedule& schedule,
                            std::vector<std::vector<std::uint64_t>>& entries_by_worker,
                            Worker& worker) {
    const std::vector<NodeId>& order = schedule.order;
    const std::size_t n = order.size();
    worker.alone([&] {
        schedule.level.resize(n);
        entries_by_worker.assign(static_cast<std::size_t>(worker.count()), {});
    });
    // Entries are read and written by several workers at once; std::atomic_ref is C++20.
    std::int32_t* const level = schedule.level.data();
    const auto load = [level](std::size_t v) {
        return __atomic_load_n(level + v, __ATOMIC_RELAXED);
    };
    const bool alone = worker.count() == 1;
    const std::size_t grain = alone ? std::max<std::size_t>(n, 1) : 256;
    worker.share(0, n, std::max<std::size_t>(n / 64, 1), [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i)
            level[static_cast<std::size_t>(order[i])] = -static_cast<std::int32_t>(i) - 2;
    });
    const NodeId* const neighbour = graph.neighbours().data();
    const GraphModel::EntryIndex* const offset = graph.offsets().data();
    std::vector<std::uint64_t>& level_entries =
        entries_by_worker[static_cast<std::size_t>(worker.index())];
    StopCheck& stop = worker.stop();
    // The level of an earlier neighbour, once its worker has found it.
    const auto wait_for_level = [&](std::size_t v) {
        for (unsigned spins = 1;; ++spins) {
            const std::int32_t found = load(v);
            if (found >= 0) return found;
            if (spins % 4096 == 0) {
                worker.check();  // its worker may have failed
                std::this_thread::yield();
            }
        }
    };
    constexpr std::size_t ahead = 16;
    worker.share(0, n, grain, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            if (i + 3 * ahead < n) __builtin_prefetch(offset + order[i + 3 * ahead]);
            if (i + 2 * ahead < n) {
                const auto v = static_cast<std::size_t>(order[i + 2 * ahead]);
                __builtin_prefetch(neighbour + offset[v]);
                if (offset[v + 1] - offset[v] > 16) __builtin_prefetch(neighbour + offset[v] + 16);
            }
            if (i + ahead < n) {  // the first entries of a long list: the walk finds the rest
                const auto v = static_cast<std::size_t>(order[i + ahead]);
                const std::size_t fetched = std::min<std::size_t>(offset[v + 1], offset[v] + 32);
                for (std::size_t k = offset[v]; k < fetched; ++k)
                    __builtin_prefetch(level + neighbour[k]);
            }
            const NodeId u = order[i];
            const std::size_t begin = offset[static_cast<std::size_t>(u)];
            const std::size_t end = offset[static_cast<std::size_t>(u) + 1];
            // An earlier node still in work holds -(j + 2) with j < i, so found + i + 1 lies in
            // [0, i]; a level lies above, a later node's position below. The walk keeps free
            // of branches, so that its reads overlap (earlier and later neighbours come in no
            // order: a branch on each would be mispredicted half the time); only when it met
            // a node in work does a second walk wait.
            const auto in_work = [i](std::int32_t found) {
                return static_cast<std::uint64_t>(std::int64_t{found} +
                                                  static_cast<std::int64_t>(i) + 1) < i + 1;
            };
            std::int32_t highest = -1;
            bool waits = false;
            for (std::size_t k = begin; k < end; ++k) {
                const std::int32_t found = load(static_cast<std::size_t>(neighbour[k]));
                waits |= in_work(found);
                highest = std::max(highest, found);
            }
            if (waits) {
                highest = -1;
                for (std::size_t k = begin; k < end; ++k) {
                    const auto v = static_cast<std::size_t>(neighbour[k]);
                    std::int32_t found = load(v);
                    if (in_work(found)) found = wait_for_level(v);
                    highest = std::max(highest, found);
                }
            }
            const auto found = static_cast<std::size_t>(highest) + 1;
            __atomic_store_n(level + static_cast<std::size_t>(u), static_cast<std::int32_t>(found),
                             __ATOMIC_RELAXED);
            if (level_entries.size() <= found) level_entries.resize(found + 1, 0);
            level_entries[found] += static_cast<std::uint64_t>(graph.degree(u));
            stop.tick(static_cast<std::uint64_t>(graph.degree(u)));
        }
    });
    worker.alone([&] {
        schedule.level_entries.clear();
        for (const std::vector<std::uint64_t>& own : entries_by_worker) {
            if (schedule.level_entries.size() < own.size())
                schedule.level_entries.resize(own.size(), 0);
            for (std::size_t l = 0; l < own.size(); ++l) schedule.level_entries[l] += own[l];
        }
        release(entries_by_worker);
    });
}

// The sweep order, then the levels, on the same workers: a call keeps its threads from start
// to end.
inline Schedule make_schedule(const GraphModel& graph, int threads, StopCheck& stop) {
    Schedule schedule;
    SortScratch sort_scratch;
    std::vector<std::vector<std::uint64_t>> entries_by_worker;
    Team team(threads);
    team.run(stop, [&](Worker& worker) {
        sort_sweep_order(graph, schedule.order, sort_scratch, worker);
        worker.alone([&] { sort_scratch = {}; });
        schedule_levels(graph, schedule, entries_by_worker, worker);
    });
    return schedule;
}

// How a run on a number of workers goes through a sweep.
struct Plan {
    struct Segment {
        std::size_t begin, end;  // of `nodes`
        bool shared;             // a level shared out, or a run of levels on worker 0
    };
    std::vector<NodeId> nodes;  // segment by segment
    std::vector<Segment> segments;
    bool one_thread = false;  // too little parallel work: sweep on worker 0 in sweep order
};

// A level is shared out from `level_entries` entries (0: 1024 per worker, and the graph is
// swept on one thread when the shared levels hold under half of all entries, the mean level
// under 8192, or the mean node under 4). A given threshold is taken as it stands, for tests of
// the schedule itself.
inline Plan make_plan(const Schedule& schedule, std::size_t entries, int workers,
                      std::uint64_t level_entries) {
    Plan plan;
    const bool automatic = level_entries == 0;
    if (automatic) level_entries = 1024 * static_cast<std::uint64_t>(workers);
    const std::size_t levels = schedule.level_entries.size();
    std::uint64_t shared_entries = 0;
    for (const std::uint64_t e : schedule.level_entries)
        if (e >= level_entries) shared_entries += e;
    // Below 4 entries per node a visit is too short to hide the transfer of its neighbours'
    // labels from the cores that wrote them: on 5000 paths of 400 nodes, 4 threads took 2-3x
    // as long as one, whose sweep order keeps a path's labels in its cache.
    const std::size_t nodes = schedule.order.size();
    if (workers <= 1 || levels == 0 ||
        (automatic &&
         (2 * shared_entries < entries || entries / levels < 8192 || entries < 4 * nodes))) {
        plan.one_thread = true;
        return plan;
    }
    // Segment of every level; consecutive small levels share one.
    std::vector<std::uint32_t> segment_of(levels);
    std::vector<std::size_t> size;
    for (std::size_t l = 0; l < levels; ++l) {
        const bool shared = schedule.level_entries[l] >= level_entries;
        if (l == 0 || shared || plan.segments.back().shared) {
            plan.segments.push_back({0, 0, shared});
            size.push_back(0);
        }
        segment_of[l] = static_cast<std::uint32_t>(plan.segments.size() - 1);
    }
    for (const std::int32_t l : schedule.level) ++size[segment_of[static_cast<std::size_t>(l)]];
    std::size_t at = 0;
    for (std::size_t s = 0; s < plan.segments.size(); ++s) {
        plan.segments[s].begin = plan.segments[s].end = at;
        at += size[s];
    }
    plan.nodes.resize(at);
    // A run of levels on worker 0 keeps the sweep order. A shared level may go in any order:
    // by id, so that nodes whose labels and flags share a cache line mostly go to one worker.
    const auto place = [&](NodeId u, bool shared) {
        Plan::Segment& segment = plan.segments[segment_of[static_cast<std::size_t>(
            schedule.level[static_cast<std::size_t>(u)])]];
        if (segment.shared == shared) plan.nodes[segment.end++] = u;
    };
    for (const NodeId u : schedule.order) place(u, false);
    for (NodeId u = 0; u < static_cast<NodeId>(schedule.order.size()); ++u) place(u, true);
    return plan;
}

}  // namespace orvi::detection
