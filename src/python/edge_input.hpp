// The edge list argument of the binding: reads a Python edge list once, keeps what it read and
// lends the engine an EdgePairs view of it.
//
// Two kinds of argument are read without any Python object work per pair:
//   - an exact list or tuple whose items are exact tuples or lists of two exact ints, which are
//     copied into a vector of pairs;
//   - an exact numpy.ndarray of any integer type, shape (m, 2), any strides and byte order, which
//     is held through the buffer protocol and decoded chunk by chunk while the engine reads it.
// Everything else, and everything those two readers would have to guess about (a value outside
// the 32-bit range, an item of another type, a bool or float array, another shape), goes whole
// to pybind11's standard conversion of a sequence of pairs, so that every acceptance and every
// refusal is the standard one. numpy is never imported here: an array is recognised only when
// numpy is already loaded.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/edge_pairs.hpp"
#include "pybind11_internals.hpp"

// Integer items of a buffer as the struct module describes them, read one at a time in any
// byte order: shared by the (m, 2) array argument here and the edge columns of _engine.
namespace integer_items {

using NodeId = orvi::EdgePairs::NodeId;

template <class Bits>
inline Bits byte_swapped(Bits bits) {
    if constexpr (sizeof(Bits) == 1) {
        return bits;
    } else if constexpr (sizeof(Bits) == 2) {
        return static_cast<Bits>(__builtin_bswap16(bits));
    } else if constexpr (sizeof(Bits) == 4) {
        return static_cast<Bits>(__builtin_bswap32(bits));
    } else {
        return static_cast<Bits>(__builtin_bswap64(bits));
    }
}

template <class T>
inline T load(const char* at, bool swap) {
    using Bits = std::make_unsigned_t<T>;
    Bits bits;
    std::memcpy(&bits, at, sizeof bits);
    if (swap) bits = byte_swapped(bits);
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

template <class T>
inline bool fits_node_id(T value) {
    if constexpr (std::is_signed_v<T>) {
        return value >= std::numeric_limits<NodeId>::min() &&
               value <= std::numeric_limits<NodeId>::max();
    } else {
        return value <= static_cast<T>(std::numeric_limits<NodeId>::max());
    }
}

// The struct-module format of an integer item: an optional byte order, then one letter.
inline bool integer_format(const char* format, Py_ssize_t itemsize, bool& is_signed, bool& swap) {
    constexpr bool little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    char order = '@';
    if (format != nullptr && *format != '\0' && std::strchr("@=<>!", *format) != nullptr) {
        order = *format++;
    }
    if (format == nullptr || format[0] == '\0' || format[1] != '\0') return false;
    const char letter = format[0];
    if (std::strchr("bhilqn", letter) != nullptr) {
        is_signed = true;
    } else if (std::strchr("BHILQN", letter) != nullptr) {
        is_signed = false;
    } else {
        return false;  // bool, float, complex, object, ...
    }
    swap = (order == '<' && !little_endian) || ((order == '>' || order == '!') && little_endian);
    return itemsize == 1 || itemsize == 2 || itemsize == 4 || itemsize == 8;
}

// visit(T{}) with T the integer type of `itemsize` bytes (1, 2, 4 or 8) and that signedness.
template <class Visit>
decltype(auto) with_type(Py_ssize_t itemsize, bool is_signed, Visit&& visit) {
    switch (itemsize) {
        case 1:
            return is_signed ? visit(std::int8_t{}) : visit(std::uint8_t{});
        case 2:
            return is_signed ? visit(std::int16_t{}) : visit(std::uint16_t{});
        case 4:
            return is_signed ? visit(std::int32_t{}) : visit(std::uint32_t{});
        default:
            return is_signed ? visit(std::int64_t{}) : visit(std::uint64_t{});
    }
}

}  // namespace integer_items

class EdgeInput {
public:
    using NodeId = orvi::EdgePairs::NodeId;
    using Edge = orvi::EdgePairs::Edge;

    EdgeInput() = default;

    // Reads `source` as the standard conversion would (`convert` as pybind11 passes it). On a
    // refusal, `refused_at` (if given) receives the position of the pair that was refused, if
    // one was.
    bool read(pybind11::handle source, bool convert,
              std::optional<std::size_t>* refused_at = nullptr) {
        pairs_.clear();
        array_.reset();
        PyObject* object = source.ptr();
        if ((PyList_CheckExact(object) || PyTuple_CheckExact(object)) && read_exact_pairs(object)) {
            return true;
        }
        if (is_loaded_ndarray(object) && hold_integer_array(object)) return true;
        return read_standard(source, convert, refused_at);
    }

    orvi::EdgePairs view() const {
        if (array_) return {static_cast<std::size_t>(array_->rows), array_->decode, array_.get()};
        return orvi::EdgePairs::of(pairs_);
    }

private:
    // A numpy array held through the buffer protocol, and how to find pair k in it.
    struct HeldArray {
        Py_buffer buffer{};
        const char* data = nullptr;
        Py_ssize_t rows = 0;
        Py_ssize_t row_stride = 0;
        Py_ssize_t column_stride = 0;
        orvi::EdgePairs::PairReader decode = nullptr;

        ~HeldArray() {
            if (buffer.obj == nullptr) return;
            // The engine may be done with the pairs on a thread that has let go of the GIL.
            const PyGILState_STATE state = PyGILState_Ensure();
            PyBuffer_Release(&buffer);
            PyGILState_Release(state);
        }
    };

    // --- exact lists and tuples of exact pairs of exact ints -----------------------------------

    static bool read_int(PyObject* object, NodeId& value) {
        if (!PyLong_CheckExact(object)) return false;
        int overflow = 0;
        const long read = PyLong_AsLongAndOverflow(object, &overflow);
        if (overflow != 0 || read < std::numeric_limits<NodeId>::min() ||
            read > std::numeric_limits<NodeId>::max()) {
            return false;
        }
        if (read == -1 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            return false;
        }
        value = static_cast<NodeId>(read);
        return true;
    }

    static bool read_pair(PyObject* item, Edge& pair) {
        if (!(PyTuple_CheckExact(item) || PyList_CheckExact(item)) ||
            PySequence_Fast_GET_SIZE(item) != 2) {
            return false;
        }
        PyObject* const* ends = PySequence_Fast_ITEMS(item);
        return read_int(ends[0], pair.first) && read_int(ends[1], pair.second);
    }

    // No Python code runs while the items are read, so the list cannot change under the reader.
    bool read_exact_pairs(PyObject* sequence) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
        PyObject* const* items = PySequence_Fast_ITEMS(sequence);
        try {
            pairs_.resize(static_cast<std::size_t>(size));
        } catch (const std::bad_alloc&) {
            return false;  // the standard conversion reports it
        }
        for (Py_ssize_t k = 0; k < size; ++k) {
            if (!read_pair(items[k], pairs_[static_cast<std::size_t>(k)])) {
                std::vector<Edge>().swap(pairs_);
                return false;
            }
        }
        return true;
    }

    // --- numpy integer arrays -----------------------------------------------------------------

    // The exact type numpy.ndarray, looked up without importing anything or running Python code.
    static bool is_loaded_ndarray(PyObject* object) {
        PyObject* modules = PyImport_GetModuleDict();
        if (modules == nullptr || !PyDict_Check(modules)) return false;
        PyObject* numpy = PyDict_GetItemString(modules, "numpy");
        if (numpy == nullptr || !PyModule_Check(numpy)) return false;
        PyObject* ndarray = PyDict_GetItemString(PyModule_GetDict(numpy), "ndarray");
        return ndarray != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(object)) == ndarray;
    }

    template <class T, bool Swap>
    static const Edge* decode_rows(const void* source, std::size_t begin, std::size_t count,
                                   Edge* scratch) {
        const auto& array = *static_cast<const HeldArray*>(source);
        const char* row = array.data + static_cast<Py_ssize_t>(begin) * array.row_stride;
        for (std::size_t k = 0; k < count; ++k, row += array.row_stride) {
            scratch[k] = {
                static_cast<NodeId>(integer_items::load<T>(row, Swap)),
                static_cast<NodeId>(integer_items::load<T>(row + array.column_stride, Swap))};
        }
        return scratch;
    }

    template <class T, bool Swap>
    static bool all_node_ids(const HeldArray& array) {
        if constexpr (sizeof(T) < sizeof(NodeId) ||
                      (sizeof(T) == sizeof(NodeId) && std::is_signed_v<T>)) {
            return true;
        } else {
            const char* row = array.data;
            for (Py_ssize_t k = 0; k < array.rows; ++k, row += array.row_stride) {
                for (const char* at : {row, row + array.column_stride}) {
                    if (!integer_items::fits_node_id(integer_items::load<T>(at, Swap)))
                        return false;
                }
            }
            return true;
        }
    }

    // Rows of two native int32 side by side, back to back: the layout of the pairs themselves,
    // copied a chunk at a time rather than item by item, since the engine reads the list three
    // times.
    static const Edge* copy_rows(const void* source, std::size_t begin, std::size_t count,
                                 Edge* scratch) {
        const auto& array = *static_cast<const HeldArray*>(source);
        std::memcpy(static_cast<void*>(scratch), array.data + begin * sizeof(Edge),
                    count * sizeof(Edge));
        return scratch;
    }

    template <class T>
    static bool select_decoder(HeldArray& array, bool swap) {
        if constexpr (std::is_same_v<T, std::int32_t>) {
            static_assert(sizeof(Edge) == 2 * sizeof(std::int32_t));
            if (!swap && array.column_stride == sizeof(T) &&
                array.row_stride == static_cast<Py_ssize_t>(sizeof(Edge))) {
                array.decode = &copy_rows;
                return true;
            }
        }
        if (swap) {
            array.decode = &decode_rows<T, true>;
            return all_node_ids<T, true>(array);
        }
        array.decode = &decode_rows<T, false>;
        return all_node_ids<T, false>(array);
    }

    bool hold_integer_array(PyObject* object) {
        auto array = std::make_unique<HeldArray>();
        if (PyObject_GetBuffer(object, &array->buffer, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            array->buffer.obj = nullptr;
            return false;
        }
        const Py_buffer& buffer = array->buffer;
        bool is_signed = false, swap = false;
        if (buffer.ndim != 2 || buffer.shape[1] != 2 ||
            !integer_items::integer_format(buffer.format, buffer.itemsize, is_signed, swap)) {
            return false;
        }
        array->data = static_cast<const char*>(buffer.buf);
        array->rows = buffer.shape[0];
        array->row_stride = buffer.strides[0];
        array->column_stride = buffer.strides[1];
        if (!decoder_for(*array, buffer.itemsize, is_signed, swap)) return false;
        array_ = std::move(array);
        return true;
    }

    static bool decoder_for(HeldArray& array, Py_ssize_t itemsize, bool is_signed, bool swap) {
        return integer_items::with_type(itemsize, is_signed, [&](auto type) {
            return select_decoder<decltype(type)>(array, swap);
        });
    }

    // --- the standard conversion --------------------------------------------------------------

    // pybind11's conversion of a sequence of pairs, with a look at how far it got.
    struct StandardPairs : pybind11::detail::list_caster<std::vector<Edge>, Edge> {
        std::vector<Edge>& pairs() { return value; }
    };

    bool read_standard(pybind11::handle source, bool convert,
                       std::optional<std::size_t>* refused_at) {
        StandardPairs standard;
        if (standard.load(source, convert)) {
            pairs_ = std::move(standard.pairs());
            return true;
        }
        // A container that the conversion takes is refused only for one of its items, and the
        // items before it are the ones it converted.
        if (refused_at != nullptr &&
            pybind11::detail::object_is_convertible_to_std_vector(source) &&
            (convert || pybind11::isinstance<pybind11::sequence>(source))) {
            *refused_at = standard.pairs().size();
        }
        return false;
    }

    std::vector<Edge> pairs_;
    std::unique_ptr<HeldArray> array_;
};

namespace pybind11::detail {

// The conversion of ORVI_Core's edge list argument. Its signature text is that of the standard
// conversion to a vector of pairs, so the generated docstring and the type stub do not change.
template <>
struct type_caster<EdgeInput> {
    PYBIND11_TYPE_CASTER(EdgeInput, make_caster<std::vector<orvi::EdgePairs::Edge>>::name);

    bool load(handle source, bool convert) {
        return take_handed_over(source) || value.read(source, convert);
    }

    // An edge list that was read before the call was dispatched, handed to the caster of that
    // call (see dispatch_guard.hpp): it is taken instead of being read a second time.
    struct HandOver {
        PyObject* source = nullptr;
        EdgeInput* input = nullptr;
    };
    static HandOver& handed_over() {
        static thread_local HandOver slot;
        return slot;
    }

private:
    bool take_handed_over(handle source) {
        HandOver& slot = handed_over();
        if (slot.input == nullptr || slot.source != source.ptr()) return false;
        value = std::move(*slot.input);
        slot = {};
        return true;
    }
};

}  // namespace pybind11::detail
