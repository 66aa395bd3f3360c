// The graph of a file as Python sees it: `EdgeFile` with its `names` (a sequence of str made
// one at a time on access) and its `edges` (an (m, 2) int32 buffer that numpy.asarray views in
// place), and `NodeNames` built from any sequence of str for the writer.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <string>

#include "engine_parts.hpp"
#include "files/edge_file.hpp"

using orvi::EdgeFile;
using orvi::EdgePairs;
using orvi::NodeNames;

namespace py = pybind11;

namespace {

// The pairs of an EdgeFile lent out as an (m, 2) int32 buffer; holds the file alive.
struct EdgeArray {
    std::shared_ptr<const EdgeFile> file;
};

py::str name_at(const NodeNames& names, py::ssize_t i) {
    const auto size = static_cast<py::ssize_t>(names.size());
    if (i < 0) i += size;
    if (i < 0 || i >= size) throw py::index_error("node index out of range");
    NodeNames::Spelling spelling;
    const std::string_view name = names.name(static_cast<std::size_t>(i), spelling);
    return {name.data(), name.size()};
}

}  // namespace

void bind_edge_file(py::module_& m) {
    py::class_<NodeNames, std::shared_ptr<NodeNames>>(m, "NodeNames")
        .def(py::init([](const py::iterable& names) {
                 auto built = std::make_shared<NodeNames>();
                 for (const py::handle name : names) built->push_back(py::cast<std::string>(name));
                 return built;
             }),
             py::arg("names"), "The names of nodes 0, 1, 2, ... from an iterable of str.")
        .def("__len__", &NodeNames::size)
        .def("__getitem__", &name_at)
        .def("tolist", [](const NodeNames& names) {
            py::list all(names.size());
            for (std::size_t i = 0; i < names.size(); ++i)
                all[i] = name_at(names, static_cast<py::ssize_t>(i));
            return all;
        });

    py::class_<EdgeArray>(m, "EdgeArray", py::buffer_protocol())
        .def_buffer([](EdgeArray& array) {
            const auto& edges = array.file->edges;
            constexpr auto item = static_cast<py::ssize_t>(sizeof(EdgePairs::NodeId));
            return py::buffer_info(const_cast<EdgePairs::Edge*>(edges.data()), item,
                                   py::format_descriptor<EdgePairs::NodeId>::format(), 2,
                                   {static_cast<py::ssize_t>(edges.size()), py::ssize_t{2}},
                                   {2 * item, item}, true);
        })
        .def("__len__", [](const EdgeArray& array) { return array.file->edges.size(); });

    py::class_<EdgeFile, std::shared_ptr<EdgeFile>>(m, "EdgeFile")
        .def_property_readonly("names",
                               [](const std::shared_ptr<EdgeFile>& file) {
                                   // An aliasing pointer: the names live as long as anyone holds
                                   // them or the file.
                                   return std::shared_ptr<NodeNames>(file, &file->names);
                               })
        .def_property_readonly(
            "edges", [](const std::shared_ptr<EdgeFile>& file) { return EdgeArray{file}; })
        .def_property_readonly("header", [](const EdgeFile& file) { return file.header; })
        .def_readonly("third_column", &EdgeFile::third_column)
        .def_property_readonly("node_count", [](const EdgeFile& file) { return file.names.size(); })
        .def_property_readonly("edge_count",
                               [](const EdgeFile& file) { return file.edges.size(); });
}
