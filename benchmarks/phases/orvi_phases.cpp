// Benchmark-only module: detection timed phase by phase. It runs the steps of detection::detect
// (detection.hpp) one after another on one team, with a barrier and a clock reading after each,
// so that the seconds of the sweep order, the levels, the seeding, the vote values and the
// sweeps can be set side by side. The order and the levels are timed on one thread too, though
// a run on one thread needs no levels, so that their scaling can be read. The engine's sources
// come from the folder it is compiled against, which may be an older revision's, so that one
// driver times several revisions in one run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/community_graph.hpp"

#ifndef PHASES_MODULE
#define PHASES_MODULE _orvi_phases
#endif

namespace py = pybind11;

// The engine of any revision: older ones have no namespace and name the pairs' view EdgeList.
// Only the revision's src folder is on the include path, so that the test below sees its files.
namespace orvi {}
using namespace orvi;  // NOLINT(google-build-using-namespace)
#if __has_include("engine/edge_pairs.hpp")
using Pairs = EdgePairs;
#else
using Pairs = EdgeList;
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Graph {
    std::unique_ptr<CommunityGraph> graph;
};

Graph build(std::int32_t node_count, const py::array_t<std::int32_t, py::array::c_style>& pairs,
            int threads) {
    if (pairs.ndim() != 2 || pairs.shape(1) != 2) throw py::value_error("pairs: an (m, 2) array");
    const auto* data = reinterpret_cast<const Pairs::Edge*>(pairs.data());
    const Pairs list{static_cast<std::size_t>(pairs.shape(0)),
                     [](const void* source, std::size_t begin, std::size_t, Pairs::Edge*) {
                         return static_cast<const Pairs::Edge*>(source) + begin;
                     },
                     data};
    py::gil_scoped_release release;
    StopCheck never;
    return Graph{std::make_unique<CommunityGraph>(node_count, list, never, threads, 0)};
}

// Revisions whose sweeps keep their own copy of the labels hand them back at the end.
template <class Sweeps>
auto copy_back(Sweeps& sweeps, std::vector<std::int32_t>& labels, int)
    -> decltype(sweeps.copy_labels(labels), void()) {
    sweeps.copy_labels(labels);
}
template <class Sweeps>
void copy_back(Sweeps&, std::vector<std::int32_t>&, long) {}

template <class Sweeps>
constexpr auto keeps_own_labels(int)
    -> decltype(std::declval<Sweeps&>().copy_labels(std::declval<std::vector<std::int32_t>&>()),
                true) {
    return true;
}
template <class Sweeps>
constexpr bool keeps_own_labels(long) {
    return false;
}

// Seconds per phase of one run of at most max_iter sweeps on `threads` workers (1: the
// one-thread path, which sorts its own order), with the labels changed per sweep and the
// membership (compacted), for the driver to compare across revisions.
py::dict phases(const Graph& built, std::int32_t max_iter, int threads) {
    using namespace detection;
    const GraphModel& graph = built.graph->graph();
    std::vector<std::pair<std::string, double>> seconds;
    Detection result;
    {
        py::gil_scoped_release release;
        StopCheck never;
        Clock::time_point at = Clock::now();
        const auto lap = [&](const char* phase) {
            const Clock::time_point now = Clock::now();
            seconds.emplace_back(phase, std::chrono::duration<double>(now - at).count());
            at = now;
        };
        // The schedule as make_schedule finds it (level_schedule.hpp), a clock reading between
        // the order and the levels. Revisions differ in how the levels are called: on worker 0
        // alone with its stop check, or on every worker with a scratch they share.
        Schedule schedule;
        {
            SortScratch scratch;
            std::vector<std::vector<std::uint64_t>> entries_by_worker;
            Team team(threads);
            team.run(never, [&](Worker& worker) {
                sort_sweep_order(graph, schedule.order, scratch, worker);
                worker.barrier();
                if (worker.index() == 0) lap("order");
                const auto levels = [&](auto find) {
                    using Find = decltype(find);
                    if constexpr (std::is_invocable_v<Find, const GraphModel&, Schedule&,
                                                      StopCheck&>) {
                        worker.alone([&] { find(graph, schedule, worker.stop()); });
                    } else {
                        worker.alone([&] { scratch = {}; });
                        find(graph, schedule, entries_by_worker, worker);
                    }
                };
                levels(&schedule_levels);
                worker.barrier();
                if (worker.index() == 0) lap("levels");
            });
        }
        if (threads > 1) {
            // The workers that CommunityGraph::detect keeps for the sweeps.
            const std::uint64_t mean =
                graph.entry_count() / std::max<std::size_t>(schedule.level_entries.size(), 1);
            threads = static_cast<int>(
                std::clamp<std::uint64_t>(mean / 4096, 2, static_cast<std::uint64_t>(threads)));
        }
        const Plan plan =
            threads > 1 ? make_plan(schedule, graph.entry_count(), threads, 0) : Plan{{}, {}, true};
        if (threads > 1) lap("plan");
        std::vector<double> influence;
        BigArray<double> vote_value;
        std::unique_ptr<Sweeps> sweeps;
        std::vector<std::uint64_t> changed_by(static_cast<std::size_t>(threads));
        Team team(threads);
        team.run(never, [&](Worker& worker) {
            const auto mark = [&](const char* phase) {
                worker.barrier();
                if (worker.index() == 0) lap(phase);
            };
            seed_labels(graph, result.membership, worker);
            mark("seeding");
            // As detect() does: revisions whose sweeps copy the labels set them up before the
            // vote values, the others after.
            const auto set_up = [&] {
                sweeps = std::make_unique<Sweeps>(graph, result.membership, vote_value);
            };
            if (keeps_own_labels<Sweeps>(0)) worker.alone(set_up);
            vote_values(graph, influence, vote_value, worker);
            if (!keeps_own_labels<Sweeps>(0)) worker.alone(set_up);
            mark("votes");
            sweep(graph, schedule.order, plan, max_iter, *sweeps, result.changes, changed_by,
                  worker);
            worker.alone([&] { copy_back(*sweeps, result.membership, 0); });
            mark("sweeps");
        });
    }
    compact(result.membership);
    py::dict out;
    for (const auto& [phase, s] : seconds) out[py::str(phase)] = s;
    out["changes"] = result.changes;
    out["membership"] = py::bytes(reinterpret_cast<const char*>(result.membership.data()),
                                  result.membership.size() * sizeof(NodeId));
    return out;
}

}  // namespace

PYBIND11_MODULE(PHASES_MODULE, m) {
    const py::class_<Graph> graph(m, "Graph");
    m.def("build", &build, py::arg("node_count"), py::arg("pairs"), py::arg("threads"));
    m.def("phases", &phases, py::arg("graph"), py::arg("max_iter"), py::arg("threads"));
    m.def("entries", [](const Graph& g) { return g.graph->graph().entry_count(); });
    // The door itself, for the peak memory of a run: CommunityGraph::detect, its changes.
    m.def(
        "detect",
        [](const Graph& g, std::int32_t max_iter, int threads) {
            const py::gil_scoped_release release;
            StopCheck never;
            return g.graph->detect(max_iter, threads, never).changes;
        },
        py::arg("graph"), py::arg("max_iter"), py::arg("threads"));
}
