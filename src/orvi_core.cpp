// Python binding of the ORVI_Core engine: one class, its constructor and fit_predict.
#include "orvi_core.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

PYBIND11_MODULE(_orvi_core, m) {
    py::class_<ORVI_Core>(m, "ORVI_Core")
        .def(py::init<ORVI_Core::NodeId, const std::vector<ORVI_Core::Edge>&>())
        .def("fit_predict", &ORVI_Core::fit_predict, py::arg("max_iter") = 50,
             py::call_guard<py::gil_scoped_release>());
}
