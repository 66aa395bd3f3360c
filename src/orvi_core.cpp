// Python binding of the ORVI_Core engine: one class, its constructor and fit_predict.
#include "orvi_core.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "edge_input.hpp"
#include "refusal_messages.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_orvi_core, m) {
    py::class_<ORVI_Core> core(m, "ORVI_Core");
    core.def(py::init([](ORVI_Core::NodeId node_count, const EdgeInput& edges) {
            return new ORVI_Core(node_count, edges.view());
        }))
        .def("fit_predict", &ORVI_Core::fit_predict, py::arg("max_iter") = 50,
             py::call_guard<py::gil_scoped_release>());
    // Refused calls repeat their arguments in a few hundred characters at most.
    bound_refusals<ORVI_Core::NodeId, EdgeInput>(core, "__init__");
    bound_refusals<const ORVI_Core*, std::int32_t>(core, "fit_predict");
}
