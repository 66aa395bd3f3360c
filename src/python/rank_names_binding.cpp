// Node names as one buffer of text and one of end offsets, for the ranks of a distributed run
// (files/rank_names.hpp): numpy arrays come in through the buffer protocol, results go out as
// bytes that numpy.frombuffer reads in place, so no Python object is made per name.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_parts.hpp"
#include "files/node_names.hpp"
#include "files/rank_names.hpp"

namespace py = pybind11;

namespace {

// The text and end offsets of names, checked and held for the length of a call.
class HeldNames {
public:
    HeldNames(const py::buffer& text, const py::buffer& ends)
        : text_(text.request()), ends_(ends.request()) {
        if (text_.ndim != 1 || text_.itemsize != 1)
            throw py::type_error("the text of names must be a 1-D buffer of bytes");
        if (ends_.ndim != 1 || ends_.itemsize != sizeof(std::uint64_t))
            throw py::type_error("the ends of names must be a 1-D buffer of 64-bit offsets");
        if (text_.strides[0] != 1 ||
            ends_.strides[0] != static_cast<py::ssize_t>(sizeof(std::uint64_t)))
            throw py::value_error("the text and ends of names must be contiguous");
        names_.text = static_cast<const char*>(text_.ptr);
        names_.ends = static_cast<const std::uint64_t*>(ends_.ptr);
        names_.count = static_cast<std::size_t>(ends_.shape[0]);
        std::uint64_t previous = 0;
        for (std::size_t i = 0; i < names_.count; ++i) {
            if (names_.ends[i] < previous)
                throw py::value_error("the ends of names must not decrease");
            previous = names_.ends[i];
        }
        if (previous > static_cast<std::uint64_t>(text_.shape[0]))
            throw py::value_error("the ends of names run past their text");
    }

    const rank_names::NameBuffer& names() const { return names_; }

private:
    py::buffer_info text_;
    py::buffer_info ends_;
    rank_names::NameBuffer names_;
};

template <class T>
py::bytes as_bytes(const std::vector<T>& values) {
    return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)};
}

py::tuple names_buffer(const NodeNames& names) {
    std::vector<std::uint64_t> ends(names.size());
    std::uint64_t end = 0;
    NodeNames::Spelling spelling;
    for (std::size_t i = 0; i < names.size(); ++i) {
        end += names.name(i, spelling).size();
        ends[i] = end;
    }
    auto text = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(end)));
    if (!text) throw py::error_already_set();
    char* out = PyBytes_AS_STRING(text.ptr());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names.name(i, spelling);
        std::copy(name.begin(), name.end(), out);
        out += name.size();
    }
    return py::make_tuple(text, as_bytes(ends));
}

std::shared_ptr<NodeNames> names_from_buffer(const py::buffer& text, const py::buffer& ends) {
    const HeldNames held(text, ends);
    return std::make_shared<NodeNames>(rank_names::node_names(held.names()));
}

py::bytes name_hashes(const py::buffer& text, const py::buffer& ends) {
    const HeldNames held(text, ends);
    return as_bytes(rank_names::hashes(held.names()));
}

py::bytes integer_name_flags(const py::buffer& text, const py::buffer& ends) {
    const HeldNames held(text, ends);
    return as_bytes(rank_names::integer_flags(held.names()));
}

py::tuple first_appearance_ids(const py::buffer& text, const py::buffer& ends) {
    const HeldNames held(text, ends);
    std::size_t distinct = 0;
    const std::vector<std::int64_t> ids = rank_names::first_appearance(held.names(), distinct);
    return py::make_tuple(as_bytes(ids), distinct);
}

py::tuple integer_name_ranks(const py::buffer& text, const py::buffer& ends) {
    const HeldNames held(text, ends);
    std::size_t distinct = 0;
    const std::vector<std::int64_t> ranks = rank_names::integer_ranks(held.names(), distinct);
    return py::make_tuple(as_bytes(ranks), distinct);
}

py::bytes integer_name_ranges(const py::buffer& bounds_text, const py::buffer& bounds_ends,
                              const py::buffer& text, const py::buffer& ends) {
    const HeldNames bounds(bounds_text, bounds_ends);
    const HeldNames held(text, ends);
    return as_bytes(rank_names::integer_ranges(bounds.names(), held.names()));
}

}  // namespace

void bind_rank_names(py::module_& m) {
    m.def("names_buffer", &names_buffer, py::arg("names"),
          "The names' text as bytes and their end offsets as bytes of uint64.");
    m.def("names_from_buffer", &names_from_buffer, py::arg("text"), py::arg("ends"),
          "NodeNames from a buffer of text and one of uint64 end offsets.");
    m.def("name_hashes", &name_hashes, py::arg("text"), py::arg("ends"),
          "The 64-bit hash of every name, as bytes of uint64.");
    m.def("integer_name_flags", &integer_name_flags, py::arg("text"), py::arg("ends"),
          "Whether every name is made of ASCII digits alone, as bytes of 0 and 1.");
    m.def("first_appearance_ids", &first_appearance_ids, py::arg("text"), py::arg("ends"),
          "(ids, distinct): every name's id in order of first appearance, as bytes of int64.");
    m.def("integer_name_ranks", &integer_name_ranks, py::arg("text"), py::arg("ends"),
          "(ranks, distinct): every integer name's rank among the distinct ones, by value then "
          "text, as bytes of int64.");
    m.def("integer_name_ranges", &integer_name_ranges, py::arg("bounds_text"),
          py::arg("bounds_ends"), py::arg("text"), py::arg("ends"),
          "For every integer name, how many of the sorted bounds are not after it (int64 bytes).");
}
