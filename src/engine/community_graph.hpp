// CommunityGraph: the engine behind both extension modules. A graph model built once, on any
// number of threads, and detection runs on it that each take their own number of threads, all
// with the same results bit for bit. One thread runs on the calling thread alone, and so do
// small graphs, since a team's start and its barriers would cost more than they save. The sweep
// order and the levels depend on the model alone and are computed once, by the first run on
// several threads.
//
// The object never changes after construction but for that schedule, which is guarded, so any
// number of threads may run detect on it at once. Long work polls the caller's stop check
// (stop_check.hpp), which may throw to stop it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "detection.hpp"
#include "edge_pairs.hpp"
#include "graph_builder.hpp"
#include "graph_model.hpp"
#include "level_schedule.hpp"
#include "memory_budget.hpp"
#include "stop_check.hpp"

namespace orvi {

class CommunityGraph {
public:
    using NodeId = GraphModel::NodeId;

    // Fewer neighbour entries than this, and the work stays on the calling thread.
    static constexpr std::uint64_t default_threads_from = std::uint64_t{1} << 19;

    // Refuses, before anything is built, a graph whose nodes alone cannot fit, in the model and in
    // any run of detect() on it: the build checks its own peak only, and a file may declare 10^9
    // nodes and one pair, whose build fits where no run does and would be paid for in full before
    // the run's check refused it.
    static void require_node_memory(NodeId node_count) {
        const auto n = static_cast<std::uint64_t>(std::max<NodeId>(node_count, 0));
        const std::uint64_t model = (n + 1) * sizeof(GraphModel::EntryIndex) + n * sizeof(double);
        require_memory(model + n * detection::bytes_per_node,
                       "finding the communities of " + std::to_string(n) + " nodes");
    }

    // Builds the model on `threads` threads: O(m log d + the weighing), see graph_builder.hpp.
    CommunityGraph(NodeId node_count, const EdgePairs& edges, StopCheck& stop, int threads = 1,
                   std::uint64_t threads_from = default_threads_from)
        : graph_(GraphBuilder::build(node_count, edges, stop,
                                     2 * std::uint64_t{edges.size} < threads_from ? 1 : threads)) {}

    // Communities of every node by id, and the labels that each sweep changed; at most
    // max_iter sweeps. `level_entries` (0: the engine's choice) is where a level of the sweeps
    // starts to be shared out. Cost: see detection.hpp.
    detection::Detection detect(std::int32_t max_iter, int threads, StopCheck& stop,
                                std::uint64_t threads_from = default_threads_from,
                                std::uint64_t level_entries = 0) const {
        if (graph_.entry_count() < threads_from) threads = 1;
        threads = std::max(threads, 1);
        detection::require_detection_memory(graph_, max_iter, threads);
        stop.report("sweeps", 0, static_cast<std::uint64_t>(std::max(max_iter, 0)));
        const detection::Schedule* levels = nullptr;
        if (threads > 1 && max_iter > 0) {  // seeding alone needs no schedule
            levels = &schedule(threads, stop);
            if (level_entries == 0) threads = useful_workers(*levels, threads);
        }
        return detection::detect(graph_, max_iter, threads, levels, level_entries, stop);
    }

    const GraphModel& graph() const { return graph_; }

private:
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

}  // namespace orvi
