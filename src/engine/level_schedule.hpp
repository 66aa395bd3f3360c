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
// Cost: the levels O(n + m) once per graph, a plan O(n) per run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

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

// Every node's level, in one pass over the sweep order: each node's neighbours visited before
// it have their levels already. The pass is memory-bound, not compute-bound, so it runs on one
// thread and fetches the lists of the nodes a little ahead; shared out frontier by frontier it
// measured slower, its atomic counts bouncing between the cores.
inline void schedule_levels(const GraphModel& graph, Schedule& schedule, StopCheck& stop) {
    schedule.level.assign(as_size(graph.num_nodes()), -1);  // -1: not visited yet
    const NodeId* const neighbour = graph.neighbours().data();
    const GraphModel::EntryIndex* const offset = graph.offsets().data();
    const std::vector<NodeId>& order = schedule.order;
    constexpr std::size_t ahead = 16;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + 2 * ahead < order.size()) __builtin_prefetch(offset + order[i + 2 * ahead]);
        if (i + ahead < order.size()) __builtin_prefetch(neighbour + offset[order[i + ahead]]);
        const NodeId u = order[i];
        std::int32_t highest = -1;
        for (std::size_t k = graph.offset(u); k < graph.offset(u + 1); ++k)
            highest = std::max(highest, schedule.level[static_cast<std::size_t>(neighbour[k])]);
        const auto level = static_cast<std::size_t>(highest) + 1;
        schedule.level[static_cast<std::size_t>(u)] = static_cast<std::int32_t>(level);
        if (schedule.level_entries.size() <= level) schedule.level_entries.push_back(0);
        schedule.level_entries[level] += static_cast<std::uint64_t>(graph.degree(u));
        stop.tick(static_cast<std::uint64_t>(graph.degree(u)));
    }
}

// The workers that sorted the order wait while worker 0 finds the levels: a call keeps its
// threads from start to end.
inline Schedule make_schedule(const GraphModel& graph, int threads, StopCheck& stop) {
    Schedule schedule;
    SortScratch scratch;
    Team team(threads);
    team.run(stop, [&](Worker& worker) {
        sort_sweep_order(graph, schedule.order, scratch, worker);
        worker.alone([&] { schedule_levels(graph, schedule, worker.stop()); });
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
