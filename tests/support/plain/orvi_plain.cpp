// The plain reference engine, bound exactly like the module so both can be called alike.
#include "orvi_plain.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

PYBIND11_MODULE(_orvi_plain, m) {
    py::class_<plain::ORVI_Core>(m, "ORVI_Core")
        .def(py::init<plain::ORVI_Core::NodeId, const std::vector<plain::ORVI_Core::Edge>&>())
        .def("fit_predict", &plain::ORVI_Core::fit_predict, py::arg("max_iter") = 50,
             py::call_guard<py::gil_scoped_release>());
}
