// Benchmark-only module: what polling for Ctrl-C costs. It exposes the engine twice, with the
// same argument reading (EdgeInput) and the same construction and detection:
//   - Polled: the installed module's own constructor and fit_predict, compiled from its source
//     file (src/python/orvi_core_module.cpp is included whole, its module definition renamed out of the way),
//     so the stop checks and the GIL taking are exactly the module's and follow its changes;
//   - Unpolled: the same steps, the result dict included, with an empty StopCheck.
// Both run the same compiled engine, so the difference between them is the polling alone. The
// work counting of StopCheck::tick happens in both and is not part of that difference.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

// Every pybind11 header that the module's source includes is read above; from here on, its
// PYBIND11_MODULE defines an unused function instead of a second module init.
#pragma push_macro("PYBIND11_MODULE")
#undef PYBIND11_MODULE
#define PYBIND11_MODULE(name, variable) \
    [[maybe_unused]] static void unused_module_definition_##name(pybind11::module_& variable)
#include "orvi_core_module.cpp"
#undef PYBIND11_MODULE
#pragma pop_macro("PYBIND11_MODULE")

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

using orvi::ORVI_Core;
using orvi::require_memory;
using orvi::StopCheck;

namespace {

struct Polled {
    std::unique_ptr<ORVI_Core> engine;
};

struct Unpolled {
    std::unique_ptr<ORVI_Core> engine;
};

Unpolled build_unpolled(NodeId node_count, const EdgeInput& edges) {
    StopCheck stop;
    return {std::make_unique<ORVI_Core>(node_count, edges.view(), stop)};
}

py::typing::Dict<py::int_, py::int_> fit_predict_unpolled(const ORVI_Core& engine,
                                                          std::int32_t max_iter) {
    const auto n = static_cast<std::uint64_t>(engine.graph().num_nodes());
    require_memory(n * dict_bytes_per_node, "a dict of " + std::to_string(n) + " nodes");
    StopCheck stop;
    std::vector<NodeId> labels;
    {
        py::gil_scoped_release release;
        labels = engine.membership(max_iter, stop);
    }
    return to_dict(labels, stop);
}

// Seconds per call of the module's stop check function, as the engine calls it: with the GIL
// held (construction) or from a thread that released it (fit_predict).
double seconds_per_stop_call(std::int64_t calls, bool gil_released) {
    const auto start = StopCheck::Clock::now();
    if (gil_released) {
        py::gil_scoped_release release;
        for (std::int64_t k = 0; k < calls; ++k) polling::run_signal_handlers_without_gil(nullptr);
    } else {
        for (std::int64_t k = 0; k < calls; ++k) polling::run_signal_handlers(nullptr);
    }
    const std::chrono::duration<double> spent = StopCheck::Clock::now() - start;
    return spent.count() / static_cast<double>(calls);
}

// Seconds per read of the clock that the stop check reads every StopCheck::interval units.
double seconds_per_clock_read(std::int64_t reads) {
    StopCheck::Clock::rep sink = 0;
    const auto start = StopCheck::Clock::now();
    for (std::int64_t k = 0; k < reads; ++k)
        sink += StopCheck::Clock::now().time_since_epoch().count();
    const std::chrono::duration<double> spent = StopCheck::Clock::now() - start;
    volatile StopCheck::Clock::rep keep = sink;  // the reads are not optimised away
    (void)keep;
    return spent.count() / static_cast<double>(reads);
}

}  // namespace

PYBIND11_MODULE(_orvi_stopcheck, m) {
    m.doc() = "The engine with and without polling for Ctrl-C (benchmark only).";
    py::class_<Polled>(m, "Polled")
        .def(py::init([](NodeId node_count, const EdgeInput& edges) {
            return Polled{build(node_count, edges)};
        }))
        .def(
            "fit_predict",
            [](const Polled& self, std::int32_t max_iter) {
                return fit_predict(*self.engine, max_iter);
            },
            py::arg("max_iter") = 50);
    m.def("seconds_per_stop_call", &seconds_per_stop_call, py::arg("calls"),
          py::arg("gil_released"));
    m.def("seconds_per_clock_read", &seconds_per_clock_read, py::arg("reads"));
    m.attr("poll_interval_units") = StopCheck::interval;
    m.attr("poll_period_seconds") = std::chrono::duration<double>(StopCheck::period).count();
    py::class_<Unpolled>(m, "Unpolled")
        .def(py::init(&build_unpolled))
        .def(
            "fit_predict",
            [](const Unpolled& self, std::int32_t max_iter) {
                return fit_predict_unpolled(*self.engine, max_iter);
            },
            py::arg("max_iter") = 50);
}
