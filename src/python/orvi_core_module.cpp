// The module _orvi_core: one class, ORVI_Core, its constructor and fit_predict.
//
// The constructor builds the graph with the GIL held; fit_predict releases it while the engine
// runs. Both let Ctrl-C through: the engine polls a stop check that runs Python's signal
// handlers (polling.hpp), and a raised KeyboardInterrupt unwinds the engine. The result dict is
// built directly in the iteration order of the engine's result map, without building the map.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatch_guard.hpp"
#include "edge_input.hpp"
#include "engine/memory_budget.hpp"
#include "engine/orvi_core.hpp"
#include "engine/result_order.hpp"
#include "initialised_only.hpp"
#include "polling.hpp"

using orvi::for_each_in_result_order;
using orvi::ORVI_Core;
using orvi::require_memory;
using orvi::StopCheck;

namespace py = pybind11;

// An ORVI_Core that Python made without its constructor has no engine: its methods refuse it.
namespace pybind11::detail {
template <>
struct type_caster<ORVI_Core> : InitialisedOnly<ORVI_Core> {
    type_caster() : InitialisedOnly("construct it as ORVI_Core(node_count, edges)") {}
};
}  // namespace pybind11::detail

namespace {

using NodeId = ORVI_Core::NodeId;

// A dict entry with its two ints, measured on CPython 3.13: about 100 bytes, rounded up.
constexpr std::uint64_t dict_bytes_per_node = 128;

std::unique_ptr<ORVI_Core> build(NodeId node_count, const EdgeInput& edges) {
    polling::Polling polling;
    return std::make_unique<ORVI_Core>(node_count, edges.view(), polling.stop());
}

// A new dict from node id to label, in the result map's iteration order.
py::typing::Dict<py::int_, py::int_> to_dict(const std::vector<NodeId>& labels, StopCheck& stop) {
    auto result = py::reinterpret_steal<py::dict>(PyDict_New());
    if (!result) throw py::error_already_set();
    for_each_in_result_order(static_cast<NodeId>(labels.size()), [&](NodeId id) {
        // Failures raise the Python error itself: MemoryError when memory runs out.
        const auto key = py::reinterpret_steal<py::object>(PyLong_FromLong(id));
        if (!key) throw py::error_already_set();
        const auto label = py::reinterpret_steal<py::object>(
            PyLong_FromLong(labels[static_cast<std::size_t>(id)]));
        if (!label) throw py::error_already_set();
        if (PyDict_SetItem(result.ptr(), key.ptr(), label.ptr()) != 0)
            throw py::error_already_set();
        stop.tick();
    });
    return result;
}

py::typing::Dict<py::int_, py::int_> fit_predict(const ORVI_Core& engine, std::int32_t max_iter) {
    const auto n = static_cast<std::uint64_t>(engine.graph().num_nodes());
    require_memory(n * dict_bytes_per_node, "a dict of " + std::to_string(n) + " nodes");
    polling::Polling polling;
    std::vector<NodeId> labels;
    {
        py::gil_scoped_release release;
        labels = engine.membership(max_iter, polling.stop());
    }
    return to_dict(labels, polling.stop());
}

}  // namespace

PYBIND11_MODULE(_orvi_core, m) {
    py::class_<ORVI_Core> core(m, "ORVI_Core");
    core.def(py::init(&build)).def("fit_predict", &fit_predict, py::arg("max_iter") = 50);
    // Refused calls repeat their arguments in a few hundred characters at most.
    bound_refusals<NodeId, EdgeInput>(core, "__init__");
    bound_refusals<const ORVI_Core*, std::int32_t>(core, "fit_predict");
}
