// CommunityGraph: the engine of ORVI_Core on any number of threads, with the same results.
//
// The graph model is built on the given threads, and every detection run takes its own number
// of threads: seeding, the vote values and the sweeps are shared out (level_schedule.hpp). One
// thread runs the one-thread engine as it stands. Small graphs start no threads at all, since a
// team's start and its barriers would cost more than they save. The sweep order and the levels
// depend on the model alone and are computed once, by the first run on several threads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "detection.hpp"
#include "edge_list.hpp"
#include "graph_model.hpp"
#include "level_schedule.hpp"
#include "memory_budget.hpp"
#include "stop_check.hpp"

class CommunityGraph {
public:
    using NodeId = GraphModel::NodeId;

    // Fewer neighbour entries than this, and the work stays on the calling thread.
    static constexpr std::uint64_t default_threads_from = std::uint64_t{1} << 19;

    CommunityGraph(NodeId node_count, const EdgeList& edges, StopCheck& stop, int threads = 1,
                   std::uint64_t threads_from = default_threads_from)
        : graph_(node_count, edges, stop,
                 2 * std::uint64_t{edges.size} < threads_from ? 1 : threads) {}

    // Communities of every node by id, and the labels that each sweep changed; at most
    // max_iter sweeps. `level_entries` (0: the engine's choice) is where a level of the sweeps
    // starts to be shared out.
    detection::Detection detect(std::int32_t max_iter, int threads, StopCheck& stop,
                                std::uint64_t threads_from = default_threads_from,
                                std::uint64_t level_entries = 0) const {
        const auto n = static_cast<std::uint64_t>(graph_.num_nodes());
        if (graph_.entry_count() < threads_from) threads = 1;
        threads = std::max(threads, 1);
        // Beyond the one-thread run: the levels and the plan, and each further worker's tally.
        const std::uint64_t more =
            threads == 1 ? 0
                         : n * (3 * sizeof(std::int32_t) +
                                static_cast<std::uint64_t>(threads - 1) * sizeof(double));
        require_memory(detection::run_bytes(n, max_iter > 0 ? graph_.entry_count() : 0) + more,
                       "finding the communities of " + std::to_string(n) + " nodes");
        stop.report("sweeps", 0, static_cast<std::uint64_t>(std::max(max_iter, 0)));
        if (threads == 1) return detect_on_one_thread(max_iter, stop);
        if (max_iter <= 0)  // seeding alone needs no schedule
            return detection::detect(graph_, detection::Schedule{}, max_iter, threads, 0, stop);
        const detection::Schedule& levels = schedule(threads, stop);
        if (level_entries == 0) threads = useful_workers(levels, threads);
        return detection::detect(graph_, levels, max_iter, threads, level_entries, stop);
    }

    const GraphModel& graph() const { return graph_; }

private:
    detection::Detection detect_on_one_thread(std::int32_t max_iter, StopCheck& stop) const {
        detection::Detection result;
        result.membership = detection::seed_labels(graph_, stop);
        if (max_iter > 0) {
            const std::vector<NodeId> order = detection::sweep_order(graph_);
            result.changes = detection::propagate(graph_, result.membership, order, max_iter, stop);
        }
        detection::compact(result.membership);
        return result;
    }

    // Workers beyond one per 4096 entries of the mean level add more barrier time than they
    // save (measured on graphs of 10^6 edges: 15 workers were slower than 10).
    int useful_workers(const detection::Schedule& levels, int threads) const {
        const std::uint64_t mean =
            graph_.entry_count() / std::max<std::size_t>(levels.level_entries.size(), 1);
        return static_cast<int>(
            std::clamp<std::uint64_t>(mean / 4096, 2, static_cast<std::uint64_t>(threads)));
    }

    // Computed by the first run that needs it; the others wait for it. A run stopped while it
    // computes leaves it to the next. (A mutex and a flag rather than std::call_once, whose
    // state after an exception some thread sanitizers misread as a call still running.)
    const detection::Schedule& schedule(int threads, StopCheck& stop) const {
        const std::lock_guard<std::mutex> lock(schedule_mutex_);
        if (!scheduled_) {
            schedule_ = detection::make_schedule(graph_, threads, stop);
            scheduled_ = true;
        }
        return schedule_;
    }

    GraphModel graph_;
    mutable std::mutex schedule_mutex_;
    mutable bool scheduled_ = false;
    mutable detection::Schedule schedule_;
};
