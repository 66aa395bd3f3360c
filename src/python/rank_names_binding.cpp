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

using orvi::NodeNames;

namespace py = pybind11;

namespace {

// The text and end offsets of names, checked and held for the length of a call.
class HeldNames {
public:
    // Takes both buffers first, then checks the layout before an offset is read. pybind11 gives
    // the buffers back when text_ and ends_ are destroyed, so a HeldNames must be destroyed with
    // the GIL held.
    HeldNames(const py::buffer& text, const py::buffer& ends)
        : text_(text.request()), ends_(ends.request()) {
        if (text_.ndim != 1 || text_.itemsize != 1)
            throw py::type_error("the text of names must be a 1-D buffer of bytes");
        // The item size is tested, not the signedness: an int64 array passes and its bits are read
        // as uint64. An end of -1 becomes 2**64 - 1 and is refused below as lying past the text.
        if (ends_.ndim != 1 || ends_.itemsize != sizeof(std::uint64_t))
            throw py::type_error("the ends of names must be a 1-D buffer of 64-bit offsets");
        // The kernels walk plain pointers and know nothing of strides, so a sliced array such as
        // ends[::2] is refused here.
        if (text_.strides[0] != 1 ||
            ends_.strides[0] != static_cast<py::ssize_t>(sizeof(std::uint64_t)))
            throw py::value_error("the text and ends of names must be contiguous");
        names_.text = static_cast<const char*>(text_.ptr);
        names_.ends = static_cast<const std::uint64_t*>(ends_.ptr);
        names_.count = static_cast<std::size_t>(ends_.shape[0]);
        // Name i runs from the end before it, or 0 for the first, up to its own end. Text "abbc"
        // with ends {1, 3, 4} holds "a", "bb" and "c". Equal ends are allowed and make an empty
        // name.
        std::uint64_t previous = 0;
        for (std::size_t i = 0; i < names_.count; ++i) {
            if (names_.ends[i] < previous)
                throw py::value_error("the ends of names must not decrease");
            previous = names_.ends[i];
        }
        // As the ends do not decrease, the last one is the largest and this single test bounds
        // them all. Text after the last end is allowed and belongs to no name; with no names, 0 is
        // compared.
        if (previous > static_cast<std::uint64_t>(text_.shape[0]))
            throw py::value_error("the ends of names run past their text");
    }

    // The pointers inside lead into the two held buffers, so the result must not be used after
    // this object is gone.
    const orvi::rank_names::NameBuffer& names() const { return names_; }

private:
    py::buffer_info text_;
    py::buffer_info ends_;
    orvi::rank_names::NameBuffer names_;
};

// A 1-D contiguous buffer of T (int32 or int64 ids), checked and held for the length of a call.
template <class T>
class HeldIds {
public:
    // The format is compared as well as the size, so a float64 array is not read as int64. The
    // second spelling, "l", is how numpy names int64 where a C long has 64 bits, while pybind11's
    // own is "q".
    HeldIds(const py::buffer& ids, const char* what) : info_(ids.request()) {
        const std::string format = info_.format;
        if (info_.ndim != 1 || info_.itemsize != static_cast<py::ssize_t>(sizeof(T)) ||
            (format != py::format_descriptor<T>::format() &&
             format != (sizeof(T) == 8 ? "l" : "i")))
            throw py::type_error(std::string(what) + " must be a 1-D buffer of int" +
                                 std::to_string(8 * sizeof(T)));
        // With one id or none no step is ever taken, so the stride is not looked at.
        if (info_.shape[0] > 1 && info_.strides[0] != static_cast<py::ssize_t>(sizeof(T)))
            throw py::value_error(std::string(what) + " must be contiguous");
        data_ = static_cast<const T*>(info_.ptr);
        count_ = static_cast<std::size_t>(info_.shape[0]);
    }

    // Refuses an id outside [0, limit).
    void require_below(std::size_t limit, const char* what) const {
        // The sign is tested before the cast to size_t. The kernels use the ids as positions, so
        // callers run this before they pass the ids on. With limit 0 an empty array passes and any
        // id is refused.
        for (std::size_t k = 0; k < count_; ++k)
            if (data_[k] < 0 || static_cast<std::size_t>(data_[k]) >= limit)
                throw py::value_error(std::string(what) + "[" + std::to_string(k) + "] is " +
                                      std::to_string(data_[k]) + ", outside 0.." +
                                      std::to_string(limit));
    }

    const T* data() const { return data_; }
    std::size_t size() const { return count_; }

private:
    py::buffer_info info_;
    const T* data_ = nullptr;
    std::size_t count_ = 0;
};

// Copies the items' memory as it stands, in the machine's byte order. The bytes carry no item
// type, so the reader has to name the right dtype. An empty vector gives empty bytes.
template <class T>
py::bytes as_bytes(const std::vector<T>& values) {
    return {reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)};
}

// Two passes over the names: the first adds up the lengths so that the text can be allocated once
// at its exact size, the second writes it. Names "a", "bb" and "" give ends {1, 3, 3} and the text
// "abb".
py::tuple names_buffer(const NodeNames& names) {
    std::vector<std::uint64_t> ends(names.size());
    std::uint64_t end = 0;
    NodeNames::Spelling spelling;
    for (std::size_t i = 0; i < names.size(); ++i) {
        end += names.name(i, spelling).size();
        ends[i] = end;
    }
    // Made without contents and filled in place, which Python permits while no one else holds the
    // new object; this saves a second copy of the whole text.
    auto text = py::reinterpret_steal<py::bytes>(
        PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(end)));
    if (!text) throw py::error_already_set();
    char* out = PyBytes_AS_STRING(text.ptr());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The view is copied out before the next call is given the same `spelling`.
        const std::string_view name = names.name(i, spelling);
        std::copy(name.begin(), name.end(), out);
        out += name.size();
    }
    return py::make_tuple(text, as_bytes(ends));
}

std::shared_ptr<NodeNames> names_from_buffer(const py::buffer& text, const py::buffer& ends) {
    const HeldNames held(text, ends);
    return std::make_shared<NodeNames>(orvi::rank_names::node_names(held.names()));
}

py::bytes name_hashes(const py::buffer& text, const py::buffer& ends) {
    const HeldNames held(text, ends);
    return as_bytes(orvi::rank_names::hashes(held.names()));
}

py::bytes integer_name_flags(const py::buffer& text, const py::buffer& ends) {
    const HeldNames held(text, ends);
    return as_bytes(orvi::rank_names::integer_flags(held.names()));
}

// The kernel reports the number of distinct names through its second argument, so it must run
// before the tuple is built. Names "b", "a", "b" give ids {0, 1, 0} and 2 distinct.
py::tuple first_appearance_ids(const py::buffer& text, const py::buffer& ends) {
    const HeldNames held(text, ends);
    std::size_t distinct = 0;
    const std::vector<std::int64_t> ids =
        orvi::rank_names::first_appearance(held.names(), distinct);
    return py::make_tuple(as_bytes(ids), distinct);
}

// Integer names rank by value, not as text: "10", "9", "10" give ranks {1, 0, 1} and 2 distinct.
py::tuple integer_name_ranks(const py::buffer& text, const py::buffer& ends) {
    const HeldNames held(text, ends);
    std::size_t distinct = 0;
    const std::vector<std::int64_t> ranks = orvi::rank_names::integer_ranks(held.names(), distinct);
    return py::make_tuple(as_bytes(ranks), distinct);
}

// Both sets of names are checked alike. For sorted bounds "5" and "10", the name "7" gets 1 and
// "10" gets 2, since a bound equal to the name is not after it.
py::bytes integer_name_ranges(const py::buffer& bounds_text, const py::buffer& bounds_ends,
                              const py::buffer& text, const py::buffer& ends) {
    const HeldNames bounds(bounds_text, bounds_ends);
    const HeldNames held(text, ends);
    return as_bytes(orvi::rank_names::integer_ranges(bounds.names(), held.names()));
}

// For ids {4, 2, 4} the ascending order is {2, 4} with the ids renumbered {1, 0, 1}; by first
// appearance it is {4, 2} with {0, 1, 0}.
py::tuple used_names(const py::buffer& ids, std::size_t name_count, bool first_appearance) {
    const HeldIds<std::int32_t> held(ids, "ids");
    held.require_below(name_count, "ids");
    std::vector<std::int64_t> renumbered;
    const std::vector<std::int64_t> order = orvi::rank_names::used_names(
        held.data(), held.size(), name_count, first_appearance, renumbered);
    return py::make_tuple(as_bytes(order), as_bytes(renumbered));
}

py::bytes first_rows(const py::buffer& ids, std::size_t distinct) {
    const HeldIds<std::int64_t> held(ids, "ids");
    held.require_below(distinct, "ids");
    std::vector<std::int64_t> first =
        orvi::rank_names::first_rows(held.data(), held.size(), distinct);
    // A -1 left in the result marks an id with no row. Ids {1, 0, 1} with distinct 2 give {1, 0};
    // with distinct 3, id 2 has no row and the call is refused.
    if (std::find(first.begin(), first.end(), -1) != first.end())
        throw py::value_error("every id below distinct must be present");
    return as_bytes(first);
}

// The positions are checked against the number of names before the kernel follows them. From
// "abbc" with ends {1, 3, 4}, order {2, 0} takes the text "ca" with ends {1, 2}.
py::tuple take_names(const py::buffer& text, const py::buffer& ends, const py::buffer& order) {
    const HeldNames held(text, ends);
    const HeldIds<std::int64_t> picked(order, "order");
    picked.require_below(held.names().count, "order");
    std::string taken_text;
    std::vector<std::uint64_t> taken_ends;
    orvi::rank_names::take(held.names(), picked.data(), picked.size(), taken_text, taken_ends);
    return py::make_tuple(py::bytes(taken_text), as_bytes(taken_ends));
}

}  // namespace

// The docstrings name the item type of each result because bytes objects carry none:
// numpy.frombuffer has to be given that dtype.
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
    m.def("used_names", &used_names, py::arg("ids"), py::arg("name_count"),
          py::arg("first_appearance"),
          "(order, renumbered): the names that the int32 ids use, in ascending order or in order "
          "of first appearance, and every id renumbered among them, as bytes of int64.");
    m.def("first_rows", &first_rows, py::arg("ids"), py::arg("distinct"),
          "The first row of every id 0..distinct-1 among the int64 ids, as bytes of int64.");
    m.def("take_names", &take_names, py::arg("text"), py::arg("ends"), py::arg("order"),
          "(text, ends): the names at the int64 positions of order, in that order.");
}
