// Community detection on a graph model: one pipeline for one thread and for many.
//
//   1. seeding (seeding.hpp): every node's seed label is the root of its attachments;
//   2. at most max_iter sweeps of label propagation (propagation.hpp) in sweep order, weakest
//      node first (strength_order.hpp), stopping after a sweep that changes nothing;
//   3. compaction: the labels renumbered 0, 1, 2, ... in order of first appearance by
//      ascending node id.
// On one thread the steps run on the calling thread, in sweep order. On several, a team of
// workers shares each step out; the sweeps go level by level (level_schedule.hpp), which gives
// every node exactly the labels of the one-thread sweep. Every step is the same code on one
// thread and on many, so both give the same result bit for bit.
//
// Cost: O(n log n + m) per run plus O(m) per sweep; memory: detection_bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "big_array.hpp"
#include "graph_model.hpp"
#include "level_schedule.hpp"
#include "memory_budget.hpp"
#include "propagation.hpp"
#include "run.hpp"
#include "seeding.hpp"
#include "stop_check.hpp"
#include "strength_order.hpp"
#include "thread_team.hpp"
#include "vote_tally.hpp"

namespace orvi::detection {

// What a run finds: every node's community, and how many labels each sweep changed.
struct Detection {
    std::vector<NodeId> membership;
    std::vector<std::uint64_t> changes;
};

// Per node, on one worker whatever the sweeps: sweep order, labels, relabelling, influence, the
// tally's flat scores, the stale flags.
constexpr std::uint64_t bytes_per_node =
    3 * sizeof(NodeId) + 2 * sizeof(double) + 1 + sizeof(double);

// Bytes that one run on `threads` workers needs at its peak.
inline std::uint64_t detection_bytes(const GraphModel& graph, std::int32_t max_iter, int threads) {
    const auto n = static_cast<std::uint64_t>(graph.num_nodes());
    const std::uint64_t entries = max_iter > 0 ? graph.entry_count() : 0;
    // Per entry: the vote values.
    const std::uint64_t one_thread = n * bytes_per_node + entries * sizeof(double);
    // Beyond it, on several threads: the levels and the plan, and each further worker's tally.
    const std::uint64_t more = threads <= 1
                                   ? 0
                                   : n * (3 * sizeof(std::int32_t) +
                                          static_cast<std::uint64_t>(threads - 1) * sizeof(double));
    return one_thread + more;
}

// Refuses, before anything is allocated, a run whose memory cannot be had.
inline void require_detection_memory(const GraphModel& graph, std::int32_t max_iter, int threads) {
    require_memory(detection_bytes(graph, max_iter, threads),
                   "finding the communities of " + std::to_string(graph.num_nodes()) + " nodes");
}

// Labels renumbered 0, 1, 2, ... in order of first appearance by ascending id. Labels are
// node ids, so a flat array serves as the relabelling.
inline void compact(std::vector<NodeId>& labels) {
    std::vector<NodeId> relabel(labels.size(), -1);
    NodeId next = 0;
    for (NodeId& label : labels) {
        NodeId& compact_label = relabel[static_cast<std::size_t>(label)];
        if (compact_label < 0) compact_label = next++;
        label = compact_label;
    }
}

// The sweeps of one run: until one changes nothing or max_iter sweeps have run. Every worker
// calls it; worker 0 records how many labels each sweep changed.
inline void sweep(const GraphModel& graph, const std::vector<NodeId>& order, const Plan& plan,
                  std::int32_t max_iter, Sweeps& sweeps, std::vector<std::uint64_t>& changes,
                  std::vector<std::uint64_t>& changed_by, Worker& worker) {
    const auto sweep_count = static_cast<std::size_t>(max_iter);
    StopCheck& stop = worker.stop();
    if (plan.one_thread && worker.index() != 0) return;  // worker 0 sweeps alone
    VoteTally tally(as_size(graph.num_nodes()));
    const auto visit_all = [&](const NodeId* first, const NodeId* last, const NodeId* horizon) {
        return sweeps.visit_run(first, last, horizon, tally, stop);
    };
    for (std::size_t done = 0; done < sweep_count;) {
        std::uint64_t changed = 0;
        if (plan.one_thread) {
            changed =
                visit_all(order.data(), order.data() + order.size(), order.data() + order.size());
        } else {
            const NodeId* const nodes = plan.nodes.data();
            for (const Plan::Segment& segment : plan.segments) {
                if (segment.shared) {
                    worker.share(
                        segment.begin, segment.end, 32, [&](std::size_t first, std::size_t last) {
                            changed += visit_all(nodes + first, nodes + last, nodes + segment.end);
                        });
                } else {
                    if (worker.index() == 0)
                        changed += visit_all(nodes + segment.begin, nodes + segment.end,
                                             nodes + segment.end);
                    worker.barrier();
                }
            }
            // Every sweep has passed a barrier since the counts of the one before were read.
            changed_by[static_cast<std::size_t>(worker.index())] = changed;
            worker.barrier();
            changed = 0;
            for (const std::uint64_t count : changed_by) changed += count;
        }
        ++done;
        if (worker.index() == 0) {
            changes.push_back(changed);
            // Once they converge the sweeps are all done: the count ends there, not at the cap.
            stop.report("sweeps", done, changed == 0 ? done : sweep_count);
        }
        if (changed == 0) return;
    }
}

// A run on `threads` workers (1: the calling thread alone). `schedule` holds the sweep order
// and the levels when a caller keeps them across runs; without one, the run sorts the order
// itself and sweeps on one worker. `level_entries` is where a level starts to be shared out
// (0: the engine's choice; see make_plan).
inline Detection detect(const GraphModel& graph, std::int32_t max_iter, int threads,
                        const Schedule* schedule, std::uint64_t level_entries, StopCheck& stop) {
    Detection result;
    const bool sweeping = max_iter > 0;
    const Plan plan = sweeping && schedule != nullptr
                          ? make_plan(*schedule, graph.entry_count(), threads, level_entries)
                          : Plan{{}, {}, true};
    std::vector<NodeId> own_order;
    SortScratch sort_scratch;
    std::vector<double> influence;
    BigArray<double> vote_value;
    std::unique_ptr<Sweeps> sweeps;
    std::vector<std::uint64_t> changed_by(static_cast<std::size_t>(std::max(threads, 1)));

    Team team(threads);
    team.run(stop, [&](Worker& worker) {
        seed_labels(graph, result.membership, worker);
        if (!sweeping) return;
        if (schedule == nullptr) sort_sweep_order(graph, own_order, sort_scratch, worker);
        worker.alone(
            [&] { sweeps = std::make_unique<Sweeps>(graph, result.membership, vote_value); });
        vote_values(graph, influence, vote_value, worker);
        const std::vector<NodeId>& order = schedule != nullptr ? schedule->order : own_order;
        sweep(graph, order, plan, max_iter, *sweeps, result.changes, changed_by, worker);
        worker.alone([&] {
            release(vote_value);
            sweeps->copy_labels(result.membership);
        });
    });
    compact(result.membership);
    return result;
}

}  // namespace orvi::detection
