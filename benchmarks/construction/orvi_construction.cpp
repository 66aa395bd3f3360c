// Benchmark-only module: construction pass by pass. `engine_passes` builds the engine's model
// (graph_builder.hpp) from an (m, 2) int32 array read in place and times each of its passes
// through the progress reports it makes; `kernel_passes` runs the plain kernels of the same
// passes (kernels.hpp) on the same array, in the ways its options choose. Both hand back their
// times and the bits of what they computed, so that the benchmark can check that they computed
// the same thing.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/graph_builder.hpp"
#include "kernels.hpp"

using orvi::BigArray;
using orvi::EdgePairs;
using orvi::GraphBuilder;
using orvi::GraphModel;
using orvi::StopCheck;

namespace py = pybind11;

namespace {

using Clock = std::chrono::steady_clock;

// FNV-1a over the bytes of an array: enough to tell two results apart.
template <class T>
std::uint64_t bits_of(const T* values, std::size_t count) {
    std::uint64_t hash = 1469598103934665603ULL;
    const auto* bytes = reinterpret_cast<const unsigned char*>(values);
    for (std::size_t k = 0; k < count * sizeof(T); ++k) hash = (hash ^ bytes[k]) * 1099511628211ULL;
    return hash;
}

EdgePairs in_place(const py::array_t<std::int32_t, py::array::c_style>& pairs) {
    if (pairs.ndim() != 2 || pairs.shape(1) != 2) throw std::invalid_argument("an (m, 2) array");
    return {static_cast<std::size_t>(pairs.shape(0)),
            [](const void* data, std::size_t begin, std::size_t, EdgePairs::Edge*) {
                return static_cast<const EdgePairs::Edge*>(data) + begin;
            },
            pairs.data()};
}

// Records the time of every pass that the build reports.
struct PassClock {
    StopCheck* stop = nullptr;
    std::vector<double> marks;  // seconds since the start, one per pass reported
    Clock::time_point start = Clock::now();
    static void on_report(void* context) {
        auto& clock = *static_cast<PassClock*>(context);
        const StopCheck::Progress& progress = clock.stop->progress();
        if (!progress.staged || progress.done != clock.marks.size() + 1) return;
        clock.marks.push_back(std::chrono::duration<double>(Clock::now() - clock.start).count());
    }
};

template <class Graph>
py::dict results(const Graph& g, double threshold, const std::vector<std::string>& names,
                 const std::vector<double>& seconds) {
    py::dict out;
    py::dict times;
    for (std::size_t k = 0; k < names.size(); ++k) times[names[k].c_str()] = seconds[k];
    out["seconds"] = times;
    out["offsets"] = bits_of(g.offsets.data(), g.offsets.size());
    out["neighbours"] = bits_of(g.neighbours.data(), g.neighbours.size());
    out["weights"] = bits_of(g.weights.data(), g.weights.size());
    out["strengths"] = bits_of(g.strengths.data(), g.strengths.size());
    out["threshold"] = bits_of(&threshold, 1);
    return out;
}

struct ModelView {
    const BigArray<GraphModel::EntryIndex>& offsets;
    const BigArray<GraphModel::NodeId>& neighbours;
    const BigArray<double>& weights;
    const BigArray<double>& strengths;
};

py::dict engine_passes(std::int32_t node_count,
                       const py::array_t<std::int32_t, py::array::c_style>& pairs, int threads) {
    const EdgePairs edges = in_place(pairs);
    PassClock clock;
    StopCheck stop(&PassClock::on_report, &clock);
    clock.stop = &stop;
    GraphModel model;
    {
        py::gil_scoped_release release;
        clock.start = Clock::now();
        model = GraphBuilder::build(node_count, edges, stop, threads);
    }
    std::vector<double> seconds;
    double previous = 0.0;
    for (const double mark : clock.marks) {
        seconds.push_back(mark - previous);
        previous = mark;
    }
    seconds.resize(5, 0.0);
    return results(
        ModelView{model.offsets(), model.neighbours(), model.weights(), model.strengths()},
        model.weight_threshold(), {"count", "lists", "weights", "strengths", "threshold"}, seconds);
}

py::dict kernel_passes(std::int32_t node_count,
                       const py::array_t<std::int32_t, py::array::c_style>& pairs, int threads,
                       std::size_t marks_ahead, bool presence_bits, bool transpose,
                       std::size_t merge_below, std::size_t filter_below, std::size_t mirror_ahead,
                       std::size_t gather_ahead) {
    const EdgePairs edges = in_place(pairs);
    kernels::Graph g;
    std::vector<double> seconds;
    {
        py::gil_scoped_release release;
        seconds = kernels::build(
            node_count, static_cast<const EdgePairs::Edge*>(edges.source), edges.size, threads, g,
            kernels::Options{marks_ahead, presence_bits, transpose, merge_below, filter_below,
                             mirror_ahead, gather_ahead});
    }
    return results(g, g.threshold, {"count", "lists", "weights", "strengths", "threshold"},
                   seconds);
}

}  // namespace

PYBIND11_MODULE(_orvi_construction, m) {
    m.def("engine_passes", &engine_passes, py::arg("node_count"), py::arg("pairs"),
          py::arg("threads"));
    m.def("kernel_passes", &kernel_passes, py::arg("node_count"), py::arg("pairs"),
          py::arg("threads"), py::arg("marks_ahead") = 0, py::arg("presence_bits") = false,
          py::arg("transpose") = false, py::arg("merge_below") = 0, py::arg("filter_below") = 0,
          py::arg("mirror_ahead") = 0, py::arg("gather_ahead") = 0);
}
