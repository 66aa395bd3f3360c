// Membership files written from node names and labels: TSV, CSV, JSON. Python iterates over
// `MembershipWriter` and writes each block of bytes where it likes (a file, sys.stdout's
// buffer); the formatting runs without the GIL.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine_parts.hpp"
#include "files/membership_writer.hpp"

using orvi::first_name_tsv_cannot_hold;
using orvi::membership_format_named;
using orvi::MembershipWriter;
using orvi::NodeNames;

namespace py = pybind11;

namespace {

constexpr std::size_t default_block_bytes = std::size_t{4} << 20;

// The writer with what it reads: the names held alive, the labels' buffer held exported.
class BlockWriter {
public:
    // The checks run before writer_ exists. When one throws, labels_ is already built, and its
    // destructor releases the buffer.
    BlockWriter(std::shared_ptr<NodeNames> names, const py::buffer& labels,
                const std::string& format, std::size_t block_bytes)
        : names_(std::move(names)), labels_(labels.request()) {
        const auto chosen = membership_format_named(format);
        if (!chosen)
            throw py::value_error("format must be 'tsv', 'csv' or 'json', not '" + format + "'");
        // The item size alone would let float32 through, also 4 bytes, so the format must be a
        // native or standard 'i'. ndim comes first because shape[0] and strides[0] below need a
        // dimension to exist.
        if (labels_.ndim != 1 || labels_.itemsize != sizeof(std::int32_t) ||
            (labels_.format != "i" && labels_.format != "=i" && labels_.format != "@i"))
            throw py::type_error("labels must be a one-dimensional int32 buffer");
        // The writer gets a bare int32 pointer and no stride. A slice such as labels[::2] steps 8
        // bytes, not 4, and is refused.
        if (labels_.strides[0] != static_cast<py::ssize_t>(sizeof(std::int32_t)))
            throw py::value_error("labels must be contiguous");
        // The pointer carries no length either, so this is what keeps the labels as long as the
        // names: 3 names with 2 labels raise, none with none pass.
        if (static_cast<std::size_t>(labels_.shape[0]) != names_->size())
            throw py::value_error("expected one label per name: " + std::to_string(names_->size()) +
                                  " names, " + std::to_string(labels_.shape[0]) + " labels");
        writer_ = std::make_unique<MembershipWriter>(*names_,
                                                     static_cast<const std::int32_t*>(labels_.ptr),
                                                     *chosen, block_bytes == 0 ? 1 : block_bytes);
    }

    py::bytes next() {
        bool more = false;
        {
            const py::gil_scoped_release unlocked;
            more = writer_->next(block_);
        }
        if (!more) throw py::stop_iteration();
        // The bytes object copies the block, so the next call can fill block_ again. It is made
        // here, outside the scope above, because creating Python objects needs the GIL.
        return {block_.data(), block_.size()};
    }

private:
    std::shared_ptr<NodeNames> names_;
    py::buffer_info labels_;
    // Declared after names_ and labels_, so it is destroyed before them: it was built on a
    // reference to the names and a pointer into the labels.
    std::unique_ptr<MembershipWriter> writer_;
    std::string block_;
};

}  // namespace

void bind_membership_writer(py::module_& m) {
    py::class_<BlockWriter>(m, "MembershipWriter")
        .def(py::init<std::shared_ptr<NodeNames>, const py::buffer&, const std::string&,
                      std::size_t>(),
             py::arg("names"), py::arg("labels"), py::arg("format"), py::kw_only(),
             py::arg("block_bytes") = default_block_bytes,
             "The membership file of `names` and one int32 label each, in blocks of bytes.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &BlockWriter::next);
    m.def(
        "first_name_tsv_cannot_hold",
        [](const NodeNames& names) -> std::optional<std::size_t> {
            const std::size_t found = first_name_tsv_cannot_hold(names);
            // The size stands for no such name, as no node has that index: among 3 names, 3 gives
            // None and 0 is the first node. With no names, 0 equals the size and gives None.
            if (found == names.size()) return std::nullopt;
            return found;
        },
        py::arg("names"),
        "The first node whose name holds a tab, a newline or a carriage return, None when none "
        "does.");
}
